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

beforeEach(() => {
  setUp();
});
afterEach(tearDown);

describe('a stored value of the wrong type or out of range', () => {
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
    ['micVolume', 151],
    ['micVolume', -1],
    ['sysVolume', 101],
    ['sysVolume', null],
    ['brushSize', 0],
    ['brushSize', 51],
    ['brushSize', '9'],
    ['strokeLifetime', 31],
    ['strokeLifetime', 0],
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
      selectedSysAudio: [], micVolume: 1e9, sysVolume: -5, brushSize: 'big', strokeLifetime: {}, autoFade: 1,
      shortcuts: { toolbar: 5, draw: true, erase: ['Alt+E'] }, windowLayout: { kept: true },
    };
    const fake = await mountApp({ files: { 'settings.json': stored } });
    expect(fake.calls('update_shortcut')).toEqual([]);
    expect(ui.panel).toMatchObject({ ...DEFAULTS, toolbarShortcut: 'Alt+M', drawShortcut: 'Alt+P', eraseShortcut: 'Alt+E' });
    // A key the page does not own is left as it was.
    expect(fake.files.get('settings.json')).toEqual({
      ...DEFAULTS,
      shortcuts: { toolbar: 'Alt+M', draw: 'Alt+P', erase: 'Alt+E' },
      windowLayout: { kept: true },
    });
    expect(fake.calls('update_annotation_settings')).toEqual(Array(3).fill({ brushSize: 3, strokeLifetime: 5, autoFade: true }));
  });

  it.each([
    ['a number', 5],
    ['a list', ['Alt+Q']],
    ['a text', 'Alt+Q'],
  ])('"shortcuts" as %s is replaced by the set in force', async (_name, stored) => {
    const fake = await mountApp({ files: { 'settings.json': { shortcuts: stored } } });
    expect(fake.calls('update_shortcut')).toEqual([]);
    expect(fake.files.get('settings.json').shortcuts).toEqual({ toolbar: 'Alt+M', draw: 'Alt+P', erase: 'Alt+E' });
  });

  it('good shortcut members are kept and sent, bad ones dropped, and the file corrected', async () => {
    const stored = { shortcuts: { toolbar: 5, draw: 'Ctrl+Shift+D', erase: 'Alt+CapsLock' } };
    const fake = await mountApp({ files: { 'settings.json': stored } });
    expect(fake.calls('update_shortcut')).toEqual([{ action: 'draw', oldShortcut: 'Alt+P', newShortcut: 'Ctrl+Shift+D' }]);
    expect(ui.panel).toMatchObject({ toolbarShortcut: 'Alt+M', drawShortcut: 'Ctrl+Shift+D', eraseShortcut: 'Alt+E' });
    expect(fake.files.get('settings.json').shortcuts).toEqual({ toolbar: 'Alt+M', draw: 'Ctrl+Shift+D', erase: 'Alt+E' });
  });

  it('a stored shortcut of another action\'s combination is not taken', async () => {
    const fake = await mountApp({ files: { 'settings.json': { shortcuts: { toolbar: 'Alt+P' } } } });
    expect(fake.calls('update_shortcut')).toEqual([]);
    expect(ui.panel).toMatchObject({ toolbarShortcut: 'Alt+M', drawShortcut: 'Alt+P' });
  });

  it('the Keys tab opens on a file that stored a number as a shortcut', async () => {
    await mountApp({ files: { 'settings.json': { shortcuts: { toolbar: 5 } } } });
    await run(() => ui.toolbar.setShowSettings(true));
    await run(() => ui.panel.setSettingsTab('keys'));
    expect(ui.panel.toolbarShortcut).toBe('Alt+M');
  });
});
