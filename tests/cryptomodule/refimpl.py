"""Independent reference computations for the crypto-module tests (pure Python over the
`cryptography` package): the FIPS 186-2 generator, CTR_DRBG without derivation function,
Monte Carlo loops, IKE key derivations and the key-agreement tag."""
import hashlib
import hmac
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:  # older cryptography releases keep it with the other ciphers
    TripleDES = algorithms.TripleDES


def _rol(x, n):
    return ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF


def sha1_compress(block):
    h = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0]
    w = list(struct.unpack(">16I", block))
    for i in range(16, 80):
        w.append(_rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1))
    a, b, c, d, e = h
    for i in range(80):
        if i < 20:
            f, k = (b & c) | (~b & d), 0x5A827999
        elif i < 40:
            f, k = b ^ c ^ d, 0x6ED9EBA1
        elif i < 60:
            f, k = (b & c) | (b & d) | (c & d), 0x8F1BBCDC
        else:
            f, k = b ^ c ^ d, 0xCA62C1D6
        t = (_rol(a, 5) + (f & 0xFFFFFFFF) + e + k + w[i]) & 0xFFFFFFFF
        a, b, c, d, e = t, a, _rol(b, 30), c, d
    return b"".join(struct.pack(">I", (x + y) & 0xFFFFFFFF) for x, y in zip(h, [a, b, c, d, e]))


def fips186_rng(b, xkey, xseed, calls=1, seedbuf=128):
    """Returns the last 40-byte output after `calls` requests (two x values each)."""
    mod = 1 << (8 * b)
    k = int.from_bytes(xkey, "big")
    seed = xseed + bytes(seedbuf - len(xseed))
    pos = 0
    out = b""
    for _ in range(calls):
        out = b""
        for _ in range(2):
            s = seed[pos:pos + b]
            s = s + bytes(b - len(s))
            pos += b
            xval = (k + int.from_bytes(s, "big")) % mod
            x = sha1_compress(xval.to_bytes(b, "big") + bytes(64 - b))
            k = (1 + k + int.from_bytes(x, "big")) % mod
            out += x
    return out


def _tdea_key(k168):
    bits = int.from_bytes(k168, "big")
    out = bytearray()
    for i in range(24):
        v = (bits >> (168 - 7 * (i + 1))) & 0x7F
        out.append(v << 1)
    return bytes(out)


class CtrDrbg:
    def __init__(self, keylen, blocklen):
        self.keylen, self.blocklen = keylen, blocklen
        self.seedlen = keylen + blocklen

    def _enc(self, block):
        if self.blocklen == 16:
            c = Cipher(algorithms.AES(self.key), modes.ECB()).encryptor()
        else:
            c = Cipher(TripleDES(_tdea_key(self.key)), modes.ECB()).encryptor()
        return c.update(block) + c.finalize()

    def _keystream(self, n):
        """Encrypts V + 1, V + 2, ... (V advanced as it goes) until n bytes are made."""
        out = b""
        v = int.from_bytes(self.v, "big")
        while len(out) < n:
            v = (v + 1) % (1 << (8 * self.blocklen))
            self.v = v.to_bytes(self.blocklen, "big")
            out += self._enc(self.v)
        return out

    def _update(self, data):
        temp = self._keystream(self.seedlen)
        temp = bytes(x ^ y for x, y in zip(temp[: self.seedlen], data.ljust(self.seedlen, b"\0")))
        self.key, self.v = temp[: self.keylen], temp[self.keylen:]

    def _additional(self, add):
        """Additional input as the update takes it (non-empty input only)."""
        return add.ljust(self.seedlen, b"\0")

    def instantiate(self, entropy, perso=b""):
        assert len(entropy) == self.seedlen
        self.key, self.v = bytes(self.keylen), bytes(self.blocklen)
        self._update(bytes(x ^ y for x, y in zip(entropy, perso.ljust(self.seedlen, b"\0"))))

    def reseed(self, entropy, add=b""):
        self._update(bytes(x ^ y for x, y in zip(entropy, add.ljust(self.seedlen, b"\0"))))

    def generate(self, n, add=b""):
        add = self._additional(add) if add else b""
        if add:
            self._update(add)
        out = self._keystream(n)
        self._update(add or bytes(self.seedlen))
        return out[:n]


class CtrDrbgDf(CtrDrbg):
    """AES CTR_DRBG with the block-cipher derivation function (SP 800-90A 10.3.2)."""

    def _df(self, data, n):
        kl, ol = self.keylen, self.blocklen
        s = len(data).to_bytes(4, "big") + n.to_bytes(4, "big") + data + b"\x80"
        s += bytes(-len(s) % ol)
        k = bytes(range(32))[:kl]
        enc = Cipher(algorithms.AES(k), modes.ECB()).encryptor()
        temp, i = b"", 0
        while len(temp) < kl + ol:
            chain = bytes(ol)
            for blk in [i.to_bytes(4, "big") + bytes(ol - 4)] + [s[j:j + ol] for j in range(0, len(s), ol)]:
                chain = enc.update(bytes(a ^ b for a, b in zip(chain, blk)))
            temp += chain
            i += 1
        k, x = temp[:kl], temp[kl:kl + ol]
        enc = Cipher(algorithms.AES(k), modes.ECB()).encryptor()
        out = b""
        while len(out) < n:
            x = enc.update(x)
            out += x
        return out[:n]

    def instantiate(self, entropy, perso=b"", nonce=b""):
        self.key, self.v = bytes(self.keylen), bytes(self.blocklen)
        self._update(self._df(entropy + nonce + perso, self.seedlen))

    def reseed(self, entropy, add=b""):
        self._update(self._df(entropy + add, self.seedlen))

    def _additional(self, add):
        return self._df(add, self.seedlen)


