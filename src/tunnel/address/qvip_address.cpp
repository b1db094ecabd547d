/*
 * Converts between the kit's address record, socket addresses and text. An IPv4 address sits in
 * the record as a host-order number, an IPv6 address as its 16 bytes in network order, so byte
 * swapping happens only at the IPv4 boundary and when words are compared. Text and socket
 * addresses end up in GetVsk4 or GetVsk6, which clear the record before filling it. A conversion
 * that fails leaves a cleared record, and callers recognise it by its family. No state is kept
 * between calls.
 */
#include "tunnel/address/qvip_address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

#include "support/log/logger.h"

namespace {
void fromAddrinfo(vsk_ipaddr *out, const struct sockaddr *sa) {
  if (sa->sa_family == AF_INET || sa->sa_family == AF_INET6)
    GetVskAddrFromSOCKADDR(out, sa);
}
// Compares instead of subtracting, since a 32-bit difference can wrap: 0xFFFFFFFF - 1 read as an
// int is -2, which would put the larger value first.
int cmp32(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
} // namespace

vsk_ipaddr *GetVskAddrFromString(vsk_ipaddr *out, const char *text) {
  std::memset(out, 0, sizeof *out);
  if (!text)
    return out;
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_ALL;
  struct addrinfo *res = nullptr;
  // On failure there is no list to free, and the record stays cleared.
  if (getaddrinfo(text, nullptr, &hints, &res) != 0 || !res)
    return out;
  fromAddrinfo(out, res->ai_addr);
  // The list owns the address it points to, so it is freed only after the copy.
  freeaddrinfo(res);
  return out;
}

std::optional<vsk_ipaddr> numericAddress(const std::string &text) {
  struct in_addr a4 {};
  struct in6_addr a6 {};
  vsk_ipaddr out{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1)
    GetVsk4(&out, &a4);
  else if (inet_pton(AF_INET6, text.c_str(), &a6) == 1)
    GetVsk6(&out, &a6);
  else
    return std::nullopt;
  return out;
}

std::optional<vsk_ipaddr> resolveAddress(const std::string &text) {
  // Numeric text is settled here without calling the resolver, which may block.
  if (auto numeric = numericAddress(text))
    return numeric;
  vsk_ipaddr out;
  GetVskAddrFromString(&out, text.c_str());
  // The resolver path reports failure only through a cleared record, so the family check is what
  // turns it into an empty result.
  if (out.family != VSK_AF_INET && out.family != VSK_AF_INET6)
    return std::nullopt;
  return out;
}

vsk_ipaddr *GetVskAddrFromStringWithOutDNSRes(vsk_ipaddr *out, const char *text) {
  std::memset(out, 0, sizeof *out);
  const std::optional<vsk_ipaddr> numeric = text ? numericAddress(text) : std::nullopt;
  if (numeric) {
    QVLOG(kLogDebug, kLogModuleTunnel, numeric->family == VSK_AF_INET ? "v4 ip" : "v6 ip");
    *out = *numeric;
  } else {
    QVLOG(kLogError, kLogModuleTunnel, "Failed to get Vsk Address from string %s", text ? text : "(null)");
  }
  return out;
}

char *GetIpAddrStringFromVsk(const vsk_ipaddr *addr, char *buf, size_t size) {
  if (!addr || !buf || size == 0)
    return nullptr;
  if (addr->family == VSK_AF_INET) {
    struct in_addr a4 {};
    GetAddr4Old(addr, &a4);
    return inet_ntop(AF_INET, &a4, buf, socklen_t(size)) ? buf : nullptr;
  }
  if (addr->family == VSK_AF_INET6) {
    struct in6_addr a6 {};
    // The scope is not part of the text, so two link-local addresses on different interfaces print
    // alike.
    GetAddr6(addr, &a6);
    return inet_ntop(AF_INET6, &a6, buf, socklen_t(size)) ? buf : nullptr;
  }
  return nullptr;
}

// The family field decides how many bytes are read, so sa must point at a complete sockaddr_in or
// sockaddr_in6, not just a bare sockaddr.
vsk_ipaddr *GetVskAddrFromSOCKADDR(vsk_ipaddr *out, const struct sockaddr *sa) {
  std::memset(out, 0, sizeof *out);
  if (!sa)
    return out;
  if (sa->sa_family == AF_INET) {
    struct sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    GetVsk4(out, &sin.sin_addr);
  } else if (sa->sa_family == AF_INET6) {
    struct sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof sin6);
    GetVsk6(out, &sin6.sin6_addr);
    // Set after GetVsk6, which clears the whole record and would wipe the scope.
    out->scope = sin6.sin6_scope_id;
  }
  return out;
}

