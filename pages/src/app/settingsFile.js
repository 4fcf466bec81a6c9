// The keys of "settings.json" and the rules by which stored values are applied.
import { bitrateByQuality, heightByResolution } from './recording.js';
import { isShortcutText } from './shortcuts.js';

export const SETTINGS_FILE = 'settings.json';

export const defaultShortcuts = Object.freeze({ toolbar: 'Alt+M', draw: 'Alt+P', erase: 'Alt+E' });

export const SHORTCUT_ACTIONS = ['toolbar', 'draw', 'erase'];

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

const isText = (value) => typeof value === 'string';
const oneOf = (table) => (value) => isText(value) && Object.prototype.hasOwnProperty.call(table, value);
const numberIn = (min, max) => (value) => typeof value === 'number' && Number.isFinite(value) && value >= min && value <= max;
const isFlag = (value) => typeof value === 'boolean';

// Every key the page reads and writes back, in the order of the write-back
// after the load (which is also the order of the watchers): the page's
// initial value and the check a stored value must pass to be applied (its
// type, and the range the settings panel offers). A stored value that fails
// is treated as absent, so the initial value stays and is written back.
export const SETTINGS = [
  { key: 'fps', initial: '30', valid: (v) => (isText(v) || typeof v === 'number') && isNotEmpty(v) },
  { key: 'quality', initial: 'High', valid: oneOf(bitrateByQuality) },
  { key: 'resolution', initial: 'Native', valid: oneOf(heightByResolution) },
  { key: 'selectedMonitor', initial: null, valid: (v) => Number.isSafeInteger(v) && v >= 0 },
  { key: 'savePath', initial: '', valid: (v) => isText(v) && v !== '' },
  { key: 'selectedMic', initial: 'Default', valid: (v) => isText(v) && isStoredDevice(v) },
  { key: 'sysAudio', initial: true, valid: isFlag },
  { key: 'selectedSysAudio', initial: 'Default', valid: (v) => isText(v) && isStoredDevice(v) },
  { key: 'micVolume', initial: 100, valid: numberIn(0, 150) },
  { key: 'sysVolume', initial: 100, valid: numberIn(0, 100) },
  { key: 'brushSize', initial: 3, valid: numberIn(1, 50) },
  { key: 'strokeLifetime', initial: 5, valid: numberIn(1, 30) },
  { key: 'autoFade', initial: true, valid: isFlag },
];

// Every key but "shortcuts", in the order the page writes them back after the load.
export const WRITTEN_BACK_KEYS = SETTINGS.map((setting) => setting.key);

export const initialSettings = () => Object.fromEntries(SETTINGS.map(({ key, initial }) => [key, initial]));

const checks = Object.fromEntries(SETTINGS.map(({ key, valid }) => [key, valid]));

// The value to apply for a stored value of a key, or undefined when it is
// absent or fails the key's check.
export function storedValue(key, value) {
  if (!isPresent(value) || !checks[key](value)) return undefined;
  return key === 'fps' ? storedFps(value) : value;
}

// The stored shortcuts that replace the page's: each member that is a
// shortcut the capture could have made and that no other action holds.
export function storedShortcuts(value) {
  return readShortcuts(value).applied;
}

// The members to apply, and whether the stored value holds anything that is
// not applied for being of the wrong kind (so that the file is corrected).
// An empty member is simply absent, as the page has always read it.
export function readShortcuts(value) {
  const applied = {};
  if (!isNotEmpty(value)) return { applied, damaged: false };
  if (typeof value !== 'object' || Array.isArray(value)) return { applied, damaged: true };
  const inForce = { ...defaultShortcuts };
  let damaged = false;
  for (const action of SHORTCUT_ACTIONS) {
    const member = value[action];
    if (!isNotEmpty(member)) continue;
    const holder = SHORTCUT_ACTIONS.find((other) => other !== action && inForce[other] === member);
    if (!isShortcutText(member) || holder !== undefined) {
      damaged = true;
      continue;
    }
    applied[action] = member;
    inForce[action] = member;
  }
  return { applied, damaged };
}
