// Random numbers. The default context is a CTR_DRBG (AES-256, with derivation function)
// seeded from the operating system through OpenSSL's EVP_RAND; NIST test contexts take
// their entropy from the caller.
#pragma once

#include "kit/common/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct randomContext randomContext;
// The shape of a random function handed to key generation: fills buf with len bytes.
typedef sbyte4 (*RNGFun)(void *rngArg, ubyte4 len, ubyte *buf);

// The module's default context (made on first use, shared, thread-safe).
MSTATUS RANDOM_acquireContext(randomContext **ppCtx);
MSTATUS RANDOM_releaseContext(randomContext **ppCtx);
MSTATUS RANDOM_numberGenerator(randomContext *ctx, ubyte *buf, sbyte4 len);
// rngArg is a randomContext*.
sbyte4 RANDOM_rngFun(void *rngArg, ubyte4 len, ubyte *buf);

// NIST SP 800-90A CTR_DRBG without derivation function, entropy given by the caller.
// keyLen 16, 24 or 32 with outLen 16 selects AES; keyLen 21 (or 24) with outLen 8
// selects TDEA (three 7-byte keys with parity bits added, or 24 bytes as is).
// The context's first two fields are public: type (2 = CTR_DRBG) then the 64-bit reseed
// counter, which tests may force; generate refuses with ERR_NIST_RNG_DBRG_RESEED_NEEDED
// once the counter exceeds the reseed interval.
enum { NIST_DRBG_TYPE_CTR = 2, NIST_DRBG_TYPE_HASH = 3, NIST_DRBG_TYPE_HMAC = 4 };
#define NIST_CTRDRBG_RESEED_INTERVAL ((ubyte8)1 << 48)

typedef struct NIST_DRBG_header {
  ubyte4 type;
  ubyte8 reseedCounter;
} NIST_DRBG_header;

MSTATUS NIST_CTRDRBG_newContext(randomContext **ppCtx, const ubyte *entropy, ubyte4 entropyLen,
                                ubyte4 keyLen, ubyte4 outLen, const ubyte *pers, ubyte4 persLen, void *reserved);
MSTATUS NIST_CTRDRBG_reseed(randomContext *ctx, const ubyte *entropy, ubyte4 entropyLen,
                            const ubyte *addInput, ubyte4 addInputLen, void *reserved);
MSTATUS NIST_CTRDRBG_generate(randomContext *ctx, const ubyte *addInput, ubyte4 addInputLen,
                              ubyte *out, ubyte4 outLenBits, void *reserved);
MSTATUS NIST_CTRDRBG_deleteContext(randomContext **ppCtx);

// Hash_DRBG and HMAC_DRBG (SP 800-90A) through EVP_RAND with caller-given entropy and
// nonce (hashId from kitHashId: SHA-1, SHA-256, SHA-384, SHA-512).
MSTATUS NIST_HASHDRBG_newContext(randomContext **ppCtx, ubyte4 hashId, intBoolean hmac,
                                 const ubyte *entropy, ubyte4 entropyLen, const ubyte *nonce, ubyte4 nonceLen,
                                 const ubyte *pers, ubyte4 persLen);
MSTATUS NIST_HASHDRBG_reseed(randomContext *ctx, const ubyte *entropy, ubyte4 entropyLen,
                             const ubyte *addInput, ubyte4 addInputLen);
MSTATUS NIST_HASHDRBG_generate(randomContext *ctx, const ubyte *addInput, ubyte4 addInputLen,
                               ubyte *out, ubyte4 outLen);
MSTATUS NIST_HASHDRBG_deleteContext(randomContext **ppCtx);

// A CTR_DRBG (AES, with derivation function) given its entropy and nonce, for test vectors.
MSTATUS NIST_CTRDRBG_newDFContext(randomContext **ppCtx, ubyte4 keyLen, const ubyte *entropy, ubyte4 entropyLen,
                                  const ubyte *nonce, ubyte4 nonceLen, const ubyte *pers, ubyte4 persLen);

#ifdef __cplusplus
}
#endif