vsk_ipaddr *GetVskAddrFromSOCKADDR_ntohl(vsk_ipaddr *out, const struct sockaddr *sa) {
  // No further swap is needed: GetVsk4 has already put the IPv4 address in host order.
  return GetVskAddrFromSOCKADDR(out, sa);
}

socklen_t toSockaddr(const vsk_ipaddr &addr, uint16_t port, sockaddr_storage &ss) {
  std::memset(&ss, 0, sizeof ss);
  if (addr.family == VSK_AF_INET6) {
    struct sockaddr_in6 sin6 {};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    GetAddr6(&addr, &sin6.sin6_addr);
    sin6.sin6_scope_id = addr.scope;
    std::memcpy(&ss, &sin6, sizeof sin6);
    return sizeof sin6;
  }
  struct sockaddr_in sin {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  GetAddr4Old(&addr, &sin.sin_addr);
  std::memcpy(&ss, &sin, sizeof sin);
  return sizeof sin;
}

vsk_ipaddr fromSockaddr(const sockaddr_storage &ss, uint16_t *port) {
  vsk_ipaddr a{};
  if (ss.ss_family == AF_INET) {
    struct sockaddr_in sin;
    std::memcpy(&sin, &ss, sizeof sin);
    GetVsk4(&a, &sin.sin_addr);
    *port = ntohs(sin.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    struct sockaddr_in6 sin6;
    std::memcpy(&sin6, &ss, sizeof sin6);
    *port = ntohs(sin6.sin6_port);
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(sin6.sin6_addr.s6_addr, mapped, 12) == 0) {
      a.family = VSK_AF_INET;
      a.addr.v4 = qv_VSK_NTOHL(sin6.sin6_addr.s6_addr + 12);
    } else {
      GetVsk6(&a, &sin6.sin6_addr);
      a.scope = sin6.sin6_scope_id;
    }
  }
  return a;
}

void GetVsk4(vsk_ipaddr *out, const struct in_addr *in) {
  std::memset(out, 0, sizeof *out);
  out->family = VSK_AF_INET;
  out->addr.v4 = ntohl(in->s_addr);
}

void GetVsk6(vsk_ipaddr *out, const struct in6_addr *in) {
  std::memset(out, 0, sizeof *out);
  out->family = VSK_AF_INET6;
  std::memcpy(out->addr.v6, in->s6_addr, 16);
}

// The family is not checked here; the caller must know that the record holds IPv4.
void GetAddr4Old(const vsk_ipaddr *addr, struct in_addr *out) { out->s_addr = htonl(addr->addr.v4); }

void GetAddr6(const vsk_ipaddr *addr, struct in6_addr *out) { std::memcpy(out->s6_addr, addr->addr.v6, 16); }

int Compare_VSK_IPv6(const vsk_ipaddr *a, const vsk_ipaddr *b, int words) {
  // Counts 32-bit words from the front, so 2 compares just the first 64 bits; values above 4 are
  // capped, and 0 makes any two addresses equal.
  for (int i = 0; i < words && i < 4; ++i) {
    // The words are stored in network order. Without the swap a little-endian host would read 00
    // 00 00 01 as 0x01000000 and rank it above 00 00 01 00.
    int c = cmp32(ntohl(a->addr.v6w[i]), ntohl(b->addr.v6w[i]));
    if (c)
      return c;
  }
  return 0;
}

int Compare_VSK_ADDR(const vsk_ipaddr *a, const vsk_ipaddr *b) {
  if (a->family != b->family)
    return a->family == VSK_AF_INET6 ? 2 : -2;
  if (a->family == VSK_AF_INET6)
    return Compare_VSK_IPv6(a, b, 4);
  return cmp32(a->addr.v4, b->addr.v4);
}

int Compare_IPv6(const struct in6_addr *a, const struct in6_addr *b, int bytes) {
  for (int i = 0; i < bytes && i < 16; ++i) {
    if (a->s6_addr[i] != b->s6_addr[i])
      return a->s6_addr[i] < b->s6_addr[i] ? -1 : 1;
  }
  return 0;
}

int qvCmpIpAddr6(const uint8_t *a, const uint8_t *b) {
  // The same pointer, or two nulls, counts as equal; a single null sorts before any address.
  if (a == b)
    return 0;
  if (!a)
    return -1;
  if (!b)
    return 1;
  for (int i = 0; i < 4; ++i) {
    int c = cmp32(qv_VSK_NTOHL(a + 4 * i), qv_VSK_NTOHL(b + 4 * i));
    if (c)
      return c;
  }
  return 0;
}

uint32_t qv_VSK_NTOHL(const uint8_t *p) {
  // Reads byte by byte, so p needs no alignment. The casts come before the shifts because a first
  // byte of 0x80 or more would overflow a signed int.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Bytes 01 bb give 443.
uint16_t qv_VSK_NTOHS(const uint8_t *p) { return uint16_t((p[0] << 8) | p[1]); }

bool CompareVskWithADDR4(const vsk_ipaddr *addr, const struct in_addr *in) {
  return addr && addr->family == VSK_AF_INET && addr->addr.v4 == ntohl(in->s_addr);
}

bool CompareVskWithADDR6(const vsk_ipaddr *addr, const struct in6_addr *in) {
  return addr && addr->family == VSK_AF_INET6 && std::memcmp(addr->addr.v6, in->s6_addr, 16) == 0;
}

bool CompareVskWithString(const vsk_ipaddr *addr, const char *text) {
  if (!addr)
    return false;
  vsk_ipaddr other;
  // Text that is a name goes to the resolver, so this comparison can block.
  GetVskAddrFromString(&other, text);
  return VSK_ipaddrEqual(addr, &other);
}

bool CompareVskWithSOCKADDR_STORAGE(const vsk_ipaddr *addr, const struct sockaddr_storage *ss) {
  if (!addr || !ss)
    return false;
  vsk_ipaddr other;
  // A v4-mapped IPv6 address stays IPv6 here, unlike in fromSockaddr.
  GetVskAddrFromSOCKADDR(&other, reinterpret_cast<const struct sockaddr *>(ss));
  return VSK_ipaddrEqual(addr, &other);
}

int CompareIpAgainstList(const vsk_ipaddr *addr, const vsk_ipaddr *list, size_t count) {
  if (!addr || !list)
    return 0;
  for (size_t i = 0; i < count; ++i)
    if (list[i].family == addr->family)
      return 1;
  return 0;
}

// Returns buf in each case; it is written only for IPv4 and IPv6, so for another family it keeps
// what the caller put there.
char *Get_IPString_FromSocketAddr(const struct sockaddr *sa, char *buf, size_t size) {
  if (!sa || !buf || size == 0)
    return buf;
  if (sa->sa_family == AF_INET) {
    struct sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    inet_ntop(AF_INET, &sin.sin_addr, buf, socklen_t(size));
  } else if (sa->sa_family == AF_INET6) {
    struct sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof sin6);
    inet_ntop(AF_INET6, &sin6.sin6_addr, buf, socklen_t(size));
  }
  return buf;
}
