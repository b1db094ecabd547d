// Timers and liveness of the tunnel engine, and how an address change is answered. The
// address watch itself runs in a private network namespace: see netwatch_lab_test.cpp.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "platform/core/poll_event_loop.h"
#include "tunnel/netwatch/engine_timers.h"
#include "ipsec/test_util.h"
#include "tunnel/datapath/datapath.h"

namespace {

using kova::test::v4;

int g_pings = 0, g_errors = 0, g_lastError = 0;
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

// Once the tunnel is up the liveness timer runs every m_dpd_interval seconds; the IKE engines'
// own clock (retransmissions, NAT keepalives) still ticks every 3 s, for either version.
TEST(EngineTickTest, TicksEveryThreeSecondsForBothVersionsWhileUp) {
  kova::platform::PollEventLoop loop;
  kova::platform::setMainLoop(&loop);
  static int ticks = 0;
  NetwatchHooks h;
  h.ikeIdle = [] { return ++ticks, 0; };
  h.sendPing = [] {};
  h.now = [] { return g_now; };
  set_netwatch_hooks(h);
  for (int version : {1, 2}) {
    VpnConnection c;
    ConnectionData d;
    c.m_conn_data = &d;
    c.m_dpd_interval = 60;
    c.m_ike_version = version;
    g_vpnconnection = &c;
    ticks = 0;
    check_dpd(true);
    // Well before the 60 s liveness timer could have run.
    loop.runUntil([] { return ticks >= 1; }, std::chrono::seconds(15));
    EXPECT_GE(ticks, 1) << "IKEv" << version;
    check_dpd(false);
    ticks = 0;
    loop.runFor(std::chrono::milliseconds(3500));
    EXPECT_EQ(ticks, 0) << "IKEv" << version << ": the tick outlived the tunnel";
    g_vpnconnection = nullptr;
  }
  set_netwatch_hooks(NetwatchHooks{});
  kova::platform::setMainLoop(nullptr);
}
