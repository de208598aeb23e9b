// A blocky 7 x 11 capital alphabet for the word marks, two-pixel strokes.
"use strict";

const GLYPHS = {
  T: ["#######", "#######", "..###..", "..###..", "..###..", "..###..", "..###..", "..###..", "..###..", "..###..", "..###.."],
  A: ["..###..", ".#####.", "##...##", "##...##", "##...##", "#######", "#######", "##...##", "##...##", "##...##", "##...##"],
  L: ["##.....", "##.....", "##.....", "##.....", "##.....", "##.....", "##.....", "##.....", "##.....", "#######", "#######"],
  M: ["##...##", "###.###", "#######", "##.#.##", "##...##", "##...##", "##...##", "##...##", "##...##", "##...##", "##...##"],
  O: [".#####.", "#######", "##...##", "##...##", "##...##", "##...##", "##...##", "##...##", "##...##", "#######", ".#####."],
  R: ["######.", "#######", "##...##", "##...##", "#######", "######.", "##.##..", "##..##.", "##..##.", "##...##", "##...##"],
  V: ["##...##", "##...##", "##...##", "##...##", "##...##", "##...##", ".##.##.", ".##.##.", ".#####.", "..###..", "...#..."],
  N: ["##...##", "###..##", "###..##", "####.##", "##.#.##", "##.####", "##..###", "##..###", "##...##", "##...##", "##...##"],
};

const GLYPH_W = 7;
const GLYPH_H = 11;

// Lays a word out with one empty column between letters, inside a one-pixel
// margin for the outline. Returns { width, height, rows }.
function layoutWord(word) {
  const width = word.length * GLYPH_W + (word.length - 1) + 2;
  const height = GLYPH_H + 2;
  const rows = [];
  for (let y = 0; y < height; y++) {
    let row = "";
    for (let x = 0; x < width; x++) {
      const gx = x - 1;
      const gy = y - 1;
      const letter = Math.floor(gx / (GLYPH_W + 1));
      const col = gx % (GLYPH_W + 1);
      const glyph = gx >= 0 && gy >= 0 && gy < GLYPH_H && letter < word.length ? GLYPHS[word[letter]] : null;
      row += glyph && col < GLYPH_W && glyph[gy][col] === "#" ? "#" : ".";
    }
    rows.push(row);
  }
  return { width, height, rows };
}

module.exports = { GLYPHS, GLYPH_W, GLYPH_H, layoutWord };
