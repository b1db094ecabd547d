// Finite-field Diffie-Hellman over the MODP groups 1, 2 (RFC 2409), 5, 14-18 (RFC 3526).
// A peer value is accepted only when 1 < f < p - 1.
#pragma once

#include "kit/crypto/random.h"
#include "kit/crypto/vlong.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { DH_GROUP_1 = 1, DH_GROUP_2 = 2, DH_GROUP_5 = 5, DH_GROUP_14 = 14, DH_GROUP_15 = 15,
       DH_GROUP_16 = 16, DH_GROUP_17 = 17, DH_GROUP_18 = 18 };

typedef struct diffieHellmanContext {
  vlong *dh_p;   // prime
  vlong *dh_g;   // generator
  vlong *dh_y;   // own private value
  vlong *dh_e;   // own public value g^y mod p
  vlong *dh_f;   // peer's public value (set by the caller)
  vlong *dh_k;   // shared secret f^y mod p
  ubyte4 groupNum;
} diffieHellmanContext;

// The group's prime / generator as new numbers; ERR_NOT_FOUND for an unknown group.
MSTATUS DH_getP(ubyte4 groupNum, vlong **ppRet);
MSTATUS DH_getG(ubyte4 groupNum, vlong **ppRet);
// Prime length in bytes, or 0 for an unknown group.
ubyte4 DH_primeByteLength(ubyte4 groupNum);

MSTATUS DH_allocate(diffieHellmanContext **ppCtx);
// A context for the group with a fresh private value and public value.
MSTATUS DH_allocateServer(randomContext *rng, diffieHellmanContext **ppCtx, ubyte4 groupNum);
// Takes p and g (copies) and makes a private value of privBytes random bytes and its public value.
MSTATUS DH_setPG(randomContext *rng, ubyte4 privBytes, diffieHellmanContext *ctx, const vlong *p, const vlong *g);
MSTATUS DH_generateY(randomContext *rng, ubyte4 bytes, vlong **ppRet);
// dh_k = dh_f ^ dh_y mod p; dh_e is computed first when absent. ERR_DH_BAD_PUBLIC_VALUE
// when dh_f is missing, zero, negative or outside 1 < f < p - 1.
MSTATUS DH_computeKeyExchange(diffieHellmanContext *ctx, vlong **queue);
MSTATUS DH_freeDhContext(diffieHellmanContext **ppCtx, vlong **queue);

// Byte-string helpers: values padded to the prime's length.
MSTATUS DH_getPublicValue(const diffieHellmanContext *ctx, ubyte *buf, ubyte4 bufLen);
MSTATUS DH_setPeerPublicValue(diffieHellmanContext *ctx, const ubyte *bytes, ubyte4 len);
MSTATUS DH_getSharedSecret(const diffieHellmanContext *ctx, ubyte *buf, ubyte4 bufLen);

#ifdef __cplusplus
}
#endif
