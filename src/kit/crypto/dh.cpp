/*
 * Runs finite-field Diffie-Hellman on OpenSSL's built-in MODP primes or on a caller's p and g. A
 * context gathers its numbers step by step: the group comes first, then the private value dh_y,
 * then dh_e from both. The caller stores the peer's value as dh_f, DH_computeKeyExchange checks it
 * and derives dh_k, and DH_getSharedSecret writes that out. The context owns its numbers, so a
 * step that replaces one frees the old value first.
 */
#include "kit/crypto/dh.h"

#include <new>

#include "kit/crypto/fips_status.h"
#include "kit/crypto/vlong_impl.h"
#include "kit/platform/memory.h"

using namespace kova::kit::detail;

namespace {

// OpenSSL allocates a new BIGNUM because null is passed, so the caller owns the result and must
// free it or hand it to wrap.
BIGNUM *groupPrime(ubyte4 group) {
  switch (group) {
  case DH_GROUP_1: return BN_get_rfc2409_prime_768(nullptr);
  case DH_GROUP_2: return BN_get_rfc2409_prime_1024(nullptr);
  case DH_GROUP_5: return BN_get_rfc3526_prime_1536(nullptr);
  case DH_GROUP_14: return BN_get_rfc3526_prime_2048(nullptr);
  case DH_GROUP_15: return BN_get_rfc3526_prime_3072(nullptr);
  case DH_GROUP_16: return BN_get_rfc3526_prime_4096(nullptr);
  case DH_GROUP_17: return BN_get_rfc3526_prime_6144(nullptr);
  case DH_GROUP_18: return BN_get_rfc3526_prime_8192(nullptr);
  default: return nullptr;
  }
}

// Private value size: twice the group's security strength, at least 256 bits.
ubyte4 privateBytes(ubyte4 group) {
  switch (group) {
  case DH_GROUP_15:
  case DH_GROUP_16: return 48;
  case DH_GROUP_17:
  case DH_GROUP_18: return 64;
  default: return 32;
  }
}

void freeV(vlong *&v) { VLONG_freeVlong(&v, nullptr); }

// 1 < v < p - 1
bool inRange(const BIGNUM *v, const BIGNUM *p) {
  if (BN_is_negative(v) || BN_cmp(v, BN_value_one()) <= 0) return false;
  // With p = 23, pm1 is 22 and the accepted values are 2 to 21. A failed copy counts as out of
  // range.
  BIGNUM *pm1 = BN_dup(p);
  bool ok = pm1 && BN_sub_word(pm1, 1) && BN_cmp(v, pm1) < 0;
  BN_free(pm1);
  return ok;
}

MSTATUS makePublic(diffieHellmanContext *ctx) {
  if (!ctx->dh_p || !ctx->dh_g || !ctx->dh_y) return ERR_NULL_POINTER;
  freeV(ctx->dh_e);
  return VLONG_modexp(ctx->dh_g, ctx->dh_y, ctx->dh_p, &ctx->dh_e, nullptr);
}

MSTATUS makePrivate(randomContext *rng, ubyte4 bytes, diffieHellmanContext *ctx) {
  // An unsuitable draw is thrown away, not reduced mod p. For the built-in groups the private
  // value is far shorter than the prime, so only 0 and 1 are out of range; with a small p given to
  // DH_setPG, sixteen misses in a row end in ERR_RAND.
  for (int tries = 0; tries < 16; tries++) {
    freeV(ctx->dh_y);
    MSTATUS s = DH_generateY(rng, bytes, &ctx->dh_y);
    if (s < 0) return s;
    if (inRange(ctx->dh_y->bn, ctx->dh_p->bn)) return makePublic(ctx);
  }
  return ERR_RAND;
}

} // namespace

