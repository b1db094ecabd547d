// Records shared by both IKE versions: settings, IKE SA, exchange, child SA, key event,
// message context. Plain data; the engine mutex guards all of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ike/core/ike_constants.h"

#include "kit/platform/ipaddr.h"

struct ikeSa;
struct ikeXchg;
struct ipsecSa;
struct ikeMsgContext;
struct ikeHashSuite;
struct ikeCipherSuite;

// ---- Callback slots -------------------------------------------------------------------
using funcPtrIkeStatus_t = void (*)(int32_t category, int32_t type, uint32_t id, void *record,
                                    void *record2);
using funcPtrIkeXchgSend_t = int32_t (*)(const vsk_ipaddr *peer, uint16_t port, const uint8_t *data,
                                         uint32_t len, uint32_t serverInst, uint8_t marker);
using funcPtrIkeEvtSend_t = int32_t (*)(const uint8_t *evt, uint32_t len, const vsk_ipaddr *addr,
                                        uint32_t unused);
using funcPtrIkeNattSend_t = int32_t (*)(void);
using funcPtrIkeGetHostAddr_t = int32_t (*)(vsk_ipaddr *out, uint32_t serverInst);
using funcPtrIkeInitCfg_t = int32_t (*)(uint8_t **buf, uint16_t *len, uint8_t *cfgType,
                                        uint16_t transId, uint32_t saId, ikeSa *sa);
using funcPtrIkeReleaseCfg_t = void (*)(uint8_t *buf);
using funcPtrCancelFallback_t = void (*)(void);
// Slots whose exact shape belongs to the certificate, configuration, XAUTH, EAP and PPK code.
using ikeOpaqueFn = void *;

struct ikeSettings {
  uint32_t maxMessageSize;
  uint32_t exchangeTimeout;      // s
  uint32_t eventMargin;          // s
  uint32_t dpdIdleTime;          // s
  // NAT keepalive period of both versions (RFC 3948); home routers forget UDP mappings
  // within 30 s.
  uint32_t natKeepaliveSecs;     // s, 0 = none
  uint32_t retransmitInterval;   // ms
  uint16_t phase1DhGroup;
  uint8_t ikeVersion;
  uint32_t ikeLifetime;
  uint32_t ikeLifetimeMax;
  uint32_t ikeLifetimeKBytes;
  uint32_t ikeLifetimeKBytesMax;
  uint16_t pfsGroup;
  uint32_t ipsecLifetime;
  uint32_t ipsecLifetimeMax;
  uint32_t ipsecLifetimeKBytes;
  uint32_t ipsecLifetimeKBytesMax;
  uint32_t reauthInterval;
  uint16_t fragmentSize;
  funcPtrIkeStatus_t funcPtrIkeStatus;
  funcPtrIkeXchgSend_t funcPtrIkeXchgSend;
  funcPtrIkeEvtSend_t funcPtrIkeEvtSend;
  funcPtrIkeNattSend_t funcPtrIkeNattSend;
  funcPtrIkeGetHostAddr_t funcPtrIkeGetHostAddr;
  ikeOpaqueFn funcPtrIkePutCfg;
  ikeOpaqueFn funcPtrIkeGetCfg;
  funcPtrIkeReleaseCfg_t funcPtrIkeReleaseCfg;
  funcPtrIkeInitCfg_t funcPtrIkeInitCfg;
  ikeOpaqueFn funcPtrIkeRespCfg;
  ikeOpaqueFn funcPtrCertificateStoreLookup;
  ikeOpaqueFn funcPtrCertificateStoreRelease;
  ikeOpaqueFn funcPtrCertificateStoreVerify;
  ikeOpaqueFn funcPtrCertificateIssuerCheck;
  ikeOpaqueFn funcPtrCertificateSelfCheck;
  uint32_t eapMethod;
  ikeOpaqueFn funcPtrXauth;
  uint8_t xauthRole;
  uint8_t xauthMode;
  uint16_t keOptions;
  ikeOpaqueFn funcPtrGetPPKId;
  ikeOpaqueFn funcPtrGetPPKVal;
  ikeOpaqueFn funcPtrUsePPK;
  ikeOpaqueFn funcPtrCertificateLeafDNTest;
  funcPtrCancelFallback_t funcPtrCancelFallback;
  uint32_t certChainMode;
  uint32_t logSpdDecisions;
  ikeOpaqueFn funcPtrEapMschapv2GetId;
  ikeOpaqueFn funcPtrEapMschapv2GetCred;
  ikeOpaqueFn funcPtrEapSpare1;
  ikeOpaqueFn funcPtrEapSpare2;
  ikeOpaqueFn funcPtrEapTlsInitStore;
  ikeOpaqueFn funcPtrCertificateOcspCheck;
  ikeOpaqueFn funcPtrEapTlsGetId;
  ikeOpaqueFn funcPtrEapTlsGetCn;
  ikeOpaqueFn funcPtrEapTlsGetCertStore;
};

