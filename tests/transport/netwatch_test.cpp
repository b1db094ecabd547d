// Timers, liveness and the local address watch. The address watch runs in a private network
// namespace: a burst of address changes reaches the handler once, on the event loop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/core/poll_event_loop.h"
#include "tunnel/netwatch/engine_timers.h"
#include "tunnel/netwatch/local_ip_notifier.h"
#include "tunnel/datapath/datapath.h"

using namespace std::chrono_literals;

namespace {
int g_closes = 0, g_connects = 0;
}

int32_t isakmp_init(VpnConnection *) { return 0; }
void isakmp_cleanup(VpnConnection *) {}
void isakmp_connect(VpnConnection *) { ++g_connects; }
void isakmp_close(VpnConnection *) { ++g_closes; }
void isakmp_authhdlr(VpnConnection *, const char *, void *) {}
void isakmp_bannerhdlr(VpnConnection *) {}
void isakmp_envhdlr(VpnConnection *) {}
void isakmp_exithdlr(VpnConnection *) {}
void ipsec_permit(VpnConnection *, uint8_t *, int32_t) {}

namespace {

vsk_ipaddr v4(const char *t) {
  in_addr a{};
  inet_pton(AF_INET, t, &a);
  vsk_ipaddr r{};
  r.family = VSK_AF_INET;
  r.addr.v4 = ntohl(a.s_addr);
  return r;
}

int g_pings = 0, g_errors = 0, g_lastError = 0, g_updates = 0;
double g_now = 0;

} // namespace

TEST(AddressReactionTest, FollowsVersionAndAddresses) {
  vsk_ipaddr six{};
  six.family = VSK_AF_INET6;
  six.addr.v6[15] = 1;
  struct Case { vsk_ipaddr prev, cur; int ver; AddressReaction want; };
  const Case cases[] = {
      {v4("10.0.0.1"), v4("10.0.0.2"), 2, AddressReaction::UpdateIkev2},
      {v4("10.0.0.1"), v4("10.0.0.2"), 1, AddressReaction::ReconnectIkev1},
      {v4("10.0.0.1"), v4("10.0.0.1"), 2, AddressReaction::SameAddress},
      {v4("10.0.0.1"), v4("10.0.0.1"), 1, AddressReaction::SameAddress},
      {vsk_ipaddr{}, v4("10.0.0.2"), 2, AddressReaction::None},  // nothing to move from
      {v4("10.0.0.1"), six, 2, AddressReaction::ReconnectV6},    // never an IKEv2 update
  };
  for (const auto &c : cases) EXPECT_EQ(decideAddressReaction(c.prev, c.cur, c.ver), c.want);
}

TEST(LivenessTest, PingsOnlyWhenQuietAndGivesUpAtTheLimit) {
  kova::platform::PollEventLoop loop;
  kova::platform::setMainLoop(&loop);
  NetwatchHooks h;
  h.sendPing = [] { ++g_pings; };
  h.handleVpnError = [](int32_t s) { ++g_errors; g_lastError = s; };
  h.now = [] { return g_now; };
  set_netwatch_hooks(h);
  VpnConnection c;
  ConnectionData d;
  c.m_conn_data = &d;
  c.m_dpd_interval = 60;
  c.m_ping_retry_limit = 7;
  g_vpnconnection = &c;
  d.m_controller_check = 0;
  g_now = 1000;
  check_controller_availablity();
  EXPECT_EQ(g_pings, 0);  // nothing before the tunnel is configured
  d.m_controller_check = 1;
  // Packets every 30 s: never a ping.
  for (int i = 0; i < 10; ++i) {
    c.m_last_rx_time = g_now;
    g_now += 30;
    check_controller_availablity();
  }
  EXPECT_EQ(g_pings, 0);
  // Silence: six pings, then the seventh quiet interval declares the tunnel dead.
  for (int i = 0; i < 7; ++i) {
    g_now += 60;
    check_controller_availablity();
  }
  EXPECT_EQ(g_pings, 6);
  EXPECT_EQ(g_errors, 1);
  EXPECT_EQ(g_lastError, -8974);
  // The reachability watch starts after the tunnel settings were applied, when the liveness
  // check is already on: starting it must not turn the check off; only stopping it does.
  d.m_controller_check = 1;
  c.m_ping_retries = 0;
  const int pingsBefore = g_pings;
  start_reachability(100);
  EXPECT_EQ(d.m_controller_check, 1);
  g_now += 60;
  check_controller_availablity();
  EXPECT_EQ(g_pings, pingsBefore + 1);
  stop_reachability();
  EXPECT_EQ(d.m_controller_check, 0);
  // The DPD timer resets the receive time, so its first check pings.
  check_dpd(true);
  EXPECT_EQ(c.m_last_rx_time, 0);
  EXPECT_NE(d.m_dpd_timer, 0u);
  check_dpd(false);
  EXPECT_EQ(d.m_dpd_timer, 0u);
  g_vpnconnection = nullptr;
  kova::platform::setMainLoop(nullptr);
}

