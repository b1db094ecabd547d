// The controller heartbeat in a private network namespace: a silent gateway is reported once
// per quiet interval, on the event loop; an answering one is not.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/core/poll_event_loop.h"
#include "tunnel/heartbeat/kovaicmp.h"
#include "tunnel/heartbeat/offered_ops.h"
#include "support/buffer/qv_buffer.h"
#include "tunnel/engine/vpn_connection.h"

using namespace std::chrono_literals;

namespace {
std::atomic<int> g_failures{0};
kova::platform::PollEventLoop *g_loop = nullptr;
std::atomic<bool> g_onLoop{true};
void onFailure() {
  ++g_failures;
  if (!g_loop->isLoopThread()) g_onLoop = false;
}
} // namespace

TEST(HeartbeatLab, SilentGatewayIsReportedOnTheLoop) {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a private network namespace";
  ASSERT_EQ(system("ip link set lo up && ip link add kvhb0 type veth peer name kvhb1 && ip link set kvhb1 up && "
                   "ip link set kvhb0 up && ip addr add 198.51.100.2/24 dev kvhb0 && "
                   "sysctl -qw net.ipv4.ping_group_range='0 2147483647'"),
            0);
  kova::platform::PollEventLoop loop;
  g_loop = &loop;
  kova::platform::setMainLoop(&loop);
  HeartbeatTiming t;
  t.quiet = 150ms;
  t.recvTimeout = 500ms;  // loopback answers at once; a busy machine still gets its reply in
  t.pings = 2;
  setHeartbeatTiming(t);
  setHeartbeatFailureHandler(onFailure);

  // The loopback address answers: no failure.
  startControllerAvailabilityTest("127.0.0.1");
  loop.runFor(800ms);
  stopControllerAvailabilityTest();
  EXPECT_EQ(g_failures.load(), 0);

  // Nobody answers at 198.51.100.77.
  startControllerAvailabilityTest("198.51.100.77");
  ASSERT_TRUE(loop.runUntil([] { return g_failures.load() >= 1; }, 10s)) << "the silent gateway was never reported";
  stopControllerAvailabilityTest();
  loop.runFor(50ms);
  EXPECT_GE(g_failures.load(), 1);
  EXPECT_TRUE(g_onLoop.load());

  // A name that does not resolve starts nothing; stopping then only logs.
  const int before = g_failures.load();
  startControllerAvailabilityTest("no-such-gateway.invalid");
  stopControllerAvailabilityTest();
  EXPECT_EQ(g_failures.load(), before);
  setHeartbeatFailureHandler(nullptr);
  kova::platform::setMainLoop(nullptr);
}
