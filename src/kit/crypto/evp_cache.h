// Algorithms fetched once per process (fetching per call costs a provider lookup).
#pragma once

#include <openssl/evp.h>

#include "kit/common/types.h"

namespace kova::kit::detail {

const EVP_MD *md(ubyte4 hashId);          // NULL for an unknown id
const char *mdName(ubyte4 hashId);
EVP_MAC *hmacMac();
const EVP_CIPHER *aesCipher(const char *mode, size_t keyLen);  // mode: "ECB", "CBC", "CTR", "GCM", "CCM"
const EVP_CIPHER *desEde3(const char *mode);                   // "ECB" or "CBC"
const EVP_CIPHER *desCbcLegacy();                              // NULL when the legacy provider is missing

} // namespace kova::kit::detail
