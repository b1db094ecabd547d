/*
 * Supplies random bytes from three kinds of source behind one randomContext handle: OpenSSL's
 * private generator, a CTR_DRBG built here on a raw block cipher, and OpenSSL's own DRBGs fed with
 * entropy from the caller. The context structs begin with the same header, whose type field
 * decides which struct a handle is cast to. A DRBG context is seeded when created, then generated
 * from and reseeded until it is deleted. No lock is taken here, so callers that share a DRBG
 * context between threads must serialise its use.
 */
#include "kit/crypto/random.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <mutex>
#include <new>

#include "kit/crypto/evp_cache.h"
#include "kit/crypto/fips_status.h"
#include "kit/crypto/hash.h"
#include "kit/platform/memory.h"

// Every context starts with the public header (type, reseed counter).
enum { RNG_TYPE_DEFAULT = 1 };

// The common view of a handle. Only hdr may be read through it until the type is known, and hdr
// must stay the first member of each context struct for the casts to line up.
struct randomContext {
  NIST_DRBG_header hdr;
};

namespace {

struct DefaultRng {
  NIST_DRBG_header hdr{RNG_TYPE_DEFAULT, 0};
};
// One static object shared by all callers of RANDOM_acquireContext. It holds only the type tag, so
// releasing it just clears the caller's pointer.
DefaultRng gDefault;

// Own CTR_DRBG without derivation function (SP 800-90A 10.2.1), AES or TDEA.
struct CtrDrbg {
  NIST_DRBG_header hdr{NIST_DRBG_TYPE_CTR, 0};
  ubyte4 keyLen = 0;   // 16/24/32 for AES, 21 for TDEA (seed key bits)
  ubyte4 outLen = 0;   // 16 AES, 8 TDEA
  ubyte key[32] = {};
  ubyte v[16] = {};
  // Holds the key schedule for the current key; rekey must refresh it whenever key changes,
  // because block encrypts with this and not with key.
  EVP_CIPHER_CTX *ecb = nullptr;
  bool tdea = false;
};

// Spreads 168 key bits over 24 bytes, seven bits per byte (the low bit is DES parity).
void expandTdeaKey(const ubyte in[21], ubyte out[24]) {
  // Output byte i takes input bits 7i to 7i + 6. For i = 1 these are bits 7 to 13: the last bit of
  // in[0] and the first six of in[1]. In total 24 * 7 = 168 bits, exactly the 21 input bytes.
  for (int i = 0; i < 24; i++) {
    int bit = i * 7;
    ubyte b = 0;
    for (int j = 0; j < 7; j++, bit++) {
      int byte = bit / 8, off = 7 - bit % 8;
      b = (ubyte)(b << 1 | ((in[byte] >> off) & 1));
    }
    b <<= 1;
    ubyte p = b;  // odd parity in the low bit
    // Folds the XOR of all the bits into bit 0, then sets the parity bit when the count of ones is
    // even. With b = 0x06 the folds give 0x06, 0x07 and 0x04, bit 0 is 0, and the output becomes
    // 0x07 with three ones.
    p ^= p >> 4;
    p ^= p >> 2;
    p ^= p >> 1;
    out[i] = (ubyte)(b | (~p & 1));
  }
}

bool rekey(CtrDrbg *d) {
  const EVP_CIPHER *c;
  ubyte k[32];
  if (d->tdea) {
    // A 21-byte TDEA key has no parity bits and must be expanded; a 24-byte one is used as it
    // stands.
    if (d->keyLen == 21) expandTdeaKey(d->key, k);
    else std::memcpy(k, d->key, 24);
    c = kova::kit::detail::desEde3("ECB");
  } else {
    std::memcpy(k, d->key, d->keyLen);
    c = kova::kit::detail::aesCipher("ECB", d->keyLen);
  }
  // Padding is off because only whole blocks are encrypted and no final call follows. The local
  // key copy is wiped whether or not this succeeds.
  bool ok = EVP_EncryptInit_ex2(d->ecb, c, k, nullptr, nullptr) == 1 && EVP_CIPHER_CTX_set_padding(d->ecb, 0) == 1;
  VSK_memwipe(k, sizeof k);
  return ok;
}

void incV(CtrDrbg *d) {
  // V is a big-endian counter: the carry moves left only while a byte wraps to 0, so an ending of
  // 01 FF becomes 02 00.
  for (int i = (int)d->outLen - 1; i >= 0; i--)
    if (++d->v[i] != 0) break;
}

bool block(CtrDrbg *d, ubyte *out) {
  int outl = 0;
  return EVP_EncryptUpdate(d->ecb, out, &outl, d->v, (int)d->outLen) == 1;
}

ubyte4 seedLen(const CtrDrbg *d) { return d->keyLen + d->outLen; }

// Replaces key and V: encrypts successive counter values into seedLen bytes, XORs in the provided
// data and splits the result. The provided buffer must hold seedLen bytes, which material
// guarantees by padding.
bool update(CtrDrbg *d, const ubyte *provided) {
  // The longest seed is 32 + 16 = 48 bytes. Whole blocks are written, so shorter seeds can overrun
  // their own length: AES-192 needs 24 + 16 = 40 bytes but its third block ends at 48. The surplus
  // is ignored.
  ubyte temp[48 + 16];
  ubyte4 sl = seedLen(d);
  for (ubyte4 n = 0; n < sl; n += d->outLen) {
    incV(d);
    if (!block(d, temp + n)) return false;
  }
  for (ubyte4 i = 0; i < sl; i++) temp[i] ^= provided[i];
  std::memcpy(d->key, temp, d->keyLen);
  std::memcpy(d->v, temp + d->keyLen, d->outLen);
  VSK_memwipe(temp, sizeof temp);
  return rekey(d);
}

// seed material = data1 XOR data2, each zero-padded to seedlen.
bool material(const CtrDrbg *d, const ubyte *a, ubyte4 aLen, const ubyte *b, ubyte4 bLen, ubyte *out) {
  ubyte4 sl = seedLen(d);
  // Without a derivation function longer input cannot be condensed, so it is refused rather than
  // cut.
  if (aLen > sl || bLen > sl) return false;
  std::memset(out, 0, sl);
  if (a) std::memcpy(out, a, aLen);
  for (ubyte4 i = 0; b && i < bLen; i++) out[i] ^= b[i];
  return true;
}

// Hash/HMAC DRBG and CTR with df through EVP_RAND over a TEST-RAND parent that hands
// out exactly the entropy the caller gave.
struct EvpDrbg {
  NIST_DRBG_header hdr{NIST_DRBG_TYPE_HASH, 0};
  // The child draws its entropy from this parent, so the parent has to outlive it and is freed
  // second.
  EVP_RAND_CTX *parent = nullptr;
  EVP_RAND_CTX *drbg = nullptr;
  unsigned strength = 256;
};

bool setTestEntropy(EVP_RAND_CTX *parent, const ubyte *entropy, ubyte4 entropyLen, const ubyte *nonce,
                    ubyte4 nonceLen) {
  OSSL_PARAM p[3];
  int n = 0;
  p[n++] = OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, const_cast<ubyte *>(entropy), entropyLen);
  // The nonce is left out when null, as on a reseed, which supplies fresh entropy only.
  if (nonce) p[n++] = OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_NONCE, const_cast<ubyte *>(nonce), nonceLen);
  p[n] = OSSL_PARAM_construct_end();
  return EVP_RAND_CTX_set_params(parent, p) == 1;
}

