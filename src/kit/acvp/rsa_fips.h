// RSA prime derivation from given seeds: auxiliary primes found from a start value and the
// FIPS 186-4 appendix C.9 construction of a prime factor from X, p1, p2 and e.
#pragma once

#include "kit/acvp/acvp_crypto.h"

namespace kova::acvp {

// First probable prime at or above start (an even start begins at start + 1).
int32_t incrementalPrimeFind(const BigNum &start, BigNum &prime);
// Prime factor p with p1 | p - 1, p2 | p + 1, gcd(p - 1, e) = 1, searched up from X below
// 2^bits(X). A failure (no such prime in range, bad inputs) is a negative status.
int32_t rsaPrimeFromAux(const BigNum &e, const BigNum &X, const BigNum &p1, const BigNum &p2,
                        BigNum &p);

}  // namespace kova::acvp
