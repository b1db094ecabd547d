// An asymmetric key of any type, as certificates and key blobs yield it.
#pragma once

#include "kit/crypto/dsa.h"
#include "kit/crypto/ec.h"
#include "kit/crypto/rsa.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { akt_undefined = 0, akt_rsa = 1, akt_ecc = 2, akt_dsa = 3 };

typedef struct AsymmetricKey {
  ubyte4 type;
  union {
    RSAKey *pRSA;
    ECCKey *pECC;
    DSAKey *pDSA;
  } key;
} AsymmetricKey;

MSTATUS CRYPTO_initAsymmetricKey(AsymmetricKey *pKey);
MSTATUS CRYPTO_uninitAsymmetricKey(AsymmetricKey *pKey, vlong **queue);
// Key size in bits (modulus or curve), 0 when empty.
ubyte4 CRYPTO_getKeyBits(const AsymmetricKey *pKey);

#ifdef __cplusplus
}
#endif
