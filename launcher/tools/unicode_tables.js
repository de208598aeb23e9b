#!/usr/bin/env node
// Generates the Unicode tables of the URL parser's domain-to-ASCII step (UTS #46) as C++:
//
// - the IDNA mapping table (status and mapping of every code point), from the npm package
//   tr46 (lib/mappingTable.json);
// - the classes that the joiner rule (RFC 5892 Appendix A.1/A.2) and the bidi rule
//   (RFC 5893) need, and General_Category=Mark, from the character classes of tr46's
//   lib/regexes.js: Bidi_Class grouped as the bidi rule reads it, Joining_Type,
//   Canonical_Combining_Class=Virama;
// - canonical decompositions, composition pairs and the order of canonical combining
//   classes for NFC, derived from this Node's own String.prototype.normalize.
//
// Every table holds ranges of code points that share a value, not one entry per code point
// (decompositions and composition pairs excepted: each of those has its own value).
//
// usage: unicode_tables.js TR46_DIR OUTPUT.inc
'use strict';
const fs = require('fs');
const path = require('path');

const MAX = 0x110000;

function fail(message) {
  process.stderr.write(`unicode_tables: ${message}\n`);
  process.exit(1);
}

const [tr46Dir, outPath] = process.argv.slice(2);
if (!tr46Dir || !outPath) fail('usage: unicode_tables.js TR46_DIR OUTPUT.inc');
const libDir = path.join(tr46Dir, 'lib');
for (const f of ['mappingTable.json', 'regexes.js', 'statusMapping.js']) {
  if (!fs.existsSync(path.join(libDir, f))) {
    fail(`missing ${path.join(libDir, f)} (run scripts/setup to install the npm packages)`);
  }
}
const tr46Version = JSON.parse(fs.readFileSync(path.join(tr46Dir, 'package.json'), 'utf8')).version;
const mappingTable = JSON.parse(fs.readFileSync(path.join(libDir, 'mappingTable.json'), 'utf8'));
const { STATUS_MAPPING } = require(path.resolve(libDir, 'statusMapping.js'));
const regexes = require(path.resolve(libDir, 'regexes.js'));

const isSurrogate = (cp) => cp >= 0xd800 && cp <= 0xdfff;
const isHangulSyllable = (cp) => cp >= 0xac00 && cp <= 0xd7a3;
const chr = (cp) => String.fromCodePoint(cp);
const cps = (s) => Array.from(s, (c) => c.codePointAt(0));

// ---------------------------------------------------------------------------
// IDNA mapping. Non-transitional processing keeps the deviation code points and accepts
// them in a label, so they are valid here.
// ---------------------------------------------------------------------------
const VALID = 0, IGNORED = 1, DISALLOWED = 2, MAPPED = 3;
const status = new Uint8Array(MAX).fill(255);
const mapping = new Array(MAX);
for (const entry of mappingTable) {
  const [first, last] = Array.isArray(entry[0]) ? entry[0] : [entry[0], entry[0]];
  let s;
  switch (entry[1]) {
    case STATUS_MAPPING.valid:
    case STATUS_MAPPING.deviation: s = VALID; break;
    case STATUS_MAPPING.ignored: s = IGNORED; break;
    case STATUS_MAPPING.disallowed: s = DISALLOWED; break;
    case STATUS_MAPPING.mapped: s = MAPPED; break;
    default: fail(`unknown status ${entry[1]} at U+${first.toString(16)}`);
  }
  for (let cp = first; cp <= last; ++cp) {
    if (status[cp] !== 255) fail(`U+${cp.toString(16)} is listed twice`);
    status[cp] = s;
    if (s === MAPPED) {
      if (typeof entry[2] !== 'string' || entry[2] === '') fail(`U+${cp.toString(16)} maps to nothing`);
      mapping[cp] = cps(entry[2]);
    }
  }
}
for (let cp = 0; cp < MAX; ++cp) {
  if (status[cp] === 255) fail(`U+${cp.toString(16)} has no status`);
}

