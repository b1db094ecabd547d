/*
 * Creates DSA domain parameters and key pairs, and signs and verifies digests, with the arithmetic
 * done by OpenSSL. A DSAKey is filled in order: DSA2_generatePQ sets p and q, generateG derives g
 * from them, and DSA_computeKeyPair adds x and y. Signing and verifying turn the finished numbers
 * into a temporary EVP_PKEY for the r and s helpers and free it before they return. A new p or q
 * does not clear g, x or y, so the later steps must be run again after it.
 */
#include "kit/crypto/dsa.h"

#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <new>

#include "kit/crypto/fips_status.h"
#include "kit/crypto/rs_signature.h"
#include "kit/crypto/vlong_impl.h"
#include "kit/platform/memory.h"

using namespace kova::kit::detail;

namespace {

void freeV(vlong *&v) { VLONG_freeVlong(&v, nullptr); }

// Callers run complete() first, because the numbers are dereferenced here without a check. A
// failure along the way leaves pk null, which is the only error signal; a non-null result belongs
// to the caller.
EVP_PKEY *dsaPkey(const DSAKey *k, bool priv) {
  OSSL_PARAM_BLD *b = OSSL_PARAM_BLD_new();
  EVP_PKEY *pk = nullptr;
  if (b && OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_FFC_P, k->p->bn) == 1 &&
      OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_FFC_Q, k->q->bn) == 1 &&
      OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_FFC_G, k->g->bn) == 1 &&
      OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_PUB_KEY, k->y->bn) == 1 &&
      (!priv || OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_PRIV_KEY, k->x->bn) == 1)) {
    OSSL_PARAM *p = OSSL_PARAM_BLD_to_param(b);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    if (p && ctx && EVP_PKEY_fromdata_init(ctx) == 1)
      EVP_PKEY_fromdata(ctx, &pk, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, p);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(p);
  }
  OSSL_PARAM_BLD_free(b);
  return pk;
}

bool complete(const DSAKey *k, bool priv) { return k && k->p && k->q && k->g && k->y && (!priv || k->x); }

} // namespace

extern "C" {

MSTATUS DSA_createKey(DSAKey **ppKey) {
  if (!ppKey) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  *ppKey = new (std::nothrow) DSAKey{};
  return *ppKey ? OK : ERR_MEM_ALLOC_FAIL;
}

MSTATUS DSA_freeKey(DSAKey **ppKey, vlong **) {
  if (!ppKey) return ERR_NULL_POINTER;
  if (DSAKey *k = *ppKey) {
    freeV(k->p);
    freeV(k->q);
    freeV(k->g);
    freeV(k->y);
    freeV(k->x);
    delete k;
  }
  *ppKey = nullptr;
  return OK;
}

MSTATUS DSA2_generatePQ(randomContext *, DSAKey *key, ubyte4 L, ubyte4 N, sbyte4 *pCounter, ubyte *seedOut, vlong **) {
  if (!key || !pCounter || !seedOut) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  const char *digest;
  // Only these three size pairs are accepted, and the digest output is exactly as long as q: 160
  // bits from SHA-1, 256 from SHA-256.
  if (L == 1024 && N == 160) digest = "SHA1";
  else if ((L == 2048 || L == 3072) && N == 256) digest = "SHA256";
  else return ERR_DSA_BAD_PARAMS;
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  EVP_PKEY *params = nullptr;
  size_t pbits = L, qbits = N;
  OSSL_PARAM p[5] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_FFC_TYPE, const_cast<char *>("fips186_4"), 0),
                     OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_FFC_PBITS, &pbits),
                     OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_FFC_QBITS, &qbits),
                     OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_FFC_DIGEST, const_cast<char *>(digest), 0),
                     OSSL_PARAM_construct_end()};
  MSTATUS s = ERR_DSA;
  if (ctx && EVP_PKEY_paramgen_init(ctx) == 1 && EVP_PKEY_CTX_set_params(ctx, p) == 1 &&
      EVP_PKEY_paramgen(ctx, &params) == 1) {
    BIGNUM *bp = nullptr, *bq = nullptr;
    int counter = -1;
    size_t seedLen = 0;
    // The seed limit of N / 8 means seedOut must have room for 20 bytes when N is 160 and 32 when
    // it is 256.
    if (EVP_PKEY_get_bn_param(params, OSSL_PKEY_PARAM_FFC_P, &bp) == 1 &&
        EVP_PKEY_get_bn_param(params, OSSL_PKEY_PARAM_FFC_Q, &bq) == 1 &&
        EVP_PKEY_get_int_param(params, OSSL_PKEY_PARAM_FFC_PCOUNTER, &counter) == 1 &&
        EVP_PKEY_get_octet_string_param(params, OSSL_PKEY_PARAM_FFC_SEED, seedOut, N / 8, &seedLen) == 1) {
      // The old p and q are given up only once all four values have been read, so a failure before
      // this point leaves the key as it was.
      freeV(key->p);
      freeV(key->q);
      key->p = wrap(bp);
      key->q = wrap(bq);
      bp = bq = nullptr;
      *pCounter = counter;
      s = key->p && key->q ? OK : ERR_MEM_ALLOC_FAIL;
    }
    BN_free(bp);
    BN_free(bq);
  }
  EVP_PKEY_free(params);
  EVP_PKEY_CTX_free(ctx);
  return s;
}

