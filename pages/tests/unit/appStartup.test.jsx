import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mountApp, settle, setUp, tearDown, ui } from '../support/appHarness.jsx';
import { backEnd, updateShortcutAnswer } from '../support/shortcutBackEnd.js';

vi.mock('../../src/Toolbar.jsx', async () => ({ default: (await import('../support/appHarness.jsx')).ToolbarStandIn }));
vi.mock('../../src/SettingsPanel.jsx', async () => ({
  default: (await import('../support/appHarness.jsx')).SettingsPanelStandIn,
}));

const DEFAULT_FOLDER = '/home/user/Videos/Vostrel';
const WRITTEN_KEYS = [
  'fps', 'quality', 'resolution', 'selectedMonitor', 'savePath', 'selectedMic', 'sysAudio',
  'selectedSysAudio', 'micVolume', 'sysVolume', 'brushSize', 'strokeLifetime', 'autoFade',
];

let spies;
beforeEach(() => {
  spies = setUp();
});
afterEach(tearDown);

const storeGets = (fake) => fake.calls('plugin:store|get').map((a) => a.key);
const storeSets = (fake) => fake.calls('plugin:store|set').map((a) => a.key);

describe('start-up', () => {
  it('sends its commands in order: the mute first, then the three chains and the listeners', async () => {
    const fake = await mountApp({ settleAfter: false });
    expect(fake.commands().slice(0, 9)).toEqual([
      'set_desktop_muted',
      'set_desktop_muted',
      'check_audio_devices',
      'get_monitors',
      'plugin:store|load',
      'plugin:event|listen',
      'plugin:event|listen',
      'plugin:event|listen',
      'plugin:event|listen',
    ]);
    expect(fake.calls('set_desktop_muted').slice(0, 2)).toEqual([{ muted: false }, { muted: false }]);
    expect(fake.calls('plugin:event|listen').map((a) => a.event)).toEqual([
      'window-hidden', 'toggle-drawing', 'recording-error', 'brush-size-changed',
    ]);
  });

  it('reads the file key by key, then sends the values in force in the order of the watchers', async () => {
    const files = {
      'settings.json': {
        fps: '60', quality: 'Low', resolution: '1080p', selectedMonitor: 7, sysAudio: false,
        savePath: '/media/clips', brushSize: 9, strokeLifetime: 12, autoFade: false,
        selectedMic: 'USB Mic', selectedSysAudio: 'Speakers', micVolume: 150, sysVolume: 40,
        shortcuts: { toolbar: 'Alt+M', draw: 'Ctrl+Shift+D', erase: 'Alt+X' },
      },
    };
    const fake = await mountApp({ files, hold: ['check_audio_devices', 'get_monitors'] });
    // The mute watchers follow the applied sysAudio whenever the page renders;
    // everything else comes in a fixed order.
    const sequence = fake.commands().slice(9).filter((c) => !['plugin:store|set', 'plugin:store|save'].includes(c));
    // The page that loads turns the back end's shortcut capture off first.
    expect(fake.calls('set_shortcut_capture')).toEqual([{ active: false }]);
    expect(sequence.slice(-7)).toEqual([
      'update_drawing_monitor', 'set_desktop_muted', 'set_mic_volume', 'set_sys_volume',
      'update_annotation_settings', 'update_annotation_settings', 'update_annotation_settings',
    ]);
    expect(sequence.filter((c) => c !== 'set_desktop_muted')).toEqual([
      'set_shortcut_capture',
      'plugin:store|get', 'plugin:store|get', 'plugin:store|get', 'plugin:store|get', 'plugin:store|get',
      'get_default_video_dir',
      'plugin:store|get', 'is_dir_valid',
      'plugin:store|get', 'plugin:store|get', 'plugin:store|get',
      'plugin:store|get', 'plugin:store|get',
      'plugin:store|get', 'set_mic_volume',
      'plugin:store|get', 'set_sys_volume',
      'plugin:store|get', 'update_shortcut', 'update_shortcut',
      'update_drawing_monitor', 'set_mic_volume', 'set_sys_volume',
      'update_annotation_settings', 'update_annotation_settings', 'update_annotation_settings',
    ]);
    expect(storeGets(fake)).toEqual([
      'fps', 'quality', 'resolution', 'selectedMonitor', 'sysAudio', 'savePath', 'brushSize',
      'strokeLifetime', 'autoFade', 'selectedMic', 'selectedSysAudio', 'micVolume', 'sysVolume', 'shortcuts',
    ]);
    expect(fake.calls('is_dir_valid')).toEqual([{ path: '/media/clips' }]);
    expect(fake.calls('set_mic_volume')).toEqual([{ volume: 1.5 }, { volume: 1.5 }]);
    expect(fake.calls('set_sys_volume')).toEqual([{ volume: 0.4 }, { volume: 0.4 }]);
    expect(fake.calls('update_shortcut')).toEqual([
      { action: 'draw', oldShortcut: 'Alt+P', newShortcut: 'Ctrl+Shift+D' },
      { action: 'erase', oldShortcut: 'Alt+E', newShortcut: 'Alt+X' },
    ]);
    expect(fake.calls('update_drawing_monitor')).toEqual([{ monitorId: 7 }]);
    const mutes = fake.calls('set_desktop_muted').slice(2);
    expect(mutes.length).toBeGreaterThanOrEqual(2);
    expect(mutes.every((args) => args.muted === true)).toBe(true);
    expect(fake.calls('update_annotation_settings')).toEqual(
      Array(3).fill({ brushSize: 9, strokeLifetime: 12, autoFade: false }),
    );
    expect(ui.panel).toMatchObject({
      fps: '60', quality: 'Low', resolution: '1080p', selectedMonitor: 7, sysAudio: false,
      savePath: '/media/clips', brushSize: 9, strokeLifetime: 12, autoFade: false,
      selectedMic: 'USB Mic', selectedSysAudio: 'Speakers', micVolume: 150, sysVolume: 40,
      toolbarShortcut: 'Alt+M', drawShortcut: 'Ctrl+Shift+D', eraseShortcut: 'Alt+X',
    });
    expect(ui.toolbar.audioDevicesReady).toBe(false);
  });

  it('writes nothing before the load ends, then every key but "shortcuts"', async () => {
    const shortcuts = { toolbar: 'Alt+M', draw: 'Ctrl+D', erase: 'Alt+E' };
    const fake = await mountApp({ files: { 'settings.json': { shortcuts } }, hold: ['get_default_video_dir'] });
    expect(storeSets(fake)).toEqual([]);
    expect(fake.saves).toBe(0);

    fake.release('get_default_video_dir');
    await settle();
    expect([...storeSets(fake)].sort()).toEqual([...WRITTEN_KEYS].sort());
    expect(fake.saves).toBe(WRITTEN_KEYS.length);
    expect(fake.files.get('settings.json')).toEqual({
      shortcuts,
      fps: '30', quality: 'High', resolution: 'Native', selectedMonitor: null, savePath: DEFAULT_FOLDER,
      selectedMic: 'Default', sysAudio: true, selectedSysAudio: 'Default', micVolume: 100, sysVolume: 100,
      brushSize: 3, strokeLifetime: 5, autoFade: true,
    });
  });

  it('with no file yet the page keeps its initial values and writes all thirteen keys', async () => {
    const fake = await mountApp();
    expect(Object.keys(fake.files.get('settings.json')).sort()).toEqual([...WRITTEN_KEYS].sort());
    expect(fake.files.get('settings.json').savePath).toBe(DEFAULT_FOLDER);
    expect(fake.calls('is_dir_valid')).toEqual([]);
  });

  it.each([
    ['a folder that still exists is kept', { savePath: '/media/clips' }, true, '/media/clips', 1],
    ['a folder that is gone is replaced by the default', { savePath: '/media/gone' }, false, DEFAULT_FOLDER, 1],
    ['an empty folder means the default', { savePath: '' }, true, DEFAULT_FOLDER, 0],
  ])('savePath: %s', async (_name, stored, valid, expected, checks) => {
    const fake = await mountApp({ files: { 'settings.json': stored }, answers: { is_dir_valid: valid } });
    expect(ui.panel.savePath).toBe(expected);
    expect(fake.calls('is_dir_valid')).toHaveLength(checks);
    expect(fake.files.get('settings.json').savePath).toBe(expected);
  });

  it.each([
    ['a stored micVolume of 0 applies and is sent', { micVolume: 0 }, { micVolume: 0 }, ['set_mic_volume', { volume: 0 }]],
    ['a stored sysVolume of 0 applies and is sent', { sysVolume: 0 }, { sysVolume: 0 }, ['set_sys_volume', { volume: 0 }]],
    ['an empty fps does not apply', { fps: '' }, { fps: '30' }, null],
    ['a bad fps becomes 30', { fps: '45' }, { fps: '30' }, null],
    ['fps 60 applies', { fps: '60' }, { fps: '60' }, null],
    ['an empty quality does not apply', { quality: '' }, { quality: 'High' }, null],
    ['a stored display 0 applies', { selectedMonitor: 0 }, { selectedMonitor: 0 }, null],
    ['sysAudio false applies', { sysAudio: false }, { sysAudio: false }, null],
    ['autoFade false applies', { autoFade: false }, { autoFade: false }, null],
    ['a null brushSize does not apply', { brushSize: null }, { brushSize: 3 }, null],
    ['a stored "Default" microphone keeps "Default"', { selectedMic: 'Default' }, { selectedMic: 'Default' }, null],
    ['an empty shortcut member keeps the default', { shortcuts: { toolbar: '', draw: 'Alt+D' } }, { toolbarShortcut: 'Alt+M', drawShortcut: 'Alt+D' }, null],
  ])('%s', async (_name, stored, expected, loadCommand) => {
    const fake = await mountApp({ files: { 'settings.json': stored }, hold: ['check_audio_devices'] });
    expect(ui.panel).toMatchObject(expected);
    if (loadCommand) {
      const [cmd, args] = loadCommand;
      const index = fake.commands().indexOf(cmd);
      expect(fake.log[index].args).toEqual(args);
      expect(index).toBeLessThan(fake.commands().indexOf('update_drawing_monitor'));
    }
  });

  it('a load that fails part-way keeps the stored values it did not reach', async () => {
    const stored = { fps: '60', brushSize: 9, savePath: '/media/clips', micVolume: 20 };
    const fake = await mountApp({
      files: { 'settings.json': stored },
      answers: { get_default_video_dir: { reject: 'unknown path' } },
    });
    expect(spies.error).toHaveBeenCalledWith('Store init error:', expect.objectContaining({ message: 'unknown path' }));
    expect(ui.toolbar).not.toBeNull();
    const file = fake.files.get('settings.json');
    expect(file).toMatchObject({ fps: '60', brushSize: 9, savePath: '/media/clips', micVolume: 20 });
    expect(file.quality).toBe('High');
    expect(storeSets(fake)).not.toContain('brushSize');

    await import('react').then(({ act }) => act(async () => ui.panel.setBrushSize(11)));
    await settle();
    expect(fake.files.get('settings.json').brushSize).toBe(11);
  });

  it('a store that cannot be loaded still ends the load and sends the values in force', async () => {
    const fake = await mountApp({ answers: { 'plugin:store|load': { reject: 'no data folder' } } });
    expect(spies.error).toHaveBeenCalledWith('Store init error:', expect.objectContaining({ message: 'no data folder' }));
    expect(fake.calls('update_annotation_settings')).toHaveLength(3);
    expect(fake.calls('update_drawing_monitor')).toEqual([{ monitorId: null }]);
  });
});

