/*
 * Computes the IKEv2 PRF and its expansion prf+ for the HMAC family and AES-XCBC. IKE2_prfLen is
 * the common table: a length of 0 marks an unsupported PRF, and the other values size the blocks
 * and the HMAC output. IKE2_prfPlus calls IKE2_prf once per block and feeds each result into the
 * next. No state outlives a call.
 */
#include "ike2/ppk/ike2_prf.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "ike/core/ike_constants.h"
#include "kit/crypto/xcbc.h"

namespace {

// XCBC has no digest and is handled before this lookup, so null means the PRF is unknown. A PRF
// added here also needs its length in IKE2_prfLen.
const char *hmacDigest(uint16_t prfId) {
  switch (prfId) {
  case IKE2_PRF_HMAC_MD5: return "MD5";
  case IKE2_PRF_HMAC_SHA1: return "SHA1";
  case IKE2_PRF_HMAC_SHA2_256: return "SHA256";
  case IKE2_PRF_HMAC_SHA2_384: return "SHA384";
  case IKE2_PRF_HMAC_SHA2_512: return "SHA512";
  default: return nullptr;
  }
}

} // namespace

uint32_t IKE2_prfLen(uint16_t prfId) {
  switch (prfId) {
  case IKE2_PRF_HMAC_MD5: return 16;
  case IKE2_PRF_HMAC_SHA1: return 20;
  case IKE2_PRF_AES128_XCBC: return 16;
  case IKE2_PRF_HMAC_SHA2_256: return 32;
  case IKE2_PRF_HMAC_SHA2_384: return 48;
  case IKE2_PRF_HMAC_SHA2_512: return 64;
  default: return 0;
  }
}

int32_t IKE2_prf(uint16_t prfId, const uint8_t *key, size_t keyLen, const uint8_t *data1, size_t len1,
                 const uint8_t *data2, size_t len2, uint8_t *out) {
  // A null pointer is accepted only with length 0. The two data parts are processed as one string,
  // data1 then data2; out must have room for IKE2_prfLen octets.
  if (!out || (!key && keyLen) || (!data1 && len1) || (!data2 && len2))
    return ERR_IKE_BAD_ARG;
  if (prfId == IKE2_PRF_AES128_XCBC) {
    AES_XCBC_CTX_KIT ctx{};
    MSTATUS s = AES_XCBC_PRF_128_init(key, static_cast<sbyte4>(keyLen), &ctx);
    if (s == 0 && len1)
      s = AES_XCBC_PRF_128_update(data1, static_cast<sbyte4>(len1), &ctx);
    if (s == 0 && len2)
      s = AES_XCBC_PRF_128_update(data2, static_cast<sbyte4>(len2), &ctx);
    if (s == 0)
      s = AES_XCBC_PRF_128_final(out, &ctx);
    // Reached after a failed step too, because the context holds material derived from the key.
    AES_XCBC_clear(&ctx);
    return s == 0 ? 0 : static_cast<int32_t>(s);
  }
  const char *md = hmacDigest(prfId);
  if (!md)
    return ERR_IKE_BAD_ARG;
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX *ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(md), 0),
                         OSSL_PARAM_construct_end()};
  // Gives an empty key a non-null address, since a null key tells EVP_MAC_init that no key is
  // supplied.
  static const uint8_t none = 0;
  size_t outLen = 0;
  bool ok = ctx && EVP_MAC_init(ctx, keyLen ? key : &none, keyLen, params) == 1 &&
            (!len1 || EVP_MAC_update(ctx, data1, len1) == 1) && (!len2 || EVP_MAC_update(ctx, data2, len2) == 1) &&
            EVP_MAC_final(ctx, out, &outLen, IKE2_prfLen(prfId)) == 1;
  // Both free functions accept null, so a failed fetch or allocation needs no path of its own.
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return ok ? 0 : ERR_IKE_BAD_ARG;
}

int32_t IKE2_prfPlus(uint16_t prfId, const uint8_t *key, size_t keyLen, const std::vector<uint8_t> &seed,
                     size_t want, std::vector<uint8_t> &out) {
  uint32_t h = IKE2_prfLen(prfId);
  if (!h)
    return ERR_IKE_BAD_ARG;
  // The block counter is a single octet starting at 1, so 255 blocks are the limit; with SHA-1
  // that is 5,100 octets. Beyond it the counter would wrap to 0.
  if (want > 255u * h)
    return ERR_IKE_BAD_ARG;
  out.clear();
  // Whole blocks are appended, so the size can pass want by up to h - 1. Reserving for that avoids
  // a reallocation, which would leave an unwiped copy of key material behind.
  out.reserve(want + h);
  std::vector<uint8_t> block;  // T(n-1) | seed | n
  std::vector<uint8_t> t(h);
  for (uint8_t n = 1; out.size() < want; ++n) {
    // The first block has no predecessor, so the range is empty for n = 1 and the zeros in t are
    // not used. For want 40 and h 20 the rounds hash seed | 1, then T(1) | seed | 2.
    block.assign(t.begin(), t.begin() + (n == 1 ? 0 : h));
    block.insert(block.end(), seed.begin(), seed.end());
    block.push_back(n);
    int32_t s = IKE2_prf(prfId, key, keyLen, block.data(), block.size(), nullptr, 0, t.data());
    if (s < 0) {
      // On failure the blocks already produced are wiped as well, and the caller gets an empty
      // vector instead of a partial key.
      OPENSSL_cleanse(block.data(), block.size());
      OPENSSL_cleanse(t.data(), t.size());
      OPENSSL_cleanse(out.data(), out.size());
      out.clear();
      return s;
    }
    out.insert(out.end(), t.begin(), t.end());
  }
  // Both buffers still hold output blocks, and block also the seed, which may itself be a key, as
  // in GeneratePpkBasedKeys.
  OPENSSL_cleanse(block.data(), block.size());
  OPENSSL_cleanse(t.data(), t.size());
  return 0;
}
