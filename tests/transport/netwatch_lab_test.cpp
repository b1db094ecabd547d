// The local address watch in a private network namespace: a burst of address changes reaches
// the handler once, on the event loop, and the engine answers it as its IKE version asks.
//
// Each step waits for the event it needs (generous bounds, the machine may be busy); a check
// that something happened only once then waits out one settle time more. Nothing in the
// namespace changes on its own: IPv6 is off (no link-local address appears when duplicate
// address detection ends) and secondary addresses are promoted (removing the first address
// keeps the network and its default route).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "platform/core/poll_event_loop.h"
#include "tunnel/netwatch/engine_timers.h"
#include "tunnel/netwatch/local_ip_notifier.h"
#include "ipsec/test_util.h"
#include "tunnel/datapath/datapath.h"

using namespace std::chrono_literals;

namespace {
int g_closes = 0, g_connects = 0, g_updates = 0;
}

namespace {

constexpr auto kEventBound = 10s;  // for an event that normally comes within milliseconds

using kova::test::v4;

int sh(const char *cmd) { return std::system(cmd); }

} // namespace

TEST(NetwatchLab, AddressChangeReachesTheHandlerOnceOnTheLoop) {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a private network namespace";
  ASSERT_EQ(sh("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 "
               "net.ipv4.conf.all.promote_secondaries=1 net.ipv4.conf.default.promote_secondaries=1 && "
               "ip link set lo up && ip link add kvdummy0 type veth peer name kvdummy1 && ip link set kvdummy1 up && "
               "ip link set kvdummy0 up && ip addr add 198.51.100.2/24 dev kvdummy0 && "
               "ip route add default via 198.51.100.1"),
            0);
  ASSERT_TRUE(kova::tunnel::netwatch::LocalIpNotifier::isReachable());
  kova::platform::PollEventLoop loop;
  kova::platform::setMainLoop(&loop);
  std::atomic<int> calls{0};
  bool onLoop = false;
  constexpr auto settle = 500ms;
  kova::tunnel::netwatch::LocalIpNotifier n(loop, [&] { ++calls; onLoop = loop.isLoopThread(); }, settle);
  // The netlink socket is subscribed when start() returns.
  ASSERT_EQ(n.start(), 0);
  // One change of address is several netlink messages (and here, three changes from one
  // command, so they all fall within the settle time).
  ASSERT_EQ(sh("printf 'addr add 198.51.100.3/24 dev kvdummy0\\naddr del 198.51.100.2/24 dev kvdummy0\\n"
               "addr add 198.51.100.4/24 dev kvdummy0\\n' | ip -batch -"),
            0);
  ASSERT_TRUE(loop.runUntil([&] { return calls.load() >= 1; }, kEventBound)) << "the change was never reported";
  loop.runFor(2 * settle);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(onLoop);
  n.stop();

  // The engine's path: the watcher's report becomes one deferred check; an IKEv1 tunnel whose
  // address moved closes and connects again.
  VpnConnection c;
  ConnectionData d;
  c.m_conn_data = &d;
  c.m_ike_version = 1;
  c.m_local_addr = v4("198.51.100.3");
  g_vpnconnection = &c;
  NetwatchHooks h;
  h.getHostAddr = [](VpnConnection *conn) {
    conn->m_local_addr = v4("198.51.100.4");
    return true;
  };
  h.ike2KeyUpdate = [](uint32_t, uint32_t) { ++g_updates; return 0; };
  set_netwatch_hooks(h);
  // The transport row's close and connect, counted.
  g_tunnelSuite[0].m_close = [](VpnConnection *) { ++g_closes; };
  g_tunnelSuite[0].m_connect = [](VpnConnection *) { ++g_connects; };
  g_closes = g_connects = 0;
  didLocalIpChange(50);
  ASSERT_TRUE(loop.runUntil([] { return g_connects >= 1; }, kEventBound));
  EXPECT_EQ(g_closes, 1);
  EXPECT_EQ(g_connects, 1);
  EXPECT_EQ(local_ip_changes_handled(), 1u);

  // The whole road: the watcher sees the namespace's address change, the loop handles it once.
  const uint64_t handledBefore = local_ip_changes_handled();
  g_closes = g_connects = 0;
  c.m_local_addr = v4("198.51.100.4");
  ASSERT_TRUE(kova::tunnel::netwatch::LocalIpNotifier::isReachable()) << "the watch reports only while reachable";
  constexpr uint32_t delayMs = 200, settleMs = 500;
  set_local_ip_change_delay_ms(delayMs);
  ASSERT_EQ(registerLocalIPChanges(settleMs), 0);
  // A burst: two addresses from one command.
  ASSERT_EQ(sh("printf 'addr add 198.51.100.5/24 dev kvdummy0\\naddr add 198.51.100.6/24 dev kvdummy0\\n' | "
               "ip -batch -"),
            0);
  ASSERT_TRUE(loop.runUntil([&] { return local_ip_changes_handled() > handledBefore; }, kEventBound));
  loop.runFor(std::chrono::milliseconds(2 * (delayMs + settleMs)));
  deRegisterLocalIPChanges();
  EXPECT_EQ(local_ip_changes_handled(), handledBefore + 1);
  // 198.51.100.4 stays the chosen address: the same address only re-applies the settings.
  EXPECT_EQ(g_closes, 0);

  // IKEv2 keeps the SA and moves it.
  c.m_ike_version = 2;
  c.m_local_addr = v4("198.51.100.3");
  didLocalIpChange(50);
  ASSERT_TRUE(loop.runUntil([] { return g_updates >= 1; }, kEventBound));
  EXPECT_EQ(g_closes, 0);
  EXPECT_EQ(g_updates, 1);

  // The reachability watch: a route change makes the loop look again; the address moved, so
  // the IKEv2 SA is updated at once (without the address watch's delay).
  int updatesBefore = g_updates;
  c.m_prev_local_addr = v4("198.51.100.3");
  c.m_local_addr = v4("198.51.100.3");
  start_reachability(100);
  ASSERT_EQ(sh("ip route add 203.0.113.0/24 via 198.51.100.1"), 0);
  loop.runUntil([&] { return g_updates > updatesBefore; }, kEventBound);
  EXPECT_EQ(g_updates, updatesBefore + 1);

  stop_reachability();
  EXPECT_EQ(d.m_controller_check, 0);
  close_ike_ep(&c, &d);
  g_vpnconnection = nullptr;
  kova::platform::setMainLoop(nullptr);
}

