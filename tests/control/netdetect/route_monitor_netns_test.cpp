// The route-conflict monitor on a real routing table: a private network namespace with a
// physical-looking interface and a tunnel interface ("kova0", one end of a veth pair), routes added and
// deleted by hand while the monitor listens.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

#include "control/netdetect/netns_child.h"
#include "control/netdetect/netdetect_test_support.h"
#include "control/netdetect/reachability_watch.h"
#include "control/netdetect/route_utils.h"
#include "platform/core/poll_event_loop.h"

using namespace kova::control;
using kova::test::sh;

namespace {

using Clock = std::chrono::steady_clock;

// eth0 192.0.2.2/24 with the default route; kova0 the tunnel (full: 0/1 + 128/1, split: 10.20.0.0/24).
bool makeNetwork(bool split) {
  if (!sh("ip link add eth0 type veth peer name eth0p && ip link set eth0p up && ip link set eth0 up && "
          "ip addr add 192.0.2.2/24 dev eth0 && ip route add default via 192.0.2.1 && "
          "ip link add kova0 type veth peer name kova0p && ip link set kova0p up && ip link set kova0 up && "
          "ip addr add 10.30.0.5/32 dev kova0"))
    return false;
  if (split) return sh("ip route add 10.20.0.0/24 dev kova0");
  return sh("ip route add 0.0.0.0/1 dev kova0 && ip route add 128.0.0.0/1 dev kova0 && "
            "ip route add 198.51.100.1/32 via 192.0.2.1");
}

// Runs the monitor on its own thread; `change` runs once it listens. Gives the result and the
// time from the change to the return ("none" when it had not returned after `wait`).
struct MonitorRun {
  // Stays -2 when the monitor had to be stopped after the wait, which keeps that case apart from 0
  // (stopped), 1 (conflict) and -1.
  int result = -2;
  double seconds = -1;
};
MonitorRun monitor(RouteUtils &routes, bool split, const std::function<void()> &change,
            std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  // A promise can be set only once, so each run installs a new callback with its own promise
  // before the worker starts.
  std::promise<void> listening;
  routes.onMonitoring = [&] { listening.set_value(); };
  auto result = std::async(std::launch::async, [&] { return routes.start_monitor_routing_table(split); });
  MonitorRun run;
  // Without the listening signal `change` is never run and `seconds` stays -1, so a start that
  // failed with -1 shows as "-1(still running)".
  if (listening.get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    routes.stop_monitor_routing_table();
    run.result = result.get();
    return run;
  }
  // Taken before `change`, so `seconds` includes whatever time `change` itself takes, pauses too.
  const auto start = Clock::now();
  change();
  if (result.wait_for(wait) == std::future_status::ready) {
    run.result = result.get();
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  } else {
    // The stop must precede get(), which blocks until the worker returns. The value is dropped so
    // that `result` keeps its -2.
    routes.stop_monitor_routing_table();
    result.get();
  }
  return run;
}

std::string show(const MonitorRun &r) { return std::to_string(r.result) + (r.seconds >= 0 ? "" : "(still running)"); }

TEST(RouteMonitorNetns, FullTunnelAConflictingRouteIsReportedOnce) {
  // The body runs in a forked child, where a failed expectation would not reach this process. It
  // therefore returns its findings as text, and the parent compares them.
  auto [rc, out] = kova::test::inNewNetworkNamespace([] {
    if (!makeNetwork(false)) return std::string("skip");
    kova::test::FixedAppState state;
    state.status = kova::VpnState::Connected;
    RouteUtils routes(state);
    const MonitorRun added = monitor(routes, false, [] { sh("ip route add 203.0.113.0/24 via 192.0.2.1"); });
    // The caller stops after a conflict; a second change is not reported by the ended monitor.
    routes.stop_monitor_routing_table();
    // The stop above came with no start announced, so it does not cancel this one. In a full
    // tunnel, losing a route that the snapshot holds is a conflict whatever its interface.
    const MonitorRun deleted = monitor(routes, false, [] { sh("ip route del 128.0.0.0/1 dev kova0"); });
    return show(added) + "," + show(deleted);
  });
  // Checked before the status assertion, because kNetnsSkip is also nonzero and would otherwise
  // count as a failure.
  if (rc == kova::test::kNetnsSkip) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(out, "1,1");
}

TEST(RouteMonitorNetns, SplitTunnelJudgesByTheTunnelsNetworks) {
  auto [rc, out] = kova::test::inNewNetworkNamespace([] {
    if (!makeNetwork(true)) return std::string("skip");
    kova::test::FixedAppState state;
    state.status = kova::VpnState::Connected;
    RouteUtils routes(state);
    // Outside the tunnel's networks, IPv6 routes and a deleted route of eth0: no conflict; then
    // a route into the tunnel's network through eth0 is one.
    const MonitorRun split = monitor(routes, true, [] {
      sh("ip route add 203.0.113.0/24 via 192.0.2.1");
      sh("ip -6 route add 2001:db8:1::/64 dev eth0");
      sh("ip route del 203.0.113.0/24 via 192.0.2.1");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      sh("ip route add 10.20.0.128/25 via 192.0.2.1");
    });
    // Only the last change may end it: the return comes after the pause.
    return show(split) + (split.seconds >= 0.5 ? ",on the conflicting change" : ",too early");
  });
  if (rc == kova::test::kNetnsSkip) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(out, "1,on the conflicting change");
}

TEST(RouteMonitorNetns, AStopWakesTheMonitorWithinOneSecond) {
  auto [rc, out] = kova::test::inNewNetworkNamespace([] {
    if (!makeNetwork(false)) return std::string("skip");
    kova::test::FixedAppState state;
    state.status = kova::VpnState::Connected;
    RouteUtils routes(state);
    const MonitorRun stopped = monitor(routes, false, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      routes.stop_monitor_routing_table();
    });
    // The measured time contains the 300 ms pause, hence 0.3 on top of the one second allowed for
    // waking. The lower bound rules out a run that never returned, whose time is -1.
    const bool quick = stopped.seconds >= 0 && stopped.seconds < 0.3 + 1.0;
    // The snapshot is cleared by the stop.
    return show(stopped) + (quick ? ",quick" : ",slow") + "," + std::to_string(routes.routingTable().size());
  });
  if (rc == kova::test::kNetnsSkip) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(out, "0,quick,0");
}

