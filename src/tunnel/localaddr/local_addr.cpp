/*
 * Finds which local address and network interface a VPN connection uses, and derives
 * hardware-address bytes for a vendor ID row from that interface. Address lookups resolve the
 * host, connect towards it and read an endpoint of the resulting path. The global connection
 * object carries state between steps: get_hostaddr stores the address in m_local_addr, and
 * initUDID later matches that address to an interface. For the bytes to land,
 * set_udid_vendor_id_row has to run before initUDID, and get_hostaddr should too, or the interface
 * is picked by list order.
 */
#include "tunnel/localaddr/local_addr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/log/logger.h"
#include "support/netaddr/gateway_endpoint.h"

#define ALOG(level, ...) QVLOG((level), kLogModuleTunnel, __VA_ARGS__)

namespace kova::tunnel::localaddr {

namespace {

using Clock = std::chrono::steady_clock;
namespace netaddr = kova::support::netaddr;

// The first resolver answer as numeric text; the host text itself when it does not resolve.
std::string resolveFirst(const std::string &host) {
  // Null hints leave the address family open, so the first answer may be IPv4 or IPv6, and later
  // answers are not tried.
  addrinfo *res = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), nullptr, nullptr, &res); rc != 0 || res == nullptr) {
    ALOG(kLogDebug, "Error while reading getaddrinfo status %d", rc);
    return host;
  }
  std::string out = netaddr::numericAddress(res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (out.empty()) return host;
  ALOG(kLogDebug, "convertFQDNToIPAddress resolvedIPAddress %s", out.c_str());
  return out;
}

// Connects over TCP and reports one end of the socket as text: the remote end when peer is true,
// otherwise the local address the system chose for this route. An empty result means failure, with
// the reason in err, which may be null.
std::string tcpHelper(const std::string &host, int *err, std::chrono::milliseconds limit, uint16_t port, bool peer) {
  int e = 0;
  const int fd = netaddr::connectWithin(resolveFirst(host), port, SOCK_STREAM, Clock::now() + limit, &e);
  std::string out;
  if (fd >= 0) {
    // The endpoint has to be read while the descriptor is open; the text outlives the close.
    out = netaddr::endpointOf(fd, peer ? netaddr::End::kRemote : netaddr::End::kLocal);
    ::close(fd);
    // A connection that succeeded but yields no readable endpoint is still reported as an error,
    // so an empty string does not come back with a zero code from this branch.
    if (out.empty()) e = EINVAL;
  }
  if (err) *err = e;
  return out;
}

} // namespace

std::string getIpAddressForDestination(const std::string &host, AddressType type,
                                       std::chrono::milliseconds perPortLimit) {
  const std::string out = netaddr::gatewayEndpoint(
      resolveFirst(host), type == kDestinationAddress ? netaddr::End::kRemote : netaddr::End::kLocal, perPortLimit);
  if (!out.empty()) {
    ALOG(kLogDebug, "hostAddr %s", out.c_str());
    return out;
  }
  // A local address can still be guessed from the interface list without a path, but a destination
  // address cannot, so that case falls through to an empty string.
  if (type == kLocalAddress) {
    ALOG(kLogError, "No path to %s; taking a listed interface address", host.c_str());
    return getLocalIPAddress();
  }
  return {};
}

// Returns the first IPv4 address on an interface that is up and not loopback, in list order and
// without regard to routing. Empty means that none qualified or the list could not be read.
std::string getLocalIPAddress() {
  ifaddrs *ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return {};
  std::string out;
  for (ifaddrs *i = ifs; i && out.empty(); i = i->ifa_next) {
    // Entries without an address exist in this list, so the null test has to precede the family
    // test.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    out = netaddr::numericAddress(i->ifa_addr, sizeof(sockaddr_in));
  }
  freeifaddrs(ifs);
  if (!out.empty()) ALOG(kLogDebug, "ip - %s", out.c_str());
  return out;
}

