#include "kit/crypto/xcbc.h"

#include <openssl/evp.h>

#include <cstring>

#include "kit/crypto/evp_cache.h"
#include "kit/crypto/fips_status.h"
#include "kit/platform/memory.h"

namespace {

bool ecb(EVP_CIPHER_CTX *c, const ubyte in[16], ubyte out[16]) {
  int outl = 0;
  return EVP_EncryptUpdate(c, out, &outl, in, 16) == 1 && outl == 16;
}

EVP_CIPHER_CTX *ecbCtx(const ubyte key[16]) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  if (!c) return nullptr;
  if (EVP_EncryptInit_ex2(c, kova::kit::detail::aesCipher("ECB", 16), key, nullptr, nullptr) != 1) {
    EVP_CIPHER_CTX_free(c);
    return nullptr;
  }
  EVP_CIPHER_CTX_set_padding(c, 0);
  return c;
}

// K1 = E(K, 0x01..), K2 = E(K, 0x02..), K3 = E(K, 0x03..); the context then runs under K1.
MSTATUS keyCtx(const ubyte key[16], AES_XCBC_CTX_KIT *ctx) {
  AES_XCBC_clear(ctx);
  EVP_CIPHER_CTX *k = ecbCtx(key);
  if (!k) return ERR_CRYPTO;
  ubyte c1[16], c2[16], c3[16], k1[16];
  std::memset(c1, 1, 16);
  std::memset(c2, 2, 16);
  std::memset(c3, 3, 16);
  bool ok = ecb(k, c1, k1) && ecb(k, c2, ctx->k2) && ecb(k, c3, ctx->k3);
  EVP_CIPHER_CTX_free(k);
  EVP_CIPHER_CTX *c = ok ? ecbCtx(k1) : nullptr;
  VSK_memwipe(k1, sizeof k1);
  if (!c) {
    AES_XCBC_clear(ctx);
    return ERR_CRYPTO;
  }
  ctx->cipher = c;
  ctx->keyed = TRUE;
  return OK;
}

MSTATUS update(const ubyte *data, sbyte4 len, AES_XCBC_CTX_KIT *ctx) {
  if (!ctx || (!data && len)) return ERR_NULL_POINTER;
  if (!ctx->keyed) return ERR_CIPHER_BAD_STATE;
  if (len < 0) return ERR_BAD_LENGTH;
  auto *c = static_cast<EVP_CIPHER_CTX *>(ctx->cipher);
  while (len > 0) {
    // The last block is held back: only final knows whether it is the last.
    if (ctx->pendingLen == 16) {
      for (int i = 0; i < 16; i++) ctx->e[i] ^= ctx->pending[i];
      if (!ecb(c, ctx->e, ctx->e)) return ERR_CRYPTO;
      ctx->pendingLen = 0;
    }
    ubyte4 n = 16 - ctx->pendingLen;
    if ((ubyte4)len < n) n = (ubyte4)len;
    std::memcpy(ctx->pending + ctx->pendingLen, data, n);
    ctx->pendingLen += n;
    data += n;
    len -= (sbyte4)n;
  }
  return OK;
}

MSTATUS finalFull(ubyte out[16], AES_XCBC_CTX_KIT *ctx) {
  if (!ctx || !out) return ERR_NULL_POINTER;
  if (!ctx->keyed) return ERR_CIPHER_BAD_STATE;
  const ubyte *k;
  if (ctx->pendingLen == 16) {
    k = ctx->k2;
  } else {
    ctx->pending[ctx->pendingLen] = 0x80;
    std::memset(ctx->pending + ctx->pendingLen + 1, 0, 15 - ctx->pendingLen);
    k = ctx->k3;
  }
  for (int i = 0; i < 16; i++) ctx->e[i] ^= ctx->pending[i] ^ k[i];
  bool ok = ecb(static_cast<EVP_CIPHER_CTX *>(ctx->cipher), ctx->e, out);
  AES_XCBC_clear(ctx);
  return ok ? OK : ERR_CRYPTO;
}

} // namespace

extern "C" {

MSTATUS AES_XCBC_clear(AES_XCBC_CTX_KIT *ctx) {
  if (!ctx) return ERR_NULL_POINTER;
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(ctx->cipher));
  VSK_memwipe(ctx, sizeof *ctx);
  return OK;
}

MSTATUS AES_XCBC_MAC_96_init(const ubyte *key, AES_XCBC_CTX_KIT *ctx) {
  if (!key || !ctx) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  return keyCtx(key, ctx);
}

MSTATUS AES_XCBC_MAC_96_update(const ubyte *data, sbyte4 len, AES_XCBC_CTX_KIT *ctx) { return update(data, len, ctx); }

MSTATUS AES_XCBC_MAC_96_final(ubyte result[12], AES_XCBC_CTX_KIT *ctx) {
  if (!result) return ERR_NULL_POINTER;
  ubyte full[16];
  MSTATUS s = finalFull(full, ctx);
  if (s >= 0) std::memcpy(result, full, 12);
  VSK_memwipe(full, sizeof full);
  return s;
}

MSTATUS AES_XCBC_PRF_128_init(const ubyte *key, sbyte4 keyLen, AES_XCBC_CTX_KIT *ctx) {
  if ((!key && keyLen) || !ctx) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  if (keyLen < 0) return ERR_BAD_LENGTH;
  ubyte k[16] = {};
  if (keyLen <= 16) {
    if (keyLen) std::memcpy(k, key, (size_t)keyLen);   // short keys are zero-padded
  } else {
    // Longer keys are first reduced: K' = AES-XCBC-MAC(0^128, K).
    static const ubyte zero[16] = {};
    MSTATUS s = AES_XCBC_MAC_quick(zero, key, keyLen, k);
    if (s < 0) return s;
  }
  MSTATUS s = keyCtx(k, ctx);
  VSK_memwipe(k, sizeof k);
  return s;
}

MSTATUS AES_XCBC_PRF_128_update(const ubyte *data, sbyte4 len, AES_XCBC_CTX_KIT *ctx) { return update(data, len, ctx); }
MSTATUS AES_XCBC_PRF_128_final(ubyte result[16], AES_XCBC_CTX_KIT *ctx) { return finalFull(result, ctx); }

MSTATUS AES_XCBC_MAC_quick(const ubyte *key, const ubyte *data, sbyte4 len, ubyte result[16]) {
  if (!key || !result) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  AES_XCBC_CTX_KIT ctx{};
  MSTATUS s = keyCtx(key, &ctx);
  if (s >= 0) s = update(data, len, &ctx);
  if (s >= 0) return finalFull(result, &ctx);
  AES_XCBC_clear(&ctx);
  return s;
}

MSTATUS AES_XCBC_PRF_128_quick(const ubyte *key, sbyte4 keyLen, const ubyte *data, sbyte4 len, ubyte result[16]) {
  AES_XCBC_CTX_KIT ctx{};
  MSTATUS s = AES_XCBC_PRF_128_init(key, keyLen, &ctx);
  if (s >= 0) s = update(data, len, &ctx);
  if (s >= 0) return finalFull(result, &ctx);
  AES_XCBC_clear(&ctx);
  return s;
}

} // extern "C"
