#!/usr/bin/env python3
"""Differential check of the URL parser against Node's URL.

Every input (one per file of the given corpus folders, the inputs of the WHATWG
test data, and a few thousand addresses put together from pieces that stress the
scheme, credentials, host and port) goes through the dev command url-probe and through url_node.js;
scheme, credentials, host and port must agree, failure included. Inputs that are
not valid UTF-8 or hold a line break are left out (the probes read lines of text).
Where the two disagree, the reference judges the host (url_ref.js: the URL standard's
host parser with tr46's UTS #46 ToASCII, the data our IDNA tables are generated from): the
difference is explained when it agrees with us (it refuses the host, naming the rule,
where Node accepts and we refuse; it accepts the host as we write it where Node refuses,
and Node takes the input with a plain host in its place as we take the input; or it
writes the host as we do where both accept other hosts). Where it agrees with Node, or with neither, the
difference fails the run unless the known list names it.
Known differences, each under a "# reason" comment line, are listed in
url_diff_known.txt, for what the reference cannot judge or where we follow the WHATWG
test data instead: a JSON string is one input; "ours-ok REGEX" covers every input that only our
parser accepts, whose host we kept as written but for case, and in whose host the
expression finds a match;
"ours-ok-input REGEX" every input that only our parser accepts and in which it finds one;
"node-ok REGEX" every input that only Node accepts and in which it finds one;
"node-ok-host REGEX" every input that only Node accepts and in whose host (as Node
reads it) it finds one;
"hosts-differ REGEX" every input that both accept with other hosts and in which it finds one.

With --code-points, lists instead the code points on which the two parsers disagree alone
(each as the one label "a<cp>b.com"), as ranges with the side that accepts: the material
of the known list's Unicode-version entries.

usage: url_diff.py URL_PROBE CORPUS_DIR...      exit 1 on an unexplained difference (or
                                                when the reference misjudges its self-test)
       url_diff.py --code-points URL_PROBE
"""
import json
import os
import random
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def known_differences():
    exact = set()
    patterns = []
    with open(os.path.join(HERE, 'url_diff_known.txt'), encoding='utf-8') as f:
        for line in f:
            line = line.rstrip('\n')
            if line.startswith('#') or not line.strip():
                continue
            if line.startswith('"'):
                exact.add(json.loads(line))
            else:
                side, regex = line.split(' ', 1)
                patterns.append((side, re.compile(regex)))
    return exact, patterns


def is_known(text, ours, node, known):
    exact, patterns = known
    if text in exact:
        return True
    if node == 'failure' and ours != 'failure':
        if any(s == 'ours-ok-input' and r.search(text) for s, r in patterns):
            return True
        side, subject = 'ours-ok', ours.split('\t')[4]
        # Only a host kept as written (lower-cased) is covered.
        if subject.lower() not in text.lower():
            return False
    elif ours == 'failure' and node != 'failure':
        node_host = node.split('\t')[4]
        return any((s == 'node-ok' and r.search(text)) or (s == 'node-ok-host' and r.search(node_host))
                   for s, r in patterns)
    else:
        # Both accept: only the host may differ.
        if ours.split('\t')[:4] + ours.split('\t')[5:] != node.split('\t')[:4] + node.split('\t')[5:]:
            return False
        side, subject = 'hosts-differ', text
    return any(s == side and r.search(subject) for s, r in patterns)


SCHEMES = ['http', 'https', 'HTTP', 'hTtPs', 'file', 'ws', 'wss', 'ftp', 'foo', 'a+b', '1x', '']
SEPARATORS = ['://', ':', ':/', ':///', ':\\\\', ':/\\', '://\t', ' ://']
USERINFO = ['', 'u@', 'u:p@', ':p@', 'u:@', '@', 'a@b@', '%41:%3a@', 'us er:pa ss@', '\u00e4:\u00f6@',
            'u:p:q@', 'u%40x@', '[::1]@']
