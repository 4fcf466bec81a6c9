// The panel on its own: the open and closed box, the tabs and each tab's
// controls, which show the values they are given and call their setters
// with the values the back end expects.
import { act, createRef } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import SettingsPanel, { cardState, fillPercent } from '../../src/SettingsPanel.jsx';
import { buttonByText, byLabel, changeValue } from '../support/dom.js';

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

const SETTERS = [
  'setSettingsTab', 'setSelectedMonitor', 'setFps', 'setQuality', 'setResolution', 'setSelectedMic',
  'setSysAudio', 'setSelectedSysAudio', 'setMicVolume', 'setSysVolume', 'handleChangePath', 'setBrushSize',
  'setStrokeLifetime', 'setAutoFade', 'onShortcutCardClick', 'onResetShortcuts',
];

const monitors = [
  { id: 7, is_primary: false, width: 1280, height: 1024, name: 'Display 7 (1280x1024)' },
  { id: 42, is_primary: true, width: 1920, height: 1080, name: 'Display 42 (1920x1080)' },
];

let container;
let root;

function baseProps(overrides = {}) {
  const props = {
    showSettings: true,
    settingsTab: 'video',
    monitors,
    selectedMonitor: null,
    fps: '30',
    quality: 'High',
    resolution: 'Native',
    hasMic: true,
    microphones: ['Mic A', 'Mic B'],
    selectedMic: 'Default',
    sysAudio: true,
    sysAudioDevices: ['Speakers', 'HDMI'],
    selectedSysAudio: 'Default',
    micVolume: 100,
    sysVolume: 100,
    savePath: '/home/user/Videos/Vostrel',
    brushSize: 3,
    strokeLifetime: 5,
    autoFade: true,
    toolbarShortcut: 'Alt+M',
    drawShortcut: 'Alt+P',
    eraseShortcut: 'Alt+E',
    listeningFor: null,
    shortcutConflict: null,
    panelRef: createRef(),
  };
  for (const setter of SETTERS) props[setter] = vi.fn();
  return { ...props, ...overrides };
}

async function render(overrides) {
  const props = baseProps(overrides);
  await act(async () => root.render(<SettingsPanel {...props} />));
  return props;
}

async function click(element) {
  await act(async () => element.click());
}

async function change(element, value) {
  await act(async () => changeValue(element, value));
}

const panel = () => container.querySelector('.settings-panel');

beforeEach(() => {
  container = document.createElement('div');
  document.body.appendChild(container);
  root = createRoot(container);
});

afterEach(async () => {
  await act(async () => root.unmount());
  container.remove();
});

describe('panel box', () => {
  it.each([
    [true, true],
    [false, false],
  ])('open %s: open form %s, content kept and the ref set either way', async (showSettings, open) => {
    const props = await render({ showSettings, settingsTab: 'keys' });
    expect(props.panelRef.current).toBe(panel());
    expect(panel().classList.contains('open')).toBe(open);
    expect(panel().getAttribute('aria-hidden')).toBe(String(!open));
    expect(container.querySelectorAll('.shortcut-card')).toHaveLength(3);
  });
});

describe('tabs', () => {
  it('shows the five tabs in order, marks the open one and sets the id of a clicked one', async () => {
    const props = await render({ settingsTab: 'output' });
    const tabs = [...container.querySelectorAll('.settings-tab')];
    expect(tabs.map((tab) => tab.textContent)).toEqual(['Video', 'Audio', 'Output', 'Draw', 'Keys']);
    expect(tabs.map((tab) => tab.classList.contains('open'))).toEqual([false, false, true, false, false]);
    for (const tab of tabs) await click(tab);
    expect(props.setSettingsTab.mock.calls.map(([id]) => id)).toEqual(['video', 'audio', 'output', 'annotations', 'keys']);
  });

  it.each([
    ['video', 'Monitor'],
    ['audio', 'System Audio'],
    ['output', 'Save to'],
    ['annotations', 'Brush Size'],
    ['keys', 'Reset to Defaults'],
  ])('tab %s shows only its own content', async (settingsTab, text) => {
    await render({ settingsTab });
    const body = container.querySelector('.tab-body');
    expect(body.textContent).toContain(text);
    const others = ['Monitor', 'System Audio', 'Save to', 'Brush Size', 'Reset to Defaults'].filter((t) => t !== text);
    for (const other of others) expect(body.textContent).not.toContain(other);
  });
});

