#!/usr/bin/env node
// Draws every picture of the launcher: the page's images under page/assets/ and
// the application icon launcher/icons/icon.ico. Deterministic: the same code
// writes the same bytes.
//   node tools/artwork/generate.js [root]     (root: the repository, by default)
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const { encodePng } = require("./png");
const { encodeIco } = require("./ico");
const icons = require("./icons");
const marks = require("./marks");
const scenes = require("./scenes");
const { parchment, appIcon } = require("./extras");

const root = path.resolve(process.argv[2] || path.join(__dirname, "..", ".."));
const ICON_SIZES = [256, 128, 96, 72, 64, 60, 48, 40, 36, 32, 30, 24, 20, 16];

function write(relative, bytes) {
  const file = path.join(root, relative);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, bytes);
  console.log(`${relative} (${bytes.length} bytes)`);
}

const png = (relative, image) => write(relative, encodePng(image));

png("page/assets/marca/talmor-silver.png", marks.wordMark(156, 40));
png("page/assets/marca/talmor-silver@2x.png", marks.wordMark(313, 80));
png("page/assets/marca/talmor-silver-64.png", marks.wordMark(250, 64));
png("page/assets/marca/talmor-silver-64@2x.png", marks.wordMark(501, 128));
write("page/assets/marca/vorn-ouro.svg", Buffer.from(marks.vornGold()));
write("page/assets/marca/vorn-prata.svg", Buffer.from(marks.vornSilver()));
write("page/assets/marca/vorn-prata-placa-pedra.svg", Buffer.from(marks.vornOnStonePlate()));

png("page/assets/icones/criar-conta.png", icons.helmetWithPlus());
png("page/assets/icones/reparar.png", icons.wrench());
png("page/assets/icones/ajustes.png", icons.gear());
png("page/assets/icones/site.png", icons.globe());
png("page/assets/icones/erro.png", icons.warning());
png("page/assets/icones/atualizando.png", icons.circlingArrows());
png("page/assets/icones/pronto.png", icons.checkMark());

png("page/assets/cenas/marmore.png", scenes.marmore());
png("page/assets/cenas/caverna.png", scenes.caverna());
png("page/assets/cenas/pedra.png", scenes.pedra());
png("page/assets/bg.png", parchment());

write("launcher/icons/icon.ico", encodeIco(ICON_SIZES.map((size) => ({ size, png: encodePng(appIcon(size)) }))));
