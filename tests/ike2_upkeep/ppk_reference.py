#!/usr/bin/env python3
"""Independent reference for the PPK re-derivation: prints prf(PPK, SK | 0x01) in hex for each
key given, with Python's hmac (and AES-XCBC-PRF-128 from the cryptography package).
Usage: ppk_reference.py PRF PPK_HEX KEY_HEX..."""
import hashlib
import hmac
import sys


def aes(k, b):
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    e = Cipher(algorithms.AES(k), modes.ECB()).encryptor()
    return e.update(b) + e.finalize()


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def xcbc_mac(k, m):
    k1, k2, k3 = (aes(k, bytes([i]) * 16) for i in (1, 2, 3))
    blocks = [m[i:i + 16] for i in range(0, len(m), 16)] or [b""]
    e = bytes(16)
    for b in blocks[:-1]:
        e = aes(k1, xor(e, b))
    last = blocks[-1]
    last = xor(last, k2) if len(last) == 16 else xor(last + b"\x80" + bytes(15 - len(last)), k3)
    return aes(k1, xor(e, last))


def xcbc_prf(k, m):
    if len(k) < 16:
        k = k + bytes(16 - len(k))
    elif len(k) > 16:
        k = xcbc_mac(bytes(16), k)
    return xcbc_mac(k, m)


PRFS = {
    "1": lambda k, m: hmac.new(k, m, hashlib.md5).digest(),
    "2": lambda k, m: hmac.new(k, m, hashlib.sha1).digest(),
    "4": xcbc_prf,
    "5": lambda k, m: hmac.new(k, m, hashlib.sha256).digest(),
    "6": lambda k, m: hmac.new(k, m, hashlib.sha384).digest(),
    "7": lambda k, m: hmac.new(k, m, hashlib.sha512).digest(),
}

prf = PRFS[sys.argv[1]]
ppk = bytes.fromhex(sys.argv[2])
for key in sys.argv[3:]:
    k = bytes.fromhex(key)
    print(prf(ppk, k + b"\x01")[:len(k)].hex())
