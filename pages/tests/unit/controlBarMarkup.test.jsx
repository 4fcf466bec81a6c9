// App with the real bar and panel: a click or a move on a control ends in
// the command (and the settings file entry) that the back end expects.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { mountApp, run, settle, setUp, tearDown } from '../support/appHarness.jsx';
import { buttonByText, byLabel, changeValue } from '../support/dom.js';

let spies;
beforeEach(() => {
  spies = setUp();
});
afterEach(tearDown);

const click = (element) => run(() => element.click());
const change = (element, value) => run(() => changeValue(element, value));
const control = (label) => byLabel(document.body, label);
const tab = (label) => [...document.querySelectorAll('.settings-tab')].find((t) => t.textContent === label);
const storedFile = (fake) => fake.files.get('settings.json');

async function openTab(label) {
  await click(control('Settings'));
  await click(tab(label));
}

describe('bar', () => {
  it('pen: highlights at once, then sends set_drawing_mode and hide_main_window in that order', async () => {
    const fake = await mountApp({ files: { 'settings.json': { selectedMonitor: 42 } } });
    fake.log.length = 0;
    await click(control('Draw'));
    expect(control('Draw').classList.contains('active')).toBe(true);
    expect(fake.log.map((e) => [e.cmd, e.args])).toEqual([
      ['set_drawing_mode', { active: true, monitorId: 42 }],
      ['hide_main_window', {}],
    ]);
    await click(control('Draw'));
    expect(fake.calls('set_drawing_mode').at(-1)).toEqual({ active: false, monitorId: 42 });
    expect(fake.calls('hide_main_window')).toHaveLength(1);
  });

  it('clear sends clear_drawing and changes nothing on the page', async () => {
    const fake = await mountApp();
    const before = document.body.innerHTML;
    await click(control('Clear drawing'));
    expect(fake.calls('clear_drawing')).toEqual([{}]);
    expect(document.body.innerHTML).toBe(before);
  });

  it('a swatch sends set_stroke_color, recolours the palette and closes the row, also when rejected', async () => {
    const fake = await mountApp({ answers: { set_stroke_color: { reject: 'no overlay' } } });
    await click(control('Stroke colour'));
    expect(document.querySelectorAll('.swatch')).toHaveLength(8);
    await click(control('#a29bfe'));
    expect(fake.calls('set_stroke_color')).toEqual([{ color: '#a29bfe' }]);
    expect(document.querySelector('.swatch-row')).toBeNull();
    expect(document.querySelector('.palette-icon').style.color).toBe('rgb(162, 155, 254)');
    expect(spies.error).toHaveBeenCalled();
  });

  it('the microphone button mutes and unmutes, its tooltip following', async () => {
    const fake = await mountApp();
    await click(control('Microphone'));
    expect(control('Microphone').title).toBe('Unmute microphone');
    await click(control('Microphone'));
    expect(control('Microphone').title).toBe('Mute microphone');
    expect(fake.calls('set_mic_muted')).toEqual([{ muted: true }, { muted: false }]);
  });

  it('without a microphone the button is disabled and sends nothing', async () => {
    const fake = await mountApp({ answers: { check_audio_devices: { has_mic: false, has_speakers: true } } });
    expect(control('Microphone').disabled).toBe(true);
    expect(control('Microphone').title).toBe('No microphone detected — recording desktop audio only');
    await click(control('Microphone'));
    expect(fake.calls('set_mic_muted')).toEqual([]);
  });

  it('the record button waits for the device check, then records and shows the timer', async () => {
    const fake = await mountApp({ hold: ['check_audio_devices'] });
    expect(control('Record').disabled).toBe(true);
    expect(control('Record').title).toBe('Checking audio devices…');
    fake.release('check_audio_devices');
    await settle();
    expect(control('Record').disabled).toBe(false);
    expect(control('Record').hasAttribute('title')).toBe(false);
    await click(control('Record'));
    expect(fake.calls('start_recording')).toHaveLength(1);
    expect(document.querySelector('.timer-pill').textContent).toBe('00:00');
  });
});

describe('record button while a start or a stop is pending', () => {
  it('ignores clicks, so a double click or a burst makes one start and one stop', async () => {
    const fake = await mountApp();
    const record = control('Record');
    fake.hold('start_recording');
    await run(() => {
      record.click();
      record.click();
    });
    // It still looks idle and can be clicked, but the clicks do nothing.
    expect(record.disabled).toBe(false);
    for (let i = 0; i < 28; i++) await click(record);
    expect(fake.calls('start_recording')).toHaveLength(1);
    fake.release('start_recording');
    await settle();
    expect(document.querySelector('.timer-pill')).not.toBeNull();

    fake.hold('stop_recording');
    await run(() => {
      record.click();
      record.click();
    });
    expect(fake.calls('stop_recording')).toHaveLength(1);
    expect(document.querySelector('[data-testid="spinner"]')).not.toBeNull();
    fake.release('stop_recording');
    await settle();
    expect(document.querySelector('.timer-pill')).toBeNull();
    expect(fake.calls('start_recording')).toHaveLength(1);
    expect(spies.alert).not.toHaveBeenCalled();

    // Once both have answered, the button starts again.
    await click(record);
    expect(fake.calls('start_recording')).toHaveLength(2);
  });

  it('after a refused start the next click starts again', async () => {
    const fake = await mountApp({ answers: { start_recording: { reject: 'No screen found' } } });
    await click(control('Record'));
    expect(spies.alert).toHaveBeenCalledWith('Recording failed: No screen found');
    fake.forget('start_recording');
    await click(control('Record'));
    expect(fake.calls('start_recording')).toHaveLength(2);
    expect(document.querySelector('.timer-pill')).not.toBeNull();
  });
});

