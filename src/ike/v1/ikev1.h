// IKEv1 exchanges: Main Mode, Quick Mode, informational messages, transactions (Mode-Config and
// XAuth). IKEv1_init registers the handler pairs of the state table with the core; the host
// callbacks below are the shapes behind the settings record's configuration and XAuth slots.
#pragma once

#include <cstdint>

#include "ike/core/ike.h"

// Registers every IKEv1 state handler; call after IKE_init. Idempotent.
void IKEv1_init(void);
// Frees the key-exchange material kept beside the SA table.
void IKEv1_shutdown(void);

// Installs the IPsec layer's per-SPI deletion (IKE_setSpiDelete); used when the gateway deletes
// a child SA and when a child whose inbound half is installed never completes.
void IKEv1_setSpiDelete(ikeSpiDeleteFn fn);

// ---- Host callbacks of the transaction exchange --------------------------------------------
// Delivers the gateway's REPLY/ACK to our own request; its status is the exchange's result.
using funcPtrIkeRespCfg_t = int32_t (*)(const uint8_t *attrs, uint16_t len, uint16_t transId,
                                        uint32_t saId, ikeSa *sa);
// Answers a gateway REQUEST; *reply is released through funcPtrIkeReleaseCfg.
using funcPtrIkeGetCfg_t = int32_t (*)(uint8_t **reply, uint16_t *replyLen, const uint8_t *attrs,
                                       uint16_t len, const uint8_t *peerId, uint16_t peerIdLen,
                                       uint8_t peerIdType, void *unused, int32_t zero,
                                       const vsk_ipaddr *peer, uint16_t nattPort,
                                       uint32_t serverInst, ikeSa *sa);
// Takes a gateway SET.
using funcPtrIkePutCfg_t = int32_t (*)(uint8_t **reply, uint16_t *replyLen, const uint8_t *attrs,
                                       uint16_t len, const uint8_t *peerId, uint16_t peerIdLen,
                                       uint8_t peerIdType, const vsk_ipaddr *peer,
                                       uint32_t serverInst, ikeSa *sa);

// ---- Extended authentication ---------------------------------------------------------------
constexpr int32_t ERR_XAUTH_UNKNOWN_ATTR = -15501;
constexpr int32_t ERR_XAUTH_BAD_TYPE = -15502;
constexpr int32_t ERR_XAUTH_USER_TOO_LONG = -15503;
constexpr int32_t ERR_XAUTH_PASSWORD_TOO_LONG = -15505;
constexpr int32_t ERR_XAUTH_ANSWER_TOO_LONG = -15506;
constexpr int32_t ERR_XAUTH_NO_CALLBACK = -15507;
constexpr int32_t ERR_XAUTH_NEXT_PIN_TOO_LONG = -15508;
constexpr int32_t ERR_XAUTH_REPLY_TOO_LONG = -15509;
constexpr int32_t ERR_XAUTH_UNSUPPORTED_TYPE = -15510;
constexpr int32_t ERR_XAUTH_MIXED_LEVELS = -15511;

// One gateway XAuth message, parsed. Owned by whoever holds the request: freed after the
// answer, or by the continuation when the answer was parked.
struct ikeXauthRequest {
  uint32_t saId;
  int32_t saSlot;
  uint32_t transId;
  uint8_t maxLevel;   // highest draft level the attributes require
  uint8_t minLevel;   // lowest draft level they allow
  uint16_t xauthType; // 0 generic, 1 RADIUS-CHAP
  uint16_t statusAttr;
  uint16_t challengeLen;
  const char *userName;
  const char *password;
  const char *passcode;
  const char *message;
  const char *challenge;
  const char *domain;
  const char *nextPin;
  const char *answer;
  uint32_t exchangeTimeoutBefore;  // the exchange time-out before the host parked the request
};

// Continuation the host calls once the user answered: (request, user, password, passcode,
// next PIN, answer).
using ikeXauthContinuation = int32_t (*)(void *req, const char *user, const char *password,
                                         const char *passcode, const char *nextPin,
                                         const char *answer);
// The host's credential callback (settings slot funcPtrXauth). Returns 0 with the pointers
// filled, STATUS_IKE_PENDING when it keeps the request and calls `cont` later (or, when no
// answer will ever come, hands it to IKE_xauthDropUserRequest), or a failure.
// A SET's MESSAGE is shown with all answer pointers and `cont` null.
using funcPtrXauth_t = int32_t (*)(ikeXauthRequest *req, const char **user, const char **password,
                                   const char **passcode, const char **nextPin,
                                   const char **answer, const char *message, const char *domain,
                                   ikeXauthContinuation cont);

int32_t IKE_xauthProcess(uint8_t **buf, uint16_t *len, uint8_t *cfgType, uint16_t transId,
                         ikeSa *sa);
int32_t IKE_xauthCallback(uint32_t saId, int32_t slot, uint16_t transId, uint8_t type,
                          uint8_t *buf, uint16_t len);
int32_t IKE_xauthUserCallback(void *req, const char *user, const char *password,
                              const char *passcode, const char *nextPin, const char *answer);
// Frees a request a host kept (STATUS_IKE_PENDING) that will never be answered: the tunnel
// ended while the user was asked. Nothing is sent.
void IKE_xauthDropUserRequest(void *req);

// Pieces of the XAuth module exposed for tests.
int32_t IKE_xauthNewUserRequestData(const uint8_t *attrs, uint16_t len, uint16_t transId,
                                    const ikeSa *sa, ikeXauthRequest **out);
int32_t IKE_xauthNewReplyData(const ikeXauthRequest *req, const char *user, const char *password,
                              const char *passcode, const char *nextPin, const char *answer,
                              uint8_t **out, uint16_t *outLen);
