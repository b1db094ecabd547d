/*
 * Computes HMAC over a hash suite through OpenSSL's EVP_MAC. A context is created for one suite,
 * must be keyed before update, final or reset, and then serves message after message until it is
 * deleted. The suite contributes only its hash id, which is turned into a digest name when the key
 * is set. The quick functions run the whole sequence on a temporary context.
 */
#include "kit/crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <new>

#include "kit/crypto/evp_cache.h"
#include "kit/crypto/fips_status.h"

struct HMAC_CTX_KIT {
  EVP_MAC_CTX *ctx;
  const BulkHashAlgo *suite;
  // Set once a key has been accepted; until then update, final and reset return
  // ERR_CIPHER_BAD_STATE.
  bool keyed;
};

namespace {

MSTATUS keyCtx(HMAC_CTX_KIT *h, const ubyte *key, ubyte4 keyLen) {
  const char *name = kova::kit::detail::mdName(h->suite->hashId);
  if (!name) return ERR_HASH_UNKNOWN;
  OSSL_PARAM params[2] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(name), 0),
                          OSSL_PARAM_construct_end()};
  static const ubyte empty[1] = {0};
  // EVP_MAC_init takes a null key to mean that no new key is given, so an empty key is passed as a
  // non-null pointer with length 0.
  if (EVP_MAC_init(h->ctx, key ? key : empty, keyLen, params) != 1) return ERR_HMAC;
  h->keyed = true;
  return OK;
}

} // namespace

extern "C" {

MSTATUS HmacCreate(HMAC_CTX_KIT **ppCtx, const BulkHashAlgo *suite) {
  if (!ppCtx || !suite) return ERR_NULL_POINTER;
  *ppCtx = nullptr;
  FIPS_GATE_STATUS();
  EVP_MAC *mac = kova::kit::detail::hmacMac();
  if (!mac) return ERR_HMAC;
  auto *h = new (std::nothrow) HMAC_CTX_KIT{EVP_MAC_CTX_new(mac), suite, false};
  if (!h || !h->ctx) {
    delete h;
    return ERR_MEM_ALLOC_FAIL;
  }
  *ppCtx = h;
  return OK;
}

MSTATUS HmacKey(HMAC_CTX_KIT *ctx, const ubyte *key, ubyte4 keyLen) {
  if (!ctx || (!key && keyLen)) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  return keyCtx(ctx, key, keyLen);
}

MSTATUS HmacUpdate(HMAC_CTX_KIT *ctx, const ubyte *data, ubyte4 len) {
  if (!ctx || (!data && len)) return ERR_NULL_POINTER;
  if (!ctx->keyed) return ERR_CIPHER_BAD_STATE;
  if (len == 0) return OK;
  return EVP_MAC_update(ctx->ctx, data, len) == 1 ? OK : ERR_HMAC;
}

MSTATUS HmacFinal(HMAC_CTX_KIT *ctx, ubyte *result) {
  if (!ctx || !result) return ERR_NULL_POINTER;
  if (!ctx->keyed) return ERR_CIPHER_BAD_STATE;
  size_t outl = 0;
  // The size passed is the largest digest, not the caller's real capacity. The bytes written are
  // the suite's digestSize, for example 20 for SHA-1, and result must hold that many.
  if (EVP_MAC_final(ctx->ctx, result, &outl, HASH_MAX_RESULT_SIZE) != 1) return ERR_HMAC;
  // Ready for the next message under the same key.
  return EVP_MAC_init(ctx->ctx, nullptr, 0, nullptr) == 1 ? OK : ERR_HMAC;
}

MSTATUS HmacReset(HMAC_CTX_KIT *ctx) {
  if (!ctx) return ERR_NULL_POINTER;
  if (!ctx->keyed) return ERR_CIPHER_BAD_STATE;
  // Null key and null parameters keep the key and digest already set and discard the data added so
  // far.
  return EVP_MAC_init(ctx->ctx, nullptr, 0, nullptr) == 1 ? OK : ERR_HMAC;
}

MSTATUS HmacDelete(HMAC_CTX_KIT **ppCtx) {
  if (!ppCtx) return ERR_NULL_POINTER;
  if (*ppCtx) {
    EVP_MAC_CTX_free((*ppCtx)->ctx);
    delete *ppCtx;
    *ppCtx = nullptr;
  }
  return OK;
}

MSTATUS HmacQuickEx(const ubyte *key, sbyte4 keyLen, const ubyte *text, sbyte4 textLen, const ubyte *text2,
                    sbyte4 text2Len, ubyte *result, const BulkHashAlgo *suite) {
  // A null pointer is accepted only with length 0. This test runs before the sign test, so a null
  // key with length -1 gives ERR_NULL_POINTER, not ERR_INVALID_ARG.
  if ((!key && keyLen) || (!text && textLen) || (!text2 && text2Len) || !result || !suite) return ERR_NULL_POINTER;
  if (keyLen < 0 || textLen < 0 || text2Len < 0) return ERR_INVALID_ARG;
  HMAC_CTX_KIT *h = nullptr;
  MSTATUS s = HmacCreate(&h, suite);
  if (s < 0) return s;
  s = HmacKey(h, key, (ubyte4)keyLen);
  if (s >= 0) s = HmacUpdate(h, text, (ubyte4)textLen);
  if (s >= 0 && text2) s = HmacUpdate(h, text2, (ubyte4)text2Len);
  if (s >= 0) {
    size_t outl = 0;
    // Finishes directly, without the re-init that HmacFinal adds, since the context is deleted
    // right after.
    s = EVP_MAC_final(h->ctx, result, &outl, HASH_MAX_RESULT_SIZE) == 1 ? OK : ERR_HMAC;
  }
  // Reached on failure as well, so the keyed context is released on each path.
  HmacDelete(&h);
  return s;
}

MSTATUS HmacQuick(const ubyte *key, sbyte4 keyLen, const ubyte *text, sbyte4 textLen, ubyte *result,
                  const BulkHashAlgo *suite) {
  return HmacQuickEx(key, keyLen, text, textLen, nullptr, 0, result, suite);
}

MSTATUS HMAC_MD5_quick(const ubyte *k, sbyte4 kl, const ubyte *t, sbyte4 tl, ubyte *r) {
  return HmacQuick(k, kl, t, tl, r, &CRYPTO_MD5Suite);
}
MSTATUS HMAC_SHA1_quick(const ubyte *k, sbyte4 kl, const ubyte *t, sbyte4 tl, ubyte *r) {
  return HmacQuick(k, kl, t, tl, r, &CRYPTO_SHA1Suite);
}

} // extern "C"
