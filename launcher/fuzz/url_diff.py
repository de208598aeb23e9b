#!/usr/bin/env python3
"""Differential check of the URL parser against Node's URL.

Every input (one per file of the given corpus folders, plus the inputs of the
WHATWG test data) goes through the dev command url-probe and through url_node.js;
scheme, credentials, host and port must agree, failure included. Inputs that are
not valid UTF-8 or hold a line break are left out (the probes read lines of text).
Known differences, each with its reason, are listed in url_diff_known.txt (one
JSON string per line, the input, after a "# reason" comment line).

usage: url_diff.py URL_PROBE CORPUS_DIR...      exit 1 on an unexplained difference
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def known_differences():
    known = {}
    reason = ''
    with open(os.path.join(HERE, 'url_diff_known.txt'), encoding='utf-8') as f:
        for line in f:
            line = line.rstrip('\n')
            if line.startswith('#'):
                reason = line[1:].strip()
            elif line.strip():
                known[json.loads(line)] = reason
    return known


def inputs(dirs):
    found = set()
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


def main():
    probe, dirs = sys.argv[1], sys.argv[2:]
    lines = inputs(dirs)
    ours = run([probe], lines)
    node = run(['node', os.path.join(HERE, 'url_node.js')], lines)
    known = known_differences()
    unexplained = 0
    explained = 0
    for text, a, b in zip(lines, ours, node):
        if a == b:
            continue
        if text in known:
            explained += 1
            continue
        unexplained += 1
        print(f'url_diff: {json.dumps(text)}\n  ours: {a}\n  node: {b}')
    print(f'url_diff: {len(lines)} inputs, {explained} known differences, {unexplained} unexplained')
    return 1 if unexplained else 0


if __name__ == '__main__':
    sys.exit(main())