extern "C" {

MSTATUS DH_getP(ubyte4 groupNum, vlong **ppRet) {
  if (!ppRet) return ERR_NULL_POINTER;
  BIGNUM *p = groupPrime(groupNum);
  if (!p) return ERR_NOT_FOUND;
  *ppRet = wrap(p);
  return *ppRet ? OK : ERR_MEM_ALLOC_FAIL;
}

MSTATUS DH_getG(ubyte4 groupNum, vlong **ppRet) {
  if (!ppRet) return ERR_NULL_POINTER;
  BIGNUM *p = groupPrime(groupNum);
  if (!p) return ERR_NOT_FOUND;
  // The prime was built only to tell a known group from an unknown one; the generator is 2 for
  // each known group.
  BN_free(p);
  return VLONG_makeVlongFromUnsignedValue(2, ppRet, nullptr);
}

ubyte4 DH_primeByteLength(ubyte4 groupNum) {
  BIGNUM *p = groupPrime(groupNum);
  ubyte4 n = p ? (ubyte4)BN_num_bytes(p) : 0;
  BN_free(p);
  return n;
}

MSTATUS DH_allocate(diffieHellmanContext **ppCtx) {
  if (!ppCtx) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  *ppCtx = new (std::nothrow) diffieHellmanContext{};
  return *ppCtx ? OK : ERR_MEM_ALLOC_FAIL;
}

MSTATUS DH_allocateServer(randomContext *rng, diffieHellmanContext **ppCtx, ubyte4 groupNum) {
  if (!ppCtx) return ERR_NULL_POINTER;
  *ppCtx = nullptr;
  diffieHellmanContext *ctx = nullptr;
  MSTATUS s = DH_allocate(&ctx);
  if (s < 0) return s;
  ctx->groupNum = groupNum;
  s = DH_getP(groupNum, &ctx->dh_p);
  if (s >= 0) s = DH_getG(groupNum, &ctx->dh_g);
  if (s >= 0) s = makePrivate(rng, privateBytes(groupNum), ctx);
  // The partly filled context is freed here, so on failure the caller sees null in *ppCtx and has
  // nothing to release.
  if (s < 0) {
    DH_freeDhContext(&ctx, nullptr);
    return s;
  }
  *ppCtx = ctx;
  return OK;
}

MSTATUS DH_setPG(randomContext *rng, ubyte4 privBytes, diffieHellmanContext *ctx, const vlong *p, const vlong *g) {
  if (!ctx || !p || !g) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  if (privBytes == 0) return ERR_INVALID_ARG;
  // p and g must not be the context's own dh_p and dh_g, since those are freed before the copies
  // are made. dh_f, dh_k and groupNum keep their earlier values.
  freeV(ctx->dh_p);
  freeV(ctx->dh_g);
  MSTATUS s = VLONG_makeVlongFromVlong(p, &ctx->dh_p, nullptr);
  if (s >= 0) s = VLONG_makeVlongFromVlong(g, &ctx->dh_g, nullptr);
  if (s >= 0) s = makePrivate(rng, privBytes, ctx);
  return s;
}

MSTATUS DH_generateY(randomContext *rng, ubyte4 bytes, vlong **ppRet) {
  if (!ppRet) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  if (bytes == 0 || bytes > 1024) return ERR_INVALID_ARG;
  ubyte buf[1024];
  MSTATUS s = RANDOM_numberGenerator(rng, buf, (sbyte4)bytes);
  if (s >= 0) s = VLONG_vlongFromByteString(buf, (sbyte4)bytes, ppRet, nullptr);
  VSK_memwipe(buf, bytes);
  return s;
}

MSTATUS DH_computeKeyExchange(diffieHellmanContext *ctx, vlong **) {
  if (!ctx || !ctx->dh_p || !ctx->dh_y) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  // dh_e is filled in before the peer check, so it is present even when the call ends in
  // ERR_DH_BAD_PUBLIC_VALUE.
  if (!ctx->dh_e) {
    MSTATUS s = makePublic(ctx);
    if (s < 0) return s;
  }
  // A peer value of 0, 1, p - 1 or anything outside the group leaks the secret or
  // forces a known one.
  if (!ctx->dh_f || !inRange(ctx->dh_f->bn, ctx->dh_p->bn)) return ERR_DH_BAD_PUBLIC_VALUE;
  freeV(ctx->dh_k);
  return VLONG_modexp(ctx->dh_f, ctx->dh_y, ctx->dh_p, &ctx->dh_k, nullptr);
}

MSTATUS DH_freeDhContext(diffieHellmanContext **ppCtx, vlong **) {
  if (!ppCtx) return ERR_NULL_POINTER;
  diffieHellmanContext *c = *ppCtx;
  if (c) {
    freeV(c->dh_p);
    freeV(c->dh_g);
    freeV(c->dh_y);
    freeV(c->dh_e);
    freeV(c->dh_f);
    freeV(c->dh_k);
    delete c;
  }
  *ppCtx = nullptr;
  return OK;
}

MSTATUS DH_getPublicValue(const diffieHellmanContext *ctx, ubyte *buf, ubyte4 bufLen) {
  if (!ctx || !ctx->dh_e || !ctx->dh_p || !buf) return ERR_NULL_POINTER;
  sbyte4 n = BN_num_bytes(ctx->dh_p->bn);
  if (bufLen < (ubyte4)n) return ERR_BUFFER_OVERFLOW;
  return VLONG_byteStringFromVlong(ctx->dh_e, buf, &n);
}

MSTATUS DH_setPeerPublicValue(diffieHellmanContext *ctx, const ubyte *bytes, ubyte4 len) {
  if (!ctx || !bytes) return ERR_NULL_POINTER;
  freeV(ctx->dh_f);
  return VLONG_vlongFromByteString(bytes, (sbyte4)len, &ctx->dh_f, nullptr);
}

MSTATUS DH_getSharedSecret(const diffieHellmanContext *ctx, ubyte *buf, ubyte4 bufLen) {
  if (!ctx || !ctx->dh_k || !ctx->dh_p || !buf) return ERR_NULL_POINTER;
  sbyte4 n = BN_num_bytes(ctx->dh_p->bn);
  if (bufLen < (ubyte4)n) return ERR_BUFFER_OVERFLOW;
  return VLONG_byteStringFromVlong(ctx->dh_k, buf, &n);
}

} // extern "C"