std::string hostHelperResolve(const std::string &host, int *err, std::chrono::milliseconds limit, uint16_t port) {
  return tcpHelper(host, err, limit, port, true);
}

std::string srcAddressHelperResolve(const std::string &host, int *err, std::chrono::milliseconds limit,
                                    uint16_t port) {
  return tcpHelper(host, err, limit, port, false);
}

} // namespace kova::tunnel::localaddr

namespace {
// Borrowed pointer to the caller's row, not a copy: the buffer must stay valid for as long as
// add_udid_to_vid may write to it.
uint8_t *g_vidRow = nullptr;
size_t g_vidRowLen = 0;

bool textToVsk(const std::string &text, vsk_ipaddr &out) {
  out = vsk_ipaddr{};
  in_addr a{};
  in6_addr a6{};
  if (inet_pton(AF_INET, text.c_str(), &a) == 1) {
    out.family = VSK_AF_INET;
    out.addr.v4 = ntohl(a.s_addr);
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    out.family = VSK_AF_INET6;
    std::memcpy(out.addr.v6, &a6, 16);
    return true;
  }
  return false;
}
} // namespace

void set_udid_vendor_id_row(uint8_t *row, size_t length) {
  g_vidRow = row;
  g_vidRowLen = length;
}

// Fills m_local_addr from the address used to reach m_destination. The early failures leave the
// previous value in place; a parse failure in textToVsk clears it.
bool get_hostaddr() {
  VpnConnection *c = g_vpnconnection;
  if (c == nullptr || !c->m_destination || c->m_destination->empty()) {
    ALOG(kLogError, "Invalid destinationAddress");
    return false;
  }
  const std::string a = kova::tunnel::localaddr::getIpAddressForDestination(*c->m_destination,
                                                                           kova::tunnel::localaddr::kLocalAddress);
  if (a.empty()) {
    ALOG(kLogError, "ikeGetHostAddr is Invalid");
    return false;
  }
  ALOG(kLogDebug, "ikeGetHostAddr = %s", a.c_str());
  return textToVsk(a, c->m_local_addr);
}

bool get_hostaddrForReachability() {
  VpnConnection *c = g_vpnconnection;
  if (c == nullptr || !c->m_destination) return false;
  if (!get_hostaddr()) return false;
  return c->m_local_addr.family == VSK_AF_INET || c->m_local_addr.family == VSK_AF_INET6;
}

// Finds the interface that owns addr by walking the system list. The name buffer is written only
// on a match and when size is nonzero, so callers must check the result before using it.
bool getInterfaceNameForIP(char *name, size_t size, const vsk_ipaddr &addr) {
  if (addr.family == 0 || addr.addr.v6w[0] == 0) {
    ALOG(kLogError, "getInterfaceNameForIP: Invalid IP address (zero/unset)");
    return false;
  }
  ifaddrs *ifs = nullptr;
  if (getifaddrs(&ifs) != 0) {
    ALOG(kLogError, "getifaddrs failed in getInterfaceNameForIP");
    return false;
  }
  bool found = false;
  for (ifaddrs *i = ifs; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (addr.family == VSK_AF_INET && i->ifa_addr->sa_family == AF_INET) {
      // The stored IPv4 value is in host order, so the interface's address is converted before
      // comparing; IPv6 is compared as raw bytes below.
      found = ntohl(reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr) == addr.addr.v4;
    } else if (addr.family == VSK_AF_INET6 && i->ifa_addr->sa_family == AF_INET6) {
      found = std::memcmp(&reinterpret_cast<sockaddr_in6 *>(i->ifa_addr)->sin6_addr, addr.addr.v6, 16) == 0;
    }
    if (found && size > 0) {
      std::strncpy(name, i->ifa_name, size - 1);
      // strncpy adds no terminator when the name fills the space, so the last byte is set
      // explicitly.
      name[size - 1] = 0;
    }
  }
  freeifaddrs(ifs);
  if (!found) ALOG(3, "No interface found for IP address");
  return found;
}