describe('panel', () => {
  it.each([
    ['Frame Rate', 'fps', '60 FPS', 'fps', '60', { fps: 60 }],
    ['Quality', 'quality', 'Low', 'quality', 'Low', { bitrate: 4000000 }],
    ['Quality', 'quality', 'Medium', 'quality', 'Medium', { bitrate: 8000000 }],
    ['Resolution', 'resolution', '720p', 'resolution', '720p', { targetHeight: 720 }],
    ['Resolution', 'resolution', '2K', 'resolution', '2K', { targetHeight: 1440 }],
  ])('%s pill "%s": stored and used by the next recording', async (_row, pill, option, key, stored, args) => {
    const fake = await mountApp();
    await openTab('Video');
    await click(buttonByText(control(pill), option));
    expect(storedFile(fake)[key]).toBe(stored);
    await click(control('Record'));
    expect(fake.calls('start_recording')[0]).toMatchObject(args);
  });

  it.each([
    ['Microphone volume', 120, 'set_mic_volume', { volume: 1.2 }, 'micVolume'],
    ['Microphone volume', 0, 'set_mic_volume', { volume: 0 }, 'micVolume'],
    ['System audio volume', 55, 'set_sys_volume', { volume: 0.55 }, 'sysVolume'],
  ])('%s moved to %s sends %s %o', async (label, value, cmd, args, key) => {
    const fake = await mountApp();
    await openTab('Audio');
    fake.log.length = 0;
    await change(control(label), value);
    expect(fake.calls(cmd)).toEqual([args]);
    expect(storedFile(fake)[key]).toBe(value);
  });

  it.each([
    ['Brush Size', 12, { brushSize: 12, strokeLifetime: 5, autoFade: true }],
    ['Stroke Lifetime', 30, { brushSize: 3, strokeLifetime: 30, autoFade: true }],
  ])('%s moved to %s sends update_annotation_settings %o', async (label, value, args) => {
    const fake = await mountApp();
    await openTab('Draw');
    fake.log.length = 0;
    await change(control(label), value);
    expect(fake.calls('update_annotation_settings')).toEqual([args]);
  });

  it('the auto-fade switch sends the flag off', async () => {
    const fake = await mountApp();
    await openTab('Draw');
    fake.log.length = 0;
    await click(control('Auto-fade Strokes'));
    expect(fake.calls('update_annotation_settings')).toEqual([{ brushSize: 3, strokeLifetime: 5, autoFade: false }]);
    expect(storedFile(fake).autoFade).toBe(false);
  });

  it('the system-audio switch and its label each flip the mute', async () => {
    const fake = await mountApp();
    await openTab('Audio');
    fake.log.length = 0;
    await click(control('System Audio'));
    expect(document.querySelector('.switch-label').textContent).toBe('Muted');
    expect(control('System audio volume').disabled).toBe(true);
    await click(document.querySelector('.switch-label'));
    expect(fake.calls('set_desktop_muted')).toEqual([{ muted: true }, { muted: true }, { muted: false }, { muted: false }]);
  });

  it('a chosen display is stored and sent to the drawing layer', async () => {
    const fake = await mountApp({
      answers: { get_monitors: [{ id: 9, is_primary: true, width: 800, height: 600, name: 'Display 9 (800x600)' }] },
    });
    await openTab('Video');
    fake.log.length = 0;
    await change(control('Monitor'), '9');
    expect(fake.calls('update_drawing_monitor')).toEqual([{ monitorId: 9 }]);
    expect(storedFile(fake).selectedMonitor).toBe(9);
  });

  it.each([
    ['/media/usb/Clips', '/media/usb/Clips'],
    [null, '/home/user/Videos/Vostrel'],
  ])('"Change" opens the folder dialog at the folder; answer %s leaves %s', async (answer, shown) => {
    const fake = await mountApp({ answers: { 'plugin:dialog|open': answer } });
    await openTab('Output');
    await click(buttonByText(document.body, 'Change'));
    expect(fake.calls('plugin:dialog|open')).toEqual([
      { options: { directory: true, multiple: false, defaultPath: '/home/user/Videos/Vostrel' } },
    ]);
    expect(document.querySelector('.save-path').textContent).toBe(shown);
    expect(storedFile(fake).savePath).toBe(shown);
  });

  it('closing the panel keeps its content laid out but closed', async () => {
    await mountApp();
    await openTab('Keys');
    await click(control('Settings'));
    const panel = document.querySelector('.settings-panel');
    expect(panel.classList.contains('open')).toBe(false);
    expect(panel.querySelectorAll('.shortcut-card')).toHaveLength(3);
  });
});
