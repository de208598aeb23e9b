// The page's files: every asset of the embedded table is there at its size,
// the committed pictures are what the generator draws, and the icon holds its
// fourteen sizes.
"use strict";
const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { execFileSync } = require("node:child_process");

const ROOT = path.resolve(__dirname, "..", "..");
const PAGE = path.join(ROOT, "page");

const PNG = {
  "assets/marca/talmor-silver.png": [156, 40],
  "assets/marca/talmor-silver@2x.png": [313, 80],
  "assets/marca/talmor-silver-64.png": [250, 64],
  "assets/marca/talmor-silver-64@2x.png": [501, 128],
  "assets/icones/criar-conta.png": [32, 32],
  "assets/icones/reparar.png": [32, 32],
  "assets/icones/ajustes.png": [32, 32],
  "assets/icones/site.png": [32, 32],
  "assets/icones/erro.png": [24, 24],
  "assets/icones/atualizando.png": [24, 24],
  "assets/icones/pronto.png": [24, 24],
  "assets/cenas/marmore.png": [1152, 704],
  "assets/cenas/caverna.png": [1152, 704],
  "assets/cenas/pedra.png": [1152, 704],
  "assets/bg.png": [615, 615],
};
const SVG = {
  "assets/marca/vorn-ouro.svg": [619, 304],
  "assets/marca/vorn-prata.svg": [293, 357],
  "assets/marca/vorn-prata-placa-pedra.svg": [401, 455],
};
const FONTS = ["inter-variable.woff2", "teko-variable.woff2", "fjalla-one.woff2", "new-rocker.woff2"];
const ICON_SIZES = [256, 128, 96, 72, 64, 60, 48, 40, 36, 32, 30, 24, 20, 16];

function pngSize(bytes) {
  assert.equal(bytes.subarray(0, 8).toString("hex"), "89504e470d0a1a0a");
  assert.equal(bytes.subarray(12, 16).toString("ascii"), "IHDR");
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

test("the 25 files of the asset table are in page/", () => {
  const files = ["index.html", "main.js", "styles.css", ...Object.keys(PNG), ...Object.keys(SVG), ...FONTS.map((f) => `assets/fonts/${f}`)];
  assert.equal(files.length, 25);
  for (const f of files) assert.ok(fs.statSync(path.join(PAGE, f)).isFile(), f);
  for (const [f, size] of Object.entries(PNG)) assert.deepEqual(pngSize(fs.readFileSync(path.join(PAGE, f))), size, f);
  for (const [f, [w, h]] of Object.entries(SVG)) {
    const text = fs.readFileSync(path.join(PAGE, f), "utf8");
    assert.match(text, new RegExp(`^<svg [^>]*width="${w}" height="${h}" viewBox="0 0 ${w} ${h}"`), f);
  }
  for (const f of FONTS) assert.equal(fs.readFileSync(path.join(PAGE, "assets/fonts", f)).subarray(0, 4).toString("latin1"), "wOF2", f);
});

test("icon.ico holds the fourteen square PNG images", () => {
  const ico = fs.readFileSync(path.join(ROOT, "launcher/icons/icon.ico"));
  assert.deepEqual([ico.readUInt16LE(0), ico.readUInt16LE(2), ico.readUInt16LE(4)], [0, 1, 14]);
  const sizes = [];
  for (let i = 0; i < 14; i++) {
    const e = 6 + 16 * i;
    const size = ico[e] || 256;
    assert.equal(ico[e + 1] || 256, size);
    assert.equal(ico.readUInt16LE(e + 6), 32);
    const image = ico.subarray(ico.readUInt32LE(e + 12), ico.readUInt32LE(e + 12) + ico.readUInt32LE(e + 8));
    assert.deepEqual(pngSize(image), [size, size]);
    sizes.push(size);
  }
  assert.deepEqual(sizes, ICON_SIZES);
});

test("the committed pictures are the generator's output", () => {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), "talmor-art-"));
  try {
    execFileSync(process.execPath, [path.join(ROOT, "tools/artwork/generate.js"), out], { stdio: "pipe" });
    for (const f of [...Object.keys(PNG), ...Object.keys(SVG)]) {
      assert.ok(fs.readFileSync(path.join(out, "page", f)).equals(fs.readFileSync(path.join(PAGE, f))), f);
    }
    assert.ok(fs.readFileSync(path.join(out, "launcher/icons/icon.ico")).equals(fs.readFileSync(path.join(ROOT, "launcher/icons/icon.ico"))));
  } finally {
    fs.rmSync(out, { recursive: true, force: true });
  }
});
