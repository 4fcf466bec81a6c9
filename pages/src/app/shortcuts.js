// Building a shortcut text from a key press while a shortcut is captured.

const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'Meta']);

// "Ctrl", "Alt", "Shift" (each when held), then the key, joined by "+"; null
// for a press that cannot be a shortcut: a lone modifier, anything with
// Meta, or a key without Ctrl or Alt.
export function shortcutFromKey({ key, ctrlKey, altKey, shiftKey, metaKey }) {
  if (MODIFIER_KEYS.has(key) || metaKey || (!ctrlKey && !altKey)) return null;
  const parts = [];
  if (ctrlKey) parts.push('Ctrl');
  if (altKey) parts.push('Alt');
  if (shiftKey) parts.push('Shift');
  parts.push(key.length === 1 ? key.toUpperCase() : key);
  return parts.join('+');
}

// "Alt+M" is shown as "Alt + M".
export function formatShortcut(text) {
  return text.split('+').join(' + ');
}
