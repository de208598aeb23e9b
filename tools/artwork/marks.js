// The word marks (PNG) and the brand marks (SVG), drawn on the glyph grid.
"use strict";
const { metalPiece, bitmapMask, SILVER, GOLD, OUTLINE } = require("./metal");
const { layoutWord } = require("./glyphs");
const { createImage, scaleUp, blit, getPixel, rng } = require("./raster");

// The word "TALMOR" in brushed silver, scaled by the largest integer that fits
// and centred in a transparent canvas of the asked size.
function wordMark(width, height) {
  const word = layoutWord("TALMOR");
  const piece = metalPiece(word.width, word.height, bitmapMask(word.rows));
  brush(piece, 7);
  const scale = Math.max(1, Math.min(Math.floor(width / word.width), Math.floor(height / word.height)));
  const big = scaleUp(piece, scale);
  const out = createImage(width, height);
  blit(out, big, Math.floor((width - big.width) / 2), Math.floor((height - big.height) / 2));
  return out;
}

// Brushed metal: a few lit and dimmed pixels along the rows.
function brush(image, seed) {
  const random = rng(seed);
  for (let y = 0; y < image.height; y++) {
    for (let x = 0; x < image.width; x++) {
      const i = (y * image.width + x) * 4;
      if (image.data[i + 3] === 0 || image.data[i] < 0x40) continue;
      const r = random();
      const shift = r < 0.12 ? 14 : r > 0.9 ? -14 : 0;
      for (let c = 0; c < 3; c++) image.data[i + c] = Math.max(0, Math.min(255, image.data[i + c] + shift));
    }
  }
}

// A pixel image as SVG: one rect per horizontal run of one colour.
function toSvg(image, width, height, scale, title) {
  const ox = Math.floor((width - image.width * scale) / 2);
  const oy = Math.floor((height - image.height * scale) / 2);
  const parts = [];
  for (let y = 0; y < image.height; y++) {
    let x = 0;
    while (x < image.width) {
      const p = getPixel(image, x, y);
      let run = 1;
      while (x + run < image.width && getPixel(image, x + run, y).join() === p.join()) run++;
      if (p[3] > 0) {
        const fill = `#${p.slice(0, 3).map((v) => v.toString(16).padStart(2, "0")).join("")}`;
        const opacity = p[3] < 255 ? ` fill-opacity="${(p[3] / 255).toFixed(3)}"` : "";
        parts.push(`<rect x="${ox + x * scale}" y="${oy + y * scale}" width="${run * scale}" height="${scale}" fill="${fill}"${opacity}/>`);
      }
      x += run;
    }
  }
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}" shape-rendering="crispEdges">\n` +
    `<title>${title}</title>\n${parts.join("\n")}\n</svg>\n`
  );
}

function vornGold() {
  const word = layoutWord("VORN");
  const piece = metalPiece(word.width, word.height, bitmapMask(word.rows), { palette: GOLD });
  brush(piece, 11);
  const scale = Math.min(Math.floor(619 / word.width), Math.floor(304 / word.height));
  return toSvg(piece, 619, 304, scale, "Vorn");
}

function vornInitial() {
  const word = layoutWord("V");
  return { word, piece: metalPiece(word.width, word.height, bitmapMask(word.rows), { palette: SILVER }) };
}

function vornSilver() {
  const { word, piece } = vornInitial();
  brush(piece, 13);
  const scale = Math.min(Math.floor(293 / word.width), Math.floor(357 / word.height));
  return toSvg(piece, 293, 357, scale, "Vorn");
}

// The initial on a stone plate with a stepped silver rim.
function vornOnStonePlate() {
  const W = 14;
  const H = 16;
  const plate = createImage(W, H);
  const random = rng(17);
  const stone = ["#4a4d52", "#55585e", "#3f4247", "#5f636a"];
  const cut = (x, y) => {
    const cx = Math.min(x, W - 1 - x);
    const cy = Math.min(y, H - 1 - y);
    return cx + cy < 1 || (cx === 0 && cy === 1) || (cx === 1 && cy === 0);
  };
  const rim = ["#ffffff", "#e1e7ef", "#b3bfcd", "#7f8ca0"];
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      if (cut(x, y)) continue;
      const edge = x === 0 || y === 0 || x === W - 1 || y === H - 1 || cut(x - 1, y) || cut(x + 1, y) || cut(x, y - 1) || cut(x, y + 1);
      const i = (y * W + x) * 4;
      const color = edge ? rim[Math.min(3, Math.floor((y / H) * 4))] : stone[Math.floor(random() * stone.length)];
      const c = color.match(/[0-9a-f]{2}/g).map((h) => parseInt(h, 16));
      plate.data.set([...c, 255], i);
    }
  }
  const scale = 3;
  const big = scaleUp(plate, scale);
  const piece = scaleUp(vornInitial().piece, 2);
  blit(big, piece, Math.floor((big.width - piece.width) / 2), Math.floor((big.height - piece.height) / 2));
  // Outline ink between rim and field, for the engraved look.
  for (let x = scale; x < big.width - scale; x++) {
    const i = (scale * big.width + x) * 4;
    if (big.data[i + 3] && big.data[i] < 0x70) big.data.set([...OUTLINE.match(/[0-9a-f]{2}/g).map((h) => parseInt(h, 16)), 255], i);
  }
  const fit = Math.min(Math.floor(401 / big.width), Math.floor(455 / big.height));
  return toSvg(big, 401, 455, fit, "Vorn");
}

module.exports = { wordMark, vornGold, vornSilver, vornOnStonePlate };
