// The back end's update_shortcut as it behaves after a fresh start: it
// releases the old text, then registers the new one, refusing a text that one
// of our actions already holds, that another program holds, or that is empty;
// a refused change puts back the old text when it was the action's own,
// except for an empty new text, which is a release.
// `elsewhere` lists the texts another program holds, as "action text" for
// one action's registration only.
export function backEnd({ elsewhere = [] } = {}) {
  const heldElsewhere = (action, text) => elsewhere.includes(text) || elsewhere.includes(`${action} ${text}`);
  const owner = new Map([['Alt+M', 'toolbar'], ['Alt+P', 'draw'], ['Alt+E', 'erase']]);
  const calls = [];
  const update = async (action, oldShortcut, newShortcut) => {
    calls.push([action, oldShortcut, newShortcut]);
    const ownOld = owner.get(oldShortcut) === action;
    owner.delete(oldShortcut);
    let refusal = null;
    if (newShortcut === '') refusal = 'Invalid shortcut "": no key';
    else if (owner.has(newShortcut)) refusal = `Shortcut "${newShortcut}" is already registered`;
    else if (heldElsewhere(action, newShortcut)) refusal = `Shortcut "${newShortcut}" is already taken by another program`;
    if (refusal === null) {
      owner.set(newShortcut, action);
      return null;
    }
    if (ownOld && newShortcut !== '') owner.set(oldShortcut, action);
    return new Error(refusal);
  };
  // What each action runs on: its registered texts.
  const holds = () => {
    const held = { toolbar: [], draw: [], erase: [] };
    for (const [text, action] of owner) held[action].push(text);
    return held;
  };
  return { update, calls, holds };
}

// The same as a scripted answer of the fake bridge.
export function updateShortcutAnswer(service) {
  return async ({ action, oldShortcut, newShortcut }) => {
    const refusal = await service.update(action, oldShortcut, newShortcut);
    return refusal === null ? null : { reject: refusal.message };
  };
}
