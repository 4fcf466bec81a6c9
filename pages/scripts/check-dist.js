// Fails unless the built pages are exactly the files the program embeds.
import { readdirSync, statSync } from 'node:fs';
import { join, relative, sep } from 'node:path';

export const EXPECTED_FILES = [
  /^\/index\.html$/,
  /^\/drawing\.html$/,
  /^\/pencil\.svg$/,
  /^\/vite\.svg$/,
  /^\/webkitgtk\.svg$/,
  /^\/assets\/main-[\w-]{8}\.js$/,
  /^\/assets\/drawing-[\w-]{8}\.js$/,
  /^\/assets\/event-[\w-]{8}\.js$/,
  /^\/assets\/main-[\w-]{8}\.css$/,
  ...['cyrillic-ext', 'cyrillic', 'greek-ext', 'greek', 'vietnamese', 'latin-ext', 'latin'].map(
    (subset) => new RegExp(`^/assets/inter-${subset}-wght-normal-[\\w-]{8}\\.woff2$`),
  ),
];

export function listFiles(root) {
  const files = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else files.push('/' + relative(root, path).split(sep).join('/'));
    }
  };
  walk(root);
  return files.sort();
}

// The problems with a list of built files: patterns matched by no file or
// by more than one, and files that match no pattern.
export function checkFiles(files) {
  const problems = [];
  for (const pattern of EXPECTED_FILES) {
    const matches = files.filter((file) => pattern.test(file));
    if (matches.length !== 1) problems.push(`${pattern}: ${matches.length} files`);
  }
  for (const file of files) {
    if (!EXPECTED_FILES.some((pattern) => pattern.test(file))) problems.push(`unexpected file ${file}`);
  }
  return problems;
}

if (process.argv[1] && fileIsThisScript(process.argv[1])) {
  const root = process.argv[2] || 'dist';
  const files = listFiles(root);
  const problems = checkFiles(files);
  if (problems.length > 0) {
    console.error(`pages build: ${root} does not hold the expected ${EXPECTED_FILES.length} files`);
    for (const problem of problems) console.error('  ' + problem);
    process.exit(1);
  }
  console.log(`pages build: ${files.length} files as expected`);
}

function fileIsThisScript(path) {
  return import.meta.url === new URL(`file://${path.startsWith('/') ? '' : process.cwd() + '/'}${path}`).href;
}
