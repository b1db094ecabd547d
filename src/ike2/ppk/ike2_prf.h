// The IKEv2 pseudo-random functions by their transform id: HMAC over MD5, SHA-1 and SHA-2, and
// AES-XCBC-PRF-128.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// PRF transform ids (RFC 7296 section 3.3.2).
enum : uint16_t {
  IKE2_PRF_HMAC_MD5 = 1,
  IKE2_PRF_HMAC_SHA1 = 2,
  IKE2_PRF_AES128_XCBC = 4,
  IKE2_PRF_HMAC_SHA2_256 = 5,
  IKE2_PRF_HMAC_SHA2_384 = 6,
  IKE2_PRF_HMAC_SHA2_512 = 7,
};

// Output length of the PRF (also its preferred key length); 0 when unknown.
uint32_t IKE2_prfLen(uint16_t prfId);
// out (IKE2_prfLen octets) = prf(key, data1 | data2). -8900 for a PRF that is neither HMAC nor XCBC.
int32_t IKE2_prf(uint16_t prfId, const uint8_t *key, size_t keyLen, const uint8_t *data1, size_t len1,
                 const uint8_t *data2, size_t len2, uint8_t *out);
// prf+ (RFC 7296 section 2.13) of at least `want` octets.
int32_t IKE2_prfPlus(uint16_t prfId, const uint8_t *key, size_t keyLen, const std::vector<uint8_t> &seed,
                     size_t want, std::vector<uint8_t> &out);
