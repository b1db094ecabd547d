// Every number the IKE core works with: status codes, protocol values, timing defaults.
#pragma once

#include <cstdint>

#include "kit/common/types.h"

// ---- Kit-wide status codes -------------------------------------------------------------
constexpr int32_t ERR_BAD_ARGUMENT = -6001;

// ---- IKE engine status codes (-8999 .. -8800) ------------------------------------------
// The one list both engines, the certificate layer and the tunnel's error table take them
// from; the values are stored and logged, so they never change.
// The range as a whole (the kit IPsec layer's codes, kit/ipsec/ipsec.h, lie within it too).
constexpr int32_t kIkeStatusLowest = -8999, kIkeStatusHighest = -8800;
constexpr int32_t ERR_IKE_NO_PROPOSAL_KEY = -8814;   // child SA holds no proposal to install
constexpr int32_t ERR_IKE_ESP_ON_IKE_PORT = -8828;   // marked datagram carrying ESP
constexpr int32_t ERR_IKE_ACQUIRE_ADDR = -8800;      // acquire with unusable addresses
// A missing or unusable argument, event, SA, record or output: nothing done.
constexpr int32_t ERR_IKE_BAD_ARG = -8900;
constexpr int32_t ERR_IKE_BAD_ATTR = -8901;
// The gateway refused our authentication (a wrong preshared key, a rejected identity).
constexpr int32_t ERR_IKE_AUTH_REFUSED = -8902;
constexpr int32_t ERR_IKE_BLOCK_SIZE = -8903;
// A certificate payload or certificate unusable: count, kind, key, or not the peer's.
constexpr int32_t ERR_IKE_BAD_CERT = -8904;
constexpr int32_t ERR_IKE_CERT_ENCODING = -8905;
constexpr int32_t ERR_IKE_BAD_COOKIE = -8906;        // SPI (cookie) empty or naming no SA
constexpr int32_t ERR_IKE_BAD_COOKIE2 = -8907;       // COOKIE2 of a size outside 8..64
constexpr int32_t ERR_IKE_BAD_CFG = -8908;           // configuration payload or exchange
// A payload that must travel encrypted came in the clear, or the header's flag is wrong.
constexpr int32_t ERR_IKE_ENCRYPTION_FLAG = -8909;
constexpr int32_t ERR_IKE_BAD_HASH = -8910;
constexpr int32_t ERR_IKE_BAD_ID = -8911;            // the peer's ID, or its match with the leaf
// Traffic selectors (IKEv2), the client IDs of Quick Mode (IKEv1).
constexpr int32_t ERR_IKE_BAD_TS = -8912;
constexpr int32_t ERR_IKE_BAD_KE = -8913;
constexpr int32_t ERR_IKE_BAD_LENGTH = -8914;
// A malformed message: an exchange type, payload chain or field the rules do not allow.
constexpr int32_t ERR_IKE_BAD_EXCHANGE = -8915;
constexpr int32_t ERR_IKE_BAD_MSGID = -8916;
// NAT detection notification twice, or missing in an address update.
constexpr int32_t ERR_IKE2_NAT_DETECTION = -8917;
constexpr int32_t ERR_IKE_NO_NONCE = -8918;
constexpr int32_t ERR_IKE2_COOKIE_MISMATCH = -8919;  // the COOKIE notification is not ours
constexpr int32_t ERR_IKE_PAYLOAD_ORDER = -8920;
// Not on the port the NAT needs (4500), or a port the message may not come from.
constexpr int32_t ERR_IKE_BAD_PORT = -8921;
constexpr int32_t ERR_IKE_BAD_PROPOSAL_NUM = -8922;
constexpr int32_t ERR_IKE_BAD_PROTOCOL = -8923;
// No SA where one must be: the SA payload missing, or the IKEv1 SA asked for is IKEv2's.
constexpr int32_t ERR_IKE_NO_SA = -8924;
constexpr int32_t ERR_IKE_BAD_SIGNATURE = -8925;
constexpr int32_t ERR_IKE_BAD_SPI_SIZE = -8926;
constexpr int32_t ERR_IKE_BAD_TRANSFORM = -8927;
constexpr int32_t ERR_IKE_BAD_VERSION = -8928;
// An exchange this side does not take, or not in the SA's present state.
constexpr int32_t ERR_IKE_UNSUPPORTED_EXCHANGE = -8929;
constexpr int32_t ERR_IKE_BUFFER_TOO_SMALL = -8940;
constexpr int32_t ERR_IKE_NO_CALLBACK = -8941;
constexpr int32_t ERR_IKE_BAD_EVENT = -8942;
constexpr int32_t ERR_IKE_EVENT_QUEUE_FULL = -8943;
constexpr int32_t ERR_IKE_SA_GONE = -8944;
constexpr int32_t ERR_IKE_NO_SLOT = -8945;
// No certificate or chain to use: ours not configured, none received, or a cached peer's
// past its certificate's end.
constexpr int32_t ERR_IKE_NO_CERT_CHAIN = -8946;
constexpr int32_t ERR_IKE_NOTIFY_ERROR = -8947;      // the gateway answered with an error notification
constexpr int32_t ERR_IKE_NO_PSK = -8948;
constexpr int32_t ERR_IKE_TIMEOUT = -8949;
constexpr int32_t ERR_IKE_XAUTH_FAILED = -8952;
constexpr int32_t ERR_IKE_FRAG_STATE = -8953;
constexpr int32_t ERR_IKE_FRAG_NULL = -8954;
constexpr int32_t ERR_IKE_FRAG_LENGTH = -8955;
constexpr int32_t ERR_IKE_FRAG_NOT_ALLOWED = -8956;
constexpr int32_t ERR_IKE_FRAG_ARG = -8957;
constexpr int32_t ERR_IKE_FRAG_NO_SA = -8958;
constexpr int32_t ERR_IKE_FRAG_MISSING = -8959;
constexpr int32_t ERR_IKE_NO_PROPOSAL_CHOSEN = -8960;
constexpr int32_t ERR_IKE_NO_INTEG = -8961;
constexpr int32_t ERR_IKE_NO_AUTH_METHOD = -8962;
constexpr int32_t ERR_IKE_NO_GROUP = -8963;
constexpr int32_t ERR_IKE_NO_ENCAP = -8964;          // no encapsulation mode we take
constexpr int32_t ERR_IKE_NO_CIPHER = -8965;
constexpr int32_t ERR_IKE_NO_HASH = -8967;
constexpr int32_t ERR_IKE_BAD_KEY_SIZE = -8968;
constexpr int32_t ERR_IKE2_NO_PRF = -8969;
constexpr int32_t ERR_IKE_NO_EAP = -8970;
constexpr int32_t STATUS_IKE_DELETED_BY_PEER = -8972;
constexpr int32_t ERR_IKE_SA_PRESENT = -8973;
constexpr int32_t STATUS_IKE_IDLE_EVICT = -8974;
constexpr int32_t STATUS_IKE_INITIAL_CONTACT = -8975;
constexpr int32_t STATUS_IKE_LIFETIME_KBYTES = -8976;
constexpr int32_t STATUS_IKE_LIFETIME_REAUTH = -8977;
constexpr int32_t STATUS_IKE_LIFETIME_SECS = -8978;
constexpr int32_t STATUS_IKE_ADDRESS_CHANGE = -8979;
constexpr int32_t STATUS_IKE_PENDING = -8980;        // result pending: never the end of a connection
constexpr int32_t STATUS_IKE_REKEY = -8981;
// The gateway's session limit: its EAP Failure with the limit's vendor ID (IKEv2), its
// vendor ID beside the configuration (IKEv1).
constexpr int32_t STATUS_IKE2_SESSION_LIMIT = -8983;
constexpr int32_t STATUS_IKE_MAX_SESSION = -8984;
// The profile asks for a PPK and the gateway did not announce USE_PPK.
constexpr int32_t ERR_IKE2_PPK_REQUIRED = -8985;
// A PPK identity that cannot be sent (empty, or longer than its length octet can say).
constexpr int32_t ERR_IKE2_PPK_IDENTITY = -8986;

