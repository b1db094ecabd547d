// Upkeep of an established IKE SA of this client, run from the engine's idle tick: the rekey of
// the IKE SA through CREATE_CHILD_SA when its lifetime runs out (or reauthentication when the
// gateway's rule or AUTH_LIFETIME asks for it), and the liveness check after silence. Also the
// child SAs the IPsec layer's key events ask for: new ones and rekeys.
// Compiled into the IKEv2 engine.
#pragma once

#include <cstdint>
#include <vector>

#include "ike2/engine/ike2_int.h"

struct ikeSa;

// For an established SA with no own request in flight. Returns the send status (0 none).
int32_t IKE2_upkeepEstablished(ikeSa *sa, uint64_t nowMs);
// The gateway's answer to our CREATE_CHILD_SA rekey of the IKE SA. On success the successor
// takes the child SAs and the old SA is deleted with STATUS_IKE_REKEY; on failure the old SA
// stays and the next attempt waits. Always ends the exchange.
int32_t IKE2_rekeyAnswer(ikeSa *sa, const std::vector<ike2::Payload> &pl);
// The successor of `old` after a rekey of the IKE SA, with the new SPIs and keys; the child SAs
// move to it. `weInitiated`: this client started the rekey (it is then the new SA's initiator).
ikeSa *IKE2_makeSuccessor(ikeSa *old, const uint8_t spiI[8], const uint8_t spiR[8], bool weInitiated,
                          ike2::IkeKeys &&keys, const ike2::Bytes &ni, const ike2::Bytes &nr);
// AUTH_LIFETIME from the gateway (Notify body): the SA asks for reauthentication that long after
// the notification, less the margin (`sinceAuthMs` is the time since the authentication it is
// counted from); 0 asks at the next tick. A malformed one changes nothing and its status is
// returned.
int32_t IKE2_authLifetimeNotify(ikeSa *sa, const uint8_t *body, uint32_t len, uint64_t sinceAuthMs = 0);
// A key event of the IPsec layer on an established SA: a soft expiry (it names the SPI of one
// of our child SAs) rekeys that child; an acquire for traffic no child carries starts a new
// child with the event's selectors. While a request of ours is in flight, or shortly after a
// child exchange failed, the event is left queued for the idle tick to offer again. Returns the
// send status (0 when nothing was sent).
int32_t IKE2_childForEvent(ikeSa *sa, ikeEvtEntry *e);
// Forgets the pending rekey of an SA slot (the SA record is being reset).
void IKE2_rekeyRelease(const ikeSa *sa);
