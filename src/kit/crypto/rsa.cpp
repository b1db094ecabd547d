/*
 * Implements RSA keys and operations on top of OpenSSL's EVP. A key object starts empty;
 * generation or a setter fills it through resetKey, replacing whatever it held. Signing, recovery
 * and the raw operations check their arguments and then go through rsaOp with a padding mode. A
 * private flag kept beside the EVP key decides whether private operations are allowed.
 * Certificate-style checking adds a table match after padding removal to tell which hash was
 * signed.
 */
#include "kit/crypto/rsa.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <new>

#include "kit/crypto/fips_status.h"
#include "kit/crypto/hash.h"
#include "kit/crypto/rsa_impl.h"
#include "kit/crypto/vlong_impl.h"
#include "kit/platform/memory.h"

using namespace kova::kit::detail;

namespace {

// Largest modulus the kit handles (its work buffers are sized for it).
constexpr int kMaxModulusBits = 16384;

// Describes how a digest of one hash is framed inside a signature: the prefix bytes, then the
// digest itself. prefixLen is stored because shorter prefixes leave unused zero bytes at the end
// of the array.
struct DigestInfo {
  ubyte4 hashId;
  ubyte4 digestLen;
  ubyte prefix[19];
  ubyte4 prefixLen;
};

// The framed length is prefixLen + digestLen, for example 19 + 32 = 51 bytes for SHA-256 and 15 +
// 20 = 35 for SHA-1. Both the lookup by hash and the signature parse walk this table, so a new
// hash needs just one entry here.
const DigestInfo kDigestInfos[] = {
    {ht_md5, 16, {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10}, 18},
    {ht_sha1, 20, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}, 15},
    {ht_sha224, 28, {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c}, 19},
    {ht_sha256, 32, {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20}, 19},
    {ht_sha384, 48, {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30}, 19},
    {ht_sha512, 64, {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40}, 19},
};

// Modulus length in bytes, rounded up, so 2048 bits give 256. A null or empty key gives 0.
sbyte4 modLen(const RSAKey *k) { return k && k->pkey ? EVP_PKEY_get_size(k->pkey) : 0; }

// Takes ownership of pk and frees the key held before. Passing nullptr with false returns the
// object to its empty state.
void resetKey(RSAKey *k, EVP_PKEY *pk, bool priv) {
  EVP_PKEY_free(k->pkey);
  k->pkey = pk;
  k->priv = priv;
}

// Builds an EVP key from the pushed parameters; the caller still owns the builder. The result of
// fromdata is not tested because pk stays null on failure, and callers test that instead.
EVP_PKEY *fromParams(OSSL_PARAM_BLD *b, int selection) {
  OSSL_PARAM *p = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY *pk = nullptr;
  if (p && ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &pk, selection, p);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(p);
  return pk;
}

// One RSA operation through EVP with the given padding.
enum class Op { Sign, VerifyRecover, Encrypt, Decrypt };
// On entry *outLen is the capacity of out, on success the bytes written. The key must hold an EVP
// key, which the callers check first. Each case runs init, then padding, then the operation, since
// padding can be set only on an initialised context.
MSTATUS rsaOp(const RSAKey *key, Op op, int padding, const ubyte *in, size_t inLen, ubyte *out, size_t *outLen) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key->pkey, nullptr);
  if (!ctx) return ERR_MEM_ALLOC_FAIL;
  int ok = 0;
  switch (op) {
  case Op::Sign:
    ok = EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
         EVP_PKEY_sign(ctx, out, outLen, in, inLen) == 1;
    break;
  case Op::VerifyRecover:
    ok = EVP_PKEY_verify_recover_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
         EVP_PKEY_verify_recover(ctx, out, outLen, in, inLen) == 1;
    break;
  case Op::Encrypt:
    ok = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
         EVP_PKEY_encrypt(ctx, out, outLen, in, inLen) == 1;
    break;
  case Op::Decrypt:
    ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
         EVP_PKEY_decrypt(ctx, out, outLen, in, inLen) == 1;
    break;
  }
  EVP_PKEY_CTX_free(ctx);
  return ok ? OK : ERR_RSA;
}

} // namespace

