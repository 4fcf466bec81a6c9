import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { advance, deliver, mountApp, run, settle, setUp, tearDown, ui } from '../support/appHarness.jsx';

vi.mock('../../src/Toolbar.jsx', async () => ({ default: (await import('../support/appHarness.jsx')).ToolbarStandIn }));
vi.mock('../../src/SettingsPanel.jsx', async () => ({
  default: (await import('../support/appHarness.jsx')).SettingsPanelStandIn,
}));

let spies;
beforeEach(() => {
  spies = setUp();
});
afterEach(tearDown);

const sizes = (fake) => fake.calls('set_window_size').map(({ width, height }) => `${width}x${height}`);

describe('window size', () => {
  it('sends 600 x 60 once, 310 ms after mounting', async () => {
    const fake = await mountApp();
    await advance(309);
    expect(sizes(fake)).toEqual([]);
    await advance(1);
    expect(sizes(fake)).toEqual(['600x60']);
  });

  it.each([
    ['opening the panel', [() => ui.toolbar.setShowSettings(true)], ['600x370']],
    ['changing tab while open', [() => ui.toolbar.setShowSettings(true), () => ui.panel.setSettingsTab('keys')], ['600x370', '600x370']],
    ['opening the colour row with the panel open', [() => ui.toolbar.setShowSettings(true), () => ui.toolbar.setShowColorPicker(true)], ['600x370', '600x370']],
  ])('%s re-measures the panel 10 ms later', async (_name, steps, expected) => {
    const fake = await mountApp();
    await advance(400);
    fake.log.length = 0;
    for (const step of steps) {
      await run(step);
      await advance(9);
      const before = sizes(fake).length;
      await advance(1);
      expect(sizes(fake).length).toBe(before + 1);
    }
    await advance(1000);
    expect(sizes(fake)).toEqual(expected);
  });

  it('measures the panel at its full content height', async () => {
    const fake = await mountApp();
    ui.panelHeight = 410;
    await run(() => ui.toolbar.setShowSettings(true));
    await advance(10);
    expect(sizes(fake).at(-1)).toBe('600x480');
  });

  it('closing the panel sends 600 x 60 after 310 ms', async () => {
    const fake = await mountApp();
    await run(() => ui.toolbar.setShowSettings(true));
    await advance(400);
    fake.log.length = 0;
    await run(() => ui.toolbar.setShowSettings(false));
    await advance(309);
    expect(sizes(fake)).toEqual([]);
    await advance(1);
    expect(sizes(fake)).toEqual(['600x60']);
  });

  it('opening the panel again within 310 ms of closing it cancels the 600 x 60', async () => {
    const fake = await mountApp();
    await run(() => ui.toolbar.setShowSettings(true));
    await advance(400);
    await run(() => ui.toolbar.setShowSettings(false));
    await advance(100);
    fake.log.length = 0;
    await run(() => ui.toolbar.setShowSettings(true));
    await advance(1000);
    expect(sizes(fake)).toEqual(['600x370']);
  });

  it('a rejected resize with the panel open goes to the console', async () => {
    const fake = await mountApp();
    fake.answer('set_window_size', { reject: 'resize failed' });
    await run(() => ui.toolbar.setShowSettings(true));
    await advance(10);
    expect(spies.error).toHaveBeenCalledWith('Window resize error:', expect.objectContaining({ message: 'resize failed' }));
  });

  it('"window-hidden" closes the panel and the colour row', async () => {
    const fake = await mountApp();
    await run(() => ui.toolbar.setShowSettings(true));
    await run(() => ui.toolbar.setShowColorPicker(true));
    await deliver(fake, 'window-hidden');
    expect(ui.toolbar).toMatchObject({ showSettings: false, showColorPicker: false });
  });
});

