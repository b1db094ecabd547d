/*
 * Watches the kernel's main IPv4 routing table and ends with 1 at the first route change that
 * conflicts with the tunnel. A start reads a snapshot through libnl, opens a netlink socket and an
 * eventfd, then enters the monitor loop, which turns main-table IPv4 route messages into
 * RouteEntry values and has verifyRoute() judge them against the snapshot. The flags, the snapshot
 * and the eventfd number are shared between the monitor's thread and the threads that stop it, so
 * they are used under one mutex. A caller that starts the monitor on a worker reserves the run
 * first, so that a stop issued in between still counts.
 */
#include "control/netdetect/route_utils.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/netlink.h>
#include <netlink/route/route.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/common/shared_defaults_qt.h"
#include "support/config/app_configuration_info.h"
#include "support/log/logger.h"

namespace kova::control {

namespace {
constexpr int32_t kModule = kLogModuleProduct;

// Takes host byte order, as RouteEntry stores it; inet_ntop() wants network order, hence the swap.
std::string dotted(uint32_t hostOrder) {
  in_addr a{};
  a.s_addr = htonl(hostOrder);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// The two ends are handled apart because shifting a 32-bit value by 32 is undefined in C++. A
// prefix of 24 gives 0xffffffff << 8 = 0xffffff00, that is 255.255.255.0.
uint32_t maskOf(int prefixLength) {
  if (prefixLength <= 0) return 0;
  if (prefixLength >= 32) return 0xffffffffu;
  return 0xffffffffu << (32 - prefixLength);
}

// Compares the prefix without its terminating zero, so "kova0", "kova12" and the bare "kova" that
// monitor() fills in all pass.
bool isTunnelInterface(const char *name) {
  return std::strncmp(name, kTunnelInterfacePrefix, sizeof kTunnelInterfacePrefix - 1) == 0;
}

// strncpy() writes no terminator when the name fills the space, so the last byte is set by hand.
void setName(RouteEntry &entry, const char *name) {
  std::strncpy(entry.interfaceName, name, sizeof entry.interfaceName - 1);
  entry.interfaceName[sizeof entry.interfaceName - 1] = '\0';
}

// An attribute shorter than an IPv4 address reads as 0, the same value an entry has when the
// attribute is absent.
uint32_t readIPv4(const rtattr *attr) {
  if (RTA_PAYLOAD(attr) < 4) return 0;
  uint32_t v = 0;
  std::memcpy(&v, RTA_DATA(attr), 4);
  return ntohl(v);
}
} // namespace

// ---- judging one change ---------------------------------------------------------------

bool isRouteInTable(const std::vector<RouteEntry> &table, const RouteEntry &route) {
  for (const RouteEntry &row : table) {
    if (row.destination == route.destination && std::strncmp(row.interfaceName, route.interfaceName, 4) == 0)
      return true;
  }
  return false;
}

void print_route(const RouteEntry &route) {
  QVLOG(kLogInfo, kModule, "Route Detected: Interface: %s, Destination: %s, Gateway: %s, Netmask: %s\n",
        route.interfaceName, dotted(route.destination).c_str(), dotted(route.gateway).c_str(),
        dotted(route.netmask).c_str());
}

// Needs no snapshot: verifyRoute() calls it only for a route already found there, so the interface
// alone decides.
bool is_conflicting_deleted_route(const RouteEntry &route) {
  if (!isTunnelInterface(route.interfaceName)) return false;
  QVLOG(kLogError, kModule, "System Deleted route on VPN interface");
  QVLOG(kLogError, kModule, "!!!  CONFLICTING ROUTE DELETED !!!");
  return true;
}

bool is_conflicting_new_route(const std::vector<RouteEntry> &table, const RouteEntry &route) {
  bool conflict = false;
  if (isTunnelInterface(route.interfaceName)) {
    QVLOG(kLogError, kModule, "New route added to VPN interface by system");
    conflict = true;
  } else {
    for (const RouteEntry &row : table) {
      // A default row has mask 0, and any destination & 0 equals 0, so without this skip a default
      // route on the tunnel would make every new route a conflict.
      if (row.destination == 0) continue;                               // default route
      if ((row.destination >> 28) == 0xe) continue;                     // multicast 224.0.0.0/4
      if (row.destination == 0xffffffffu && row.netmask == 0xffffffffu) continue;  // broadcast
      if (!isTunnelInterface(row.interfaceName)) continue;
      if ((route.destination & row.netmask) == row.destination) {
        QVLOG(kLogDebug, kModule, "Conflicting with route:");
        print_route(row);
        conflict = true;
        break;
      }
    }
  }
  if (conflict) QVLOG(kLogError, kModule, "!!!  CONFLICTING ROUTE ADDED !!!");
  return conflict;
}

// Only two cases are judged: a deleted route that the snapshot holds and an added one that it
// lacks. In full tunnel either is a conflict at once, whatever the interface; in split tunnel the
// interface and the networks decide. The snapshot is not updated by what is judged here, so a
// harmless route that was added later and then deleted is unknown and gives false.
bool verifyRoute(int type, bool splitTunnel, const RouteEntry &route, const std::vector<RouteEntry> &table) {
  const bool known = isRouteInTable(table, route);
  if (type == kRouteDeleted && known) {
    QVLOG(kLogError, kModule, "New Route exists");
    if (!splitTunnel) {
      QVLOG(kLogError, kModule, "System Routing table modified in Full tunnel");
      return true;
    }
    return is_conflicting_deleted_route(route);
  }
  if (type == kRouteAdded && !known) {
    QVLOG(kLogError, kModule, "New Route does not exists");
    if (!splitTunnel) {
      QVLOG(kLogError, kModule, "System Routing table modified in Full tunnel");
      return true;
    }
    return is_conflicting_new_route(table, route);
  }
  return false;
}

// ---- the monitor -------------------------------------------------------------------------

RouteUtils::RouteUtils(const AppStateReader &state) : state_(state) {}

RouteUtils::~RouteUtils() { stop_monitor_routing_table(); }

bool RouteUtils::isFileExistsInAppDirectory() {
  const QString path = AppConfigurationInfo::GetCurrentUserApplicationSupportDirPath() +
                       QStringLiteral("/.enforce_route_monitoring.txt");
  QVLOG(kLogInfo, kModule, "file path - %s", qPrintable(path));
  return QFileInfo::exists(path);
}

bool RouteUtils::isConfigExistsInUserDefaults() {
  const QString value = kova::support::sharedDefaultsValue(QStringLiteral("RTM_CONFIG")).toString();
  QVLOG(kLogInfo, kModule, "config from file: enforce_route_monitoring= %s", qPrintable(value));
  return value == QLatin1String("true");
}

// Builds the rows outside the lock and swaps them in only when the whole table was read, so a
// failure leaves the former snapshot as it was and a slow kernel read does not hold up a stop.
int RouteUtils::loadRoutingTable() {
  QVLOG(kLogInfo, kModule, "loadRoutingTable");
  std::vector<RouteEntry> rows;
  nl_sock *sock = nl_socket_alloc();
  nl_cache *cache = nullptr;
  bool ok = sock != nullptr && nl_connect(sock, NETLINK_ROUTE) == 0 &&
            rtnl_route_alloc_cache(sock, AF_INET, 0, &cache) == 0;
  if (!ok) {
    QVLOG(kLogError, kModule, "Failed to fetch routing table\n");
  } else {
    for (nl_object *o = nl_cache_get_first(cache); o != nullptr; o = nl_cache_get_next(o)) {
      auto *route = reinterpret_cast<rtnl_route *>(o);
      if (rtnl_route_get_table(route) != RT_TABLE_MAIN) continue;
      // The limit counts main-table rows only. The 201st one makes the load fail rather than leave
      // a partial snapshot, in which missing routes would look new.
      if (rows.size() >= static_cast<size_t>(kMaxRoutingTableEntries)) {
        QVLOG(kLogError, kModule, "Reached maximum routing table entries\n");
        ok = false;
        break;
      }
      RouteEntry row;
      if (nl_addr *dst = rtnl_route_get_dst(route)) {
        // A default route may carry an address of length 0; the destination then stays 0 and the
        // prefix length 0 below gives mask 0.
        if (nl_addr_get_len(dst) == 4) {
          uint32_t v = 0;
          std::memcpy(&v, nl_addr_get_binary_addr(dst), 4);
          row.destination = ntohl(v);
        }
        row.netmask = maskOf(static_cast<int>(nl_addr_get_prefixlen(dst)));
      }
      // Of a multipath route only the first next hop is recorded, so one row stands for one
      // destination.
      if (rtnl_nexthop *nh = rtnl_route_nexthop_n(route, 0)) {
        if (nl_addr *gw = rtnl_route_nh_get_gateway(nh); gw != nullptr && nl_addr_get_len(gw) == 4) {
          uint32_t v = 0;
          std::memcpy(&v, nl_addr_get_binary_addr(gw), 4);
          row.gateway = ntohl(v);
        }
        char name[IF_NAMESIZE] = {};
        // When the index no longer resolves, the row keeps an empty name and cannot count as a
        // tunnel route.
        if (::if_indextoname(static_cast<unsigned>(rtnl_route_nh_get_ifindex(nh)), name) != nullptr) setName(row, name);
      }
      row.flags = static_cast<int32_t>(rtnl_route_get_flags(route));
      rows.push_back(row);
    }
  }
  if (cache) nl_cache_free(cache);
  if (sock) nl_socket_free(sock);
  if (!ok) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  table_ = std::move(rows);
  return 0;
}

void RouteUtils::displayRoutingTable() const {
  const std::vector<RouteEntry> rows = routingTable();
  QVLOG(kLogInfo, kModule, "Routing Table:\n");
  QVLOG(kLogInfo, kModule, "Iface\t\tDestination\t\tGateway\t\tMask\t\tFlags\n");
  for (const RouteEntry &r : rows) {
    QVLOG(kLogInfo, kModule, "%s\t%s\t%s\t%s\n", r.interfaceName, dotted(r.destination).c_str(),
          dotted(r.gateway).c_str(), dotted(r.netmask).c_str());
  }
}

// Returns a copy, so the caller can walk the rows without the lock while a stop clears the
// original.
std::vector<RouteEntry> RouteUtils::routingTable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return table_;
}

// Runs in fixed steps: claim the run, load the snapshot, open the socket and the eventfd, publish
// the eventfd, then monitor until an end. Each early failure must go through notRunning(), or
// later starts would be refused as already running.
int RouteUtils::start_monitor_routing_table(bool splitTunnel) {
  QVLOG(kLogInfo, kModule, "start_monitor_routing_table");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) {
      QVLOG(kLogError, kModule, "Route monitoring already running");
      return -1;
    }
    // A stop before an unannounced start was meant for the run before; from here on every
    // stop is kept for this run.
    if (!reserved_) stopMonitoring_ = false;
    reserved_ = false;
    // Can be set here only by a stop that came after the reservation, because the reservation
    // itself cleared the flag.
    if (stopMonitoring_) {
      QVLOG(kLogInfo, kModule, "Route monitoring stopped before it started");
      return 0;
    }
    running_ = true;
  }
  const auto notRunning = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  };
  if (loadRoutingTable() != 0) {
    QVLOG(kLogError, kModule, "Failed to Load Routing Table.");
    notRunning();
    return -1;
  }
  displayRoutingTable();
  const int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (sock < 0 || wake < 0 || ::bind(sock, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
    QVLOG(kLogError, kModule, "failed to create socket");
    if (sock >= 0) ::close(sock);
    if (wake >= 0) ::close(wake);
    notRunning();
    return -1;
  }
  bool stoppedWhileStarting = false;
  {
    // Until wake_ is published a stop can only set the flag, so the flag is read in the same
    // locked step. A later stop finds the eventfd and can wake the poll.
    std::lock_guard<std::mutex> lock(mutex_);
    wake_ = wake;
    stoppedWhileStarting = stopMonitoring_;
    // The snapshot was taken after the stop had cleared it.
    if (stoppedWhileStarting) table_.clear();
  }
  QVLOG(kLogInfo, kModule, "Socket created successfully");
  const int result = stoppedWhileStarting ? 0 : monitor(splitTunnel, sock);
  ::close(sock);
  {
    // The eventfd is closed and its number reset under the lock that stop_monitor_routing_table()
    // holds while writing, so a stop cannot write to a closed or reused descriptor.
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    ::close(wake_);
    wake_ = -1;
  }
  QVLOG(kLogInfo, kModule, "Socket is closed");
  return result;
}

