// The three background scenes: pixel-art hunting scenes drawn at 288 x 176
// and enlarged four times to 1152 x 704. The page shows the part left of
// x = 700 and between y = 98 and 462 (page pixels) fully; the rest fades into
// the mask, so the action sits in the left two thirds.
"use strict";
const { createImage, setPixel, rgba, scaleUp, rng, valueNoise, fbm, ditherPick } = require("./raster");

const W = 288;
const H = 176;
const SCALE = 4;

const HUNTER = [
  ".....##.......",
  "....####......",
  "....####...#..",
  ".....##.....#.",
  "....#####...#.",
  "...#######..##",
  "..###.#########",
  ".##..####...##",
  ".#...####...#.",
  ".....####..#..",
  ".....####.#...",
  "....######....",
  "....##..##....",
  "....##..##....",
  "...##....##...",
  "...##....##...",
  "..##......##..",
  "..##......##..",
  ".##........#..",
  ".###.......##.",
];

const STAG = [
  ".#..#...............",
  ".##.#.#.............",
  "..###.#.............",
  "...####.............",
  "....###.............",
  "....####............",
  "...#####............",
  "....##############..",
  ".....###############",
  ".....##############.",
  "......############..",
  "......##.......##...",
  "......##.......##...",
  "......#.#.....#.#...",
  ".....#...#...#...#..",
  ".....#...#...#...#..",
];

const WOLF = [
  "..............##..",
  ".............####.",
  "##..........######",
  ".##############...",
  "..#############...",
  "..############....",
  "..##.##....##.##..",
  "..#...#....#...#..",
  "..#...#....#...#..",
  ".##..##...##..##..",
];

const BAT = ["#.....#", "##.#.##", ".#####."];

function sprite(image, rows, x0, y0, color, flip = false) {
  const c = rgba(color);
  rows.forEach((row, y) => {
    for (let x = 0; x < row.length; x++) {
      if (row[x] !== "#") continue;
      setPixel(image, flip ? x0 + row.length - 1 - x : x0 + x, y0 + y, c);
    }
  });
}

function paint(image, fn) {
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const color = fn(x, y);
      if (color) setPixel(image, x, y, rgba(color));
    }
  }
}

function glow(image, cx, cy, radius, colors) {
  for (let y = Math.floor(cy - radius); y <= cy + radius; y++) {
    for (let x = Math.floor(cx - radius); x <= cx + radius; x++) {
      const d = Math.hypot(x - cx, y - cy) / radius;
      if (d >= 1) continue;
      const t = 1 - d;
      const pick = ditherPick([null, ...colors], t, x, y);
      if (pick) setPixel(image, x, y, rgba(pick, 150));
    }
  }
}

// Stone field at dusk: a hunter on a ledge draws on a stag across the valley.
function pedra() {
  const image = createImage(W, H);
  const noise = valueNoise(3);
  const sky = ["#1b1f3a", "#2c2f55", "#4b3f6b", "#7c4f6e", "#c0686a", "#f0a070", "#ffd49a"];
  const far = (x) => 70 + 18 * fbm(noise, x / 40, 0.5, 4);
  const mid = (x) => 96 + 22 * fbm(noise, x / 28 + 9, 3.2, 4) - (x < 90 ? 14 : 0);
  paint(image, (x, y) => {
    if (y < far(x)) return ditherPick(sky, Math.min(1, Math.max(0, (y - 10) / 80)), x, y);
    if (y < mid(x)) {
      const t = (y - far(x)) / 30;
      return ditherPick(["#6a5474", "#54445f", "#3f344c"], Math.min(1, t), x, y);
    }
    const rock = fbm(noise, x / 9, y / 7, 3);
    const shade = Math.min(1, (y - mid(x)) / 60 + (rock - 0.5));
    return ditherPick(["#5b5866", "#48465a", "#37364a", "#28273a", "#1b1a2a"], Math.max(0, shade), x, y);
  });
  // The setting sun behind the far hills.
  glow(image, 150, 74, 30, ["#f0a070", "#ffd49a", "#fff1cf"]);
  paint(image, (x, y) => (Math.hypot(x - 150, y - 72) < 9 && y < far(x) ? "#fff1cf" : null));
  // Foreground ledge on the left, where the hunter stands.
  paint(image, (x, y) => {
    const top = 104 + (x / 6) ** 1.4 + 3 * Math.sin(x / 5);
    if (x > 90 || y < top) return null;
    return ditherPick(["#2d2b3d", "#201f2e", "#141320"], Math.min(1, (y - top) / 40), x, y);
  });
  // Boulders on the far slope.
  const random = rng(5);
  for (let i = 0; i < 14; i++) {
    const bx = 95 + random() * 80;
    const by = 96 + random() * 14;
    const r = 2 + random() * 4;
    paint(image, (x, y) => (Math.hypot((x - bx) / 1.4, y - by) < r ? (y < by - r / 3 ? "#7a7688" : "#4d4a5e") : null));
  }
  sprite(image, HUNTER, 38, 92, "#0c0b14");
  sprite(image, STAG, 128, 84, "#221a2b");
  // Rim light on the stag's back.
  for (let x = 132; x < 148; x++) setPixel(image, x, 91, rgba("#c0686a"));
  return scaleUp(image, SCALE);
}

