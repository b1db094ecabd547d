// The route monitor's worker on a real routing table (a private network namespace, root only):
// a conflicting route reaches `done` on the main thread, which stops the monitor from inside the
// callback, as the application manager does.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <optional>
#include <string>

#include "support/wait_for.h"
#include "assembly/app/route_monitor_runner.h"
#include "control/netdetect/netdetect_test_support.h"
#include "control/netdetect/netns_child.h"

namespace kova::app::test {
namespace {

using kova::test::waitFor;

using kova::test::sh;

TEST(RouteMonitorRunnerNetns, ConflictReachesTheMainThreadWhichStopsTheMonitor) {
  auto [rc, out] = kova::test::inNewNetworkNamespace([] {
    // eth0 with the default route; the full tunnel on kova0 (0/1 and 128/1).
    if (!sh("ip link add eth0 type veth peer name eth0p && ip link set eth0p up && ip link set eth0 up && "
            "ip addr add 192.0.2.2/24 dev eth0 && ip route add default via 192.0.2.1 && "
            "ip link add kova0 type veth peer name kova0p && ip link set kova0p up && ip link set kova0 up && "
            "ip addr add 10.30.0.5/32 dev kova0 && ip route add 0.0.0.0/1 dev kova0 && "
            "ip route add 128.0.0.0/1 dev kova0"))
      return std::string("skip");
    int argc = 1;
    char name[] = "netns";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    kova::test::FixedAppState state;
    state.status = kova::VpnState::Connected;
    RouteMonitorRunner runner(state);
    std::atomic<bool> listening{false};
    runner.setOnMonitoring([&listening] { listening = true; });
    std::optional<int> result;
    bool onMainThread = false;
    runner.start(false, [&](int r) {
      result = r;
      onMainThread = QThread::currentThread() == app.thread();
      runner.stop();
    });
    if (!waitFor([&] { return listening.load(); }, 10000)) return std::string("never listened");
    sh("ip route add 203.0.113.0/24 via 192.0.2.1");
    if (!waitFor([&] { return result.has_value(); }, 10000)) return std::string("no result");
    return "result " + std::to_string(*result) + (onMainThread ? " main" : " worker") +
           (runner.isRunning() ? " running" : " stopped");
  });
  if (rc == kova::test::kNetnsSkip) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(out, "result 1 main stopped");
}

} // namespace
} // namespace kova::app::test
