// The built control bar and panel in Chromium, driven with real pointer and
// keyboard input against the fake bridge.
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

const monitors = [{ id: 5, is_primary: true, width: 1920, height: 1080, name: 'Display 5 (1920x1080)' }];

// Opens the page with the fake bridge and waits for the closed-panel resize
// that ends the start-up.
async function openBar(options = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 600, height: 560 });
  const fonts = [];
  const dialogs = [];
  page.on('response', (response) => {
    if (response.url().endsWith('.woff2')) fonts.push({ url: response.url(), status: response.status() });
  });
  page.on('dialog', async (dialog) => {
    dialogs.push(`${dialog.type()}: ${dialog.message()}`);
    await dialog.accept();
  });
  await page.addInitScript(installFakeBridge, {
    answers: { get_monitors: monitors, get_microphones: ['Mic A'], get_output_devices: ['Speakers'], ...options.answers },
    files: options.files,
  });
  await page.goto(`${server.url}/index.html`);
  await page.waitForFunction(() => window.__fakeBridge.log.some((e) => e.cmd === 'set_window_size'), null, {
    timeout: 5000,
  });
  return { page, fonts, dialogs };
}

const log = (page) => page.evaluate(() => window.__fakeBridge.log);
const calls = (page, cmd) => page.evaluate((name) => window.__fakeBridge.calls(name), cmd);
const clearLog = (page) => page.evaluate(() => (window.__fakeBridge.log.length = 0));
const waitForCall = (page, cmd, count = 1) =>
  page.waitForFunction(([name, n]) => window.__fakeBridge.calls(name).length >= n, [cmd, count], { timeout: 5000 });