MSTATUS newEvpDrbg(randomContext **ppCtx, ubyte4 type, const char *alg, OSSL_PARAM *drbgParams, const ubyte *entropy,
                   ubyte4 entropyLen, const ubyte *nonce, ubyte4 nonceLen, const ubyte *pers, ubyte4 persLen) {
  if (!ppCtx || !entropy) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  *ppCtx = nullptr;
  auto *d = new (std::nothrow) EvpDrbg;
  if (!d) return ERR_MEM_ALLOC_FAIL;
  d->hdr.type = type;
  EVP_RAND *test = EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
  EVP_RAND *drbg = EVP_RAND_fetch(nullptr, alg, nullptr);
  MSTATUS s = ERR_RAND;
  if (test && drbg) {
    d->parent = EVP_RAND_CTX_new(test, nullptr);
    // The parent claims a high strength so that the child's check of its parent's strength passes.
    unsigned strength = 1024;
    OSSL_PARAM sp[2] = {OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength), OSSL_PARAM_construct_end()};
    // The entropy has to be in the parent before the child is instantiated, because that call
    // pulls its seed from there.
    if (d->parent && EVP_RAND_instantiate(d->parent, strength, 0, nullptr, 0, sp) == 1 &&
        setTestEntropy(d->parent, entropy, entropyLen, nonce, nonceLen)) {
      d->drbg = EVP_RAND_CTX_new(drbg, d->parent);
      if (d->drbg && EVP_RAND_CTX_set_params(d->drbg, drbgParams) == 1 &&
          EVP_RAND_instantiate(d->drbg, 0, 0, pers, persLen, nullptr) == 1) {
        d->hdr.reseedCounter = 1;
        s = OK;
      }
    }
  }
  // The contexts keep their own references to the algorithms, so the fetched handles can go on
  // success and failure alike.
  EVP_RAND_free(test);
  EVP_RAND_free(drbg);
  if (s < 0) {
    EVP_RAND_CTX_free(d->drbg);
    EVP_RAND_CTX_free(d->parent);
    delete d;
    return s;
  }
  *ppCtx = reinterpret_cast<randomContext *>(d);
  return OK;
}

} // namespace

