// Drawing of the height map (with axes and colour bar) and of the newest
// profile on canvases, in the canvas's device pixels.

const FONT_PX = 12;
const INK = "#1d232a";
const MUTED = "#5b6673";
const GRID = "#e3e7eb";

// Margins around the map in CSS pixels: axis labels left and below, the
// colour bar right.
export const MAP_MARGIN = { left: 64, right: 96, top: 12, bottom: 44 };
export const LINE_MARGIN = { top: 10, bottom: 40 };

export function niceTicks(low, high, count = 6) {
  if (!(high > low)) return [low];
  const raw = (high - low) / count;
  const power = Math.pow(10, Math.floor(Math.log10(raw)));
  const step = [1, 2, 2.5, 5, 10].map((m) => m * power).find((s) => s >= raw) || raw;
  const ticks = [];
  for (let t = Math.ceil(low / step) * step; t <= high + step * 1e-9; t += step) {
    ticks.push(Math.abs(t) < step * 1e-9 ? 0 : t);
  }
  return ticks;
}

function label(value, ticks) {
  const step = ticks.length > 1 ? Math.abs(ticks[1] - ticks[0]) : Math.abs(value) || 1;
  const digits = Math.max(0, Math.min(4, -Math.floor(Math.log10(step) + 1e-9)));
  return value.toFixed(digits);
}

export function fitCanvas(canvas) {
  const ratio = window.devicePixelRatio || 1;
  const width = Math.max(1, Math.round(canvas.clientWidth * ratio));
  const height = Math.max(1, Math.round(canvas.clientHeight * ratio));
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  return ratio;
}

// The box the map may fill, in device pixels.
export function mapBox(canvas) {
  const ratio = fitCanvas(canvas);
  const m = MAP_MARGIN;
  return {
    ratio,
    left: m.left * ratio, top: m.top * ratio,
    width: Math.max(1, canvas.width - (m.left + m.right) * ratio),
    height: Math.max(1, canvas.height - (m.top + m.bottom) * ratio),
  };
}

function axisNames(frame) {
  return frame.unit === "mm"
    ? { x: "x [mm]", y: "y [mm] (transport)", z: "height z [mm]" }
    : { x: "column", y: "profile", z: "height [raw]" };
}

// Maps raw values to colours: 0 is invalid, the rest spread over the
// colour map between the frame's lowest and highest valid value.
function paint(frame, values, colormap, invalid) {
  const pixels = new Uint8ClampedArray(values.length * 4);
  const [zLow, zHigh] = frame.z_range || [0, 1];
  const vLow = (zLow - frame.z0) / frame.z_step;
  const vSpan = Math.max((zHigh - zLow) / frame.z_step, 1e-9);
  const top = colormap.length - 1;
  for (let i = 0; i < values.length; i++) {
    const v = values[i];
    const colour = v === 0 ? invalid
      : colormap[Math.max(0, Math.min(top, Math.round(((v - vLow) / vSpan) * top)))];
    pixels[i * 4] = colour[0];
    pixels[i * 4 + 1] = colour[1];
    pixels[i * 4 + 2] = colour[2];
    pixels[i * 4 + 3] = 255;
  }
  return pixels;
}

// Draws the map; returns the horizontal mapping of x to canvas pixels, for
// the profile plot below it to line up.
export function drawMap(canvas, frame, values, colormap, invalid) {
  const box = mapBox(canvas);
  const g = canvas.getContext("2d");
  const r = box.ratio;
  g.setTransform(1, 0, 0, 1, 0, 0);
  g.clearRect(0, 0, canvas.width, canvas.height);
  const [x0, x1] = frame.x_range;
  const [y0, y1] = frame.y_range;
  const scale = Math.min(box.width / (x1 - x0), box.height / (y1 - y0));
  const w = (x1 - x0) * scale;
  const h = (y1 - y0) * scale;
  const left = box.left;
  const top = box.top;

  const tile = document.createElement("canvas");
  tile.width = frame.cols;
  tile.height = frame.rows;
  tile.getContext("2d").putImageData(
    new ImageData(paint(frame, values, colormap, invalid), frame.cols, frame.rows), 0, 0);
  g.imageSmoothingEnabled = false;
  g.drawImage(tile, left, top, w, h);
  g.strokeStyle = INK;
  g.lineWidth = r;
  g.strokeRect(left, top, w, h);

  const names = axisNames(frame);
  g.font = `${FONT_PX * r}px system-ui, sans-serif`;
  g.fillStyle = INK;
  // x below, y left (profile 0 at the top, as the image is taken).
  const xTicks = niceTicks(x0, x1, Math.max(2, Math.floor(w / (80 * r))));
  g.textAlign = "center";
  g.textBaseline = "top";
  for (const t of xTicks) {
    const px = left + (t - x0) * scale;
    g.fillRect(px, top + h, r, 4 * r);
    g.fillText(label(t, xTicks), px, top + h + 6 * r);
  }
  g.fillText(names.x, left + w / 2, top + h + 24 * r);
  const yTicks = niceTicks(y0, y1, Math.max(2, Math.floor(h / (50 * r))));
  g.textAlign = "right";
  g.textBaseline = "middle";
  for (const t of yTicks) {
    const py = top + (t - y0) * scale;
    g.fillRect(left - 4 * r, py, 4 * r, r);
    g.fillText(label(t, yTicks), left - 6 * r, py);
  }
  g.save();
  g.translate(14 * r, top + h / 2);
  g.rotate(-Math.PI / 2);
  g.textAlign = "center";
  g.fillText(names.y, 0, 0);
  g.restore();

  drawColourBar(g, frame, colormap, invalid, left + w + 14 * r, top, Math.min(h, 360 * r), r, names.z);
  return { x0, scale, left, right: left + w };
}

