/*
 * Handles a tagged key record: type says which union pointer is valid, and both release and size
 * lookup switch on it.
 */
#include "kit/crypto/pubkey.h"

#include <openssl/evp.h>

#include <cstring>

#include "kit/crypto/rsa_impl.h"

extern "C" {

MSTATUS CRYPTO_initAsymmetricKey(AsymmetricKey *pKey) {
  if (!pKey) return ERR_NULL_POINTER;
  // Frees nothing, so the record must not own a key at this point.
  std::memset(pKey, 0, sizeof *pKey);
  return OK;
}

MSTATUS CRYPTO_uninitAsymmetricKey(AsymmetricKey *pKey, vlong **queue) {
  if (!pKey) return ERR_NULL_POINTER;
  switch (pKey->type) {
  case akt_rsa: RSA_freeKey(&pKey->key.pRSA, queue); break;
  case akt_ecc: EC_deleteKey(&pKey->key.pECC); break;
  case akt_dsa: DSA_freeKey(&pKey->key.pDSA, queue); break;
  default: break;
  }
  // Clearing sets type back to akt_undefined, so a repeated call finds no key to free.
  std::memset(pKey, 0, sizeof *pKey);
  return OK;
}

ubyte4 CRYPTO_getKeyBits(const AsymmetricKey *pKey) {
  if (!pKey) return 0;
  switch (pKey->type) {
  // A record whose key or modulus has not been filled in yet reports 0 bits.
  case akt_rsa: return pKey->key.pRSA && pKey->key.pRSA->pkey ? (ubyte4)EVP_PKEY_get_bits(pKey->key.pRSA->pkey) : 0;
  case akt_ecc: return pKey->key.pECC ? EC_curveBits(pKey->key.pECC->pCurve) : 0;
  case akt_dsa: return pKey->key.pDSA && pKey->key.pDSA->p ? VLONG_bitLength(pKey->key.pDSA->p) : 0;
  default: return 0;
  }
}

} // extern "C"
