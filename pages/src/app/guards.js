// Guards of the control-bar page against browser keys, the context menu and
// Ctrl+wheel zoom.

const CTRL_KEYS = new Set(['p', 'r', 'f', 'g', 's', 'u']);
const FUNCTION_KEYS = new Set(['F3', 'F5', 'F6', 'F7', 'F12']);

export function isBrowserKey({ key, ctrlKey }) {
  if (FUNCTION_KEYS.has(key)) return true;
  return Boolean(ctrlKey) && typeof key === 'string' && CTRL_KEYS.has(key.toLowerCase());
}

export function installPageGuards(target = window) {
  const blockBrowserKeys = (event) => {
    if (isBrowserKey(event)) event.preventDefault();
  };
  const blockContextMenu = (event) => event.preventDefault();
  const blockCtrlWheel = (event) => {
    if (event.ctrlKey) event.preventDefault();
  };
  target.addEventListener('keydown', blockBrowserKeys);
  target.addEventListener('contextmenu', blockContextMenu);
  target.addEventListener('wheel', blockCtrlWheel, { passive: false });
  return () => {
    target.removeEventListener('keydown', blockBrowserKeys);
    target.removeEventListener('contextmenu', blockContextMenu);
    target.removeEventListener('wheel', blockCtrlWheel, { passive: false });
  };
}
