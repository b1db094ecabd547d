// Identity and signatures: the peer's ID against its leaf, our signature, the check of the
// peer's, and the phase-1 signature check that ties them to the chain and the key cache.
#include "ike/cert/ike_cert.h"
#include "ike/cert/ike_cert_int.h"

#include "ike/core/ike.h"
#include "ike/core/ike_crypto.h"
#include "ike/core/ike_custom.h"
#include "kit/crypto/hash.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <vector>

using namespace ike_cert;

// ---- Identity against the certificate -------------------------------------------------------

int32_t IKE_certCheckPeerId(const uint8_t *id, uint32_t idLen, const uint8_t *leafDer, uint32_t leafLen) {
  // The ID comes with its 4-byte payload header and the 4 bytes starting with the type, so a
  // length under 8 has no room for them.
  if (!id || idLen < 8 || !leafDer || !leafLen)
    return ERR_IKE_BAD_ID;
  const unsigned char *p = leafDer;
  X509 *x = d2i_X509(nullptr, &p, static_cast<long>(leafLen));
  if (!x)
    return ERR_IKE_BAD_ID;
  // Identity data starts after those 8 bytes: an idLen of 12 leaves n = 4, one IPv4 address.
  const uint8_t type = id[4];
  const uint8_t *data = id + 8;
  const size_t n = idLen - 8;
  bool ok = false;
  switch (type) {
  case 1:  // ID_IPV4_ADDR
  case 5:  // ID_IPV6_ADDR
    ok = (n == 4 || n == 16) && X509_check_ip(x, data, n, 0) == 1;
    break;
  case 2:  // ID_FQDN
    // The n > 0 test matters because OpenSSL takes a zero length as a request to run strlen, and
    // payload data has no terminator. Wildcard names in the certificate do not count as a match.
    ok = n > 0 && X509_check_host(x, reinterpret_cast<const char *>(data), n, X509_CHECK_FLAG_NO_WILDCARDS,
                                  nullptr) == 1;
    break;
  case 3:  // ID_USER_FQDN
    ok = n > 0 && X509_check_email(x, reinterpret_cast<const char *>(data), n, 0) == 1;
    break;
  case 9: {  // ID_DER_ASN1_DN
    const unsigned char *q = data;
    X509_NAME *name = d2i_X509_NAME(nullptr, &q, static_cast<long>(n));
    // The decoder must end exactly at the end of the data, so a valid name followed by extra bytes
    // is refused.
    ok = name && q == data + n && X509_NAME_cmp(name, X509_get_subject_name(x)) == 0;
    X509_NAME_free(name);
    break;
  }
  default:
    ok = false;
  }
  X509_free(x);
  if (!ok)
    IKE_trace("Peer identity (type %u) does not match its certificate", type);
  return ok ? 0 : ERR_IKE_BAD_ID;
}

void IKE_getIdHash(ikeMsgContext *, const uint8_t *idPayload, uint8_t out[16]) {
  std::memset(out, 0, 16);
  if (!idPayload)
    return;
  // The length includes the 4-byte payload header, which is left out of the hash: a length of 12
  // hashes 8 bytes. A null or too short payload yields the all-zero hash set above.
  uint16_t len = static_cast<uint16_t>((idPayload[2] << 8) | idPayload[3]);
  if (len < 4)
    return;
  MD5_completeDigest(idPayload + 4, len - 4u, out);
}

// ---- Signatures ---------------------------------------------------------------------------

int32_t IKE_certSign(const uint8_t *hash, uint32_t hashLen, uint8_t *out, uint32_t outSize) {
  if (!hash || !hashLen || !out)
    return ERR_NULL_POINTER;
  // A null key means the chain was built without key extraction, or that there is no chain; both
  // go to the host's hooks at the end.
  const AsymmetricKey *key = g_ikeCertChainLen > 0 ? g_ikeCertChain[0].key : nullptr;
  if (key && key->type == akt_rsa) {
    sbyte4 k = 0;
    RSA_getCipherTextLength(key->key.pRSA, &k);
    // PKCS #1 v1.5 padding takes at least 11 bytes: a 256-byte modulus can carry at most 245 bytes
    // of hash. The output is always k bytes, which is what the caller gets as length.
    if (k <= 0 || static_cast<uint32_t>(k) > outSize || hashLen + 11 > static_cast<uint32_t>(k))
      return ERR_IKE_BAD_LENGTH;
    int32_t s = RSA_signMessage(key->key.pRSA, hash, hashLen, out, nullptr);
    return s < 0 ? s : k;
  }
  if (key && key->type == akt_ecc) {
    // The signature is r and s side by side, each padded to the curve's byte length: 32 for P-256,
    // so 64 in total, and 66 for P-521, so 132.
    uint32_t coord = (EC_curveBits(key->key.pECC->pCurve) + 7) / 8;
    if (2 * coord > outSize)
      return ERR_IKE_BAD_LENGTH;
    int32_t s = ECDSA_signDigestRaw(key->key.pECC, hash, hashLen, out, 2 * coord);
    return s < 0 ? s : static_cast<int32_t>(2 * coord);
  }
  // A loaded key of another type is refused instead of falling through to the host's signer.
  if (key)
    return ERR_IKE_NO_CERT_CHAIN;
  // The key stays with the host (keychain or card).
  uint32_t want = IKE_customHooks().getSignatureLength();
  if (want == 0 || want > outSize)
    return ERR_IKE_NO_CERT_CHAIN;
  uint32_t got = 0;
  int32_t s = IKE_customHooks().getSignature(hash, hashLen, out, outSize, &got);
  // Success with zero bytes also becomes an error, so a return of 0 or more carries a real
  // signature length.
  if (s != 0 || got == 0)
    return s < 0 ? s : ERR_IKE_NO_CERT_CHAIN;
  return static_cast<int32_t>(got);
}

