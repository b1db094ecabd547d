/*
 * Generates 20-byte values by running a secret state plus optional seed bytes through one SHA-1
 * compression, then feeding each result back into the state. The constructor only stores its
 * parameters; valid() judges them, and generate calls it before any work. Successive calls
 * continue from the stored xkey_ and seedPos_, so their order determines the output.
 */
#include "kit/acvp/fips186_rng.h"

#include <openssl/crypto.h>

#include <cstring>

namespace kova::acvp {

namespace {
// n must lie between 1 and 31, because a shift by 0 would make the other shift 32 bits wide, which
// is undefined.
uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
}  // namespace

void sha1CompressG(const uint8_t block[64], uint8_t out[20]) {
  uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  uint32_t w[80];
  for (int i = 0; i < 16; ++i)
    w[i] = (uint32_t(block[4 * i]) << 24) | (uint32_t(block[4 * i + 1]) << 16) |
           (uint32_t(block[4 * i + 2]) << 8) | block[4 * i + 3];
  for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999u;
    else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1u;
    else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDCu;
    else f = b ^ c ^ d, k = 0xCA62C1D6u;
    uint32_t t = rol(a, 5) + f + e + k + w[i];
    e = d, d = c, c = rol(b, 30), b = a, a = t;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  for (int i = 0; i < 5; ++i) {
    out[4 * i] = uint8_t(h[i] >> 24);
    out[4 * i + 1] = uint8_t(h[i] >> 16);
    out[4 * i + 2] = uint8_t(h[i] >> 8);
    out[4 * i + 3] = uint8_t(h[i]);
  }
}

Fips186Rng::Fips186Rng(size_t b, const uint8_t *xkey, const uint8_t *xseed, size_t xseedLen)
    : b_(b) {
  // An unacceptable size or a null xkey leaves xkey_ empty, which valid() later reports as an
  // error.
  if (b >= 20 && b <= 64 && xkey) xkey_.assign(xkey, xkey + b);
  if (xseed) xseed_.assign(xseed, xseed + xseedLen);
}

Fips186Rng::~Fips186Rng() { OPENSSL_cleanse(xkey_.data(), xkey_.size()); }

int32_t Fips186Rng::valid() const {
  if (int32_t s = gate()) return s;
  return (b_ >= 20 && b_ <= 64 && xkey_.size() == b_) ? 0 : kErrBadArg;
}

int32_t Fips186Rng::generate(uint8_t *out, size_t len) {
  if (int32_t s = valid()) return s;
  if (len % 20) return kErrBadArg;
  for (size_t off = 0; off < len; off += 20) {
    // XVAL = (XKEY + XSEED_j) mod 2^b, big-endian
    uint8_t xval[64] = {0};
    unsigned carry = 0;
    // Adds from the last byte to the first; dropping the final carry does the reduction. 0xFF +
    // 0x01 leaves 0x00 and carries 1. Seed bytes past the end count as zero.
    for (size_t i = b_; i-- > 0;) {
      size_t sp = seedPos_ + i;
      unsigned sv = sp < xseed_.size() ? xseed_[sp] : 0;
      unsigned v = xkey_[i] + sv + carry;
      xval[i] = uint8_t(v);
      carry = v >> 8;
    }
    seedPos_ += b_;
    // The bytes after the first b_ stay zero; no SHA-1 padding or length is added.
    uint8_t block[64] = {0};
    memcpy(block, xval, b_);
    uint8_t x[20];
    sha1CompressG(block, x);
    // XKEY = (1 + XKEY + x_j) mod 2^b, with x_j right-aligned
    carry = 1;
    // For b_ = 32, x covers bytes 12 to 31, and bytes 0 to 11 receive only the carry.
    for (size_t i = b_; i-- > 0;) {
      size_t fromEnd = b_ - 1 - i;
      unsigned xv = fromEnd < 20 ? x[19 - fromEnd] : 0;
      unsigned v = xkey_[i] + xv + carry;
      xkey_[i] = uint8_t(v);
      carry = v >> 8;
    }
    memcpy(out + off, x, 20);
    OPENSSL_cleanse(xval, sizeof xval);
  }
  return 0;
}

}  // namespace kova::acvp