TEST(RouteMonitorNetns, ADisconnectByTheUserEndsMonitoringWithoutAConflict) {
  auto [rc, out] = kova::test::inNewNetworkNamespace([] {
    if (!makeNetwork(false)) return std::string("skip");
    kova::test::FixedAppState state;
    state.status = kova::VpnState::Connected;
    RouteUtils routes(state);
    const MonitorRun ended = monitor(routes, false, [&] {
      state.disconnectedByUser = true;
      sh("ip route del 0.0.0.0/1 dev kova0");
    });
    return show(ended);
  });
  if (rc == kova::test::kNetnsSkip) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(out, "0");
}

TEST(RouteMonitorNetns, TwoHundredRoutesAreAcceptedAndOneMoreIsNot) {
  auto [rc, out] = kova::test::inNewNetworkNamespace([] {
    if (!makeNetwork(false)) return std::string("skip");
    kova::test::FixedAppState state;
    RouteUtils routes(state);
    if (routes.loadRoutingTable() != 0) return std::string("base failed");
    // The fill is counted from the rows already loaded, so the test does not depend on how many
    // routes the setup itself leaves in the table.
    const size_t base = routes.routingTable().size();
    std::string batch;
    for (size_t i = 0; base + i < 200; ++i)
      batch += "route add 100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/32 dev eth0\n";
    // One ip process reads all the routes from its input, instead of a shell being started for
    // each.
    FILE *p = ::popen("ip -batch -", "w");
    if (!p) return std::string("skip");
    std::fputs(batch.c_str(), p);
    // pclose flushes the batch and waits for ip to end, so the routes are in place before the
    // table is loaded again.
    if (::pclose(p) != 0) return std::string("batch failed");
    const int at200 = routes.loadRoutingTable();
    const size_t rows = routes.routingTable().size();
    // Outside the 100.64 range used above, so it is certain to be a new row, the 201st.
    sh("ip route add 100.65.0.1/32 dev eth0");
    const int at201 = routes.loadRoutingTable();
    return std::to_string(at200) + "," + std::to_string(rows) + "," + std::to_string(at201);
  });
  if (rc == kova::test::kNetnsSkip) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(out, "0,200,-1");
}

// The gateway's reachability follows the routing table: a route appearing and going away are each
// reported once, without polling.
TEST(ReachabilityWatchNetns, RouteChangesAreReportedAsTheyHappen) {
  auto [rc, out] = kova::test::inNewNetworkNamespace([] {
    if (!sh("ip link add eth0 type veth peer name eth0p && ip link set eth0p up && ip link set eth0 up && "
            "ip addr add 192.0.2.2/24 dev eth0"))
      return std::string("skip");
    kova::platform::PollEventLoop loop;
    std::thread loopThread([&] { loop.run(); });
    std::mutex mutex;
    std::vector<uint32_t> seen;
    std::string result;
    {
      // The watch lives in an inner scope so that it is destroyed while the loop it uses still
      // exists and runs.
      ReachabilityWatch watch(loop, "203.0.113.9", [&](uint32_t flags) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(flags);
      });
      result += watch.currentFlags() == 0 ? "unreachable" : "reachable";
      watch.start();
      // Polls for up to 100 times 50 ms, about five seconds. The lock is released before each
      // sleep, so the callback can add its flags meanwhile.
      auto waitFor = [&](size_t count) {
        for (int i = 0; i < 100; ++i) {
          {
            std::lock_guard<std::mutex> lock(mutex);
            if (seen.size() >= count) return true;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
      };
      sh("ip route add 203.0.113.0/24 via 192.0.2.1");
      result += waitFor(1) ? ",changed" : ",silent";
      // Removed only after the wait for the first report, so the two changes are seen separately
      // and not as one.
      sh("ip route del 203.0.113.0/24 via 192.0.2.1");
      result += waitFor(2) ? ",changed" : ",silent";
      // Declared after `watch`, so the mutex is released before the watch is destroyed.
      std::lock_guard<std::mutex> lock(mutex);
      // Every recorded report is appended, so an extra one seen by now would lengthen the text and
      // fail the comparison.
      for (uint32_t f : seen) result += isReachableWithFlags(f) ? ",reachable" : ",unreachable";
    }
    // The loop must be told to end before the join, which would otherwise wait forever; destroying
    // a thread that is still joinable would terminate the child.
    loop.quit();
    loopThread.join();
    return result;
  });
  if (rc == kova::test::kNetnsSkip) GTEST_SKIP() << "needs root and network namespaces";
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(out, "unreachable,changed,changed,reachable,unreachable");
}

} // namespace
