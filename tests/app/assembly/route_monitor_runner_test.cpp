// The route monitor's worker: a stop, a new start or the runner's end finish the blocking
// monitor promptly and deliver no result afterwards. The monitor listens to this host's real
// routing table (no privilege needed to listen).
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "support/wait_for.h"
#include "assembly/app/route_monitor_runner.h"
#include "control/netdetect/netdetect_test_support.h"

namespace kova::app::test {
namespace {

using kova::test::waitFor;

using Clock = std::chrono::steady_clock;

class RouteMonitorRunnerTest : public ::testing::Test {
protected:
  void SetUp() override { state.status = kova::VpnState::Connected; }

  // Starts a monitor that records its result; waits until it listens when asked to.
  void start(RouteMonitorRunner &runner, std::optional<int> &result, bool waitUntilListening) {
    listening = false;
    runner.setOnMonitoring([this] { listening = true; });
    runner.start(false, [&result](int r) { result = r; });
    if (waitUntilListening) {
      ASSERT_TRUE(waitFor([this] { return listening.load(); }, 10000)) << "the monitor never listened";
    }
  }

  static double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  int argc = 1;
  char name[8] = "test";
  char *argv[1] = {name};
  QCoreApplication app{argc, argv};
  kova::test::FixedAppState state;
  std::atomic<bool> listening{false};
};

// Stopped at once (the stop lands before the monitor listens, mostly before the worker has even
// begun it: the start announced the run, so the stop is kept) and while it listens.
TEST_F(RouteMonitorRunnerTest, StopEndsTheWorkerAndDeliversNothing) {
  for (const bool whileListening : {false, true}) {
    SCOPED_TRACE(whileListening ? "while listening" : "right after the start");
    RouteMonitorRunner runner(state);
    std::optional<int> result;
    start(runner, result, whileListening);
    const auto stopAt = Clock::now();
    runner.stop();
    EXPECT_LT(secondsSince(stopAt), 3.0);
    EXPECT_FALSE(runner.isRunning());
    waitFor([] { return false; }, 200); // a queued result would arrive here
    EXPECT_FALSE(result.has_value()) << "result " << result.value_or(0) << " delivered after the stop";
  }
}

TEST_F(RouteMonitorRunnerTest, NewStartReplacesTheRunningMonitor) {
  RouteMonitorRunner runner(state);
  std::optional<int> first;
  std::optional<int> second;
  start(runner, first, true);
  start(runner, second, true);
  EXPECT_TRUE(runner.isRunning());
  runner.stop();
  waitFor([] { return false; }, 200);
  EXPECT_FALSE(first.has_value());
  EXPECT_FALSE(second.has_value());
}

// At quit the runner goes while its monitor blocks: its end stops and joins the worker.
TEST_F(RouteMonitorRunnerTest, EndOfTheRunnerStopsTheListeningMonitor) {
  auto runner = std::make_unique<RouteMonitorRunner>(state);
  std::optional<int> result;
  start(*runner, result, true);
  const auto endAt = Clock::now();
  runner.reset();
  EXPECT_LT(secondsSince(endAt), 3.0);
  QCoreApplication::processEvents();
  EXPECT_FALSE(result.has_value());
}

} // namespace
} // namespace kova::app::test