// Runs of the mapping table. Kinds (top three bits of a value):
//   0 valid, 1 ignored, 2 disallowed;
//   3 mapped: every code point of the run maps to the same sequence (length << 21 | offset
//     into the pool);
//   4 shifted: every code point maps to itself plus a delta (29-bit two's complement);
//   5 alternating: from the run's start, code points alternate between mapping to
//     themselves plus a delta and being valid (the upper/lower case pairs of many scripts).
const KIND_MAPPED = 3, KIND_SHIFTED = 4, KIND_ALTERNATING = 5;
const pool = [];
const poolIndex = new Map();
function poolOffset(seq) {
  const key = seq.join(',');
  if (!poolIndex.has(key)) {
    // A sequence that is already in the pool as a part of another is found as such.
    let at = -1;
    outer: for (let i = 0; i + seq.length <= pool.length; ++i) {
      for (let j = 0; j < seq.length; ++j) {
        if (pool[i + j] !== seq[j]) continue outer;
      }
      at = i;
      break;
    }
    if (at < 0) {
      at = pool.length;
      pool.push(...seq);
    }
    poolIndex.set(key, at);
  }
  return poolIndex.get(key);
}
const single = (cp) => status[cp] === MAPPED && mapping[cp].length === 1;
const delta = (cp) => mapping[cp][0] - cp;

const mapRuns = [];  // [first, value]
for (let cp = 0; cp < MAX;) {
  const s = status[cp];
  let end = cp + 1;
  let value;
  if (s !== MAPPED) {
    while (end < MAX && status[end] === s) ++end;
    value = s * 2 ** 29;
  } else {
    // The longest of: same sequence, shifted by the same delta, alternating with valid.
    let same = cp + 1;
    const key = mapping[cp].join(',');
    while (same < MAX && status[same] === MAPPED && mapping[same].join(',') === key) ++same;
    let shifted = cp + 1;
    if (single(cp)) {
      while (shifted < MAX && single(shifted) && delta(shifted) === delta(cp)) ++shifted;
    }
    let alternating = cp + 1;
    if (single(cp)) {
      for (;;) {
        const next = alternating;
        if (next >= MAX) break;
        if ((next - cp) % 2 === 1 ? status[next] === VALID
                                  : single(next) && delta(next) === delta(cp)) {
          ++alternating;
        } else {
          break;
        }
      }
      if (alternating - cp < 4) alternating = cp + 1;  // worth a run only when it pairs up
    }
    const best = Math.max(same, shifted, alternating);
    if (best === same) {
      const seq = mapping[cp];
      if (seq.length >= 32) fail(`U+${cp.toString(16)} maps to ${seq.length} code points`);
      value = KIND_MAPPED * 2 ** 29 + seq.length * 2 ** 21 + poolOffset(seq);
    } else {
      const d = delta(cp);
      value = (best === shifted ? KIND_SHIFTED : KIND_ALTERNATING) * 2 ** 29 + ((d + 2 ** 29) % 2 ** 29);
    }
    end = best;
  }
  mapRuns.push([cp, value]);
  cp = end;
}
if (pool.length >= 2 ** 21) fail('mapping pool too large');

// ---------------------------------------------------------------------------
// Rule classes from tr46's regular expressions: each is taken apart into its bracketed
// character classes, whose layout is checked so that a different layout stops the build.
// ---------------------------------------------------------------------------
function splitClasses(name, re) {
  const src = re.source;
  const classes = [];
  let shape = '';
  for (let i = 0; i < src.length;) {
    if (src[i] === '[') {
      let j = i + 1;
      while (j < src.length && src[j] !== ']') j += src[j] === '\\' ? 2 : 1;
      if (j >= src.length) fail(`${name}: unterminated class`);
      classes.push(new RegExp(`^${src.slice(i, j + 1)}$`, 'u'));
      shape += '[]';
      i = j + 1;
    } else if (src[i] === '\\') {
      shape += src.slice(i, i + 2);
      i += 2;
      if (shape.endsWith('\\u')) {
        shape += src.slice(i, i + 4);
        i += 4;
      }
    } else {
      shape += src[i++];
    }
  }
  return { classes, shape };
}