namespace kova::kit::detail {
// Once both pointers are known to be non-null, pkey is consumed on every path: it is freed on
// failure and belongs to the new RSAKey on success, so the caller must not free it again.
MSTATUS rsaFromPkey(EVP_PKEY *pkey, bool priv, RSAKey **ppKey) {
  if (!pkey || !ppKey) return ERR_NULL_POINTER;
  // The limit keeps a signature within the 16384 / 8 = 2048 byte stack buffers used below.
  if (EVP_PKEY_get_bits(pkey) > kMaxModulusBits) {
    EVP_PKEY_free(pkey);
    return ERR_RSA_BAD_KEY;
  }
  auto *k = new (std::nothrow) RSAKey{pkey, priv};
  if (!k) {
    EVP_PKEY_free(pkey);
    return ERR_MEM_ALLOC_FAIL;
  }
  *ppKey = k;
  return OK;
}
} // namespace kova::kit::detail

extern "C" {

MSTATUS RSA_createKey(RSAKey **ppKey) {
  if (!ppKey) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  *ppKey = new (std::nothrow) RSAKey{nullptr, false};
  return *ppKey ? OK : ERR_MEM_ALLOC_FAIL;
}

// An already null *ppKey is accepted, and the pointer is cleared after deletion, so a second call
// does nothing.
MSTATUS RSA_freeKey(RSAKey **ppKey, vlong **) {
  if (!ppKey) return ERR_NULL_POINTER;
  if (*ppKey) {
    EVP_PKEY_free((*ppKey)->pkey);
    delete *ppKey;
    *ppKey = nullptr;
  }
  return OK;
}

// The random context is ignored; OpenSSL draws from its own generator. If generation itself fails
// the old key is kept, but if the consistency check fails the object ends up empty.
MSTATUS RSA_generateKey(randomContext *, RSAKey *key, ubyte4 bits, vlong **) {
  if (!key) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  if (bits < 1024 || bits > (ubyte4)kMaxModulusBits) return ERR_INVALID_ARG;
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY *pk = nullptr;
  bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, (int)bits) == 1 &&
            EVP_PKEY_generate(ctx, &pk) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return ERR_RSA_KEY_GENERATION;
  // The new key has to be installed before the check, because signing and verifying take an
  // RSAKey.
  resetKey(key, pk, true);
  // Pairwise consistency: a signature must verify back to the message.
  static const ubyte msg[] = "pairwise consistency";
  ubyte sig[kMaxModulusBits / 8], back[kMaxModulusBits / 8];
  ubyte4 backLen = 0;
  // The terminating zero is included, so 21 bytes are signed, well under the 128 - 11 = 117
  // allowed by the smallest accepted modulus.
  MSTATUS s = RSA_signMessage(key, msg, sizeof msg, sig, nullptr);
  if (s >= 0) s = RSA_verifySignature(key, sig, back, &backLen, nullptr);
  if (s < 0 || backLen != sizeof msg || std::memcmp(back, msg, sizeof msg) != 0) {
    resetKey(key, nullptr, false);
    return ERR_RSA_KEY_GENERATION;
  }
  return OK;
}

// The modulus is big-endian, and its size is judged by value, so leading zero bytes do not count
// towards the 512-bit minimum. The old key is replaced only after the new one is complete; any
// failure leaves it untouched.
MSTATUS RSA_setPublicKeyParameters(RSAKey *key, ubyte4 exponent, const ubyte *modulus, ubyte4 modulusLen, vlong **) {
  if (!key || !modulus) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  // Even exponents and 1 are refused: 2 and 4 fail, while 3 and 65537 pass.
  if (exponent < 3 || !(exponent & 1)) return ERR_RSA_BAD_KEY;
  BIGNUM *n = BN_bin2bn(modulus, (int)modulusLen, nullptr);
  BIGNUM *e = BN_new();
  OSSL_PARAM_BLD *b = OSSL_PARAM_BLD_new();
  EVP_PKEY *pk = nullptr;
  if (n && e && b && BN_set_word(e, exponent) && BN_num_bits(n) >= 512 && BN_num_bits(n) <= kMaxModulusBits &&
      BN_is_odd(n) &&
      OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, n) == 1 && OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, e) == 1)
    pk = fromParams(b, EVP_PKEY_PUBLIC_KEY);
  OSSL_PARAM_BLD_free(b);
  BN_free(n);
  BN_free(e);
  if (!pk) return ERR_RSA_BAD_KEY;
  resetKey(key, pk, false);
  return OK;
}

