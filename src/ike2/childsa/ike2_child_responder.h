// The gateway's CREATE_CHILD_SA request: a child SA (a new one or the rekey of one: proposal
// chosen, KEYMAT derived, installed once the answer has gone) or the rekey of the IKE SA (the
// successor takes the child SAs). Compiled into the IKEv2 engine.
#pragma once

#include <cstdint>
#include <vector>

#include "ike2/engine/ike2_int.h"

struct ikeSa;

// Fills the answer `w` for a CREATE_CHILD_SA request on an established SA. Returns the slot
// (1 .. 7) whose child record waits for installation, 0 for an IKE SA rekey or an answer that
// only carries a notification (NO_PROPOSAL_CHOSEN, TS_UNACCEPTABLE, INVALID_KE_PAYLOAD,
// NO_ADDITIONAL_SAS), or a negative status for a request that gets no answer.
int32_t IKE2_childResponder(ikeSa *sa, const std::vector<ike2::Payload> &pl, ike2::Writer &w);
// The child SA a gateway's request offers (`props` and its selectors), kept in the child record
// of exchange slot `slot` and keyed from `ni`, `nr` (and, with a KE, its shared secret: PFS);
// the answer's SA, the Nonce `nr` when `withNonce`, KE, TSi and TSr go into `w`. 1: the child
// waits for installation; 0: refused, its notification written instead; negative: the request
// gets no answer of its own.
int32_t IKE2_childAnswer(ikeSa *sa, int32_t slot, const std::vector<ike2::Proposal> &props, const ike2::Payload *tsi,
                         const ike2::Payload *tsr, const ike2::Payload *ke, const ike2::Bytes &ni,
                         const ike2::Bytes &nr, bool withNonce, ike2::Writer &w);
// Installs the child of `slot` after the answer was sent.
int32_t IKE2_childInstall(ikeSa *sa, int32_t slot);