def _odd(b):
    return b ^ 1 if bin(b).count("1") % 2 == 0 else b


def tdes_mct(encrypt, keys, iv, data, distinct):
    """TMOVS CBC Monte Carlo: list of 400 dicts with key1..3, iv, input, output."""
    k1, k2, k3 = keys
    res = []
    for _ in range(400):
        rec = {"key1": k1, "key2": k2, "key3": k3, "iv": iv, "in": data}
        c = Cipher(TripleDES(k1 + k2 + k3), modes.ECB())
        outs = []
        if encrypt:
            e = c.encryptor()
            prev_iv, inp = iv, data
            for j in range(10000):
                o = e.update(bytes(a ^ b for a, b in zip(inp, prev_iv)))
                inp = iv if j == 0 else outs[-1]
                prev_iv = o
                outs.append(o)
            iv, data = outs[-1], outs[-2]
        else:
            d = c.decryptor()
            cur_iv, inp = iv, data
            for j in range(10000):
                o = bytes(a ^ b for a, b in zip(d.update(inp), cur_iv))
                cur_iv, inp = inp, o
                outs.append(o)
            iv, data = cur_iv, outs[-1]
        rec["out"] = outs[-1]
        res.append(rec)
        n1 = bytes(a ^ b for a, b in zip(k1, outs[-1]))
        n2 = bytes(a ^ b for a, b in zip(k2, outs[-2])) if distinct in (2, 3) else n1
        n3 = bytes(a ^ b for a, b in zip(k3, outs[-3])) if distinct == 3 else n1
        k1, k2, k3 = (bytes(_odd(x) for x in k) for k in (n1, n2, n3))
    return res


def aes_mct(encrypt, key, iv, data):
    res = []
    for _ in range(100):
        rec = {"key": key, "iv": iv, "in": data}
        c = Cipher(algorithms.AES(key), modes.ECB())
        outs = []
        if encrypt:
            e = c.encryptor()
            chain, inp = iv, data
            for j in range(1000):
                o = e.update(bytes(a ^ b for a, b in zip(inp, chain)))
                inp = iv if j == 0 else outs[-1]
                chain = o
                outs.append(o)
        else:
            d = c.decryptor()
            chain, inp = iv, data
            for j in range(1000):
                o = bytes(a ^ b for a, b in zip(d.update(inp), chain))
                nxt = iv if j == 0 else outs[-1]
                chain, inp = inp, nxt
                outs.append(o)
        rec["out"] = outs[-1]
        res.append(rec)
        last, prev = outs[-1], outs[-2]
        if len(key) == 16:
            key = bytes(a ^ b for a, b in zip(key, last))
        elif len(key) == 24:
            key = bytes(a ^ b for a, b in zip(key, prev[8:] + last))
        else:
            key = bytes(a ^ b for a, b in zip(key, prev + last))
        iv, data = last, prev
    return res


def sha_mct(name, seed):
    res = []
    for _ in range(100):
        md = [seed, seed, seed]
        for _ in range(1000):
            md = [md[1], md[2], hashlib.new(name, md[0] + md[1] + md[2]).digest()]
        seed = md[2]
        res.append(seed)
    return res


def prf(h, k, s):
    return hmac.new(k, s, h).digest()


def prf_plus(h, k, s, n):
    out, t, i = b"", b"", 1
    while len(out) < n:
        t = prf(h, k, t + s + bytes([i]))
        out += t
        i += 1
    return out[:n]


def ikev1(h, ni, nr, gxy, cki, ckr, psk=None):
    skeyid = prf(h, psk, ni + nr) if psk is not None else prf(h, ni + nr, gxy)
    d = prf(h, skeyid, gxy + cki + ckr + b"\0")
    a = prf(h, skeyid, d + gxy + cki + ckr + b"\1")
    e = prf(h, skeyid, a + gxy + cki + ckr + b"\2")
    return skeyid, d, a, e


def ikev2(h, ni, nr, gir, gir_new, spii, spir, n):
    skeyseed = prf(h, ni + nr, gir)
    hl = hashlib.new(h).digest_size
    dkm = prf_plus(h, skeyseed, ni + nr + spii + spir, max(n, hl))
    skd = dkm[:hl]
    child = prf_plus(h, skd, ni + nr, n)
    child_dh = prf_plus(h, skd, gir_new + ni + nr, n)
    rekey = prf(h, skd, gir_new + ni + nr)
    return skeyseed, dkm[:n], child, child_dh, rekey


def kas_tag(h, z, oi, keylen_bits, nonce, taglen):
    dkm, counter = b"", 1
    klen = (keylen_bits + 7) // 8
    while len(dkm) < klen:
        dkm += hashlib.new(h, counter.to_bytes(4, "big") + z + oi).digest()
        counter += 1
    key = dkm[:klen]
    return hmac.new(key, b"Standard Test Message" + nonce, h).digest()[:taglen]
