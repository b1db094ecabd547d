/*
 * Collects facts about the machine's network into one attribute map for display. The primary
 * interface is picked from the kernel's route and address tables, then its name drives the address
 * and link queries, while Wi-Fi details, workgroup and system version come from sources that do
 * not depend on that name. Each rtnetlink query opens its own socket and takes a fresh snapshot,
 * so two queries in one report may see different moments. Most failures end as an empty optional
 * or a default text, not as an error for the caller.
 */
#include "control/netdetect/network_utils.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>

#include <QFile>
#include <QRegularExpression>
#include <QSysInfo>

#include <climits>

#include "control/netdetect/host_lookup.h"
#include "support/common/qv_common_utils.h"
#include "support/log/logger.h"

namespace kova::control {

namespace {
constexpr int32_t kModule = kLogModuleProduct;

// One rtnetlink connection with the caches a call needs; freed at the end of the call.
struct Rtnl {
  // Null after construction means that allocation or connection failed, so users test sock before
  // filling a cache.
  nl_sock *sock = nl_socket_alloc();
  Rtnl() {
    if (sock && nl_connect(sock, NETLINK_ROUTE) != 0) {
      nl_socket_free(sock);
      sock = nullptr;
    }
  }
  ~Rtnl() {
    if (sock) nl_socket_free(sock);
  }
  Rtnl(const Rtnl &) = delete;
  Rtnl &operator=(const Rtnl &) = delete;
};

// Owns one libnl cache. The pointer stays null until an alloc call fills it through its address,
// so an early return before that frees nothing.
struct Cache {
  nl_cache *cache = nullptr;
  ~Cache() {
    if (cache) nl_cache_free(cache);
  }
};

// Returns the first match in the kernel's dump order. The objects belong to the cache and are not
// released here; the text is copied out, so the result outlives the cache.
std::optional<QString> firstIPv4OfIndex(nl_cache *addrs, int ifindex) {
  for (nl_object *o = nl_cache_get_first(addrs); o != nullptr; o = nl_cache_get_next(o)) {
    auto *addr = reinterpret_cast<rtnl_addr *>(o);
    if (rtnl_addr_get_ifindex(addr) != ifindex || rtnl_addr_get_family(addr) != AF_INET) continue;
    nl_addr *local = rtnl_addr_get_local(addr);
    // inet_ntop reads four bytes for AF_INET, so an address of another length must not reach it.
    if (!local || nl_addr_get_len(local) != 4) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, nl_addr_get_binary_addr(local), text, sizeof text)) return QString::fromLatin1(text);
  }
  return std::nullopt;
}

// The text of the address `step` finds from the host's IPv4 address; nothing when the name has
// no IPv4 address or the step finds none.
template <class Step>
std::optional<QString> addressTextFor(const QString &host, Step step) {
  const HostLookup found = lookupIPv4(host.toStdString());
  if (!found.ok) return std::nullopt;
  const std::optional<in_addr> address = step(found.address);
  if (!address) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &*address, text, sizeof text)) return std::nullopt;
  return QString::fromLatin1(text);
}
} // namespace

// QVariantMap iterates in key order, so the text lists the attributes sorted by name, not in the
// order they were inserted.
QString NetworkInfo::description() const {
  QStringList parts;
  for (auto it = nwInfoAttributes.cbegin(); it != nwInfoAttributes.cend(); ++it)
    parts << QStringLiteral("%1 = %2").arg(it.key(), it.value().toString());
  return QStringLiteral("NetworkInfo: {%1}").arg(parts.join(QStringLiteral("; ")));
}

NetworkUtils::NetworkUtils(const AppStateReader &state, WifiInfoSource &wifi) : state_(state), wifi_(wifi) {}