MSTATUS generateG(DSAKey *key, vlong **pH, vlong **) {
  if (!key || !key->p || !key->q) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  BN_CTX *bc = bnCtx();
  BIGNUM *e = BN_new(), *h = BN_dup(key->p->bn), *g = BN_new(), *pm1 = BN_dup(key->p->bn);
  MSTATUS s = ERR_DSA_BAD_PARAMS;
  // e = (p - 1) / q is even for odd primes p and q, so h = p - 1 would always give 1; the search
  // therefore starts one lower. With p = 23 and q = 11, e is 2, h is 21 and g = 441 mod 23 = 4.
  if (e && h && g && pm1 && BN_sub_word(pm1, 1) && BN_div(e, nullptr, pm1, key->q->bn, bc) && BN_sub_word(h, 2)) {
    // h = p - 2, p - 3, ... until g > 1
    while (BN_cmp(h, BN_value_one()) > 0) {
      if (!BN_mod_exp(g, h, e, key->p->bn, bc)) break;
      // A g above 1 has order q, because g^q = h^(p - 1) = 1 mod p and q is prime.
      if (BN_cmp(g, BN_value_one()) > 0) {
        freeV(key->g);
        key->g = wrap(g);
        g = nullptr;
        if (pH) *pH = wrap(h), h = nullptr;
        s = key->g ? OK : ERR_MEM_ALLOC_FAIL;
        break;
      }
      if (!BN_sub_word(h, 1)) break;
    }
  }
  BN_free(e);
  BN_free(h);
  BN_free(g);
  BN_free(pm1);
  return s;
}

MSTATUS DSA_computeKeyPair(randomContext *rng, DSAKey *key, vlong **) {
  if (!key || !key->p || !key->q || !key->g) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  // 40 bytes are 320 bits, 64 more than the largest q DSA2_generatePQ makes, which keeps the bias
  // of the reduction mod q negligible.
  ubyte buf[40];
  for (int tries = 0; tries < 8; tries++) {
    MSTATUS s = RANDOM_numberGenerator(rng, buf, sizeof buf);
    if (s < 0) return s;
    BIGNUM *c = BN_bin2bn(buf, sizeof buf, nullptr);
    BIGNUM *x = BN_secure_new();
    bool ok = c && x && BN_mod(x, c, key->q->bn, bnCtx());
    BN_clear_free(c);
    // x = 0 is no usable private value and leads to a new draw, while a failed allocation or
    // division ends the call.
    if (!ok || BN_is_zero(x)) {
      BN_clear_free(x);
      if (!ok) return ERR_MEM_ALLOC_FAIL;
      continue;
    }
    VSK_memwipe(buf, sizeof buf);
    freeV(key->x);
    freeV(key->y);
    key->x = wrap(x);
    if (!key->x) return ERR_MEM_ALLOC_FAIL;
    return VLONG_modexp(key->g, key->x, key->p, &key->y, nullptr);
  }
  return ERR_RAND;
}

MSTATUS DSA_computeSignature(randomContext *, const DSAKey *key, const ubyte *digest, ubyte4 digestLen, vlong **ppR,
                             vlong **ppS, vlong **) {
  if (!complete(key, true) || !digest || !ppR || !ppS) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  EVP_PKEY *pk = dsaPkey(key, true);
  if (!pk) return ERR_DSA_BAD_PARAMS;
  BIGNUM *r = nullptr, *ss = nullptr;
  const bool signedOk = signDigestRS(pk, digest, digestLen, &r, &ss);
  EVP_PKEY_free(pk);
  if (!signedOk) return ERR_DSA;
  *ppR = wrap(r);
  *ppS = wrap(ss);
  return *ppR && *ppS ? OK : ERR_MEM_ALLOC_FAIL;
}

MSTATUS DSA_verifySignature(const DSAKey *key, const ubyte *digest, ubyte4 digestLen, const vlong *r, const vlong *s,
                            intBoolean *pValid, vlong **) {
  if (!complete(key, false) || !digest || !r || !s || !pValid) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  *pValid = FALSE;
  // *pValid is already FALSE here, so a key OpenSSL refuses also reads as not verified. The null
  // check above returns before it is set, so callers must look at the status first.
  EVP_PKEY *pk = dsaPkey(key, false);
  if (!pk) return ERR_DSA_BAD_PARAMS;
  if (verifyDigestRS(pk, digest, digestLen, r->bn, s->bn)) *pValid = TRUE;
  EVP_PKEY_free(pk);
  return OK;
}

} // extern "C"
