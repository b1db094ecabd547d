// The IKEv2 operations the shared IKE core calls. The IKEv2 engine (kova_ike2) defines them and
// the EAP side (kova_ike2_eap) the EAP ones; the core and the engine link each other.
#pragma once

#include <cstdint>

#include "ike/core/ike_types.h"

// Key events never arrive here: the host hands them to IKE_evtRecvLocal, so a 216-byte datagram
// from the network is an IKEv2 message like any other.
int32_t IKE2_msgRecv(const vsk_ipaddr *from, uint16_t fromPort, uint8_t *data, uint32_t len,
                     uint32_t serverInst, int32_t marked);
int32_t IKE2_updateSadb(void);
int32_t IKE2_keyUpdate(uint32_t prevInst, uint32_t newInst);
int32_t IKE2_delSa(ikeSa *sa, int32_t notify, int32_t reason);
// IKEv2 SAs whose Delete is out and unanswered.
int32_t IKE2_deletesUnanswered(void);
int32_t IKE2_finalizeSa(ikeSa *sa, uint64_t time, int32_t unused);
ikeSa *IKE2_newSa(const vsk_ipaddr *peer, uint16_t peerPort, const uint8_t *spiI, ikeSa *pred,
                  int32_t natt, uint32_t serverInst);
int32_t IKE_eapSuite(uint32_t method, int32_t peerSide, const void **suite);
// The engine's one EAP instance: made by IKE_init, its timers run on the idle tick, removed
// by IKE_shutdown (the EAP side defines them).
int32_t IKE_eapStartInstance(void);
void IKE_eapStopInstance(void);
uint32_t IKE_eapInstance(void);
int32_t IKE_eapTimers(void);
int32_t IKE_checkGroup(uint16_t group, int32_t initiator, ikeSa *sa, ikeSa *phase1Sa,
                       ipsecSa *child);
// Event service of the IKEv2 engine: a new IKE SA for a queued event, the child exchange for an
// event on an established SA, and the Delete for a Deleted/Aborted event.
int32_t IKE2_evtInit(ikeEvtEntry *e, ikeSa *old, ikeSa **out);
int32_t IKE2_evtQuick(ikeSa *sa, ikeEvtEntry *e);
int32_t IKE2_evtInfo(ikeSa *sa, ikeEvtEntry *e);
