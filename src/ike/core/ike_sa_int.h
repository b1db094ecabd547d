// What the SA store's files (ike_sa.cpp, ike_sweep.cpp) share: the plain questions about a
// slot, and the notification about an IKE SA itself.
#pragma once

#include <cstdint>

#include "ike/core/ike.h"

namespace ike_store {

inline bool xchgLive(const ikeXchg *x) { return (x->flags & IKE_XCHG_USED) && !(x->flags & IKE_XCHG_DELETED); }
inline uint64_t exchangeTimeoutMs() { return static_cast<uint64_t>(IKE_ikeSettings()->exchangeTimeout) * 1000; }

// A notification about the IKE SA itself (protocol ISAKMP, the cookie pair as SPI).
int32_t sendSaNotify(ikeSa *sa, uint16_t type, const uint8_t *data, uint16_t dataLen);

// The NAT keepalive period counts from `now` (the engine's start).
void restartKeepalives(uint64_t now);

}  // namespace ike_store