function drawColourBar(g, frame, colormap, invalid, left, top, height, r, name) {
  const width = 14 * r;
  const barHeight = Math.max(20 * r, height - 30 * r);
  for (let i = 0; i < barHeight; i++) {
    const c = colormap[Math.round((1 - i / barHeight) * (colormap.length - 1))];
    g.fillStyle = `rgb(${c[0]},${c[1]},${c[2]})`;
    g.fillRect(left, top + i, width, 1.5);
  }
  g.strokeStyle = INK;
  g.strokeRect(left, top, width, barHeight);
  g.fillStyle = INK;
  g.textAlign = "left";
  g.textBaseline = "middle";
  if (frame.z_range) {
    const [low, high] = frame.z_range;
    const ticks = high > low ? niceTicks(low, high, 5) : [low];
    for (const t of ticks) {
      const py = high > low ? top + (1 - (t - low) / (high - low)) * barHeight : top + barHeight / 2;
      g.fillRect(left + width, py, 4 * r, r);
      g.fillText(label(t, ticks), left + width + 6 * r, py);
    }
  }
  g.fillStyle = `rgb(${invalid[0]},${invalid[1]},${invalid[2]})`;
  g.fillRect(left, top + barHeight + 10 * r, width, 12 * r);
  g.strokeRect(left, top + barHeight + 10 * r, width, 12 * r);
  g.fillStyle = INK;
  g.fillText("invalid", left + width + 6 * r, top + barHeight + 16 * r);
  g.save();
  g.translate(left + width + 56 * r, top + barHeight / 2);
  g.rotate(Math.PI / 2);
  g.textAlign = "center";
  g.fillStyle = MUTED;
  g.fillText(name, 0, 0);
  g.restore();
}

// The newest profile: height over x, gaps where points are invalid.
export function drawProfile(canvas, frame, values, across) {
  const r = fitCanvas(canvas);
  const g = canvas.getContext("2d");
  g.setTransform(1, 0, 0, 1, 0, 0);
  g.clearRect(0, 0, canvas.width, canvas.height);
  const names = axisNames(frame);
  const [lx0, lx1] = frame.line_x;
  const left = across ? across.left : MAP_MARGIN.left * r;
  const right = across ? across.right : canvas.width - MAP_MARGIN.right * r;
  const xScale = across ? across.scale : (right - left) / Math.max(lx1 - lx0, 1e-9);
  const xOrigin = across ? across.x0 : lx0;
  const top = LINE_MARGIN.top * r;
  const bottom = canvas.height - LINE_MARGIN.bottom * r;
  let low = Infinity;
  let high = -Infinity;
  for (const v of values) {
    if (v !== 0) {
      const z = frame.z0 + v * frame.z_step;
      low = Math.min(low, z);
      high = Math.max(high, z);
    }
  }
  g.font = `${FONT_PX * r}px system-ui, sans-serif`;
  g.strokeStyle = INK;
  g.lineWidth = r;
  g.strokeRect(left, top, right - left, bottom - top);
  g.fillStyle = INK;
  g.textAlign = "center";
  g.textBaseline = "top";
  const xTicks = niceTicks(xOrigin, xOrigin + (right - left) / xScale,
                           Math.max(2, Math.floor((right - left) / (80 * r))));
  for (const t of xTicks) {
    const px = left + (t - xOrigin) * xScale;
    g.fillRect(px, bottom, r, 4 * r);
    g.fillText(label(t, xTicks), px, bottom + 6 * r);
  }
  g.fillText(`${names.x}  ·  newest profile`, (left + right) / 2, bottom + 22 * r);
  if (!(high >= low)) {
    g.textBaseline = "middle";
    g.fillStyle = MUTED;
    g.fillText("no valid point in the newest profile", (left + right) / 2, (top + bottom) / 2);
    return;
  }
  const pad = Math.max((high - low) * 0.08, frame.z_step);
  low -= pad;
  high += pad;
  const yScale = (bottom - top) / (high - low);
  const zTicks = niceTicks(low, high, Math.max(2, Math.floor((bottom - top) / (30 * r))));
  g.textAlign = "right";
  g.textBaseline = "middle";
  for (const t of zTicks) {
    const py = bottom - (t - low) * yScale;
    g.fillStyle = GRID;
    g.fillRect(left + r, py, right - left - 2 * r, r);
    g.fillStyle = INK;
    g.fillText(label(t, zTicks), left - 6 * r, py);
  }
  g.save();
  g.translate(14 * r, (top + bottom) / 2);
  g.rotate(-Math.PI / 2);
  g.textAlign = "center";
  g.fillText(frame.unit === "mm" ? "z [mm]" : "raw", 0, 0);
  g.restore();

  g.strokeStyle = "#2c728e";
  g.lineWidth = 1.5 * r;
  g.beginPath();
  const step = values.length > 1 ? (lx1 - lx0) / (values.length - 1) : 0;
  let drawing = false;
  for (let i = 0; i < values.length; i++) {
    if (values[i] === 0) {
      drawing = false;
      continue;
    }
    const px = left + (lx0 + i * step - xOrigin) * xScale;
    const py = bottom - (frame.z0 + values[i] * frame.z_step - low) * yScale;
    if (drawing) g.lineTo(px, py);
    else g.moveTo(px, py);
    drawing = true;
  }
  g.stroke();
}