// Computes d and the CRT values from e, p and q, and replaces the current key only on success.
// With p = 11, q = 3, n = 33 and e = 3, phi is 10 * 2 = 20, d is 7, dp is 7 mod 10 = 7, dq is 7
// mod 2 = 1, and qi is 4 because 3 * 4 = 12 leaves 1 modulo 11.
MSTATUS RSA_setAllKeyParameters(RSAKey *key, const ubyte *eb, ubyte4 eLen, const ubyte *nb, ubyte4 nLen,
                                const ubyte *pb, ubyte4 pLen, const ubyte *qb, ubyte4 qLen, vlong **) {
  if (!key || !eb || !nb || !pb || !qb) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  BN_CTX *bc = bnCtx();
  BIGNUM *e = BN_bin2bn(eb, (int)eLen, nullptr), *n = BN_bin2bn(nb, (int)nLen, nullptr);
  BIGNUM *p = BN_bin2bn(pb, (int)pLen, nullptr), *q = BN_bin2bn(qb, (int)qLen, nullptr);
  BIGNUM *d = BN_secure_new(), *dp = BN_secure_new(), *dq = BN_secure_new(), *qi = BN_secure_new();
  BIGNUM *p1 = BN_new(), *q1 = BN_new(), *phi = BN_new(), *chk = BN_new();
  OSSL_PARAM_BLD *b = OSSL_PARAM_BLD_new();
  EVP_PKEY *pk = nullptr;
  // The chain stops at the first failure. A product p * q that differs from n ends it, and so does
  // an e sharing a factor with phi, since no inverse exists then.
  bool ok = e && n && p && q && d && dp && dq && qi && p1 && q1 && phi && chk && b &&
            BN_num_bits(n) <= kMaxModulusBits && BN_mul(chk, p, q, bc) &&
            BN_cmp(chk, n) == 0 && BN_sub(p1, p, BN_value_one()) && BN_sub(q1, q, BN_value_one()) &&
            BN_mul(phi, p1, q1, bc) && BN_mod_inverse(d, e, phi, bc) && BN_mod(dp, d, p1, bc) &&
            BN_mod(dq, d, q1, bc) && BN_mod_inverse(qi, q, p, bc);
  if (ok && OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
      OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, e) == 1 && OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_D, d) == 1 &&
      OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_FACTOR1, p) == 1 &&
      OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_FACTOR2, q) == 1 &&
      OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp) == 1 &&
      OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq) == 1 &&
      OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi) == 1)
    pk = fromParams(b, EVP_PKEY_KEYPAIR);
  OSSL_PARAM_BLD_free(b);
  // The private values and the primes are wiped, not just released. Null entries from failed
  // allocations are accepted here.
  for (BIGNUM *x : {e, n, p, q, d, dp, dq, qi, p1, q1, phi, chk}) BN_clear_free(x);
  if (!pk) return ERR_RSA_BAD_KEY;
  resetKey(key, pk, true);
  return OK;
}

intBoolean RSA_isPrivateKey(const RSAKey *key) { return key && key->pkey && key->priv; }

MSTATUS RSA_getCipherTextLength(const RSAKey *key, sbyte4 *pLen) {
  if (!key || !key->pkey || !pLen) return ERR_NULL_POINTER;
  *pLen = modLen(key);
  return OK;
}

MSTATUS RSA_getPublicKeyParameters(const RSAKey *key, vlong **ppE, vlong **ppN) {
  if (!key || !key->pkey || !ppE || !ppN) return ERR_NULL_POINTER;
  BIGNUM *e = nullptr, *n = nullptr;
  // EVP allocates a new BIGNUM for each value. If the second read fails, the first has to be
  // freed, and BN_free accepts whichever is still null.
  if (EVP_PKEY_get_bn_param(key->pkey, OSSL_PKEY_PARAM_RSA_E, &e) != 1 ||
      EVP_PKEY_get_bn_param(key->pkey, OSSL_PKEY_PARAM_RSA_N, &n) != 1) {
    BN_free(e);
    BN_free(n);
    return ERR_RSA_BAD_KEY;
  }
  *ppE = wrap(e);
  *ppN = wrap(n);
  return *ppE && *ppN ? OK : ERR_MEM_ALLOC_FAIL;
}

