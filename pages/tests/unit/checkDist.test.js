import { describe, expect, it } from 'vitest';
import { checkFiles } from '../../scripts/check-dist.js';

const built = [
  '/index.html',
  '/drawing.html',
  '/pencil.svg',
  '/vite.svg',
  '/webkitgtk.svg',
  '/assets/main-DT_6xJuW.js',
  '/assets/drawing-DLrQpadC.js',
  '/assets/event-Ce88tRkL.js',
  '/assets/main-Tz5d1fvn.css',
  '/assets/inter-cyrillic-ext-wght-normal-BOeWTOD4.woff2',
  '/assets/inter-cyrillic-wght-normal-DqGufNeO.woff2',
  '/assets/inter-greek-ext-wght-normal-DlzME5K_.woff2',
  '/assets/inter-greek-wght-normal-CkhJZR-_.woff2',
  '/assets/inter-vietnamese-wght-normal-CBcvBZtf.woff2',
  '/assets/inter-latin-ext-wght-normal-DO1Apj_S.woff2',
  '/assets/inter-latin-wght-normal-Dx4kXJAl.woff2',
];

describe('the list of built page files', () => {
  it('accepts the sixteen files', () => {
    expect(checkFiles(built)).toEqual([]);
  });

  it.each([
    ['a missing font', built.filter((f) => !f.includes('greek-wght')), /greek-wght/],
    ['an extra chunk', [...built, '/assets/index-AbCdEf12.js'], /unexpected file \/assets\/index-AbCdEf12\.js/],
    ['two drawing scripts', [...built, '/assets/drawing-Zz9Zz9Zz.js'], /drawing.*2 files/],
    ['a file in the wrong folder', [...built.filter((f) => f !== '/pencil.svg'), '/assets/pencil.svg'], /pencil/],
  ])('refuses %s', (_name, files, problem) => {
    const problems = checkFiles(files);
    expect(problems.some((p) => problem.test(p))).toBe(true);
  });
});
