// The keys of "settings.json" and the rules by which stored values are applied.
import { bitrateByQuality, heightByResolution } from './recording.js';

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
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const oneOf = (table) => (value) => isText(value) && Object.prototype.hasOwnProperty.call(table, value);
const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);
// The back end takes a display id as an unsigned 32-bit number and refuses
// start_recording for anything else.
const isDisplayId = (value) => Number.isInteger(value) && value >= 0 && value <= 0xffffffff;
const isFlag = (value) => typeof value === 'boolean';

// Every key the page reads and writes back, in the order of the write-back
// after the load (which is also the order of the watchers): the page's
// initial value and the check a stored value must pass to be applied. Only
// what would break the page or the back end fails: a value of the wrong
// type, a number that is not finite, a text the tables cannot map. A value
// that fails is treated as absent, so the initial value stays and is written
// back; every other value is applied as it is, also outside the ranges the
// settings panel offers (a lifetime of 0.5 s, a volume of 120).
export const SETTINGS = [
  { key: 'fps', initial: '30', valid: (v) => (isText(v) || typeof v === 'number') && isNotEmpty(v) },
  { key: 'quality', initial: 'High', valid: oneOf(bitrateByQuality) },
  { key: 'resolution', initial: 'Native', valid: oneOf(heightByResolution) },
  { key: 'selectedMonitor', initial: null, valid: isDisplayId },
  { key: 'savePath', initial: '', valid: (v) => isText(v) && v !== '' },
  { key: 'selectedMic', initial: 'Default', valid: (v) => isText(v) && isStoredDevice(v) },
  { key: 'sysAudio', initial: true, valid: isFlag },
  { key: 'selectedSysAudio', initial: 'Default', valid: (v) => isText(v) && isStoredDevice(v) },
  { key: 'micVolume', initial: 100, valid: isNumber },
  { key: 'sysVolume', initial: 100, valid: isNumber },
  { key: 'brushSize', initial: 3, valid: isNumber },
  { key: 'strokeLifetime', initial: 5, valid: isNumber },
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

// The members of a stored "shortcuts" to apply: each that is a text and not
// empty. Anything else (a member of another type, a "shortcuts" that is no
// object) is left out, and the file keeps it as it is.
export function storedShortcuts(value) {
  const applied = {};
  if (!isObject(value)) return applied;
  for (const action of SHORTCUT_ACTIONS) {
    const member = value[action];
    if (isText(member) && member !== '') applied[action] = member;
  }
  return applied;
}

// The "shortcuts" that a capture of one action writes: the stored value with
// only that action's member replaced, so that a stored combination the start
// could not put in force (the page shows another, or none) stays stored.
// Without a stored set, the set in force with the new member.
export function shortcutsAfterCapture(stored, inForce, action, text) {
  return { ...(isObject(stored) ? stored : inForce), [action]: text };
}
