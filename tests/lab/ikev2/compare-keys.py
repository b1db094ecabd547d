#!/usr/bin/env python3
"""Compares the keys the client printed (KEYS line) with the last set charon logged at its
highest IKE log level ("Sk_xx secret => n bytes" followed by hex dump lines).
  compare-keys.py <client.log> <charon.log>"""
import re
import sys

client = open(sys.argv[1]).read()
m = re.search(r'^KEYS (.*)$', client, re.M)
if not m:
    sys.exit("no KEYS line from the client")
ours = dict(kv.split('=') for kv in m.group(1).split())

theirs = {}
name = None
for line in open(sys.argv[2], errors='replace'):
    k = re.search(r'(Sk_\w+) secret => \d+ bytes', line)
    if k:
        name = k.group(1).lower()
        theirs[name] = ''
        continue
    d = re.search(r'\[IKE\]\s+\d+: ((?:[0-9A-F]{2} ?)+)', line)
    if name and d:
        theirs[name] += d.group(1).replace(' ', '').lower()
        continue
    name = None
bad = [k for k in ours if theirs.get(k) != ours[k]]
if bad or not theirs:
    for k in sorted(ours):
        print(k, ours[k], theirs.get(k))
    sys.exit("keys differ: " + ",".join(bad))
print("keys equal charon's:", " ".join(sorted(ours)))
