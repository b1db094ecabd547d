// DSA (FIPS 186-4): keys, domain parameters, signatures over a digest.
#pragma once

#include "kit/crypto/random.h"
#include "kit/crypto/vlong.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DSAKey {
  vlong *p;
  vlong *q;
  vlong *g;
  vlong *y;
  vlong *x;   // private value, or NULL
} DSAKey;

MSTATUS DSA_createKey(DSAKey **ppKey);
MSTATUS DSA_freeKey(DSAKey **ppKey, vlong **queue);
// Probable primes p, q by FIPS 186-4 A.1.1.2 for (1024,160), (2048,256), (3072,256);
// the seed (N / 8 bytes) and counter are returned.
MSTATUS DSA2_generatePQ(randomContext *rng, DSAKey *key, ubyte4 L, ubyte4 N, sbyte4 *pCounter, ubyte *seedOut,
                        vlong **queue);
// g = h^((p-1)/q) mod p for h = p - 2, p - 3, ... until g > 1. pH receives h when given.
MSTATUS generateG(DSAKey *key, vlong **pH, vlong **queue);
// x = (40 random bytes as a big-endian number) mod q (FIPS 186-4 B.1.1, extra bits); y = g^x mod p.
MSTATUS DSA_computeKeyPair(randomContext *rng, DSAKey *key, vlong **queue);
MSTATUS DSA_computeSignature(randomContext *rng, const DSAKey *key, const ubyte *digest, ubyte4 digestLen,
                             vlong **ppR, vlong **ppS, vlong **queue);
// 0 with *pValid set; *pValid FALSE for a signature that does not verify.
MSTATUS DSA_verifySignature(const DSAKey *key, const ubyte *digest, ubyte4 digestLen, const vlong *r,
                            const vlong *s, intBoolean *pValid, vlong **queue);

#ifdef __cplusplus
}
#endif
