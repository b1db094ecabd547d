// Front door of the IKE engine: start/stop, the settings record, credentials, connect
// requests, datagram intake, the idle tick, and the SA store and event queue beneath them.
// Every function returns a kit status (>= 0 success, negative failure) unless said otherwise.
#pragma once

#include <cstdint>

#include "ike/core/ike_types.h"

// ---- Engine ---------------------------------------------------------------------------
int32_t IKE_init(void);
int32_t IKE_shutdown(void);
ikeSettings *IKE_ikeSettings(void);
int32_t IKE_initServer(const void *hostCert, const char *key, int32_t keyLen, int32_t hex);
// The certificate code parses host chains: `set` takes the host's records and reports the
// chain's authentication method (3 RSA, 8-11 ECDSA) and how many certificates it parsed.
struct ikeHostChainOps {
  int32_t (*set)(const void *records, int32_t count, int32_t copy, int32_t extractKey,
                 uint16_t *authMethod, int32_t *parsed);
  void (*unset)(void);
};
void IKE_setHostChainOps(const ikeHostChainOps &ops);
int32_t IKE_initCertChain(const void *records, int32_t count);
int32_t IKE_keyConnect(const vsk_ipaddr *peer, uint32_t serverInst, uint16_t peerPort,
                       uint32_t callerValue, uint32_t *evtIdOut, int32_t reuse, int32_t reauth);
int32_t IKE_msgRecv(const vsk_ipaddr *from, uint16_t fromPort, uint8_t *data, uint32_t len,
                    uint32_t serverInst, int32_t marked);
// A key event the host queued in-process (216 bytes, type 1 to 6) handed back to the engine.
int32_t IKE_evtRecvLocal(const uint8_t *data, uint32_t len, uint32_t serverInst, int32_t callerValue);
int32_t IKE_msgIdle(void);
int32_t IKE_xchgOut(ikeMsgContext *ctx);
int32_t IKE_cfgSend(const uint8_t *attrs, uint16_t len, uint8_t cfgType, uint32_t saId,
                    uint16_t *transIdOut);
int32_t IKE_p2RawSend(const uint8_t *payload, uint16_t len, uint8_t xchgType, uint8_t firstPayload,
                      uint32_t saId);
int32_t InitModeCfg(ikeMsgContext *ctx, ikeSa *sa);
extern uint8_t g_oSecuProto;

// The IKEv1 state machine: the exchange code registers the handler pair of each state.
extern const ikeStateInfo *m_StateInfo[kIkeStateCount + 1];
void IKE_setStateInfo(IkeV1State state, const ikeStateInfo *info);

// Engine clock: 64-bit milliseconds since the engine's clock base; the 32-bit view is for
// traces only. A host or a test may install another time source (nullptr restores the default).
using ikeClockFn = uint64_t (*)(void);
void IKE_setClock(ikeClockFn fn);
uint64_t IKE_nowMs(void);
uint32_t IKE_nowMs32(void);
int32_t IKE_random(void *buf, uint32_t len);
// Another random source for the engine (nullptr restores the system's); a replay test makes
// the engine's cookies, nonces, message IDs and key pairs repeatable with a seeded one.
using ikeRandomFn = int32_t (*)(void *buf, uint32_t len);
void IKE_setRandom(ikeRandomFn fn);

// Engine mutex (non-recursive). Host entry points take it; callbacks run with it held.
void IKE_lock(void);
void IKE_unlock(void);

