import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mountApp, run, setUp, tearDown, ui } from '../support/appHarness.jsx';

vi.mock('../../src/Toolbar.jsx', async () => ({ default: (await import('../support/appHarness.jsx')).ToolbarStandIn }));
vi.mock('../../src/SettingsPanel.jsx', async () => ({
  default: (await import('../support/appHarness.jsx')).SettingsPanelStandIn,
}));

const DEFAULT_FOLDER = '/home/user/Videos/Vostrel';
const DEFAULTS = {
  fps: '30', quality: 'High', resolution: 'Native', selectedMonitor: null, savePath: DEFAULT_FOLDER,
  selectedMic: 'Default', sysAudio: true, selectedSysAudio: 'Default', micVolume: 100, sysVolume: 100,
  brushSize: 3, strokeLifetime: 5, autoFade: true,
};

let spies;
beforeEach(() => {
  spies = setUp();
});
afterEach(tearDown);

describe('a stored value of the wrong type', () => {
  // Each row: the stored value; the page keeps its default, sends nothing
  // for it during the load, and writes the default back.
  it.each([
    ['fps', { v: 30 }],
    ['fps', [60]],
    ['quality', 'Ultra'],
    ['quality', 3],
    ['resolution', '8K'],
    ['resolution', { h: 1080 }],
    ['selectedMonitor', '7'],
    ['selectedMonitor', -1],
    ['selectedMonitor', 1.5],
    ['sysAudio', 'false'],
    ['sysAudio', 0],
    ['savePath', 5],
    ['savePath', ['/media']],
    ['selectedMic', 7],
    ['selectedMic', { name: 'USB' }],
    ['selectedSysAudio', true],
    ['micVolume', '50'],
    ['sysVolume', null],
    ['sysVolume', [40]],
    ['brushSize', '9'],
    ['strokeLifetime', { s: 2 }],
    ['autoFade', 'yes'],
  ])('%s = %j keeps the default and is corrected in the file', async (key, stored) => {
    const fake = await mountApp({ files: { 'settings.json': { [key]: stored } } });
    expect(ui.panel[key]).toEqual(DEFAULTS[key]);
    expect(fake.calls('is_dir_valid')).toEqual([]);
    expect(fake.files.get('settings.json')).toEqual(DEFAULTS);
    if (key === 'micVolume') expect(fake.calls('set_mic_volume')).toEqual([{ volume: 1 }]);
    if (key === 'sysVolume') expect(fake.calls('set_sys_volume')).toEqual([{ volume: 1 }]);
  });

  it('every key wrong at once: the load still reaches the end and the file holds good values only', async () => {
    const stored = {
      fps: {}, quality: [], resolution: 1080, selectedMonitor: 'two', savePath: 5, selectedMic: 1, sysAudio: 'on',
      selectedSysAudio: [], micVolume: 'loud', sysVolume: [5], brushSize: 'big', strokeLifetime: {}, autoFade: 1,
      shortcuts: { toolbar: 5, draw: true, erase: ['Alt+E'] }, windowLayout: { kept: true },
    };
    const fake = await mountApp({ files: { 'settings.json': stored } });
    expect(fake.calls('update_shortcut')).toEqual([]);
    expect(ui.panel).toMatchObject({ ...DEFAULTS, toolbarShortcut: 'Alt+M', drawShortcut: 'Alt+P', eraseShortcut: 'Alt+E' });
    // "shortcuts" and a key the page does not own are left as they were.
    expect(fake.files.get('settings.json')).toEqual({
      ...DEFAULTS,
      shortcuts: { toolbar: 5, draw: true, erase: ['Alt+E'] },
      windowLayout: { kept: true },
    });
    expect(fake.calls('update_annotation_settings')).toEqual(Array(3).fill({ brushSize: 3, strokeLifetime: 5, autoFade: true }));
  });

  it.each([
    ['a number', 5],
    ['a list', ['Alt+Q']],
    ['a text', 'Alt+Q'],
  ])('"shortcuts" as %s is ignored and left in the file as it is', async (_name, stored) => {
    const fake = await mountApp({ files: { 'settings.json': { shortcuts: stored } } });
    expect(fake.calls('update_shortcut')).toEqual([]);
    expect(ui.panel).toMatchObject({ toolbarShortcut: 'Alt+M', drawShortcut: 'Alt+P', eraseShortcut: 'Alt+E' });
    expect(fake.files.get('settings.json').shortcuts).toEqual(stored);
  });

  it('a member of the wrong type is ignored, every text is sent whatever its key, the file is left as it is', async () => {
    const shortcuts = { toolbar: 5, draw: 'Ctrl+Shift+D', erase: 'Alt+CapsLock' };
    const fake = await mountApp({ files: { 'settings.json': { shortcuts } } });
    expect(fake.calls('update_shortcut')).toEqual([
      { action: 'draw', oldShortcut: 'Alt+P', newShortcut: 'Ctrl+Shift+D' },
      { action: 'erase', oldShortcut: 'Alt+E', newShortcut: 'Alt+CapsLock' },
    ]);
    expect(ui.panel).toMatchObject({ toolbarShortcut: 'Alt+M', drawShortcut: 'Ctrl+Shift+D', eraseShortcut: 'Alt+CapsLock' });
    expect(fake.files.get('settings.json').shortcuts).toEqual(shortcuts);
  });

  it('a stored shortcut of another action\'s combination that it keeps is not taken, with one console line', async () => {
    const fake = await mountApp({ files: { 'settings.json': { shortcuts: { toolbar: 'Alt+P' } } } });
    expect(fake.calls('update_shortcut')).toEqual([]);
    expect(ui.panel).toMatchObject({ toolbarShortcut: 'Alt+M', drawShortcut: 'Alt+P' });
    expect(spies.error.mock.calls.filter((call) => String(call[0]).startsWith('Stored shortcuts'))).toHaveLength(1);
    expect(fake.files.get('settings.json').shortcuts).toEqual({ toolbar: 'Alt+P' });
  });

  it('the Keys tab opens on a file that stored a number as a shortcut', async () => {
    await mountApp({ files: { 'settings.json': { shortcuts: { toolbar: 5 } } } });
    await run(() => ui.toolbar.setShowSettings(true));
    await run(() => ui.panel.setSettingsTab('keys'));
    expect(ui.panel.toolbarShortcut).toBe('Alt+M');
  });
});

describe('a stored value of the right type', () => {
  // Each row: stored values outside the ranges the panel offers; the page
  // applies them, sends them, and the write-back stores them unchanged.
  it.each([
    [{ strokeLifetime: 0.5, sysVolume: 120, brushSize: 60 }],
    [{ micVolume: 1e9, sysVolume: -5, brushSize: 0, strokeLifetime: 999 }],
    [{ micVolume: 0, strokeLifetime: 0 }],
  ])('%j is applied and written back as it is', async (stored) => {
    const fake = await mountApp({ files: { 'settings.json': stored } });
    expect(ui.panel).toMatchObject(stored);
    expect(fake.files.get('settings.json')).toEqual({ ...DEFAULTS, ...stored });
    const inForce = { ...DEFAULTS, ...stored };
    expect(fake.calls('set_mic_volume').at(-1)).toEqual({ volume: inForce.micVolume / 100 });
    expect(fake.calls('set_sys_volume').at(-1)).toEqual({ volume: inForce.sysVolume / 100 });
    expect(fake.calls('update_annotation_settings').at(-1)).toEqual({
      brushSize: inForce.brushSize, strokeLifetime: inForce.strokeLifetime, autoFade: true,
    });
  });
});
