// CTR_DRBG of SP 800-90A without derivation function, over AES or three-key TDEA.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kit/acvp/acvp_crypto.h"

namespace kova::acvp {

constexpr int32_t kErrDrbgReseedNeeded = -17205;
constexpr int32_t kErrDrbgBadEntropyLen = -17210;
constexpr int32_t kErrDrbgBadPersoLen = -17212;

class CtrDrbg {
 public:
  // keyLen 16/24/32 with blockLen 16 (AES), or 21 with blockLen 8 (TDEA).
  CtrDrbg(size_t keyLen, size_t blockLen);
  ~CtrDrbg();
  int32_t instantiate(const Bytes &entropy, const Bytes &perso);
  int32_t reseed(const Bytes &entropy, const Bytes &additional);
  int32_t generate(const Bytes &additional, uint8_t *out, size_t len);
  size_t seedLen() const { return keyLen_ + blockLen_; }
  // Reseed counter; tests force it to check the reseed limit.
  uint64_t reseedCounter = 0;

 private:
  int32_t update(const Bytes &provided);
  int32_t encrypt(const uint8_t *in, uint8_t *out);
  size_t keyLen_, blockLen_;
  Bytes key_, v_;
  bool ready_ = false;
};

}  // namespace kova::acvp
