/*
 * Converts between the DER signatures that EVP works with and separate r and s numbers. Signing
 * runs EVP first and then parses its DER; verifying goes the other way, encoding the pair and
 * handing the result to EVP. Neither function keeps state, and both copy the numbers, so the
 * caller and the OpenSSL signature object never own the same BIGNUM.
 */
#include "kit/crypto/rs_signature.h"

#include <openssl/ecdsa.h>

#include <vector>

namespace kova::kit::detail {

// ECDSA_SIG reads and writes the DER pair for DSA too: the encodings are the same.

bool signDigestRS(EVP_PKEY *key, const ubyte *digest, ubyte4 digestLen, BIGNUM **r, BIGNUM **s) {
  *r = *s = nullptr;
  const int maxLen = EVP_PKEY_get_size(key);
  if (maxLen <= 0) return false;
  std::vector<ubyte> der(static_cast<size_t>(maxLen));
  // Capacity going in, actual DER size coming out, which can be shorter than the maximum.
  size_t derLen = der.size();
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, der.data(), &derLen, digest, digestLen) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return false;
  const ubyte *p = der.data();
  ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen));
  if (!sig) return false;
  *r = BN_dup(ECDSA_SIG_get0_r(sig));
  *s = BN_dup(ECDSA_SIG_get0_s(sig));
  // The get0 numbers belong to sig, so the copies must exist before it is freed.
  ECDSA_SIG_free(sig);
  if (*r && *s) return true;
  BN_free(*r);
  BN_free(*s);
  *r = *s = nullptr;
  return false;
}

bool verifyDigestRS(EVP_PKEY *key, const ubyte *digest, ubyte4 digestLen, const BIGNUM *r, const BIGNUM *s) {
  ECDSA_SIG *sig = ECDSA_SIG_new();
  BIGNUM *rr = BN_dup(r), *ss = BN_dup(s);
  bool valid = false;
  if (sig && rr && ss && ECDSA_SIG_set0(sig, rr, ss) == 1) {
    rr = ss = nullptr;  // the signature owns them now
    ubyte *der = nullptr;
    const int derLen = i2d_ECDSA_SIG(sig, &der);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // EVP_PKEY_verify can return a negative value on error, so only exactly 1 counts as valid.
    valid = derLen > 0 && ctx && EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_verify(ctx, der, static_cast<size_t>(derLen), digest, digestLen) == 1;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
  }
  BN_free(rr);
  BN_free(ss);
  ECDSA_SIG_free(sig);
  return valid;
}

} // namespace kova::kit::detail
