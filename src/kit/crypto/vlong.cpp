/*
 * Wraps OpenSSL BIGNUMs as vlong objects behind a C interface. Functions that create a number pass
 * a fresh BIGNUM to wrap, which takes ownership, and the caller later releases it with
 * VLONG_freeVlong. Arithmetic either changes its first operand in place or writes to a given
 * result. Operations needing scratch space share one context per thread. The queue arguments are
 * accepted but nothing is ever put on a queue.
 */
#include "kit/crypto/vlong_impl.h"

#include <new>

namespace kova::kit::detail {

// Consumes b even when allocation fails. Null passes straight through, so callers can nest a
// BIGNUM constructor inside and test just the final pointer.
vlong *wrap(BIGNUM *b) {
  if (!b) return nullptr;
  auto *v = new (std::nothrow) vlong{b};
  if (!v) BN_clear_free(b);
  return v;
}

// Created on a thread's first call and freed when that thread ends. A BN_CTX must not be used by
// two threads at once, so the pointer should stay on the thread that got it; callers must not free
// it.
BN_CTX *bnCtx() {
  struct Holder {
    BN_CTX *ctx = BN_CTX_secure_new();
    ~Holder() { BN_CTX_free(ctx); }
  };
  thread_local Holder h;
  return h.ctx;
}

} // namespace kova::kit::detail

using namespace kova::kit::detail;

