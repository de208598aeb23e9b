// Silver metal pieces: a shape mask shaded in hard steps with a dark outline,
// the look of every icon and of the word marks.
"use strict";
const { createImage, setPixel, rgba } = require("./raster");

const SILVER = ["#ffffff", "#e1e7ef", "#b3bfcd", "#7f8ca0", "#5d6676"];
const GOLD = ["#fff2b0", "#ffd45e", "#e0a93a", "#a8741f", "#6e4a14"];
const OUTLINE = "#160d07";
const ENGRAVE = "#2a2f38";

// inside(x, y) and detail(x, y) are called with integer pixel coordinates.
// Returns an image of width x height with transparent background.
function metalPiece(width, height, inside, options = {}) {
  const palette = (options.palette || SILVER).map((c) => rgba(c));
  const detail = options.detail || (() => false);
  const outline = rgba(options.outline || OUTLINE);
  const engrave = rgba(options.engrave || ENGRAVE);
  const isIn = (x, y) => x >= 0 && y >= 0 && x < width && y < height && inside(x, y);

  let top = height;
  let bottom = -1;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      if (isIn(x, y)) {
        top = Math.min(top, y);
        bottom = Math.max(bottom, y);
      }
    }
  }
  const span = Math.max(1, bottom - top + 1);
  const image = createImage(width, height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      if (isIn(x, y)) {
        if (detail(x, y)) {
          setPixel(image, x, y, engrave);
          continue;
        }
        const t = (y - top) / span;
        let tone = t < 0.3 ? 0 : t < 0.55 ? 1 : t < 0.8 ? 2 : 3;
        const litEdge = !isIn(x - 1, y) || !isIn(x, y - 1) || detail(x + 1, y) || detail(x, y + 1);
        const shadeEdge = !isIn(x + 1, y) || !isIn(x, y + 1) || detail(x - 1, y) || detail(x, y - 1);
        if (shadeEdge) tone = Math.min(4, tone + 1);
        else if (litEdge) tone = Math.max(0, tone - 1);
        setPixel(image, x, y, palette[tone]);
      } else {
        let near = false;
        for (let dy = -1; dy <= 1 && !near; dy++) {
          for (let dx = -1; dx <= 1 && !near; dx++) near = isIn(x + dx, y + dy);
        }
        if (near) setPixel(image, x, y, outline);
      }
    }
  }
  return image;
}

// Turns rows of "#" and "." into a mask function.
function bitmapMask(rows) {
  return (x, y) => y >= 0 && y < rows.length && x >= 0 && x < rows[y].length && rows[y][x] === "#";
}

module.exports = { metalPiece, bitmapMask, SILVER, GOLD, OUTLINE };