// getNetworkInfoForInterface compares the result with "Unknown" to recognise a wired connection,
// so that text must stay the same in both places.
QString NetworkUtils::getSecurityStringForType(int64_t security) {
  switch (security) {
    case 0: return QStringLiteral("Open");
    case 1: return QStringLiteral("WEP");
    case 2: return QStringLiteral("WPA Personal");
    case 3: return QStringLiteral("WPA Personal Mixed");
    case 4: return QStringLiteral("WPA2 Personal");
    case 5: return QStringLiteral("Personal");
    case 6: return QStringLiteral("Dynamic WEP");
    case 7: return QStringLiteral("WPA Enterprise");
    case 8: return QStringLiteral("WPA Enterprise Mixed");
    case 9: return QStringLiteral("WPA2 Enterprise");
    case 10: return QStringLiteral("Enterprise");
    default: return QStringLiteral("Unknown");
  }
}

std::optional<QString> NetworkUtils::getLocalIPAddressWithHost(const QString &host) {
  return addressTextFor(host, [](in_addr to) { return localAddressToward(to); });
}

std::optional<QString> NetworkUtils::getIpAddressForDestinationWithHost(const QString &host) {
  return addressTextFor(host, [](in_addr to) { return destinationAddressOf(to); });
}

// Works in two passes: the best default route in the main table, then, if that gives no name, the
// lowest-numbered interface with an IPv4 address.
std::optional<QString> NetworkUtils::getPrimaryInterfaceName() const {
  Rtnl rtnl;
  Cache routes, addrs;
  if (!rtnl.sock || rtnl_route_alloc_cache(rtnl.sock, AF_INET, 0, &routes.cache) != 0) {
    QVLOG(kLogError, kModule, "Failed to get primary interface name. Routing table cannot be read");
    return std::nullopt;
  }
  int bestIndex = 0;
  uint32_t bestMetric = UINT32_MAX;
  for (nl_object *o = nl_cache_get_first(routes.cache); o != nullptr; o = nl_cache_get_next(o)) {
    auto *route = reinterpret_cast<rtnl_route *>(o);
    nl_addr *dst = rtnl_route_get_dst(route);
    // A default route has either no destination or one with prefix length 0, so both forms must
    // pass. Routes of other tables are skipped.
    if (rtnl_route_get_table(route) != RT_TABLE_MAIN || (dst && nl_addr_get_prefixlen(dst) != 0)) continue;
    // Only the first next hop is looked at; a multipath route is therefore represented by that
    // hop's interface.
    rtnl_nexthop *nh = rtnl_route_nexthop_n(route, 0);
    if (!nh) continue;
    const uint32_t metric = rtnl_route_get_priority(route);
    // With metrics 600 and 100 the route of 100 wins; of two equal metrics the first one seen
    // stays. The zero index test lets the first route in even when its metric is UINT32_MAX.
    if (bestIndex == 0 || metric < bestMetric) {
      bestIndex = rtnl_route_nh_get_ifindex(nh);
      bestMetric = metric;
    }
  }
  char name[IF_NAMESIZE] = {};
  if (bestIndex > 0 && ::if_indextoname(static_cast<unsigned>(bestIndex), name)) return QString::fromLatin1(name);
  // No default route: the first interface, by index, with an IPv4 address (loopback aside).
  if (rtnl_addr_alloc_cache(rtnl.sock, &addrs.cache) != 0) return std::nullopt;
  int firstIndex = 0;
  for (nl_object *o = nl_cache_get_first(addrs.cache); o != nullptr; o = nl_cache_get_next(o)) {
    auto *addr = reinterpret_cast<rtnl_addr *>(o);
    if (rtnl_addr_get_family(addr) != AF_INET) continue;
    const int index = rtnl_addr_get_ifindex(addr);
    // Loopback is recognised by its name. An index whose name cannot be read is not skipped here,
    // but the final name lookup then decides whether it yields a result.
    if (::if_indextoname(static_cast<unsigned>(index), name) && std::strcmp(name, "lo") == 0) continue;
    // The dump order is not relied on: with addresses on indexes 5 and 3, index 3 is kept.
    if (firstIndex == 0 || index < firstIndex) firstIndex = index;
  }
  if (firstIndex > 0 && ::if_indextoname(static_cast<unsigned>(firstIndex), name)) return QString::fromLatin1(name);
  return std::nullopt;
}

