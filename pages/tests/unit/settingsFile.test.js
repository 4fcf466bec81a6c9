import { describe, expect, it } from 'vitest';
import { isNotEmpty, isPresent, isStoredDevice, storedFps, storedShortcuts, storedValue } from '../../src/app/settingsFile.js';

describe('rules for applying stored values', () => {
  it.each([
    [undefined, false, false],
    [null, false, false],
    [false, false, true],
    [0, false, true],
    ['', false, true],
    [true, true, true],
    [1, true, true],
    ['60', true, true],
    [{}, true, true],
  ])('%j: not empty %s, present %s', (value, notEmpty, present) => {
    expect(isNotEmpty(value)).toBe(notEmpty);
    expect(isPresent(value)).toBe(present);
  });

  it.each([
    ['60', '60'],
    [60, '60'],
    ['30', '30'],
    ['45', '30'],
    ['junk', '30'],
  ])('stored fps %j is applied as %s', (stored, applied) => {
    expect(storedFps(stored)).toBe(applied);
  });

  it.each([
    ['USB Mic', true],
    ['Default', false],
    ['', false],
    [null, false],
  ])('stored device %j applies: %s', (stored, applies) => {
    expect(isStoredDevice(stored)).toBe(applies);
  });

  it.each([
    [undefined, {}],
    [null, {}],
    ['Alt+M', {}],
    [{ toolbar: 'Ctrl+T', draw: '', erase: null }, { toolbar: 'Ctrl+T' }],
    [{ toolbar: 'Alt+M', draw: 'Alt+D', erase: 'Alt+X' }, { toolbar: 'Alt+M', draw: 'Alt+D', erase: 'Alt+X' }],
    [{ toolbar: 5, draw: true, erase: { key: 'E' } }, {}],
    [['Alt+Q'], {}],
    // Texts are never dropped for their key name or for whom they name: the
    // back end decides what it can register when they are put in force.
    [
      { toolbar: 'Shift+T', draw: 'Alt+CapsLock', erase: 'Ctrl+F35' },
      { toolbar: 'Shift+T', draw: 'Alt+CapsLock', erase: 'Ctrl+F35' },
    ],
    [{ toolbar: 'Alt+P', erase: 'Alt+Q' }, { toolbar: 'Alt+P', erase: 'Alt+Q' }],
    [{ draw: 'Alt+Q', erase: 'Alt+Q' }, { draw: 'Alt+Q', erase: 'Alt+Q' }],
  ])('stored shortcuts %j → %j', (stored, applied) => {
    expect(storedShortcuts(stored)).toEqual(applied);
  });
});

describe('a stored value as the load applies it', () => {
  // Only the wrong type, a number that is not finite and a text the tables
  // cannot map are absent (undefined); everything else is applied unchanged.
  it.each([
    ['strokeLifetime', 0.5, 0.5],
    ['sysVolume', 120, 120],
    ['brushSize', 60, 60],
    ['micVolume', 1e9, 1e9],
    ['sysVolume', -5, -5],
    ['brushSize', 0, 0],
    ['micVolume', 0, 0],
    ['strokeLifetime', Infinity, undefined],
    ['brushSize', -Infinity, undefined],
    ['micVolume', NaN, undefined],
    ['sysVolume', '50', undefined],
    ['brushSize', [9], undefined],
    ['autoFade', 'yes', undefined],
    ['sysAudio', 0, undefined],
    ['quality', 'Ultra', undefined],
    ['resolution', 1080, undefined],
    ['fps', '45', '30'],
    ['fps', 60, '60'],
    ['selectedMonitor', 7, 7],
    ['selectedMonitor', 4294967295, 4294967295],
    // The back end takes a display id as an unsigned 32-bit number.
    ['selectedMonitor', -3, undefined],
    ['selectedMonitor', 1.5, undefined],
    ['selectedMonitor', 4294967296, undefined],
    ['savePath', 5, undefined],
    ['selectedMic', { name: 'USB' }, undefined],
  ])('%s = %j is applied as %j', (key, stored, applied) => {
    expect(storedValue(key, stored)).toEqual(applied);
  });
});
