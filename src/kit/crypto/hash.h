// Digests. A hash suite describes one algorithm: sizes and the five context calls.
// Contexts are opaque and made by the suite's allocFunc.
#pragma once

#include "kit/common/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void *BulkCtx;

enum {
  MD5_RESULT_SIZE = 16,
  SHA1_RESULT_SIZE = 20,
  SHA224_RESULT_SIZE = 28,
  SHA256_RESULT_SIZE = 32,
  SHA384_RESULT_SIZE = 48,
  SHA512_RESULT_SIZE = 64,
  HASH_MAX_RESULT_SIZE = 64,
  HASH_MAX_BLOCK_SIZE = 128,
};

// Identifiers of the hash algorithms: the PKCS #1 signature algorithm numbers (the last arc
// of md5WithRSAEncryption, sha1WithRSAEncryption, ...), which is what certificate signature
// records and the IKE signature tables carry.
enum kitHashId {
  ht_none = 0,
  ht_md5 = 4,
  ht_sha1 = 5,
  ht_sha256 = 11,
  ht_sha384 = 12,
  ht_sha512 = 13,
  ht_sha224 = 14,
  ht_sha512_224 = 15,
  ht_sha512_256 = 16,
};

typedef struct BulkHashAlgo {
  ubyte4 digestSize;
  ubyte4 blockSize;
  MSTATUS (*allocFunc)(BulkCtx *pCtx);
  MSTATUS (*freeFunc)(BulkCtx *pCtx);
  MSTATUS (*initFunc)(BulkCtx ctx);
  MSTATUS (*updateFunc)(BulkCtx ctx, const ubyte *data, ubyte4 len);
  MSTATUS (*finalFunc)(BulkCtx ctx, ubyte *result);
  ubyte4 hashId;        // kitHashId
} BulkHashAlgo;

extern const BulkHashAlgo CRYPTO_MD5Suite;
extern const BulkHashAlgo CRYPTO_SHA1Suite;
extern const BulkHashAlgo CRYPTO_SHA224Suite;
extern const BulkHashAlgo CRYPTO_SHA256Suite;
extern const BulkHashAlgo CRYPTO_SHA384Suite;
extern const BulkHashAlgo CRYPTO_SHA512Suite;
extern const BulkHashAlgo CRYPTO_SHA512_224Suite;
extern const BulkHashAlgo CRYPTO_SHA512_256Suite;

// The suite for a kitHashId, or NULL.
const BulkHashAlgo *CRYPTO_getHashSuite(ubyte4 hashId);

// One-call digests (gated by the module status).
MSTATUS MD5_completeDigest(const ubyte *data, ubyte4 len, ubyte *out);
MSTATUS SHA1_completeDigest(const ubyte *data, ubyte4 len, ubyte *out);
MSTATUS SHA224_completeDigest(const ubyte *data, ubyte4 len, ubyte *out);
MSTATUS SHA256_completeDigest(const ubyte *data, ubyte4 len, ubyte *out);
MSTATUS SHA384_completeDigest(const ubyte *data, ubyte4 len, ubyte *out);
MSTATUS SHA512_completeDigest(const ubyte *data, ubyte4 len, ubyte *out);
MSTATUS SHA512_224_completeDigest(const ubyte *data, ubyte4 len, ubyte *out);
MSTATUS SHA512_256_completeDigest(const ubyte *data, ubyte4 len, ubyte *out);
MSTATUS CRYPTO_completeDigest(const BulkHashAlgo *suite, const ubyte *data, ubyte4 len, ubyte *out);

#ifdef __cplusplus
}
#endif