HOSTS = ['example.com', 'EXAMPLE.com.', 'talmor.example', '127.0.0.1', '0x7f.1', '0177.0.0.1',
         '4294967295', '4294967296', '1.2.3.4.5', '1.2.3.08', '0x', '0', '[::1]', '[1:2::3]',
         '[::ffff:1.2.3.4]', '[0::0:0]', '[::1', 'xn--nxasmq6b', 'xn--a', 'XN--NXASMQ6B.com',
         '\u00fcnicode.de', 'fa\u00df.de', '\u0660.com', 'a..b', '%41.com', '%zz', 'ex ample',
         'a<b', 'a^b', 'a|b', '\uff21.com', '\u2488.com', 'localhost', 'LOCALHOST', '', '.',
         '..', 'a.b.c.d.e', '1.2.3', '0.0.0.0x10', '\u3002a', 'a\u00adb.com']
PORTS = ['', ':', ':80', ':443', ':0', ':08', ':65535', ':65536', ':x', ':21', ':-1']
REST = ['', '/', '/a/../b', '?q=1', '#f', '/p?q#f', '\\x', '/%2e%2e/']


def generated(count=3000, seed=2026):
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        out.append(rng.choice(SCHEMES) + rng.choice(SEPARATORS) + rng.choice(USERINFO) +
                   rng.choice(HOSTS) + rng.choice(PORTS) + rng.choice(REST))
    return out


def inputs(dirs):
    found = set(text.encode('utf-8') for text in generated())
    data = json.load(open(os.path.join(HERE, '..', 'tests', 'data', 'urltestdata.json'), encoding='utf-8'))
    for case in data:
        if isinstance(case, dict):
            found.add(case['input'].encode('utf-8', 'surrogatepass'))
    for d in dirs:
        if not os.path.isdir(d):
            continue
        for name in os.listdir(d):
            raw = open(os.path.join(d, name), 'rb').read()
            # A "base\ninput" seed counts as its two lines.
            found.update(raw.split(b'\n'))
    out = []
    for raw in found:
        try:
            text = raw.decode('utf-8')
        except UnicodeDecodeError:
            continue
        if '\r' in text or '\n' in text or any(0xD800 <= ord(c) <= 0xDFFF for c in text):
            continue
        out.append(text)
    return sorted(out)


def run(cmd, lines):
    data = ''.join(line + '\n' for line in lines).encode('utf-8')
    res = subprocess.run(cmd, input=data, stdout=subprocess.PIPE, check=True)
    got = res.stdout.decode('utf-8', 'replace').split('\n')[:-1]
    if len(got) != len(lines):
        sys.exit(f'url_diff: {cmd[0]} answered {len(got)} lines for {len(lines)} inputs')
    return got


def code_points(probe):
    cps = [cp for cp in range(0x80, 0x110000)
           if not 0xD800 <= cp <= 0xDFFF and chr(cp) not in '\x85\u2028\u2029']
    lines = ['http://a' + chr(cp) + 'b.com/' for cp in cps]
    ours = run([probe], lines)
    node = run(['node', os.path.join(HERE, 'url_node.js')], lines)
    runs = []
    for cp, a, b in zip(cps, ours, node):
        if a == b:
            continue
        side = 'ours' if b == 'failure' else 'node' if a == 'failure' else 'both, other hosts'
        if runs and runs[-1][2] == side and runs[-1][1] == cp - 1:
            runs[-1][1] = cp
        else:
            runs.append([cp, cp, side])
    for first, last, side in runs:
        span = f'U+{first:04X}' if first == last else f'U+{first:04X}..U+{last:04X}'
        print(f'{span}\t{side}')
    print(f'url_diff: {len(runs)} ranges of code points on which the parsers disagree')
    return 0


def reference(lines):
    """The reference's verdict on the host of each input (see url_ref.js)."""
    if not lines:
        return []
    tr46 = os.path.join(HERE, '..', '..', 'node_modules', 'tr46')
    if not os.path.isdir(tr46):
        sys.exit(f'url_diff: the reference {os.path.normpath(tr46)} is missing (scripts/setup installs it)')
    return [json.loads(line) for line in run(['node', os.path.join(HERE, 'url_ref.js'), tr46], lines)]


