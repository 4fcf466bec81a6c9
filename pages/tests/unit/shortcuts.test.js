import { describe, expect, it } from 'vitest';
import { formatShortcut, shortcutFromKey } from '../../src/app/shortcuts.js';

const press = (key, mods = '') => ({
  key,
  ctrlKey: mods.includes('c'),
  altKey: mods.includes('a'),
  shiftKey: mods.includes('s'),
  metaKey: mods.includes('m'),
});

describe('shortcut combination', () => {
  it.each([
    ['Ctrl+Shift+k', press('k', 'cs'), 'Ctrl+Shift+K'],
    ['Ctrl+Shift+K', press('K', 'cs'), 'Ctrl+Shift+K'],
    ['Ctrl+F5', press('F5', 'c'), 'Ctrl+F5'],
    ['Alt+1', press('1', 'a'), 'Alt+1'],
    ['Alt+m', press('m', 'a'), 'Alt+M'],
    ['Ctrl+Alt+Shift+ArrowUp', press('ArrowUp', 'cas'), 'Ctrl+Alt+Shift+ArrowUp'],
    ['Alt+Enter', press('Enter', 'a'), 'Alt+Enter'],
    ['Ctrl+space', press(' ', 'c'), 'Ctrl+ '],
    ['Shift+A', press('A', 's'), null],
    ['F5', press('F5'), null],
    ['a', press('a'), null],
    ['Meta+Alt+K', press('k', 'am'), null],
    ['Ctrl+Meta+K', press('k', 'cm'), null],
    ['lone Control', press('Control', 'c'), null],
    ['lone Alt', press('Alt', 'a'), null],
    ['Alt+Shift held', press('Shift', 'as'), null],
    ['lone Meta', press('Meta', 'm'), null],
    // Only keys the shortcut service cannot grab are refused; every other
    // key keeps the name the browser reports.
    ['Alt+AltGraph', press('AltGraph', 'a'), null],
    ['Alt+Dead', press('Dead', 'a'), null],
    ['Alt+Unidentified', press('Unidentified', 'a'), null],
    ['Ctrl+CapsLock', press('CapsLock', 'c'), 'Ctrl+CapsLock'],
    ['Ctrl+NumLock', press('NumLock', 'c'), 'Ctrl+NumLock'],
    ['Alt+ScrollLock', press('ScrollLock', 'a'), 'Alt+ScrollLock'],
    ['Ctrl+F35', press('F35', 'c'), 'Ctrl+F35'],
    ['Ctrl+F24', press('F24', 'c'), 'Ctrl+F24'],
    ['Alt++', press('+', 'a'), 'Alt++'],
    ['Alt+ß keeps its one character', press('ß', 'a'), 'Alt+ß'],
    ['Alt+PageDown', press('PageDown', 'a'), 'Alt+PageDown'],
  ])('%s', (_name, event, expected) => {
    expect(shortcutFromKey(event)).toBe(expected);
  });

  it.each([
    ['Alt+M', 'Alt + M'],
    ['Ctrl+Shift+K', 'Ctrl + Shift + K'],
    ['F5', 'F5'],
    ['Alt++', 'Alt + +'],
    ['Ctrl+Shift++', 'Ctrl + Shift + +'],
    ['Ctrl+ ', 'Ctrl +  '],
    [5, ''],
    [null, ''],
  ])('%j is shown as %j', (text, shown) => {
    expect(formatShortcut(text)).toBe(shown);
  });
});
