/*
 * Computes the peer's side of MS-CHAPv2: the answer to a server's challenge, the check of the
 * server's proof, and the session keys. The password passes through UTF-16LE and MD4 to a hash
 * that keys three DES blocks for the response; hashing it again feeds the server's proof and the
 * master key. The peer state carries both challenges and the response from
 * MSCHAPV2_peerBuildResponse to MSCHAPV2_peerProcessResult, so the calls must come in that order.
 * The password is not kept in that state and has to be passed in each time. Helpers return a
 * negative status on failure, and later steps are skipped once one has failed.
 */
#include "kit/eap/mschapv2.h"

#include <cstring>

#include "kit/crypto/cipher.h"
#include "kit/crypto/hash.h"
#include "kit/eap/eap.h"
#include "kit/platform/memory.h"

namespace {

// ---- MD4 (RFC 1320) ------------------------------------------------------------------------
inline ubyte4 rotl(ubyte4 x, int s) { return (x << s) | (x >> (32 - s)); }

// Mixes one 64-byte block into the four state words. Words are assembled byte by byte as
// little-endian, so neither the host's byte order nor the input's alignment matters.
void md4Block(ubyte4 st[4], const ubyte *blk) {
  ubyte4 x[16];
  for (int i = 0; i < 16; ++i)
    x[i] = (ubyte4)blk[4 * i] | (ubyte4)blk[4 * i + 1] << 8 | (ubyte4)blk[4 * i + 2] << 16 | (ubyte4)blk[4 * i + 3] << 24;
  ubyte4 a = st[0], b = st[1], c = st[2], d = st[3];
  auto F = [](ubyte4 x, ubyte4 y, ubyte4 z) { return (x & y) | (~x & z); };
  auto G = [](ubyte4 x, ubyte4 y, ubyte4 z) { return (x & y) | (x & z) | (y & z); };
  auto H = [](ubyte4 x, ubyte4 y, ubyte4 z) { return x ^ y ^ z; };
  static const int r1[4] = {3, 7, 11, 19}, r2[4] = {3, 5, 9, 13}, r3[4] = {3, 9, 11, 15};
  for (int i = 0; i < 16; ++i) {
    ubyte4 t = a + F(b, c, d) + x[i];
    // The registers shift by one name per step instead of the step being written out four ways.
    // Sixteen steps are a multiple of four, so each round ends with the names back in place.
    a = d; d = c; c = b; b = rotl(t, r1[i % 4]);
  }
  // The second and third rounds read the same sixteen words in other orders; each table holds
  // every index from 0 to 15 once.
  static const int o2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  for (int i = 0; i < 16; ++i) {
    ubyte4 t = a + G(b, c, d) + x[o2[i]] + 0x5A827999u;
    a = d; d = c; c = b; b = rotl(t, r2[i % 4]);
  }
  static const int o3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  for (int i = 0; i < 16; ++i) {
    ubyte4 t = a + H(b, c, d) + x[o3[i]] + 0x6ED9EBA1u;
    a = d; d = c; c = b; b = rotl(t, r3[i % 4]);
  }
  st[0] += a; st[1] += b; st[2] += c; st[3] += d;
  VSK_memwipe(x, sizeof x);
}

// UTF-8 to UTF-16LE; false on malformed input or more than 256 characters.
bool utf16le(const ubyte *s, ubyte4 len, ubyte *out, ubyte4 *outLen) {
  ubyte4 n = 0, units = 0;
  for (ubyte4 i = 0; i < len;) {
    ubyte4 cp;
    ubyte c = s[i];
    int extra;
    if (c < 0x80) { cp = c; extra = 0; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; extra = 1; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; extra = 2; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; extra = 3; }
    else return false;
    for (int k = 1; k <= extra; ++k) {
      // Covers a sequence cut off by the end of the input as well as a byte that is not a
      // continuation byte. C3 A9 passes and gives 0xE9.
      if (i + k >= len || (s[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    i += 1 + extra;
    // Surrogate values are not characters of their own in UTF-8, and nothing above 0x10FFFF fits
    // in a surrogate pair.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
    // Counts code points, each writing at most 4 bytes, so the caller's buffer of 4 *
    // MSCHAPV2_MAX_PASSWORD bytes cannot overflow.
    if (++units > MSCHAPV2_MAX_PASSWORD) return false;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // U+1F600 leaves 0xF600 after the subtraction, giving hi 0xD83D and lo 0xDE00, stored as 3D
      // D8 00 DE.
      ubyte4 hi = 0xD800 + (cp >> 10), lo = 0xDC00 + (cp & 0x3FF);
      out[n++] = (ubyte)hi; out[n++] = (ubyte)(hi >> 8);
      out[n++] = (ubyte)lo; out[n++] = (ubyte)(lo >> 8);
    } else {
      out[n++] = (ubyte)cp; out[n++] = (ubyte)(cp >> 8);
    }
  }
  *outLen = n;
  return true;
}

// One DES block with a 56-bit key spread over 8 bytes (parity bits unused by DES).
MSTATUS desEncrypt(const ubyte clear[8], const ubyte key7[7], ubyte out[8]) {
  ubyte k[8];
  // Each output byte carries seven key bits in its upper part, and DES ignores the lowest. A key7
  // starting with 01 and otherwise zero gives k[0] = 01, whose set bit is ignored, and k[1] = 80,
  // where the same bit counts.
  k[0] = key7[0];
  k[1] = (ubyte)(key7[0] << 7 | key7[1] >> 1);
  k[2] = (ubyte)(key7[1] << 6 | key7[2] >> 2);
  k[3] = (ubyte)(key7[2] << 5 | key7[3] >> 3);
  k[4] = (ubyte)(key7[3] << 4 | key7[4] >> 4);
  k[5] = (ubyte)(key7[4] << 3 | key7[5] >> 5);
  k[6] = (ubyte)(key7[5] << 2 | key7[6] >> 6);
  k[7] = (ubyte)(key7[6] << 1);
  // Triple-DES with three equal keys is single DES, and needs no legacy provider.
  ubyte k3[24];
  for (int i = 0; i < 3; ++i) std::memcpy(k3 + 8 * i, k, 8);
  BulkCtx ctx = Create3DESECBCtx(k3, 24, 1);
  VSK_memwipe(k, sizeof k);
  VSK_memwipe(k3, sizeof k3);
  if (!ctx) return ERR_CRYPTO;
  // The cipher works in place, so the clear block is copied to out first and the caller's
  // challenge stays unchanged.
  std::memcpy(out, clear, 8);
  MSTATUS s = Do3DESECB(ctx, out, 8, 1);
  Delete3DESECBCtx(&ctx);
  return s;
}

// The 16-byte hash is extended with zeros to 21 bytes and cut into three 7-byte DES keys, each
// encrypting the same challenge. The third key therefore holds two hash bytes and five zeros.
MSTATUS challengeResponse(const ubyte challenge[8], const ubyte hash[16], ubyte out[24]) {
  ubyte z[21] = {0};
  std::memcpy(z, hash, 16);
  MSTATUS s = desEncrypt(challenge, z, out);
  if (s >= 0) s = desEncrypt(challenge, z + 7, out + 8);
  if (s >= 0) s = desEncrypt(challenge, z + 14, out + 16);
  VSK_memwipe(z, sizeof z);
  return s;
}

// The user name without a "DOMAIN\" prefix, as the challenge hash takes it.
void stripDomain(const ubyte *&user, ubyte4 &len) {
  // Searches from the end, so the last backslash counts: "CORP\alice" moves user on by 5 and
  // leaves length 5. A name without one is unchanged.
  for (ubyte4 i = len; i > 0; --i)
    if (user[i - 1] == '\\') {
      user += i;
      len -= i;
      return;
    }
}

MSTATUS sha1(const ubyte *a, ubyte4 al, const ubyte *b, ubyte4 bl, const ubyte *c, ubyte4 cl, const ubyte *d,
             ubyte4 dl, ubyte out[20]) {
  // The four parts are joined in a separate buffer before hashing, so out may be the same array as
  // an input, which MSCHAPV2_generateAuthenticatorResponse relies on. A part of length 0 may be
  // null.
  kova::kit::SecureBuffer buf(al + bl + cl + dl);
  ubyte4 o = 0;
  for (auto [p, l] : {std::pair{a, al}, std::pair{b, bl}, std::pair{c, cl}, std::pair{d, dl}}) {
    if (l) std::memcpy(buf.data() + o, p, l);
    o += l;
  }
  return SHA1_completeDigest(buf.data(), (ubyte4)buf.size(), out);
}

const ubyte kMagic1[] = "This is the MPPE Master Key";
const ubyte kMagic2[] = "On the client side, this is the send key; on the server side, it is the receive key.";
const ubyte kMagic3[] = "On the client side, this is the receive key; on the server side, it is the send key.";
const ubyte kAuthMagic1[] = "Magic server to client signing constant";
const ubyte kAuthMagic2[] = "Pad to make it do more than one iteration";

} // namespace

extern "C" {

MSTATUS MD4_completeDigest(const ubyte *data, ubyte4 len, ubyte out[16]) {
  if ((!data && len) || !out) return ERR_NULL_POINTER;
  ubyte4 st[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  // Length rounded down to whole 64-byte blocks. These are hashed straight from the input, and
  // just the remainder is copied for padding.
  ubyte4 full = len & ~63u;
  for (ubyte4 i = 0; i < full; i += 64) md4Block(st, data + i);
  ubyte tail[128] = {0};
  ubyte4 rest = len - full;
  if (rest) std::memcpy(tail, data + full, rest);
  tail[rest] = 0x80;
  // The 0x80 marker and the 8-byte bit count need 9 bytes. A rest of 55 just fits in one block, 56
  // needs a second, and empty input still gets one padding block.
  ubyte4 tl = rest < 56 ? 64 : 128;
  ubyte8 bits = (ubyte8)len * 8;
  for (int i = 0; i < 8; ++i) tail[tl - 8 + i] = (ubyte)(bits >> (8 * i));
  md4Block(st, tail);
  if (tl == 128) md4Block(st, tail + 64);
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) out[4 * i + k] = (ubyte)(st[i] >> (8 * k));
  VSK_memwipe(tail, sizeof tail);
  VSK_memwipe(st, sizeof st);
  return OK;
}

MSTATUS MSCHAPV2_ntPasswordHash(const ubyte *password, ubyte4 passwordLen, ubyte out[16]) {
  if ((!password && passwordLen) || !out) return ERR_NULL_POINTER;
  ubyte u[4 * MSCHAPV2_MAX_PASSWORD];
  ubyte4 ul = 0;
  if (!utf16le(password, passwordLen, u, &ul)) return ERR_INVALID_ARG;
  MSTATUS s = MD4_completeDigest(u, ul, out);
  VSK_memwipe(u, sizeof u);
  return s;
}

// SHA-1 over peer challenge, server challenge and bare user name, cut to 8 bytes. The peer's
// challenge comes first here, while MSCHAPV2_generateNTResponse takes the server's first; both are
// 16-byte arrays, so the compiler will not notice a swap.
MSTATUS MSCHAPV2_challengeHash(const ubyte peerChallenge[16], const ubyte authChallenge[16], const ubyte *user,
                               ubyte4 userLen, ubyte out[8]) {
  if (!peerChallenge || !authChallenge || (!user && userLen) || !out) return ERR_NULL_POINTER;
  stripDomain(user, userLen);
  ubyte d[20];
  MSTATUS s = sha1(peerChallenge, 16, authChallenge, 16, user, userLen, nullptr, 0, d);
  if (s >= 0) std::memcpy(out, d, 8);
  return s;
}

MSTATUS MSCHAPV2_generateNTResponse(const ubyte authChallenge[16], const ubyte peerChallenge[16], const ubyte *user,
                                    ubyte4 userLen, const ubyte *password, ubyte4 passwordLen, ubyte out[24]) {
  ubyte ch[8], hash[16];
  MSTATUS s = MSCHAPV2_challengeHash(peerChallenge, authChallenge, user, userLen, ch);
  if (s >= 0) s = MSCHAPV2_ntPasswordHash(password, passwordLen, hash);
  if (s >= 0) s = challengeResponse(ch, hash, out);
  VSK_memwipe(hash, sizeof hash);
  return s;
}

MSTATUS MSCHAPV2_generateAuthenticatorResponse(const ubyte *password, ubyte4 passwordLen, const ubyte ntResponse[24],
                                               const ubyte peerChallenge[16], const ubyte authChallenge[16],
                                               const ubyte *user, ubyte4 userLen, ubyte out[42]) {
  if (!ntResponse || !out) return ERR_NULL_POINTER;
  ubyte hash[16], hashHash[16], digest[20], ch[8];
  MSTATUS s = MSCHAPV2_ntPasswordHash(password, passwordLen, hash);
  // The proof starts from the hash of the password hash, the same value that MSCHAPV2_getMasterKey
  // starts from.
  if (s >= 0) s = MD4_completeDigest(hash, 16, hashHash);
  if (s >= 0) s = sha1(hashHash, 16, ntResponse, 24, kAuthMagic1, sizeof kAuthMagic1 - 1, nullptr, 0, digest);
  if (s >= 0) s = MSCHAPV2_challengeHash(peerChallenge, authChallenge, user, userLen, ch);
  // digest is both the first input and the output of this second pass.
  if (s >= 0) s = sha1(digest, 20, ch, 8, kAuthMagic2, sizeof kAuthMagic2 - 1, nullptr, 0, digest);
  if (s >= 0) {
    static const char hex[] = "0123456789ABCDEF";
    out[0] = 'S';
    out[1] = '=';
    // Twenty digest bytes become 40 upper-case digits after "S=", filling out[42] exactly with no
    // terminating zero. A byte 0x3F is written as "3F".
    for (int i = 0; i < 20; ++i) {
      out[2 + 2 * i] = (ubyte)hex[digest[i] >> 4];
      out[3 + 2 * i] = (ubyte)hex[digest[i] & 15];
    }
  }
  VSK_memwipe(hash, sizeof hash);
  VSK_memwipe(hashHash, sizeof hashHash);
  return s;
}

MSTATUS MSCHAPV2_checkAuthenticatorResponse(const ubyte *password, ubyte4 passwordLen, const ubyte ntResponse[24],
                                            const ubyte peerChallenge[16], const ubyte authChallenge[16],
                                            const ubyte *user, ubyte4 userLen, const ubyte *received,
                                            ubyte4 receivedLen, intBoolean *pMatch) {
  // A wrong or short proof is not an error: the call returns OK with *pMatch FALSE, so callers
  // must look at both.
  if (!pMatch || (!received && receivedLen)) return ERR_NULL_POINTER;
  *pMatch = FALSE;
  ubyte want[42];
  MSTATUS s = MSCHAPV2_generateAuthenticatorResponse(password, passwordLen, ntResponse, peerChallenge, authChallenge,
                                                     user, userLen, want);
  if (s < 0) return s;
  if (receivedLen < 42) return OK;
  // Hex digits may come in either case.
  ubyte got[42];
  for (int i = 0; i < 42; ++i) {
    ubyte c = received[i];
    // Subtracting 32 turns 'a' to 'f' into upper case. Other bytes stay, so the "S=" prefix must
    // match as written, and text after the first 42 bytes is not compared.
    got[i] = (c >= 'a' && c <= 'f') ? (ubyte)(c - 32) : c;
  }
  *pMatch = VSK_ctEqual(want, got, 42) ? TRUE : FALSE;
  return OK;
}

MSTATUS MSCHAPV2_getMasterKey(const ubyte passwordHashHash[16], const ubyte ntResponse[24], ubyte out[16]) {
  if (!passwordHashHash || !ntResponse || !out) return ERR_NULL_POINTER;
  ubyte d[20];
  MSTATUS s = sha1(passwordHashHash, 16, ntResponse, 24, kMagic1, sizeof kMagic1 - 1, nullptr, 0, d);
  if (s >= 0) std::memcpy(out, d, 16);
  VSK_memwipe(d, sizeof d);
  return s;
}

MSTATUS MSCHAPV2_getAsymmetricStartKey(const ubyte masterKey[16], ubyte *out, ubyte4 keyLen, intBoolean isSend,
                                       intBoolean isServer) {
  if (!masterKey || !out) return ERR_NULL_POINTER;
  if (keyLen > 16) return ERR_INVALID_ARG;
  static const ubyte pad1[40] = {0};
  ubyte pad2[40];
  std::memset(pad2, 0xF2, sizeof pad2);
  // A client's send key and a server's receive key choose the same text and so are equal; that is
  // how the two ends agree. Both texts have the same length, which lets the hash call below use
  // the size of kMagic2 for either.
  const ubyte *magic = (isSend != 0) == (isServer != 0) ? kMagic3 : kMagic2;
  ubyte d[20];
  MSTATUS s = sha1(masterKey, 16, pad1, 40, magic, sizeof kMagic2 - 1, pad2, 40, d);
  if (s >= 0) std::memcpy(out, d, keyLen);
  VSK_memwipe(d, sizeof d);
  return s;
}

MSTATUS MSCHAPV2_peerMsk(const ubyte *password, ubyte4 passwordLen, const ubyte ntResponse[24], ubyte out[64]) {
  if (!out) return ERR_NULL_POINTER;
  // Only the first 32 bytes receive keys. The remaining 32 stay as this wipe leaves them, so it
  // has to come before the derivation.
  VSK_memwipe(out, 64);
  ubyte hash[16], hashHash[16], master[16];
  MSTATUS s = MSCHAPV2_ntPasswordHash(password, passwordLen, hash);
  if (s >= 0) s = MD4_completeDigest(hash, 16, hashHash);
  if (s >= 0) s = MSCHAPV2_getMasterKey(hashHash, ntResponse, master);
  // The client's send key fills the first half and its receive key the second. Swapping them would
  // give the two ends different MSKs.
  if (s >= 0) s = MSCHAPV2_getAsymmetricStartKey(master, out, 16, TRUE, FALSE);
  if (s >= 0) s = MSCHAPV2_getAsymmetricStartKey(master, out + 16, 16, FALSE, FALSE);
  if (s < 0) VSK_memwipe(out, 64);
  VSK_memwipe(hash, sizeof hash);
  VSK_memwipe(hashHash, sizeof hashHash);
  VSK_memwipe(master, sizeof master);
  return s;
}

// Challenge type data: op-code, MS-CHAPv2-ID, MS-Length (2), Value-Size (16), challenge, name.
MSTATUS MSCHAPV2_peerBuildResponse(mschapv2PeerState *st, const ubyte *req, ubyte4 reqLen,
                                   const ubyte peerChallenge[16], const ubyte *user, ubyte4 userLen,
                                   const ubyte *password, ubyte4 passwordLen, ubyte *out, ubyte4 outSize,
                                   ubyte4 *pOutLen) {
  if (!st || !req || !peerChallenge || !out || !pOutLen || (!user && userLen)) return ERR_NULL_POINTER;
  if (reqLen < 5 + 16 || req[0] != MSCHAPV2_OP_CHALLENGE || req[4] != 16) return ERR_EAP_MSCHAPV2;
  ubyte4 msLen = (ubyte4)req[2] << 8 | req[3];
  // The inner length may be shorter than the request but must cover the 5-byte header and the
  // 16-byte challenge.
  if (msLen < 5 + 16 || msLen > reqLen) return ERR_EAP_MSCHAPV2;
  // The 49 is the value size: 16 bytes of peer challenge, 8 reserved, 24 of response and 1 of
  // flags. For the user "alice" total is 5 + 49 + 5 = 59.
  ubyte4 total = 5 + 49 + userLen;
  if (total > outSize || total > 0xFFFF) return ERR_BUFFER_OVERFLOW;
  // Both challenges are kept because the server's proof is later recomputed from them together
  // with ntResponse.
  std::memcpy(st->authChallenge, req + 5, 16);
  std::memcpy(st->peerChallenge, peerChallenge, 16);
  st->msChapId = req[1];
  MSTATUS s = MSCHAPV2_generateNTResponse(st->authChallenge, st->peerChallenge, user, userLen, password, passwordLen,
                                          st->ntResponse);
  if (s < 0) return s;
  out[0] = MSCHAPV2_OP_RESPONSE;
  out[1] = st->msChapId;
  out[2] = (ubyte)(total >> 8);
  out[3] = (ubyte)total;
  out[4] = 49;
  std::memcpy(out + 5, st->peerChallenge, 16);
  std::memset(out + 21, 0, 8);
  std::memcpy(out + 29, st->ntResponse, 24);
  out[53] = 0;  // flags
  // The name is sent with any domain prefix still on it; the prefix is dropped only inside the
  // challenge hash.
  if (userLen) std::memcpy(out + 54, user, userLen);
  *pOutLen = total;
  // Set only after the whole response is built, and it opens the way for
  // MSCHAPV2_peerProcessResult. Clearing authenticated discards the outcome of an earlier
  // exchange.
  st->responded = TRUE;
  st->authenticated = FALSE;
  return OK;
}

MSTATUS MSCHAPV2_peerProcessResult(mschapv2PeerState *st, const ubyte *req, ubyte4 reqLen, const ubyte *user,
                                   ubyte4 userLen, const ubyte *password, ubyte4 passwordLen, ubyte *out,
                                   ubyte4 *pOutLen) {
  if (!st || !req || !out || !pOutLen) return ERR_NULL_POINTER;
  if (reqLen < 1 || !st->responded) return ERR_EAP_MSCHAPV2;
  // Cleared before the request is parsed, so a malformed packet or a Failure cannot leave an
  // earlier success standing.
  st->authenticated = FALSE;
  // The server's refusal is acknowledged and the call returns OK, so the caller learns the outcome
  // from st->authenticated and not from the status.
  if (req[0] == MSCHAPV2_OP_FAILURE) {
    out[0] = MSCHAPV2_OP_FAILURE;
    *pOutLen = 1;
    return OK;
  }
  if (req[0] != MSCHAPV2_OP_SUCCESS || reqLen < 4) return ERR_EAP_MSCHAPV2;
  // Success request: op-code, MS-CHAPv2-ID, MS-Length, then "S=<40 hex> M=<message>".
  ubyte4 msLen = (ubyte4)req[2] << 8 | req[3];
  if (msLen < 4 || msLen > reqLen) return ERR_EAP_MSCHAPV2;
  intBoolean ok = FALSE;
  // The text after the 4-byte header goes in without a length check of its own: with msLen 4 it is
  // empty, does not match, and the answer is Failure.
  MSTATUS s = MSCHAPV2_checkAuthenticatorResponse(password, passwordLen, st->ntResponse, st->peerChallenge,
                                                  st->authChallenge, user, userLen, req + 4, msLen - 4, &ok);
  if (s < 0) return s;
  st->authenticated = ok;
  // A server that cannot prove it knows the password is answered with Failure.
  out[0] = ok ? MSCHAPV2_OP_SUCCESS : MSCHAPV2_OP_FAILURE;
  *pOutLen = 1;
  return OK;
}

} // extern "C"
