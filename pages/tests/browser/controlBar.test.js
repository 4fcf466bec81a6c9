// The built control-bar page in Chromium with the fake bridge: it mounts,
// starts up in order, loads its fonts and stylesheet, and guards the page.
import { afterAll, beforeAll, describe, expect, inject, it } from 'vitest';
import { launchBrowser } from '../support/browser.js';
import { installFakeBridge } from '../support/fakeBridge.js';
import { serveFolder } from '../support/staticServer.js';

let server;
let browser;

beforeAll(async () => {
  server = await serveFolder(inject('distDir'));
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

describe('control-bar page', () => {
  it('mounts, sends the mute first, loads the settings and uses the Inter font', async () => {
    const page = await browser.context.newPage();
    const problems = [];
    page.on('pageerror', (err) => problems.push(err.message));
    page.on('console', (message) => {
      if (message.type() === 'error' && !message.location().url.endsWith('/favicon.ico')) problems.push(message.text());
    });
    await page.addInitScript(installFakeBridge, {
      files: { 'settings.json': { quality: 'Low', shortcuts: { draw: 'Ctrl+D' } } },
      answers: { get_microphones: ['USB Mic'], get_output_devices: ['Speakers'] },
    });
    await page.goto(`${server.url}/index.html`);
    await page.waitForFunction(() => window.__fakeBridge.log.some((e) => e.cmd === 'set_window_size'), null, {
      timeout: 5000,
    });

    const log = await page.evaluate(() => window.__fakeBridge.log);
    expect(log[0]).toEqual({ cmd: 'set_desktop_muted', args: { muted: false } });
    expect(log.filter((e) => e.cmd === 'update_shortcut')).toEqual([
      { cmd: 'update_shortcut', args: { action: 'draw', oldShortcut: 'Alt+P', newShortcut: 'Ctrl+D' } },
    ]);
    expect(log.filter((e) => e.cmd === 'set_window_size').map((e) => e.args)).toEqual([{ width: 600, height: 60 }]);
    const file = await page.evaluate(() => window.__fakeBridge.files.get('settings.json'));
    expect(file).toMatchObject({ quality: 'Low', shortcuts: { draw: 'Ctrl+D' } });

    const fonts = await page.evaluate(async () => {
      await document.fonts.load('16px "Inter Variable"');
      return {
        family: getComputedStyle(document.documentElement).fontFamily,
        loaded: document.fonts.check('16px "Inter Variable"'),
        background: getComputedStyle(document.body).backgroundColor,
        rootChildren: document.getElementById('root').childElementCount,
        icon: document.querySelector('link[rel="icon"]').getAttribute('href'),
      };
    });
    expect(fonts).toEqual({
      family: expect.stringMatching(/^"Inter Variable"/),
      loaded: true,
      background: 'rgba(0, 0, 0, 0)',
      rootChildren: 1,
      icon: '/vite.svg',
    });

    const zoomCancelled = await page.evaluate(() => {
      const wheel = new WheelEvent('wheel', { ctrlKey: true, deltaY: -1, cancelable: true, bubbles: true });
      document.body.dispatchEvent(wheel);
      return wheel.defaultPrevented;
    });
    expect(zoomCancelled).toBe(true);
    expect(problems).toEqual([]);
    await page.close();
  });
});
