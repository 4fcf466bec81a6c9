import { describe, expect, it } from 'vitest';
import { installPageGuards, isBrowserKey } from '../../src/app/guards.js';
import { isBrowserKey as isDrawingBrowserKey } from '../../src/drawing/strokes.js';

const keyCases = [
  ['Ctrl+p', { key: 'p', ctrlKey: true }, true],
  ['Ctrl+Shift+P', { key: 'P', ctrlKey: true, shiftKey: true }, true],
  ['Ctrl+r', { key: 'r', ctrlKey: true }, true],
  ['Ctrl+F', { key: 'F', ctrlKey: true }, true],
  ['Ctrl+g', { key: 'g', ctrlKey: true }, true],
  ['Ctrl+Alt+s', { key: 's', ctrlKey: true, altKey: true }, true],
  ['Ctrl+u', { key: 'u', ctrlKey: true }, true],
  ['F3', { key: 'F3' }, true],
  ['F5', { key: 'F5' }, true],
  ['Shift+F6', { key: 'F6', shiftKey: true }, true],
  ['F7', { key: 'F7' }, true],
  ['Ctrl+F12', { key: 'F12', ctrlKey: true }, true],
  ['p', { key: 'p' }, false],
  ['Alt+r', { key: 'r', altKey: true }, false],
  ['Ctrl+c', { key: 'c', ctrlKey: true }, false],
  ['Ctrl+a', { key: 'a', ctrlKey: true }, false],
  ['F1', { key: 'F1' }, false],
  ['F4', { key: 'F4' }, false],
  ['Escape', { key: 'Escape' }, false],
];

describe.each([
  ['control bar', isBrowserKey],
  ['drawing page', isDrawingBrowserKey],
])('browser keys of the %s', (_page, guard) => {
  it.each(keyCases)('%s blocked: %s', (_name, event, blocked) => {
    expect(guard(event)).toBe(blocked);
  });
});

describe('control-bar page guards', () => {
  it('cancel browser keys, the context menu and Ctrl+wheel only', () => {
    const target = new EventTarget();
    const remove = installPageGuards(target);
    const fire = (event) => {
      target.dispatchEvent(event);
      return event.defaultPrevented;
    };
    const key = (init) => new KeyboardEvent('keydown', { cancelable: true, ...init });
    const wheel = (init) => new WheelEvent('wheel', { cancelable: true, deltaY: -1, ...init });

    expect(fire(key({ key: 'r', ctrlKey: true }))).toBe(true);
    expect(fire(key({ key: 'x', ctrlKey: true }))).toBe(false);
    expect(fire(new MouseEvent('contextmenu', { cancelable: true }))).toBe(true);
    expect(fire(wheel({ ctrlKey: true }))).toBe(true);
    expect(fire(wheel({}))).toBe(false);

    remove();
    expect(fire(key({ key: 'r', ctrlKey: true }))).toBe(false);
  });
});