def explained_by_reference(ours, node, ref, node_again):
    """The rule by which the reference sides with us, or None where it does not."""
    if not ref['judged']:
        return None
    if ours == 'failure':
        return None if ref['ok'] else ref['rule']
    if not ref['ok'] or ref['host'] != ours.split('\t')[4]:
        return None
    if node == 'failure':
        # Node must take the input with a plain host as we take it but for the host.
        plain = ours.split('\t')
        plain[4] = 'h.invalid'
        return 'reference accepts the host as we write it' if node_again == '\t'.join(plain) else None
    others = lambda line: line.split('\t')[:4] + line.split('\t')[5:]
    return 'reference writes the host as we do' if others(ours) == others(node) else None


# Inputs on which Node (Ada 2.9) accepts a host that the URL standard refuses, each with
# the rule the reference names. They are seeds of the URL fuzzer too, so that every run
# compares them; here the reference must keep naming their rule.
REFERENCE_SELF_TEST = {
    'http:///\u0628\u200c\u0628ple.c..': 'bidi rule',
    'http://\u0628\u2915\u094d\u200d\u0902.': 'bidi rule',
    'http:/=\u0628\u200c\u0628\u200c.': 'bidi rule and ContextJ',
    'http:/=\u0628\u200c\u0628\u200c\u200c.': 'bidi rule and ContextJ',
    'http:/w.\u05d0.\u05d0.w.\u05d0.\u05d0.*ar:/.w': 'bidi rule',
    'http://a\u200db.com/': 'ContextJ',
    'http://a\u0628.com/': 'bidi rule',
    'http://a\u00df.com/': None,
}


def self_test():
    lines = list(REFERENCE_SELF_TEST)
    failed = 0
    for text, ref in zip(lines, reference(lines)):
        want = REFERENCE_SELF_TEST[text]
        got = ref.get('rule') if ref['judged'] and not ref['ok'] else None if ref['judged'] else 'not judged'
        if got != want:
            failed += 1
            print(f'url_diff: the reference judged {json.dumps(text)}: {got or "accepted"}, expected {want or "accepted"}')
    if not failed:
        print(f'url_diff: the reference judged its {len(lines)} self-test inputs as expected')
    return failed


def main():
    if sys.argv[1] == '--code-points':
        return code_points(sys.argv[2])
    probe, dirs = sys.argv[1], sys.argv[2:]
    if self_test():
        return 1
    lines = inputs(dirs)
    ours = run([probe], lines)
    node = run(['node', os.path.join(HERE, 'url_node.js')], lines)
    differ = [i for i in range(len(lines)) if ours[i] != node[i]]
    refs = dict(zip(differ, reference([lines[i] for i in differ])))
    # Where only we accept and the reference writes the host as we do, Node is asked
    # again with a plain host in its place, to see that the host alone made it refuse.
    again_at = [i for i in differ if node[i] == 'failure' and refs[i]['judged'] and refs[i]['ok']]
    node_again = dict(zip(again_at, run(['node', os.path.join(HERE, 'url_node.js')],
                                        [refs[i]['plain'] for i in again_at])))
    known = known_differences()
    unexplained = 0
    by_rule = {}
    listed = 0
    for i in differ:
        text, a, b = lines[i], ours[i], node[i]
        rule = explained_by_reference(a, b, refs[i], node_again.get(i))
        if rule:
            by_rule[rule] = by_rule.get(rule, 0) + 1
            continue
        if is_known(text, a, b, known):
            listed += 1
            continue
        unexplained += 1
        ref = refs[i]
        verdict = ('cannot judge the host' if not ref['judged'] else
                   f'refuses the host ({ref["rule"]})' if not ref['ok'] else f'host {ref["host"]}')
        print(f'url_diff: {json.dumps(text)}\n  ours: {a}\n  node: {b}\n  reference: {verdict}')
    rules = ', '.join(f'{rule}: {n}' for rule, n in sorted(by_rule.items()))
    print(f'url_diff: {len(lines)} inputs, {len(differ)} differences: {sum(by_rule.values())} explained '
          f'by the reference ({rules or "none"}), {listed} known, {unexplained} unexplained')
    return 1 if unexplained else 0


if __name__ == '__main__':
    sys.exit(main())
