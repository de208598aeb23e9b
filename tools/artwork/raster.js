// RGBA raster helpers shared by the artwork generators.
"use strict";

function createImage(width, height) {
  return { width, height, data: new Uint8Array(width * height * 4) };
}

function hex(color) {
  const c = color.replace("#", "");
  return [parseInt(c.slice(0, 2), 16), parseInt(c.slice(2, 4), 16), parseInt(c.slice(4, 6), 16), 255];
}

function rgba(color, alpha = 255) {
  if (Array.isArray(color)) return color.length === 4 ? color : [...color, alpha];
  const c = hex(color);
  c[3] = alpha;
  return c;
}

function setPixel(image, x, y, color) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) return;
  const i = (y * image.width + x) * 4;
  const [r, g, b, a] = color;
  if (a === 255 || image.data[i + 3] === 0) {
    image.data[i] = r;
    image.data[i + 1] = g;
    image.data[i + 2] = b;
    image.data[i + 3] = a;
    return;
  }
  const t = a / 255;
  image.data[i] = Math.round(r * t + image.data[i] * (1 - t));
  image.data[i + 1] = Math.round(g * t + image.data[i + 1] * (1 - t));
  image.data[i + 2] = Math.round(b * t + image.data[i + 2] * (1 - t));
  image.data[i + 3] = Math.max(a, image.data[i + 3]);
}

function getPixel(image, x, y) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) return [0, 0, 0, 0];
  const i = (y * image.width + x) * 4;
  return [image.data[i], image.data[i + 1], image.data[i + 2], image.data[i + 3]];
}

function fillRect(image, x0, y0, w, h, color) {
  for (let y = y0; y < y0 + h; y++) for (let x = x0; x < x0 + w; x++) setPixel(image, x, y, color);
}

// Nearest-neighbour upscale by an integer factor: pixel art stays sharp.
function scaleUp(image, factor) {
  const out = createImage(image.width * factor, image.height * factor);
  for (let y = 0; y < out.height; y++) {
    for (let x = 0; x < out.width; x++) {
      const si = (Math.floor(y / factor) * image.width + Math.floor(x / factor)) * 4;
      const di = (y * out.width + x) * 4;
      out.data[di] = image.data[si];
      out.data[di + 1] = image.data[si + 1];
      out.data[di + 2] = image.data[si + 2];
      out.data[di + 3] = image.data[si + 3];
    }
  }
  return out;
}

// Copies src onto dst at (ox, oy), blending by alpha.
function blit(dst, src, ox, oy) {
  for (let y = 0; y < src.height; y++) {
    for (let x = 0; x < src.width; x++) {
      const p = getPixel(src, x, y);
      if (p[3] > 0) setPixel(dst, ox + x, oy + y, p);
    }
  }
}

// Deterministic pseudo-random numbers (mulberry32), so every run draws the same art.
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Smooth value noise on a lattice, 0..1.
function valueNoise(seed) {
  const hash = (x, y) => {
    let h = (x * 374761393 + y * 668265263 + seed * 982451653) | 0;
    h = Math.imul(h ^ (h >>> 13), 1274126177);
    return ((h ^ (h >>> 16)) >>> 0) / 4294967296;
  };
  const smooth = (t) => t * t * (3 - 2 * t);
  return (x, y) => {
    const xi = Math.floor(x);
    const yi = Math.floor(y);
    const tx = smooth(x - xi);
    const ty = smooth(y - yi);
    const a = hash(xi, yi);
    const b = hash(xi + 1, yi);
    const c = hash(xi, yi + 1);
    const d = hash(xi + 1, yi + 1);
    return a + (b - a) * tx + (c - a) * ty + (a - b - c + d) * tx * ty;
  };
}

function fbm(noise, x, y, octaves = 4) {
  let sum = 0;
  let amp = 0.5;
  let freq = 1;
  let norm = 0;
  for (let i = 0; i < octaves; i++) {
    sum += amp * noise(x * freq, y * freq);
    norm += amp;
    amp *= 0.5;
    freq *= 2;
  }
  return sum / norm;
}

const BAYER4 = [0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5];

// Ordered dither between palette steps: t in 0..1 picks among colours with hard steps.
function ditherPick(colors, t, x, y) {
  const n = colors.length - 1;
  const v = Math.min(n, Math.max(0, t * n));
  const base = Math.floor(v);
  const frac = v - base;
  const threshold = (BAYER4[(y & 3) * 4 + (x & 3)] + 0.5) / 16;
  return colors[Math.min(n, frac > threshold ? base + 1 : base)];
}

module.exports = {
  createImage,
  hex,
  rgba,
  setPixel,
  getPixel,
  fillRect,
  scaleUp,
  blit,
  rng,
  valueNoise,
  fbm,
  ditherPick,
};
