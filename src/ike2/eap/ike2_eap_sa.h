// The IKEv2 engine's view of EAP per IKE SA: whether the SA authenticates with EAP, the EAP
// record kept in the SA's record (ike2_int.h, reached through its owner-checked lookup), the
// gateway's EAP payloads, the pending response and the key of the final AUTH. Compiled into
// the engine (kova_ike2).
#pragma once

#include <cstdint>

#include "ike/core/ike_types.h"
#include "ike2/eap/ike2_eap.h"

// The SA's EAP record (null for an SA that uses no EAP or whose record lookup refuses it).
ikeEapRecord *IKE2_eapRecord(ikeSa *sa);
// At SA creation: `method` is the connection's EAP method (the engine's hook, else the settings
// record's number); a predecessor's method wins on reauthentication. Sets IKE2_SA_FLAG_EAP
// when the method has a row in the table; returns whether EAP is in use.
bool IKE2_eapSaInit(ikeSa *sa, uint32_t method, ikeSa *pred, const ikeSettings *settings);
// The body of an EAP payload in an IKE_AUTH response; peerId is the gateway's whole IDr payload.
int32_t IKE2_eapResponse(ikeSa *sa, const uint8_t *body, uint32_t len, const uint8_t *peerId, uint32_t peerIdLen);
// The EAP message the next IKE_AUTH request carries, if any.
bool IKE2_eapPending(ikeSa *sa, const uint8_t **msg, uint32_t *len);
bool IKE2_eapFinished(ikeSa *sa);
// The secret of the final AUTH after EAP: the MSK, or null when the method has none (SK_p then).
const uint8_t *IKE2_eapAuthKey(ikeSa *sa, uint32_t *len);
