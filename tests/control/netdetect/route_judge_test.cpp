// The route-conflict judgement against a snapshot: full and split tunnels, additions and
// deletions, tunnel and other interfaces. And which stops end a monitor: the monitor listens to
// this host's real routing table (no privilege needed to listen).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include "control/netdetect/netdetect_test_support.h"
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

// How one start of the monitor ended: its result, and whether it began to listen. A start
// that never listens and is not stopped is reported as a hang ("-2") and then stopped.
struct StartOutcome {
  int result = -2;
  bool listened = false;
};

// Starts the monitor on a worker after `before`; once it listens it is stopped from its own
// listening callback, so no outcome depends on timing.
StartOutcome startMonitor(RouteUtils &routes, const std::function<void()> &before) {
  std::atomic<bool> listened{false};
  routes.onMonitoring = [&] {
    listened = true;
    routes.stop_monitor_routing_table();
  };
  before();
  auto run = std::async(std::launch::async, [&] { return routes.start_monitor_routing_table(false); });
  StartOutcome outcome;
  if (run.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    routes.stop_monitor_routing_table();
    run.get();
  } else {
    outcome.result = run.get();
    outcome.listened = listened.load();
  }
  routes.onMonitoring = nullptr;
  return outcome;
}

// A stop issued after the start was announced but before the monitor listens is kept: the start
// returns at once and never listens. A stop while nothing is announced belongs to the run
// before, so the next start listens.
TEST(RouteMonitorStop, AStopBeforeListeningIsKeptForTheAnnouncedStartOnly) {
  kova::test::FixedAppState state;
  state.status = kova::VpnState::Connected;
  RouteUtils routes(state);
  struct Case {
    const char *name;
    std::function<void()> before;
    bool listens;
  } cases[] = {
      {"stop after the announcement", [&] { routes.reserve_monitor_routing_table(); routes.stop_monitor_routing_table(); }, false},
      {"stop with nothing announced", [&] { routes.stop_monitor_routing_table(); }, true},
      {"stop, then a new announcement", [&] { routes.stop_monitor_routing_table(); routes.reserve_monitor_routing_table(); }, true},
      {"announced twice, stopped between", [&] {
         routes.reserve_monitor_routing_table();
         routes.stop_monitor_routing_table();
         routes.reserve_monitor_routing_table();
       }, false},
  };
  for (const auto &c : cases) {
    const StartOutcome outcome = startMonitor(routes, c.before);
    EXPECT_EQ(outcome.result, 0) << c.name;
    EXPECT_EQ(outcome.listened, c.listens) << c.name;
    EXPECT_TRUE(routes.routingTable().empty()) << c.name << ": the stop clears the snapshot";
  }
}

} // namespace
