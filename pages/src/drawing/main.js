// The drawing page: freehand strokes on a full-window canvas that fade away
// after their lifetime, a brush-size indicator for Ctrl/Meta + wheel, and
// the page functions that the back end's scripts call.
import { emit, invoke, listen } from '../api/index.js';
import {
  DEFAULT_COLOR,
  DEFAULT_SIZE,
  changesByAge,
  createStroke,
  drawStrokes,
  isAnnotationSnapshot,
  isBrowserKey,
  nextBrushSize,
  settingsFrom,
} from './strokes.js';

const INDICATOR_MS = 1000;

const canvas = document.getElementById('drawingCanvas');
const ctx = canvas.getContext('2d');
const sizeIndicator = document.getElementById('sizeIndicator');
const progressBar = document.getElementById('progressBar');

const strokes = [];
let currentStroke = null;
let isDrawing = false;
let currentColor = DEFAULT_COLOR;
let currentSize = DEFAULT_SIZE;
let lifetimeMs = 5000;
let fadeStartMs = 4200;
let fadeEnabled = true;
let hideIndicatorTimer = null;
let settingsFromScript = false;
// The canvas no longer shows what the next frame would draw: a point was
// added, the list was cleared, the settings changed or the bitmap was emptied.
let canvasStale = true;

const now = () => performance.now();

function resizeCanvas() {
  canvas.width = window.innerWidth;
  canvas.height = window.innerHeight;
  canvasStale = true;
}

function applySettings(brushSize, lifetimeSeconds, autoFade) {
  const settings = settingsFrom(brushSize, lifetimeSeconds, autoFade);
  currentSize = settings.size;
  lifetimeMs = settings.lifetimeMs;
  fadeStartMs = settings.fadeStartMs;
  fadeEnabled = settings.fadeEnabled;
  canvasStale = true;
}

function clearAllStrokes() {
  strokes.length = 0;
  ctx.clearRect(0, 0, canvas.width, canvas.height);
}

function endStroke() {
  if (currentStroke) currentStroke.endTime = now();
}

// Every frame works out what the canvas should show, but touches it only
// when that differs from what it holds: an idle layer (no stroke, or only
// opaque ones) costs the compositor nothing.
function renderFrame() {
  const t = now();
  const settings = { lifetimeMs, fadeStartMs, fadeEnabled };
  if (canvasStale || changesByAge(strokes, t, settings)) {
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    drawStrokes(ctx, strokes, t, settings);
    canvasStale = false;
  }
  requestAnimationFrame(renderFrame);
}

function handleBrushWheel(event) {
  if (!event.ctrlKey && !event.metaKey) return;
  event.preventDefault();
  const size = nextBrushSize(currentSize, event.deltaY);
  const changed = size !== currentSize;
  currentSize = size;
  if (changed) emit('brush-size-changed', { size }).catch((err) => console.error(err));
  progressBar.style.width = `${currentSize * 2}%`;
  sizeIndicator.classList.remove('hidden');
  clearTimeout(hideIndicatorTimer);
  hideIndicatorTimer = setTimeout(() => {
    hideIndicatorTimer = null;
    sizeIndicator.classList.add('hidden');
  }, INDICATOR_MS);
}

canvas.addEventListener('mousedown', (event) => {
  endStroke();
  isDrawing = true;
  currentStroke = createStroke(event.clientX, event.clientY, now(), currentColor, currentSize);
  strokes.push(currentStroke);
  canvasStale = true;
});
canvas.addEventListener('mousemove', (event) => {
  if (!isDrawing || !currentStroke) return;
  currentStroke.points.push({ x: event.clientX, y: event.clientY });
  // After a clear the stroke being drawn is no longer shown.
  if (strokes.includes(currentStroke)) canvasStale = true;
});
const finishStroke = () => {
  endStroke();
  isDrawing = false;
  currentStroke = null;
};
canvas.addEventListener('mouseup', finishStroke);
canvas.addEventListener('mouseleave', finishStroke);

window.addEventListener('resize', resizeCanvas);
window.addEventListener('wheel', handleBrushWheel, { passive: false });

document.addEventListener('contextmenu', (event) => event.preventDefault());
document.addEventListener('keydown', (event) => {
  if (isBrowserKey(event)) event.preventDefault();
});
document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape') invoke('close_drawing_overlay').catch(() => {});
});

window.__clearAllStrokes = clearAllStrokes;
window.__setColor = (color) => {
  currentColor = color;
  canvasStale = true;
};
window.__updateSettings = (brushSize, lifetimeSeconds, autoFade) => {
  settingsFromScript = true;
  applySettings(brushSize, lifetimeSeconds, autoFade);
};

listen('clear-drawing', clearAllStrokes).catch((err) => console.error(err));

// Settings that a script delivered while the answer was on its way are newer.
// An answer that is not a snapshot keeps the settings the page has.
invoke('get_annotation_settings').then((snapshot) => {
  if (!isAnnotationSnapshot(snapshot)) {
    console.error('get_annotation_settings: not a settings snapshot:', JSON.stringify(snapshot));
    return;
  }
  if (!settingsFromScript) applySettings(snapshot.brush_size, snapshot.stroke_lifetime, snapshot.auto_fade);
}, (err) => console.error(err));

document.body.style.cursor = 'var(--pencil-cursor)';
resizeCanvas();
requestAnimationFrame(renderFrame);