extern "C" {

MSTATUS RANDOM_acquireContext(randomContext **ppCtx) {
  if (!ppCtx) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  *ppCtx = reinterpret_cast<randomContext *>(&gDefault);
  return OK;
}

MSTATUS RANDOM_releaseContext(randomContext **ppCtx) {
  if (!ppCtx) return ERR_NULL_POINTER;
  *ppCtx = nullptr;
  return OK;
}

MSTATUS RANDOM_numberGenerator(randomContext *ctx, ubyte *buf, sbyte4 len) {
  if (!buf && len) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  if (len < 0) return ERR_BAD_LENGTH;
  if (len == 0) return OK;
  // A null context means the default generator, so callers need not acquire one first.
  if (!ctx || ctx->hdr.type == RNG_TYPE_DEFAULT)
    return RAND_priv_bytes(buf, len) == 1 ? OK : ERR_RAND;
  // The CTR call counts its output in bits, the hash call below in bytes. The latter also gets all
  // remaining types and rejects those it does not know.
  if (ctx->hdr.type == NIST_DRBG_TYPE_CTR)
    return NIST_CTRDRBG_generate(ctx, nullptr, 0, buf, (ubyte4)len * 8, nullptr);
  return NIST_HASHDRBG_generate(ctx, nullptr, 0, buf, (ubyte4)len);
}

// Adapts the generator to the callback form: rngArg is the context, and null selects the default
// generator.
sbyte4 RANDOM_rngFun(void *rngArg, ubyte4 len, ubyte *buf) {
  return RANDOM_numberGenerator(static_cast<randomContext *>(rngArg), buf, (sbyte4)len);
}

MSTATUS NIST_CTRDRBG_newContext(randomContext **ppCtx, const ubyte *entropy, ubyte4 entropyLen, ubyte4 keyLen,
                                ubyte4 outLen, const ubyte *pers, ubyte4 persLen, void *) {
  if (!ppCtx || !entropy || (!pers && persLen)) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  *ppCtx = nullptr;
  bool tdea = outLen == 8;
  // An outLen of 8 selects TDEA with a 21 or 24 byte key; otherwise outLen must be 16 with an AES
  // key length.
  if (tdea ? !(keyLen == 21 || keyLen == 24) : !(outLen == 16 && (keyLen == 16 || keyLen == 24 || keyLen == 32)))
    return ERR_INVALID_ARG;
  auto *d = new (std::nothrow) CtrDrbg;
  if (!d) return ERR_MEM_ALLOC_FAIL;
  d->keyLen = keyLen;
  d->outLen = outLen;
  d->tdea = tdea;
  d->ecb = EVP_CIPHER_CTX_new();
  ubyte seed[48];
  MSTATUS s = ERR_RAND;
  // The entropy must fill the seed exactly: 32 + 16 = 48 bytes for AES-256, 21 + 8 = 29 for packed
  // TDEA. In the chain below rekey comes first, since update already encrypts with the schedule in
  // ecb.
  if (entropyLen != seedLen(d)) s = ERR_BAD_LENGTH;
  else if (d->ecb && rekey(d) && material(d, entropy, entropyLen, pers, persLen, seed) && update(d, seed)) s = OK;
  VSK_memwipe(seed, sizeof seed);
  if (s < 0) {
    EVP_CIPHER_CTX_free(d->ecb);
    delete d;
    return s;
  }
  d->hdr.reseedCounter = 1;
  *ppCtx = reinterpret_cast<randomContext *>(d);
  return OK;
}

MSTATUS NIST_CTRDRBG_reseed(randomContext *ctx, const ubyte *entropy, ubyte4 entropyLen, const ubyte *addInput,
                            ubyte4 addInputLen, void *) {
  if (!ctx || !entropy || (!addInput && addInputLen)) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  if (ctx->hdr.type != NIST_DRBG_TYPE_CTR) return ERR_RAND_BAD_CONTEXT;
  auto *d = reinterpret_cast<CtrDrbg *>(ctx);
  if (entropyLen != seedLen(d)) return ERR_BAD_LENGTH;
  ubyte seed[48];
  // Update encrypts under the old key and V, so the new state depends on the previous one as well
  // as on the fresh entropy.
  MSTATUS s = material(d, entropy, entropyLen, addInput, addInputLen, seed) && update(d, seed) ? OK : ERR_RAND;
  VSK_memwipe(seed, sizeof seed);
  if (s == OK) d->hdr.reseedCounter = 1;
  return s;
}

MSTATUS NIST_CTRDRBG_generate(randomContext *ctx, const ubyte *addInput, ubyte4 addInputLen, ubyte *out,
                              ubyte4 outLenBits, void *) {
  if (!ctx || !out || (!addInput && addInputLen)) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  if (ctx->hdr.type != NIST_DRBG_TYPE_CTR) return ERR_RAND_BAD_CONTEXT;
  auto *d = reinterpret_cast<CtrDrbg *>(ctx);
  // The counter starts at 1 after seeding and grows with each successful request; past the
  // interval only a reseed makes the context usable again.
  if (d->hdr.reseedCounter > NIST_CTRDRBG_RESEED_INTERVAL) return ERR_NIST_RNG_DBRG_RESEED_NEEDED;
  // The limit of 2^19 bits is 65536 bytes per request.
  if (outLenBits > (1u << 19)) return ERR_BAD_LENGTH;
  ubyte add[48];
  // With no additional input this fills add with zeros, which the closing update still needs.
  if (!material(d, addInput, addInputLen, nullptr, 0, add)) return ERR_BAD_LENGTH;
  if (addInputLen && !update(d, add)) return ERR_RAND;
  ubyte4 bytes = (outLenBits + 7) / 8;
  ubyte blk[16];
  for (ubyte4 off = 0; off < bytes; off += d->outLen) {
    incV(d);
    if (!block(d, blk)) return ERR_RAND;
    // The last block may be used in part: 20 bytes from AES take 16 and then 4.
    ubyte4 n = bytes - off < d->outLen ? bytes - off : d->outLen;
    std::memcpy(out + off, blk, n);
  }
  // Clears the unused low bits of the last byte. For 12 bits, bytes is 2 and the mask 0xFF << 4
  // keeps the upper four bits of out[1].
  if (outLenBits % 8) out[bytes - 1] &= (ubyte)(0xFF << (8 - outLenBits % 8));
  VSK_memwipe(blk, sizeof blk);
  // Key and V are replaced after the output is made, so a later state does not reveal the bytes
  // already handed out.
  bool ok = update(d, add);
  VSK_memwipe(add, sizeof add);
  if (!ok) return ERR_RAND;
  d->hdr.reseedCounter++;
  return OK;
}

MSTATUS NIST_CTRDRBG_deleteContext(randomContext **ppCtx) {
  if (!ppCtx) return ERR_NULL_POINTER;
  randomContext *ctx = *ppCtx;
  if (ctx) {
    if (ctx->hdr.type == NIST_DRBG_TYPE_CTR) {
      auto *d = reinterpret_cast<CtrDrbg *>(ctx);
      EVP_CIPHER_CTX_free(d->ecb);
      // Wiped only after ecb is freed, because the wipe erases that pointer too.
      VSK_memwipe(d, sizeof *d);
      delete d;
    } else if (ctx->hdr.type != RNG_TYPE_DEFAULT) {
      // The delegate clears *ppCtx itself. A default context matches neither branch and just has
      // its pointer cleared.
      return NIST_HASHDRBG_deleteContext(ppCtx);
    }
  }
  *ppCtx = nullptr;
  return OK;
}

MSTATUS NIST_HASHDRBG_newContext(randomContext **ppCtx, ubyte4 hashId, intBoolean hmac, const ubyte *entropy,
                                 ubyte4 entropyLen, const ubyte *nonce, ubyte4 nonceLen, const ubyte *pers,
                                 ubyte4 persLen) {
  const char *mdName = kova::kit::detail::mdName(hashId);
  if (!mdName) return ERR_HASH_UNKNOWN;
  OSSL_PARAM p[3] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_DIGEST, const_cast<char *>(mdName), 0),
                     OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end()};
  // Overwrites the first end marker, so the MAC parameter is seen; p[2] still ends the list.
  if (hmac) p[1] = OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_MAC, const_cast<char *>("HMAC"), 0);
  return newEvpDrbg(ppCtx, hmac ? NIST_DRBG_TYPE_HMAC : NIST_DRBG_TYPE_HASH, hmac ? "HMAC-DRBG" : "HASH-DRBG", p,
                    entropy, entropyLen, nonce, nonceLen, pers, persLen);
}

