// Guards of the control-bar page against browser keys, the context menu and
// Ctrl+wheel zoom.

import { isBrowserKey } from '../shared/browserKeys.js';

export { isBrowserKey };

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