// ---- Engine tables and timing -----------------------------------------------------------
constexpr int kIkeSaSlots = 8;
constexpr int kIkeXchgSlots = 8;
constexpr int kIkeEventSlots = 2;
constexpr int kIkeChildSpiSlots = 8;  // installed IKEv1 children remembered per IKE SA
// A gateway's IKEv1 rekey keeps the old child until its lifetime ends; ours goes this long after
// its successor is in (ESP still on the way on it is taken meanwhile).
constexpr uint64_t kIkeReplacedChildGraceMs = 5000;
constexpr int kIkeMaxGroups = 32;
constexpr int kIkeMaxPskBytes = 256;
constexpr int kIkeMaxHostChain = 8;
constexpr uint64_t kIkeIdleEvictMs = 600000;        // an SA silent this long may be evicted
constexpr uint64_t kIkeEventHoldMs = 10000;         // held/finished event entries live this much longer
constexpr uint64_t kIkeFragReassemblyMs = 70000;    // incomplete fragment sets are dropped after this
constexpr uint64_t kIkeDpdBackoffCapMs = 1800000;   // longest spacing of repeated R-U-THERE
constexpr uint32_t kIkeLifetimeCapSecs = 4294967;   // seconds that still fit 32-bit milliseconds
constexpr uint32_t kIkeDefaultChildLifeSecs = 28800;
constexpr uint32_t kIkeFragMaxSize = 1264;          // largest fragment message (without marker)
// Every datagram of ours fits this, IP header included: IKE runs before any path MTU is
// learnt, and every IPv6 path (and nearly every IPv4 one) carries it.
constexpr uint32_t kIkePathMtuFloor = 1280;
constexpr uint32_t kIkeReassembledMax = 65535;      // cap on a reassembled message
// Fragments carry no protection: pieces under other fragment ids are collected beside the set
// in progress (a few sets, and this many bytes in all), not in its place.
constexpr int kIkeFragSets = 8;
constexpr uint32_t kIkeFragSetsBytes = 2 * kIkeReassembledMax;
constexpr uint32_t kIsakmpHeaderLen = 28;
constexpr uint32_t kIkeFragHeaderLen = 36;          // ISAKMP header + fragment payload header
constexpr uint32_t kIkeEventLen = 216;
constexpr uint16_t kIkePort = 500;
constexpr uint16_t kIkeNattPort = 4500;