// A cave mouth at night: the hunter by a fire, bats against the moonlit opening.
function caverna() {
  const image = createImage(W, H);
  const noise = valueNoise(7);
  const wall = ["#0e0d12", "#17151d", "#221f29", "#2e2a36", "#3b3644"];
  const opening = (x, y) => ((x - 112) / 64) ** 2 + ((y - 70) / 42) ** 2 + 0.35 * (fbm(noise, x / 12, y / 12, 3) - 0.5) < 1;
  paint(image, (x, y) => {
    if (opening(x, y)) {
      return ditherPick(["#0b1530", "#13254a", "#1f3a66", "#2f5684"], Math.min(1, Math.max(0, (y - 30) / 70)), x, y);
    }
    const rock = fbm(noise, x / 14, y / 10, 4);
    return ditherPick(wall, Math.max(0, Math.min(1, rock * 1.2 - 0.1)), x, y);
  });
  // Moon and stars in the opening.
  const random = rng(9);
  for (let i = 0; i < 40; i++) {
    const sx = Math.floor(50 + random() * 124);
    const sy = Math.floor(30 + random() * 50);
    if (opening(sx, sy)) setPixel(image, sx, sy, rgba(random() < 0.3 ? "#ffffff" : "#9fb4d8"));
  }
  glow(image, 140, 52, 16, ["#2f5684", "#6f8fbf", "#c9d8f0"]);
  paint(image, (x, y) => (Math.hypot(x - 140, y - 52) < 6 && opening(x, y) ? "#eef3ff" : null));
  // Stalactites from the ceiling.
  for (let i = 0; i < 26; i++) {
    const sx = Math.floor(random() * W);
    const len = 8 + random() * 26;
    const half = 2 + random() * 3;
    paint(image, (x, y) => {
      const t = y / len;
      return y < len && Math.abs(x - sx) < half * (1 - t) ? (x < sx ? "#3b3644" : "#17151d") : null;
    });
  }
  // Floor with a still pool that mirrors the opening.
  paint(image, (x, y) => {
    const floor = 116 + 6 * fbm(noise, x / 20, 40, 3);
    if (y < floor) return null;
    const pool = ((x - 118) / 50) ** 2 + ((y - 128) / 7) ** 2 < 1;
    if (pool) return ditherPick(["#0b1530", "#1f3a66", "#2f5684"], ((y + x) % 7) / 7, x, y);
    return ditherPick(["#2e2a36", "#221f29", "#17151d", "#0e0d12"], Math.min(1, (y - floor) / 40), x, y);
  });
  // The fire and its warm light.
  glow(image, 58, 116, 34, ["#3a1d12", "#7a3517", "#c2571c"]);
  paint(image, (x, y) => {
    const dx = x - 58;
    const dy = y - 112;
    if (dy < -8 || dy > 4 || Math.abs(dx) > 4 + dy / 2) return null;
    return ditherPick(["#ffef9a", "#ffb347", "#e8641c", "#9a2a10"], Math.min(1, Math.abs(dx) / 5 + Math.max(0, -dy) / 10), x, y);
  });
  for (let x = 50; x < 67; x++) setPixel(image, x, 117, rgba("#3b2416"));
  sprite(image, HUNTER, 70, 98, "#07060a", true);
  sprite(image, BAT, 96, 48, "#05050a");
  sprite(image, BAT, 128, 62, "#05050a");
  sprite(image, BAT, 152, 44, "#05050a");
  return scaleUp(image, SCALE);
}

