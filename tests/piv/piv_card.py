#!/usr/bin/env python3
"""A small PIV card for tests: connects to vpcd (2-byte big-endian length, then the APDU;
one-byte control messages 0 off, 1 on, 2 reset, 4 ATR) and answers SELECT, VERIFY (PIN with
three tries, or --tries; without data the PIN's status), GENERAL AUTHENTICATE (RSA raw block or ECDSA over a hash, slot 9A), GET
RESPONSE, GET DATA of the slot 9A certificate and the version query. Command chaining and
response chaining (61 xx) are supported."""
import argparse
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa, utils

ATR = bytes.fromhex("3b8880010000000000000000")
PIV_AID = bytes.fromhex("a000000308")


def tlv(tag: bytes, value: bytes) -> bytes:
    n = len(value)
    if n < 0x80:
        ln = bytes([n])
    elif n < 0x100:
        ln = bytes([0x81, n])
    else:
        ln = bytes([0x82, n >> 8, n & 0xFF])
    return tag + ln + value


def parse_tlv(buf: bytes, pos: int):
    tag = buf[pos]
    pos += 1
    n = buf[pos]
    pos += 1
    if n == 0x81:
        n = buf[pos]
        pos += 1
    elif n == 0x82:
        n = (buf[pos] << 8) | buf[pos + 1]
        pos += 2
    return tag, buf[pos:pos + n], pos + n


class Card:
    def __init__(self, key, cert_der, pin, version, mode, tries=3):
        self.key = key
        self.cert_der = cert_der
        self.pin = pin.encode() + b"\xff" * (8 - len(pin))
        self.tries = tries
        self.verified = False
        self.version = version
        self.mode = mode  # "normal", "silent" (never answers GENERAL AUTHENTICATE), "badsw"
        self.pending = b""
        self.chain = b""

    def respond(self, data: bytes, sw: int = 0x9000) -> bytes:
        if len(data) > 256:
            self.pending = data[256:]
            rest = min(len(self.pending), 256)
            return data[:256] + bytes([0x61, rest & 0xFF])
        return data + struct.pack(">H", sw)

    def apdu(self, a: bytes):
        if len(a) < 4:
            return bytes.fromhex("6700")
        cla, ins, p1, p2 = a[0], a[1], a[2], a[3]
        body = a[4:]
        data = b""
        if len(body) >= 1:
            if body[0] == 0 and len(body) >= 3:  # extended length
                lc = (body[1] << 8) | body[2]
                data = body[3:3 + lc]
            elif len(body) > 1:
                data = body[1:1 + body[0]]
        if ins != 0xC0:
            self.pending = b""
        if cla & 0x10:
            self.chain += data
            return bytes.fromhex("9000")
        if self.chain:
            data = self.chain + data
            self.chain = b""
        if ins == 0xA4:
            return bytes.fromhex("9000") if data == PIV_AID else bytes.fromhex("6a82")
        if ins == 0x20 and len(a) == 4:
            # No data: the PIN's status, no try spent.
            if self.tries == 0:
                return bytes.fromhex("6983")
            return bytes.fromhex("9000") if self.verified else bytes([0x63, 0xC0 | self.tries])
        if ins == 0x20:
            if self.tries == 0:
                return bytes.fromhex("6983")
            if data != self.pin:
                self.tries -= 1
                self.verified = False
                return bytes([0x63, 0xC0 | self.tries])
            self.tries = 3
            self.verified = True
            return bytes.fromhex("9000")
        if ins == 0xFD:
            return self.respond(bytes(self.version))
        if ins == 0xC0:
            out, self.pending = self.pending[:256], self.pending[256:]
            if self.pending:
                return out + bytes([0x61, min(len(self.pending), 256) & 0xFF])
            return out + bytes.fromhex("9000")
        if ins == 0xCB:
            if data != bytes.fromhex("5c035fc105"):
                return bytes.fromhex("6a82")
            obj = tlv(b"\x53", tlv(b"\x70", self.cert_der) + tlv(b"\x71", b"\x00") + b"\xfe\x00")
            return self.respond(obj)
        if ins == 0x87:
            if self.mode == "silent":
                time.sleep(3600)
            if self.mode == "badsw":
                return bytes.fromhex("6f00")
            if not self.verified:
                return bytes.fromhex("6982")
            if p2 != 0x9A:
                return bytes.fromhex("6a88")
            tag, tmpl, _ = parse_tlv(data, 0)
            if tag != 0x7C:
                return bytes.fromhex("6a80")
            pos, challenge = 0, None
            while pos < len(tmpl):
                t, v, pos = parse_tlv(tmpl, pos)
                if t == 0x81:
                    challenge = v
            if challenge is None:
                return bytes.fromhex("6a80")
            if isinstance(self.key, rsa.RSAPrivateKey):
                expect = {0x06: 128, 0x07: 256}.get(p1)
                nbytes = self.key.key_size // 8
                if expect != nbytes or len(challenge) != nbytes:
                    return bytes.fromhex("6a80")
                pn = self.key.private_numbers()
                m = int.from_bytes(challenge, "big")
                if m >= pn.public_numbers.n:
                    return bytes.fromhex("6a80")
                sig = pow(m, pn.d, pn.public_numbers.n).to_bytes(nbytes, "big")
            else:
                size = {0x11: 32, 0x14: 48}.get(p1)
                if size is None or len(challenge) != size or self.key.curve.key_size // 8 != size:
                    return bytes.fromhex("6a80")
                algo = hashes.SHA256() if size == 32 else hashes.SHA384()
                sig = self.key.sign(challenge, ec.ECDSA(utils.Prehashed(algo)))
            return self.respond(tlv(b"\x7c", tlv(b"\x82", sig)))
        return bytes.fromhex("6d00")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--pin", default="123456")
    ap.add_argument("--version", default="5.4.3")
    ap.add_argument("--mode", default="normal")
    ap.add_argument("--tries", type=int, default=3, help="PIN tries left at start (0: blocked)")
    args = ap.parse_args()
    with open(args.key, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), None)
    with open(args.cert, "rb") as f:
        from cryptography import x509
        cert_der = x509.load_pem_x509_certificate(f.read()).public_bytes(serialization.Encoding.DER)
    card = Card(key, cert_der, args.pin, [int(x) for x in args.version.split(".")], args.mode,
                args.tries)
    deadline = time.time() + 10
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", args.port))
            break
        except OSError:
            if time.time() > deadline:
                sys.exit(2)
            time.sleep(0.05)

    def recv_exact(n):
        buf = b""
        while len(buf) < n:
            chunk = s.recv(n - len(buf))
            if not chunk:
                sys.exit(0)
            buf += chunk
        return buf

    while True:
        (n,) = struct.unpack(">H", recv_exact(2))
        msg = recv_exact(n)
        if n == 1:
            if msg[0] == 4:
                s.sendall(struct.pack(">H", len(ATR)) + ATR)
            elif msg[0] in (0, 1, 2):
                card.verified = False if msg[0] != 1 else card.verified
            continue
        out = card.apdu(msg)
        s.sendall(struct.pack(">H", len(out)) + out)


if __name__ == "__main__":
    main()
