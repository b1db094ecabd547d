// Big-endian reads and writes of wire fields, and the wiping of secret bytes, for both IKE
// versions.
#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <vector>

namespace ike_bytes {

inline uint16_t rd16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t rd32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void wr16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void wr32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Clears secret bytes where they lie (a clearing the compiler keeps), then empties the vector.
inline void wipe(std::vector<uint8_t> &b) {
  if (!b.empty())
    OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

}  // namespace ike_bytes