// ---- ISAKMP ------------------------------------------------------------------------------
constexpr uint8_t ISAKMP_VERSION_1 = 0x10;
constexpr uint8_t ISAKMP_FLAG_ENC = 0x01;
constexpr uint8_t ISAKMP_FLAG_COMMIT = 0x02;
constexpr uint8_t ISAKMP_XCHG_BASE = 1;
constexpr uint8_t ISAKMP_XCHG_IDPROT = 2;
constexpr uint8_t ISAKMP_XCHG_AUTH_ONLY = 3;
constexpr uint8_t ISAKMP_XCHG_AGGRESSIVE = 4;
constexpr uint8_t ISAKMP_XCHG_INFO = 5;
constexpr uint8_t ISAKMP_XCHG_TRANSACTION = 6;
constexpr uint8_t ISAKMP_XCHG_QUICK = 32;
constexpr uint8_t ISAKMP_NP_ID = 5;
constexpr uint8_t ISAKMP_NP_FRAGMENT = 132;
constexpr uint16_t ISAKMP_NOTIFY_R_U_THERE = 36136;
constexpr uint16_t ISAKMP_NOTIFY_TUNNEL_UPDATE = 37001;

// ---- IKEv1 states ---------------------------------------------------------------------------
// A negotiation's state is the step it is at: the message it handles next (its in handler) and
// the one it builds then (its out handler). Sending moves it on (IKE_v1StateAfterSend); a
// retransmission steps back to the state whose message goes again (IKE_v1StateToResend). Each
// exchange, the initiator's road beside the responder's:
//
//   Main Mode    initiator  MAIN_I1 -1-> MAIN_I2 -3-> MAIN_I3 -5-> MAIN_I4 (6 in) -> MAIN_I_DONE
//                responder  (1 in) MAIN_R1 -2-> MAIN_R2 -4-> MAIN_R3 -6-> MAIN_R_DONE
//   Quick Mode   initiator  QUICK_I1 -1-> QUICK_I2 -3-> QUICK_I2C (CONNECTED in) -> QUICK_I_DONE
//                responder  (1 in) QUICK_R1 -2-> QUICK_R2 (3 in) -> QUICK_R_DONE
//   Transaction  initiator  CFG_I1 -request-> CFG_I2 (reply in) -> CFG_I_DONE
//                responder  (request in) CFG_R1 -reply-> CFG_R (a further request goes back to
//                           CFG_R1); an XAuth result in: CFG_XAUTH_END -> CFG_R_DONE
//   INFO and RAW carry one message each and keep no state.
enum IkeV1State : uint8_t {
  IKE_STATE_INFO = 0,
  IKE_STATE_MAIN_I1 = 1,
  IKE_STATE_MAIN_I2 = 2,
  IKE_STATE_MAIN_I3 = 3,
  IKE_STATE_MAIN_I4 = 4,
  IKE_STATE_MAIN_I_DONE = 5,
  IKE_STATE_MAIN_R1 = 6,
  IKE_STATE_MAIN_R2 = 7,
  IKE_STATE_MAIN_R3 = 8,
  IKE_STATE_MAIN_R_DONE = 9,
  IKE_STATE_QUICK_I1 = 10,
  IKE_STATE_QUICK_I2 = 11,
  IKE_STATE_QUICK_I2C = 12,
  IKE_STATE_QUICK_I_DONE = 13,
  IKE_STATE_QUICK_R1 = 14,
  IKE_STATE_QUICK_R2 = 15,
  IKE_STATE_QUICK_R_DONE = 16,
  IKE_STATE_RAW = 17,
  IKE_STATE_CFG_R1 = 18,
  IKE_STATE_CFG_R = 19,
  IKE_STATE_CFG_I1 = 20,
  IKE_STATE_CFG_I2 = 21,
  IKE_STATE_CFG_I_DONE = 22,
  IKE_STATE_CFG_XAUTH_END = 23,
  IKE_STATE_CFG_R_DONE = 24,
};

