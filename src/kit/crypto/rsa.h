// RSA: PKCS #1 v1.5 type-1 signatures with strict verification, raw operations.
#pragma once

#include "kit/crypto/random.h"
#include "kit/crypto/vlong.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RSAKey RSAKey;

MSTATUS RSA_createKey(RSAKey **ppKey);
MSTATUS RSA_freeKey(RSAKey **ppKey, vlong **queue);
// A key pair of exactly `bits` with e = 65537; a pairwise-consistency check runs on it.
MSTATUS RSA_generateKey(randomContext *rng, RSAKey *key, ubyte4 bits, vlong **queue);
MSTATUS RSA_setPublicKeyParameters(RSAKey *key, ubyte4 exponent, const ubyte *modulus, ubyte4 modulusLen,
                                   vlong **queue);
// A private key from e, n, p, q (the CRT values are computed).
MSTATUS RSA_setAllKeyParameters(RSAKey *key, const ubyte *e, ubyte4 eLen, const ubyte *n, ubyte4 nLen,
                                const ubyte *p, ubyte4 pLen, const ubyte *q, ubyte4 qLen, vlong **queue);
intBoolean RSA_isPrivateKey(const RSAKey *key);
// Modulus length in bytes.
MSTATUS RSA_getCipherTextLength(const RSAKey *key, sbyte4 *pLen);
// Exponent and modulus as new numbers (for printing and tests).
MSTATUS RSA_getPublicKeyParameters(const RSAKey *key, vlong **ppE, vlong **ppN);

// Type-1 padding of data (at most modulus length - 11 bytes) and the private operation;
// signature is modulus length bytes.
MSTATUS RSA_signMessage(const RSAKey *key, const ubyte *data, ubyte4 dataLen, ubyte *signature, vlong **queue);
// Public operation and strict removal of type-1 padding (00 01, at least eight FF, 00).
// dataOut must hold the modulus length.
MSTATUS RSA_verifySignature(const RSAKey *key, const ubyte *signature, ubyte *dataOut, ubyte4 *pDataLen,
                            vlong **queue);
// Raw operations on a modulus-length block (value must be below the modulus).
MSTATUS RSA_applyPublicKey(const RSAKey *key, const ubyte *in, ubyte4 len, ubyte *out);
MSTATUS RSA_applyPrivateKey(const RSAKey *key, const ubyte *in, ubyte4 len, ubyte *out);

// Verification of a certificate-style signature: the signature must be exactly the
// modulus length; the public operation, strict type-1 padding and a DigestInfo parse give
// the digest and its hash (kitHashId).
MSTATUS CERT_decryptRSASignatureBuffer(const RSAKey *key, const ubyte *sig, ubyte4 sigLen, ubyte *digestOut,
                                       sbyte4 *pDigestLen, ubyte4 *pHashType);
// The DER DigestInfo prefix of a hash (RFC 8017), or NULL.
const ubyte *RSA_digestInfoPrefix(ubyte4 hashId, ubyte4 *pLen);

#ifdef __cplusplus
}
#endif