describe('stored shortcuts at start', () => {
  // Each row: a set the capture can write; the back end ends up running each
  // stored combination for its own action, and the file keeps the set as it
  // was (the load never writes "shortcuts").
  it.each([
    ['a chain', { toolbar: 'Alt+P', draw: 'Alt+Q', erase: 'Alt+E' }],
    ['a rotation of the defaults', { toolbar: 'Alt+P', draw: 'Alt+E', erase: 'Alt+M' }],
    ['a swap', { toolbar: 'Alt+E', draw: 'Alt+P', erase: 'Alt+M' }],
  ])('%s is put in force whole', async (_name, shortcuts) => {
    const service = backEnd();
    const fake = await mountApp({
      files: { 'settings.json': { shortcuts } },
      answers: { update_shortcut: updateShortcutAnswer(service) },
    });
    expect(service.holds()).toEqual({ toolbar: [shortcuts.toolbar], draw: [shortcuts.draw], erase: [shortcuts.erase] });
    expect(ui.panel).toMatchObject({
      toolbarShortcut: shortcuts.toolbar, drawShortcut: shortcuts.draw, eraseShortcut: shortcuts.erase,
    });
    expect(storeSets(fake)).not.toContain('shortcuts');
    expect(fake.files.get('settings.json').shortcuts).toEqual(shortcuts);
    expect(spies.error).not.toHaveBeenCalled();
  });

  it('a set that cannot be had whole is applied as far as it can be, with one console line', async () => {
    const shortcuts = { toolbar: 'Alt+P', draw: 'Alt+Q', erase: 'Ctrl+F35' };
    const service = backEnd({ elsewhere: ['Alt+Q'] });
    const fake = await mountApp({
      files: { 'settings.json': { shortcuts } },
      answers: { update_shortcut: updateShortcutAnswer(service) },
    });
    expect(service.holds()).toEqual({ toolbar: ['Alt+M'], draw: ['Alt+P'], erase: ['Ctrl+F35'] });
    expect(ui.panel).toMatchObject({ toolbarShortcut: 'Alt+M', drawShortcut: 'Alt+P', eraseShortcut: 'Ctrl+F35' });
    expect(spies.error.mock.calls.map((call) => call[0])).toEqual(['Stored shortcuts applied in part:']);
    expect(fake.files.get('settings.json').shortcuts).toEqual(shortcuts);
  });
});

