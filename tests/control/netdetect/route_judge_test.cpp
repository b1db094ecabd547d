// The route-conflict judgement against a snapshot: full and split tunnels, additions and
// deletions, tunnel and other interfaces.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "control/netdetect/route_utils.h"

using namespace kova::control;

namespace {

uint32_t ip(const char *text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

RouteEntry route(const char *ifname, const char *dst, const char *mask, const char *gw = "0.0.0.0") {
  RouteEntry r;
  std::strncpy(r.interfaceName, ifname, sizeof r.interfaceName - 1);
  r.destination = ip(dst);
  r.netmask = ip(mask);
  r.gateway = ip(gw);
  return r;
}

// A split tunnel's snapshot: the physical default route, its subnet, the tunnel's network and a
// multicast route.
std::vector<RouteEntry> splitSnapshot() {
  return {route("wlan0", "0.0.0.0", "0.0.0.0", "192.168.1.1"), route("wlan0", "192.168.1.0", "255.255.255.0"),
          route("kova0", "10.1.0.0", "255.255.0.0"), route("kova0", "224.0.0.0", "240.0.0.0"),
          route("eth0", "172.16.0.0", "255.240.0.0")};
}

TEST(RouteJudgement, TableOfChanges) {
  const auto table = splitSnapshot();
  struct Case {
    const char *name;
    int type;
    bool split;
    RouteEntry change;
    bool conflict;
  } cases[] = {
      {"split: new route inside the tunnel's network on Wi-Fi", kRouteAdded, true, route("wlan0", "10.1.2.0", "255.255.255.0"), true},
      {"split: new route outside the tunnel's networks", kRouteAdded, true, route("wlan0", "10.2.0.0", "255.255.0.0"), false},
      {"split: new route inside a network of another interface", kRouteAdded, true, route("wlan0", "172.16.5.0", "255.255.255.0"), false},
      {"split: new route on a tunnel interface", kRouteAdded, true, route("kova3", "10.9.0.0", "255.255.0.0"), true},
      {"split: multicast rows are no tunnel network", kRouteAdded, true, route("wlan0", "224.0.0.251", "255.255.255.255"), false},
      {"split: adding a known route again", kRouteAdded, true, route("kova1", "10.1.0.0", "255.255.0.0"), false},
      {"split: deleting a route of another interface", kRouteDeleted, true, route("wlan0", "192.168.1.0", "255.255.255.0"), false},
      {"split: deleting the tunnel's route", kRouteDeleted, true, route("kova0", "10.1.0.0", "255.255.0.0"), true},
      {"split: deleting an unknown route", kRouteDeleted, true, route("kova0", "10.77.0.0", "255.255.0.0"), false},
      {"full: any new route", kRouteAdded, false, route("eth1", "198.51.100.0", "255.255.255.0"), true},
      {"full: deleting a snapshot route of any interface", kRouteDeleted, false, route("wlan0", "192.168.1.0", "255.255.255.0"), true},
      {"full: deleting an unknown route", kRouteDeleted, false, route("wlan0", "198.51.100.0", "255.255.255.0"), false},
      {"full: adding a known route", kRouteAdded, false, route("wlan0", "192.168.1.0", "255.255.255.0"), false},
      {"unnamed interface matches only an unnamed row", kRouteAdded, true, route("", "10.1.0.0", "255.255.0.0"), true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(verifyRoute(c.type, c.split, c.change, table), c.conflict) << c.name;
  }
}

TEST(RouteJudgement, KnownMeansSameDestinationAndFirstFourLettersOfTheInterface) {
  const auto table = splitSnapshot();
  EXPECT_TRUE(isRouteInTable(table, route("kova9", "10.1.0.0", "255.255.0.0")));
  EXPECT_FALSE(isRouteInTable(table, route("eth1", "10.1.0.0", "255.255.0.0")));
  EXPECT_FALSE(isRouteInTable(table, route("", "10.1.0.0", "255.255.0.0")));
  EXPECT_TRUE(isRouteInTable({route("", "10.1.0.0", "255.255.0.0")}, route("", "10.1.0.0", "255.255.0.0")));
}

} // namespace
