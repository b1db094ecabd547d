#!/usr/bin/env python3
"""Independent ESP-in-UDP (RFC 4303 / RFC 3948, tunnel mode) built with python3-cryptography.

encap: prints the hex of an outer IPv4 packet carrying the inner packet.
decap: prints the hex of the inner packet of an outer IPv4 packet (exit 1 when the ICV fails).
"""
import argparse
import hmac
import hashlib
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:  # older python3-cryptography
    TripleDES = algorithms.TripleDES

SUITES = {
    # name: (cipher, icv, digest)
    "gcm16": ("gcm", 16, None),
    "gcm12": ("gcm", 12, None),
    "gcm8": ("gcm", 8, None),
    "cbc-sha1": ("cbc", 12, hashlib.sha1),
    "cbc-sha256": ("cbc", 16, hashlib.sha256),
    "3des-sha1": ("3des", 12, hashlib.sha1),
    "3des-sha256": ("3des", 16, hashlib.sha256),
}


def checksum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def ipv4(src, dst, payload, proto=17):
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 0, 0, 64, proto, 0,
                    bytes(map(int, src.split("."))), bytes(map(int, dst.split("."))))
    h = h[:10] + struct.pack("!H", checksum(h)) + h[12:]
    return h + payload


def encap(a):
    kind, icv, digest = SUITES[a.suite]
    key = bytes.fromhex(a.enckey)
    inner = bytes.fromhex(a.inner)
    hdr = struct.pack("!II", a.spi, a.seq)
    nexthdr = 4 if inner[0] >> 4 == 4 else 41
    align = {"gcm": 4, "cbc": 16, "3des": 8}[kind]
    padlen = (-(len(inner) + 2)) % align
    plain = inner + bytes(range(1, padlen + 1)) + bytes([padlen, nexthdr])
    if kind == "gcm":
        iv = os.urandom(8)
        enc = Cipher(algorithms.AES(key[:-4]), modes.GCM(key[-4:] + iv)).encryptor()
        enc.authenticate_additional_data(hdr)
        ct = enc.update(plain) + enc.finalize()
        # Shorter ICVs are the truncated tag (RFC 4106).
        body = hdr + iv + ct + enc.tag[:icv]
    else:
        algo = algorithms.AES(key) if kind == "cbc" else TripleDES(key)
        iv = os.urandom(align)
        enc = Cipher(algo, modes.CBC(iv)).encryptor()
        ct = enc.update(plain) + enc.finalize()
        mac = hmac.new(bytes.fromhex(a.authkey), hdr + iv + ct, digest).digest()[:icv]
        body = hdr + iv + ct + mac
    udp = struct.pack("!HHHH", a.sport, a.dport, 8 + len(body), 0) + body
    print(ipv4(a.src, a.dst, udp).hex())


def decap(a):
    kind, icv, digest = SUITES[a.suite]
    key = bytes.fromhex(a.enckey)
    pkt = bytes.fromhex(a.packet)
    ihl = (pkt[0] & 15) * 4
    esp = pkt[ihl + 8:]
    hdr = esp[:8]
    if kind == "gcm":
        iv = esp[8:16]
        ct, tag = esp[16:-icv], esp[-icv:]
        dec = Cipher(algorithms.AES(key[:-4]), modes.GCM(key[-4:] + iv, tag, min_tag_length=icv)).decryptor()
        dec.authenticate_additional_data(hdr)
        try:
            plain = dec.update(ct) + dec.finalize()
        except Exception:
            sys.exit(1)
    else:
        ivlen = 16 if kind == "cbc" else 8
        iv = esp[8:8 + ivlen]
        ct = esp[8 + ivlen:-icv]
        mac = hmac.new(bytes.fromhex(a.authkey), esp[:-icv], digest).digest()[:icv]
        if not hmac.compare_digest(mac, esp[-icv:]):
            sys.exit(1)
        algo = algorithms.AES(key) if kind == "cbc" else TripleDES(key)
        dec = Cipher(algo, modes.CBC(iv)).decryptor()
        plain = dec.update(ct) + dec.finalize()
    padlen = plain[-2]
    if plain[-2 - padlen:-2] != bytes(range(1, padlen + 1)):
        sys.exit(2)
    print(plain[:-2 - padlen].hex())


def main():
    p = argparse.ArgumentParser()
    p.add_argument("op", choices=["encap", "decap"])
    p.add_argument("--suite", required=True, choices=sorted(SUITES))
    p.add_argument("--spi", type=lambda s: int(s, 0), default=0x1000)
    p.add_argument("--seq", type=int, default=1)
    p.add_argument("--enckey", required=True)
    p.add_argument("--authkey", default="")
    p.add_argument("--src", default="192.0.2.1")
    p.add_argument("--dst", default="192.0.2.2")
    p.add_argument("--sport", type=int, default=4500)
    p.add_argument("--dport", type=int, default=4500)
    p.add_argument("--inner", default="")
    p.add_argument("--packet", default="")
    a = p.parse_args()
    encap(a) if a.op == "encap" else decap(a)


if __name__ == "__main__":
    main()