MSTATUS NIST_CTRDRBG_newDFContext(randomContext **ppCtx, ubyte4 keyLen, const ubyte *entropy, ubyte4 entropyLen,
                                  const ubyte *nonce, ubyte4 nonceLen, const ubyte *pers, ubyte4 persLen) {
  const char *cipher = keyLen == 16 ? "AES-128-CTR" : keyLen == 24 ? "AES-192-CTR" : keyLen == 32 ? "AES-256-CTR" : nullptr;
  if (!cipher) return ERR_INVALID_ARG;
  int df = 1;
  OSSL_PARAM p[3] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, const_cast<char *>(cipher), 0),
                     OSSL_PARAM_construct_int(OSSL_DRBG_PARAM_USE_DF, &df), OSSL_PARAM_construct_end()};
  // The context is an EvpDrbg tagged with the hash type, so it must be used with the NIST_HASHDRBG
  // calls; NIST_CTRDRBG_generate and NIST_CTRDRBG_reseed refuse it.
  MSTATUS s = newEvpDrbg(ppCtx, NIST_DRBG_TYPE_HASH, "CTR-DRBG", p, entropy, entropyLen, nonce, nonceLen, pers, persLen);
  return s;
}

MSTATUS NIST_HASHDRBG_reseed(randomContext *ctx, const ubyte *entropy, ubyte4 entropyLen, const ubyte *addInput,
                             ubyte4 addInputLen) {
  if (!ctx || !entropy) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  if (ctx->hdr.type != NIST_DRBG_TYPE_HASH && ctx->hdr.type != NIST_DRBG_TYPE_HMAC) return ERR_RAND_BAD_CONTEXT;
  auto *d = reinterpret_cast<EvpDrbg *>(ctx);
  // Loaded before the reseed call, which passes no entropy of its own and so draws it from the
  // parent.
  if (!setTestEntropy(d->parent, entropy, entropyLen, nullptr, 0)) return ERR_RAND;
  if (EVP_RAND_reseed(d->drbg, 0, nullptr, 0, addInput, addInputLen) != 1) return ERR_RAND;
  d->hdr.reseedCounter = 1;
  return OK;
}

