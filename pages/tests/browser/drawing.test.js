// The built drawing page in Chromium, with the fake bridge injected and the
// page's clock under the test's control.
import { afterAll, beforeAll, describe, expect, inject, it } from 'vitest';
import { launchBrowser } from '../support/browser.js';
import { installFakeBridge } from '../support/fakeBridge.js';
import { serveFolder } from '../support/staticServer.js';
import { checkFiles, listFiles } from '../../scripts/check-dist.js';

const START = new Date('2026-01-01T00:00:00Z').getTime();
const ACCENT = [255, 71, 87];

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

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls the page from outside: the page's own timers are fake.
async function until(page, fn, arg) {
  for (let i = 0; i < 100; i++) {
    if (await page.evaluate(fn, arg)) return;
    await sleep(20);
  }
  throw new Error(`never became true: ${fn}`);
}

// Opens the drawing page with the fake bridge and freezes its clock once the
// page has loaded and asked for its settings.
async function openDrawingPage(answers = {}) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(err.message));
  page.on('console', (message) => {
    // Chromium asks for a favicon by itself; the page never does.
    if (message.type() === 'error' && !message.location().url.endsWith('/favicon.ico')) problems.push(message.text());
  });
  await page.addInitScript(installFakeBridge, { answers });
  await page.clock.install({ time: START });
  await page.goto(`${server.url}/drawing.html`);
  await until(page, () => {
    const cmds = window.__fakeBridge.log.map((entry) => entry.cmd);
    return cmds.includes('get_annotation_settings') && cmds.includes('plugin:event|listen');
  });
  await page.clock.pauseAt(START + 60000);
  await page.clock.runFor(50);
  return { page, problems };
}

const pixel = (page, x, y) =>
  page.evaluate(([px, py]) => {
    const canvas = document.getElementById('drawingCanvas');
    return [...canvas.getContext('2d').getImageData(px, py, 1, 1).data];
  }, [x, y]);

async function drag(page, from, to) {
  await page.mouse.move(from[0], from[1]);
  await page.mouse.down();
  await page.mouse.move(to[0], to[1], { steps: 10 });
  await page.mouse.up();
}

const commands = (page) => page.evaluate(() => window.__fakeBridge.log);
const emits = async (page) => (await commands(page)).filter((entry) => entry.cmd === 'plugin:event|emit').map((entry) => entry.args);
const indicatorHidden = (page) => page.evaluate(() => document.getElementById('sizeIndicator').classList.contains('hidden'));
const barWidth = (page) => page.evaluate(() => document.getElementById('progressBar').style.width);

describe('the built pages', () => {
  it('are exactly the sixteen files the program embeds', () => {
    expect(checkFiles(listFiles(inject('distDir')))).toEqual([]);
  });
});