// ---- IKE SA flags -----------------------------------------------------------------------
constexpr uint32_t IKE_SA_FLAG_USED = 0x1;
constexpr uint32_t IKE_SA_FLAG_DELETED = 0x2;
constexpr uint32_t IKE_SA_FLAG_INITIATOR = 0x4;
constexpr uint32_t IKE_SA_FLAG_CONFIRMED = 0x8;
constexpr uint32_t IKE_SA_FLAG_KEYS_READY = 0x10;
constexpr uint32_t IKE_SA_FLAG_DPD_FAILED = 0x20;
constexpr uint32_t IKE_SA_FLAG_INITIAL_CONTACT = 0x40;
constexpr uint32_t IKE_SA_FLAG_REFINALIZE = 0x80;
constexpr uint32_t IKE_SA_FLAG_REPLACED = 0x100;
constexpr uint32_t IKE_SA_FLAG_REKEYING = 0x200;  // this Main Mode replaces an SA of ours
constexpr uint32_t IKE_SA_FLAG_XAUTH_PENDING = 0x2000;
constexpr uint32_t IKE2_SA_FLAG_SECOND_DELETE = 0x100000;
constexpr uint32_t IKE2_SA_FLAG_EAP = 0x200000;
constexpr uint32_t IKE2_SA_FLAG_AUTHENTICATED = 0x1000000;
constexpr uint32_t IKE_SA_FLAG_REAUTH = 0x2000000;
constexpr uint32_t IKE2_SA_FLAG_REAUTH_WANTED = 0x4000000;
constexpr uint32_t IKE_SA_FLAG_SEND_INITIAL_CONTACT = 0x40000000;
constexpr uint32_t IKE_SA_FLAG_SCRATCH = 0x80000000;
constexpr uint32_t IKE2_SA_ID_BIT = 0x80000000;

constexpr uint8_t IKE_NAT_D_RECEIVED = 0x01;
constexpr uint8_t IKE_NAT_LOCAL_BEHIND = 0x02;
constexpr uint8_t IKE_NAT_PEER_BEHIND = 0x04;
constexpr uint8_t IKE_NAT_PORT_4500 = 0x08;
constexpr uint8_t IKE_NAT_ENCAPSULATED = 0x10;

constexpr uint16_t IKE_XCHG_USED = 0x1;
constexpr uint16_t IKE_XCHG_DELETED = 0x2;
constexpr uint16_t IKE_XCHG_INITIATOR = 0x4;
constexpr uint16_t IKE_XCHG_FINAL = 0x8;

constexpr uint16_t IPSEC_SA_USED = 0x1;
constexpr uint16_t IPSEC_SA_DELETED = 0x2;
constexpr uint16_t IPSEC_SA_INITIATOR = 0x4;
constexpr uint16_t IPSEC_SA_DONE = 0x8;
constexpr uint16_t IPSEC_SA_FAILED = 0x10;
// 0x20, 0x40 and 0x4000 are IKEv1's own (ikev1_int.h), 0x1000 the event queue's.
constexpr uint16_t IPSEC_SA_INBOUND_IN = 0x100;  // the inbound half is installed, the outbound not yet
constexpr uint16_t IPSEC_SA_IKEV2 = 0x8000;

struct ikeEvtEntry;

