import { describe, expect, it } from 'vitest';
import { isNotEmpty, isPresent, isStoredDevice, storedFps, storedShortcuts } from '../../src/app/settingsFile.js';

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
    [{ toolbar: 'Shift+T', draw: 'Alt+CapsLock', erase: 'Ctrl+E' }, { erase: 'Ctrl+E' }],
    // Another action's combination cannot be taken too (the first is kept).
    [{ toolbar: 'Alt+P', erase: 'Alt+Q' }, { erase: 'Alt+Q' }],
    [{ draw: 'Alt+Q', erase: 'Alt+Q' }, { draw: 'Alt+Q' }],
  ])('stored shortcuts %j → %j', (stored, applied) => {
    expect(storedShortcuts(stored)).toEqual(applied);
  });
});