describe('drawing page', () => {
  it('loads its settings, listens for "clear-drawing" and shows the pencil cursor', async () => {
    const { page, problems } = await openDrawingPage();
    const log = await commands(page);
    expect(log.filter((e) => e.cmd === 'get_annotation_settings')).toEqual([{ cmd: 'get_annotation_settings', args: {} }]);
    expect(log.filter((e) => e.cmd === 'plugin:event|listen').map((e) => e.args.event)).toEqual(['clear-drawing']);
    const cursor = await page.evaluate(() => getComputedStyle(document.body).cursor);
    expect(cursor).toContain('pencil.svg');
    const svg = await page.evaluate(async () => (await fetch('/pencil.svg')).status);
    expect(svg).toBe(200);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('a dragged stroke is opaque at +4000 ms, half faded at +4600 ms and gone at +5000 ms', async () => {
    const { page, problems } = await openDrawingPage();
    await drag(page, [100, 200], [300, 200]);
    await page.clock.runFor(4000);
    expect(await pixel(page, 200, 200)).toEqual([...ACCENT, 255]);

    await page.clock.runFor(600);
    const half = await pixel(page, 200, 200);
    // The canvas keeps colours premultiplied: reading back at half opacity is off by one or two.
    half.slice(0, 3).forEach((channel, i) => expect(Math.abs(channel - ACCENT[i])).toBeLessThanOrEqual(2));
    expect(half[3]).toBeGreaterThanOrEqual(118);
    expect(half[3]).toBeLessThanOrEqual(132);

    // The first frame at or after +5000 ms.
    await page.clock.runFor(400 + 17);
    expect(await pixel(page, 200, 200)).toEqual([0, 0, 0, 0]);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('a stroke held down does not age, and starts fading only when it ends', async () => {
    const { page } = await openDrawingPage();
    await page.mouse.move(100, 300);
    await page.mouse.down();
    await page.mouse.move(300, 300, { steps: 10 });
    await page.clock.runFor(10000);
    expect((await pixel(page, 200, 300))[3]).toBe(255);
    await page.mouse.up();
    await page.clock.runFor(4600);
    expect((await pixel(page, 200, 300))[3]).toBeLessThanOrEqual(132);
    await page.close();
  });

  it('uses the size and lifetime that get_annotation_settings answers, and the colour the back end sets', async () => {
    const { page } = await openDrawingPage({
      get_annotation_settings: { brush_size: 12, stroke_lifetime: 1, auto_fade: true },
    });
    await page.evaluate(() => window.__setColor('#1e90ff'));
    await drag(page, [100, 200], [300, 200]);
    await page.clock.runFor(150);
    expect(await pixel(page, 200, 205)).toEqual([30, 144, 255, 255]);
    await page.clock.runFor(450);
    expect((await pixel(page, 200, 200))[3]).toBeLessThanOrEqual(132);
    await page.clock.runFor(400 + 17);
    expect(await pixel(page, 200, 200)).toEqual([0, 0, 0, 0]);
    await page.close();
  });

  it.each([
    ['null', null],
    ['a list', [12, 1, true]],
    ['a flag of the wrong type', { brush_size: 12, stroke_lifetime: 1, auto_fade: 'yes' }],
    ['a missing size', { stroke_lifetime: 1, auto_fade: true }],
  ])('an answer of %s to get_annotation_settings keeps 3 px and 5 s', async (_name, answer) => {
    const { page, problems } = await openDrawingPage({ get_annotation_settings: answer });
    await drag(page, [100, 200], [300, 200]);
    await page.clock.runFor(4000);
    expect(await pixel(page, 200, 200)).toEqual([...ACCENT, 255]);
    expect((await pixel(page, 200, 205))[3]).toBe(0);
    expect(problems).toHaveLength(1);
    expect(problems[0]).toMatch(/^get_annotation_settings: not a settings snapshot/);
    await page.close();
  });

  it('with auto fade off strokes stay, and turning it on again removes the old ones at once', async () => {
    const { page } = await openDrawingPage();
    await page.evaluate(() => window.__updateSettings(3, 5, false));
    await drag(page, [100, 200], [300, 200]);
    await page.clock.runFor(20000);
    expect((await pixel(page, 200, 200))[3]).toBe(255);
    await page.evaluate(() => window.__updateSettings(3, 5, true));
    await page.clock.runFor(20);
    expect(await pixel(page, 200, 200)).toEqual([0, 0, 0, 0]);
    await page.close();
  });

  it('touches the canvas only while what it shows changes: never while empty or while a stroke is opaque', async () => {
    const { page, problems } = await openDrawingPage();
    const touches = () =>
      page.evaluate(() => {
        const n = window.__canvasTouches;
        window.__canvasTouches = 0;
        return n;
      });
    await page.evaluate(() => {
      window.__canvasTouches = 0;
      const proto = CanvasRenderingContext2D.prototype;
      for (const name of ['clearRect', 'stroke']) {
        const original = proto[name];
        proto[name] = function counted(...args) {
          window.__canvasTouches += 1;
          return original.apply(this, args);
        };
      }
    });
    await page.clock.runFor(2000);
    expect(await touches()).toBe(0);

    await drag(page, [100, 200], [300, 200]);
    await page.clock.runFor(20);
    expect(await touches()).toBeGreaterThan(0);
    await page.clock.runFor(4000);
    expect(await touches()).toBe(0);
    expect(await pixel(page, 200, 200)).toEqual([...ACCENT, 255]);
    // The fade redraws every frame until the stroke is gone, then it stops.
    await page.clock.runFor(1000);
    expect(await touches()).toBeGreaterThan(40);
    expect(await pixel(page, 200, 200)).toEqual([0, 0, 0, 0]);
    await page.clock.runFor(2000);
    expect(await touches()).toBe(0);

    await page.evaluate(() => window.__updateSettings(3, 5, false));
    await page.clock.runFor(1000);
    expect(await touches()).toBe(1);
    expect(problems).toEqual([]);
    await page.close();
  });

  it('Ctrl + wheel changes the size, emits it, and shows the indicator for 1000 ms', async () => {
    const { page, problems } = await openDrawingPage();
    await page.mouse.move(400, 300);
    await page.keyboard.down('Control');
    await page.mouse.wheel(0, -100);
    await until(page, () => !document.getElementById('sizeIndicator').classList.contains('hidden'));
    expect(await emits(page)).toEqual([{ event: 'brush-size-changed', payload: { size: 4 } }]);
    expect(await barWidth(page)).toBe('8%');

    await page.clock.runFor(500);
    await page.mouse.wheel(0, 100);
    await until(page, (n) => window.__fakeBridge.log.filter((e) => e.cmd === 'plugin:event|emit').length === n, 2);
    expect((await emits(page)).at(-1)).toEqual({ event: 'brush-size-changed', payload: { size: 3 } });
    await page.clock.runFor(999);
    expect(await indicatorHidden(page)).toBe(false);
    await page.clock.runFor(1);
    expect(await indicatorHidden(page)).toBe(true);
    await page.keyboard.up('Control');

    await page.mouse.wheel(0, -100);
    await page.clock.runFor(100);
    expect(await emits(page)).toHaveLength(2);
    expect(await indicatorHidden(page)).toBe(true);
    expect(problems).toEqual([]);
    await page.close();
  });

  it.each([
    ['up at 50', 50, -100, '100%'],
    ['down at 1', 1, 100, '2%'],
  ])('Ctrl + wheel %s keeps the size, emits nothing and still shows the indicator', async (_name, size, deltaY, width) => {
    const { page } = await openDrawingPage();
    await page.evaluate((s) => window.__updateSettings(s, 5, true), size);
    await page.mouse.move(400, 300);
    await page.keyboard.down('Control');
    await page.mouse.wheel(0, deltaY);
    await until(page, () => !document.getElementById('sizeIndicator').classList.contains('hidden'));
    await page.keyboard.up('Control');
    expect(await barWidth(page)).toBe(width);
    expect(await emits(page)).toEqual([]);
    await page.clock.runFor(1000);
    expect(await indicatorHidden(page)).toBe(true);
    await page.close();
  });

  it('Escape sends close_drawing_overlay', async () => {
    const { page } = await openDrawingPage();
    await page.keyboard.press('Escape');
    await until(page, () => window.__fakeBridge.log.some((e) => e.cmd === 'close_drawing_overlay'));
    expect((await commands(page)).filter((e) => e.cmd === 'close_drawing_overlay')).toEqual([
      { cmd: 'close_drawing_overlay', args: {} },
    ]);
    await page.close();
  });

  it('"clear-drawing" during a drag removes every stroke; the drag draws nothing more', async () => {
    const { page } = await openDrawingPage();
    await drag(page, [100, 100], [300, 100]);
    await page.mouse.move(100, 300);
    await page.mouse.down();
    await page.mouse.move(200, 300, { steps: 5 });
    await page.clock.runFor(20);
    expect((await pixel(page, 200, 100))[3]).toBe(255);
    expect((await pixel(page, 150, 300))[3]).toBe(255);

    await page.evaluate(() => window.__fakeBridge.deliver('clear-drawing'));
    await page.mouse.move(300, 300, { steps: 5 });
    await page.clock.runFor(20);
    for (const [x, y] of [[200, 100], [150, 300], [250, 300]]) {
      expect(await pixel(page, x, y)).toEqual([0, 0, 0, 0]);
    }
    await page.mouse.up();

    await drag(page, [100, 400], [300, 400]);
    await page.clock.runFor(20);
    expect((await pixel(page, 200, 400))[3]).toBe(255);
    await page.close();
  });

  it('cancels the context menu and the browser keys', async () => {
    const { page } = await openDrawingPage();
    const cancelled = await page.evaluate(() => {
      const fire = (event) => {
        document.dispatchEvent(event);
        return event.defaultPrevented;
      };
      return {
        menu: fire(new MouseEvent('contextmenu', { cancelable: true, bubbles: true })),
        reload: fire(new KeyboardEvent('keydown', { key: 'r', ctrlKey: true, cancelable: true, bubbles: true })),
        f12: fire(new KeyboardEvent('keydown', { key: 'F12', cancelable: true, bubbles: true })),
        plain: fire(new KeyboardEvent('keydown', { key: 'a', cancelable: true, bubbles: true })),
      };
    });
    expect(cancelled).toEqual({ menu: true, reload: true, f12: true, plain: false });
    await page.close();
  });
});
