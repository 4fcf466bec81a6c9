// The bar on its own: each control shows the state it is given and calls
// the handler or setter App gave it; the microphone button sends the mute.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import Toolbar, { paletteColors } from '../../src/Toolbar.jsx';
import { formatTime } from '../../src/app/recording.js';
import { installFakeBridge } from '../support/fakeBridge.js';
import { byLabel } from '../support/dom.js';

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

let container;
let root;
let fake;

function baseProps(overrides = {}) {
  return {
    isRecording: false,
    isProcessing: false,
    audioDevicesReady: true,
    recordingSeconds: 0,
    formatTime,
    toggleRecording: vi.fn(),
    isDrawingMode: false,
    handlePenClick: vi.fn(),
    handleClearClick: vi.fn(),
    showColorPicker: false,
    setShowColorPicker: vi.fn(),
    strokeColor: '#ff4757',
    handleColorChange: vi.fn(),
    hasMic: true,
    isMicOn: true,
    setIsMicOn: vi.fn(),
    showSettings: false,
    setShowSettings: vi.fn(),
    ...overrides,
  };
}

async function render(overrides) {
  const props = baseProps(overrides);
  await act(async () => root.render(<Toolbar {...props} />));
  return props;
}

async function click(element) {
  await act(async () => element.click());
}

beforeEach(() => {
  fake = installFakeBridge();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  container = document.createElement('div');
  document.body.appendChild(container);
  root = createRoot(container);
});

afterEach(async () => {
  await act(async () => root.unmount());
  container.remove();
  delete window.webkit;
  vi.restoreAllMocks();
});

describe('record button', () => {
  it.each([
    // isRecording, isProcessing, audioDevicesReady → look, disabled, mark, tooltip, timer
    [false, false, false, 'record-waiting', true, 'record-dot', 'Checking audio devices…', null],
    [false, false, true, 'record-idle', false, 'record-dot', null, null],
    [true, false, true, 'record-recording', false, 'record-square', null, '01:05'],
    [false, true, true, 'record-waiting', true, 'spinner', null, null],
  ])(
    'recording %s, stopping %s, devices ready %s: %s',
    async (isRecording, isProcessing, audioDevicesReady, look, disabled, mark, title, timer) => {
      await render({ isRecording, isProcessing, audioDevicesReady, recordingSeconds: 65 });
      const button = byLabel(container, 'Record');
      expect(button.classList.contains(look)).toBe(true);
      expect(button.disabled).toBe(disabled);
      expect(button.firstElementChild.className).toBe(mark);
      expect(button.getAttribute('title')).toBe(title);
      expect(container.querySelector('.timer-pill')?.textContent ?? null).toBe(timer);
    },
  );

  it('calls toggleRecording when clicked, and not while it is disabled', async () => {
    const idle = await render();
    await click(byLabel(container, 'Record'));
    expect(idle.toggleRecording).toHaveBeenCalledTimes(1);
    const stopping = await render({ isProcessing: true });
    await click(byLabel(container, 'Record'));
    expect(stopping.toggleRecording).not.toHaveBeenCalled();
  });
});

describe('pen, clear, colour and settings buttons', () => {
  it.each([
    ['Draw', 'handlePenClick'],
    ['Clear drawing', 'handleClearClick'],
  ])('%s calls %s once', async (label, handler) => {
    const props = await render();
    await click(byLabel(container, label));
    expect(props[handler]).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['Stroke colour', 'showColorPicker', 'setShowColorPicker', false],
    ['Stroke colour', 'showColorPicker', 'setShowColorPicker', true],
    ['Settings', 'showSettings', 'setShowSettings', false],
    ['Settings', 'showSettings', 'setShowSettings', true],
  ])('%s flips %s (from %s)', async (label, flag, setter, value) => {
    const props = await render({ [flag]: value });
    expect(byLabel(container, label).classList.contains('active')).toBe(value);
    await click(byLabel(container, label));
    expect(props[setter]).toHaveBeenCalledWith(!value);
  });

  it('highlights the pen while drawing mode is on', async () => {
    await render({ isDrawingMode: true });
    expect(byLabel(container, 'Draw').classList.contains('active')).toBe(true);
    await render({ isDrawingMode: false });
    expect(byLabel(container, 'Draw').classList.contains('active')).toBe(false);
  });

  it('draws the palette icon in the stroke colour', async () => {
    await render({ strokeColor: '#1e90ff' });
    expect(container.querySelector('.palette-icon').style.color).toBe('rgb(30, 144, 255)');
  });
});

describe('swatch row', () => {
  it('is there only while the colour row is open', async () => {
    await render({ showColorPicker: false });
    expect(container.querySelector('.swatch-row')).toBeNull();
    await render({ showColorPicker: true });
    expect(container.querySelectorAll('.swatch')).toHaveLength(8);
  });

  it('shows the eight colours in order, the current one marked, and hands a click to handleColorChange', async () => {
    const props = await render({ showColorPicker: true, strokeColor: '#eccc68' });
    const swatches = [...container.querySelectorAll('.swatch')];
    expect(swatches.map((swatch) => swatch.getAttribute('aria-label'))).toEqual(paletteColors);
    expect(swatches.filter((swatch) => swatch.classList.contains('current')).map((s) => s.getAttribute('aria-label'))).toEqual([
      '#eccc68',
    ]);
    await click(swatches[5]);
    await click(swatches[3]);
    expect(props.handleColorChange.mock.calls).toEqual([['#1e90ff'], ['#eccc68']]);
  });
});

describe('microphone button', () => {
  it.each([
    [true, true, 'mic-on', 'Mute microphone', false],
    [true, false, 'mic-muted', 'Unmute microphone', false],
    [false, true, 'mic-none', 'No microphone detected — recording desktop audio only', true],
    [false, false, 'mic-none', 'No microphone detected — recording desktop audio only', true],
  ])('has mic %s, on %s: %s, "%s"', async (hasMic, isMicOn, look, title, disabled) => {
    await render({ hasMic, isMicOn });
    const button = byLabel(container, 'Microphone');
    expect(button.classList.contains(look)).toBe(true);
    expect(button.getAttribute('title')).toBe(title);
    expect(button.disabled).toBe(disabled);
  });

  it.each([
    [true, false, { muted: true }],
    [false, true, { muted: false }],
  ])('from on %s the click sets %s and sends set_mic_muted %o', async (isMicOn, next, args) => {
    const props = await render({ isMicOn });
    await click(byLabel(container, 'Microphone'));
    expect(props.setIsMicOn).toHaveBeenCalledWith(next);
    expect(fake.calls('set_mic_muted')).toEqual([args]);
  });

  it('keeps the new value when the mute is rejected, and reports it to the console', async () => {
    fake.answer('set_mic_muted', { reject: 'no device' });
    const props = await render();
    await click(byLabel(container, 'Microphone'));
    await act(async () => {});
    expect(props.setIsMicOn).toHaveBeenCalledWith(false);
    expect(props.setIsMicOn).toHaveBeenCalledTimes(1);
    expect(console.error).toHaveBeenCalledWith(expect.objectContaining({ message: 'no device' }));
  });

  it('sends nothing without a microphone', async () => {
    const props = await render({ hasMic: false });
    await click(byLabel(container, 'Microphone'));
    expect(props.setIsMicOn).not.toHaveBeenCalled();
    expect(fake.calls('set_mic_muted')).toEqual([]);
  });
});