describe('tab "Video"', () => {
  it('lists "Primary Monitor" then every display, the primary marked', async () => {
    await render();
    const options = [...byLabel(container, 'Monitor').options].map((option) => [option.value, option.textContent]);
    expect(options).toEqual([
      ['', 'Primary Monitor'],
      ['7', 'Display 7 (1280x1024) '],
      ['42', 'Display 42 (1920x1080) (Primary)'],
    ]);
  });

  it.each([
    [null, ''],
    [42, '42'],
    [999, ''],
  ])('shows the selected display %s as the entry "%s", never changing it', async (selectedMonitor, value) => {
    const props = await render({ selectedMonitor });
    expect(byLabel(container, 'Monitor').value).toBe(value);
    expect(props.setSelectedMonitor).not.toHaveBeenCalled();
  });

  it('sets the number of the chosen display, and null for "Primary Monitor"', async () => {
    const props = await render({ selectedMonitor: 7 });
    const list = byLabel(container, 'Monitor');
    await change(list, '42');
    await change(list, '');
    expect(props.setSelectedMonitor.mock.calls).toEqual([[42], [null]]);
  });

  it.each([
    ['fps', 'fps', '30', '30 FPS', ['30 FPS', '60 FPS'], '60 FPS', 'setFps', '60'],
    ['quality', 'quality', 'Medium', 'Medium', ['Low', 'Medium', 'High'], 'Low', 'setQuality', 'Low'],
    ['resolution', 'resolution', '4K', '4K', ['Native', '4K', '2K', '1080p', '720p'], '1080p', 'setResolution', '1080p'],
  ])('pill %s: options, the chosen one marked, a click sets the value', async (pill, key, value, chosen, labels, pick, setter, sent) => {
    const props = await render({ [key]: value });
    const group = byLabel(container, pill);
    const options = [...group.querySelectorAll('.pill-option')];
    expect(options.map((option) => option.textContent)).toEqual(labels);
    expect(options.filter((option) => option.classList.contains('chosen')).map((o) => o.textContent)).toEqual([chosen]);
    await click(buttonByText(group, pick));
    expect(props[setter]).toHaveBeenCalledWith(sent);
  });
});

