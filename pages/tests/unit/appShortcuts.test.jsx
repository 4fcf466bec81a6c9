import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { advance, deliver, mountApp, pressKey, run, settle, setUp, tearDown, ui } from '../support/appHarness.jsx';
import { backEnd, updateShortcutAnswer } from '../support/shortcutBackEnd.js';

vi.mock('../../src/Toolbar.jsx', async () => ({ default: (await import('../support/appHarness.jsx')).ToolbarStandIn }));
vi.mock('../../src/SettingsPanel.jsx', async () => ({
  default: (await import('../support/appHarness.jsx')).SettingsPanelStandIn,
}));

let spies;
beforeEach(() => {
  spies = setUp();
});
afterEach(tearDown);

// What ending the listening sends and nothing else: the back end takes its
// own shortcuts back, and the page stops listening for their presses.
const CAPTURE_ENDED = ['set_shortcut_capture', 'plugin:event|unlisten'];

const shortcuts = () => ({ toolbar: ui.panel.toolbarShortcut, draw: ui.panel.drawShortcut, erase: ui.panel.eraseShortcut });

// Mounts the page with the panel open on "Keys" and listening for `action`.
async function listeningFor(action, options) {
  const fake = await mountApp(options);
  await run(() => ui.toolbar.setShowSettings(true));
  await run(() => ui.panel.setSettingsTab('keys'));
  await run(() => ui.panel.onShortcutCardClick(action));
  expect(ui.panel.listeningFor).toBe(action);
  fake.log.length = 0;
  return fake;
}

