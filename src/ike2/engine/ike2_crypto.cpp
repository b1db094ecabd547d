// Key derivation, SK protection and key exchange of the IKEv2 engine.
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "ike/core/ike.h"
#include "ike/core/ike_crypto.h"
#include "ike2/engine/ike2_int.h"
#include "kit/crypto/dh.h"
#include "kit/crypto/ec.h"
#include "kit/crypto/random.h"
#include "kit/platform/memory.h"

namespace ike2 {

namespace {
const EVP_MD *prfMd(uint16_t prfId) {
  switch (prfId) {
  case 1: return EVP_md5();
  case 2: return EVP_sha1();
  case 5: return EVP_sha256();
  case 6: return EVP_sha384();
  case 7: return EVP_sha512();
  default: return nullptr;
  }
}

// Id 5 is absent because it is no HMAC; integCompute handles it before it asks for a digest. Ids 2
// and 7 share SHA-1 and differ in the ICV length kept.
const EVP_MD *integMd(uint16_t integId) {
  switch (integId) {
  case 1: return EVP_md5();
  case 2:
  case 7: return EVP_sha1();
  case 12: return EVP_sha256();
  case 13: return EVP_sha384();
  case 14: return EVP_sha512();
  default: return nullptr;
  }
}

// Id, ICV bytes sent, key bytes. Id 12 sends 16 bytes of a 32-byte digest. The ICV buffer in
// skOpen has 64 bytes, which a new row must not exceed.
const IntegInfo kInteg[] = {{1, 12, 16}, {2, 12, 20}, {5, 12, 16}, {7, 20, 20},
                            {12, 16, 32}, {13, 24, 48}, {14, 32, 64}};
// skProtect and skOpen copy the IV into 16-byte buffers, so a cipher with a longer IV needs those
// enlarged too.
const CipherInfo kCiphers[] = {{3, 8, 8, true, 24}, {12, 16, 16, false, 0}};
}  // namespace

// Zero stands for an unknown PRF, and the derivations below refuse it.
uint32_t prfLen(uint16_t prfId) {
  const EVP_MD *md = prfMd(prfId);
  return md ? static_cast<uint32_t>(EVP_MD_get_size(md)) : 0;
}

// Returns the number of bytes written, not 0, on success; out must have room for prfLen bytes.
int32_t prf(uint16_t prfId, const uint8_t *key, size_t keyLen, const uint8_t *data, size_t len, uint8_t *out) {
  const EVP_MD *md = prfMd(prfId);
  if (!md)
    return ERR_IKE_BAD_ARG;
  unsigned int n = 0;
  static const uint8_t empty = 0;
  // An empty vector may hand over a null pointer, so a valid address stands in; with length 0
  // nothing is read from it.
  if (!HMAC(md, key ? key : &empty, static_cast<int>(keyLen), data ? data : &empty, len, out, &n))
    return ERR_IKE_BAD_HASH;
  return static_cast<int32_t>(n);
}

// Each block is the PRF over the previous block, the seed and a counter. The output is whole
// blocks and is not cut to size: with 32-byte blocks, 72 bytes wanted yield 96. The caller trims
// or goes by offsets.
int32_t prfPlus(uint16_t prfId, const Bytes &key, const Bytes &seed, size_t want, Bytes &out) {
  uint32_t h = prfLen(prfId);
  if (!h)
    return ERR_IKE_BAD_ARG;
  // The block counter is one octet, so 255 blocks are the limit.
  if (want > 255 * static_cast<size_t>(h))
    return ERR_IKE_BAD_ARG;
  out.clear();
  // Room for the last, partly needed block as well, so the vector does not reallocate and leave
  // key bytes behind in freed memory.
  out.reserve(want + h);
  Bytes t, in;
  for (uint8_t n = 1; out.size() < want; ++n) {
    // The previous block is empty in the first round, which therefore covers only the seed and the
    // counter 1.
    in.assign(t.begin(), t.end());
    in.insert(in.end(), seed.begin(), seed.end());
    in.push_back(n);
    t.resize(h);
    int32_t s = prf(prfId, key.data(), key.size(), in.data(), in.size(), t.data());
    if (s < 0) {
      wipe(out);
      wipe(t);
      wipe(in);
      return s;
    }
    out.insert(out.end(), t.begin(), t.end());
  }
  wipe(t);
  wipe(in);
  return 0;
}

const IntegInfo *integInfo(uint16_t integId) {
  for (const auto &i : kInteg)
    if (i.id == integId)
      return &i;
  return nullptr;
}

// Writes the leading icvLen bytes of the MAC, so icvOut needs that much room and not the full
// digest's.
int32_t integCompute(uint16_t integId, const uint8_t *key, uint32_t keyLen, const uint8_t *data, size_t len,
                     uint8_t *icvOut) {
  const IntegInfo *info = integInfo(integId);
  if (!info)
    return ERR_IKE_BAD_ARG;
  if (integId == 5)
    return AES_XCBC_MAC_96(key, keyLen, data, static_cast<uint32_t>(len), icvOut) < 0 ? ERR_IKE_BAD_HASH : 0;
  uint8_t full[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!HMAC(integMd(integId), key, static_cast<int>(keyLen), data, len, full, &n) || n < info->icvLen)
    return ERR_IKE_BAD_HASH;
  std::memcpy(icvOut, full, info->icvLen);
  OPENSSL_cleanse(full, sizeof full);
  return 0;
}

const CipherInfo *cipherInfo(uint16_t encrId) {
  for (const auto &c : kCiphers)
    if (c.id == encrId)
      return &c;
  return nullptr;
}

// Works in place on whole blocks. The IV is the caller's, and the key length selects the AES
// variant; a length with no variant is refused.
int32_t cbcProcess(uint16_t encrId, const uint8_t *key, uint32_t keyLen, const uint8_t *iv, uint8_t *data,
                   size_t len, bool encrypt) {
  const EVP_CIPHER *c = nullptr;
  if (encrId == ENCR_3DES && keyLen == 24)
    c = EVP_des_ede3_cbc();
  else if (encrId == ENCR_AES_CBC)
    c = keyLen == 16 ? EVP_aes_128_cbc() : keyLen == 24 ? EVP_aes_192_cbc() : keyLen == 32 ? EVP_aes_256_cbc() : nullptr;
  if (!c)
    return ERR_IKE_BAD_ARG;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (!ctx)
    return ERR_MEM_ALLOC_FAIL;
  int outl = 0, ok = EVP_CipherInit_ex(ctx, c, nullptr, key, iv, encrypt ? 1 : 0);
  // Callers handle the IKEv2 padding themselves. With the library's padding on, decryption would
  // hold back the last block and the length check below would fail.
  ok = ok && EVP_CIPHER_CTX_set_padding(ctx, 0);
  ok = ok && EVP_CipherUpdate(ctx, data, &outl, data, static_cast<int>(len));
  EVP_CIPHER_CTX_free(ctx);
  // Data that is not a multiple of the block is caught here: 20 bytes of AES input give only 16
  // out.
  return ok && static_cast<size_t>(outl) == len ? 0 : ERR_IKE_BLOCK_SIZE;
}

// First the PRF keyed with both nonces condenses the shared secret, then prfPlus expands the
// result into one run of key material. The lengths stored in out are needed to cut it up, because
// the run may be longer than their sum: 20-byte PRF and integrity keys with a 16-byte cipher key
// need 132 bytes and get 140.
int32_t deriveIkeKeys(uint16_t prfId, uint32_t integKeyLen, uint32_t encKeyLen, const Bytes &gir,
                      const Bytes &ni, const Bytes &nr, const uint8_t spiI[8], const uint8_t spiR[8],
                      IkeKeys &out, Bytes *skeyseedOut) {
  uint32_t h = prfLen(prfId);
  if (!h)
    return ERR_IKE_BAD_ARG;
  // Initiator's nonce first, whichever side we are; both ends must build the same bytes.
  Bytes nonces(ni);
  nonces.insert(nonces.end(), nr.begin(), nr.end());
  Bytes skeyseed(h);
  int32_t s = prf(prfId, nonces.data(), nonces.size(), gir.data(), gir.size(), skeyseed.data());
  if (s < 0)
    return s;
  Bytes seed(nonces);
  seed.insert(seed.end(), spiI, spiI + 8);
  seed.insert(seed.end(), spiR, spiR + 8);
  out.prfLen = h;
  out.integLen = integKeyLen;
  out.encLen = encKeyLen;
  s = prfPlus(prfId, skeyseed, seed, 3 * h + 2 * integKeyLen + 2 * encKeyLen, out.material);
  // The caller's copy is not covered by the wipe below and is the caller's to clear.
  if (skeyseedOut)
    *skeyseedOut = skeyseed;
  wipe(skeyseed);
  return s;
}

// The seed starts with the shared secret of a new key exchange; an empty gir leaves just the
// nonces.
int32_t deriveChildKeys(uint16_t prfId, const uint8_t *skd, uint32_t skdLen, const Bytes &gir,
                        const Bytes &ni, const Bytes &nr, size_t want, Bytes &out) {
  Bytes key(skd, skd + skdLen);
  Bytes seed(gir);
  seed.insert(seed.end(), ni.begin(), ni.end());
  seed.insert(seed.end(), nr.begin(), nr.end());
  int32_t s = prfPlus(prfId, key, seed, want, out);
  wipe(key);
  wipe(seed);
  if (s == 0)
    out.resize(want);
  return s;
}

// Builds header, SK header, IV, ciphertext and ICV in one buffer. The ICV covers everything before
// it, so the header's next payload and length must be final, and the body encrypted, before it is
// computed.
int32_t skProtect(const uint8_t hdr[kHdrLen], uint8_t firstNp, const Bytes &inner, const SkParams &p,
                  Bytes &msg) {
  const CipherInfo *ci = cipherInfo(p.encrId);
  const IntegInfo *ii = integInfo(p.integId);
  if (!ci || !ii)
    return ERR_IKE_BAD_ARG;
  size_t l = inner.size();
  // The pad length octet counts toward the block. With 16-byte blocks, 20 inner bytes get 11 of
  // padding and make 32; 15 bytes need none and make 16.
  size_t pad = (l + 1) % ci->block == 0 ? 0 : ci->block - (l + 1) % ci->block;
  size_t ct = l + pad + 1;
  size_t total = kHdrLen + 4 + ci->iv + ct + ii->icvLen;
  // The SK payload's length field has 16 bits; limiting the whole message keeps it in range.
  if (total > 0xFFFF)
    return ERR_IKE_BUFFER_TOO_SMALL;
  msg.assign(total, 0);
  std::memcpy(msg.data(), hdr, kHdrLen);
  msg[16] = NP_SK;
  wr32(&msg[24], static_cast<uint32_t>(total));
  uint8_t *sk = &msg[kHdrLen];
  sk[0] = firstNp;
  wr16(sk + 2, static_cast<uint16_t>(4 + ci->iv + ct + ii->icvLen));
  uint8_t *iv = sk + 4;
  if (RAND_bytes(iv, static_cast<int>(ci->iv)) != 1)
    return ERR_IKE_BAD_ARG;
  uint8_t *body = iv + ci->iv;
  if (l)
    std::memcpy(body, inner.data(), l);
  body[l + pad] = static_cast<uint8_t>(pad);
  uint8_t ivCopy[16];
  std::memcpy(ivCopy, iv, ci->iv);
  int32_t s = cbcProcess(p.encrId, p.encKey, p.encKeyLen, ivCopy, body, ct, true);
  if (s < 0)
    return s;
  return integCompute(p.integId, p.integKey, p.integKeyLen, msg.data(), total - ii->icvLen,
                      &msg[total - ii->icvLen]);
}

// The reverse of skProtect: the ICV is verified before anything is decrypted. firstNp is written
// only on success, and a failure after decryption has begun wipes inner.
int32_t skOpen(const uint8_t *msg, size_t len, const SkParams &p, Bytes &inner, uint8_t *firstNp) {
  const CipherInfo *ci = cipherInfo(p.encrId);
  const IntegInfo *ii = integInfo(p.integId);
  if (!ci || !ii)
    return ERR_IKE_BAD_ARG;
  if (len < kHdrLen + 4)
    return ERR_IKE_BAD_LENGTH;
  if (msg[16] != NP_SK)
    return ERR_IKE_PAYLOAD_ORDER;
  const uint8_t *sk = msg + kHdrLen;
  uint32_t plen = 0;
  if (int32_t s = structLen(sk, len - kHdrLen, 4, plen); s < 0)
    return s;
  uint32_t body = plen - 4;
  // The first test keeps the subtraction in the second from wrapping. At least one ciphertext byte
  // must remain, and the block check then makes that a full block, so the last octet read below
  // exists.
  if (body < ii->icvLen || body - ii->icvLen < ci->iv + 1)
    return ERR_IKE_BAD_LENGTH;
  uint32_t ct = body - ii->icvLen - ci->iv;
  if (ct % ci->block != 0)
    return ERR_IKE_BAD_LENGTH;
  // Located by the payload's own length, which structLen has already held within the message.
  size_t icvAt = kHdrLen + plen - ii->icvLen;
  uint8_t icv[64];
  int32_t s = integCompute(p.integId, p.integKey, p.integKeyLen, msg, icvAt, icv);
  if (s < 0)
    return s;
  // Compared in constant time, so the duration does not tell how many bytes matched.
  if (CRYPTO_memcmp(icv, msg + icvAt, ii->icvLen) != 0)
    return ERR_IKE_BAD_HASH;
  inner.assign(sk + 4 + ci->iv, sk + 4 + ci->iv + ct);
  uint8_t iv[16];
  std::memcpy(iv, sk + 4, ci->iv);
  s = cbcProcess(p.encrId, p.encKey, p.encKeyLen, iv, inner.data(), ct, false);
  if (s < 0) {
    wipe(inner);
    return s;
  }
  uint32_t pad = inner.back();
  // Padding plus its length octet may fill the whole ciphertext but not exceed it. Of 32 bytes
  // with a pad length of 11, 20 remain. The padding's content is not examined.
  if (pad + 1 > ct) {
    wipe(inner);
    return ERR_IKE_BAD_LENGTH;
  }
  inner.resize(ct - pad - 1);
  *firstNp = sk[0];
  return 0;
}

// Reads the 16-bit length at offset 2 of a payload or substructure, so minLen must be at least 4.
// A length too small for its own header and one running past the data give different errors.
int32_t structLen(const uint8_t *p, size_t avail, uint32_t minLen, uint32_t &len) {
  if (avail < minLen)
    return ERR_IKE_BAD_LENGTH;
  len = rd16(p + 2);
  if (len < minLen)
    return ERR_IKE_BAD_EXCHANGE;
  if (len > avail)
    return ERR_IKE_BAD_LENGTH;
  return 0;
}

// The entries point into the caller's buffer and are valid only as long as it is. On an error, out
// may still hold the payloads found before it.
int32_t splitPayloads(uint8_t np, const uint8_t *p, size_t len, std::vector<Payload> &out) {
  out.clear();
  size_t off = 0;
  while (np != NP_NONE) {
    uint32_t plen = 0;
    if (int32_t s = structLen(p + off, len - off, 4, plen); s < 0)
      return s;
    out.push_back({np, (p[off + 1] & 0x80) != 0, p + off + 4, plen - 4});
    np = p[off];
    // structLen guarantees at least 4, so the walk always moves forward and ends.
    off += plen;
  }
  return 0;
}

// A payload's type is written in the header before it, so each call patches the previous header,
// or sets first when there is none. The new header's own next-payload octet stays 0 and ends the
// chain until another call. A body above 65531 bytes does not fit the length field.
void Writer::add(uint8_t type, const uint8_t *body, size_t len) {
  if (lastHdr == SIZE_MAX)
    first = type;
  else
    buf[lastHdr] = type;
  lastHdr = buf.size();
  uint8_t h[4] = {0, 0, 0, 0};
  wr16(h + 2, static_cast<uint16_t>(len + 4));
  buf.insert(buf.end(), h, h + 4);
  if (len)
    buf.insert(buf.end(), body, body + len);
}

void Writer::notify(uint16_t type, const uint8_t *data, size_t len, uint8_t proto) {
  // The second octet, the SPI size, stays zero: these notifications carry no SPI.
  Bytes b(4, 0);
  b[0] = proto;
  wr16(&b[2], type);
  if (len)
    b.insert(b.end(), data, data + len);
  add(NP_NOTIFY, b);
}

// ---- Key exchange ---------------------------------------------------------------------------

void keFree(SaState &st) {
  if (st.dh) {
    DH_freeDhContext(&st.dh, nullptr);
    st.dh = nullptr;
  }
  if (st.ec) {
    EC_deleteKey(&st.ec);
    st.ec = nullptr;
  }
  // The shared secret is left alone here; keMake and keShared wipe it themselves.
  wipe(st.ownKe);
}

// Replaces any earlier key pair and shared secret. Afterwards one of st.ec and st.dh is set, which
// tells keShared the kind of exchange; a failure leaves neither.
int32_t keMake(SaState &st, uint16_t group) {
  keFree(st);
  wipe(st.shared);
  randomContext *rng = nullptr;
  int32_t s = RANDOM_acquireContext(&rng);
  if (s < 0)
    return s;
  PEllipticCurvePtr curve = EC_curveForGroup(group);
  if (curve) {
    s = EC_newKey(curve, &st.ec);
    if (s >= 0)
      s = EC_generateKeyPair(curve, RANDOM_rngFun, rng, st.ec->k, st.ec->Qx, st.ec->Qy);
    sbyte4 plen = 0;
    if (s >= 0)
      s = EC_getPointByteStringLen(curve, &plen);
    if (s >= 0) {
      Bytes point(static_cast<size_t>(plen));
      s = EC_writePointToBuffer(curve, st.ec->Qx, st.ec->Qy, point.data(), plen);
      if (s >= 0) {
        st.ec->privateKey = 1;
        st.ownKe.assign(point.begin() + 1, point.end());  // IKE carries x | y without the form octet
      }
    }
  } else if (DH_primeByteLength(group) != 0) {
    s = DH_allocateServer(rng, &st.dh, group);
    if (s >= 0) {
      st.ownKe.resize(DH_primeByteLength(group));
      s = DH_getPublicValue(st.dh, st.ownKe.data(), static_cast<ubyte4>(st.ownKe.size()));
    }
  } else {
    s = ERR_IKE_BAD_KE;
  }
  // Released before the result is looked at, so the failure path does not keep the random context.
  RANDOM_releaseContext(&rng);
  if (s < 0) {
    keFree(st);
    return s < 0 ? s : ERR_IKE_BAD_KE;
  }
  // keShared takes the expected length of a DH value from this group.
  st.dhGroup = group;
  return 0;
}

// Needs the key pair from keMake. The peer's value must have the exact length for the group, and a
// failure leaves the shared secret empty.
int32_t keShared(SaState &st, const uint8_t *peer, size_t len, uint16_t keOptions) {
  wipe(st.shared);
  if (st.ec) {
    PEllipticCurvePtr curve = st.ec->pCurve;
    PrimeFieldPtr field = EC_getUnderlyingField(curve);
    sbyte4 elen = 0;
    PRIMEFIELD_getElementByteStringLen(field, &elen);
    // The peer sends x and y without a form octet: 64 bytes for a 256-bit curve.
    if (len != static_cast<size_t>(2 * elen))
      return ERR_IKE_BAD_KE;
    PFEPtr qx = nullptr, qy = nullptr;
    int32_t s = PRIMEFIELD_newElement(field, &qx);
    if (s >= 0)
      s = PRIMEFIELD_newElement(field, &qy);
    if (s >= 0)
      s = EC_setPointFromRawXY(curve, peer, static_cast<sbyte4>(len), qx, qy);
    ubyte *z = nullptr;
    sbyte4 zlen = 0;
    // The point is checked to lie on the curve before it is used (RFC 6989).
    if (s >= 0)
      s = EC_verifyPublicKey(curve, qx, qy);
    if (s >= 0)
      s = ECDH_generateSharedSecretAux(curve, qx, qy, st.ec->k, &z, &zlen, (keOptions & 0x2) ? 0 : 1);
    // The kit allocated this buffer, so it is cleared and freed once copied.
    if (s >= 0 && z) {
      st.shared.assign(z, z + zlen);
      OPENSSL_cleanse(z, static_cast<size_t>(zlen));
      VSK_free(reinterpret_cast<void **>(&z));
    }
    PRIMEFIELD_deleteElement(field, &qx);
    PRIMEFIELD_deleteElement(field, &qy);
    return s < 0 ? s : 0;
  }
  if (st.dh) {
    size_t plen = DH_primeByteLength(st.dhGroup);
    if (len != plen)
      return ERR_IKE_BAD_KE;
    // The kit refuses a peer value outside 1 < f < p - 1.
    int32_t s = DH_setPeerPublicValue(st.dh, peer, static_cast<ubyte4>(len));
    if (s >= 0)
      s = DH_computeKeyExchange(st.dh, nullptr);
    if (s >= 0) {
      // The secret is kept at the full length of the prime, 256 bytes for group 14, since both
      // sides must feed the same bytes to the PRF.
      st.shared.resize(plen);
      s = DH_getSharedSecret(st.dh, st.shared.data(), static_cast<ubyte4>(plen));
    }
    if (s < 0)
      wipe(st.shared);
    return s < 0 ? s : 0;
  }
  return ERR_IKE_BAD_KE;
}

// Assembles what an AUTH payload covers: the first message, the nonce and a PRF over the identity.
// skp must point to prfLen bytes, as no length is passed.
int32_t authOctets(uint16_t prfId, const Bytes &message, const Bytes &nonce, const uint8_t *skp,
                   const Bytes &idPayload, Bytes &out) {
  uint32_t h = prfLen(prfId);
  if (!h || idPayload.size() < 4)
    return ERR_IKE_BAD_ARG;
  out = message;
  out.insert(out.end(), nonce.begin(), nonce.end());
  size_t at = out.size();
  out.resize(at + h);
  // The identity's generic header is skipped, as only its body is covered. The address is taken
  // after the resize, which may move the buffer.
  int32_t s = prf(prfId, skp, h, idPayload.data() + 4, idPayload.size() - 4, &out[at]);
  return s < 0 ? s : 0;
}

// Two PRF steps: the secret is first mixed with a fixed text, and the result keys the PRF over the
// octets.
int32_t pskAuth(uint16_t prfId, const uint8_t *key, uint32_t keyLen, const Bytes &octets, Bytes &out) {
  static const char kPad[] = "Key Pad for IKEv2";
  uint32_t h = prfLen(prfId);
  if (!h)
    return ERR_IKE_BAD_ARG;
  uint8_t inner[EVP_MAX_MD_SIZE];
  // The terminating null is not part of the text, so 17 bytes go in.
  int32_t s = prf(prfId, key, keyLen, reinterpret_cast<const uint8_t *>(kPad), sizeof kPad - 1, inner);
  if (s < 0)
    return s;
  out.resize(h);
  s = prf(prfId, inner, h, octets.data(), octets.size(), out.data());
  OPENSSL_cleanse(inner, sizeof inner);
  return s < 0 ? s : 0;
}

}  // namespace ike2