void add_udid_to_vid(const uint8_t *bytes, int length) {
  // The data starts at offset 14, so a 6-byte address needs a row of at least 20 bytes. Otherwise
  // nothing is written and the caller is not told. The sign test comes before the cast, which
  // would turn a negative length into a huge one.
  if (bytes == nullptr || length <= 0 || g_vidRow == nullptr || g_vidRowLen < static_cast<size_t>(length) + 14) return;
  std::memcpy(g_vidRow + 14, bytes, static_cast<size_t>(length));
  ALOG(kLogDebug, "udid added to vid\n");
}

// Chooses a 6-byte hardware address and passes it to add_udid_to_vid. True means an address was
// found, not that the row was filled.
bool initUDID() {
  ALOG(kLogInfo, "Finding source interface for VPN connection to determine UDID");
  VpnConnection *c = g_vpnconnection;
  char target[IF_NAMESIZE] = {};
  bool haveTarget = false;
  if (c && c->m_local_addr.family != 0) haveTarget = getInterfaceNameForIP(target, sizeof target, c->m_local_addr);
  else ALOG(3, "VPN connection host address not set");
  ifaddrs *ifs = nullptr;
  if (getifaddrs(&ifs) != 0 || ifs == nullptr) {
    ALOG(kLogError, "getifaddrs failed. Return code is -1");
    return false;
  }
  const uint8_t *winner = nullptr, *alternate = nullptr;
  for (ifaddrs *i = ifs; i; i = i->ifa_next) {
    // Hardware addresses sit in separate AF_PACKET entries, linked to the IP entries by interface
    // name, which is why the target is matched by name.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET) continue;
    const auto *ll = reinterpret_cast<const sockaddr_ll *>(i->ifa_addr);
    if (ll->sll_halen != 6) continue;
    // Once a target name is known, no alternate is collected: if that interface has no 6-byte
    // hardware address, the function fails instead of using another one.
    if (haveTarget) {
      if (std::strcmp(i->ifa_name, target) == 0) winner = ll->sll_addr;
    } else if (alternate == nullptr && (i->ifa_flags & IFF_LOOPBACK) == 0) {
      alternate = ll->sll_addr;  // the first Ethernet-like interface stands in for en0
    }
  }
  bool ok = true;
  uint8_t mac[6];
  if (winner || alternate) {
    // Both pointers refer to memory inside the list, so the bytes are copied before freeifaddrs
    // releases it.
    std::memcpy(mac, winner ? winner : alternate, 6);
    ALOG(kLogDebug, "WLAN adapter's built-in MAC address is %02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
         mac[3], mac[4], mac[5]);
    add_udid_to_vid(mac, 6);
  } else {
    ALOG(kLogError, "Failed to find any suitable network interface for UDID");
    ok = false;
  }
  freeifaddrs(ifs);
  return ok;
}

// Converts dotted IPv4 text to a host-order number, stopping at the first character that does not
// fit, including a fourth digit in a part. Null or empty text gives 0.
uint32_t iptol(const char *text) {
  uint32_t v = 0;
  int part = 0, digits = 0;
  uint32_t cur = 0;
  for (const char *p = text; p && *p; ++p) {
    if (*p >= '0' && *p <= '9' && digits < 3) {
      cur = cur * 10 + static_cast<uint32_t>(*p - '0');
      ++digits;
    } else if (*p == '.' && part < 3) {
      // Each part is cut to 8 bits rather than rejected, so 300 contributes 44.
      v = (v << 8) | (cur & 0xff);
      cur = 0;
      digits = 0;
      ++part;
    } else {
      break;
    }
  }
  v = (v << 8) | (cur & 0xff);
  // Missing trailing parts count as zero: "10.1" accumulates 0x0A01 with part at 1, then shifts by
  // 16 to give 0x0A010000.
  return part == 3 ? v : v << (8 * (3 - part));
}
