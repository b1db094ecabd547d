// One AEAD-shaped interface for every ESP suite (RFC 4303): AES-GCM natively (RFC 4106,
// 4-byte salt from the end of the key material), GMAC (RFC 4543), and CBC/CTR ciphers
// combined with an HMAC or AES-XCBC integrity check (encrypt-then-MAC over aad||iv||ct).
// A context is keyed once and reused for every packet: no per-packet fetch or allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "kit/common/types.h"

namespace kova::kit {

enum class EncrAlg { None, AesCbc, AesCtr, AesGcm, AesGmac, TripleDesCbc };
enum class IntegAlg { None, HmacMd5_96, HmacSha1_96, HmacSha256_128, HmacSha384_192, HmacSha512_256, AesXcbc96 };

struct AeadSpec {
  EncrAlg encr = EncrAlg::AesGcm;
  IntegAlg integ = IntegAlg::None;   // must be None for GCM/GMAC
  std::size_t encrKeyLen = 16;       // cipher key bytes, without the salt
  std::size_t icvLen = 16;           // GCM/GMAC: 8, 12 or 16; others follow the integrity alg
};

class Aead {
public:
  // Key material: cipher key, then salt (GCM, GMAC, CTR: 4 bytes), then the integrity key.
  // Returns nullptr (with *status set) on a bad params, bad key length or a gated module.
  static std::unique_ptr<Aead> create(const AeadSpec &params, std::span<const std::uint8_t> keyMaterial,
                                      MSTATUS *status = nullptr);
  virtual ~Aead() = default;

  // Bytes of explicit iv each packet carries (8 for GCM/GMAC/CTR, the block size for CBC).
  virtual std::size_t ivLen() const = 0;
  virtual std::size_t icvLen() const = 0;
  // Plaintext must be padded to this by the caller (1 for stream-like modes).
  virtual std::size_t blockSize() const = 0;

  // Encrypts in[0..n) to out (may equal in) and writes icvLen() bytes of icv.
  virtual MSTATUS seal(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> aad,
                       const std::uint8_t *in, std::size_t n, std::uint8_t *out, std::uint8_t *icv) = 0;
  // Verifies the icv first (constant time), then decrypts; on failure out is untouched
  // (or wiped) and ERR_AEAD_AUTH_FAILED is returned.
  virtual MSTATUS open(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> aad,
                       const std::uint8_t *in, std::size_t n, std::uint8_t *out, const std::uint8_t *icv) = 0;
};

// Key material length the params needs (cipher key + salt + integrity key).
std::size_t aeadKeyMaterialLen(const AeadSpec &params);

} // namespace kova::kit
