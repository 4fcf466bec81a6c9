// Mounts App against the fake bridge with fake timers. The toolbar and the
// panel are replaced by stand-ins that keep the props App gives them, so the
// tests drive App through exactly the handlers and setters its children get.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { vi } from 'vitest';
import { forgetStores } from '../../src/api/store.js';
import { installFakeBridge } from './fakeBridge.js';

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

export const ui = { toolbar: null, panel: null, panelHeight: 300 };

// The stand-ins hand their props to the tests while they render, which is
// their whole purpose; React's render rules do not apply to them.
/* eslint-disable react-hooks/immutability, react-hooks/refs */
export function ToolbarStandIn(props) {
  ui.toolbar = props;
  return null;
}

export function SettingsPanelStandIn(props) {
  ui.panel = props;
  return <div ref={props.panelRef} data-panel="" />;
}
/* eslint-enable react-hooks/immutability, react-hooks/refs */

Object.defineProperty(HTMLElement.prototype, 'scrollHeight', {
  configurable: true,
  get() {
    return this.hasAttribute('data-panel') ? ui.panelHeight : 0;
  },
});

// Lets every answer, effect and chained promise run, without moving the clock.
export async function settle() {
  for (let i = 0; i < 5; i++) {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
  }
}

export async function advance(ms) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
  await settle();
}

// Runs a handler or setter the way a click would, then lets it finish.
export async function run(fn) {
  await act(async () => {
    fn();
  });
  await settle();
}

export async function deliver(fake, name, payload = null) {
  await run(() => fake.deliver(name, payload));
}

export async function pressKey(init) {
  const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  await run(() => document.body.dispatchEvent(event));
  return event;
}

let root = null;

// Installs the fake bridge (files and answers as given), mounts App and,
// unless told not to, lets the start-up run to its end.
export async function mountApp({ files, answers, hold = [], settleAfter = true } = {}) {
  const { default: App } = await import('../../src/App.jsx');
  const fake = installFakeBridge({ files });
  for (const [cmd, value] of Object.entries(answers || {})) fake.answer(cmd, value);
  for (const cmd of hold) fake.hold(cmd);
  forgetStores();
  const container = document.createElement('div');
  document.body.appendChild(container);
  root = createRoot(container);
  await act(async () => {
    root.render(<App />);
  });
  if (settleAfter) await settle();
  return fake;
}

export async function unmountApp() {
  if (root) {
    await act(async () => root.unmount());
    root = null;
  }
  document.body.innerHTML = '';
  delete window.webkit;
}

export function setUp() {
  vi.useFakeTimers();
  ui.toolbar = null;
  ui.panel = null;
  ui.panelHeight = 300;
  const spies = {
    error: vi.spyOn(console, 'error').mockImplementation(() => {}),
    warn: vi.spyOn(console, 'warn').mockImplementation(() => {}),
    alert: vi.spyOn(window, 'alert').mockImplementation(() => {}),
  };
  return spies;
}

export async function tearDown() {
  await unmountApp();
  vi.useRealTimers();
  vi.restoreAllMocks();
}