describe('shortcut capture', () => {
  it.each([
    ['Shift+A', { key: 'A', shiftKey: true }],
    ['F5 alone', { key: 'F5' }],
    ['a lone Ctrl', { key: 'Control', ctrlKey: true }],
    ['Meta with Alt', { key: 'k', metaKey: true, altKey: true }],
  ])('%s is ignored, cancelled, and listening goes on', async (_name, key) => {
    const fake = await listeningFor('draw');
    const event = await pressKey(key);
    expect(event.defaultPrevented).toBe(true);
    expect(fake.log).toEqual([]);
    expect(ui.panel.listeningFor).toBe('draw');
  });

  it('the key is stopped before any other key handler of the page', async () => {
    await listeningFor('draw');
    const seen = vi.fn();
    document.body.addEventListener('keydown', seen);
    await pressKey({ key: 'Escape' });
    expect(seen).not.toHaveBeenCalled();
  });

  it('the own combination ends listening and sends nothing but the end of the capture', async () => {
    const fake = await listeningFor('draw');
    await pressKey({ key: 'p', altKey: true });
    expect(ui.panel.listeningFor).toBeNull();
    expect(fake.commands()).toEqual(CAPTURE_ENDED);
    expect(fake.calls('set_shortcut_capture')).toEqual([{ active: false }]);
  });

  it('another action\'s combination shows a conflict for 1500 ms and keeps listening', async () => {
    const fake = await listeningFor('draw');
    await pressKey({ key: 'm', altKey: true });
    expect(ui.panel).toMatchObject({ shortcutConflict: 'Alt+M', listeningFor: 'draw' });
    expect(fake.log).toEqual([]);
    await advance(1499);
    expect(ui.panel.shortcutConflict).toBe('Alt+M');
    await advance(1);
    expect(ui.panel).toMatchObject({ shortcutConflict: null, listeningFor: 'draw' });
  });

  it('a second conflict restarts the 1500 ms', async () => {
    await listeningFor('draw');
    await pressKey({ key: 'm', altKey: true });
    await advance(1000);
    await pressKey({ key: 'e', altKey: true });
    expect(ui.panel.shortcutConflict).toBe('Alt+E');
    await advance(1000);
    expect(ui.panel.shortcutConflict).toBe('Alt+E');
    await advance(500);
    expect(ui.panel.shortcutConflict).toBeNull();
  });

  it('a registered combination replaces the shortcut and writes "shortcuts"', async () => {
    const fake = await listeningFor('draw');
    await pressKey({ key: 'k', ctrlKey: true, shiftKey: true });
    expect(fake.calls('update_shortcut')).toEqual([{ action: 'draw', oldShortcut: 'Alt+P', newShortcut: 'Ctrl+Shift+K' }]);
    expect(shortcuts()).toEqual({ toolbar: 'Alt+M', draw: 'Ctrl+Shift+K', erase: 'Alt+E' });
    expect(ui.panel.listeningFor).toBeNull();
    expect(fake.files.get('settings.json').shortcuts).toEqual({ toolbar: 'Alt+M', draw: 'Ctrl+Shift+K', erase: 'Alt+E' });
  });

  it('keys pressed while the back end registers are not sent a second time', async () => {
    const fake = await listeningFor('erase');
    fake.hold('update_shortcut');
    await pressKey({ key: 'x', altKey: true });
    const second = await pressKey({ key: 'y', altKey: true });
    expect(second.defaultPrevented).toBe(true);
    expect(fake.calls('update_shortcut')).toHaveLength(1);
    fake.release('update_shortcut');
    await settle();
    expect(shortcuts().erase).toBe('Alt+X');
    expect(ui.panel.listeningFor).toBeNull();
  });

  it('a refused combination keeps the old shortcut and ends listening', async () => {
    const fake = await listeningFor('toolbar', { answers: { update_shortcut: { reject: 'already grabbed by another program' } } });
    await pressKey({ key: 'F5', ctrlKey: true });
    expect(fake.calls('update_shortcut')).toEqual([{ action: 'toolbar', oldShortcut: 'Alt+M', newShortcut: 'Ctrl+F5' }]);
    expect(shortcuts().toolbar).toBe('Alt+M');
    expect(ui.panel.listeningFor).toBeNull();
    expect(spies.error).toHaveBeenCalledWith('Failed to update shortcut:', expect.objectContaining({ message: 'already grabbed by another program' }));
    expect(fake.files.get('settings.json').shortcuts).toBeUndefined();
  });

  it('Escape ends listening without a change', async () => {
    const fake = await listeningFor('erase');
    await pressKey({ key: 'm', altKey: true });
    await pressKey({ key: 'Escape' });
    expect(ui.panel).toMatchObject({ listeningFor: null, shortcutConflict: null });
    expect(fake.commands()).toEqual(CAPTURE_ENDED);
  });

  it('a second click on the same card stops listening; a click on another moves it', async () => {
    await listeningFor('draw');
    await run(() => ui.panel.onShortcutCardClick('erase'));
    expect(ui.panel.listeningFor).toBe('erase');
    await run(() => ui.panel.onShortcutCardClick('erase'));
    expect(ui.panel.listeningFor).toBeNull();
    const event = await pressKey({ key: 'k', ctrlKey: true });
    expect(event.defaultPrevented).toBe(false);
  });

  it.each([
    ['switching to another tab', () => ui.panel.setSettingsTab('video')],
    ['closing the panel', () => ui.toolbar.setShowSettings(false)],
  ])('%s ends listening', async (_name, step) => {
    const fake = await listeningFor('draw');
    await run(step);
    expect(ui.panel.listeningFor).toBeNull();
    await pressKey({ key: 'k', altKey: true });
    expect(fake.calls('update_shortcut')).toEqual([]);
  });

  it('reset sends the current shortcuts, then writes and shows the defaults', async () => {
    const stored = { shortcuts: { toolbar: 'Ctrl+T', draw: 'Alt+D', erase: 'Alt+E' } };
    const fake = await listeningFor('draw', { files: { 'settings.json': stored } });
    await run(() => ui.panel.onResetShortcuts());
    expect(fake.calls('reset_shortcuts')).toEqual([{ currentToolbar: 'Ctrl+T', currentDraw: 'Alt+D', currentErase: 'Alt+E' }]);
    expect(shortcuts()).toEqual({ toolbar: 'Alt+M', draw: 'Alt+P', erase: 'Alt+E' });
    expect(ui.panel).toMatchObject({ listeningFor: null, shortcutConflict: null });
    expect(fake.files.get('settings.json').shortcuts).toEqual({ toolbar: 'Alt+M', draw: 'Alt+P', erase: 'Alt+E' });
  });

  it('reset is sent even when every shortcut is its default; a refusal changes nothing', async () => {
    const fake = await listeningFor('draw', { answers: { reset_shortcuts: { reject: 'Alt+P is taken' } } });
    await run(() => ui.panel.onResetShortcuts());
    expect(fake.calls('reset_shortcuts')).toEqual([{ currentToolbar: 'Alt+M', currentDraw: 'Alt+P', currentErase: 'Alt+E' }]);
    expect(ui.panel.listeningFor).toBe('draw');
    expect(spies.error).toHaveBeenCalledWith('Failed to reset shortcuts:', expect.objectContaining({ message: 'Alt+P is taken' }));
    expect(fake.files.get('settings.json').shortcuts).toBeUndefined();
  });

  it('a stored shortcut that replaced another is released by its own text on the next capture', async () => {
    const stored = { shortcuts: { toolbar: 'Alt+M', draw: 'Ctrl+D', erase: 'Alt+E' } };
    const fake = await listeningFor('draw', { files: { 'settings.json': stored } });
    await pressKey({ key: 'q', altKey: true });
    expect(fake.calls('update_shortcut')).toEqual([{ action: 'draw', oldShortcut: 'Ctrl+D', newShortcut: 'Alt+Q' }]);
  });
});

