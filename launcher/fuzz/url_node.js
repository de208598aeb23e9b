// Reads URLs one per line ("\n" only; a trailing "\r" is dropped) and prints for each
// "failure" or "ok\tscheme\tuser\tpass\thost\tport", as url-probe does, using the
// WHATWG URL parser of the running Node.
'use strict';
const chunks = [];
process.stdin.on('data', (c) => chunks.push(c));
process.stdin.on('end', () => {
  const text = Buffer.concat(chunks).toString('utf8');
  const lines = text.split('\n');
  if (lines.length && lines[lines.length - 1] === '') lines.pop();
  const out = [];
  for (let line of lines) {
    if (line.endsWith('\r')) line = line.slice(0, -1);
    let u;
    try {
      u = new URL(line);
    } catch {
      out.push('failure');
      continue;
    }
    out.push(['ok', u.protocol.replace(/:$/, ''), u.username, u.password, u.hostname, u.port].join('\t'));
  }
  process.stdout.write(out.length ? out.join('\n') + '\n' : '');
});