extern "C" {

MSTATUS VLONG_allocVlong(vlong **ppRet, vlong **) {
  if (!ppRet) return ERR_NULL_POINTER;
  *ppRet = wrap(BN_new());
  return *ppRet ? OK : ERR_MEM_ALLOC_FAIL;
}

MSTATUS VLONG_freeVlong(vlong **pp, vlong **) {
  if (!pp) return ERR_NULL_POINTER;
  if (*pp) {
    // The value is wiped before release, as it may be a private number.
    BN_clear_free((*pp)->bn);
    delete *pp;
    *pp = nullptr;
  }
  return OK;
}

// Only clears the caller's pointer; no number is freed.
MSTATUS VLONG_freeVlongQueue(vlong **queue) {
  if (queue) *queue = nullptr;
  return OK;
}

MSTATUS VLONG_makeVlongFromUnsignedValue(ubyte4 value, vlong **ppRet, vlong **q) {
  MSTATUS s = VLONG_allocVlong(ppRet, q);
  if (s < 0) return s;
  return BN_set_word((*ppRet)->bn, value) == 1 ? OK : ERR_MEM_ALLOC_FAIL;
}

MSTATUS VLONG_makeVlongFromVlong(const vlong *src, vlong **ppRet, vlong **) {
  if (!src || !ppRet) return ERR_NULL_POINTER;
  *ppRet = wrap(BN_dup(src->bn));
  return *ppRet ? OK : ERR_MEM_ALLOC_FAIL;
}

// Bytes are big-endian and unsigned. A length of 0 gives the number zero, and bytes may then be
// null.
MSTATUS VLONG_vlongFromByteString(const ubyte *bytes, sbyte4 len, vlong **ppRet, vlong **) {
  if (!ppRet || (!bytes && len)) return ERR_NULL_POINTER;
  if (len < 0) return ERR_BAD_LENGTH;
  *ppRet = wrap(BN_bin2bn(bytes, len, nullptr));
  return *ppRet ? OK : ERR_MEM_ALLOC_FAIL;
}

// With a null buf it just reports the size needed, which is 0 for the value zero. Otherwise *pLen
// is the capacity, and the whole of it is filled with leading zeros: 0x0102 into 4 bytes gives 00
// 00 01 02. The sign is not written.
MSTATUS VLONG_byteStringFromVlong(const vlong *v, ubyte *buf, sbyte4 *pLen) {
  if (!v || !pLen) return ERR_NULL_POINTER;
  sbyte4 need = BN_num_bytes(v->bn);
  if (!buf) {
    *pLen = need;
    return OK;
  }
  if (*pLen < need) return ERR_BUFFER_OVERFLOW;
  return BN_bn2binpad(v->bn, buf, *pLen) == *pLen ? OK : ERR_BUFFER_OVERFLOW;
}

MSTATUS VLONG_copySignedValue(vlong *dst, const vlong *src) {
  if (!dst || !src) return ERR_NULL_POINTER;
  return BN_copy(dst->bn, src->bn) ? OK : ERR_MEM_ALLOC_FAIL;
}

ubyte4 VLONG_bitLength(const vlong *v) { return v ? (ubyte4)BN_num_bits(v->bn) : 0; }
intBoolean VLONG_isZero(const vlong *v) { return !v || BN_is_zero(v->bn); }
intBoolean VLONG_isNegative(const vlong *v) { return v && BN_is_negative(v->bn); }

sbyte4 VLONG_compareUnsigned(const vlong *v, ubyte4 value) {
  BIGNUM *w = BN_new();
  BN_set_word(w, value);
  int c = BN_cmp(v ? v->bn : w, w);
  BN_free(w);
  return c;
}

// A null number sorts below any other, and two nulls are equal.
sbyte4 VLONG_compareSignedVlongs(const vlong *a, const vlong *b) {
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  return BN_cmp(a->bn, b->bn);
}

MSTATUS VLONG_increment(vlong *v, vlong **) {
  if (!v) return ERR_NULL_POINTER;
  return BN_add_word(v->bn, 1) == 1 ? OK : ERR_MEM_ALLOC_FAIL;
}

// Zero becomes -1, since the numbers are signed.
MSTATUS VLONG_decrement(vlong *v, vlong **) {
  if (!v) return ERR_NULL_POINTER;
  return BN_sub_word(v->bn, 1) == 1 ? OK : ERR_MEM_ALLOC_FAIL;
}

MSTATUS VLONG_addSignedVlongs(vlong *sum, const vlong *addend, vlong **) {
  if (!sum || !addend) return ERR_NULL_POINTER;
  return BN_add(sum->bn, sum->bn, addend->bn) == 1 ? OK : ERR_MEM_ALLOC_FAIL;
}

// Works in place and may go negative: 3 minus 5 leaves -2.
MSTATUS VLONG_subtractSignedVlongs(vlong *result, const vlong *subtrahend, vlong **) {
  if (!result || !subtrahend) return ERR_NULL_POINTER;
  return BN_sub(result->bn, result->bn, subtrahend->bn) == 1 ? OK : ERR_MEM_ALLOC_FAIL;
}

// BN_mul allows the result to be one of the operands, so product may be a or b.
MSTATUS VLONG_vlongSignedMultiply(vlong *product, const vlong *a, const vlong *b) {
  if (!product || !a || !b) return ERR_NULL_POINTER;
  return BN_mul(product->bn, a->bn, b->bn, bnCtx()) == 1 ? OK : ERR_MEM_ALLOC_FAIL;
}

// Either output may be null, but not both: 17 by 5 gives quotient 3 and remainder 2.
MSTATUS VLONG_unsignedDivide(vlong *quotient, const vlong *dividend, const vlong *divisor, vlong *remainder, vlong **) {
  if (!dividend || !divisor || (!quotient && !remainder)) return ERR_NULL_POINTER;
  if (BN_is_zero(divisor->bn)) return ERR_INVALID_ARG;
  return BN_div(quotient ? quotient->bn : nullptr, remainder ? remainder->bn : nullptr, dividend->bn, divisor->bn,
                bnCtx()) == 1
             ? OK
             : ERR_MEM_ALLOC_FAIL;
}

MSTATUS VLONG_modexp(const vlong *x, const vlong *e, const vlong *n, vlong **ppRet, vlong **) {
  if (!x || !e || !n || !ppRet) return ERR_NULL_POINTER;
  if (BN_is_zero(n->bn)) return ERR_INVALID_ARG;
  BIGNUM *r = BN_new();
  // Exponents here are secrets (DH private values, RSA d): constant-time path.
  BIGNUM *ec = BN_dup(e->bn);
  // The flag goes on a copy because e is const.
  if (ec) BN_set_flags(ec, BN_FLG_CONSTTIME);
  int ok = r && ec && BN_mod_exp(r, x->bn, ec, n->bn, bnCtx());
  BN_clear_free(ec);
  if (!ok) {
    BN_free(r);
    return ERR_MEM_ALLOC_FAIL;
  }
  *ppRet = wrap(r);
  return *ppRet ? OK : ERR_MEM_ALLOC_FAIL;
}

// The inverse of 3 modulo 11 is 4; 6 modulo 9 has none because they share the factor 3, and that
// is reported as an invalid argument.
MSTATUS VLONG_modularInverse(const vlong *a, const vlong *n, vlong **ppRet, vlong **) {
  if (!a || !n || !ppRet) return ERR_NULL_POINTER;
  BIGNUM *r = BN_mod_inverse(nullptr, a->bn, n->bn, bnCtx());
  if (!r) return ERR_INVALID_ARG;
  *ppRet = wrap(r);
  return *ppRet ? OK : ERR_MEM_ALLOC_FAIL;
}

MSTATUS VLONG_greatestCommonDenominator(const vlong *a, const vlong *b, vlong **ppRet, vlong **) {
  if (!a || !b || !ppRet) return ERR_NULL_POINTER;
  BIGNUM *r = BN_new();
  if (!r || BN_gcd(r, a->bn, b->bn, bnCtx()) != 1) {
    BN_free(r);
    return ERR_MEM_ALLOC_FAIL;
  }
  *ppRet = wrap(r);
  return *ppRet ? OK : ERR_MEM_ALLOC_FAIL;
}

MSTATUS VLONG_shlVlong(vlong *v, ubyte4 bits) {
  if (!v) return ERR_NULL_POINTER;
  return BN_lshift(v->bn, v->bn, (int)bits) == 1 ? OK : ERR_MEM_ALLOC_FAIL;
}

// Drops the low bits in place, so 5 shifted by 1 becomes 2.
MSTATUS VLONG_shrVlong(vlong *v, ubyte4 bits) {
  if (!v) return ERR_NULL_POINTER;
  return BN_rshift(v->bn, v->bn, (int)bits) == 1 ? OK : ERR_MEM_ALLOC_FAIL;
}

// The test is probabilistic. An error inside it returns -1, which counts as not prime, as does
// null.
intBoolean VLONG_isPrime(const vlong *v) {
  return v && BN_check_prime(v->bn, bnCtx(), nullptr) == 1;
}

} // extern "C"
