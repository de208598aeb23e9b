// The parchment texture and the application icon.
"use strict";
const { metalPiece } = require("./metal");
const { createImage, setPixel, rgba, scaleUp, blit, valueNoise, fbm, ditherPick } = require("./raster");

// 615 x 615: a parchment sheet with a stepped frame, drawn at 123 x 123 and
// enlarged five times.
function parchment() {
  const N = 123;
  const image = createImage(N, N);
  const noise = valueNoise(21);
  const paper = ["#f0dfb8", "#e4cc9d", "#d6b985", "#c4a26c", "#a9875a"];
  for (let y = 0; y < N; y++) {
    for (let x = 0; x < N; x++) {
      const edge = Math.min(x, y, N - 1 - x, N - 1 - y);
      const vignette = Math.max(0, 1 - edge / 22);
      const t = Math.min(1, fbm(noise, x / 16, y / 16, 4) * 0.9 + vignette * 0.55 - 0.15);
      setPixel(image, x, y, rgba(ditherPick(paper, Math.max(0, t), x, y)));
    }
  }
  const ink = rgba("#5a3b1c");
  const light = rgba("#f6e9c8");
  const frame = (inset, color) => {
    for (let i = inset + 3; i < N - inset - 3; i++) {
      setPixel(image, i, inset, color);
      setPixel(image, i, N - 1 - inset, color);
      setPixel(image, inset, i, color);
      setPixel(image, N - 1 - inset, i, color);
    }
    // Stepped corners.
    for (const [cx, cy, sx, sy] of [
      [inset, inset, 1, 1],
      [N - 1 - inset, inset, -1, 1],
      [inset, N - 1 - inset, 1, -1],
      [N - 1 - inset, N - 1 - inset, -1, -1],
    ]) {
      setPixel(image, cx + sx * 1, cy + sy * 2, color);
      setPixel(image, cx + sx * 1, cy + sy * 3, color);
      setPixel(image, cx + sx * 2, cy + sy * 1, color);
      setPixel(image, cx + sx * 3, cy + sy * 1, color);
      setPixel(image, cx + sx * 2, cy + sy * 2, color);
    }
  };
  frame(6, ink);
  frame(7, light);
  frame(9, ink);
  // Corner studs.
  for (const [x, y] of [
    [12, 12],
    [N - 15, 12],
    [12, N - 15],
    [N - 15, N - 15],
  ]) {
    for (let dy = 0; dy < 3; dy++) for (let dx = 0; dx < 3; dx++) setPixel(image, x + dx, y + dy, dx + dy < 2 ? light : ink);
  }
  return scaleUp(image, 5);
}

// One square image of the application icon: a silver "T" on a dark plate with
// a stepped silver rim, drawn for the given size.
function appIcon(size) {
  const image = createImage(size, size);
  const u = (v) => (v + 0.5) / size;
  const step = Math.max(1, Math.round(size / 16));
  const rim = Math.max(1, Math.round(size / 20));
  const inPlate = (x, y) => {
    const cx = Math.min(x, size - 1 - x);
    const cy = Math.min(y, size - 1 - y);
    // Two pixel steps at each corner, like the page's plates.
    return !(cx < step && cy < 2 * step) && !(cx < 2 * step && cy < step);
  };
  const rimColors = ["#ffffff", "#e1e7ef", "#b3bfcd", "#7f8ca0"];
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      if (!inPlate(x, y)) continue;
      const inner = inPlate(x - rim, y) && inPlate(x + rim, y) && inPlate(x, y - rim) && inPlate(x, y + rim) &&
        x >= rim && y >= rim && x < size - rim && y < size - rim;
      const color = inner ? (u(y) < 0.5 ? "#17181a" : "#0c0c0e") : rimColors[Math.min(3, Math.floor(u(y) * 4))];
      setPixel(image, x, y, rgba(color));
    }
  }
  const letter = metalPiece(size, size, (x, y) => {
    const px = u(x);
    const py = u(y);
    const bar = py >= 0.2 && py < 0.38 && px >= 0.2 && px < 0.8;
    const stem = py >= 0.2 && py < 0.82 && px >= 0.41 && px < 0.59;
    return bar || stem;
  });
  blit(image, letter, 0, 0);
  return image;
}

module.exports = { parchment, appIcon };