// Returns 1 on a conflict and 0 for a stop, a disconnect or a read error. It runs without the lock
// except for short steps, so a stop can get in at any wait.
int RouteUtils::monitor(bool splitTunnel, int sock) {
  if (onMonitoring) onMonitoring();
  // The buffer is read through nlmsghdr pointers, so it needs that type's alignment.
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    int wake = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopMonitoring_) return 0;
      wake = wake_;
    }
    pollfd fds[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
    // The one-second limit bounds the delay of a stop whose eventfd write failed, as the flag is
    // read again on the next turn.
    const int ready = ::poll(fds, 2, 1000);
    if (ready < 0) {
      if (errno == EINTR) {
        QVLOG(kLogInfo, kModule, "Read interrupted by signal, retrying");
        continue;
      }
      QVLOG(kLogError, kModule, "Read error - %d", errno);
      return 0;
    }
    // A timeout and a wake both go back to the flag check. The eventfd is not drained: the stop
    // sets the flag before it writes, so the next turn returns.
    if (ready == 0 || (fds[1].revents & POLLIN) != 0 || (fds[0].revents & POLLIN) == 0) continue;
    const ssize_t got = ::recv(sock, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) {
      QVLOG(kLogInfo, kModule, "Read interrupted by signal, retrying");
      continue;
    }
    if (got < 0 && errno == ENOBUFS) {
      // The kernel dropped messages: a change we cannot judge went by. Keep listening.
      QVLOG(kLogError, kModule, "Route messages were lost (receive buffer full)");
      continue;
    }
    if (got <= 0) {
      QVLOG(kLogError, kModule, "Read error - %d", got < 0 ? errno : 0);
      return 0;
    }
    // Asked after a message has arrived and before it is judged, because a disconnect removes the
    // tunnel's own routes and these would look like conflicts. The lock must not be held here:
    // stop_monitor_routing_table() takes the same non-recursive mutex.
    if (state_.isVPNDisconnectedByUser() || state_.vpnStatus() == VpnState::Disconnecting) {
      QVLOG(kLogInfo, kModule, "Stop Route monitoring after disconnection");
      stop_monitor_routing_table();
      return 0;
    }
    int left = static_cast<int>(got);
    // One read can hold several netlink messages; NLMSG_NEXT() steps to the next and lowers the
    // count of bytes left.
    for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, static_cast<unsigned>(left)); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type != RTM_NEWROUTE && h->nlmsg_type != RTM_DELROUTE) continue;
      // A message too short for its rtmsg header is skipped before that header is read.
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
      const int type = h->nlmsg_type == RTM_NEWROUTE ? kRouteAdded : kRouteDeleted;
      QVLOG(kLogInfo, kModule, "Received RTM message: Type = %d, Cmd = %s", type,
            type == kRouteAdded ? "RTM_ADD" : "RTM_DELETE");
      const auto *rt = static_cast<const rtmsg *>(NLMSG_DATA(h));
      if (rt->rtm_family == AF_INET6) {
        QVLOG(kLogInfo, kModule, "Detected IPv6 address. Route monitoring not supported for IPv6");
        continue;
      }
      if (rt->rtm_family != AF_INET || (rt->rtm_flags & RTM_F_CLONED) != 0) continue;
      RouteEntry route;
      // The prefix length comes from the header, the address from an attribute. A default route
      // has length 0 and no RTA_DST, so destination and mask both end as 0.
      route.netmask = maskOf(rt->rtm_dst_len);
      route.flags = static_cast<int32_t>(rt->rtm_flags);
      uint32_t table = rt->rtm_table;
      int ifindex = 0;
      int attrLen = static_cast<int>(RTM_PAYLOAD(h));
      for (auto *a = RTM_RTA(rt); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
        switch (a->rta_type) {
          case RTA_DST:
            route.destination = readIPv4(a);
            QVLOG(kLogDebug, kModule, "Destination address detected");
            break;
          case RTA_GATEWAY:
            route.gateway = readIPv4(a);
            QVLOG(kLogDebug, kModule, "Gateway address detected");
            break;
          case RTA_OIF:
            if (RTA_PAYLOAD(a) >= sizeof(int)) std::memcpy(&ifindex, RTA_DATA(a), sizeof(int));
            break;
          // The header's table field has only 8 bits; this attribute carries the full 32-bit
          // number and replaces it.
          case RTA_TABLE:
            if (RTA_PAYLOAD(a) >= sizeof(uint32_t)) std::memcpy(&table, RTA_DATA(a), sizeof(uint32_t));
            break;
          case RTA_MULTIPATH:
            if (RTA_PAYLOAD(a) >= sizeof(rtnexthop)) {
              const auto *nh = static_cast<const rtnexthop *>(RTA_DATA(a));
              // The first hop's interface serves only if no RTA_OIF was seen before.
              if (ifindex == 0) ifindex = nh->rtnh_ifindex;
              // rtnh_len covers the 8-byte hop header and its attributes. A length of 16 leaves 8
              // bytes, just enough for one gateway attribute with a 4-byte header and a 4-byte
              // address.
              int nhLen = static_cast<int>(nh->rtnh_len) - static_cast<int>(sizeof(rtnexthop));
              for (auto *na = RTNH_DATA(nh); nhLen > 0 && RTA_OK(na, nhLen); na = RTA_NEXT(na, nhLen))
                if (na->rta_type == RTA_GATEWAY && route.gateway == 0) route.gateway = readIPv4(na);
            }
            break;
          default:
            break;
        }
      }
      if (table != RT_TABLE_MAIN) continue;
      char name[IF_NAMESIZE] = {};
      // The index may already be gone when the message is read, for example after the interface
      // was removed. A gateway equal to the VPN's assigned address then marks the route as the
      // tunnel's; otherwise the name stays empty and the route is judged as a foreign one.
      if (ifindex > 0 && ::if_indextoname(static_cast<unsigned>(ifindex), name) != nullptr) {
        setName(route, name);
        QVLOG(kLogDebug, kModule, "Interface detected as %s", route.interfaceName);
      } else {
        QVLOG(kLogDebug, kModule, "Failed to resolve interface name");
        QVLOG(kLogDebug, kModule, "get_interface_for_gateway");
        const QByteArray assigned = state_.vpnAssignedIPAddress().toLatin1();
        in_addr vpn{};
        if (!assigned.isEmpty() && ::inet_pton(AF_INET, assigned.constData(), &vpn) == 1 &&
            ntohl(vpn.s_addr) == route.gateway) {
          QVLOG(kLogDebug, kModule, "VPN Gateway ip - %d", static_cast<int32_t>(route.gateway));
          setName(route, kTunnelInterfacePrefix);
          QVLOG(kLogDebug, kModule, "Interface detected as %s", route.interfaceName);
        }
      }
      print_route(route);
      QVLOG(kLogError, kModule, "verify route received with existing entry");
      bool conflict = false;
      {
        // Judged under the lock: a stop cannot clear the snapshot meanwhile.
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopMonitoring_) return 0;
        conflict = verifyRoute(type, splitTunnel, route, table_);
        // Set under the same lock as the judgement, so a stop either came first and the run
        // returns 0, or comes later and the conflict stands.
        if (conflict) stopMonitoring_ = true;
      }
      if (conflict) {
        QVLOG(kLogError, kModule, "System Routing table modified");
        QVLOG(kLogError, kModule, "!!! Need to Disconnect VPN !!!");
        return 1;
      }
    }
  }
}

void RouteUtils::reserve_monitor_routing_table() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Clearing the flag again here would lose a stop already kept for the announced or running
  // monitor.
  if (running_ || reserved_) return;
  reserved_ = true;
  stopMonitoring_ = false;
}

// Sets the flag before writing to the eventfd, so the woken monitor is sure to find it. It does
// not wait for the monitor to return.
void RouteUtils::stop_monitor_routing_table() {
  QVLOG(kLogInfo, kModule, "stop_monitor_routing_table");
  std::lock_guard<std::mutex> lock(mutex_);
  stopMonitoring_ = true;
  if (!table_.empty()) {
    QVLOG(kLogInfo, kModule, "Routing table reset");
    table_.clear();
  }
  if (wake_ >= 0) {
    QVLOG(kLogInfo, kModule, "Route moniroting socket closed");
    // An eventfd takes writes of exactly 8 bytes or more, hence the 64-bit value.
    const uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) { /* the monitor also sees the flag within a second */ }
  }
}

} // namespace kova::control