describe('devices', () => {
  const stored = { selectedMic: 'Old Mic', selectedSysAudio: 'Old Speakers' };
  const lists = { get_microphones: ['USB Mic'], get_output_devices: ['HDMI', 'Speakers'] };

  it.each([
    ['the lists arrive before the stored names', 'get_default_video_dir'],
    ['the lists arrive after the load', 'lists'],
  ])('a stored device that is gone falls back to "Default" when %s', async (_name, holdWhat) => {
    const hold = holdWhat === 'lists' ? ['get_microphones', 'get_output_devices'] : [holdWhat];
    const fake = await mountApp({ files: { 'settings.json': stored }, answers: lists, hold });
    if (holdWhat === 'lists') {
      expect(ui.panel.selectedMic).toBe('Old Mic');
      expect(fake.files.get('settings.json').selectedMic).toBe('Old Mic');
      fake.release('get_microphones');
      fake.release('get_output_devices');
    } else {
      expect(fake.calls('get_microphones')).toHaveLength(1);
      fake.release('get_default_video_dir');
    }
    await settle();
    expect(ui.panel.selectedMic).toBe('Default');
    expect(ui.panel.selectedSysAudio).toBe('Default');
    const warnings = spies.warn.mock.calls.map((c) => c[0]).sort();
    expect(warnings).toEqual([
      'Stored mic "Old Mic" not found — falling back to system default.',
      'Stored sys audio "Old Speakers" not found — falling back to system default.',
    ]);
    expect(fake.files.get('settings.json')).toMatchObject({ selectedMic: 'Default', selectedSysAudio: 'Default' });
  });

  it('a stored device in the list stays chosen', async () => {
    await mountApp({
      files: { 'settings.json': { selectedMic: 'USB Mic', selectedSysAudio: 'Speakers' } },
      answers: lists,
    });
    expect(ui.panel).toMatchObject({ selectedMic: 'USB Mic', selectedSysAudio: 'Speakers', microphones: ['USB Mic'] });
    expect(spies.warn).not.toHaveBeenCalled();
  });

  it('without a microphone no list is asked for and the stored one stays chosen', async () => {
    const fake = await mountApp({
      files: { 'settings.json': stored },
      answers: { ...lists, check_audio_devices: { has_mic: false, has_speakers: false } },
    });
    expect(fake.calls('get_microphones')).toEqual([]);
    expect(fake.calls('get_output_devices')).toHaveLength(1);
    expect(ui.toolbar).toMatchObject({ hasMic: false, audioDevicesReady: true });
    expect(ui.panel.selectedMic).toBe('Old Mic');
    await import('react').then(({ act }) => act(async () => ui.toolbar.toggleRecording()));
    await settle();
    expect(fake.calls('start_recording')[0].micName).toBe('Old Mic');
  });

  it('a rejected device check asks for no list and still enables recording', async () => {
    const fake = await mountApp({ answers: { check_audio_devices: { reject: 'audio layer down' } } });
    expect(fake.calls('get_microphones')).toEqual([]);
    expect(fake.calls('get_output_devices')).toEqual([]);
    expect(ui.toolbar).toMatchObject({ hasMic: true, audioDevicesReady: true });
    expect(ui.panel).toMatchObject({ microphones: [], sysAudioDevices: [] });
  });

  it('the record button waits for the device check, not for the lists', async () => {
    const fake = await mountApp({ hold: ['check_audio_devices', 'get_microphones'] });
    expect(ui.toolbar.audioDevicesReady).toBe(false);
    fake.release('check_audio_devices');
    await settle();
    expect(ui.toolbar.audioDevicesReady).toBe(true);
    expect(fake.pending('get_microphones')).toHaveLength(1);
  });

  it('list failures go to the console and leave the lists empty', async () => {
    await mountApp({
      answers: { get_microphones: { reject: 'm' }, get_output_devices: { reject: 'o' }, get_monitors: { reject: 'Screen error: x' } },
    });
    expect(ui.panel).toMatchObject({ microphones: [], sysAudioDevices: [], monitors: [] });
    expect(spies.error).toHaveBeenCalledTimes(3);
  });
});
