// The page's 32- and 24-pixel icons, drawn as silver metal pieces.
"use strict";
const { metalPiece } = require("./metal");
const { blit, createImage } = require("./raster");

const dist = (x0, y0, x1, y1) => Math.hypot(x0 - x1, y0 - y1);

// Distance from point p to segment a-b.
function segDist(px, py, ax, ay, bx, by) {
  const dx = bx - ax;
  const dy = by - ay;
  const t = Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)));
  return dist(px, py, ax + t * dx, ay + t * dy);
}

// Pixel-centre sampling: shapes are described in continuous coordinates.
const at = (fn) => (x, y) => fn(x + 0.5, y + 0.5);

function wrench() {
  const inside = at((x, y) => {
    const handle = segDist(x, y, 7.5, 24.5, 19, 13) < 2.7;
    const ring = dist(x, y, 7, 25) < 3.6 && dist(x, y, 7, 25) > 1.4;
    const head = dist(x, y, 22, 10) < 6.6;
    // The jaw: a slot opening away from the handle.
    const ux = 0.7071;
    const uy = -0.7071;
    const along = (x - 22) * ux + (y - 10) * uy;
    const across = Math.abs((x - 22) * -uy + (y - 10) * ux);
    const jaw = along > -1 && across < 2.3;
    return (handle || ring || head) && !(head && jaw && !handle);
  });
  return metalPiece(32, 32, inside, { detail: at((x, y) => segDist(x, y, 10, 22, 16, 16) < 0.6) });
}

function gear() {
  const inside = at((x, y) => {
    const r = dist(x, y, 16, 16);
    const a = Math.atan2(y - 16, x - 16);
    const tooth = Math.cos(8 * a) > 0.25;
    return r > 4.2 && r < (tooth ? 14 : 10.5);
  });
  const detail = at((x, y) => {
    const r = dist(x, y, 16, 16);
    return r > 6.6 && r < 7.6;
  });
  return metalPiece(32, 32, inside, { detail });
}

function globe() {
  const inside = at((x, y) => dist(x, y, 16, 16) < 13);
  const detail = at((x, y) => {
    const dx = x - 16;
    const dy = y - 16;
    const meridian = Math.abs(dx) < 0.7;
    const side = Math.abs((dx / 6.5) ** 2 + (dy / 13) ** 2 - 1) < 0.16;
    const equator = Math.abs(dy) < 0.7;
    const parallels = Math.abs(Math.abs(dy) - 6.5) < 0.6;
    return meridian || side || equator || parallels;
  });
  return metalPiece(32, 32, inside, { detail });
}

function helmetWithPlus() {
  const helmet = metalPiece(
    32,
    32,
    at((x, y) => {
      const dome = ((x - 14) / 10.5) ** 2 + ((y - 16) / 12) ** 2 < 1 && y < 18;
      const cheeks = y >= 17 && y < 27 && ((x > 3.5 && x < 10) || (x > 18 && x < 24.5));
      const nose = y >= 17 && y < 25 && x > 12.5 && x < 15.5;
      const crest = y > 2 && y < 8 && x > 12.5 && x < 15.5;
      return dome || cheeks || nose || crest;
    }),
    { detail: at((x, y) => (y > 19.5 && y < 21 && ((x > 6 && x < 12) || (x > 16 && x < 22))) || (Math.abs(x - 14) < 0.6 && y > 8 && y < 14)) }
  );
  const plus = metalPiece(
    32,
    32,
    at((x, y) => (Math.abs(x - 25) < 1.6 && Math.abs(y - 24) < 5) || (Math.abs(y - 24) < 1.6 && Math.abs(x - 25) < 5))
  );
  const out = createImage(32, 32);
  blit(out, helmet, 0, 0);
  blit(out, plus, 0, 0);
  return out;
}

function warning() {
  const inside = at((x, y) => y > 2 && y < 21.5 && Math.abs(x - 12) <= (y - 2) * 0.56 + 0.6);
  const detail = at((x, y) => Math.abs(x - 12) < 1.3 && ((y > 8 && y < 15.5) || (y > 17 && y < 19.5)));
  return metalPiece(24, 24, inside, { detail });
}

function circlingArrows() {
  const inside = at((x, y) => {
    const r = dist(x, y, 12, 12);
    const deg = ((Math.atan2(y - 12, x - 12) * 180) / Math.PI + 360) % 360;
    const inGap = (deg > 60 && deg < 100) || (deg > 240 && deg < 280);
    const ring = r > 5.8 && r < 8.8 && !inGap;
    // Arrowheads at the end of each arc, pointing along the turn.
    const head1 = y > 15 && y < 23 && x > 5 && x - 5 < 23 - y && x < 12;
    const head2 = y < 9 && y > 1 && x < 19 && 19 - x < y - 1 && x > 12;
    return ring || head1 || head2;
  });
  return metalPiece(24, 24, inside);
}

function checkMark() {
  const inside = at((x, y) => segDist(x, y, 4, 12.5, 9.5, 18) < 2.3 || segDist(x, y, 9.5, 18, 20, 6) < 2.3);
  return metalPiece(24, 24, inside);
}

module.exports = { wrench, gear, globe, helmetWithPlus, warning, circlingArrows, checkMark };