function setOf(name, expectedShape) {
  const re = regexes[name];
  if (!(re instanceof RegExp)) fail(`regexes.js has no ${name}`);
  const { classes, shape } = splitClasses(name, re);
  if (shape !== expectedShape) fail(`${name} has the shape ${shape}, expected ${expectedShape}`);
  return classes.map((c) => {
    const set = new Uint8Array(MAX);
    for (let cp = 0; cp < MAX; ++cp) {
      if (!isSurrogate(cp) && c.test(chr(cp))) set[cp] = 1;
    }
    return set;
  });
}

const [markSet] = setOf('combiningMarks', '[]');
const [viramaSet] = setOf('combiningClassVirama', '[]');
const [joinLeftSet, joinT1, joinT2, joinRightSet] = setOf('validZWNJ', '[][]*\\u200C[]*[]');
const [bidiDomainSet] = setOf('bidiDomain', '[]');
const [ltrSet] = setOf('bidiS1LTR', '[]');
const [rtlSet] = setOf('bidiS1RTL', '[]');
const [s2Set] = setOf('bidiS2', '^[]*$');
const [s3End, s3Nsm] = setOf('bidiS3', '[][]*$');
const [enSet] = setOf('bidiS4EN', '[]');
const [anSet] = setOf('bidiS4AN', '[]');
const [s5Set] = setOf('bidiS5', '^[]*$');
const [s6End, s6Nsm] = setOf('bidiS6', '[][]*$');

// Bidi groups: 0 none of these (B, S, WS and the explicit formatting classes), 1 L,
// 2 R or AL, 3 AN, 4 EN, 5 NSM, 6 ES, CS, ET, ON or BN.
const BIDI_L = 1, BIDI_RTL = 2, BIDI_AN = 3, BIDI_EN = 4, BIDI_NSM = 5, BIDI_NEUTRAL = 6;
const bidi = new Uint8Array(MAX);
for (let cp = 0; cp < MAX; ++cp) {
  const groups = [];
  if (ltrSet[cp]) groups.push(BIDI_L);
  if (rtlSet[cp]) groups.push(BIDI_RTL);
  if (anSet[cp]) groups.push(BIDI_AN);
  if (enSet[cp]) groups.push(BIDI_EN);
  if (s3Nsm[cp]) groups.push(BIDI_NSM);
  if (groups.length > 1) fail(`U+${cp.toString(16)} is in several bidi classes`);
  let g = groups.length ? groups[0] : 0;
  if (s2Set[cp] && g === 0) g = BIDI_NEUTRAL;
  bidi[cp] = g;
  const h = `U+${cp.toString(16)}`;
  const expectS2 = g === BIDI_RTL || g === BIDI_AN || g === BIDI_EN || g === BIDI_NSM || g === BIDI_NEUTRAL;
  const expectS5 = g === BIDI_L || g === BIDI_EN || g === BIDI_NSM || g === BIDI_NEUTRAL;
  if (!!s2Set[cp] !== expectS2) fail(`${h}: bidi rule 2 class disagrees`);
  if (!!s5Set[cp] !== expectS5) fail(`${h}: bidi rule 5 class disagrees`);
  if (!!s3End[cp] !== (g === BIDI_RTL || g === BIDI_EN || g === BIDI_AN)) fail(`${h}: bidi rule 3 disagrees`);
  if (!!s6End[cp] !== (g === BIDI_L || g === BIDI_EN)) fail(`${h}: bidi rule 6 disagrees`);
  if (s6Nsm[cp] !== s3Nsm[cp]) fail(`${h}: NSM classes disagree`);
  if (!!bidiDomainSet[cp] !== (g === BIDI_RTL || g === BIDI_AN)) fail(`${h}: bidi domain class disagrees`);
  if (joinT1[cp] !== joinT2[cp]) fail(`${h}: joining type T classes disagree`);
}