describe('a capture after a stored set was applied in part', () => {
  // Each row: a stored set the start cannot put in force whole, what the
  // page shows then, and a capture of another action: the file keeps every
  // stored member but the captured one.
  it.each([
    // The rotation's cycle cannot close: draw cannot have Alt+E, so toolbar,
    // released to break the cycle, cannot have Alt+P and has nothing.
    ['a cycle that cannot close', { toolbar: 'Alt+P', draw: 'Alt+E', erase: 'Alt+M' }, ['draw Alt+E'],
      { toolbar: '', draw: 'Alt+P', erase: 'Alt+M' }, 'erase'],
    ['a chain whose free end is held elsewhere', { toolbar: 'Alt+P', draw: 'Alt+Q', erase: 'Ctrl+F35' }, ['Alt+Q'],
      { toolbar: 'Alt+M', draw: 'Alt+P', erase: 'Ctrl+F35' }, 'erase'],
  ])('%s: the capture changes only its own action in the file', async (_name, stored, elsewhere, shown, action) => {
    const service = backEnd({ elsewhere });
    const fake = await listeningFor(action, {
      files: { 'settings.json': { shortcuts: stored } },
      answers: { update_shortcut: updateShortcutAnswer(service) },
    });
    expect(shortcuts()).toEqual(shown);
    await pressKey({ key: 'x', altKey: true });
    expect(shortcuts()).toEqual({ ...shown, [action]: 'Alt+X' });
    expect(fake.files.get('settings.json').shortcuts).toEqual({ ...stored, [action]: 'Alt+X' });
  });

  it('a stored value that is no set gives way to the set in force', async () => {
    const fake = await listeningFor('draw', { files: { 'settings.json': { shortcuts: 'Alt+Q' } } });
    await pressKey({ key: 'k', altKey: true });
    expect(fake.files.get('settings.json').shortcuts).toEqual({ toolbar: 'Alt+M', draw: 'Alt+K', erase: 'Alt+E' });
  });
});

describe('our own shortcuts while a card listens', () => {
  it('listening starts the capture once, moving to another card sends nothing, the end releases it', async () => {
    const fake = await mountApp();
    await run(() => ui.toolbar.setShowSettings(true));
    await run(() => ui.panel.setSettingsTab('keys'));
    fake.log.length = 0;
    await run(() => ui.panel.onShortcutCardClick('draw'));
    expect(fake.log).toEqual([
      { cmd: 'plugin:event|listen', args: { event: 'shortcut-pressed' } },
      { cmd: 'set_shortcut_capture', args: { active: true } },
    ]);
    await run(() => ui.panel.onShortcutCardClick('erase'));
    expect(fake.log).toHaveLength(2);
    await run(() => ui.toolbar.setShowSettings(false));
    expect(fake.calls('set_shortcut_capture')).toEqual([{ active: true }, { active: false }]);
    expect([...fake.listening.values()]).not.toContain('shortcut-pressed');
  });

  it('a press of another action\'s shortcut shows "Already in use"; the action\'s own ends listening', async () => {
    const fake = await listeningFor('toolbar');
    await deliver(fake, 'shortcut-pressed', 'Alt+E');
    expect(ui.panel).toMatchObject({ shortcutConflict: 'Alt+E', listeningFor: 'toolbar' });
    await deliver(fake, 'shortcut-pressed', 'Alt+M');
    expect(ui.panel).toMatchObject({ shortcutConflict: null, listeningFor: null });
    expect(fake.calls('update_shortcut')).toEqual([]);
  });

  it('a press that is not a text is ignored', async () => {
    const fake = await listeningFor('toolbar');
    await deliver(fake, 'shortcut-pressed', { shortcut: 'Alt+E' });
    expect(ui.panel).toMatchObject({ shortcutConflict: null, listeningFor: 'toolbar' });
  });
});

