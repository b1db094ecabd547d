// The kit's big number is a BIGNUM.
#pragma once

#include <openssl/bn.h>

#include "kit/crypto/vlong.h"

struct vlong {
  BIGNUM *bn;
};

namespace kova::kit::detail {
inline BIGNUM *bn(vlong *v) { return v ? v->bn : nullptr; }
inline const BIGNUM *bn(const vlong *v) { return v ? v->bn : nullptr; }
// A new vlong that owns b (NULL and b freed on failure).
vlong *wrap(BIGNUM *b);
BN_CTX *bnCtx();   // per thread
} // namespace kova::kit::detail
