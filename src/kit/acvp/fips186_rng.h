// The FIPS 186-2 general-purpose random number generator (Appendix 3.1 with the change
// notice), G built from the SHA-1 compression function (Appendix 3.3). Only for validation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kit/acvp/acvp_crypto.h"

namespace kova::acvp {

class Fips186Rng {
 public:
  // b: XKEY size in bytes, 20..64. xseed is consumed b bytes per x value while any is left.
  Fips186Rng(size_t b, const uint8_t *xkey, const uint8_t *xseed, size_t xseedLen);
  ~Fips186Rng();
  int32_t valid() const;  // 0 when the parameters are acceptable
  // Fills out with whole 20-byte x values (len a multiple of 20).
  int32_t generate(uint8_t *out, size_t len);

 private:
  size_t b_;
  Bytes xkey_, xseed_;
  size_t seedPos_ = 0;
};

// The SHA-1 compression function over one 64-byte block with the standard initial value.
void sha1CompressG(const uint8_t block[64], uint8_t out[20]);

}  // namespace kova::acvp
