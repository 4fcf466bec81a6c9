// Building a shortcut text from a key press while a shortcut is captured.

const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'Meta']);

// Key names that name no key the shortcut service can grab: the level-3
// shift, a dead key waiting for its letter, and a key the browser could not
// identify. Every other key keeps the name the browser reports.
const UNGRABBABLE_KEYS = new Set(['AltGraph', 'Dead', 'Unidentified']);

// A key name that can be the main key of a shortcut.
function isShortcutKey(key) {
  return typeof key === 'string' && key !== '' && !MODIFIER_KEYS.has(key) && !UNGRABBABLE_KEYS.has(key);
}

// A shortcut text split into its held modifiers and its key ("Alt++" is Alt
// with the key "+"); null for a value that is not a text.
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

// "Ctrl", "Alt", "Shift" (each when held), then the key, joined by "+"; null
// for a press that cannot be a shortcut: a lone modifier, anything with
// Meta, a key without Ctrl or Alt, or a key the service cannot grab.
export function shortcutFromKey({ key, ctrlKey, altKey, shiftKey, metaKey }) {
  if (!isShortcutKey(key) || metaKey || (!ctrlKey && !altKey)) return null;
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