// Trace line of the engine's debug console.
void IKE_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A trace line about refused input, limited per cause (the status it was refused with, or a
// positive code of the caller's): the first few a minute, then a count with the next one, so a
// flood neither fills the log nor rotates away the lines of the real exchange.
void IKE_traceRefused(int32_t cause, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The engine's tick: the count of each cause whose minute ended with lines withheld is written
// now, with the last of them, so a flood that stopped is not left uncounted (the process's other
// limited lines, `kova::log::writeDueLineCounts`, too).
void IKE_traceRefusedDue(void);

// ---- Pre-shared key and utilities -------------------------------------------------------
int32_t IKE_getPsk(const uint8_t **key, uint32_t *len);
int IKE_isEmptyCky(const uint8_t cky[8]);
void IKE_scanHexKey(uint32_t textLen, const char *text, uint32_t bufSize, uint8_t *buf);
using ikeAttrCallback = int32_t (*)(void *ctx, uint16_t type, int basic, uint16_t valueOrLen,
                                    const uint8_t *value);
int32_t IKE_travAttrs(const uint8_t *attrs, uint32_t len, void *ctx, ikeAttrCallback cb);
// Family and address (not the scope). Unlike VSK_ipaddrEqual, records without an IP family
// compare by their IPv4 word: two selectors naming an identity are equal for the child
// replacement check.
bool IKE_addrEqual(const vsk_ipaddr *a, const vsk_ipaddr *b);
bool IKE_addrUsableV4(const vsk_ipaddr *a);  // IPv6, or IPv4 non-zero and below 224.0.0.0
// The gateway of the current connection: the only peer that may start an IKE SA toward us.
// Called with the engine lock held.
bool IKE_isGateway(const vsk_ipaddr *from);
// The gateway of the connection moved its IKE SA from `was` to `now` (a verified address update):
// its new address is the one that may start IKE SAs from now on. The caller holds the engine lock.
void IKE_followGateway(const vsk_ipaddr *was, const vsk_ipaddr *now);

// ---- SA store ---------------------------------------------------------------------------
extern ikeSa m_ikeSa[kIkeSaSlots];
extern int32_t m_ikeSaNum;
extern uint32_t m_ikeSaId;
extern int32_t m_ikeSaLoc;
extern uint8_t isRekeying;

int32_t IKE_initSadb(void);
int32_t IKE_flushSadb(void);
ikeSa *IKE_enumSa(ikeSa *prev, uint32_t serverInst);
int32_t IKE_keyFlush(void);
int32_t IKE_keyDelete(const vsk_ipaddr *peer, uint32_t serverInst, uint16_t port, int32_t force);
int32_t IPSec_DeleteInform(const uint32_t spis[2]);
// IKE SAs whose Delete (IKEv2) is out and unanswered: the host keeps its socket open for the
// answer a short while, so the gateway gets no ICMP port unreachable.
int32_t IKE_deletesUnanswered(void);
int32_t IPSec_NotifyTunnelUpdate(void);
ikeSa *IKE_newSa(const vsk_ipaddr *peer, uint16_t peerPort, const uint8_t *icky, int32_t natt,
                 uint32_t serverInst);
int32_t IKE_allocSa(const vsk_ipaddr *peer, uint16_t peerPort, const uint8_t *icky, ikeSa **out,
                    ikeSa *pred, int32_t natt, uint32_t serverInst);
int32_t IKE_getSa(const uint8_t *icky, const uint8_t *rcky, int32_t kind, const vsk_ipaddr *peer,
                  ikeSa **out, uint32_t serverInst);
using ikeSaMatchFn = int32_t (*)(ikeSa *sa, void *user, int32_t *found);
int32_t IKE_getSaByAddr(const vsk_ipaddr *peer, ikeSa **out, void *user, ikeSaMatchFn match,
                        uint32_t serverInst);
int32_t IKE_getSaById(uint32_t id, int32_t slotHint, ikeSa **out);
bool IKE_checkExpSa(uint64_t now, ikeSa *sa);
bool IKE_isEstablished(const ikeSa *sa);
int32_t IKE_delSa(ikeSa *sa, int32_t notify, int32_t reason);
void IKE_finalizeSa(ikeSa *sa, uint64_t time);
int32_t IKE_initContSa(ikeSa *sa);
void FreeSa(ikeSa *sa);
bool HasNoChild(const ikeSa *sa);
int32_t IKE_newXchg(ikeSa *sa, uint32_t msgId, ikeXchg **out);
int32_t IKE_newSaIv(ikeSa *sa, uint32_t *msgId, uint8_t *ivOut);
int32_t IKE_getXchg(ikeSa *sa, uint32_t msgId, ikeXchg **out);
int32_t IKE_delXchg(ikeXchg *x, ikeSa *sa, int32_t reason);
int32_t IKE_newIPsecSa(ikeSa *sa, uint32_t msgId, ikeXchg **out);
int32_t IKE_delIPsecSa(ipsecSa *child, ikeSa *sa);
int32_t IKE_findPps(const ipsecSa *child, uint8_t protocol, uint32_t spi);
ipsecSa *IKE_findIPsecSa(ikeSa *sa, uint8_t protocol, uint32_t spi);
int32_t IKE_getGroups(uint16_t **list, int32_t *count, int32_t initiator, ikeSa *sa, ikeSa *pred,
                      int32_t phase1);
int32_t IKE_updateSadb(void);
// Sends one informational message (notify and/or delete) on the SA; used by the core itself.
int32_t IKE_sendInfo(ikeSa *sa, ikeInfoRecord *info);
// Tells the peer (IKEv1 INFORMATIONAL Delete) that one child SA is gone: its protocol ID (2 AH,
// 3 ESP) and its SPI.
int32_t IKE_sendChildDelete(ikeSa *sa, uint8_t protocol, uint32_t spi);
// The IKE protocol ID (2 AH, 3 ESP) of an IPsec SA of IP protocol `ipProto` (51 AH, else ESP);
// internal linkage, as IKE_msgContext.
static inline uint8_t IKE_protoIdOf(uint8_t ipProto) { return ipProto == 51 ? 2 : 3; }
// Raises the status callback when the host installed one.
void IKE_status(int32_t category, int32_t type, uint32_t id, void *record, void *record2);

// Pure backoff: the delay before the next R-U-THERE once the first query went unanswered.
uint64_t IKE_dpdBackoffMs(uint64_t dpdIdleMs, uint64_t idleMs);
// Pure rekey test of an established initiator SA.
bool IKE_rekeyDue(uint32_t lifeSecs, uint64_t ageMs, uint64_t exchangeTimeoutMs, uint32_t lifeKBytes,
                  uint32_t usedKBytes);
// Adds message bytes to the SA's kilobyte count (pinned at the maximum on wrap).
void IKE_countBytes(ikeSa *sa, uint32_t len);

// ---- Event queue ------------------------------------------------------------------------
// A missing argument (any but an old SA, or IKE_evtQueue's output) is refused with
// ERR_IKE_BAD_ARG and changes nothing; DoDupEvt absorbs no missing event.
extern ikeEvtEntry m_ikeEvt[kIkeEventSlots];
extern int32_t m_ikeEvtNum;
extern uint32_t m_ikeEvtId;

int32_t IKE_clearEvents(void);
int32_t IKE_evtRecv(ikeEvt *evt, uint32_t serverInst, int32_t natt);
int32_t IKE_evtQueue(ikeEvtEntry **out, const ikeEvt *evt, uint32_t serverInst, int32_t natt);
int32_t IKE_evtFindSa(const ikeEvt *evt, ikeSa **out, uint32_t serverInst);
int32_t IKE_evtGetAddr(const ikeEvt *evt, vsk_ipaddr *local, vsk_ipaddr *peer);
// Where a new IKE SA for the entry starts: the peer (IKE_evtGetAddr's), the gateway port, NAT
// traversal (port 4500 and the marker) and the server instance; a replacement keeps the port,
// NAT traversal and instance of the SA it replaces. Both engines' phase-1 starts begin here: it
// clears their output SA first and refuses a missing entry or output.
struct ikeEvtStart {
  vsk_ipaddr peer;
  uint16_t port;
  int32_t natt;
  uint32_t inst;
};
int32_t IKE_evtStartOf(const ikeEvtEntry *e, const ikeSa *old, ikeSa **out, ikeEvtStart *at);
int32_t IKE_evtInit(ikeEvtEntry *e, ikeSa *old, ikeSa **out);
int32_t IKE_evtQuick(ikeSa *sa, ikeEvtEntry *e);
int32_t IKE_evtInfo(ikeSa *sa, ikeEvtEntry *e);
int32_t IKE_evtXchg(ikeSa *sa);
int32_t IKE_handleEvents(void);
int DoDupEvt(const ikeEvt *evt, uint64_t now, uint64_t marginMs, uint64_t holdTime);
const char *PrintEvent(const ikeEvt *evt, char *buf, uint32_t size);
int32_t IKE_keyInform(const vsk_ipaddr *dst, const vsk_ipaddr *src, uint16_t peerPort, uint32_t spi,
                      uint8_t ipProto, uint32_t saId, uint32_t slotHint, uint8_t type);
// The last duplicate verdict ("QUEUED", "XCHG", "SPND", "ACK"), for traces and tests.
extern const char *g_ikeLastDupVerdict;

// ---- Fragmentation (IKEv1) --------------------------------------------------------------
struct ikeFragPlan {
  uint32_t count;      // number of fragments
  uint32_t chunk;      // body bytes per full fragment
  uint32_t lastChunk;  // body bytes of the last fragment
};
// Splitting arithmetic: fragment size F, whole message length L (with marker when marked).
bool IKE_fragPlan(uint32_t fragmentSize, uint32_t msgLen, int marked, ikeFragPlan *out);
// The fragment size (without the marker) toward the SA's peer: `fragmentSize`, lowered so each
// fragment's IP datagram fits kIkePathMtuFloor over the peer's address family and port.
uint32_t IKE_fragSizeFor(const ikeSa *sa, uint32_t fragmentSize);
int32_t IKE_fragCreate(ikeMsgContext *ctx, uint8_t number, const uint8_t *wholeHeader,
                       const uint8_t *data, uint32_t dataLen, int last, uint32_t fragSize);
int32_t IKE_fragCheckFragment(const uint8_t *msg, uint32_t len, int *isFragment);
int32_t IKE_fragRecv(ikeMsgContext *ctx, int *complete);
int32_t IKE_flushFragReassemble(ikeSa *sa);
// The message reassembled from the peer's fragments was refused (it did not verify): its
// fragments are collected afresh, so the genuine copy that follows is not taken for a repeat.
void IKE_fragRefused(ikeSa *sa);
void IKE_fragReassemblyTimerExpiry(ikeSa *sa);

// ---- Child SA installation ----------------------------------------------------------------
// One key-add request for the IPsec layer.
struct ikeKeyAddRequest {
  uint32_t flags;
  uint8_t ipProto;  // 50 ESP, 51 AH
  uint32_t spi;
  uint32_t peerSpi;
  vsk_ipaddr dst;
  vsk_ipaddr src;
  uint16_t dstPort;
  uint16_t srcPort;
  uint8_t selProto;
  uint8_t mode;  // 2 tunnel, 1 transport, 0 other
  vsk_ipaddr dstSelStart, dstSelEnd, srcSelStart, srcSelEnd;
  uint8_t cipher;
  const uint8_t *encKey;
  uint16_t encKeyLen;  // key + salt
  uint8_t icvLen;
  uint8_t integ;
  const uint8_t *integKey;
  uint16_t integKeyLen;
  uint32_t spdRef;
  uint8_t protoIndex;
  uint32_t lifeSecs;
  uint32_t lifeKBytes;
  uint16_t udpEncapPort;
  uint32_t ikeSaId;
  int32_t ikeSaSlot;
  uint64_t ageMs;
};
constexpr uint32_t IKE_KEYADD_INBOUND = 0x4;
constexpr uint32_t IKE_KEYADD_INITIATOR = 0x8;
constexpr uint32_t IKE_KEYADD_COMMIT = 0x10;
constexpr uint32_t IKE_KEYADD_IKEV2 = 0x400;
constexpr uint32_t IKE_KEYADD_NATT = 0x1000;
constexpr uint32_t IKE_KEYADD_IKEV2_INIT = 0x2000;

// The IPsec layer's key-add operation; the tunnel engine installs it. It may return a new SPD
// reference through spdRefOut.
using ikeKeyAddFn = int32_t (*)(const ikeKeyAddRequest *req, uint32_t *spdRefOut);
void IKE_setKeyAdd(ikeKeyAddFn fn);
// Asks the IPsec layer whether local policy admits an SA the gateway proposes; on success the
// request carries the policy's reference and lifetimes (0 = none). The tunnel engine installs it.
using ikeKeyReadyFn = int32_t (*)(ikeKeyAddRequest *req);
void IKE_setKeyReady(ikeKeyReadyFn fn);
int32_t IKE_keyReady(ikeKeyAddRequest *req);
// Removes every IPsec SA between the two addresses (port 0 = any).
using ikeKeyDeleteFn = int32_t (*)(const vsk_ipaddr *peer, const vsk_ipaddr *host, uint16_t port);
void IKE_setKeyDelete(ikeKeyDeleteFn fn);
// Removes the IPsec layer's SA with this IP protocol (50/51) and SPI toward the peer. Unset,
// the deletion only ends the engine's record (IKE_spiDelete returns 0).
using ikeSpiDeleteFn = int32_t (*)(uint8_t ipProto, uint32_t spi, const vsk_ipaddr *peer,
                                   uint16_t peerPort);
void IKE_setSpiDelete(ikeSpiDeleteFn fn);
int32_t IKE_spiDelete(uint8_t ipProto, uint32_t spi, const vsk_ipaddr *peer, uint16_t peerPort);

// The kit IPsec layer behind the two operations above, and its upcalls into the engine.
struct ipsecPolicyInfo;
struct ipsecSaInfo;
struct ipsecUpcalls;
int32_t IKE_kitKeyAdd(const ikeKeyAddRequest *req, uint32_t *spdRefOut);
int32_t IKE_kitKeyDelete(const vsk_ipaddr *peer, const vsk_ipaddr *host, uint16_t port);
int32_t IKE_kitKeyReady(ikeKeyAddRequest *req);
int32_t IKE_keyAcquire(const vsk_ipaddr *dst, const vsk_ipaddr *src, uint8_t proto, uint16_t dstPort,
                       uint16_t srcPort, const ipsecPolicyInfo *policy);
int32_t IKE_keyAcqExp(const ipsecSaInfo *sa, int type);
const ipsecUpcalls *IKE_ipsecUpcalls(void);

void IKE_initIPsecKey(ikeKeyAddRequest *req, ikeSa *sa, ipsecSa *child, ipsecProto *proto,
                      const uint8_t *keyMaterial, uint32_t spdRef, uint8_t protoIndex, int pass);
int32_t IKE_addIPsecKey(ikeMsgContext *ctx);
// Which of a child's SAs IKE_addIPsecKeys installs: both, or one direction of them.
enum : int { IKE_KEYS_BOTH = 0, IKE_KEYS_INBOUND = 1, IKE_KEYS_OUTBOUND = 2 };
int32_t IKE_addIPsecKeys(ikeMsgContext *ctx, int which);
// The other SPI of the installed IKEv1 child toward the SA's peer one of whose SAs has this SPI
// (0 = none known); the child is forgotten.
uint32_t IKE_takeChildPartner(ikeSa *sa, uint8_t ipProto, uint32_t spi);