// The state after this state's message (or, for a state that only receives, its input) is done.
// INFO, RAW and the finished states stay where they are.
static constexpr IkeV1State IKE_v1StateAfterSend(IkeV1State s) {
  switch (s) {
  case IKE_STATE_MAIN_I1: return IKE_STATE_MAIN_I2;
  case IKE_STATE_MAIN_I2: return IKE_STATE_MAIN_I3;
  case IKE_STATE_MAIN_I3: return IKE_STATE_MAIN_I4;
  case IKE_STATE_MAIN_I4: return IKE_STATE_MAIN_I_DONE;
  case IKE_STATE_MAIN_R1: return IKE_STATE_MAIN_R2;
  case IKE_STATE_MAIN_R2: return IKE_STATE_MAIN_R3;
  case IKE_STATE_MAIN_R3: return IKE_STATE_MAIN_R_DONE;
  case IKE_STATE_QUICK_I1: return IKE_STATE_QUICK_I2;
  case IKE_STATE_QUICK_I2: return IKE_STATE_QUICK_I2C;
  case IKE_STATE_QUICK_I2C: return IKE_STATE_QUICK_I_DONE;
  case IKE_STATE_QUICK_R1: return IKE_STATE_QUICK_R2;
  case IKE_STATE_QUICK_R2: return IKE_STATE_QUICK_R_DONE;
  case IKE_STATE_CFG_R1: return IKE_STATE_CFG_R;
  case IKE_STATE_CFG_I1: return IKE_STATE_CFG_I2;
  case IKE_STATE_CFG_I2: return IKE_STATE_CFG_I_DONE;
  case IKE_STATE_CFG_XAUTH_END: return IKE_STATE_CFG_R_DONE;
  default: return s;
  }
}

// The state whose message a retransmission sends again (the one before on the same road); a
// state with nothing of its own sent yet gives itself.
static constexpr IkeV1State IKE_v1StateToResend(IkeV1State s) {
  switch (s) {
  case IKE_STATE_MAIN_I2: return IKE_STATE_MAIN_I1;
  case IKE_STATE_MAIN_I3: return IKE_STATE_MAIN_I2;
  case IKE_STATE_MAIN_I4: return IKE_STATE_MAIN_I3;
  case IKE_STATE_MAIN_I_DONE: return IKE_STATE_MAIN_I4;
  case IKE_STATE_MAIN_R2: return IKE_STATE_MAIN_R1;
  case IKE_STATE_MAIN_R3: return IKE_STATE_MAIN_R2;
  case IKE_STATE_MAIN_R_DONE: return IKE_STATE_MAIN_R3;
  case IKE_STATE_QUICK_I2: return IKE_STATE_QUICK_I1;
  case IKE_STATE_QUICK_I2C: return IKE_STATE_QUICK_I2;
  case IKE_STATE_QUICK_I_DONE: return IKE_STATE_QUICK_I2C;
  case IKE_STATE_QUICK_R2: return IKE_STATE_QUICK_R1;
  case IKE_STATE_QUICK_R_DONE: return IKE_STATE_QUICK_R2;
  case IKE_STATE_CFG_R: return IKE_STATE_CFG_R1;
  case IKE_STATE_CFG_I2: return IKE_STATE_CFG_I1;
  case IKE_STATE_CFG_I_DONE: return IKE_STATE_CFG_I2;
  case IKE_STATE_CFG_R_DONE: return IKE_STATE_CFG_XAUTH_END;
  default: return s;
  }
}

static constexpr bool IKE_v1IsPhase1State(IkeV1State s) { return s >= IKE_STATE_MAIN_I1 && s <= IKE_STATE_MAIN_R_DONE; }
static constexpr bool IKE_v1IsQuickState(IkeV1State s) { return s >= IKE_STATE_QUICK_I1 && s <= IKE_STATE_QUICK_R_DONE; }
constexpr int kIkeStateCount = 25;

// ---- Status callback categories -----------------------------------------------------------
enum ikeStatusCategory : int32_t {
  IKE_STATUS_CAT_CFG = 0,
  IKE_STATUS_CAT_CHILD = 1,
  IKE_STATUS_CAT_XCHG2 = 2,
  IKE_STATUS_CAT_IKESA = 3,
};
