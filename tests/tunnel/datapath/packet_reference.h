// IP packets as the offload tests read them, and the Internet checksum in its plain RFC 1071
// form, written apart from the product's so the tests judge its sums instead of repeating them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kova::test::packet {

using Bytes = std::vector<uint8_t>;

// Big-endian 16-bit words, carries folded at the end: the textbook form.
inline uint32_t refSum(const uint8_t *p, size_t n, uint32_t acc = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) acc += (uint32_t{p[i]} << 8) | p[i + 1];
  if (n & 1) acc += uint32_t{p[n - 1]} << 8;
  return acc;
}
inline uint16_t refFold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}

inline uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline bool v4(const Bytes &p) { return p.size() >= 20 && (p[0] >> 4) == 4; }
inline bool v6(const Bytes &p) { return p.size() >= 40 && (p[0] >> 4) == 6; }
inline uint32_t ipLen(const Bytes &p) { return v4(p) ? (p[0] & 0x0f) * 4u : 40u; }
inline uint8_t proto(const Bytes &p) { return v4(p) ? p[9] : p[6]; }
// The length the IP header gives the packet.
inline uint32_t ipTotal(const Bytes &p) { return v4(p) ? be16(&p[2]) : 40u + be16(&p[4]); }
inline uint32_t l4Len(const Bytes &p) { return proto(p) == 6 ? (p[ipLen(p) + 12] >> 4) * 4u : 8u; }

// True for IPv6, which has no header checksum.
inline bool ipv4HeaderValid(const Bytes &p) {
  return !v4(p) || (ipLen(p) >= 20 && ipLen(p) <= p.size() && refFold(refSum(p.data(), ipLen(p))) == 0xffff);
}

// Writes an IPv4 header's checksum (a header longer than the packet is left as it is).
inline void setIpv4HeaderChecksum(Bytes &p) {
  if (!v4(p) || ipLen(p) < 20 || ipLen(p) > p.size()) return;
  p[10] = p[11] = 0;
  const uint16_t c = static_cast<uint16_t>(~refFold(refSum(p.data(), ipLen(p))));
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
}

// The folded sum of the pseudo-header and the transport header and payload (its checksum field
// counted as zero when asked): 0xffff over a packet whose checksum holds.
inline uint16_t l4Sum(const Bytes &p, bool fieldAsZero = false) {
  const uint32_t ip = ipLen(p), l4 = static_cast<uint32_t>(p.size()) - ip;
  uint32_t acc = v4(p) ? refSum(p.data() + 12, 8) : refSum(p.data() + 8, 32);
  acc += proto(p) + (l4 >> 16) + (l4 & 0xffff);
  acc = refSum(p.data() + ip, l4, acc);
  if (fieldAsZero) {
    const uint32_t field = ip + (proto(p) == 6 ? 16 : 6);
    acc += 0xffffu - be16(&p[field]);  // take the field back out: add its complement
  }
  return refFold(acc);
}
inline bool l4ChecksumValid(const Bytes &p) { return l4Sum(p) == 0xffff; }

} // namespace kova::test::packet
