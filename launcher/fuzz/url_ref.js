// The reference for the URL differential's hosts. Reads URLs one per line ("\n" only; a
// trailing "\r" is dropped) and prints one JSON object a line for each:
//   {"judged": false}                          the host is not a domain it can judge (no
//                                              special scheme, no host, an IPv6 address, a
//                                              host that ends in a number)
//   {"judged": true, "ok": false, "rule": R}   the host parser refuses the host; R names why
//   {"judged": true, "ok": true, "host": H, "plain": U}
//                                              the host parser accepts it as H, and U is the
//                                              input with the plain host "h.invalid" instead
// The host is cut out of the input as the URL parser does with no base (special schemes
// only), percent-decoded and UTF-8 decoded, and taken through the domain-to-ASCII of the
// URL standard: UTS #46 ToASCII of tr46 (the package the IDNA tables are generated from)
// with CheckBidi and CheckJoiners on, and CheckHyphens, UseSTD3ASCIIRules,
// Transitional_Processing and VerifyDnsLength off; then the forbidden domain code points.
//   usage: node url_ref.js TR46_DIR < urls
'use strict';
const path = require('path');

const tr46 = require(path.resolve(process.argv[2] || path.join(__dirname, '..', '..', 'node_modules', 'tr46')));

const URL_OPTIONS = {
  checkHyphens: false,
  checkBidi: true,
  checkJoiners: true,
  useSTD3ASCIIRules: false,
  transitionalProcessing: false,
  verifyDNSLength: false,
  ignoreInvalidPunycode: false,
};
const PLAIN_HOST = 'h.invalid';
const SPECIAL = new Set(['http', 'https', 'ws', 'wss', 'ftp', 'file']);
// Forbidden host code points, C0 controls, "%" and DEL.
const FORBIDDEN_DOMAIN = /[\u0000-\u001f #%/:<>?@[\\\]^|\u007f]/u;

// The host of a URL parsed with no base, as [start, end) in the input cleaned as the parser
// cleans it, or null when there is no host or the scheme is not special.
function cutHost(input) {
  const s = input.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '').replace(/[\t\n\r]/g, '');
  const scheme = /^([A-Za-z][A-Za-z0-9+\-.]*):/.exec(s);
  if (!scheme || !SPECIAL.has(scheme[1].toLowerCase())) return null;
  let i = scheme[0].length;
  const endOf = (from) => {
    let j = from;
    while (j < s.length && !'/\\?#'.includes(s[j])) j++;
    return j;
  };
  if (scheme[1].toLowerCase() === 'file') {
    // A host only after two slashes, and a drive letter there is a path.
    if (!/^[/\\]{2}/.test(s.slice(i))) return null;
    i += 2;
    const end = endOf(i);
    if (/^[A-Za-z][:|]$/.test(s.slice(i, end))) return null;
    return { s, start: i, end, file: true };
  }
  while (i < s.length && (s[i] === '/' || s[i] === '\\')) i++;
  const end = endOf(i);
  const at = s.lastIndexOf('@', end - 1);
  const start = at >= i ? at + 1 : i;
  // The port starts at the first ":" outside brackets.
  let j = start;
  let bracket = false;
  for (; j < end; j++) {
    if (s[j] === '[') bracket = true;
    else if (s[j] === ']') bracket = false;
    else if (s[j] === ':' && !bracket) break;
  }
  return { s, start, end: j, file: false };
}

function percentDecode(text) {
  const bytes = Buffer.from(text, 'utf8');
  const out = [];
  const hex = (b) => (b >= 0x30 && b <= 0x39) || (b >= 0x41 && b <= 0x46) || (b >= 0x61 && b <= 0x66);
  for (let i = 0; i < bytes.length; i++) {
    if (bytes[i] === 0x25 && i + 2 < bytes.length && hex(bytes[i + 1]) && hex(bytes[i + 2])) {
      out.push(parseInt(String.fromCharCode(bytes[i + 1], bytes[i + 2]), 16));
      i += 2;
    } else {
      out.push(bytes[i]);
    }
  }
  return new TextDecoder('utf-8', { ignoreBOM: true }).decode(Buffer.from(out));
}

function endsInNumber(domain) {
  const parts = domain.split('.');
  if (parts[parts.length - 1] === '') {
    if (parts.length === 1) return false;
    parts.pop();
  }
  const last = parts[parts.length - 1];
  return /^[0-9]+$/.test(last) || /^0[xX][0-9A-Fa-f]*$/.test(last);
}

// Why ToASCII refuses a domain: the checks it fails alone.
function ruleOf(domain) {
  const without = (names) => {
    const options = { ...URL_OPTIONS };
    for (const name of names) options[name] = false;
    return tr46.toASCII(domain, options) !== null;
  };
  if (without(['checkBidi'])) return 'bidi rule';
  if (without(['checkJoiners'])) return 'ContextJ';
  if (without(['checkBidi', 'checkJoiners'])) return 'bidi rule and ContextJ';
  return 'UTS #46 mapping or validity';
}

function judge(line) {
  const cut = cutHost(line);
  if (!cut || cut.start === cut.end || cut.s[cut.start] === '[') return { judged: false };
  const domain = percentDecode(cut.s.slice(cut.start, cut.end));
  const ascii = tr46.toASCII(domain, URL_OPTIONS);
  if (ascii === null) return { judged: true, ok: false, rule: ruleOf(domain) };
  if (ascii === '') return { judged: true, ok: false, rule: 'empty host' };
  if (FORBIDDEN_DOMAIN.test(ascii)) return { judged: true, ok: false, rule: 'forbidden domain code point' };
  if (endsInNumber(ascii)) return { judged: false };
  const host = cut.file && ascii === 'localhost' ? '' : ascii;
  return { judged: true, ok: true, host, plain: cut.s.slice(0, cut.start) + PLAIN_HOST + cut.s.slice(cut.end) };
}

const chunks = [];
process.stdin.on('data', (c) => chunks.push(c));
process.stdin.on('end', () => {
  const lines = Buffer.concat(chunks).toString('utf8').split('\n');
  if (lines.length && lines[lines.length - 1] === '') lines.pop();
  const out = lines.map((line) => JSON.stringify(judge(line.endsWith('\r') ? line.slice(0, -1) : line)));
  process.stdout.write(out.length ? out.join('\n') + '\n' : '');
});
