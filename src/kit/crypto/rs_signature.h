// DSA and ECDSA signatures as the pair (r, s) over an EVP key. Both algorithms encode a signature
// as the same DER SEQUENCE { INTEGER r, INTEGER s }, so one pair of helpers serves both.
// Internal to the kit's crypto; the key stays the caller's.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "kit/common/types.h"

namespace kova::kit::detail {

// Signs the digest; *r and *s are new BIGNUMs the caller frees. False (and both nullptr) when
// the key refuses or memory runs out.
bool signDigestRS(EVP_PKEY *key, const ubyte *digest, ubyte4 digestLen, BIGNUM **r, BIGNUM **s);

// True when (r, s) is a valid signature of the digest under the key.
bool verifyDigestRS(EVP_PKEY *key, const ubyte *digest, ubyte4 digestLen, const BIGNUM *r, const BIGNUM *s);

} // namespace kova::kit::detail
