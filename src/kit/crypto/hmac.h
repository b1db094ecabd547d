// HMAC (RFC 2104) over any hash suite. Contexts keep the key so HmacReset restarts
// without rekeying.
#pragma once

#include "kit/crypto/hash.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HMAC_CTX_KIT HMAC_CTX_KIT;

MSTATUS HmacCreate(HMAC_CTX_KIT **ppCtx, const BulkHashAlgo *suite);
MSTATUS HmacKey(HMAC_CTX_KIT *ctx, const ubyte *key, ubyte4 keyLen);
MSTATUS HmacUpdate(HMAC_CTX_KIT *ctx, const ubyte *data, ubyte4 len);
MSTATUS HmacFinal(HMAC_CTX_KIT *ctx, ubyte *result);   // digestSize bytes; then ready for Update again
MSTATUS HmacReset(HMAC_CTX_KIT *ctx);
MSTATUS HmacDelete(HMAC_CTX_KIT **ppCtx);

// HMAC of text (and text2 appended when given) in one call.
MSTATUS HmacQuick(const ubyte *key, sbyte4 keyLen, const ubyte *text, sbyte4 textLen,
                  ubyte *result, const BulkHashAlgo *suite);
MSTATUS HmacQuickEx(const ubyte *key, sbyte4 keyLen, const ubyte *text, sbyte4 textLen,
                    const ubyte *text2, sbyte4 text2Len, ubyte *result, const BulkHashAlgo *suite);

// One-shots with full-length output.
MSTATUS HMAC_MD5_quick(const ubyte *key, sbyte4 keyLen, const ubyte *text, sbyte4 textLen, ubyte *result);
MSTATUS HMAC_SHA1_quick(const ubyte *key, sbyte4 keyLen, const ubyte *text, sbyte4 textLen, ubyte *result);
// HMAC_SHA256/384/512_quick and AES_XCBC_MAC_96 belong to the IKE core's suite table
// (over HmacQuick and the XCBC calls below).

#ifdef __cplusplus
}
#endif
