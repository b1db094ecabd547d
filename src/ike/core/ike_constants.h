// Every number the IKE core works with: status codes, protocol values, timing defaults.
#pragma once

#include <cstdint>

#include "kit/common/types.h"

// ---- Kit-wide status codes -------------------------------------------------------------
constexpr int32_t ERR_BAD_ARGUMENT = -6001;

// ---- IKE engine status codes (-8999 .. -8800) ------------------------------------------
constexpr int32_t ERR_IKE_NO_PROPOSAL_KEY = -8814;   // child SA holds no proposal to install
constexpr int32_t ERR_IKE_ESP_ON_IKE_PORT = -8828;   // marked datagram carrying ESP
constexpr int32_t ERR_IKE_ACQUIRE_ADDR = -8800;      // acquire with unusable addresses
constexpr int32_t ERR_IKE_BAD_ARG = -8900;
constexpr int32_t ERR_IKE_BAD_ATTR = -8901;
// The gateway refused our authentication (a wrong preshared key, a rejected identity).
constexpr int32_t ERR_IKE_AUTH_REFUSED = -8902;
constexpr int32_t ERR_IKE_BLOCK_SIZE = -8903;
constexpr int32_t ERR_IKE_BAD_COOKIE = -8906;
constexpr int32_t ERR_IKE_ENCRYPTION_FLAG = -8909;
constexpr int32_t ERR_IKE_BAD_HASH = -8910;
constexpr int32_t ERR_IKE_BAD_LENGTH = -8914;
constexpr int32_t ERR_IKE_BAD_EXCHANGE = -8915;
constexpr int32_t ERR_IKE_BAD_MSGID = -8916;
constexpr int32_t ERR_IKE_BAD_PORT = -8921;
constexpr int32_t ERR_IKE_IS_IKEV2 = -8924;
constexpr int32_t ERR_IKE2_BAD_TRANSFORM_TYPE = -8927;
constexpr int32_t ERR_IKE_BAD_VERSION = -8928;
constexpr int32_t ERR_IKE_UNSUPPORTED_EXCHANGE = -8929;
constexpr int32_t ERR_IKE_BUFFER_TOO_SMALL = -8940;
constexpr int32_t ERR_IKE_NO_CALLBACK = -8941;
constexpr int32_t ERR_IKE_BAD_EVENT = -8942;
constexpr int32_t ERR_IKE_EVENT_QUEUE_FULL = -8943;
constexpr int32_t ERR_IKE_SA_GONE = -8944;
constexpr int32_t ERR_IKE_NO_SLOT = -8945;
constexpr int32_t ERR_IKE_NO_CERT_CHAIN = -8946;
constexpr int32_t ERR_IKE_NO_PSK = -8948;
constexpr int32_t ERR_IKE_TIMEOUT = -8949;
constexpr int32_t ERR_IKE_FRAG_STATE = -8953;
constexpr int32_t ERR_IKE_FRAG_NULL = -8954;
constexpr int32_t ERR_IKE_FRAG_LENGTH = -8955;
constexpr int32_t ERR_IKE_FRAG_NOT_ALLOWED = -8956;
constexpr int32_t ERR_IKE_FRAG_ARG = -8957;
constexpr int32_t ERR_IKE_FRAG_NO_SA = -8958;
constexpr int32_t ERR_IKE_FRAG_MISSING = -8959;
constexpr int32_t ERR_IKE_NO_INTEG = -8961;
constexpr int32_t ERR_IKE_NO_AUTH_METHOD = -8962;
constexpr int32_t ERR_IKE_NO_GROUP = -8963;
constexpr int32_t ERR_IKE_NO_CIPHER = -8965;
constexpr int32_t ERR_IKE_NO_HASH = -8967;
constexpr int32_t ERR_IKE_BAD_KEY_SIZE = -8968;
constexpr int32_t ERR_IKE2_NO_PRF = -8969;
constexpr int32_t ERR_IKE_NO_EAP = -8970;
constexpr int32_t ERR_IKE_SA_PRESENT = -8973;
constexpr int32_t STATUS_IKE_IDLE_EVICT = -8974;
constexpr int32_t STATUS_IKE_INITIAL_CONTACT = -8975;
constexpr int32_t STATUS_IKE_LIFETIME_KBYTES = -8976;
constexpr int32_t STATUS_IKE_LIFETIME_REAUTH = -8977;
constexpr int32_t STATUS_IKE_LIFETIME_SECS = -8978;
constexpr int32_t STATUS_IKE_ADDRESS_CHANGE = -8979;
constexpr int32_t STATUS_IKE_PENDING = -8980;
constexpr int32_t STATUS_IKE_REKEY = -8981;
constexpr int32_t STATUS_IKE_MAX_SESSION = -8984;

// ---- Engine tables and timing -----------------------------------------------------------
constexpr int kIkeSaSlots = 8;
constexpr int kIkeXchgSlots = 8;
constexpr int kIkeEventSlots = 2;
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
constexpr uint32_t kIkeReassembledMax = 65535;      // cap on a reassembled message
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

// ---- IKEv1 states that the core itself reasons about --------------------------------------
constexpr uint8_t IKE_STATE_INFO = 0;
constexpr uint8_t IKE_STATE_MAIN_I1 = 1;
constexpr uint8_t IKE_STATE_MAIN_I_DONE = 5;
constexpr uint8_t IKE_STATE_MAIN_R1 = 6;
constexpr uint8_t IKE_STATE_MAIN_R2 = 7;
constexpr uint8_t IKE_STATE_MAIN_R3 = 8;
constexpr uint8_t IKE_STATE_MAIN_R_DONE = 9;
constexpr uint8_t IKE_STATE_QUICK_I1 = 10;
constexpr uint8_t IKE_STATE_QUICK_I2 = 11;
constexpr uint8_t IKE_STATE_QUICK_I2C = 12;
constexpr uint8_t IKE_STATE_QUICK_I_DONE = 13;
constexpr uint8_t IKE_STATE_QUICK_R1 = 14;
constexpr uint8_t IKE_STATE_QUICK_R2 = 15;
constexpr uint8_t IKE_STATE_QUICK_R_DONE = 16;
constexpr uint8_t IKE_STATE_RAW = 17;
constexpr uint8_t IKE_STATE_CFG_R1 = 18;
constexpr uint8_t IKE_STATE_CFG_R = 19;
constexpr uint8_t IKE_STATE_CFG_I1 = 20;
constexpr uint8_t IKE_STATE_CFG_I2 = 21;
constexpr uint8_t IKE_STATE_CFG_I_DONE = 22;
constexpr uint8_t IKE_STATE_CFG_XAUTH_END = 23;
constexpr uint8_t IKE_STATE_CFG_R_DONE = 24;
constexpr int kIkeStateCount = 25;

// ---- Status callback categories -----------------------------------------------------------
enum ikeStatusCategory : int32_t {
  IKE_STATUS_CAT_CFG = 0,
  IKE_STATUS_CAT_CHILD = 1,
  IKE_STATUS_CAT_XCHG2 = 2,
  IKE_STATUS_CAT_IKESA = 3,
};