describe('recording', () => {
  const stored = {
    fps: '60', quality: 'Medium', resolution: '720p', selectedMonitor: 3, savePath: '/media/clips',
    selectedMic: 'USB Mic', selectedSysAudio: 'Speakers',
  };
  const lists = { get_microphones: ['USB Mic'], get_output_devices: ['Speakers'] };

  it('starts with the settings in force and counts seconds only while recording', async () => {
    const fake = await mountApp({ files: { 'settings.json': stored }, answers: lists });
    fake.hold('start_recording');
    await run(() => ui.toolbar.toggleRecording());
    expect(fake.calls('start_recording')).toEqual([
      { fps: 60, bitrate: 8000000, micName: 'USB Mic', targetHeight: 720, saveDir: '/media/clips', monitorId: 3, sysAudioName: 'Speakers' },
    ]);
    await advance(2000);
    expect(ui.toolbar).toMatchObject({ isRecording: false, recordingSeconds: 0 });

    fake.release('start_recording');
    await settle();
    expect(ui.toolbar.isRecording).toBe(true);
    expect(fake.calls('update_active_sys_audio')).toEqual([{ sysAudioName: 'Speakers' }]);
    await advance(999);
    expect(ui.toolbar.recordingSeconds).toBe(0);
    await advance(1);
    expect(ui.toolbar.recordingSeconds).toBe(1);
    await advance(2000);
    expect(ui.toolbar.recordingSeconds).toBe(3);

    fake.hold('stop_recording');
    await run(() => ui.toolbar.toggleRecording());
    expect(ui.toolbar).toMatchObject({ isRecording: false, isProcessing: true, recordingSeconds: 0 });
    await advance(3000);
    expect(ui.toolbar.recordingSeconds).toBe(0);
    fake.release('stop_recording');
    await settle();
    expect(ui.toolbar.isProcessing).toBe(false);
    expect(fake.calls('stop_recording')).toHaveLength(1);
  });

  it('device changes while recording are sent, and not while idle', async () => {
    const fake = await mountApp();
    await run(() => ui.panel.setSelectedMic('USB Mic'));
    await run(() => ui.panel.setSelectedSysAudio('HDMI'));
    expect(fake.calls('update_active_mic')).toEqual([]);
    expect(fake.calls('update_active_sys_audio')).toEqual([]);
    await run(() => ui.toolbar.toggleRecording());
    await run(() => ui.panel.setSelectedMic('Default'));
    await run(() => ui.panel.setSelectedSysAudio('Default'));
    expect(fake.calls('update_active_mic')).toEqual([{ micName: null }]);
    expect(fake.calls('update_active_sys_audio')).toEqual([{ sysAudioName: 'HDMI' }, { sysAudioName: null }]);
  });

  it('a refused start shows "Recording failed: " and stays idle', async () => {
    const fake = await mountApp({ answers: { start_recording: { reject: 'A recording is already in progress.' } } });
    await run(() => ui.toolbar.toggleRecording());
    expect(spies.error).toHaveBeenCalledWith('Failed to start recording:', 'A recording is already in progress.');
    expect(spies.alert).toHaveBeenCalledWith('Recording failed: A recording is already in progress.');
    expect(ui.toolbar.isRecording).toBe(false);
    expect(fake.calls('start_recording')).toHaveLength(1);
  });

  it('a refused stop still returns to idle', async () => {
    const fake = await mountApp({ answers: { stop_recording: { reject: 'stuck' } } });
    await run(() => ui.toolbar.toggleRecording());
    await run(() => ui.toolbar.toggleRecording());
    expect(ui.toolbar).toMatchObject({ isRecording: false, isProcessing: false });
    expect(fake.calls('stop_recording')).toHaveLength(1);
    expect(spies.alert).not.toHaveBeenCalled();
  });

  it('"recording-error" during a stop ends the spinner at once; the late stop answer changes nothing', async () => {
    const fake = await mountApp();
    await run(() => ui.toolbar.toggleRecording());
    fake.hold('stop_recording');
    await run(() => ui.toolbar.toggleRecording());
    expect(ui.toolbar.isProcessing).toBe(true);

    await deliver(fake, 'recording-error', 'Video WriteSample failed');
    expect(ui.toolbar).toMatchObject({ isRecording: false, isProcessing: false });
    expect(spies.alert).toHaveBeenCalledWith('Recording error: Video WriteSample failed');

    fake.release('stop_recording');
    await settle();
    expect(ui.toolbar).toMatchObject({ isRecording: false, isProcessing: false, recordingSeconds: 0 });
    expect(spies.alert).toHaveBeenCalledTimes(1);
  });

  it('"recording-error" before the answer of its start stands over that answer', async () => {
    const fake = await mountApp();
    fake.hold('start_recording');
    await run(() => ui.toolbar.toggleRecording());
    await deliver(fake, 'recording-error', 'Capture error: empty screenshot');
    expect(spies.alert).toHaveBeenCalledWith('Recording error: Capture error: empty screenshot');

    fake.release('start_recording');
    await settle();
    expect(ui.toolbar).toMatchObject({ isRecording: false, isProcessing: false });
    await advance(2000);
    expect(ui.toolbar.recordingSeconds).toBe(0);

    // The next click is a new start, not a stop of the failed one; its answer counts.
    await run(() => ui.toolbar.toggleRecording());
    expect(fake.calls('start_recording')).toHaveLength(2);
    expect(fake.calls('stop_recording')).toEqual([]);
    expect(ui.toolbar.isRecording).toBe(true);
  });

  it('"recording-error" while recording stops the timer', async () => {
    const fake = await mountApp();
    await run(() => ui.toolbar.toggleRecording());
    await advance(2000);
    await deliver(fake, 'recording-error', 'encoder gone');
    expect(ui.toolbar).toMatchObject({ isRecording: false, recordingSeconds: 0 });
    await advance(2000);
    expect(ui.toolbar.recordingSeconds).toBe(0);
  });
});

