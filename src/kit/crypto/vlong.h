// Big unsigned/signed integers (over OpenSSL BIGNUM). The queue argument of the calls is
// accepted for compatibility and may be NULL; numbers are always freed at once.
#pragma once

#include "kit/common/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vlong vlong;

MSTATUS VLONG_allocVlong(vlong **ppRet, vlong **queue);
MSTATUS VLONG_freeVlong(vlong **pp, vlong **queue);        // wipes the value
MSTATUS VLONG_freeVlongQueue(vlong **queue);
MSTATUS VLONG_makeVlongFromUnsignedValue(ubyte4 value, vlong **ppRet, vlong **queue);
MSTATUS VLONG_makeVlongFromVlong(const vlong *src, vlong **ppRet, vlong **queue);
// Big-endian bytes; leading zeros allowed.
MSTATUS VLONG_vlongFromByteString(const ubyte *bytes, sbyte4 len, vlong **ppRet, vlong **queue);
// With buf NULL: *pLen receives the minimal length. With buf: the value right-aligned in
// *pLen bytes (zero-padded); ERR_BUFFER_OVERFLOW when it does not fit.
MSTATUS VLONG_byteStringFromVlong(const vlong *v, ubyte *buf, sbyte4 *pLen);
MSTATUS VLONG_copySignedValue(vlong *dst, const vlong *src);

ubyte4 VLONG_bitLength(const vlong *v);
intBoolean VLONG_isZero(const vlong *v);
intBoolean VLONG_isNegative(const vlong *v);
// Sign of (v - value).
sbyte4 VLONG_compareUnsigned(const vlong *v, ubyte4 value);
// Sign of (a - b).
sbyte4 VLONG_compareSignedVlongs(const vlong *a, const vlong *b);

MSTATUS VLONG_increment(vlong *v, vlong **queue);
MSTATUS VLONG_decrement(vlong *v, vlong **queue);
MSTATUS VLONG_addSignedVlongs(vlong *sum, const vlong *addend, vlong **queue);        // sum += addend
MSTATUS VLONG_subtractSignedVlongs(vlong *result, const vlong *subtrahend, vlong **queue); // result -= s
MSTATUS VLONG_vlongSignedMultiply(vlong *product, const vlong *a, const vlong *b);
MSTATUS VLONG_unsignedDivide(vlong *quotient, const vlong *dividend, const vlong *divisor, vlong *remainder,
                             vlong **queue);
MSTATUS VLONG_modexp(const vlong *x, const vlong *e, const vlong *n, vlong **ppRet, vlong **queue);
MSTATUS VLONG_modularInverse(const vlong *a, const vlong *n, vlong **ppRet, vlong **queue);
MSTATUS VLONG_greatestCommonDenominator(const vlong *a, const vlong *b, vlong **ppRet, vlong **queue);
MSTATUS VLONG_shlVlong(vlong *v, ubyte4 bits);
MSTATUS VLONG_shrVlong(vlong *v, ubyte4 bits);
intBoolean VLONG_isPrime(const vlong *v);

#ifdef __cplusplus
}
#endif