describe('keys the shortcut service cannot grab', () => {
  it.each(['AltGraph', 'Dead', 'Unidentified'])('Alt+%s is ignored and listening goes on', async (key) => {
    const fake = await listeningFor('draw');
    const event = await pressKey({ key, altKey: true });
    expect(event.defaultPrevented).toBe(true);
    expect(fake.log).toEqual([]);
    expect(ui.panel.listeningFor).toBe('draw');
  });

  it.each(['CapsLock', 'NumLock', 'ScrollLock', 'F35'])('Alt+%s is sent to the back end like any key', async (key) => {
    const fake = await listeningFor('draw');
    await pressKey({ key, altKey: true });
    expect(fake.calls('update_shortcut')).toEqual([{ action: 'draw', oldShortcut: 'Alt+P', newShortcut: `Alt+${key}` }]);
    expect(shortcuts().draw).toBe(`Alt+${key}`);
  });

  it('a refusal of the back end goes to the console only; the card shows the old shortcut', async () => {
    const message = 'Shortcut "Alt+Tab" is already taken by another program';
    await listeningFor('erase', { answers: { update_shortcut: { reject: message } } });
    await pressKey({ key: 'Tab', altKey: true });
    expect(spies.error).toHaveBeenCalledWith('Failed to update shortcut:', expect.objectContaining({ message }));
    expect(ui.panel).toMatchObject({ listeningFor: null, shortcutConflict: null, eraseShortcut: 'Alt+E' });
    expect(ui.panel).not.toHaveProperty('shortcutRefusal');
  });
});

describe('input while update_shortcut is pending', () => {
  async function pendingFor(action, key) {
    const fake = await listeningFor(action);
    fake.hold('update_shortcut');
    await pressKey(key);
    expect(ui.panel.shortcutPending).toBe(true);
    return fake;
  }

  it('Escape ends listening and, once the update answers, puts the old combination back', async () => {
    const fake = await pendingFor('draw', { key: 'k', altKey: true });
    await pressKey({ key: 'Escape' });
    expect(ui.panel.listeningFor).toBeNull();
    fake.pending('update_shortcut')[0].resolve(null);
    await settle();
    expect(ui.panel.shortcutPending).toBe(true);
    fake.pending('update_shortcut')[1].resolve(null);
    await settle();
    expect(fake.calls('update_shortcut')).toEqual([
      { action: 'draw', oldShortcut: 'Alt+P', newShortcut: 'Alt+K' },
      { action: 'draw', oldShortcut: 'Alt+K', newShortcut: 'Alt+P' },
    ]);
    expect(shortcuts().draw).toBe('Alt+P');
    expect(ui.panel.shortcutPending).toBe(false);
    expect(fake.files.get('settings.json').shortcuts).toBeUndefined();
  });

  it('a cancelled change whose restore is refused leaves the page on what the back end holds', async () => {
    const fake = await pendingFor('draw', { key: 'k', altKey: true });
    await pressKey({ key: 'Escape' });
    fake.pending('update_shortcut')[0].resolve(null);
    await settle();
    fake.pending('update_shortcut')[1].reject('Alt+P is taken');
    await settle();
    expect(shortcuts().draw).toBe('Alt+K');
    expect(fake.files.get('settings.json').shortcuts).toEqual({ toolbar: 'Alt+M', draw: 'Alt+K', erase: 'Alt+E' });
  });

  it('a click on another card is ignored until the update answers', async () => {
    const fake = await pendingFor('draw', { key: 'k', altKey: true });
    await run(() => ui.panel.onShortcutCardClick('erase'));
    expect(ui.panel.listeningFor).toBe('draw');
    fake.release('update_shortcut');
    await settle();
    expect(shortcuts().draw).toBe('Alt+K');
    expect(ui.panel.listeningFor).toBeNull();
    await run(() => ui.panel.onShortcutCardClick('erase'));
    expect(ui.panel.listeningFor).toBe('erase');
  });

  it('"Reset to Defaults" is ignored until the update answers; page, file and back end then agree', async () => {
    const fake = await pendingFor('draw', { key: 'k', altKey: true });
    await run(() => ui.panel.onResetShortcuts());
    expect(fake.calls('reset_shortcuts')).toEqual([]);
    fake.release('update_shortcut');
    await settle();
    expect(fake.files.get('settings.json').shortcuts).toEqual({ toolbar: 'Alt+M', draw: 'Alt+K', erase: 'Alt+E' });
    await run(() => ui.panel.onResetShortcuts());
    expect(fake.calls('reset_shortcuts')).toEqual([{ currentToolbar: 'Alt+M', currentDraw: 'Alt+K', currentErase: 'Alt+E' }]);
    expect(shortcuts()).toEqual({ toolbar: 'Alt+M', draw: 'Alt+P', erase: 'Alt+E' });
    expect(fake.files.get('settings.json').shortcuts).toEqual({ toolbar: 'Alt+M', draw: 'Alt+P', erase: 'Alt+E' });
  });
});
