// Small helpers to drive rendered controls the way a user does, so that
// React sees the same events as in a browser.

// Sets an input's or select's value through the native setter (React tracks
// the value and ignores plain assignments) and fires the event React listens to.
export function changeValue(element, value) {
  const proto = element instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(element, String(value));
  element.dispatchEvent(new Event(element instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
}

export function byLabel(container, label) {
  const element = container.querySelector(`[aria-label="${label}"]`);
  if (!element) throw new Error(`no element labelled ${label}`);
  return element;
}

export function buttonByText(container, text) {
  const element = [...container.querySelectorAll('button, [role="button"]')].find(
    (candidate) => candidate.textContent.trim() === text,
  );
  if (!element) throw new Error(`no button "${text}"`);
  return element;
}
