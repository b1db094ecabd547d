// AES-XCBC-MAC-96 (RFC 3566) and the AES-XCBC-PRF-128 (RFC 4434).
#pragma once

#include "kit/common/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AES_XCBC_CTX_KIT {
  void *cipher;          // AES-128-ECB under K1, owned
  ubyte k2[16];
  ubyte k3[16];
  ubyte e[16];           // running CBC state
  ubyte pending[16];     // last (possibly full) block, held back until final
  ubyte4 pendingLen;
  intBoolean keyed;
} AES_XCBC_CTX_KIT;

enum { AES_XCBC_MAC_96_RESULT_SIZE = 12, AES_XCBC_PRF_128_RESULT_SIZE = 16 };

// Key must be 16 bytes.
MSTATUS AES_XCBC_MAC_96_init(const ubyte *key, AES_XCBC_CTX_KIT *ctx);
MSTATUS AES_XCBC_MAC_96_update(const ubyte *data, sbyte4 len, AES_XCBC_CTX_KIT *ctx);
MSTATUS AES_XCBC_MAC_96_final(ubyte result[12], AES_XCBC_CTX_KIT *ctx);

// Any key length (RFC 4434: shorter keys are zero-padded, longer ones are reduced).
MSTATUS AES_XCBC_PRF_128_init(const ubyte *key, sbyte4 keyLen, AES_XCBC_CTX_KIT *ctx);
MSTATUS AES_XCBC_PRF_128_update(const ubyte *data, sbyte4 len, AES_XCBC_CTX_KIT *ctx);
MSTATUS AES_XCBC_PRF_128_final(ubyte result[16], AES_XCBC_CTX_KIT *ctx);

// Releases the cipher and wipes the context (safe on a zeroed or finished context).
MSTATUS AES_XCBC_clear(AES_XCBC_CTX_KIT *ctx);

// One-shots: the full 16-byte XCBC MAC (MAC-96 is its first 12 bytes) and the PRF.
MSTATUS AES_XCBC_MAC_quick(const ubyte *key, const ubyte *data, sbyte4 len, ubyte result[16]);
MSTATUS AES_XCBC_PRF_128_quick(const ubyte *key, sbyte4 keyLen, const ubyte *data, sbyte4 len, ubyte result[16]);

#ifdef __cplusplus
}
#endif
