// The kit's EAP layer (RFC 3748): instances of sessions, each a peer state machine
// (RFC 4137) that keeps identifiers, answers duplicate requests with the last response,
// answers Notifications itself and accepts Success only when the method's decision allows.
// The method itself lives with the caller: the layer hands every Request to the method's
// receive callback, and the method answers through EAP_ulTransmit.
#pragma once

#include "kit/common/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Status codes of the EAP layer. -11407 is left out: the engine reads it as an XAUTH failure.
enum {
  ERR_EAP = -11400,                    // generic EAP failure (also: Failure from the server)
  ERR_EAP_BAD_LENGTH = -11401,         // packet shorter than its header or its length field
  ERR_EAP_NO_INSTANCE = -11402,
  ERR_EAP_NO_SESSION = -11403,
  ERR_EAP_BAD_STATE = -11404,          // session not enabled, or already finished
  ERR_EAP_INVALID_TYPE = -11405,
  ERR_EAP_INVALID_CODE = -11406,
  ERR_EAP_NO_REPLY = -11408,           // a method left a request unanswered
  ERR_EAP_SUCCESS_NOT_ALLOWED = -11409, // Success before the method's decision allows it
  ERR_EAP_BAD_IDENTIFIER = -11410,
  ERR_EAP_TOO_BIG = -11411,            // a response larger than the session's MTU
  ERR_EAP_TIMEOUT = -11412,
  ERR_EAP_MSCHAPV2 = -11413,           // malformed MS-CHAP-V2 data
  ERR_EAP_MSCHAPV2_AUTH = -11414,      // authenticator response did not verify
  ERR_EAP_TLS = -11420,                // TLS engine failure
  ERR_EAP_TLS_FRAGMENT = -11421,       // bad EAP-TLS framing or reassembly overflow
  ERR_EAP_TLS_CERT = -11422,           // server certificate refused
  ERR_EAP_TLS_CONFIG = -11423,         // missing anchors, server identity or client identity
};

enum { EAP_CODE_REQUEST = 1, EAP_CODE_RESPONSE = 2, EAP_CODE_SUCCESS = 3, EAP_CODE_FAILURE = 4 };
enum {
  EAP_TYPE_NONE = 0,
  EAP_TYPE_IDENTITY = 1,
  EAP_TYPE_NOTIFICATION = 2,
  EAP_TYPE_NAK = 3,
  EAP_TYPE_MD5 = 4,
  EAP_TYPE_GTC = 6,
  EAP_TYPE_TLS = 13,
  EAP_TYPE_MSCHAPV2 = 26,
  EAP_TYPE_EXPANDED = 254,
};
// RFC 4137 method state and decision, as the methods report them with each reply.
typedef enum { EAP_METHOD_INIT = 0, EAP_METHOD_CONT = 1, EAP_METHOD_MAY_CONT = 2, EAP_METHOD_DONE = 3 } eapMethodState;
typedef enum { EAP_DECISION_NONE = 0, EAP_DECISION_FAIL = 1, EAP_DECISION_COND_SUCC = 2, EAP_DECISION_UNCOND_SUCC = 3 } eapDecision;

// Indications the layer raises toward the method (receive-indication callback).
enum {
  EAP_IND_TIMEOUT = 1,   // no request within the peer time-out: the session is over
  EAP_IND_SUCCESS = 4,   // Success accepted
  EAP_IND_FAILURE = 5,   // Failure received, or Success refused
};

enum { EAP_SESSION_PEER = 0 };
enum { EAP_HEADER_LEN = 4, EAP_MAX_PACKET = 65535 };

typedef ubyte4 eapInstanceId;  // 0 = none
typedef ubyte4 eapSessionId;   // 0 = none

// A method as the caller hands it to the layer. appCtx is the caller's session context.
typedef struct eapMethodDef {
  const char *name;
  // Every Request the layer accepts (type, code, identifier, type data without the type byte).
  MSTATUS (*funcPtrReceivePkt)(void *appCtx, ubyte type, ubyte code, ubyte id, const ubyte *data, ubyte4 len);
  MSTATUS (*funcPtrReceiveIndication)(void *appCtx, ubyte4 indication);
  MSTATUS (*funcPtrVerifyMIC)(void *appCtx, const ubyte *pkt, ubyte4 len);
  MSTATUS (*funcPtrGetMethodState)(void *appCtx, ubyte4 *state);
  MSTATUS (*funcPtrGetDecision)(void *appCtx, ubyte4 *decision);
  // Every packet the session sends: the 4-byte header (its length covers header and data).
  MSTATUS (*funcPtrTransmitPkt)(void *appCtx, const ubyte *hdr, const ubyte *data, ubyte4 len);
} eapMethodDef;

typedef struct eapSessionConfig {
  const eapMethodDef *method;
  ubyte4 sessionType;   // EAP_SESSION_PEER
  ubyte4 mtu;           // largest packet the session may send (header included)
  ubyte4 peerTimeout;   // seconds without a request before the session times out; 0 = none
} eapSessionConfig;

// What a session reached (for the caller and for tests).
typedef struct eapSessionStatus {
  ubyte4 methodState;
  ubyte4 decision;
  sbyte4 lastId;         // identifier of the last request answered, -1 = none
  intBoolean success;    // Success accepted
  intBoolean failure;    // Failure received, Success refused or timed out
  ubyte4 requests;       // requests handed to the method
  ubyte4 retransmits;    // duplicate requests answered from the last response
} eapSessionStatus;

MSTATUS EAP_init(void);
MSTATUS EAP_shutdown(void);
MSTATUS EAP_initInstance(eapInstanceId *pInstance);
MSTATUS EAP_deleteInstance(eapInstanceId instance);

MSTATUS EAP_sessionCreate(eapInstanceId instance, void *appCtx, const eapSessionConfig *cfg, eapSessionId *pSession);
MSTATUS EAP_sessionEnable(eapInstanceId instance, eapSessionId session);
MSTATUS EAP_sessionDelete(eapInstanceId instance, eapSessionId session);
MSTATUS EAP_sessionStatus(eapInstanceId instance, eapSessionId session, eapSessionStatus *out);

// A packet from the lower layer (header included; length from its header, trailing bytes ignored).
// Requests go to the method, which must answer before this returns (else ERR_EAP_NO_REPLY);
// Success is checked against the method's decision; Failure ends the session with ERR_EAP.
MSTATUS EAP_llReceivePacket(eapInstanceId instance, eapSessionId session, const ubyte *pkt, ubyte4 len);

// The method's reply to the request being handled: the layer writes the header (code, the
// request's identifier, length), records decision and state, keeps a copy for duplicates and
// hands it to the transmit callback.
MSTATUS EAP_ulTransmit(eapInstanceId instance, eapSessionId session, ubyte type, ubyte code, const ubyte *data,
                       ubyte4 len, ubyte4 decision, ubyte4 methodState);
// A Nak naming the types the method would take instead (decision FAIL, state INIT).
MSTATUS EAP_sendNak(eapInstanceId instance, eapSessionId session, const ubyte *types, ubyte4 count);

// Times out sessions whose peer time-out has passed; raises EAP_IND_TIMEOUT for each.
MSTATUS EAP_timerCheck(eapInstanceId instance);

#ifdef __cplusplus
}
#endif