describe('drawing mode and settings changes', () => {
  it('one "toggle-drawing" after a display change sends exactly one set_drawing_mode for that display', async () => {
    const fake = await mountApp();
    await run(() => ui.panel.setSelectedMonitor(7));
    expect(fake.calls('update_drawing_monitor').at(-1)).toEqual({ monitorId: 7 });
    fake.log.length = 0;

    await deliver(fake, 'toggle-drawing');
    expect(fake.commands()).toEqual(['set_drawing_mode', 'hide_main_window']);
    expect(fake.calls('set_drawing_mode')).toEqual([{ active: true, monitorId: 7 }]);
    expect(ui.toolbar.isDrawingMode).toBe(true);

    fake.log.length = 0;
    await deliver(fake, 'toggle-drawing');
    expect(fake.commands()).toEqual(['set_drawing_mode']);
    expect(fake.calls('set_drawing_mode')).toEqual([{ active: false, monitorId: 7 }]);
    expect(ui.toolbar.isDrawingMode).toBe(false);
  });

  it('two toggles before the page renders again flip the flag twice', async () => {
    const fake = await mountApp();
    await run(() => {
      fake.deliver('toggle-drawing');
      fake.deliver('toggle-drawing');
    });
    expect(fake.calls('set_drawing_mode').map((a) => a.active)).toEqual([true, false]);
    expect(ui.toolbar.isDrawingMode).toBe(false);
  });

  it('the pen button waits for set_drawing_mode before hiding the bar, and keeps the flag on failure', async () => {
    const fake = await mountApp();
    fake.hold('set_drawing_mode');
    await run(() => ui.toolbar.handlePenClick());
    expect(ui.toolbar.isDrawingMode).toBe(true);
    expect(fake.calls('hide_main_window')).toEqual([]);
    fake.pending('set_drawing_mode')[0].reject('cannot create window');
    await settle();
    expect(fake.calls('hide_main_window')).toEqual([]);
    expect(ui.toolbar.isDrawingMode).toBe(true);
    expect(spies.error).toHaveBeenCalledWith('Failed to toggle drawing overlay:', expect.objectContaining({ message: 'cannot create window' }));
  });

  it('a colour is set at once, the swatch row closes, and the colour is sent', async () => {
    const fake = await mountApp();
    await run(() => ui.toolbar.setShowColorPicker(true));
    await run(() => ui.toolbar.handleColorChange('#1e90ff'));
    expect(ui.toolbar).toMatchObject({ strokeColor: '#1e90ff', showColorPicker: false });
    expect(fake.calls('set_stroke_color')).toEqual([{ color: '#1e90ff' }]);
  });

  it('"brush-size-changed" stores the size and sends the annotation settings', async () => {
    const fake = await mountApp();
    fake.log.length = 0;
    await deliver(fake, 'brush-size-changed', { size: 17 });
    expect(ui.panel.brushSize).toBe(17);
    expect(fake.calls('update_annotation_settings')).toEqual([{ brushSize: 17, strokeLifetime: 5, autoFade: true }]);
    expect(fake.files.get('settings.json').brushSize).toBe(17);
  });

  it.each([
    ['micVolume', (v) => ui.panel.setMicVolume(v), 150, 'set_mic_volume', { volume: 1.5 }],
    ['sysVolume', (v) => ui.panel.setSysVolume(v), 25, 'set_sys_volume', { volume: 0.25 }],
    ['sysAudio', (v) => ui.panel.setSysAudio(v), false, 'set_desktop_muted', { muted: true }],
    ['strokeLifetime', (v) => ui.panel.setStrokeLifetime(v), 9, 'update_annotation_settings', { brushSize: 3, strokeLifetime: 9, autoFade: true }],
    ['autoFade', (v) => ui.panel.setAutoFade(v), false, 'update_annotation_settings', { brushSize: 3, strokeLifetime: 5, autoFade: false }],
    ['selectedMonitor', (v) => ui.panel.setSelectedMonitor(v), 2, 'update_drawing_monitor', { monitorId: 2 }],
    ['fps', (v) => ui.panel.setFps(v), '60', null, null],
  ])('a change of %s is written and sent', async (key, change, value, cmd, args) => {
    const fake = await mountApp();
    fake.log.length = 0;
    await run(() => change(value));
    expect(fake.files.get('settings.json')[key]).toEqual(value);
    if (cmd) expect(fake.calls(cmd)).toContainEqual(args);
  });

  it('a failed write goes to the console and is made again at the next change', async () => {
    const fake = await mountApp();
    fake.answer('plugin:store|save', { reject: 'disk full' });
    await run(() => ui.panel.setQuality('Low'));
    expect(spies.error).toHaveBeenCalledWith('Store error:', expect.objectContaining({ message: 'disk full' }));
    expect(fake.files.get('settings.json').quality).toBe('High');
    fake.forget('plugin:store|save');
    await run(() => ui.panel.setQuality('Medium'));
    expect(fake.files.get('settings.json').quality).toBe('Medium');
  });

  it('the folder dialog starts in the current folder and a cancel changes nothing', async () => {
    const fake = await mountApp({ files: { 'settings.json': { savePath: '/media/clips' } } });
    await run(() => ui.panel.handleChangePath());
    expect(fake.calls('plugin:dialog|open')).toEqual([{ options: { directory: true, multiple: false, defaultPath: '/media/clips' } }]);
    expect(ui.panel.savePath).toBe('/media/clips');
    fake.answer('plugin:dialog|open', '/media/new');
    await run(() => ui.panel.handleChangePath());
    expect(ui.panel.savePath).toBe('/media/new');
    expect(fake.files.get('settings.json').savePath).toBe('/media/new');
  });
});