std::optional<QString> NetworkUtils::getIPv4AddressForInterfaceLinux(const QString &interfaceName) const {
  if (interfaceName.isEmpty()) {
    QVLOG(kLogError, kModule, "Failed to get ipv4 address. NULL interface provided");
    return std::nullopt;
  }
  // if_nametoindex gives 0 for a name the system does not know; the tables are then not read and
  // the call ends with the logged failure.
  const unsigned index = ::if_nametoindex(interfaceName.toLatin1().constData());
  Rtnl rtnl;
  Cache addrs;
  std::optional<QString> found;
  if (index != 0 && rtnl.sock && rtnl_addr_alloc_cache(rtnl.sock, &addrs.cache) == 0)
    found = firstIPv4OfIndex(addrs.cache, static_cast<int>(index));
  if (!found) {
    QVLOG(kLogError, kModule, "Failed to get ipv4 address for interface - %s. Addresses count is zero",
          qPrintable(interfaceName));
  }
  return found;
}

// Any failure, be it the socket, the link table or an unknown name, reads as inactive.
bool NetworkUtils::isLinkActive(const QString &interfaceName) const {
  Rtnl rtnl;
  Cache links;
  if (!rtnl.sock || rtnl_link_alloc_cache(rtnl.sock, AF_UNSPEC, &links.cache) != 0) return false;
  rtnl_link *link = rtnl_link_get_by_name(links.cache, interfaceName.toLatin1().constData());
  if (!link) return false;
  const unsigned flags = rtnl_link_get_flags(link);
  // rtnl_link_get_by_name returns a counted reference, which must be given back; the flags are
  // copied out before that.
  rtnl_link_put(link);
  return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
}

QString NetworkUtils::getIPv4AddressForInterface(const QString &interfaceName) const {
  const QString gateway = state_.currentGatewayAddress();
  std::optional<QString> result = QStringLiteral(" ");
  if (!gateway.isEmpty()) {
    // The route toward the gateway decides the address, whatever interface name was passed. The
    // interface's own list is used when this lookup gives nothing.
    result = getLocalIPAddressWithHost(gateway);
    QVLOG(kLogInfo, kModule, "local ip address %s", qPrintable(result.value_or(QString())));
  } else {
    QVLOG(kLogError, kModule, "Invalid destinationAddress");
  }
  if (result && !result->isEmpty()) return *result;
  QString name = interfaceName;
  // An empty name, which getNetworkInfoForPrimaryInterface passes when it finds no interface,
  // leads to another search for the primary one.
  if (name.isEmpty()) name = getPrimaryInterfaceName().value_or(QString());
  const QStringList addresses = QVCommonUtils::getIFAddresses(name);
  if (addresses.isEmpty()) {
    QVLOG(kLogInfo, kModule, "list of source addresses = 0");
    return QString();
  }
  QVLOG(kLogInfo, kModule, "list of source addresses %s", qPrintable(addresses.join(QLatin1Char(','))));
  return addresses.first();
}

// Scans line by line and returns the first match inside [global]; a file that cannot be opened
// gives an empty text. "[Global]" followed by "  Workgroup = OFFICE " gives "OFFICE".
QString NetworkUtils::workgroup(const QString &smbConf) {
  QFile f(smbConf);
  if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return QString();
  bool global = false;
  static const QRegularExpression section(QStringLiteral("^\\s*\\[([^\\]]+)\\]"));
  // The lazy group together with the trailing white space pattern drops spaces and the line end
  // from the value. A line starting with ";" or "#" does not match.
  static const QRegularExpression entry(QStringLiteral("^\\s*workgroup\\s*=\\s*(.*?)\\s*$"),
                                        QRegularExpression::CaseInsensitiveOption);
  while (!f.atEnd()) {
    const QString line = QString::fromUtf8(f.readLine(4096));
    if (const auto m = section.match(line); m.hasMatch()) {
      // Every section header resets the flag, so a workgroup entry under a share is ignored, and a
      // second [global] section is read again.
      global = m.captured(1).trimmed().compare(QLatin1String("global"), Qt::CaseInsensitive) == 0;
      continue;
    }
    if (global) {
      if (const auto m = entry.match(line); m.hasMatch()) return m.captured(1);
    }
  }
  return QString();
}

