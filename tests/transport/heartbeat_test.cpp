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

TEST(HeartbeatTest, ChecksumOfAnEchoRequest) {
  uint8_t p[18] = {8, 0, 0, 0, 0, 4, 0, 1};
  const uint16_t c = cksum(p, 18);
  std::memcpy(p + 2, &c, 2);
  EXPECT_EQ(cksum(p, 18), 0);
}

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
  t.recvTimeout = 50ms;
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
  loop.runUntil([] { return g_failures.load() >= 1; }, 3000ms);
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

TEST(OfferedOpsTest, LogRecordsDrainTheBufferInPieces) {
  QVBuffer *log = QVCreateDymanicBuffer(64);
  std::string text(2500, 'x');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(QVAppendData(log, text.data(), text.size()), 0);
  set_engine_log_buffer(log);
  const auto recs = Plugin_VPNTunnelIPCReceivedMessage(nullptr, 7, 6);
  ASSERT_EQ(recs.size(), 3u);
  std::string joined;
  for (const auto &r : recs) {
    EXPECT_EQ(r.size(), 1032u);
    EXPECT_EQ(r[0], 6);
    joined += reinterpret_cast<const char *>(r.data() + 8);
  }
  EXPECT_EQ(strlen(reinterpret_cast<const char *>(recs[0].data() + 8)), 1023u);
  EXPECT_EQ(strlen(reinterpret_cast<const char *>(recs[2].data() + 8)), 454u);
  EXPECT_EQ(joined, text);
  EXPECT_EQ(QVGetUsedBufSize(log), 0u);
  EXPECT_EQ(g_ipcSessionRef, 7u);
  // Type 3 is a bare record; 4, 5, 7 and unknown types give none.
  const auto three = Plugin_VPNTunnelIPCReceivedMessage(nullptr, 1, 3);
  ASSERT_EQ(three.size(), 1u);
  EXPECT_EQ(three[0][0], 3);
  for (int64_t t : {4, 5, 7, 0, 9}) EXPECT_TRUE(Plugin_VPNTunnelIPCReceivedMessage(nullptr, 1, t).empty());
  set_engine_log_buffer(nullptr);
  QVBufferFree(&log);
}
