// Builds the pages into a temporary folder and photographs the control bar
// and every settings tab in Chromium, 600 px wide on a dark background,
// into test-artifacts/ (or the folder given as the first argument). The
// pictures are for looking at, not for comparing pixels.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { launchBrowser } from '../tests/support/browser.js';
import { installFakeBridge } from '../tests/support/fakeBridge.js';
import { serveFolder } from '../tests/support/staticServer.js';

const pagesRoot = fileURLToPath(new URL('..', import.meta.url));
const outFolder = resolve(process.argv[2] || join(pagesRoot, 'test-artifacts'));
const BACKDROP = '#3b4048';

const answers = {
  get_monitors: [
    { id: 101, is_primary: true, width: 1920, height: 1080, name: 'Display 101 (1920x1080)' },
    { id: 202, is_primary: false, width: 2560, height: 1440, name: 'Display 202 (2560x1440)' },
  ],
  get_microphones: ['Built-in Audio Analog Stereo', 'USB Condenser Microphone'],
  get_output_devices: ['Built-in Audio Analog Stereo', 'HDMI / DisplayPort Output'],
};

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

async function openPage(browser, url, { hold = [], extraAnswers = {} } = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 600, height: 560 });
  await page.addInitScript(installFakeBridge, { answers: { ...answers, ...extraAnswers } });
  if (hold.length > 0) {
    await page.addInitScript((cmds) => {
      for (const cmd of cmds) window.__fakeBridge.hold(cmd);
    }, hold);
  }
  await page.goto(url);
  await page.addStyleTag({ content: `html { background: ${BACKDROP} !important; }` });
  await page.evaluate(() => document.fonts.ready);
  await sleep(400);
  return page;
}

async function shoot(page, name, height = 60) {
  await page.mouse.move(599, 559);
  await sleep(450);
  const path = join(outFolder, `${name}.png`);
  await page.screenshot({ path, clip: { x: 0, y: 0, width: 600, height } });
  console.log(path);
}

async function panelHeight(page) {
  return page.evaluate(() => {
    const panel = document.querySelector('.settings-panel');
    return Math.ceil(panel.getBoundingClientRect().bottom) + 8;
  });
}

async function main() {
  mkdirSync(outFolder, { recursive: true });
  const dist = mkdtempSync(join(tmpdir(), 'vostrel-shots-'));
  await build({ root: pagesRoot, configFile: join(pagesRoot, 'vite.config.js'), logLevel: 'warn', build: { outDir: dist } });
  const server = await serveFolder(dist);
  const browser = await launchBrowser();
  const url = `${server.url}/index.html`;
  try {
    let page = await openPage(browser, url, { hold: ['check_audio_devices'] });
    await shoot(page, 'bar-checking-devices');
    await page.close();

    page = await openPage(browser, url);
    await shoot(page, 'bar-idle');
    await page.click('button[aria-label="Stroke colour"]');
    await shoot(page, 'bar-colour-row');
    await page.click('button[aria-label="#2ed573"]');
    await page.click('button[aria-label="Draw"]');
    await page.click('button[aria-label="Microphone"]');
    await shoot(page, 'bar-drawing-green-muted');
    await page.click('button[aria-label="Microphone"]');
    await page.click('button[aria-label="Draw"]');

    await page.click('button[aria-label="Record"]');
    await sleep(2300);
    await shoot(page, 'bar-recording');
    await page.evaluate(() => window.__fakeBridge.hold('stop_recording'));
    await page.click('button[aria-label="Record"]');
    await shoot(page, 'bar-stopping');
    await page.evaluate(() => window.__fakeBridge.release('stop_recording'));

    await page.click('button[aria-label="Settings"]');
    for (const [tab, name] of [
      ['Video', 'tab-video'],
      ['Audio', 'tab-audio'],
      ['Output', 'tab-output'],
      ['Draw', 'tab-draw'],
      ['Keys', 'tab-keys'],
    ]) {
      await page.click(`.settings-tab:text-is("${tab}")`);
      await sleep(400);
      await shoot(page, name, await panelHeight(page));
    }
    await page.click('.shortcut-card[data-action="draw"]');
    await page.keyboard.press('Alt+M');
    await shoot(page, 'tab-keys-listening-conflict', await panelHeight(page));
    await page.keyboard.press('Escape');
    await page.hover('.shortcut-card[data-action="erase"]');
    await sleep(400);
    await page.screenshot({ path: join(outFolder, 'tab-keys-hover.png'), clip: { x: 0, y: 0, width: 600, height: await panelHeight(page) } });
    await page.close();

    page = await openPage(browser, url, { extraAnswers: { check_audio_devices: { has_mic: false, has_speakers: true } } });
    await shoot(page, 'bar-no-microphone');
    await page.click('button[aria-label="Settings"]');
    await page.click('.settings-tab:text-is("Audio")');
    await page.click('.switch-label');
    await sleep(400);
    await shoot(page, 'tab-audio-no-mic-muted', await panelHeight(page));
    await page.close();
  } finally {
    await browser.close();
    await server.close();
    rmSync(dist, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