// One negotiated protocol of a child SA (ESP or AH), with its keys for both SPIs.
struct ipsecProto {
  uint8_t proposalNum;
  uint8_t transformNum;
  uint8_t marker;
  uint8_t protocol;  // 2 AH, 3 ESP
  uint8_t transformId;
  uint8_t cipher;
  uint16_t integAlg;
  uint16_t encapMode;  // 1 tunnel, 2 transport
  uint32_t udpEncap;
  uint32_t lifeSecs;
  uint32_t lifeKBytes;
  uint32_t localLifeSecs;
  uint32_t localLifeKBytes;
  uint16_t keyLen;
  uint32_t spiI;
  uint32_t spiR;
  uint8_t keyI[128];
  uint8_t keyR[128];
};

struct ipsecSa {
  uint16_t flags;
  uint64_t createdMs;
  IkeV1State state;
  uint8_t nonce[16];
  uint8_t *nonceI;
  uint16_t nonceILen;
  uint8_t *nonceR;
  uint16_t nonceRLen;
  uint16_t pfsGroup;
  uint16_t *groups;
  int32_t numGroups;
  uint8_t selProto;
  uint16_t selPorts[2];  // initiator side, responder side
  uint8_t idType[2];
  vsk_ipaddr selStart[2];  // [0] initiator identity, [1] responder identity
  vsk_ipaddr selEnd[2];
  uint32_t id;
  uint32_t spdRef;
  ipsecProto protos[2];
  uint8_t numProtos;
  uint8_t numProposals;
  ikeEvtEntry *evt;
  uint32_t evtId;
  int32_t merror;
};

struct ikeXchg {
  uint16_t flags;
  uint64_t startMs;
  uint64_t lastSentMs;
  uint32_t msgId;
  IkeV1State state;
  uint8_t iv[64];
  uint8_t lastIv[16];
  ipsecSa child;
  uint8_t cfgType;
  uint16_t transId;
  uint8_t *attrs;
  uint16_t attrsLen;
  int32_t merror;
};

// Per-SA IKEv1 fragment collection.
struct ikeFragNode {
  uint16_t fragId;
  uint16_t number;
  uint8_t last;
  uint32_t len;
  uint8_t *data;
  ikeFragNode *next;
};

// The pieces collected under one fragment id (one message of the peer's).
struct ikeFragSet {
  uint8_t used;
  uint16_t id;
  uint8_t firstNp;  // first payload type, from fragment 1
  uint32_t bytes;
  uint32_t count;
  uint32_t last;      // number of the last fragment, once it came
  uint64_t startMs;   // its reassembly time counts from here
  uint32_t touched;   // order of the latest piece taken: the least recent set gives way first
  ikeFragNode *lists[5];
};

// The two SAs of one installed IKEv1 child in the IPsec layer: a Delete that names either SPI
// removes both.
struct ikeChildSpis {
  uint8_t ipProto;  // 50 or 51; 0 = free slot
  uint32_t out, in;
  vsk_ipaddr sel[4];    // the child's selectors: start and end of each side
  uint64_t replacedMs;  // when a child with the same selectors came (0 = current)
};