MSTATUS NIST_HASHDRBG_generate(randomContext *ctx, const ubyte *addInput, ubyte4 addInputLen, ubyte *out,
                               ubyte4 outLen) {
  if (!ctx || !out) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  if (ctx->hdr.type != NIST_DRBG_TYPE_HASH && ctx->hdr.type != NIST_DRBG_TYPE_HMAC) return ERR_RAND_BAD_CONTEXT;
  auto *d = reinterpret_cast<EvpDrbg *>(ctx);
  if (EVP_RAND_generate(d->drbg, out, outLen, 0, 0, addInput, addInputLen) != 1) return ERR_RAND;
  d->hdr.reseedCounter++;
  return OK;
}

MSTATUS NIST_HASHDRBG_deleteContext(randomContext **ppCtx) {
  if (!ppCtx) return ERR_NULL_POINTER;
  if (*ppCtx) {
    // The cast relies on a context made by NIST_HASHDRBG_newContext or NIST_CTRDRBG_newDFContext.
    // The child is freed before the parent it refers to.
    auto *d = reinterpret_cast<EvpDrbg *>(*ppCtx);
    EVP_RAND_CTX_free(d->drbg);
    EVP_RAND_CTX_free(d->parent);
    delete d;
  }
  *ppCtx = nullptr;
  return OK;
}

} // extern "C"
