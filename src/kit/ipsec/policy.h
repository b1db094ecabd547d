// Security-policy records and the script parser behind IPSEC_ParseScript.
#pragma once

#include <cstdint>
#include <string_view>

#include "kit/ipsec/ipsec.h"

namespace kova::kit::ipsec {

enum : uint8_t { kDirIn = 1, kDirOut = 2 };
enum : uint8_t { kActionIpsec = 0, kActionDrop = 1, kActionBypass = 2 };

struct AddrRange {
  bool any = true;
  uint16_t family = 0;
  uint8_t lo[16] = {};  // network byte order
  uint8_t hi[16] = {};
};

struct Policy {
  ipsecPolicyInfo info{};
  uint8_t dirs = kDirIn | kDirOut;
  AddrRange local, remote;
};

// Parses one script; false when it is not understood (out untouched in part).
bool parsePolicyScript(std::string_view script, Policy &out);

// Fields of an IP packet that selectors look at.
struct PacketKey {
  uint16_t family = 0;  // 2 or 30
  uint8_t src[16] = {}, dst[16] = {};
  uint8_t proto = 0;
  uint16_t srcPort = 0, dstPort = 0;  // host byte order, 0 when none
};

// Reads the selector fields of an IPv4 or IPv6 packet; false when the header is malformed.
bool readPacketKey(const uint8_t *pkt, uint32_t len, PacketKey &key, uint32_t *ipTotalLen);

bool policyMatches(const Policy &p, const PacketKey &k, uint8_t dir);

bool inRange(const AddrRange &r, uint16_t family, const uint8_t *addr);

// Conversions between the kit record and raw network-order bytes.
void addrToBytes(const vsk_ipaddr &a, uint8_t out[16]);
vsk_ipaddr bytesToAddr(uint16_t family, const uint8_t *bytes);
bool addrIsZero(const vsk_ipaddr &a);
// Unlike VSK_ipaddrEqual, two records of one family that is neither IPv4 nor IPv6 (no address)
// are equal.
bool addrEqual(const vsk_ipaddr &a, const vsk_ipaddr &b);

} // namespace kova::kit::ipsec
