// The page interface shared by both pages.
export { invoke, listen, emit } from './bridge.js';
export { load } from './store.js';
export { open } from './dialog.js';
