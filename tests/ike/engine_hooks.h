// The IKE engine's customisation hooks for tests that run the engine without the provider: no
// EAP, no vendor IDs, every built-in group, each transform as proposed, no client signature.
#pragma once

#include "ike/core/ike_constants.h"
#include "ike/core/ike_custom.h"

namespace ike_test {

inline IkeCustomHooks plainEngineHooks() {
  IkeCustomHooks h;
  h.getEapProto = [](uint32_t *) -> int32_t { return ERR_IKE_NO_EAP; };
  h.getVid = [](uint8_t *, uint16_t, uint16_t *len, int32_t) -> int32_t {
    if (len)
      *len = 0;
    return ERR_EOF;
  };
  h.getDHGroupP1 = [](uint16_t *groups, int32_t *count) -> int32_t {
    if (!groups || !count || *count < 1)
      return ERR_BAD_ARGUMENT;
    groups[0] = 0;
    *count = 1;
    return 0;
  };
  h.getDHGroupP2 = [](uint16_t *groups, int32_t *count) -> int32_t {
    if (!groups || !count || *count < 1)
      return ERR_BAD_ARGUMENT;
    groups[0] = 0xFFFF;
    *count = 1;
    return 0;
  };
  h.getTranform = [](uint8_t, uint8_t, uint16_t, uint16_t proposed, uint16_t *) -> uint16_t { return proposed; };
  h.getSignatureLength = []() -> uint32_t { return 0; };
  h.getSignature = [](const uint8_t *, uint32_t, uint8_t *, uint32_t, uint32_t *sigLen) -> int32_t {
    if (sigLen)
      *sigLen = 0;
    return ERR_BAD_ARGUMENT;
  };
  h.getECMethod = []() -> int32_t { return 9; };
  return h;
}

// Installs the plain hooks; call before IKE_init.
inline void installPlainEngineHooks() { IKE_setCustomHooks(plainEngineHooks()); }

} // namespace ike_test