// Properties byte: bits 0-2 bidi group, bit 3 Joining_Type L or D, bit 4 Joining_Type R
// or D, bit 5 Joining_Type T, bit 6 General_Category Mark, bit 7 combining class Virama.
const props = new Uint8Array(MAX);
for (let cp = 0; cp < MAX; ++cp) {
  props[cp] = bidi[cp] | (joinLeftSet[cp] << 3) | (joinRightSet[cp] << 4) | (joinT1[cp] << 5) |
              (markSet[cp] << 6) | (viramaSet[cp] << 7);
}

// ---------------------------------------------------------------------------
// NFC from this Node's normaliser.
// ---------------------------------------------------------------------------
const unicodeVersion = process.versions.unicode || 'unknown';
// A combining class is known here only by its order: c is non-zero when it moves across
// U+0345 (class 240, the highest) or U+0334 (class 1, the lowest) in NFD.
const nfdStable = (cp) => chr(cp).normalize('NFD') === chr(cp);
const nonzero = [];
for (let cp = 0; cp < MAX; ++cp) {
  if (isSurrogate(cp) || !nfdStable(cp)) continue;
  const c = chr(cp);
  if (('\u0345' + c).normalize('NFD') === c + '\u0345' ||
      (c + '\u0334').normalize('NFD') === '\u0334' + c) {
    nonzero.push(cp);
  }
}
// ccc(a) > ccc(b) > 0 exactly when NFD puts b before a.
const order = (a, b) => {
  if ((chr(a) + chr(b)).normalize('NFD') === chr(b) + chr(a)) return 1;
  if ((chr(b) + chr(a)).normalize('NFD') === chr(a) + chr(b)) return -1;
  return 0;
};
nonzero.sort(order);
const rank = new Uint8Array(MAX);
let r = 0;
for (let i = 0; i < nonzero.length; ++i) {
  if (i === 0 || order(nonzero[i - 1], nonzero[i]) !== 0) ++r;
  rank[nonzero[i]] = r;
}
if (r > 255) fail('too many combining classes');

// Decompositions are kept only for the code points that can be left after IDNA mapping
// (valid and disallowed ones): a mapped or ignored code point never reaches NFC, and a
// Punycode label that holds one fails validation whatever its normal form.
const decompositions = [];  // [cp, sequence]
const compositions = [];    // [first, second, composite]
for (let cp = 0; cp < MAX; ++cp) {
  if (isSurrogate(cp) || isHangulSyllable(cp)) continue;
  const nfd = chr(cp).normalize('NFD');
  if (nfd === chr(cp)) continue;
  const seq = cps(nfd);
  if (status[cp] === VALID || status[cp] === DISALLOWED) decompositions.push([cp, seq]);
  if (nfd.normalize('NFC') !== chr(cp)) continue;  // excluded from composition, or a singleton
  const second = seq[seq.length - 1];
  const first = cps(String.fromCodePoint(...seq.slice(0, -1)).normalize('NFC'));
  if (first.length !== 1 || (chr(first[0]) + chr(second)).normalize('NFC') !== chr(cp)) {
    fail(`U+${cp.toString(16)}: no composition pair found`);
  }
  compositions.push([first[0], second, cp]);
}
compositions.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
// Below this code point nothing has a non-zero combining class, a decomposition that NFC
// changes, or a part as the second of a composition pair: text below it is in NFC as it is.
let quickBound = MAX;
for (const cp of nonzero) quickBound = Math.min(quickBound, cp);
for (const [, second] of compositions) quickBound = Math.min(quickBound, second);
for (let cp = 0; cp < quickBound; ++cp) {
  if (!isSurrogate(cp) && chr(cp).normalize('NFC') !== chr(cp)) quickBound = cp;
}
const decompPool = [];
const decompValues = decompositions.map(([, seq]) => {
  const at = decompPool.length;
  decompPool.push(...seq);
  return seq.length * 2 ** 24 + at;
});