// A network with a route to the gateway and no default route: an address change is still
// noticed (the watch asks for a way to the gateway, not for a default route), and a way that
// only runs through the tunnel device does not count.
TEST(NetwatchLab, AddressChangeNoticedWithARouteToTheGatewayAndNoDefaultRoute) {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a private network namespace";
  ASSERT_EQ(sh("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 "
               "net.ipv4.conf.all.promote_secondaries=1 net.ipv4.conf.default.promote_secondaries=1 && "
               "ip link set lo up && ip link add kvgw0 type veth peer name kvgw1 && ip link set kvgw1 up && "
               "ip link set kvgw0 up && ip addr add 198.51.100.2/24 dev kvgw0 && "
               "ip route add 203.0.113.0/24 via 198.51.100.1"),
            0);
  using kova::tunnel::netwatch::LocalIpNotifier;
  ASSERT_FALSE(LocalIpNotifier::isReachable()) << "premise: no default route";
  LocalIpNotifier::Target gw;
  gw.gateway = v4("203.0.113.1").addr.v4;
  EXPECT_TRUE(LocalIpNotifier::isReachable(gw));
  LocalIpNotifier::Target other = gw;
  other.gateway = v4("192.0.2.1").addr.v4;
  EXPECT_FALSE(LocalIpNotifier::isReachable(other));
  LocalIpNotifier::Target throughTunnel = gw;
  throughTunnel.excludeIf = "kvgw0";  // as if kvgw0 were the tunnel's device
  EXPECT_FALSE(LocalIpNotifier::isReachable(throughTunnel));

  // The engine's address watch, set up for a connection to that gateway.
  kova::platform::PollEventLoop loop;
  kova::platform::setMainLoop(&loop);
  VpnConnection c;
  ConnectionData d;
  c.m_conn_data = &d;
  c.m_ike_version = 2;
  c.m_gateway_addr = v4("203.0.113.1");
  c.m_local_addr = v4("198.51.100.2");
  g_vpnconnection = &c;
  NetwatchHooks h;
  h.getHostAddr = [](VpnConnection *) { return true; };
  set_netwatch_hooks(h);
  const uint64_t handledBefore = local_ip_changes_handled();
  set_local_ip_change_delay_ms(100);
  ASSERT_EQ(registerLocalIPChanges(200), 0);
  ASSERT_EQ(sh("ip addr add 198.51.100.7/24 dev kvgw0"), 0);
  EXPECT_TRUE(loop.runUntil([&] { return local_ip_changes_handled() > handledBefore; }, kEventBound))
      << "the address change went unnoticed without a default route";
  deRegisterLocalIPChanges();
  loop.runFor(50ms);
  g_vpnconnection = nullptr;
  kova::platform::setMainLoop(nullptr);
}
