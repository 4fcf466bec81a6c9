// Strokes of the drawing page: how long they stay, how they fade, how they
// are drawn, and how the wheel changes the brush size.

export const DEFAULT_COLOR = '#ff4757';
export const DEFAULT_SIZE = 3;
export const MIN_BRUSH_SIZE = 1;
export const MAX_BRUSH_SIZE = 50;
const FADE_MS = 800;

// The age at which a finished stroke starts to fade: the last 800 ms of its
// lifetime, or its last fifth when the lifetime is 800 ms or less.
export function fadeStartFor(lifetimeMs) {
  return lifetimeMs > FADE_MS ? lifetimeMs - FADE_MS : lifetimeMs * 0.8;
}

// The settings as __updateSettings takes them: pixels, seconds, flag.
export function settingsFrom(brushSize, lifetimeSeconds, autoFade) {
  const lifetimeMs = lifetimeSeconds * 1000;
  return { size: brushSize, lifetimeMs, fadeStartMs: fadeStartFor(lifetimeMs), fadeEnabled: autoFade };
}

// The answer of get_annotation_settings as the back end writes it.
export function isAnnotationSnapshot(value) {
  return (
    value !== null &&
    typeof value === 'object' &&
    typeof value.brush_size === 'number' &&
    typeof value.stroke_lifetime === 'number' &&
    typeof value.auto_fade === 'boolean'
  );
}

export function createStroke(x, y, now, color, size) {
  return { points: [{ x, y }], startTime: now, endTime: null, color, size };
}

// Opacity of a finished stroke of the given age; 0 once it has expired.
export function opacityAt(age, { lifetimeMs, fadeStartMs, fadeEnabled }) {
  if (!fadeEnabled || age <= fadeStartMs) return 1;
  if (age >= lifetimeMs || lifetimeMs <= fadeStartMs) return 0;
  return Math.max(0, 1 - (age - fadeStartMs) / (lifetimeMs - fadeStartMs));
}

// A stroke being drawn never ages, whatever the lifetime.
export function isExpired(stroke, now, { lifetimeMs, fadeEnabled }) {
  return fadeEnabled && stroke.endTime !== null && now - stroke.endTime >= lifetimeMs;
}

// Whether a frame at `now` shows something else than the frame before it
// without any input: a finished stroke is fading or has expired. An opaque
// stroke looks the same on every frame until its fade begins.
export function changesByAge(strokes, now, settings) {
  if (!settings.fadeEnabled) return false;
  return strokes.some(
    (stroke) =>
      stroke.endTime !== null && (now - stroke.endTime > settings.fadeStartMs || isExpired(stroke, now, settings)),
  );
}

// Draws the strokes that are still alive at `now` and removes the others
// from the list (in place). The context is left at full opacity.
export function drawStrokes(ctx, strokes, now, settings) {
  let kept = 0;
  for (const stroke of strokes) {
    if (isExpired(stroke, now, settings)) continue;
    strokes[kept++] = stroke;
    if (stroke.points.length < 2) continue;
    const age = stroke.endTime === null ? 0 : now - stroke.endTime;
    ctx.globalAlpha = opacityAt(age, settings);
    ctx.strokeStyle = stroke.color || DEFAULT_COLOR;
    ctx.lineWidth = stroke.size || DEFAULT_SIZE;
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    ctx.beginPath();
    ctx.moveTo(stroke.points[0].x, stroke.points[0].y);
    for (let i = 1; i < stroke.points.length; i++) ctx.lineTo(stroke.points[i].x, stroke.points[i].y);
    ctx.stroke();
  }
  strokes.length = kept;
  ctx.globalAlpha = 1;
}

// One wheel step: up (negative vertical movement) grows the brush by one,
// anything else shrinks it, within 1 to 50.
export function nextBrushSize(size, deltaY) {
  const step = deltaY < 0 ? 1 : -1;
  return Math.min(MAX_BRUSH_SIZE, Math.max(MIN_BRUSH_SIZE, size + step));
}

// Both pages block the same browser keys.
export { isBrowserKey } from '../shared/browserKeys.js';
