// The browser keys that both pages block: reload, print, find, view source…
// (a web view's own shortcuts, which make no sense in the program's windows).

const CTRL_KEYS = new Set(['p', 'r', 'f', 'g', 's', 'u']);
const FUNCTION_KEYS = new Set(['F3', 'F5', 'F6', 'F7', 'F12']);

export function isBrowserKey({ key, ctrlKey }) {
  if (FUNCTION_KEYS.has(key)) return true;
  return Boolean(ctrlKey) && typeof key === 'string' && CTRL_KEYS.has(key.toLowerCase());
}
