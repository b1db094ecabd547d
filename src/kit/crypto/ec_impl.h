// Curve and field records behind the kit's EC handles.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>

#include "kit/crypto/ec.h"

struct PrimeField {
  const struct EllipticCurve *curve;
};

struct EllipticCurve {
  int nid;
  const char *groupName;   // OpenSSL group name
  ubyte4 bits;
  ubyte4 ikeGroup;
  PrimeField field;
};

struct PFE {
  BIGNUM *bn;
};

namespace kova::kit::detail {
const EC_GROUP *ecGroup(PEllipticCurvePtr curve);
const BIGNUM *ecPrime(PEllipticCurvePtr curve);
ubyte4 ecElemLen(PEllipticCurvePtr curve);
// Private-key EVP_PKEY from a scalar (public point derived); NULL on failure.
struct evp_pkey_st *ecPrivatePkey(PEllipticCurvePtr curve, const BIGNUM *k);
struct evp_pkey_st *ecPublicPkey(PEllipticCurvePtr curve, const BIGNUM *x, const BIGNUM *y);
} // namespace kova::kit::detail
