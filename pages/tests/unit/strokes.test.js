import { describe, expect, it } from 'vitest';
import {
  changesByAge,
  createStroke,
  drawStrokes,
  fadeStartFor,
  isExpired,
  nextBrushSize,
  opacityAt,
  settingsFrom,
} from '../../src/drawing/strokes.js';

describe('fade start', () => {
  it.each([
    [5000, 4200],
    [1000, 200],
    [801, 1],
    [800, 640],
    [500, 400],
    [0, 0],
  ])('lifetime %i ms fades from %f ms', (lifetimeMs, fadeStartMs) => {
    expect(fadeStartFor(lifetimeMs)).toBeCloseTo(fadeStartMs, 9);
  });

  it('settings from seconds', () => {
    expect(settingsFrom(12, 5.5, false)).toEqual({ size: 12, lifetimeMs: 5500, fadeStartMs: 4700, fadeEnabled: false });
  });
});

describe('opacity of a finished stroke', () => {
  const defaults = settingsFrom(3, 5, true);
  it.each([
    [0, 1],
    [4200, 1],
    [4400, 0.75],
    [4600, 0.5],
    [5000, 0],
    [6000, 0],
  ])('with the defaults at age %i: %f', (age, opacity) => {
    expect(opacityAt(age, defaults)).toBeCloseTo(opacity, 9);
  });

  it.each([
    ['1 s lifetime, 600 ms', settingsFrom(3, 1, true), 600, 0.5],
    ['0.5 s lifetime, 450 ms', settingsFrom(3, 0.5, true), 450, 0.5],
    ['auto fade off, long past the lifetime', settingsFrom(3, 5, false), 60000, 1],
  ])('%s', (_name, settings, age, opacity) => {
    expect(opacityAt(age, settings)).toBeCloseTo(opacity, 9);
  });
});

describe('expiry', () => {
  const finished = (endTime) => ({ ...createStroke(0, 0, 0, '#fff', 3), endTime });
  it.each([
    ['finished, before the lifetime', finished(1000), 5999, settingsFrom(3, 5, true), false],
    ['finished, at the lifetime', finished(1000), 6000, settingsFrom(3, 5, true), true],
    ['finished, auto fade off', finished(1000), 1e9, settingsFrom(3, 5, false), false],
    ['being drawn, long held', finished(null), 1e9, settingsFrom(3, 5, true), false],
    ['being drawn, lifetime 0', finished(null), 0, settingsFrom(3, 0, true), false],
    ['being drawn, negative lifetime', finished(null), 10, settingsFrom(3, -1, true), false],
    ['finished, lifetime 0', finished(10), 10, settingsFrom(3, 0, true), true],
  ])('%s', (_name, stroke, now, settings, expired) => {
    expect(isExpired(stroke, now, settings)).toBe(expired);
  });
});

describe('brush size by wheel', () => {
  it.each([
    [3, -100, 4],
    [3, 100, 2],
    [3, 0, 2],
    [49, -1, 50],
    [50, -1, 50],
    [1, 1, 1],
    [2, 1, 1],
    [80, 1, 50],
    [0, -1, 1],
  ])('size %i, vertical movement %i → %i', (size, deltaY, next) => {
    expect(nextBrushSize(size, deltaY)).toBe(next);
  });
});

// A canvas context that records what is drawn.
function recordingContext() {
  const paths = [];
  let current = null;
  return {
    paths,
    globalAlpha: 1,
    beginPath() {
      current = { points: [] };
    },
    moveTo(x, y) {
      current.points.push([x, y]);
    },
    lineTo(x, y) {
      current.points.push([x, y]);
    },
    stroke() {
      paths.push({ ...current, alpha: this.globalAlpha, color: this.strokeStyle, width: this.lineWidth, cap: this.lineCap, join: this.lineJoin });
    },
  };
}

describe('drawing the strokes of one frame', () => {
  const settings = settingsFrom(3, 5, true);
  const stroke = (points, endTime, color, size) => ({ points, startTime: 0, endTime, color, size });
  const line = [{ x: 1, y: 2 }, { x: 3, y: 4 }, { x: 5, y: 6 }];

  it('draws each stroke as one round path at its opacity and removes the expired ones', () => {
    const strokes = [
      stroke(line, 0, '#1e90ff', 7),
      stroke(line, 1000, '#ffffff', 2),
      stroke([{ x: 9, y: 9 }], 1000, '#ffffff', 2),
      stroke(line, null, '#2ed573', 4),
    ];
    const ctx = recordingContext();
    drawStrokes(ctx, strokes, 5600, settings);

    expect(strokes.map((s) => s.color)).toEqual(['#ffffff', '#ffffff', '#2ed573']);
    expect(ctx.paths).toEqual([
      { points: [[1, 2], [3, 4], [5, 6]], alpha: 0.5, color: '#ffffff', width: 2, cap: 'round', join: 'round' },
      { points: [[1, 2], [3, 4], [5, 6]], alpha: 1, color: '#2ed573', width: 4, cap: 'round', join: 'round' },
    ]);
    expect(ctx.globalAlpha).toBe(1);
  });

  it('falls back to the accent colour and 3 px for a stroke without them', () => {
    const ctx = recordingContext();
    drawStrokes(ctx, [stroke(line, null, '', 0)], 0, settings);
    expect(ctx.paths[0]).toMatchObject({ color: '#ff4757', width: 3 });
  });

  it('a one-point stroke is never drawn but still expires', () => {
    const strokes = [stroke([{ x: 1, y: 1 }], 0, '#fff', 3)];
    const ctx = recordingContext();
    drawStrokes(ctx, strokes, 100, settings);
    expect(ctx.paths).toHaveLength(0);
    expect(strokes).toHaveLength(1);
    drawStrokes(ctx, strokes, 5000, settings);
    expect(strokes).toHaveLength(0);
  });
});

describe('a frame changes the picture by age alone', () => {
  const defaults = settingsFrom(3, 5, true);
  const ended = (endTime) => ({ ...createStroke(0, 0, 0, '#ff4757', 3), endTime });
  it.each([
    ['no stroke', [], 10000, defaults, false],
    ['a stroke being drawn', [createStroke(0, 0, 0, '#ff4757', 3)], 10000, defaults, false],
    ['an opaque stroke', [ended(1000)], 5200, defaults, false],
    ['a fading stroke', [ended(1000)], 5201, defaults, true],
    ['an expired stroke', [ended(1000)], 7000, defaults, true],
    ['an old stroke with auto fade off', [ended(1000)], 7000, settingsFrom(3, 5, false), false],
    ['a lifetime of 0 at the instant the stroke ends', [ended(1000)], 1000, settingsFrom(3, 0, true), true],
  ])('%s', (_name, strokes, now, settings, changes) => {
    expect(changesByAge(strokes, now, settings)).toBe(changes);
  });
});