struct ikeSa {
  uint32_t flags;
  uint8_t natFlags;
  IkeV1State state;
  uint64_t startMs;
  uint64_t lastActivityMs;
  uint64_t establishedMs;
  uint32_t id;
  int32_t slot;
  uint8_t icky[8];
  uint8_t rcky[8];
  vsk_ipaddr peerAddr;
  uint16_t peerPort;
  uint32_t serverInst;
  vsk_ipaddr hostAddr;
  uint16_t localPort;
  uint16_t *groups;
  int32_t numGroups;
  ikeSa *next;
  uint32_t nextId;
  uint32_t lifeSecs;
  uint32_t lifeKBytes;
  uint32_t usedKBytes;
  uint32_t byteRemainder;
  // Phase-1 crypto state (filled by the key derivation of the Main Mode code).
  const ikeHashSuite *hashSuite;
  const ikeCipherSuite *cipherSuite;
  uint8_t encKey[32];
  uint16_t encKeyLen;
  uint8_t phase1Iv[16];   // last phase-1 IV; base of every phase-2 IV
  uint8_t phase1SendIv[16];  // IV our last phase-1 message went out with (its resend reuses it)
  uint8_t *peerIdPayload;  // saved copies, freed with the SA
  uint8_t *ownIdPayload;
  uint8_t *savedSaPayload;
  uint8_t nonce[16];
  uint8_t *nonceI;
  uint16_t nonceILen;
  uint8_t *nonceR;
  uint16_t nonceRLen;
  // Fragments (IKEv1).
  uint8_t fragAllowed;
  uint8_t fragWhole;  // the peer's fragments carry the whole message, its header included
  uint8_t fragOwn;
  uint16_t fragOwnId;
  uint16_t fragRecvId;  // id of the message last reassembled (while fragDone)
  ikeFragSet fragSets[kIkeFragSets];
  uint32_t fragBytes;  // over all sets
  uint32_t fragCount;
  uint8_t fragDone;
  uint64_t fragDeadlineMs;  // the earliest set's; 0 = no set being collected
  uint32_t natVariant;      // IKEv1 NAT-T variant / IKEv2: unused
  uint64_t reauthBaseMs;    // IKEv2
  uint32_t dpdSeq;          // IKEv1 next R-U-THERE sequence / IKEv2: AUTH_LIFETIME (s)
  uint32_t authLifetime;
  uint64_t dpdQueryMs;
  uint64_t dpdSentMs;
  uint16_t p1Attrs[16];  // indexed by IKEv1 phase-1 attribute type
  ikeChildSpis childSpis[kIkeChildSpiSlots];  // IKEv1, the newest over the oldest
  uint8_t childSpiNext;
  uint16_t dhGroup;
  ikeXchg xchg[kIkeXchgSlots];
  uint16_t nextTransId;
  uint32_t rekeyCount;
  uint32_t reauthFreq;
  int32_t merror;
  int16_t sessionLimitMark;
  void *ext;  // version-specific negotiation state owned by the exchange code
};

// Both engines keep their states on these values: an IKE SA is keyed and authenticated at either
// role's done state, and a child SA is up at either role's done state.
inline bool isPhase1Done(const ikeSa *sa) {
  return sa->state == IKE_STATE_MAIN_I_DONE || sa->state == IKE_STATE_MAIN_R_DONE;
}
inline bool inPhase1(const ikeSa *sa) { return IKE_v1IsPhase1State(sa->state); }
// An SA in use and not deleted; an SA of the IKEv2 engine.
inline bool live(const ikeSa *sa) {
  return sa && (sa->flags & IKE_SA_FLAG_USED) && !(sa->flags & IKE_SA_FLAG_DELETED);
}
inline bool isV2(const ikeSa *sa) { return (sa->id & IKE2_SA_ID_BIT) != 0; }
inline bool isChildEstablished(const ipsecSa &c) {
  return c.state == IKE_STATE_QUICK_I_DONE || c.state == IKE_STATE_QUICK_R_DONE;
}

// ---- Key event (216 bytes in the datagram and in the queue) ---------------------------
enum ikeEvtType : uint8_t {
  IKE_EVT_ACQUIRE = 1,
  IKE_EVT_SUSPEND = 2,
  IKE_EVT_DELETED = 3,
  IKE_EVT_CONNECTED = 4,
  IKE_EVT_ABORTED = 5,
  IKE_EVT_SA_INIT = 6,
};

constexpr uint8_t IKE_EVT_FLAG_INITIAL_CONTACT = 0x80;
constexpr uint8_t IKE_EVT_FLAG_NO_REUSE = 0x40;
constexpr uint8_t IKE_EVT_FLAG_REAUTH = 0x01;

struct ikeProtoSpec {
  uint8_t kind;  // 0 AH, 1 ESP combined, 2 ESP with integrity, 3 ESP null
  uint8_t integ;
  uint8_t cipher;
  uint8_t keyLen;
  int32_t constraint;
};

