// EAP inside IKE_AUTH: the method table the IKE side offers (MSCHAPv2 26, TLS 13, GTC 6), the
// per-SA EAP record, the EAP payload input and the pending response the next IKE_AUTH request
// carries. The EAP peer state machine itself is the kit's (kit/eap/eap.h).
#pragma once

#include <cstdint>

#include "ike/core/ike_types.h"
#include "kit/cert/cert_store.h"
#include "kit/eap/eap.h"

// Credential hooks, as the engine installs them in the settings record.
using ikeEapMschapv2GetId_t = void (*)(const char **id, uint32_t *len);
// The password comes as a heap copy (malloc) that the EAP side wipes and frees.
using ikeEapMschapv2GetCred_t = void (*)(const char **user, uint8_t *userLen, char **password, uint8_t *pwLen);
using ikeEapGtcGetId_t = void (*)(const char **id, uint32_t *len);
// The response to a GTC challenge, as a heap copy (malloc) that the EAP side wipes and frees.
using ikeEapGtcGetResponse_t = void (*)(struct ikeEapRecord *rec, const uint8_t *challenge, uint32_t len,
                                        char **response, uint32_t *respLen);
using ikeEapTlsInitStore_t = void (*)(uint32_t instance);
using ikeEapTlsGetText_t = void (*)(char *buf, uint32_t *len);  // buffer of at least 128 bytes
using ikeEapTlsGetCertStore_t = certStorePtr (*)(void);
struct ikeCertListNode;
// The host's revocation check of a verified chain (leaf first); 0 accepted.
using ikeEapTlsRevocation_t = int32_t (*)(int32_t flag, const ikeCertListNode *list);

struct ikeEapSuite;

// One per IKE SA.
struct ikeEapRecord {
  ikeSa *sa;
  void *xchg;
  uint32_t method;
  const ikeEapSuite *suite;
  void *methodState;
  uint32_t methodStateLen;  // plain state (calloc) is wiped over this length when freed
  eapSessionId session;
  uint8_t *pending;       // next EAP message to send (header and data), or null
  uint32_t pendingLen;
  uint8_t *msk;           // 64 bytes for MSCHAPv2 and TLS, zeroed when allocated
  uint32_t mskLen;
  intBoolean finished;    // the gateway's EAP Success was accepted
  const uint8_t *peerIdPayload;  // the gateway's whole IDr payload, when the engine keeps it apart
  uint32_t peerIdLen;
  ikeEapMschapv2GetId_t getMschapv2Id;
  ikeEapMschapv2GetCred_t getMschapv2Cred;
  ikeEapGtcGetId_t getGtcId;
  ikeEapGtcGetResponse_t getGtcResponse;
  ikeEapTlsInitStore_t tlsInitStore;
  ikeEapTlsGetText_t tlsGetId;
  ikeEapTlsGetText_t tlsGetCn;
  ikeEapTlsGetCertStore_t tlsGetCertStore;
  // Name the gateway's TLS certificate must carry; unset or empty: the gateway's IKE identity
  // (FQDN or address), else its address.
  ikeEapTlsGetText_t tlsGetServerId;
  // Revocation of the gateway's TLS chain: the same host check as for its IKE certificate (the
  // host decides whether the profile turns it on).
  ikeEapTlsRevocation_t tlsRevocation;
};

// A row of the method table.
struct ikeEapSuite {
  uint32_t type;
  const char *name;
  int32_t (*init)(ikeEapRecord *rec);
  int32_t (*release)(ikeEapRecord *rec);
  eapMethodDef method;  // receive, indication and the IKE-side callbacks; appCtx is the record
};

// The IKE side's own codes beyond the kit's EAP codes (kit/eap/eap.h) and the IKE core's list.
constexpr int32_t IKE_EAP_NO_CREDENTIALS = -6201;
constexpr int32_t IKE_EAP_TLS_NOT_START = -1;
constexpr uint32_t IKE_EAP_MTU = 1020;
constexpr uint32_t IKE_EAP_PEER_TIMEOUT = 60;

// The method table row for a type; -11400 when the type has none, and always for a responder
// (peerSide 0), which gets the empty row.
int32_t IKE_eapSuite(uint32_t method, int32_t peerSide, const void **suite);

// The engine's one EAP instance (made by IKE_init through IKE_eapStartInstance).
int32_t IKE_eapStartInstance(void);
void IKE_eapStopInstance(void);
eapInstanceId IKE_eapInstance(void);
// Services the EAP layer's timers; called on the idle tick without the engine mutex.
int32_t IKE_eapTimers(void);

// Copies the settings record's EAP hooks into a fresh record (the rest is cleared).
void IKE_eapRecordInit(ikeEapRecord *rec, const ikeSettings *settings);
// The EAP payload body (the EAP message) of a gateway response. Initiator only: a responder
// takes nothing. Request: processed; Success: checked by the EAP layer, then sets
// rec->finished; Failure: -11400; other codes: -11406; length mismatch: -8914. A request
// that leaves no response pending fails (-11408), so the caller never resends an old request.
// methodHint: the connection's EAP method (0 for none) used when the session is made.
int32_t IKE_eapInput(ikeEapRecord *rec, ikeSa *sa, void *xchg, const uint8_t *body, uint32_t len,
                     bool initiator, uint32_t methodHint);
int32_t IKE_eapProcess(const uint8_t *msg, ikeSa *sa, void *xchg, ikeEapRecord *rec, uint32_t methodHint);
// The EAP callbacks the method rows share.
int32_t IKE_eapTransmitPktCallback(void *rec, const uint8_t *hdr, const uint8_t *data, uint32_t len);
int32_t IKE_eapReceiveIndication(void *rec, uint32_t indication);
int32_t IKE_eapVerifyMIC(void *rec, const uint8_t *pkt, uint32_t len);
int32_t IKE_eapGetMethodState(void *rec, uint32_t *state);
int32_t IKE_eapGetDecision(void *rec, uint32_t *decision);
// The secret the final AUTH is keyed with: the MSK when the method has one (else null).
const uint8_t *IKE_eapMsk(const ikeEapRecord *rec, uint32_t *len);
// Ends the session and frees the record's buffers (when the IKE SA is freed).
void IKE_eapRelease(ikeEapRecord *rec);

// The peer methods.
int32_t EAP_MSCHAPv2_PeerInitFunc(ikeEapRecord *rec);
int32_t EAP_MSCHAPv2_PeerReceivePktCallback(void *rec, uint8_t type, uint8_t code, uint8_t id, const uint8_t *data,
                                            uint32_t len);
int32_t EAP_TLS_PeerInitFunc(ikeEapRecord *rec);
int32_t EAP_TLS_PeerDelFunc(ikeEapRecord *rec);
int32_t EAP_TLS_PeerReceivePktCallback(void *rec, uint8_t type, uint8_t code, uint8_t id, const uint8_t *data,
                                       uint32_t len);
int32_t EAP_TLS_PeerReceiveIndication(void *rec, uint32_t indication);
int32_t EAP_GTC_PeerInitFunc(ikeEapRecord *rec);
int32_t EAP_GTC_PeerReceivePktCallback(void *rec, uint8_t type, uint8_t code, uint8_t id, const uint8_t *data,
                                       uint32_t len);
