/*
 * Turns policy text into selector ranges and actions, and matches packets against them. A script
 * is split into tokens and parsed into a policy whose ranges are kept as low and high bounds in
 * network byte order. On the packet side, the addresses, protocol and ports are read into a key,
 * which is then tested against a policy for one direction. Since both sides use the same byte
 * order, a plain byte comparison decides whether an address is in range.
 */
#include "kit/ipsec/policy.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

namespace kova::kit::ipsec {

// IPv4 is held as a number and written most significant byte first, so 0x0A000001 becomes 10, 0,
// 0, 1 and twelve zero bytes. An address of neither family gives sixteen zeros.
void addrToBytes(const vsk_ipaddr &a, uint8_t out[16]) {
  std::memset(out, 0, 16);
  if (a.family == VSK_AF_INET) {
    const uint32_t v = a.addr.v4;
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
  } else if (a.family == VSK_AF_INET6) {
    std::memcpy(out, a.addr.v6, 16);
  }
}

// The inverse of addrToBytes. Four bytes are read for IPv4 and sixteen for any other family value,
// so the buffer must be that long.
vsk_ipaddr bytesToAddr(uint16_t family, const uint8_t *b) {
  vsk_ipaddr a{};
  a.family = family;
  if (family == VSK_AF_INET)
    a.addr.v4 = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  else
    std::memcpy(a.addr.v6, b, 16);
  return a;
}

// An address with neither family set counts as zero, which lets callers treat an unset selector
// bound like an all-zero one.
bool addrIsZero(const vsk_ipaddr &a) {
  if (a.family == VSK_AF_INET) return a.addr.v4 == 0;
  if (a.family == VSK_AF_INET6) {
    for (uint8_t c : a.addr.v6)
      if (c != 0) return false;
    return true;
  }
  return true;
}

bool addrEqual(const vsk_ipaddr &a, const vsk_ipaddr &b) {
  if (a.family != b.family) return false;
  if (a.family == VSK_AF_INET) return a.addr.v4 == b.addr.v4;
  if (a.family == VSK_AF_INET6) return std::memcmp(a.addr.v6, b.addr.v6, 16) == 0;
  return true;
}

namespace {

// A brace is a token of its own even without spaces around it: "{dir out}drop{}" gives seven
// tokens. The tokens are views into the script, so its text must outlive them. No token is ever
// empty, which frees the empty view to mean the end of input.
std::vector<std::string_view> tokenize(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '{' || c == '}') {
      out.push_back(s.substr(i, 1));
      ++i;
    } else {
      size_t j = i;
      while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n' && s[j] != '\r' && s[j] != '{' &&
             s[j] != '}')
        ++j;
      out.push_back(s.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

// The whole token must be digits: "12x", a sign or an overflowing number fails. On failure v may
// already hold the parsed number, so callers use it only after true.
bool parseUint(std::string_view t, uint64_t max, uint64_t &v) {
  if (t.empty()) return false;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && p == t.data() + t.size() && v <= max;
}

// "A" or "A/n"; an all-zero address without a prefix means any.
bool parseRange(std::string_view t, AddrRange &r) {
  std::string_view addr = t;
  int prefix = -1;
  if (auto slash = t.find('/'); slash != std::string_view::npos) {
    uint64_t n = 0;
    if (!parseUint(t.substr(slash + 1), 128, n)) return false;
    prefix = static_cast<int>(n);
    addr = t.substr(0, slash);
  }
  if (addr.size() > 63) return false;
  // inet_pton needs a terminated string, which a view into the script is not.
  std::string text(addr);
  uint8_t bytes[16] = {};
  uint16_t family = 0;
  int bits = 0;
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    family = VSK_AF_INET;
    bits = 32;
  } else if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    family = VSK_AF_INET6;
    bits = 128;
  } else {
    return false;
  }
  // The prefix was read before the family was known, with 128 as its limit, so an IPv4 address
  // with /64 is caught here.
  if (prefix > bits) return false;
  bool zero = true;
  for (int i = 0; i < bits / 8; ++i)
    if (bytes[i] != 0) zero = false;
  // The result is first touched here, after the last check that can fail, so a refused token
  // leaves the caller's range as it was.
  r = AddrRange{};
  r.family = family;
  if (prefix < 0) {
    if (zero) return true;  // any address of this family
    prefix = bits;
  }
  r.any = false;
  for (int i = 0; i < 16; ++i) {
    const int keep = prefix - i * 8;
    const uint8_t mask = keep >= 8 ? 0xff : keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
    r.lo[i] = bytes[i] & mask;
    r.hi[i] = static_cast<uint8_t>(bytes[i] | ~mask);
    // IPv4 fills only the first four bytes; without this the rest of hi would be 0xff.
    if (i >= bits / 8) r.lo[i] = r.hi[i] = 0;
  }
  return true;
}

// A tunnel end is a single host, so a prefix is refused. A nonzero address then gets the full
// prefix length, which makes the low bound the address itself.
bool parseTunnelAddr(std::string_view t, vsk_ipaddr &a) {
  AddrRange r;
  if (t.find('/') != std::string_view::npos || !parseRange(t, r)) return false;
  a = bytesToAddr(r.family, r.lo);
  return true;
}

// Only the gcm names set the kind here; the parser settles it from the cipher number once the
// block has been read.
bool cipherByName(std::string_view n, uint8_t &kind, uint8_t &cipher) {
  if (n == "any") { cipher = 0; return true; }
  if (n == "gcm" || n == "aes-gcm") { cipher = 6; kind = 1; return true; }
  if (n == "aes" || n == "aes-cbc") { cipher = 4; return true; }
  if (n == "aes-ctr" || n == "ctr") { cipher = 5; return true; }
  if (n == "3des") { cipher = 2; return true; }
  return false;
}

// Several spellings share a number, and an unknown name leaves auth untouched.
bool authByName(std::string_view n, uint8_t &auth) {
  static const struct { const char *name; uint8_t num; } kAuth[] = {
      {"any", 0}, {"md5", 1}, {"sha1", 2}, {"sha256", 4}, {"sha2-256", 4},
      {"sha384", 5}, {"sha2-384", 5}, {"sha512", 6}, {"sha2-512", 6}};
  for (const auto &a : kAuth)
    if (n == a.name) { auth = a.num; return true; }
  return false;
}

} // namespace

bool parsePolicyScript(std::string_view script, Policy &out) {
  const auto tok = tokenize(script);
  size_t i = 0;
  auto next = [&]() -> std::string_view { return i < tok.size() ? tok[i++] : std::string_view{}; };
  if (next() != "{") return false;
  Policy p;
  // Held aside until the block closes, because dir may follow the addresses and decides which of
  // them is local.
  AddrRange saddr, daddr;
  bool haveSD = false, haveLR = false;
  int dir = 0;  // 0 none, 1 in, 2 out, 3 in_mirrored, 4 out_mirrored
  for (;;) {
    const auto key = next();
    if (key.empty()) return false;
    if (key == "}") break;
    const auto val = next();
    if (val.empty() || val == "{" || val == "}") return false;
    uint64_t n = 0;
    if (key == "laddr") { if (!parseRange(val, p.local)) return false; haveLR = true; }
    else if (key == "raddr") { if (!parseRange(val, p.remote)) return false; haveLR = true; }
    else if (key == "saddr") { if (!parseRange(val, saddr)) return false; haveSD = true; }
    else if (key == "daddr") { if (!parseRange(val, daddr)) return false; haveSD = true; }
    else if (key == "proto" || key == "ulp") { if (!parseUint(val, 255, n)) return false; p.info.selProto = static_cast<uint8_t>(n); }
    else if (key == "lport" || key == "sport") { if (!parseUint(val, 65535, n)) return false; p.info.localPort = static_cast<uint16_t>(n); }
    else if (key == "rport" || key == "dport") { if (!parseUint(val, 65535, n)) return false; p.info.remotePort = static_cast<uint16_t>(n); }
    else if (key == "dir") {
      if (val == "in") dir = 1;
      else if (val == "out") dir = 2;
      else if (val == "in_mirrored") dir = 3;
      else if (val == "out_mirrored") dir = 4;
      else if (val == "both") dir = 0;
      else return false;
    } else {
      return false;
    }
  }
  // Both pairs fill the same two ranges from different points of view, so a script must keep to
  // one of them.
  if (haveSD && haveLR) return false;
  if (haveSD) {
    // Written from the point of view of one direction: for inbound traffic the source is remote.
    const bool inbound = dir == 1 || dir == 3;
    p.remote = inbound ? saddr : daddr;
    p.local = inbound ? daddr : saddr;
    // Plain in or out limits the policy to that direction. The mirrored forms, and a pair without
    // a dir, cover both.
    if (dir == 1) p.dirs = kDirIn;
    else if (dir == 2 || dir == 0) p.dirs = dir == 2 ? kDirOut : (kDirIn | kDirOut);
    else p.dirs = kDirIn | kDirOut;
  } else if (dir == 1 || dir == 2) {
    p.dirs = dir == 1 ? kDirIn : kDirOut;
  }
  const auto action = next();
  if (action == "ipsec") p.info.action = kActionIpsec;
  else if (action == "drop" || action == "discard") p.info.action = kActionDrop;
  else if (action == "bypass" || action == "pass" || action == "permit") p.info.action = kActionBypass;
  else return false;
  if (next() != "{") return false;
  uint8_t kind = 2, cipher = 0, auth = 0;
  bool sawEncr = false, sawAuth = false;
  for (;;) {
    const auto key = next();
    if (key.empty()) return false;
    if (key == "}") break;
    const auto val = next();
    if (val.empty() || val == "{" || val == "}") return false;
    uint64_t n = 0;
    if (key == "tladdr") { if (!parseTunnelAddr(val, p.info.tunnelLocal)) return false; }
    else if (key == "traddr") { if (!parseTunnelAddr(val, p.info.tunnelRemote)) return false; }
    else if (key == "encr_algs") { if (!cipherByName(val, kind, cipher)) return false; sawEncr = true; }
    else if (key == "encr_auth_algs" || key == "auth_algs") { if (!authByName(val, auth)) return false; sawAuth = true; }
    else if (key == "life_secs") { if (!parseUint(val, UINT32_MAX, n)) return false; p.info.lifeSecs = static_cast<uint32_t>(n); }
    else if (key == "life_kbytes") { if (!parseUint(val, UINT32_MAX, n)) return false; p.info.lifeBytes = n * 1024; }
    else return false;
  }
  // One script holds one rule: anything behind the closing brace fails it.
  if (i != tok.size()) return false;
  if (p.info.action != kActionIpsec && (sawEncr || sawAuth)) return false;
  if (p.info.action == kActionIpsec) {
    p.info.mode = IPSEC_MODE_TUNNEL;
    p.info.numProtos = 1;
    if (cipher == 6) {
      // An explicit "any" is number 0 and passes; a named algorithm beside gcm does not.
      if (sawAuth && auth != 0) return false;  // combined mode carries its own integrity
      kind = 1;
    } else {
      kind = 2;
    }
    p.info.protos[0] = ipsecProtoSpec{kind, auth, cipher, 0, 0};
    // The selectors the key manager negotiates for this policy: its own ranges, "any" as the
    // whole range of the family.
    const uint16_t fam = p.local.family ? p.local.family : (p.remote.family ? p.remote.family : static_cast<uint16_t>(VSK_AF_INET));
    auto fill = [fam](const AddrRange &r, vsk_ipaddr &lo, vsk_ipaddr &hi) {
      uint8_t a[16] = {}, b[16];
      std::memset(b, 0xFF, sizeof b);
      lo = bytesToAddr(fam, r.any ? a : r.lo);
      hi = bytesToAddr(fam, r.any ? b : r.hi);
    };
    fill(p.local, p.info.localStart, p.info.localEnd);
    fill(p.remote, p.info.remoteStart, p.info.remoteEnd);
  }
  // A selector given only by family-less "any" takes the family of whichever side names one.
  out = p;
  return true;
}

// Family 0 in the range accepts either family. Bounds are inclusive, and IPv4 compares only the
// first four bytes.
bool inRange(const AddrRange &r, uint16_t family, const uint8_t *addr) {
  if (r.family != 0 && r.family != family) return false;
  if (r.any) return true;
  const int n = family == VSK_AF_INET ? 4 : 16;
  return std::memcmp(addr, r.lo, n) >= 0 && std::memcmp(addr, r.hi, n) <= 0;
}

// The length comes from the IP header and may be less than len, as trailing bytes are allowed; a
// header that claims more than len is refused. On false neither the key nor ipTotalLen has been
// written.
bool readPacketKey(const uint8_t *pkt, uint32_t len, PacketKey &key, uint32_t *ipTotalLen) {
  if (len < 1) return false;
  const uint8_t version = pkt[0] >> 4;
  uint32_t hdr = 0, total = 0;
  if (version == 4) {
    if (len < 20) return false;
    // The low half of the first byte counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    hdr = (pkt[0] & 0x0f) * 4u;
    total = (uint32_t{pkt[2]} << 8) | pkt[3];
    if (hdr < 20 || total < hdr || total > len) return false;
    key.family = VSK_AF_INET;
    std::memset(key.src, 0, 16);
    std::memset(key.dst, 0, 16);
    std::memcpy(key.src, pkt + 12, 4);
    std::memcpy(key.dst, pkt + 16, 4);
    key.proto = pkt[9];
    // Later fragments carry no ports.
    const bool laterFragment = ((pkt[6] & 0x1f) | pkt[7]) != 0;
    // Leaves no room for a port header, so the test below fails and payload bytes are not taken
    // for ports.
    if (laterFragment) hdr = total;
  } else if (version == 6) {
    if (len < 40) return false;
    hdr = 40;
    total = 40 + ((uint32_t{pkt[4]} << 8) | pkt[5]);
    if (total > len) return false;
    key.family = VSK_AF_INET6;
    std::memcpy(key.src, pkt + 8, 16);
    std::memcpy(key.dst, pkt + 24, 16);
    key.proto = pkt[6];
  } else {
    return false;
  }
  key.srcPort = key.dstPort = 0;
  // TCP, UDP and SCTP all start with source and destination port. The length test keeps these four
  // bytes inside the packet; if it fails, both ports stay 0.
  if ((key.proto == 6 || key.proto == 17 || key.proto == 132) && total >= hdr + 4) {
    key.srcPort = static_cast<uint16_t>((pkt[hdr] << 8) | pkt[hdr + 1]);
    key.dstPort = static_cast<uint16_t>((pkt[hdr + 2] << 8) | pkt[hdr + 3]);
  }
  if (ipTotalLen) *ipTotalLen = total;
  return true;
}

// Policies speak of local and remote, packets of source and destination: outbound the source is
// local, inbound the destination is. A protocol or port of 0 in the policy matches anything. A key
// without ports carries 0, so it does not match a policy that names one.
bool policyMatches(const Policy &p, const PacketKey &k, uint8_t dir) {
  if ((p.dirs & dir) == 0) return false;
  const uint8_t *local = dir == kDirOut ? k.src : k.dst;
  const uint8_t *remote = dir == kDirOut ? k.dst : k.src;
  const uint16_t localPort = dir == kDirOut ? k.srcPort : k.dstPort;
  const uint16_t remotePort = dir == kDirOut ? k.dstPort : k.srcPort;
  if (!inRange(p.local, k.family, local) || !inRange(p.remote, k.family, remote)) return false;
  if (p.info.selProto != 0 && p.info.selProto != k.proto) return false;
  if (p.info.localPort != 0 && p.info.localPort != localPort) return false;
  if (p.info.remotePort != 0 && p.info.remotePort != remotePort) return false;
  return true;
}

} // namespace kova::kit::ipsec