struct ikeEvt {
  uint8_t type;
  uint8_t evtFlags;
  uint8_t pad0[2];
  vsk_ipaddr dstAddr;
  vsk_ipaddr srcAddr;
  uint16_t peerPort;
  uint8_t pad1[2];
  uint32_t saId;
  uint32_t saSlot;
  uint8_t saProto;
  uint8_t pad2[3];
  uint32_t spi;
  uint16_t dstPort;
  uint16_t srcPort;
  uint8_t selProto;
  uint8_t mode;
  uint8_t pad3[2];
  vsk_ipaddr dstSelStart;
  vsk_ipaddr dstSelEnd;
  vsk_ipaddr srcSelStart;
  vsk_ipaddr srcSelEnd;
  uint8_t numProtos;
  uint8_t pad4[3];
  ikeProtoSpec protoSpecs[2];
  uint32_t spdRef;
  uint32_t lifeSecs;
  uint32_t lifeKBytes;
  uint32_t outSaId;
  uint8_t pad5[4];
};
static_assert(sizeof(ikeEvt) == 216, "key event is 216 bytes");
static_assert(offsetof(ikeEvt, dstAddr) == 4 && offsetof(ikeEvt, peerPort) == 52 &&
                  offsetof(ikeEvt, saId) == 56 && offsetof(ikeEvt, spi) == 68 &&
                  offsetof(ikeEvt, dstSelStart) == 80 && offsetof(ikeEvt, numProtos) == 176 &&
                  offsetof(ikeEvt, protoSpecs) == 180 && offsetof(ikeEvt, spdRef) == 196 &&
                  offsetof(ikeEvt, outSaId) == 208,
              "key event layout");

constexpr uint16_t IKE_EVQ_USED = 0x1;
constexpr uint16_t IKE_EVQ_IN_PROGRESS = 0x2;
constexpr uint16_t IKE_EVQ_NATT = 0x4;

struct ikeEvtEntry {
  uint16_t flags;
  uint32_t evtId;
  uint64_t queuedMs;
  uint32_t saId;
  uint32_t serverInst;
  ipsecSa *child;
  ikeEvt evt;
};

// ---- Message context ----------------------------------------------------------------
struct ikeInfoRecord {
  uint16_t notifyType;    // 0 = none
  uint8_t notifyProto;
  uint8_t notifySpiLen;
  uint8_t notifySpi[16];
  const uint8_t *notifyData;
  uint16_t notifyDataLen;
  uint8_t deleteProto;    // 0 = none
  uint8_t deleteSpiLen;
  uint16_t deleteCount;
  uint8_t deleteSpis[2][16];
};

struct ikeRawRecord {
  const uint8_t *data;
  uint16_t len;
  uint8_t xchgType;
  uint8_t firstPayload;
};

struct ikeCertRef {
  const uint8_t *der;
  uint32_t len;
};

struct ikeMsgContext {
  uint8_t *cursor;
  uint32_t remaining;
  uint32_t length;
  uint8_t *header;
  uint8_t nextPayload;
  uint8_t *link;
  ikeSa *sa;
  ikeXchg *xchg;
  uint8_t saIndex;
  ipsecProto *proto;
  uint8_t protoIndex;
  ikeRawRecord *raw;
  ikeInfoRecord *info;
  ikeCertRef certs[8];
  uint8_t numCerts;
  uint16_t savedPeerPort;
  uint16_t flags;
  uint16_t notifyBack;
  // Buffer of the message being built (send path) or received (receive path).
  uint8_t *buf;
  uint32_t bufSize;
  uint32_t msgLen;
  uint8_t marked;
  uint8_t ownsBuf;
};

// A fresh context for SA `sa` and, when given, its exchange `x`, nothing read or written yet:
// how an exchange is handed to the output or to key installation. Internal linkage: an IKE_ name
// the provider links must not be a weak symbol, which a host hook could stand in for.
static inline ikeMsgContext IKE_msgContext(ikeSa *sa, ikeXchg *x = nullptr) {
  ikeMsgContext c;
  std::memset(&c, 0, sizeof c);
  c.sa = sa;
  c.xchg = x;
  return c;
}

// One state of the IKEv1 state machine: in handler parses, out handler builds.
using ikeStateHandler = int32_t (*)(ikeMsgContext *ctx);
struct ikeStateInfo {
  ikeStateHandler in;
  ikeStateHandler out;
};