// Parts are numbers, so leading zeros go and missing parts become 0: "22.04" gives "22.4.0".
QString NetworkUtils::osVersion() {
  int parts[3] = {0, 0, 0};
  const QStringList numbers = QSysInfo::productVersion().split(QLatin1Char('.'));
  bool any = false;
  for (int i = 0; i < 3 && i < numbers.size(); ++i) {
    bool ok = false;
    const int n = numbers[i].toInt(&ok);
    // Stops at the first part that is not a number and keeps those before it; the kernel's version
    // is used only when even the first part fails.
    if (!ok) break;
    parts[i] = n;
    any = true;
  }
  if (!any) {  // no release number: the kernel's
    // Splitting at "-" as well separates the build suffix: "6.8.0-45-generic" gives "6.8.0".
    const QStringList kernel = QSysInfo::kernelVersion().split(QRegularExpression(QStringLiteral("[.-]")));
    for (int i = 0; i < 3 && i < kernel.size(); ++i) parts[i] = kernel[i].toInt();
  }
  return QStringLiteral("%1.%2.%3").arg(parts[0]).arg(parts[1]).arg(parts[2]);
}

NetworkInfo NetworkUtils::getNetworkInfoForPrimaryInterface() {
  return getNetworkInfoForInterface(getPrimaryInterfaceName().value_or(QString()));
}

NetworkInfo NetworkUtils::getNetworkInfoForInterface(const QString &interfaceName) {
  QVariantMap attributes;
  attributes.insert(QStringLiteral("Local IP"), getIPv4AddressForInterface(interfaceName));
  attributes.insert(QStringLiteral("Workgroup"), workgroup());
  // An empty name is reported as inactive without a query to the kernel.
  attributes.insert(QStringLiteral("ActiveState"), !interfaceName.isEmpty() && isLinkActive(interfaceName));
  attributes.insert(QStringLiteral("Signal Strength"), QStringLiteral("Unknown"));
  // These details describe the Wi-Fi source's default interface, not interfaceName, so they may
  // belong to another interface than the address above.
  const WifiDetails wifi = wifi_.defaultInterface();
  if (wifi.ssid) {
    QVLOG(kLogInfo, kModule, "Wi-Fi SSID: %s", qPrintable(*wifi.ssid));
    attributes.insert(QStringLiteral("SSID"), *wifi.ssid);
  } else if (wifi.hasWifiInterface) {
    QVLOG(kLogInfo, kModule, "Wi-Fi ssid not available.");
  }
  // The key is present even without a rate, with an empty text; a rate of 866.7 shows as "867
  // Mbps". "SSID", in contrast, is left out when there is no name.
  attributes.insert(QStringLiteral("Connection Speed"),
                    wifi.transmitRateMbps > 0 ? QStringLiteral("%1 Mbps").arg(wifi.transmitRateMbps, 0, 'f', 0) : QString());
  QString type = getSecurityStringForType(wifi.security);
  // An unknown security type counts as wired only when there is no channel either; with a channel
  // it stays "Unknown".
  if (type == QLatin1String("Unknown") && !wifi.hasChannel) type = QStringLiteral("Wired");
  attributes.insert(QStringLiteral("Connection Type"), type);
  attributes.insert(QStringLiteral("OS"), osVersion());
  attributes.insert(QStringLiteral("Assigned IP"), state_.vpnAssignedIPAddress());
  NetworkInfo info;
  info.nwInfoAttributes = attributes;
  return info;
}

} // namespace kova::control
