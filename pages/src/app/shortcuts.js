// Building a shortcut text from a key press while a shortcut is captured.

const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'Meta']);

// Keys with a longer name that the shortcut service can claim as the main
// key. Everything else with a long name (AltGraph, CapsLock, Dead,
// Unidentified, Process, the lock keys, media keys…) cannot be grabbed as a
// plain key on every keyboard, or is not a key at all, and is refused.
const NAMED_KEYS = new Set([
  'Enter', 'Tab', 'Backspace', 'Delete', 'Insert', 'Home', 'End', 'PageUp', 'PageDown',
  'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Pause', 'PrintScreen', 'ContextMenu', 'Help', 'Clear',
]);

// A key name that can be the main key of a shortcut: one printable
// character, F1 to F24, or one of the named keys above.
export function isShortcutKey(key) {
  if (typeof key !== 'string' || key === '') return false;
  const chars = [...key];
  if (chars.length === 1) return !/\p{Cc}/u.test(key);
  return NAMED_KEYS.has(key) || /^F([1-9]|1[0-9]|2[0-4])$/.test(key);
}

// A shortcut text split into its held modifiers and its key ("Alt++" is Alt
// with the key "+"); null when the text is not "Ctrl", "Alt", "Shift" (in
// that order, Ctrl or Alt among them) followed by a key.
export function splitShortcut(text) {
  if (typeof text !== 'string') return null;
  const modifiers = [];
  let rest = text;
  for (const name of ['Ctrl', 'Alt', 'Shift']) {
    if (rest.startsWith(name + '+') && rest.length > name.length + 1) {
      modifiers.push(name);
      rest = rest.slice(name.length + 1);
    }
  }
  return { modifiers, key: rest };
}

// A text that the capture could have made: what a stored shortcut must be.
export function isShortcutText(text) {
  const parts = splitShortcut(text);
  if (parts === null || !isShortcutKey(parts.key)) return false;
  return parts.modifiers.includes('Ctrl') || parts.modifiers.includes('Alt');
}

// "Ctrl", "Alt", "Shift" (each when held), then the key, joined by "+"; null
// for a press that cannot be a shortcut: a lone modifier, anything with
// Meta, a key without Ctrl or Alt, or a main key the service cannot claim.
export function shortcutFromKey({ key, ctrlKey, altKey, shiftKey, metaKey }) {
  if (MODIFIER_KEYS.has(key) || metaKey || (!ctrlKey && !altKey)) return null;
  if (!isShortcutKey(key)) return null;
  const parts = [];
  if (ctrlKey) parts.push('Ctrl');
  if (altKey) parts.push('Alt');
  if (shiftKey) parts.push('Shift');
  // One character upper-cased, unless its upper case is more than one ("ß").
  const upper = key.toUpperCase();
  parts.push(key.length === 1 && [...upper].length === 1 ? upper : key);
  return parts.join('+');
}

// "Alt+M" is shown as "Alt + M", "Alt++" as "Alt + +".
export function formatShortcut(text) {
  const parts = splitShortcut(text);
  if (parts === null) return '';
  return [...parts.modifiers, parts.key].join(' + ');
}