// ---------------------------------------------------------------------------
// Output.
// ---------------------------------------------------------------------------
function byteRuns(values) {
  const out = [];
  for (let cp = 0; cp < MAX; ++cp) {
    if (cp === 0 || values[cp] !== values[cp - 1]) out.push(cp * 256 + values[cp]);
  }
  return out;
}
const propRuns = byteRuns(props);
const rankRuns = byteRuns(rank);

const hex = (n) => `0x${n.toString(16).toUpperCase()}`;
function array(type, name, values, comment) {
  const lines = [];
  for (let i = 0; i < values.length; i += 8) lines.push(`    ${values.slice(i, i + 8).map(hex).join(', ')},`);
  return `// ${comment}\ninline constexpr ${type} ${name}[] = {\n${lines.join('\n')}\n};\n`;
}

const size = mapRuns.length * 8 + pool.length * 4 + propRuns.length * 4 + rankRuns.length * 4 +
             decompositions.length * 8 + decompPool.length * 4 + compositions.length * 12;
const source = `tr46 ${tr46Version} (IDNA mapping and rule classes), Node ${process.version} normalize (Unicode ${unicodeVersion})`;
const text = `// Generated by launcher/tools/unicode_tables.js from ${source}.
// Do not edit. ${size} bytes of tables.
// NOLINTBEGIN
inline constexpr char kUnicodeDataSource[] = "${source}";
inline constexpr std::size_t kUnicodeTableBytes = ${size};
inline constexpr char32_t kNfcQuickBound = ${hex(quickBound)};

${array('std::uint32_t', 'kMapStarts', mapRuns.map((x) => x[0]), 'IDNA mapping: first code point of each run.')}
${array('std::uint32_t', 'kMapValues', mapRuns.map((x) => x[1]), 'IDNA mapping: kind << 29 | payload of each run.')}
${array('char32_t', 'kMapPool', pool, 'IDNA mapping: the sequences that mapped runs point into.')}
${array('std::uint32_t', 'kProperties', propRuns, 'first code point << 8 | properties byte, per run.')}
${array('std::uint32_t', 'kCombiningRanks', rankRuns, 'first code point << 8 | rank of the canonical combining class (0 for class 0), per run.')}
${array('std::uint32_t', 'kDecompositionKeys', decompositions.map((x) => x[0]), 'Code points with a canonical decomposition (Hangul syllables aside).')}
${array('std::uint32_t', 'kDecompositionValues', decompValues, 'length << 24 | offset into kDecompositionPool of the full decomposition.')}
${array('char32_t', 'kDecompositionPool', decompPool, 'Full canonical decompositions.')}
${array('std::uint64_t', 'kCompositionKeys', compositions.map((x) => x[0] * 2 ** 21 + x[1]), 'Primary composites: first << 21 | second, sorted.')}
${array('char32_t', 'kCompositionValues', compositions.map((x) => x[2]), 'The composite of each pair.')}
// NOLINTEND
`;
fs.mkdirSync(path.dirname(outPath), { recursive: true });
const tmp = `${outPath}.tmp`;
fs.writeFileSync(tmp, text);
fs.renameSync(tmp, outPath);
process.stdout.write(`unicode_tables: ${mapRuns.length} mapping runs, ${propRuns.length} property runs, ` +
                     `${rankRuns.length} combining-class runs, ${decompositions.length} decompositions, ` +
                     `${compositions.length} compositions: ${size} bytes\n`);
