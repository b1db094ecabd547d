// Shared pieces of the IKEv1 exchange code: payload primitives, the PRF, the key material
// in the SA's record, and the builders/parsers each exchange calls.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "ike/core/ike.h"
#include "ike/core/ike_bytes.h"
#include "ike/core/ike_crypto.h"
#include "ike/v1/ikev1.h"

namespace ikev1 {

// Payload types (RFC 2408 and the drafts).
enum : uint8_t {
  NP_NONE = 0, NP_SA = 1, NP_P = 2, NP_T = 3, NP_KE = 4, NP_ID = 5, NP_CERT = 6, NP_CR = 7,
  NP_HASH = 8, NP_SIG = 9, NP_NONCE = 10, NP_N = 11, NP_D = 12, NP_VID = 13, NP_ATTR = 14,
};

// Notify message types.
enum : uint16_t {
  N_DOI_NOT_SUPPORTED = 2, N_SITUATION_NOT_SUPPORTED = 3, N_INVALID_PROTOCOL_ID = 10, N_INVALID_SPI = 11, N_INVALID_TRANSFORM_ID = 12,
  N_NO_PROPOSAL_CHOSEN = 14, N_BAD_PROPOSAL_SYNTAX = 15, N_PAYLOAD_MALFORMED = 16,
  N_AUTHENTICATION_FAILED = 24,
  N_INVALID_ID_INFORMATION = 18, N_UNEQUAL_PAYLOAD_LENGTHS = 30, N_CONNECTED = 16384, N_RESPONDER_LIFETIME = 24576,
  N_REPLAY_STATUS = 24577, N_INITIAL_CONTACT = 24578, N_R_U_THERE = 36136,
  N_R_U_THERE_ACK = 36137, N_TRY_NEW_UDP_PORT = 37002,
};

// Context flags.
enum : uint16_t {
  CF_PFS_FIXED = 0x1, CF_NONCE = 0x2, CF_KE = 0x4, CF_CONNECTED = 0x8, CF_ID = 0x10,
  CF_HASH_OK = 0x20, CF_NATOA = 0x40,
};

// Extra SA flags kept in the core's flag word (bits the core leaves alone).
constexpr uint32_t IKE_SA_FLAG_PEER_CERT_REQUEST = 0x400;
constexpr uint32_t IKE_SA_FLAG_RESP_LIFETIME_DONE = 0x800;
constexpr uint32_t IKE_SA_FLAG_LIFE_SECS_LOWERED = 0x1000;
constexpr uint32_t IKE_SA_FLAG_LIFE_KBYTES_LOWERED = 0x4000;
// Child SA flags beyond the core's.
constexpr uint16_t IPSEC_SA_IDS = 0x20;
constexpr uint16_t IPSEC_SA_RESP_LIFE_DONE = 0x40;
constexpr uint16_t IPSEC_SA_COMMIT = 0x4000;  // set by the receive path

using ike_bytes::rd16;
using ike_bytes::rd32;
using ike_bytes::wr16;
using ike_bytes::wr32;

using Bytes = std::vector<uint8_t>;
using ike_bytes::wipe;

// Finite-field or elliptic-curve key pair with the agreed secret.
struct KeyExchange {
  uint16_t group = 0;
  void *priv = nullptr;  // BIGNUM (MODP) or EVP_PKEY (ECP)
  Bytes own;             // own public value (MODP: prime length; ECP: x||y)
  Bytes peer;            // peer's public value
  Bytes secret;          // g^xy
  void reset();
};
int32_t kxGenerate(KeyExchange &kx, uint16_t group);
int32_t kxAgree(KeyExchange &kx, const uint8_t *peer, uint32_t len, bool fullPoint);

// Key material of one IKE SA, in the SA's record.
struct Phase1 {
  KeyExchange kx;
  Bytes skeyid, skeyidD, skeyidA;
  Bytes saib;  // initiator's SA payload body
  uint16_t chosenTransform = 0;
};
// Quick Mode key exchange of one exchange slot.
struct Phase2 {
  uint32_t msgId = 0;
  KeyExchange kx;
  Bytes idci, idcr;  // a responder echoes the initiator's identities as received
};
// The key material of `sa` (and of its exchange `x`) in the SA's record, emptied when the slot
// changed hands (or the exchange slot its message). Null, and logged, for an SA or exchange that
// names no slot of the tables: the caller refuses it.
Phase1 *p1(ikeSa *sa);
Phase2 *p2(ikeSa *sa, ikeXchg *x);
void freeAll();

// PRF (HMAC with the negotiated hash) over a list of pieces.
struct Piece {
  const uint8_t *p;
  size_t n;
};
int32_t prf(const ikeHashSuite *h, const uint8_t *key, size_t keyLen,
            std::initializer_list<Piece> pieces, uint8_t *out);
int32_t hashOf(const ikeHashSuite *h, std::initializer_list<Piece> pieces, uint8_t *out);
bool ctEqual(const uint8_t *a, const uint8_t *b, size_t n);

// ---- Generic payloads ------------------------------------------------------------------
int32_t OutGen(ikeMsgContext *ctx, uint8_t type, uint32_t len, const uint8_t *data,
               uint8_t **body = nullptr);
int32_t InGen(ikeMsgContext *ctx, const uint8_t **body, uint32_t *bodyLen);
// The length of the payload at the cursor, which must hold at least `minLen` bytes and fit in
// what remains of the message: ERR_IKE_BAD_LENGTH when the message is too short,
// ERR_IKE_BAD_EXCHANGE when the payload's own length is.
int32_t payloadLength(const ikeMsgContext *ctx, uint16_t minLen, uint16_t *plen);
// Moves the cursor past the payload at it (of `plen` bytes), taking its next-payload type.
void passPayload(ikeMsgContext *ctx, uint16_t plen);
// Length of the payload chain starting at p (walks generic headers until next = 0).
int32_t chainLength(const uint8_t *p, uint32_t avail, uint8_t first, uint32_t *out);
int32_t OutHashGen(ikeMsgContext *ctx, uint8_t **hashBody);
// HASH(1)/HASH(2) over the payloads after the hash payload up to the cursor.
int32_t OutHash12(ikeMsgContext *ctx, uint8_t *hashBody);
int32_t InHash12(ikeMsgContext *ctx);
// A message protected by HASH(1) or HASH(2): the HASH payload first, `body` writes the payloads
// it covers, then the hash is computed over them. Without `withHash` (no keys yet) only body.
template <typename Body>
int32_t OutHashed(ikeMsgContext *ctx, Body body, bool withHash = true) {
  uint8_t *hash = nullptr;
  int32_t s = withHash ? OutHashGen(ctx, &hash) : 0;
  if (s >= 0)
    s = body();
  if (s >= 0 && withHash)
    s = OutHash12(ctx, hash);
  return s;
}
uint32_t msgIdOf(const ikeMsgContext *ctx);

// ---- Attributes --------------------------------------------------------------------------
int32_t OutAttrB(ikeMsgContext *ctx, uint16_t type, uint16_t value);
int32_t OutAttrV(ikeMsgContext *ctx, uint16_t type, uint16_t len, const uint8_t *data);
int32_t OutAttrLife(ikeMsgContext *ctx, uint16_t typeAttr, uint16_t lifeType, uint16_t durAttr,
                    uint32_t value);
// Reads one attribute at *p (n bytes left): basic gives len 0 and v16; TLV gives len and, for
// 4 bytes, v32. Advances p/n.
int32_t InAttrBV(const uint8_t *&p, uint32_t &n, uint16_t *type, uint16_t *len, uint16_t *v16,
                 uint32_t *v32, const uint8_t **value);

// ---- Builders and parsers ------------------------------------------------------------------
int32_t OutSa(ikeMsgContext *ctx);
int32_t InSa(ikeMsgContext *ctx);
int32_t OutKe(ikeMsgContext *ctx);
int32_t InKe(ikeMsgContext *ctx);
int32_t OutNonce(ikeMsgContext *ctx);
int32_t InNonce(ikeMsgContext *ctx);
int32_t OutNatD(ikeMsgContext *ctx);
int32_t InNatD(ikeMsgContext *ctx);
uint8_t natDType(const ikeSa *sa);
uint8_t natOaType(const ikeSa *sa);
int32_t DoKe(ikeMsgContext *ctx);
int32_t DoKe2(ikeMsgContext *ctx);
int32_t OutId(ikeMsgContext *ctx);
int32_t InId(ikeMsgContext *ctx);
// The data length an ID payload of `type` must have (IPv4 and IPv6 addresses, subnets and
// ranges); 0 for a type whose data has no fixed length.
uint32_t idDataLen(uint8_t type);
int32_t OutHash(ikeMsgContext *ctx);
int32_t InHash(ikeMsgContext *ctx);
// Reads the peer's HASH or SIG payload (*body, *blen) and computes into `expected` (64 bytes,
// the caller wipes it) the HASH_I or HASH_R the peer must have authenticated. digestLenOnly:
// a body of another length than the digest is refused before anything is computed.
int32_t InPeerAuth(ikeMsgContext *ctx, bool digestLenOnly, const uint8_t **body, uint32_t *blen,
                   uint8_t *expected);
int32_t InCR(ikeMsgContext *ctx);
int32_t InCert(ikeMsgContext *ctx);
bool UseCert(const ikeSa *sa);
// HASH_I (initiatorHash) or HASH_R of Main Mode, with the negotiated PRF.
int32_t AuthHash(ikeSa *sa, bool initiatorHash, uint8_t *out);
// Signature authentication (src/ike/cert/ikev1_sig.cpp).
int32_t CertOwnId(ikeMsgContext *ctx);
int32_t OutCR(ikeMsgContext *ctx);
int32_t OutCert(ikeMsgContext *ctx);
int32_t OutSig(ikeMsgContext *ctx);
int32_t InSig(ikeMsgContext *ctx);
int32_t OutVid(ikeMsgContext *ctx);
int32_t InVid(ikeMsgContext *ctx);
int32_t OutInfo(ikeMsgContext *ctx);
int32_t InNotify(ikeMsgContext *ctx);
int32_t InDelete(ikeMsgContext *ctx);
int32_t DoOutNotify(ikeMsgContext *ctx, uint16_t type);
int32_t OutInfoInitialContact(ikeMsgContext *ctx);
// RESPONDER-LIFETIME: the lifetimes a responder lowers (computed once per SA) and their notify.
void DoRespLife1(ikeSa *sa);
int32_t OutInfoRespLife1(ikeMsgContext *ctx);
void DoRespLife(ipsecSa *child);
int32_t OutInfoRespLife(ikeMsgContext *ctx);
int32_t OutId2(ikeMsgContext *ctx);
int32_t InId2(ikeMsgContext *ctx);
int32_t OutHash3(ikeMsgContext *ctx);
int32_t InHash3(ikeMsgContext *ctx);
bool NeedNatOa(const ikeSa *sa, const ipsecSa *child);
int32_t OutNatOa(ikeMsgContext *ctx);
int32_t InNatOa(ikeMsgContext *ctx);

// Handlers registered in the state table.
int32_t info_in(ikeMsgContext *ctx);
int32_t info_out(ikeMsgContext *ctx);
int32_t mainI1_out(ikeMsgContext *ctx);
int32_t mainI2_in(ikeMsgContext *ctx);
int32_t mainI2_out(ikeMsgContext *ctx);
int32_t mainI3_in(ikeMsgContext *ctx);
int32_t mainI3_out(ikeMsgContext *ctx);
int32_t mainI4_in(ikeMsgContext *ctx);
int32_t mainR1_in(ikeMsgContext *ctx);
int32_t mainR1_out(ikeMsgContext *ctx);
int32_t mainR2_in(ikeMsgContext *ctx);
int32_t mainR2_out(ikeMsgContext *ctx);
int32_t mainR3_in(ikeMsgContext *ctx);
int32_t mainR3_out(ikeMsgContext *ctx);
int32_t quickI1_out(ikeMsgContext *ctx);
int32_t quickI2_in(ikeMsgContext *ctx);
int32_t quickI2_out(ikeMsgContext *ctx);
int32_t quickI2c_in(ikeMsgContext *ctx);
int32_t raw_out(ikeMsgContext *ctx);
int32_t quickR1_in(ikeMsgContext *ctx);
int32_t quickR1_out(ikeMsgContext *ctx);
int32_t quickR2_in(ikeMsgContext *ctx);
int32_t cfgR1_in(ikeMsgContext *ctx);
int32_t cfgR1_out(ikeMsgContext *ctx);
int32_t cfgR_in(ikeMsgContext *ctx);
int32_t cfgI1_out(ikeMsgContext *ctx);
int32_t cfgI2_in(ikeMsgContext *ctx);

uint16_t baseAuthMethod(uint16_t m);
const char *notifyName(uint16_t type);

}  // namespace ikev1
