#include "platform/netext/net_config.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>

namespace kova::netext {

int maskToPrefixLength(const std::string &mask) {
  struct in_addr a {};
  if (inet_pton(AF_INET, mask.c_str(), &a) != 1)
    return -1;
  uint32_t m = ntohl(a.s_addr);
  int len = 0;
  while (len < 32 && (m & (0x80000000u >> len)))
    ++len;
  uint32_t expect = len == 0 ? 0 : (0xffffffffu << (32 - len));
  return m == expect ? len : -1;
}

bool isIPv4Text(const std::string &text) {
  struct in_addr a {};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

struct TunNetworkConfigurator::Added {
  enum Kind { Address, Route } kind;
  uint32_t addr;  // network byte order
  int prefix;
  int ifindex;
  uint32_t gateway;  // network byte order, 0 = none
};

namespace {

// Routes this layer adds carry their own protocol number; a removal names it too, so it never
// takes a route of the same prefix that another protocol made.
constexpr uint8_t kRouteProtocol = 171;

struct SockDeleter {
  void operator()(nl_sock *s) const { nl_socket_free(s); }
};
using Sock = std::unique_ptr<nl_sock, SockDeleter>;

Sock connectRoute() {
  Sock s(nl_socket_alloc());
  if (!s || nl_connect(s.get(), NETLINK_ROUTE) < 0)
    return nullptr;
  return s;
}

nl_addr *v4(uint32_t netOrder, int prefix) {
  nl_addr *a = nl_addr_build(AF_INET, &netOrder, 4);
  if (a)
    nl_addr_set_prefixlen(a, prefix);
  return a;
}

int routeChange(nl_sock *sk, const TunNetworkConfigurator *, uint32_t dst, int prefix, int ifindex, uint32_t gateway,
                bool add) {
  rtnl_route *r = rtnl_route_alloc();
  nl_addr *d = v4(dst, prefix);
  rtnl_route_set_family(r, AF_INET);
  rtnl_route_set_table(r, RT_TABLE_MAIN);
  rtnl_route_set_protocol(r, kRouteProtocol);
  rtnl_route_set_type(r, RTN_UNICAST);
  rtnl_route_set_scope(r, gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK);
  rtnl_route_set_dst(r, d);
  rtnl_nexthop *nh = rtnl_route_nh_alloc();
  rtnl_route_nh_set_ifindex(nh, ifindex);
  if (gateway) {
    nl_addr *g = v4(gateway, 32);
    rtnl_route_nh_set_gateway(nh, g);
    nl_addr_put(g);
  }
  rtnl_route_add_nexthop(r, nh);
  // Without NLM_F_REPLACE an existing route of the same prefix (the LAN's connected route)
  // stays in place and comes back when the tunnel device goes away.
  int rc = add ? rtnl_route_add(sk, r, NLM_F_CREATE) : rtnl_route_delete(sk, r, 0);
  nl_addr_put(d);
  rtnl_route_put(r);
  return rc;
}

struct PathToGateway {
  int ifindex = 0;
  uint32_t gateway = 0;
  bool found = false;
};

// The main table's longest-prefix, lowest-metric route toward the address, ignoring the
// tunnel device itself.
PathToGateway findPath(nl_sock *sk, uint32_t target, int tunIndex) {
  PathToGateway best;
  nl_cache *cache = nullptr;
  if (rtnl_route_alloc_cache(sk, AF_INET, 0, &cache) < 0)
    return best;
  int bestPrefix = -1;
  uint32_t bestPrio = 0;
  for (nl_object *o = nl_cache_get_first(cache); o; o = nl_cache_get_next(o)) {
    auto *r = reinterpret_cast<rtnl_route *>(o);
    if (rtnl_route_get_table(r) != RT_TABLE_MAIN || rtnl_route_get_type(r) != RTN_UNICAST)
      continue;
    nl_addr *dst = rtnl_route_get_dst(r);
    int prefix = dst ? int(nl_addr_get_prefixlen(dst)) : 0;
    uint32_t net = 0;
    if (dst && prefix > 0)
      std::memcpy(&net, nl_addr_get_binary_addr(dst), 4);
    uint32_t maskH = prefix == 0 ? 0 : (0xffffffffu << (32 - prefix));
    if ((ntohl(target) & maskH) != (ntohl(net) & maskH))
      continue;
    if (rtnl_route_get_nnexthops(r) < 1)
      continue;
    rtnl_nexthop *nh = rtnl_route_nexthop_n(r, 0);
    int oif = rtnl_route_nh_get_ifindex(nh);
    if (oif == tunIndex || oif <= 0)
      continue;
    uint32_t prio = rtnl_route_get_priority(r);
    if (prefix < bestPrefix || (prefix == bestPrefix && prio >= bestPrio))
      continue;
    bestPrefix = prefix;
    bestPrio = prio;
    best.found = true;
    best.ifindex = oif;
    best.gateway = 0;
    if (nl_addr *gw = rtnl_route_nh_get_gateway(nh))
      std::memcpy(&best.gateway, nl_addr_get_binary_addr(gw), 4);
  }
  nl_cache_free(cache);
  return best;
}

// Best effort: a kernel without IPv6 has no such switch and sends nothing anyway.
void disableIpv6(const std::string &ifname) {
  if (ifname.empty() || ifname.find('/') != std::string::npos || ifname.find("..") != std::string::npos)
    return;
  std::string path = "/proc/sys/net/ipv6/conf/" + ifname + "/disable_ipv6";
  if (FILE *f = std::fopen(path.c_str(), "w")) {
    std::fputs("1\n", f);
    std::fclose(f);
  }
}

} // namespace

// One line per route: destination, prefix length, interface index and gateway (addresses as
// network-order numbers).
int TunNetworkConfigurator::removeLeftoverRoutes(const std::string &routeRecord) {
  if (routeRecord.empty())
    return 0;
  FILE *f = std::fopen(routeRecord.c_str(), "re");
  if (!f)
    return 0;
  std::vector<Added> recorded;
  char line[128];
  while (std::fgets(line, sizeof line, f)) {
    unsigned addr = 0, gateway = 0;
    int prefix = -1, ifindex = 0;
    char end = 0;
    if (std::sscanf(line, "%u %d %d %u%c", &addr, &prefix, &ifindex, &gateway, &end) == 5 && end == '\n' &&
        prefix >= 0 && prefix <= 32 && ifindex > 0)
      recorded.push_back({Added::Route, uint32_t(addr), prefix, ifindex, uint32_t(gateway)});
  }
  std::fclose(f);
  int removed = 0;
  if (Sock sk = connectRoute()) {
    for (const Added &r : recorded)
      if (routeChange(sk.get(), nullptr, r.addr, r.prefix, r.ifindex, r.gateway, false) == 0)
        ++removed;
  }
  ::unlink(routeRecord.c_str());
  return removed;
}

TunNetworkConfigurator::TunNetworkConfigurator(std::string ifname, std::string routeRecord)
    : ifname_(std::move(ifname)), record_(std::move(routeRecord)), added_(new std::vector<Added>) {}

void TunNetworkConfigurator::saveRecord() const {
  if (record_.empty())
    return;
  std::string text;
  for (const Added &a : *added_) {
    if (a.kind != Added::Route)
      continue;
    char line[96];
    std::snprintf(line, sizeof line, "%u %d %d %u\n", unsigned(a.addr), a.prefix, a.ifindex, unsigned(a.gateway));
    text += line;
  }
  if (text.empty()) {
    ::unlink(record_.c_str());
    return;
  }
  // Written beside and renamed over, so a kill mid-write leaves the old record or the new one.
  const std::string next = record_ + ".new";
  FILE *f = std::fopen(next.c_str(), "we");
  if (!f) {
    std::fprintf(stderr, "ZarvoPacketTunnel: cannot record the routes in %s: %s\n", next.c_str(), std::strerror(errno));
    return;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !written || std::rename(next.c_str(), record_.c_str()) != 0) {
    std::fprintf(stderr, "ZarvoPacketTunnel: cannot record the routes in %s: %s\n", record_.c_str(), std::strerror(errno));
    ::unlink(next.c_str());
  }
}

TunNetworkConfigurator::~TunNetworkConfigurator() {
  clear();
  delete added_;
}

void TunNetworkConfigurator::clear() {
  if (added_->empty())
    return;
  Sock sk = connectRoute();
  if (sk) {
    for (auto it = added_->rbegin(); it != added_->rend(); ++it) {
      if (it->kind == Added::Route) {
        routeChange(sk.get(), this, it->addr, it->prefix, it->ifindex, it->gateway, false);
      } else {
        rtnl_addr *a = rtnl_addr_alloc();
        nl_addr *l = v4(it->addr, it->prefix);
        rtnl_addr_set_ifindex(a, it->ifindex);
        rtnl_addr_set_local(a, l);
        rtnl_addr_delete(sk.get(), a, 0);
        nl_addr_put(l);
        rtnl_addr_put(a);
      }
    }
  }
  added_->clear();
  saveRecord();
}

std::string TunNetworkConfigurator::apply(const TunnelAddressPlan &plan) {
  clear();
  // Whatever this apply added stands in the record when it returns, on every road.
  struct Recorder {
    const TunNetworkConfigurator *self;
    ~Recorder() { self->saveRecord(); }
  } recorder{this};
  Sock sk = connectRoute();
  if (!sk)
    return "cannot open a routing socket";
  int ifindex = int(if_nametoindex(ifname_.c_str()));
  if (ifindex <= 0)
    return "no interface " + ifname_;

  // The tunnel carries IPv4 only. With IPv6 on, the kernel gives the device a link-local
  // address the moment it comes up and sends router solicitations and MLD reports from it: no
  // policy covers them, so the first packets the data path saw were refused (-8810). The
  // device goes away with the provider, so nothing is restored.
  disableIpv6(ifname_);

  // Link up with the MTU.
  rtnl_link *link = nullptr;
  if (rtnl_link_get_kernel(sk.get(), ifindex, nullptr, &link) < 0)
    return "cannot read link " + ifname_;
  rtnl_link *change = rtnl_link_alloc();
  if (plan.mtu > 0)
    rtnl_link_set_mtu(change, unsigned(plan.mtu));
  rtnl_link_set_flags(change, IFF_UP);
  int rc = rtnl_link_change(sk.get(), link, change, 0);
  rtnl_link_put(change);
  rtnl_link_put(link);
  if (rc < 0)
    return std::string("cannot set link up/MTU: ") + nl_geterror(rc);

  // The gateway keeps the path it had, whatever the tunnel's routes cover.
  struct in_addr remote {};
  if (!plan.remoteAddress.empty() && inet_pton(AF_INET, plan.remoteAddress.c_str(), &remote) == 1) {
    PathToGateway path = findPath(sk.get(), remote.s_addr, ifindex);
    if (path.found) {
      rc = routeChange(sk.get(), this, remote.s_addr, 32, path.ifindex, path.gateway, true);
      if (rc < 0 && rc != -NLE_EXIST)
        return std::string("cannot pin the route to the gateway: ") + nl_geterror(rc);
      if (rc == 0)
        added_->push_back({Added::Route, remote.s_addr, 32, path.ifindex, path.gateway});
    }
  }

  struct in_addr local {};
  if (inet_pton(AF_INET, plan.address.c_str(), &local) != 1)
    return "bad tunnel address " + plan.address;
  rtnl_addr *a = rtnl_addr_alloc();
  nl_addr *l = v4(local.s_addr, plan.prefixLength);
  rtnl_addr_set_ifindex(a, ifindex);
  rtnl_addr_set_local(a, l);
  rc = rtnl_addr_add(sk.get(), a, NLM_F_CREATE | NLM_F_REPLACE);
  nl_addr_put(l);
  rtnl_addr_put(a);
  if (rc < 0)
    return std::string("cannot set the tunnel address: ") + nl_geterror(rc);
  added_->push_back({Added::Address, local.s_addr, plan.prefixLength, ifindex, 0});

  auto addRoute = [&](uint32_t dst, int prefix) -> std::string {
    int r = routeChange(sk.get(), this, dst, prefix, ifindex, 0, true);
    if (r < 0 && r != -NLE_EXIST)
      return std::string("cannot add a route: ") + nl_geterror(r);
    added_->push_back({Added::Route, dst, prefix, ifindex, 0});
    return "";
  };
  for (const auto &r : plan.routes) {
    struct in_addr d {};
    if (inet_pton(AF_INET, r.destination.c_str(), &d) != 1 || r.prefixLength < 0 || r.prefixLength > 32)
      return "bad route " + r.destination;
    std::string err;
    if (r.prefixLength == 0) {
      // Two halves outrank the existing default route without replacing it.
      err = addRoute(htonl(0x00000000u), 1);
      if (err.empty())
        err = addRoute(htonl(0x80000000u), 1);
    } else {
      uint32_t maskH = 0xffffffffu << (32 - r.prefixLength);
      err = addRoute(htonl(ntohl(d.s_addr) & maskH), r.prefixLength);
    }
    if (!err.empty())
      return err;
  }
  return "";
}

} // namespace kova::netext