// A marble hall in ruins: columns, a tiled floor and a wolf at bay.
function marmore() {
  const image = createImage(W, H);
  const noise = valueNoise(11);
  const horizon = 96;
  paint(image, (x, y) => {
    if (y < horizon) {
      const vein = fbm(noise, x / 18, y / 6, 4);
      const t = Math.min(1, Math.max(0, (y - 20) / 90 + (vein - 0.5) * 0.6));
      return ditherPick(["#e9e4dc", "#d6d0c6", "#bdb6ab", "#9c958c", "#7a746d"], 1 - t, x, y);
    }
    // Floor tiles in perspective, converging on x = 120.
    const depth = (y - horizon + 1) / (H - horizon);
    // The farthest rows blur into one dim band rather than alias.
    if (depth < 0.1) return ditherPick(["#8a847c", "#6e6962", "#55514c"], depth * 10, x, y);
    const u = (x - 120) / (depth * 40 + 2);
    const v = 1 / depth;
    const checker = (Math.floor(u) + Math.floor(v * 3)) & 1;
    const vein = fbm(noise, x / 10, y / 4, 3);
    const base = checker ? ["#d9d3c9", "#c3bcb1", "#a59e94"] : ["#4a4652", "#3b3843", "#2c2a33"];
    return ditherPick(base, Math.min(1, Math.max(0, 1 - depth + (vein - 0.5) * 0.5)), x, y);
  });
  // Light shafts from high windows.
  for (const cx of [60, 128]) {
    paint(image, (x, y) => {
      const w = 8 + y * 0.12;
      const dx = x - cx - y * 0.35;
      if (Math.abs(dx) > w || y > horizon + 40) return null;
      const threshold = ((x * 7 + y * 13) % 16) / 16;
      return 0.35 * (1 - Math.abs(dx) / w) > threshold ? "#fff7e6" : null;
    });
  }
  // Columns with fluting and a dark gap between them.
  for (const [cx, width] of [
    [16, 16],
    [90, 14],
    [166, 14],
    [236, 16],
  ]) {
    paint(image, (x, y) => {
      if (x < cx || x >= cx + width || y > horizon + 8) return null;
      if (y < 10) return "#bdb6ab";
      const col = x - cx;
      if (y < 16 || y > horizon + 2) return col === 0 || col === width - 1 ? "#7a746d" : "#e9e4dc";
      const flute = col % 4 === 0 ? "#9c958c" : col < width / 2 ? "#f2eee8" : "#c3bcb1";
      return col === width - 1 ? "#7a746d" : flute;
    });
  }
  // Shadowed archway in the back wall.
  paint(image, (x, y) => {
    const inArch = x > 112 && x < 150 && y > 40 && y < horizon && (y > 58 || Math.hypot(x - 131, y - 58) < 19);
    return inArch ? ditherPick(["#2a2730", "#1c1a21", "#121016"], Math.min(1, (y - 40) / 40), x, y) : null;
  });
  sprite(image, HUNTER, 52, 96, "#141118");
  sprite(image, WOLF, 116, 104, "#17141b", true);
  for (let x = 118; x < 132; x++) setPixel(image, x, 106, rgba("#8d8478"));
  return scaleUp(image, SCALE);
}

module.exports = { pedra, caverna, marmore };
