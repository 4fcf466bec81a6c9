// Photographs the built control bar and its tabs in WebKitGTK (the engine
// the program embeds) under a private Xvfb display, into
// test-artifacts/webkit/. Needs cc, pkg-config, webkit2gtk-4.1 headers and
// xvfb-run; a tool for looking, not a test.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { installFakeBridge } from '../tests/support/fakeBridge.js';
import { serveFolder } from '../tests/support/staticServer.js';

const pagesRoot = fileURLToPath(new URL('..', import.meta.url));
const outFolder = resolve(process.argv[2] || join(pagesRoot, 'test-artifacts', 'webkit'));

const bridgeOptions = {
  answers: {
    get_monitors: [{ id: 101, is_primary: true, width: 1920, height: 1080, name: 'Display 101 (1920x1080)' }],
    get_microphones: ['Built-in Audio Analog Stereo'],
    get_output_devices: ['Built-in Audio Analog Stereo'],
  },
};

const click = (selector) => `document.querySelector(${JSON.stringify(selector)}).click();`;
const clickTab = (label) =>
  `[...document.querySelectorAll('.settings-tab')].find((t) => t.textContent === ${JSON.stringify(label)}).click();`;

const steps = [
  ['', 'bar-idle'],
  [click('[aria-label="Stroke colour"]'), 'bar-colour-row'],
  [click('[aria-label="#1e90ff"]') + click('[aria-label="Record"]'), 'bar-recording'],
  ["window.__fakeBridge.hold('stop_recording');" + click('[aria-label="Record"]'), 'bar-stopping'],
  ["window.__fakeBridge.release('stop_recording');" + click('[aria-label="Settings"]'), 'tab-video'],
  [clickTab('Audio'), 'tab-audio'],
  [clickTab('Output'), 'tab-output'],
  [clickTab('Draw'), 'tab-draw'],
  [clickTab('Keys'), 'tab-keys'],
  [click('.shortcut-card[data-action="draw"]'), 'tab-keys-listening'],
  [
    "window.dispatchEvent(new KeyboardEvent('keydown', { key: 'm', altKey: true, bubbles: true, cancelable: true }));",
    'tab-keys-listening-conflict',
  ],
  [
    "document.body.insertAdjacentHTML('beforeend', '<pre id=\"probe\" style=\"position:fixed;bottom:0;left:0;color:#fff;font:12px monospace\"></pre>');" +
      "document.getElementById('probe').textContent = [navigator.userAgent.match(/AppleWebKit\\/[\\d.]+/)[0], " +
      "'fonts.check ' + document.fonts.check('16px \"Inter Variable\"'), " +
      "'user-select ' + getComputedStyle(document.body).webkitUserSelect, " +
      "'tab font ' + getComputedStyle(document.querySelector('.settings-tab')).fontFamily.slice(0, 20)].join('\\n');",
    'probe',
  ],
];

function main() {
  mkdirSync(outFolder, { recursive: true });
  const work = mkdtempSync(join(tmpdir(), 'vostrel-webkit-'));
  const tool = join(work, 'webkit-shot');
  const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'webkit2gtk-4.1', 'gtk+-3.0', 'cairo'], { encoding: 'utf8' })
    .trim()
    .split(/\s+/);
  execFileSync('cc', ['-O1', '-o', tool, join(pagesRoot, 'scripts', 'webkit-shot.c'), ...flags], { stdio: 'inherit' });
  const init = join(work, 'bridge.js');
  writeFileSync(init, `(${installFakeBridge.toString()})(${JSON.stringify(bridgeOptions)});`);
  return { work, tool, init };
}

const { work, tool, init } = main();
const dist = join(work, 'dist');
await build({ root: pagesRoot, configFile: join(pagesRoot, 'vite.config.js'), logLevel: 'warn', build: { outDir: dist } });
const server = await serveFolder(dist);
try {
  const args = [`${server.url}/index.html`, init];
  for (const [action, name] of steps) args.push(action, join(outFolder, `${name}.png`));
  const output = await new Promise((done, fail) => {
    import('node:child_process').then(({ execFile }) =>
      execFile('xvfb-run', ['-a', '-s', '-screen 0 1280x800x24', 'dbus-run-session', '--', tool, ...args], { timeout: 120000 }, (err, stdout, stderr) =>
        err ? fail(new Error(`${err.message}\n${stderr}`)) : done(stdout),
      ),
    );
  });
  process.stdout.write(output);
} finally {
  await server.close();
  rmSync(work, { recursive: true, force: true });
}
