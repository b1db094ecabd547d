// A repeatable random source for the IKE engine: SHA-256 over (seed, counter), so a recorded
// exchange can be played back and the engine answers with the very same bytes.
#pragma once

#include <openssl/sha.h>

#include <cstdint>
#include <cstring>

namespace kova::test {

inline uint64_t &seededRandomState() {
  static uint64_t state[2] = {0, 0};
  return state[0];
}
inline uint64_t &seededRandomCounter() {
  static uint64_t counter = 0;
  return counter;
}

inline void seedRandom(uint64_t seed) {
  seededRandomState() = seed;
  seededRandomCounter() = 0;
}

inline int32_t seededRandom(void *buf, uint32_t len) {
  auto *out = static_cast<uint8_t *>(buf);
  while (len > 0) {
    uint8_t in[16];
    std::memcpy(in, &seededRandomState(), 8);
    uint64_t n = seededRandomCounter()++;
    std::memcpy(in + 8, &n, 8);
    uint8_t block[SHA256_DIGEST_LENGTH];
    SHA256(in, sizeof in, block);
    uint32_t take = len < sizeof block ? len : static_cast<uint32_t>(sizeof block);
    std::memcpy(out, block, take);
    out += take;
    len -= take;
  }
  return 0;
}

}  // namespace kova::test