// Adds no hashing and no digest prefix: data is padded exactly as given, so a caller wanting a
// standard hash signature must put the RSA_digestInfoPrefix bytes in front of the digest.
MSTATUS RSA_signMessage(const RSAKey *key, const ubyte *data, ubyte4 dataLen, ubyte *signature, vlong **) {
  if (!key || !key->pkey || !data || !signature) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  if (!key->priv) return ERR_RSA_BAD_KEY;
  sbyte4 k = modLen(key);
  // Padding takes at least 11 bytes: 00 01, eight FF and 00. A 256-byte modulus therefore leaves
  // room for 245.
  if ((sbyte4)dataLen > k - 11) return ERR_RSA_BAD_LENGTH;
  size_t outLen = (size_t)k;
  return rsaOp(key, Op::Sign, RSA_PKCS1_PADDING, data, dataLen, signature, &outLen);
}

// No signature length is passed, so exactly modulus-length bytes are read; callers with a length
// must compare it first. *pDataLen is written only on success.
MSTATUS RSA_verifySignature(const RSAKey *key, const ubyte *signature, ubyte *dataOut, ubyte4 *pDataLen, vlong **) {
  if (!key || !key->pkey || !signature || !dataOut || !pDataLen) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  size_t outLen = (size_t)modLen(key);
  // OpenSSL's type-1 check is strict: 00 01, at least eight FF, 00.
  MSTATUS s = rsaOp(key, Op::VerifyRecover, RSA_PKCS1_PADDING, signature, (size_t)modLen(key), dataOut, &outLen);
  if (s < 0) return ERR_RSA_BAD_SIGNATURE;
  *pDataLen = (ubyte4)outLen;
  return OK;
}

// Without padding OpenSSL needs a full block, so shorter input must be left-padded with zeros by
// the caller. The output has the same length.
MSTATUS RSA_applyPublicKey(const RSAKey *key, const ubyte *in, ubyte4 len, ubyte *out) {
  if (!key || !key->pkey || !in || !out) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  if ((sbyte4)len != modLen(key)) return ERR_RSA_BAD_LENGTH;
  size_t outLen = len;
  return rsaOp(key, Op::Encrypt, RSA_NO_PADDING, in, len, out, &outLen);
}

// Same block rule as RSA_applyPublicKey, plus the need for a private key. Nothing is stripped from
// the result.
MSTATUS RSA_applyPrivateKey(const RSAKey *key, const ubyte *in, ubyte4 len, ubyte *out) {
  if (!key || !key->pkey || !in || !out) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  if (!key->priv) return ERR_RSA_BAD_KEY;
  if ((sbyte4)len != modLen(key)) return ERR_RSA_BAD_LENGTH;
  size_t outLen = len;
  return rsaOp(key, Op::Decrypt, RSA_NO_PADDING, in, len, out, &outLen);
}

// The returned pointer refers to the static table and must not be freed. For an unknown hash *pLen
// is left unchanged.
const ubyte *RSA_digestInfoPrefix(ubyte4 hashId, ubyte4 *pLen) {
  for (const auto &d : kDigestInfos)
    if (d.hashId == hashId) {
      if (pLen) *pLen = d.prefixLen;
      return d.prefix;
    }
  return nullptr;
}

// The public half of a key is enough. digestOut needs room for the longest digest in the table, 64
// bytes, because the hash is known only after parsing. The outputs are set only when an entry
// matches.
MSTATUS CERT_decryptRSASignatureBuffer(const RSAKey *key, const ubyte *sig, ubyte4 sigLen, ubyte *digestOut,
                                       sbyte4 *pDigestLen, ubyte4 *pHashType) {
  if (!key || !key->pkey || !sig || !digestOut || !pDigestLen || !pHashType) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  if ((sbyte4)sigLen != modLen(key)) return ERR_RSA_BAD_LENGTH;
  ubyte buf[kMaxModulusBits / 8];
  if (modLen(key) > (sbyte4)sizeof buf) return ERR_RSA_BAD_LENGTH;
  ubyte4 n = 0;
  MSTATUS s = RSA_verifySignature(key, sig, buf, &n, nullptr);
  if (s < 0) return s;
  for (const auto &d : kDigestInfos) {
    // Requiring the exact total length rules out extra bytes after the digest. A recovered block
    // of 51 bytes can match only SHA-256 here, and then only if its first 19 bytes agree.
    if (n == d.prefixLen + d.digestLen && std::memcmp(buf, d.prefix, d.prefixLen) == 0) {
      std::memcpy(digestOut, buf + d.prefixLen, d.digestLen);
      *pDigestLen = (sbyte4)d.digestLen;
      *pHashType = d.hashId;
      return OK;
    }
  }
  return ERR_RSA_BAD_SIGNATURE;
}

} // extern "C"
