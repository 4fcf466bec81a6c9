// Builds the pages once for the browser tests, into a folder of their own so
// that pages/dist (which the program embeds) is never touched by a test run.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';

const pagesRoot = fileURLToPath(new URL('../..', import.meta.url));

export default async function setup({ provide }) {
  const outDir = mkdtempSync(join(tmpdir(), 'vostrel-pages-'));
  await build({
    root: pagesRoot,
    configFile: join(pagesRoot, 'vite.config.js'),
    logLevel: 'warn',
    build: { outDir, emptyOutDir: true },
  });
  provide('distDir', outDir);
  return () => rmSync(outDir, { recursive: true, force: true });
}