describe('control bar in the browser', () => {
  it('loads the seven Inter files as one family and uses it in the bar and the panel', async () => {
    const { page, fonts } = await openBar();
    const result = await page.evaluate(async () => {
      await document.fonts.ready;
      const faces = [...document.fonts].filter((face) => face.family.replace(/"/g, '') === 'Inter Variable');
      return {
        check: document.fonts.check('16px "Inter Variable"'),
        faces: faces.length,
        weights: [...new Set(faces.map((face) => face.weight))],
        display: [...new Set(faces.map((face) => face.display))],
        latinLoaded: faces.some((face) => face.status === 'loaded' && /^U\+0{1,4}-0{0,2}FF(,|$)/i.test(face.unicodeRange)),
        bar: getComputedStyle(document.querySelector('.toolbar')).fontFamily,
        tab: getComputedStyle(document.querySelector('.settings-tab')).fontFamily,
        panel: getComputedStyle(document.querySelector('.settings-panel')).fontFamily,
      };
    });
    expect(result).toEqual({
      check: true,
      faces: 7,
      weights: ['100 900'],
      display: ['swap'],
      latinLoaded: true,
      bar: expect.stringMatching(/^"Inter Variable"/),
      tab: expect.stringMatching(/^"Inter Variable"/),
      panel: expect.stringMatching(/^"Inter Variable", .*sans-serif$/),
    });
    expect(fonts.filter((font) => font.url.includes('inter-latin-wght-normal'))).toEqual([
      { url: expect.any(String), status: 200 },
    ]);
    await page.close();
  });

  it('starts up with the commands in order, ending with the 600 x 60 resize', async () => {
    const { page } = await openBar();
    const program = (await log(page)).filter((entry) => !entry.cmd.startsWith('plugin:'));
    expect(program.map((entry) => entry.cmd)).toEqual([
      'set_desktop_muted',
      'set_desktop_muted',
      'check_audio_devices',
      'get_monitors',
      'set_shortcut_capture',
      'get_microphones',
      'get_output_devices',
      'get_default_video_dir',
      'update_drawing_monitor',
      'set_desktop_muted',
      'set_mic_volume',
      'set_sys_volume',
      'update_annotation_settings',
      'update_annotation_settings',
      'update_annotation_settings',
      'set_window_size',
    ]);
    expect(program.at(-1).args).toEqual({ width: 600, height: 60 });
    expect(program.find((entry) => entry.cmd === 'update_annotation_settings').args).toEqual({
      brushSize: 3,
      strokeLifetime: 5,
      autoFade: true,
    });
    await page.close();
  });

  it('shows the two alert texts: a refused start and a failed recording', async () => {
    const { page, dialogs } = await openBar({ answers: { start_recording: { reject: 'A recording is already in progress.' } } });
    await page.click('[aria-label="Record"]');
    await expect.poll(() => dialogs.length).toBe(1);
    expect(await page.locator('.timer-pill').count()).toBe(0);

    await page.evaluate(() => window.__fakeBridge.forget('start_recording'));
    await page.click('[aria-label="Record"]');
    await page.locator('.timer-pill').waitFor();
    await page.evaluate(() => window.__fakeBridge.deliver('recording-error', 'Encoder stopped: disk full'));
    await expect.poll(() => dialogs.length).toBe(2);
    expect(dialogs).toEqual([
      'alert: Recording failed: A recording is already in progress.',
      'alert: Recording error: Encoder stopped: disk full',
    ]);
    expect(await page.locator('.timer-pill').count()).toBe(0);
    expect(await page.getAttribute('[aria-label="Record"]', 'class')).toContain('record-idle');
    await page.close();
  });

  it('a swatch recolours the palette icon and closes the row', async () => {
    const { page } = await openBar();
    const paletteColour = () => page.evaluate(() => getComputedStyle(document.querySelector('.palette-icon')).fill);
    expect(await paletteColour()).toBe('rgb(255, 71, 87)');
    await page.click('[aria-label="Stroke colour"]');
    expect(await page.locator('.swatch').count()).toBe(8);
    await page.click('[aria-label="#2ed573"]');
    expect(await page.locator('.swatch-row').count()).toBe(0);
    expect(await paletteColour()).toBe('rgb(46, 213, 115)');
    expect(await calls(page, 'set_stroke_color')).toEqual([{ color: '#2ed573' }]);
    await page.close();
  });

  it('the record button goes idle → recording → stopping → idle', async () => {
    const { page } = await openBar();
    const look = () => page.getAttribute('[aria-label="Record"]', 'class');
    expect(await look()).toContain('record-idle');
    await page.click('[aria-label="Record"]');
    await page.locator('.timer-pill').waitFor();
    expect(await look()).toContain('record-recording');
    await page.evaluate(() => window.__fakeBridge.hold('stop_recording'));
    await page.click('[aria-label="Record"]');
    expect(await look()).toContain('record-waiting');
    expect(await page.locator('.spinner').count()).toBe(1);
    expect(await page.isDisabled('[aria-label="Record"]')).toBe(true);
    await page.evaluate(() => window.__fakeBridge.release('stop_recording'));
    await page.locator('.record-dot').waitFor();
    expect(await look()).toContain('record-idle');
    await page.close();
  });

  it('sends the panel\'s measured height + 70 for every tab, and 60 once closed', async () => {
    const { page } = await openBar();
    const closedHit = await page.evaluate(() => {
      const hit = document.elementFromPoint(300, 110);
      return Boolean(hit && hit.closest('.settings-panel'));
    });
    expect(closedHit).toBe(false);

    await page.click('[aria-label="Settings"]');
    await waitForCall(page, 'set_window_size', 2);
    const seen = [];
    for (const label of ['Audio', 'Output', 'Draw', 'Keys', 'Video']) {
      const before = (await calls(page, 'set_window_size')).length;
      await page.click(`.settings-tab:text-is("${label}")`);
      await waitForCall(page, 'set_window_size', before + 1);
      const sent = (await calls(page, 'set_window_size')).at(-1);
      const measured = await page.evaluate(() => document.querySelector('.settings-panel').scrollHeight);
      seen.push([label, sent, measured + 70]);
    }
    for (const [label, sent, expected] of seen) {
      expect({ label, ...sent }).toEqual({ label, width: 600, height: expected });
    }
    // The tabs differ in height, so each resize really followed its tab.
    expect(new Set(seen.map(([, sent]) => sent.height)).size).toBeGreaterThan(3);

    const openHit = await page.evaluate(() => Boolean(document.elementFromPoint(300, 110)?.closest('.settings-panel')));
    expect(openHit).toBe(true);
    await clearLog(page);
    await page.click('[aria-label="Settings"]');
    await waitForCall(page, 'set_window_size');
    expect(await calls(page, 'set_window_size')).toEqual([{ width: 600, height: 60 }]);
    await page.close();
  });

  it('captures a shortcut from real key presses on the Keys tab, shows a conflict and resets', async () => {
    const { page } = await openBar();
    const badges = () => page.locator('.shortcut-badge').allTextContents();
    await page.click('[aria-label="Settings"]');
    await page.click('.settings-tab:text-is("Keys")');
    expect(await badges()).toEqual(['Alt + M', 'Alt + P', 'Alt + E']);

    await page.click('.shortcut-card[data-action="draw"]');
    expect(await badges()).toEqual(['Alt + M', 'Listening...', 'Alt + E']);
    await page.keyboard.press('Control+Shift+KeyD');
    await page.waitForFunction(() => !document.querySelector('.shortcut-card.listening'));
    expect(await calls(page, 'update_shortcut')).toEqual([
      { action: 'draw', oldShortcut: 'Alt+P', newShortcut: 'Ctrl+Shift+D' },
    ]);
    expect(await badges()).toEqual(['Alt + M', 'Ctrl + Shift + D', 'Alt + E']);
    const file = await page.evaluate(() => window.__fakeBridge.files.get('settings.json'));
    expect(file.shortcuts).toEqual({ toolbar: 'Alt+M', draw: 'Ctrl+Shift+D', erase: 'Alt+E' });

    await page.click('.shortcut-card[data-action="toolbar"]');
    await page.keyboard.press('Alt+KeyE');
    expect(await badges()).toEqual(['Listening...', 'Ctrl + Shift + D', 'Already in use']);
    expect(await page.getAttribute('.shortcut-card[data-action="erase"]', 'class')).toContain('conflict');
    await page.keyboard.press('Escape');
    expect(await badges()).toEqual(['Alt + M', 'Ctrl + Shift + D', 'Alt + E']);
    expect(await calls(page, 'update_shortcut')).toHaveLength(1);

    await page.click('.reset-button');
    await waitForCall(page, 'reset_shortcuts');
    expect(await calls(page, 'reset_shortcuts')).toEqual([
      { currentToolbar: 'Alt+M', currentDraw: 'Ctrl+Shift+D', currentErase: 'Alt+E' },
    ]);
    await page.waitForFunction(() => document.querySelectorAll('.shortcut-badge')[1].textContent === 'Alt + P');
    await page.close();
  });

  it('pointer input reaches the pills, the switch, the sliders and "Change"', async () => {
    const { page } = await openBar({ answers: { 'plugin:dialog|open': '/srv/recordings' } });
    await page.click('[aria-label="Settings"]');
    await page.click('.pill-fps .pill-option:text-is("60 FPS")');
    expect(await page.locator('.pill-fps .chosen').textContent()).toBe('60 FPS');

    await page.click('.settings-tab:text-is("Audio")');
    await clearLog(page);
    const slider = page.locator('[aria-label="Microphone volume"]');
    const box = await slider.boundingBox();
    await page.mouse.click(box.x + box.width - 1, box.y + box.height / 2);
    await waitForCall(page, 'set_mic_volume');
    expect((await calls(page, 'set_mic_volume')).at(-1)).toEqual({ volume: 1.5 });
    expect(await page.locator('[data-card="microphone"] .volume-value').textContent()).toBe('150%');
    await page.click('.switch-label');
    expect(await calls(page, 'set_desktop_muted')).toContainEqual({ muted: true });
    expect(await page.isDisabled('[aria-label="System audio volume"]')).toBe(true);

    await page.click('.settings-tab:text-is("Output")');
    await page.click('.change-button');
    await page.waitForFunction(() => document.querySelector('.save-path').textContent === '/srv/recordings');
    expect(await page.getAttribute('.save-path', 'title')).toBe('/srv/recordings');
    await page.close();
  });
});
