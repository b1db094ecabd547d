// Moving established IKE SAs to a new local address (RFC 4555 UPDATE_SA_ADDRESSES) when the
// tunnel's IKE socket changes, and applying the answer to the IPsec SAs. Compiled into the
// IKEv2 engine; IKE2_keyUpdate (ike/core/ike2_port.h) is defined here.
#pragma once

#include <cstdint>
#include <vector>

#include "ike2/engine/ike2_int.h"

struct ikeSa;

// The SA's peer announced MOBIKE_SUPPORTED in IKE_AUTH.
constexpr uint32_t IKE2_SA_FLAG_MOBIKE = 0x800000;

// The gateway's answer to one of our INFORMATIONAL requests: returns 1 when it answered an
// address update (applied to the IPsec SAs and reported, or refused with -8947 in `status`).
int32_t IKE2_addrUpdateAnswer(ikeSa *sa, const std::vector<ike2::Payload> &pl, int32_t *status);
// Moves the SA's IPsec SAs to its current addresses and ports and reports the move.
void IKE2_doUpdateSa(ikeSa *sa);
// Forgets a pending address update of an SA slot.
void IKE2_addrUpdateRelease(const ikeSa *sa);
