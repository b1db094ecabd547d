// Inside of the IKEv2 engine: wire numbers, per-SA negotiation state and the building blocks
// (key derivation, SK protection, payload codecs) that the exchange code and the tests share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ike/core/ike_types.h"
#include "ike/core/ike_bytes.h"
#include "ike2/eap/ike2_eap.h"
#include "ike2/fragment/ike2_frag.h"
#include "ike2/ppk/ike2_ppk_sa.h"

struct diffieHellmanContext;
struct ECCKey;

namespace ike2 {

using Bytes = std::vector<uint8_t>;
struct SaState;

// ---- Wire numbers (RFC 7296) ----------------------------------------------------------------
enum : uint8_t {
  NP_NONE = 0,
  NP_SA = 33,
  NP_KE = 34,
  NP_IDI = 35,
  NP_IDR = 36,
  NP_CERT = 37,
  NP_CERTREQ = 38,
  NP_AUTH = 39,
  NP_NONCE = 40,
  NP_NOTIFY = 41,
  NP_DELETE = 42,
  NP_VID = 43,
  NP_TSI = 44,
  NP_TSR = 45,
  NP_SK = 46,
  NP_CP = 47,
  NP_EAP = 48,
  NP_FRAG = 132,
};
enum : uint8_t { XCHG_SA_INIT = 34, XCHG_AUTH = 35, XCHG_CHILD = 36, XCHG_INFO = 37 };
enum : uint8_t { HDR_INITIATOR = 0x08, HDR_RESPONSE = 0x20 };
enum : uint16_t {
  N_INVALID_SYNTAX = 7,
  N_NO_PROPOSAL_CHOSEN = 14,
  N_INVALID_KE_PAYLOAD = 17,
  N_AUTHENTICATION_FAILED = 24,
  N_TS_UNACCEPTABLE = 38,
  N_NO_ADDITIONAL_SAS = 35,
  N_INITIAL_CONTACT = 16384,
  N_NAT_D_SRC = 16388,
  N_NAT_D_DST = 16389,
  N_COOKIE = 16390,
  N_USE_TRANSPORT_MODE = 16391,
  N_MOBIKE_SUPPORTED = 16396,
  N_NO_NATS_ALLOWED = 16402,
  N_FRAGMENTATION_SUPPORTED = 16430,
};
enum : uint8_t { T_ENCR = 1, T_PRF = 2, T_INTEG = 3, T_DH = 4, T_ESN = 5 };
// Transform ids of the algorithms this engine offers or reads by name.
enum : uint16_t { ENCR_3DES = 3, ENCR_AES_CBC = 12, ENCR_AES_GCM_8 = 18, ENCR_AES_GCM_16 = 20 };
enum : uint16_t {
  PRF_HMAC_MD5 = 1,
  PRF_HMAC_SHA1 = 2,
  PRF_HMAC_SHA2_256 = 5,
  PRF_HMAC_SHA2_384 = 6,
  PRF_HMAC_SHA2_512 = 7,
};
enum : uint16_t {
  INTEG_HMAC_MD5_96 = 1,
  INTEG_HMAC_SHA1_96 = 2,
  INTEG_AES_XCBC_96 = 5,
  INTEG_HMAC_SHA1_160 = 7,
  INTEG_HMAC_SHA2_256_128 = 12,
  INTEG_HMAC_SHA2_384_192 = 13,
  INTEG_HMAC_SHA2_512_256 = 14,
};
enum : uint16_t { ESN_NONE = 0 };
enum : uint8_t { ID_IPV4 = 1, ID_FQDN = 2, ID_RFC822 = 3, ID_IPV6 = 5, ID_DN = 9, ID_GN = 10, ID_KEY = 11 };
enum : uint8_t { AUTH_RSA = 1, AUTH_PSK = 2, AUTH_ECDSA256 = 9, AUTH_ECDSA384 = 10 };
constexpr uint32_t kHdrLen = 28;
constexpr uint32_t kNonceLen = 32;

// IKE SA states, on the core's values so that its checks (isPhase1Done, inPhase1) read them:
// each role's new and keyed states, then done.
constexpr IkeV1State ST_I_NEW = IKE_STATE_MAIN_I1;
constexpr IkeV1State ST_I_AUTH = IKE_STATE_MAIN_I2;
constexpr IkeV1State ST_I_DONE = IKE_STATE_MAIN_I_DONE;
constexpr IkeV1State ST_R_NEW = IKE_STATE_MAIN_R1;
constexpr IkeV1State ST_R_KEYED = IKE_STATE_MAIN_R2;
constexpr IkeV1State ST_R_DONE = IKE_STATE_MAIN_R_DONE;
// Child SA states, likewise (isChildEstablished): asked for by us, being answered by us, up.
constexpr IkeV1State CHILD_I_NEW = IKE_STATE_QUICK_I1;
constexpr IkeV1State CHILD_I_DONE = IKE_STATE_QUICK_I_DONE;
constexpr IkeV1State CHILD_R_NEW = IKE_STATE_QUICK_R1;
constexpr IkeV1State CHILD_R_DONE = IKE_STATE_QUICK_R_DONE;

// Causes of limited trace lines (IKE_traceRefused) that are no refusal status.
constexpr int32_t kTraceNewInit = 1, kTraceInitAgain = 2, kTraceCookieDemand = 3;

// ---- Big-endian helpers -------------------------------------------------------------------
using ike_bytes::rd16;
using ike_bytes::rd32;
using ike_bytes::wr16;
using ike_bytes::wr32;
using ike_bytes::wipe;

// ---- Algorithms ---------------------------------------------------------------------------------
// PRF output length (0 for an unsupported PRF).
uint32_t prfLen(uint16_t prfId);
// out = prf(key, data); returns the output length or a negative status.
int32_t prf(uint16_t prfId, const uint8_t *key, size_t keyLen, const uint8_t *data, size_t len, uint8_t *out);
// prf+ (RFC 7296 2.13) of at least `want` octets.
int32_t prfPlus(uint16_t prfId, const Bytes &key, const Bytes &seed, size_t want, Bytes &out);

struct IntegInfo {
  uint16_t id;
  uint32_t icvLen;
  uint32_t keyLen;
};
const IntegInfo *integInfo(uint16_t integId);
int32_t integCompute(uint16_t integId, const uint8_t *key, uint32_t keyLen, const uint8_t *data, size_t len,
                     uint8_t *icvOut);

struct CipherInfo {
  uint16_t id;
  uint32_t block;
  uint32_t iv;
  bool fixedKey;
  uint32_t keyLen;  // fixed length
};
const CipherInfo *cipherInfo(uint16_t encrId);
int32_t cbcProcess(uint16_t encrId, const uint8_t *key, uint32_t keyLen, const uint8_t *iv, uint8_t *data,
                   size_t len, bool encrypt);

// ---- IKE SA keys -------------------------------------------------------------------------------
struct IkeKeys {
  Bytes material;
  uint32_t prfLen = 0, integLen = 0, encLen = 0;
  const uint8_t *d() const { return material.data(); }
  const uint8_t *ai() const { return d() + prfLen; }
  const uint8_t *ar() const { return ai() + integLen; }
  const uint8_t *ei() const { return ar() + integLen; }
  const uint8_t *er() const { return ei() + encLen; }
  const uint8_t *pi() const { return er() + encLen; }
  const uint8_t *pr() const { return pi() + prfLen; }
};
// SKEYSEED = prf(Ni | Nr, g^ir) and the seven keys; skeyseed receives SKEYSEED when given.
int32_t deriveIkeKeys(uint16_t prfId, uint32_t integKeyLen, uint32_t encKeyLen, const Bytes &gir,
                      const Bytes &ni, const Bytes &nr, const uint8_t spiI[8], const uint8_t spiR[8],
                      IkeKeys &out, Bytes *skeyseed = nullptr);
// KEYMAT = prf+(SK_d, [g^ir |] Ni | Nr) of `want` octets.
int32_t deriveChildKeys(uint16_t prfId, const uint8_t *skd, uint32_t skdLen, const Bytes &gir,
                        const Bytes &ni, const Bytes &nr, size_t want, Bytes &out);

// ---- SK payload --------------------------------------------------------------------------------
struct SkParams {
  uint16_t encrId;
  const uint8_t *encKey;
  uint32_t encKeyLen;
  uint16_t integId;
  const uint8_t *integKey;
  uint32_t integKeyLen;
};
// Wraps `inner` (inner payloads, first payload type firstNp) into a whole message after `hdr`
// (28 octets, length written here). Returns the message or a negative status.
int32_t skProtect(const uint8_t hdr[kHdrLen], uint8_t firstNp, const Bytes &inner, const SkParams &p,
                  Bytes &msg);
// Verifies the ICV of a whole message (header first) whose first payload is SK; on success the
// decrypted inner payloads and their first type come back.
int32_t skOpen(const uint8_t *msg, size_t len, const SkParams &p, Bytes &inner, uint8_t *firstNp);

// ---- Payload walking -------------------------------------------------------------------------
struct Payload {
  uint8_t type;
  bool critical;
  const uint8_t *body;
  uint32_t len;
};
// The length a structure (payload, proposal, transform, selector) gives itself in its octets 2
// and 3, read into `len` where `avail` octets are left: ERR_IKE_BAD_LENGTH when its
// `minLen`-octet header does not fit or the length runs past what is left, ERR_IKE_BAD_EXCHANGE
// when it is shorter than its header.
int32_t structLen(const uint8_t *p, size_t avail, uint32_t minLen, uint32_t &len);
// Splits a payload chain; -8914 / -8915 on a malformed chain.
int32_t splitPayloads(uint8_t firstNp, const uint8_t *p, size_t len, std::vector<Payload> &out);

// Appends payloads, chaining each one's type into the previous header.
struct Writer {
  Bytes buf;
  uint8_t first = NP_NONE;
  size_t lastHdr = SIZE_MAX;
  void add(uint8_t type, const uint8_t *body, size_t len);
  void add(uint8_t type, const Bytes &body) { add(type, body.data(), body.size()); }
  void notify(uint16_t type, const uint8_t *data = nullptr, size_t len = 0, uint8_t proto = 0);
};

// ---- Configuration payload and selectors ----------------------------------------------------------
// One attribute against the attribute table; `met` collects the types 1..15 seen.
int32_t checkCfgAttr(uint16_t type, uint32_t len, uint32_t &met);
// Checks the attributes of a CP body (after its 4-octet CFG header).
int32_t checkCfgAttrs(const uint8_t *attrs, size_t len);

struct TsRange {
  uint16_t family = VSK_AF_INET;
  uint8_t proto = 0;
  uint16_t startPort = 0, endPort = 65535;
  vsk_ipaddr start{}, end{};
};
// One selector, or two: the traffic that asked for the child first, then the wider range the
// gateway may narrow to (RFC 7296 section 2.9).
void writeTs(Bytes &body, const TsRange &ts, const TsRange *wider = nullptr);
// Reads the first selector of a TS payload body.
int32_t readTs(const uint8_t *body, size_t len, TsRange &out);
// Whether `got` lies within `proposed` (same family, protocol and ports).
bool tsWithin(const TsRange &got, const TsRange &proposed);

// ---- SA payload ----------------------------------------------------------------------------------
struct Transform {
  uint8_t type;
  uint16_t id;
  uint16_t keyBits;  // 0 = no KEY_LENGTH
};
struct Proposal {
  uint8_t num = 1;
  uint8_t protocol = 1;
  Bytes spi;
  std::vector<Transform> transforms;
};
void writeSa(Bytes &body, const std::vector<Proposal> &props);
int32_t readSa(const uint8_t *body, size_t len, std::vector<Proposal> &out);

// ---- Proposals (ike2_proposals.cpp: one table of what this client offers) --------------------
// The cipher transform with its KEY_LENGTH in bits (none for 3DES, whose key has one length).
Transform encrTransform(uint16_t encrId, uint16_t keyBytes);
// Whether `p` holds `t` (type, id and key length alike).
bool holdsTransform(const Proposal &p, const Transform &t);
// The first transform of `type` in `p`, or null.
const Transform *transformOf(const Proposal &p, uint8_t type);
// The IKE SA transforms this client takes, the DH groups `groups` with `first` in front.
Proposal ikeOffer(uint16_t first, const std::vector<uint16_t> &groups);
// One IKE SA proposal numbered `num` with the SA's negotiated algorithms, the SPI `spi` and
// the DH group `dhGroup`: our IKE SA rekey, or the answer to the gateway's.
Proposal ikeSaProposal(const SaState &st, uint8_t num, const uint8_t spi[8], uint16_t dhGroup);
// The ESP proposals this client offers for a child SA with our SPI; a PFS group adds its DH
// transform to each.
std::vector<Proposal> childProposals(uint32_t spi, uint16_t pfsGroup = 0);
// One ESP proposal numbered `num` with the algorithms of `pr`, our SPI and, when given, the
// PFS group: the answer to a gateway's child request, or the offer of a child's rekey.
Proposal espProposal(uint8_t num, const ipsecProto &pr, uint32_t spi, uint16_t dhGroup);
// The responder's choice among the gateway's IKE SA proposals: per transform type the gateway's
// first that we would offer (with `groups`), the DH group of its KE when the proposal has it.
// False when none has a whole set (NO_PROPOSAL_CHOSEN).
bool chooseIkeProposal(const std::vector<Proposal> &props, uint16_t keGroup, const std::vector<uint16_t> &groups,
                       Proposal &out);
// The gateway's choice of a child proposal: one ESP proposal with a 4-octet SPI, numbered as one
// we offered and with only its transforms, a cipher, ESN, integrity unless the cipher is AEAD,
// and exactly our PFS group (0 none). Fills `pr` (the gateway's SPI, the lifetimes of the
// settings, tunnel mode); our SPI is the caller's.
int32_t childChoice(const std::vector<Proposal> &offered, const std::vector<Proposal> &props, uint16_t pfsGroup,
                    bool udpEncap, ipsecProto &pr);
// The gateway's choice in its SA payload `saP` of the child proposals we `offered` (readSa, then
// childChoice with ESP in UDP when the SA floated to port 4500): the first child, a new child
// or a child's rekey.
int32_t readChildChoice(ikeSa *sa, const Payload &saP, const std::vector<Proposal> &offered, uint16_t pfsGroup,
                        ipsecProto &pr);
// The selectors of the gateway's answer to our child request: within what we asked for
// (`ourTsi`, `ourTsr`), else ERR_IKE_BAD_TS; a selector that does not read gives its status.
int32_t readChildSelectors(const Payload &tsi, const Payload &tsr, const TsRange &ourTsi, const TsRange &ourTsr,
                           TsRange &gi, TsRange &gr);
// TSi and TSr come as a pair, TSi first. At a TSi or TSr payload `pl[i]`: takes the pair and
// moves `i` onto the TSr, or returns ERR_IKE_PAYLOAD_ORDER for a TSr alone or a TSi without its TSr.
int32_t takeTsPair(const std::vector<Payload> &pl, size_t &i, const Payload *&tsi, const Payload *&tsr);
// The selectors a child record keeps from the TSi and TSr the exchange settled on.
void setChildSelectors(ipsecSa &c, const TsRange &tsi, const TsRange &tsr);
// The selectors a key event names: TSi our side, TSr the gateway's.
void eventSelectors(const ikeEvt &e, TsRange &tsi, TsRange &tsr);

// ---- Per-SA negotiation state ------------------------------------------------------------------
struct Exchange {
  bool used = false;
  uint8_t type = 0;
  uint32_t msgId = 0;
  Bytes saved;  // last datagram sent, marker included
  vsk_ipaddr savedTo{};  // where it went
  uint16_t savedToPort = 0;
  uint64_t createdMs = 0;
  uint64_t lastSentMs = 0;
  uint32_t sends = 0;
  uint8_t fingerprint[64]{};
  uint32_t fingerprintLen = 0;
};

struct ChildOffer {
  uint32_t spi = 0;
  TsRange tsi, tsr;
};

struct SaState {
  bool used = false;
  uint16_t encrId = 0, encrKeyLen = 0, prfId = 0, integId = 0, integKeyLen = 0;
  uint16_t dhGroup = 0;
  std::vector<uint16_t> offeredGroups;
  diffieHellmanContext *dh = nullptr;
  ECCKey *ec = nullptr;
  Bytes ownKe;
  Bytes shared;
  Bytes ni, nr;
  Bytes initMsg[2];  // the IKE_SA_INIT request and response as signed, without a marker
  IkeKeys keys;
  Bytes ownId, peerId;  // whole ID payloads
  Bytes cookie;
  Exchange ix;          // this side's request in flight
  Exchange rx;          // the last request of the peer and our answer
  uint32_t nextMsgId = 0;
  uint32_t peerNextMsgId = 0;
  uint32_t keRestarts = 0;
  uint32_t cookieRestarts = 0;
  // An error notification in an IKE_SA_INIT answer, which anyone on the path can forge: kept
  // (its status and type) and reported only when no valid answer came before the time-out.
  int32_t initRefusal = 0;
  uint16_t initRefusalNotify = 0;
  bool certRequested = false;
  bool peerAuthFailed = false;  // the gateway's AUTH or certificate did not verify
  bool deleteQueued = false;    // our Delete waits for the request in flight to end
  bool pathTold = false;        // the log says once why an IKE_AUTH larger than the path may be lost
  int32_t deleteReason = 0;
  ChildOffer child;
  std::vector<std::pair<const uint8_t *, uint32_t>> certs;  // CERT payloads of the message being read
};

// A rekey of the IKE SA or a child exchange this side has in flight on an SA.
struct RekeyPending {
  bool active = false;
  // A child SA rather than the IKE SA's rekey: the slots of the new and of the replaced child
  // record (-1 for a new child), our SPI, the PFS group offered (0 none), what we offered and
  // the key event that asked for it.
  bool child = false;
  int32_t newSlot = 0, oldSlot = -1;
  uint32_t childSpi = 0;
  uint16_t pfs = 0;
  std::vector<Proposal> offered;
  TsRange tsi, tsr;
  TsRange packetTsr;       // with a wider range offered: the traffic the child must carry
  bool widened = false;
  uint32_t spdRef = 0;
  ikeEvtEntry *evt = nullptr;
  uint32_t evtId = 0;
  uint64_t childFailedMs = 0;  // when the last child exchange failed (0 none)
  uint8_t spi[8] = {};
  Bytes ni;
  SaState ke;            // our key pair of the new SA
  uint64_t failedMs = 0; // last send of a failed attempt
  bool reauthAsked = false;
};

// The EAP record of an SA that authenticates with EAP.
struct SaEap {
  bool used = false;
  ikeEapRecord rec{};
};

// Everything the engine keeps for one IKE SA beside the core's record. There is one per slot
// of the core's store, held by the SA whose id it names from the SA's start to its release.
struct SaRecord {
  bool held = false;
  uint32_t owner = 0;  // the holder's id, without IKE2_SA_ID_BIT
  SaState st;
  RekeyPending rekey;
  bool addrUpdating = false;  // our UPDATE_SA_ADDRESSES is in flight
  SaEap eap;
  ike2PpkSaState ppk;
  Ike2FragStore frag;  // the gateway's fragments of the message the SA awaits
};
// The record `sa` holds. Null, and logged, for an SA that names no slot of the store or whose
// slot another SA holds (a stale SA): the caller refuses it with ERR_IKE_BAD_ARG.
SaRecord *findRecord(const ikeSa *sa);
// The negotiation state in the record `sa` holds; null for an SA findRecord refuses, which the
// caller refuses in turn (-8900, nothing done). Never another SA's, never a stand-in.
SaState *state(ikeSa *sa);
// Releases everything kept for `sa` in its slot's record (an earlier holder's too) and has `sa`
// hold the record afresh.
void resetState(ikeSa *sa);
// Releases everything kept for `sa` in one place; its slot's record is held by nobody after.
void releaseRecord(ikeSa *sa);

// DH / ECDH for the SA's group: own public value and, with the peer's, the shared secret.
int32_t keMake(SaState &st, uint16_t group);
int32_t keShared(SaState &st, const uint8_t *peer, size_t len, uint16_t keOptions);
void keFree(SaState &st);

// ---- Requests of this side ----------------------------------------------------------------------
// Protects `w` as this side's next request on the SA (the next message ID), keeps the datagram
// in the SA's own-request slot (`ix`) for retransmission and sends it. A datagram the socket
// refuses is no error: the retransmission timer sends the kept copy again.
int32_t sendRequest(ikeSa *sa, uint8_t type, const Writer &w);
// KEYMAT = prf+(SK_d, [g^ir |] Ni | Nr) of the SA, cut into the child's keys: the
// initiator-to-responder half (keyR) first, then keyI. An algorithm the kit lacks fails.
int32_t childKeymat(ikeSa *sa, ipsecProto &pr, const Bytes &gir, const Bytes &ni, const Bytes &nr);
// The first child record slot of the SA (1 .. 7, 0 is the first child's) that is free or
// holds a deleted child; -1 when every one holds a live child.
int32_t freeChildSlot(const ikeSa *sa);
// NAT_DETECTION_SOURCE_IP and NAT_DETECTION_DESTINATION_IP for the SA's current addresses and
// ports, each hash one bit off so that the gateway always sees a NAT and keeps ESP in UDP.
void addOwnNatDetection(ikeSa *sa, Writer &w);
// The same toward the gateway at `peer`:`peerPort` (where a moved SA's answer goes).
void addOwnNatDetection(ikeSa *sa, Writer &w, const vsk_ipaddr &peer, uint16_t peerPort);
// The NAT detection hash of an address and port under the SA's SPIs (RFC 7296 section 2.23).
void natHash(const uint8_t *spiI, const uint8_t *spiR, const vsk_ipaddr &a, uint16_t port, uint8_t out[20]);

// The AUTH octets: signed octets = message | peer nonce | prf(SK_p, ID body).
int32_t authOctets(uint16_t prfId, const Bytes &message, const Bytes &nonce, const uint8_t *skp,
                   const Bytes &idPayload, Bytes &out);
// Shared-key AUTH = prf(prf(key, "Key Pad for IKEv2"), octets).
int32_t pskAuth(uint16_t prfId, const uint8_t *key, uint32_t keyLen, const Bytes &octets, Bytes &out);

}  // namespace ike2