describe('tab "Audio"', () => {
  it.each([
    [true, 'Enabled', false],
    [false, 'Muted', true],
  ])('system audio on %s: label "%s", slider disabled %s, device list usable', async (sysAudio, label, disabled) => {
    const props = await render({ settingsTab: 'audio', sysAudio });
    const card = container.querySelector('[data-card="system"]');
    expect(card.querySelector('.switch-label').textContent).toBe(label);
    expect(card.classList.contains('off')).toBe(!sysAudio);
    expect(byLabel(container, 'System Audio').getAttribute('aria-checked')).toBe(String(sysAudio));
    expect(byLabel(container, 'System audio volume').disabled).toBe(disabled);
    expect(byLabel(container, 'System audio device').disabled).toBe(false);
    await click(card.querySelector('.switch-label'));
    await click(byLabel(container, 'System Audio'));
    expect(props.setSysAudio.mock.calls).toEqual([[!sysAudio], [!sysAudio]]);
  });

  it.each([
    [true, 'System Default', false],
    [false, 'Not detected', true],
  ])('microphone present %s: first entry "%s", list and slider disabled %s', async (hasMic, first, disabled) => {
    await render({ settingsTab: 'audio', hasMic });
    const list = byLabel(container, 'Microphone device');
    expect([...list.options].map((option) => option.textContent)).toEqual([first, 'Mic A', 'Mic B']);
    expect(list.disabled).toBe(disabled);
    expect(byLabel(container, 'Microphone volume').disabled).toBe(disabled);
    expect(container.querySelector('[data-card="microphone"]').classList.contains('off')).toBe(!hasMic);
    expect(container.querySelector('[data-card="system"]').classList.contains('off')).toBe(false);
  });

  it('device lists show the choice and set the chosen name', async () => {
    const props = await render({ settingsTab: 'audio', selectedMic: 'Mic B', selectedSysAudio: 'HDMI' });
    const mic = byLabel(container, 'Microphone device');
    const sys = byLabel(container, 'System audio device');
    expect([mic.value, sys.value]).toEqual(['Mic B', 'HDMI']);
    expect([...sys.options].map((option) => [option.value, option.textContent])).toEqual([
      ['Default', 'System Default'],
      ['Speakers', 'Speakers'],
      ['HDMI', 'HDMI'],
    ]);
    await change(mic, 'Default');
    await change(sys, 'Speakers');
    expect(props.setSelectedMic).toHaveBeenCalledWith('Default');
    expect(props.setSelectedSysAudio).toHaveBeenCalledWith('Speakers');
  });

  it.each([
    ['System audio volume', 'sysVolume', 40, 100, 'setSysVolume', 75],
    ['Microphone volume', 'micVolume', 75, 150, 'setMicVolume', 150],
  ])('%s: range 0 to its maximum, the value shown, the fill its share, a move sets a number', async (label, key, value, max, setter, moved) => {
    const props = await render({ settingsTab: 'audio', [key]: value });
    const slider = byLabel(container, label);
    const row = slider.closest('.volume-row');
    expect([slider.min, slider.max, slider.step, slider.value]).toEqual(['0', String(max), '1', String(value)]);
    expect(row.querySelector('.volume-value').textContent).toBe(`${value}%`);
    expect(row.querySelector('.volume-fill').style.width).toBe(`${(value / max) * 100}%`);
    expect(row.querySelector('.volume-handle').style.left).toBe(`${(value / max) * 100}%`);
    await change(slider, moved);
    expect(props[setter]).toHaveBeenCalledWith(moved);
  });

  it.each([
    [0, 100, 0],
    [150, 150, 100],
    [200, 150, 100],
    [-5, 100, 0],
    [Number.NaN, 100, 0],
  ])('fills %s of %s as %s percent', (value, max, percent) => {
    expect(fillPercent(value, max)).toBe(percent);
  });
});

describe('tab "Output"', () => {
  it.each([
    ['/data/Recordings', '/data/Recordings'],
    ['', '~/Videos/Vostrel'],
  ])('folder "%s" is shown as "%s" with the same tooltip', async (savePath, shown) => {
    await render({ settingsTab: 'output', savePath });
    const text = container.querySelector('.save-path');
    expect([text.textContent, text.getAttribute('title')]).toEqual([shown, shown]);
  });

  it('"Change" runs handleChangePath', async () => {
    const props = await render({ settingsTab: 'output' });
    await click(buttonByText(container, 'Change'));
    expect(props.handleChangePath).toHaveBeenCalledTimes(1);
  });
});

describe('tab "Draw"', () => {
  it.each([
    ['Brush Size', 'brushSize', 12, '1', '50', '12px', 'setBrushSize', 49],
    ['Stroke Lifetime', 'strokeLifetime', 8, '1', '30', '8s', 'setStrokeLifetime', 2],
  ])('%s: whole steps from %s, its value shown, a move sets a number', async (label, key, value, min, max, shown, setter, moved) => {
    const props = await render({ settingsTab: 'annotations', [key]: value });
    const slider = byLabel(container, label);
    expect([slider.min, slider.max, slider.step, slider.value]).toEqual([min, max, '1', String(value)]);
    expect(slider.closest('.settings-row').querySelector('.slider-value').textContent).toBe(shown);
    await change(slider, moved);
    expect(props[setter]).toHaveBeenCalledWith(moved);
  });

  it.each([true, false])('auto fade %s: the switch shows it and a click flips it', async (autoFade) => {
    const props = await render({ settingsTab: 'annotations', autoFade });
    const toggle = byLabel(container, 'Auto-fade Strokes');
    expect(toggle.getAttribute('aria-checked')).toBe(String(autoFade));
    expect(toggle.classList.contains('switch-large')).toBe(true);
    await click(toggle);
    expect(props.setAutoFade).toHaveBeenCalledWith(!autoFade);
  });

  it('keeps the lifetime slider usable while auto fade is off', async () => {
    await render({ settingsTab: 'annotations', autoFade: false });
    expect(byLabel(container, 'Stroke Lifetime').disabled).toBe(false);
  });
});

