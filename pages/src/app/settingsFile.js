// The keys of "settings.json" and the rules by which stored values are applied.

export const SETTINGS_FILE = 'settings.json';

export const defaultShortcuts = Object.freeze({ toolbar: 'Alt+M', draw: 'Alt+P', erase: 'Alt+E' });

export const SHORTCUT_ACTIONS = ['toolbar', 'draw', 'erase'];

// Every key but "shortcuts", in the order the page writes them back after the load.
export const WRITTEN_BACK_KEYS = [
  'fps', 'quality', 'resolution', 'selectedMonitor', 'savePath', 'selectedMic', 'sysAudio',
  'selectedSysAudio', 'micVolume', 'sysVolume', 'brushSize', 'strokeLifetime', 'autoFade',
];

// Present in the store and neither null, false, 0 nor the empty text.
export function isNotEmpty(value) {
  return value !== undefined && value !== null && value !== false && value !== 0 && value !== '';
}

// Present in the store (the store answers undefined for an absent key) and not null.
export function isPresent(value) {
  return value !== undefined && value !== null;
}

// A stored frame rate is applied as "60" only when it is 60; anything else
// that is not empty becomes "30", so a bad value cannot break every start.
export function storedFps(value) {
  return String(value) === '60' ? '60' : '30';
}

export function isStoredDevice(value) {
  return isNotEmpty(value) && value !== 'Default';
}

// The stored shortcuts that replace the page's: each non-empty member.
export function storedShortcuts(value) {
  const result = {};
  if (!isNotEmpty(value) || typeof value !== 'object') return result;
  for (const action of SHORTCUT_ACTIONS) {
    if (isNotEmpty(value[action])) result[action] = value[action];
  }
  return result;
}