TEST(NetwatchLab, AddressChangeReachesTheHandlerOnceOnTheLoop) {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a private network namespace";
  auto sh = [](const char *cmd) { return system(cmd); };
  ASSERT_EQ(sh("ip link set lo up && ip link add kvdummy0 type veth peer name kvdummy1 && ip link set kvdummy1 up && ip link set kvdummy0 up && "
               "ip addr add 198.51.100.2/24 dev kvdummy0 && ip route add default via 198.51.100.1"),
            0);
  ASSERT_TRUE(kova::tunnel::netwatch::LocalIpNotifier::isReachable());
  kova::platform::PollEventLoop loop;
  kova::platform::setMainLoop(&loop);
  std::atomic<int> calls{0};
  bool onLoop = false;
  kova::tunnel::netwatch::LocalIpNotifier n(loop, [&] { ++calls; onLoop = loop.isLoopThread(); }, 300ms);
  ASSERT_EQ(n.start(), 0);
  loop.runFor(100ms);
  // One change of address is several netlink messages (and here, three changes in a row).
  ASSERT_EQ(sh("ip addr add 198.51.100.3/24 dev kvdummy0 && ip addr del 198.51.100.2/24 dev kvdummy0 && "
               "ip addr add 198.51.100.4/24 dev kvdummy0"),
            0);
  loop.runFor(1200ms);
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
  g_closes = g_connects = 0;
  didLocalIpChange(50);
  loop.runFor(300ms);
  EXPECT_EQ(g_closes, 1);
  EXPECT_EQ(g_connects, 1);
  EXPECT_EQ(local_ip_changes_handled(), 1u);
  // The whole road: the watcher sees the namespace's address change, the loop handles it once.
  const uint64_t handledBefore = local_ip_changes_handled();
  g_closes = g_connects = 0;
  c.m_local_addr = v4("198.51.100.4");
  set_local_ip_change_delay_ms(50);
  // Removing the first address took the default route with it; the watch reports only while
  // the network is reachable.
  ASSERT_EQ(system("ip route replace default via 198.51.100.1"), 0);
  set_local_ip_change_delay_ms(200);
  ASSERT_EQ(registerLocalIPChanges(200), 0);
  loop.runFor(100ms);
  // A burst: two addresses from one command.
  ASSERT_EQ(system("printf 'addr add 198.51.100.5/24 dev kvdummy0\\naddr add 198.51.100.6/24 dev kvdummy0\\n' | "
                   "ip -batch -"),
            0);
  loop.runFor(1200ms);
  deRegisterLocalIPChanges();
  EXPECT_EQ(local_ip_changes_handled(), handledBefore + 1);
  // 198.51.100.4 stays the chosen address: the same address only re-applies the settings.
  EXPECT_EQ(g_closes, 0);

  // IKEv2 keeps the SA and moves it.
  c.m_ike_version = 2;
  c.m_local_addr = v4("198.51.100.3");
  didLocalIpChange(50);
  loop.runFor(300ms);
  EXPECT_EQ(g_closes, 0);
  EXPECT_EQ(g_updates, 1);

  // The reachability watch: a route change makes the loop look again; the address moved, so
  // the IKEv2 SA is updated at once (without the address watch's delay).
  int updatesBefore = g_updates;
  c.m_prev_local_addr = v4("198.51.100.3");
  c.m_local_addr = v4("198.51.100.3");
  start_reachability(100);
  loop.runFor(100ms);
  ASSERT_EQ(system("ip route add 203.0.113.0/24 via 198.51.100.1"), 0);
  loop.runUntil([&] { return g_updates > updatesBefore; }, 2000ms);
  EXPECT_EQ(g_updates, updatesBefore + 1);

  stop_reachability();
  EXPECT_EQ(d.m_controller_check, 0);
  close_ike_ep(&c, &d);
  g_vpnconnection = nullptr;
  kova::platform::setMainLoop(nullptr);
}
