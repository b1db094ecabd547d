// AES-GCM (128- and 256-bit keys, 96-bit nonce) sixteen blocks at a time, for the ESP suites on
// x86 CPUs with the 512-bit vector AES and carry-less multiply instructions.
//
// The library's GCM costs about as much again per call as its cipher work on a tunnel's packets
// of 1-1.5 KB (contexts, parameters, a routine tuned for longer messages). Here a packet is one
// call: the counter blocks and the hash of the ciphertext run four 128-bit lanes to a register,
// the hash folds sixteen blocks per reduction with precomputed powers of the hash key, and the
// last partial blocks go through masked loads and stores.
//
// Thread-safe once built: sealing and opening read the key schedule and the hash key's powers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kova::kit::ipsec {

class GcmWide {
public:
  // Null when the CPU or the system lacks the instructions, when the routine disagrees with the
  // library on a first known answer, or for a key other than 128 or 256 bits (the caller then
  // uses the library's routines).
  static std::unique_ptr<GcmWide> create(const uint8_t *key, uint32_t keyLen);
  ~GcmWide();
  GcmWide(const GcmWide &) = delete;
  GcmWide &operator=(const GcmWide &) = delete;

  // Encrypts data (len bytes) in place under the 12-byte nonce and writes the first tagLen (at
  // most 16) bytes of the tag over aad and the ciphertext.
  void seal(const uint8_t nonce[12], const uint8_t *aad, uint32_t aadLen, uint8_t *data, uint32_t len, uint8_t *tag,
            uint32_t tagLen) const;
  // Decrypts data in place; true when the first tagLen bytes of the tag match (constant time).
  // On false the plaintext must not be used.
  bool open(const uint8_t nonce[12], const uint8_t *aad, uint32_t aadLen, uint8_t *data, uint32_t len,
            const uint8_t *tag, uint32_t tagLen) const;

  struct Keys;

private:
  explicit GcmWide(std::unique_ptr<Keys> keys);
  static std::unique_ptr<GcmWide> build(const uint8_t *key, uint32_t keyLen);
  static bool selfCheck();
  std::unique_ptr<Keys> keys_;
};

} // namespace kova::kit::ipsec
