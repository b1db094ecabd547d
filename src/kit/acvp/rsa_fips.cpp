#include "kit/acvp/rsa_fips.h"

namespace kova::acvp {

int32_t incrementalPrimeFind(const BigNum &start, BigNum &prime) {
  if (int32_t s = gate()) return s;
  if (start.bits() < 2 || start.bits() > 4096) return kErrBadArg;
  BigNum one(1ul), two(2ul);
  BigNum c = start;
  if (mod(c, two).isZero()) c = add(c, one);
  // bounded search: prime gaps at these sizes are far below this
  for (int i = 0; i < 200000; ++i) {
    if (isProbablePrime(c)) {
      prime = c;
      return 0;
    }
    c = add(c, two);
  }
  return kErrCrypto;
}

int32_t rsaPrimeFromAux(const BigNum &e, const BigNum &X, const BigNum &p1, const BigNum &p2,
                        BigNum &p) {
  if (int32_t s = gate()) return s;
  if (X.bits() > 4096 || p1.bits() > 4096 || p2.bits() > 4096) return kErrBadArg;
  BigNum one(1ul), two(2ul);
  BigNum twoP1 = mul(two, p1);
  if (gcd(twoP1, p2).cmp(one) != 0) return kErrCrypto;
  BigNum inv1, inv2;
  if (!modInverse(p2, twoP1, inv1) || !modInverse(twoP1, p2, inv2)) return kErrCrypto;
  // R = (p2^-1 mod 2p1) p2 - ((2p1)^-1 mod p2) 2p1, so R = 1 mod 2p1 and R = -1 mod p2
  BigNum R = sub(mul(inv1, p2), mul(inv2, twoP1));
  BigNum step = mul(twoP1, p2);
  BigNum Y = add(X, mod(sub(R, X), step));
  int half = X.bits();
  BigNum limit = BigNum(Bytes{1});
  for (int i = 0; i < half; ++i) limit = mul(limit, two);
  for (int i = 0; i < 5 * half; ++i) {
    if (Y.cmp(limit) >= 0) return kErrCrypto;
    if (gcd(sub(Y, one), e).cmp(one) == 0 && isProbablePrime(Y)) {
      p = Y;
      return 0;
    }
    Y = add(Y, step);
  }
  return kErrCrypto;
}

}  // namespace kova::acvp