int32_t IKE_certVerify(const AsymmetricKey *key, uint16_t method, const uint8_t *hash, uint32_t hashLen,
                       const uint8_t *sig, uint32_t sigLen) {
  if (!key || !hash || !sig)
    return ERR_IKE_BAD_CERT;
  if (method == 3) {
    if (key->type != akt_rsa)
      return ERR_IKE_BAD_CERT;
    sbyte4 k = 0;
    RSA_getCipherTextLength(key->key.pRSA, &k);
    // The signature must be exactly as long as the modulus; a shorter one is not padded.
    if (k <= 0 || sigLen != static_cast<uint32_t>(k))
      return ERR_IKE_BAD_LENGTH;
    if (hashLen + 11 > static_cast<uint32_t>(k))
      return ERR_IKE_BAD_SIGNATURE;
    // Recover the whole block and compare it with the block the signer must have built: no
    // room for trailing or hidden bytes.
    std::vector<uint8_t> block(static_cast<size_t>(k)), expect(static_cast<size_t>(k), 0xFF);
    if (RSA_applyPublicKey(key->key.pRSA, sig, sigLen, block.data()) < 0)
      return ERR_IKE_BAD_SIGNATURE;
    expect[0] = 0x00;
    expect[1] = 0x01;
    // For k = 256 and a 32-byte hash: bytes 0 and 1 are 00 01, bytes 2 to 222 stay FF, byte 223 is
    // 00 and the hash fills 224 to 255. The length check above guarantees at least eight FF bytes.
    expect[k - hashLen - 1] = 0x00;
    std::memcpy(expect.data() + k - hashLen, hash, hashLen);
    return CRYPTO_memcmp(block.data(), expect.data(), block.size()) == 0 ? 0 : ERR_IKE_BAD_SIGNATURE;
  }
  if (key->type == akt_ecc) {
    // Methods 9 to 11 each fix the curve, so a P-384 key under method 9 is refused; method 8 takes
    // the curve from the key.
    if (method >= 9 && method <= 11) {
      PEllipticCurvePtr want = method == 9 ? EC_P256 : method == 10 ? EC_P384 : EC_P521;
      if (key->key.pECC->pCurve != want)
        return ERR_IKE_BAD_CERT;
    } else if (method != 8) {
      return ERR_IKE_BAD_CERT;
    }
    uint32_t coord = (EC_curveBits(key->key.pECC->pCurve) + 7) / 8;
    if (sigLen != 2 * coord)
      return ERR_EC_BAD_POINT_LENGTH;
    return ECDSA_verifyDigestRaw(key->key.pECC, hash, hashLen, sig, sigLen) == 0 ? 0 : ERR_IKE_BAD_SIGNATURE;
  }
  return ERR_IKE_BAD_CERT;
}

// ---- The phase-1 signature check ------------------------------------------------------------

int32_t IKE_certCheckSig(ikeMsgContext *ctx, uint16_t method, const uint8_t *peerHash, uint32_t hashLen,
                         const uint8_t *sig, uint32_t sigLen) {
  if (!ctx || !ctx->sa || !ctx->sa->peerIdPayload)
    return ERR_IKE_BAD_ID;
  const uint8_t *id = ctx->sa->peerIdPayload;
  uint32_t idLen = static_cast<uint32_t>((id[2] << 8) | id[3]);
  uint8_t idHash[16];
  IKE_getIdHash(ctx, id, idHash);
  // Without certificates in the exchange the key has to come from the cache, found by the hash of
  // the peer's ID. That key is not freed here, as it belongs to the cache.
  if (ctx->numCerts == 0) {
    AsymmetricKey *cached = nullptr;
    uint8_t alg = 0;
    int32_t s = IKE_certLookup(ctx, idHash, &cached, &alg, nullptr);
    if (s < 0)
      return s;
    s = IKE_certVerify(cached, method, peerHash, hashLen, sig, sigLen);
    // A failed check drops the SA's binding to the cached key.
    if (s < 0)
      IKE_certUnbind(ctx);
    return s;
  }
  AsymmetricKey *key = nullptr;
  uint8_t alg = 0;
  uint64_t expires = 0;
  int32_t s = IKE_certGetKey(ctx, &key, &alg, &expires);
  if (s < 0)
    return s;
  // certs[0] is the leaf after sorting: the peer's ID must name it.
  s = IKE_certCheckPeerId(id, idLen, ctx->certs[0].der, ctx->certs[0].len);
  // The signature is tried after the identity passes, so a valid signature by a certificate for
  // some other name is not enough.
  if (s >= 0)
    s = IKE_certVerify(key, method, peerHash, hashLen, sig, sigLen);
  if (s < 0) {
    // Until IKE_certAssign takes it, the key belongs to this function.
    freeKey(key);
    return s;
  }
  // Runs after chain, identity and signature have all passed, so a key from a failed attempt is
  // not assigned under this ID.
  IKE_certAssign(ctx, idHash, key, alg, expires);
  return 0;
}