describe('tab "Keys"', () => {
  it.each([
    // listeningFor, shortcutConflict → states of toolbar, draw, erase
    [null, null, ['plain', 'plain', 'plain'], ['Alt + M', 'Ctrl + Shift + D', 'Alt + E']],
    ['draw', null, ['plain', 'listening', 'plain'], ['Alt + M', 'Listening...', 'Alt + E']],
    ['draw', 'Alt+M', ['conflict', 'listening', 'plain'], ['Already in use', 'Listening...', 'Alt + E']],
    ['toolbar', 'Alt+M', ['listening', 'plain', 'plain'], ['Listening...', 'Ctrl + Shift + D', 'Alt + E']],
    [null, 'Alt+Q', ['plain', 'plain', 'plain'], ['Alt + M', 'Ctrl + Shift + D', 'Alt + E']],
  ])('listening %s, conflict %s', async (listeningFor, shortcutConflict, states, badges) => {
    await render({ settingsTab: 'keys', drawShortcut: 'Ctrl+Shift+D', listeningFor, shortcutConflict });
    const cards = [...container.querySelectorAll('.shortcut-card')];
    expect(cards.map((card) => card.querySelector('.shortcut-label').textContent)).toEqual([
      'Toggle Toolbar', 'Draw Mode', 'Erase All',
    ]);
    expect(cards.map((card) => ['plain', 'listening', 'conflict'].find((s) => card.classList.contains(s)))).toEqual(states);
    expect(cards.map((card) => card.querySelector('.shortcut-badge').textContent)).toEqual(badges);
  });

  it('a conflict of null matches no card', () => {
    expect(cardState('toolbar', null, null, null)).toBe('plain');
  });

  it('a card click names its action; "Reset to Defaults" runs the reset', async () => {
    const props = await render({ settingsTab: 'keys' });
    for (const card of container.querySelectorAll('.shortcut-card')) await click(card);
    await click(buttonByText(container, 'Reset to Defaults'));
    expect(props.onShortcutCardClick.mock.calls).toEqual([['toolbar'], ['draw'], ['erase']]);
    expect(props.onResetShortcuts).toHaveBeenCalledTimes(1);
  });

  it('a pending update disables the cards and reset; the cards keep their shortcuts', async () => {
    await render({ settingsTab: 'keys', shortcutPending: true });
    const cards = [...container.querySelectorAll('.shortcut-card')];
    expect(cards.map((card) => card.getAttribute('aria-disabled'))).toEqual(['true', 'true', 'true']);
    expect(cards.map((card) => card.querySelector('.shortcut-badge').textContent)).toEqual(['Alt + M', 'Alt + P', 'Alt + E']);
    expect(buttonByText(container, 'Reset to Defaults').disabled).toBe(true);
  });
});

describe('a tab that throws while drawing', () => {
  it('is left empty with the error logged; the tabs still switch', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const props = await render({ settingsTab: 'video', monitors: [null] });
    expect(panel().querySelector('.tab-body').textContent).toBe('');
    expect(error.mock.calls.some((call) => String(call[0]).startsWith('Render error in settings tab "video"'))).toBe(true);
    const tabs = [...container.querySelectorAll('.settings-tab')];
    await click(tabs[4]);
    expect(props.setSettingsTab).toHaveBeenCalledWith('keys');
    await render({ ...props, settingsTab: 'keys', monitors: [null] });
    expect(container.querySelectorAll('.shortcut-card')).toHaveLength(3);
    error.mockRestore();
  });
});
