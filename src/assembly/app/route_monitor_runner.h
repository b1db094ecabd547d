// The route-conflict monitor on a worker thread of its own, for the application manager's
// startRouteMonitor / stopRouteMonitor. The monitor blocks its thread until it finds a
// conflicting route, is stopped, or sees the user's disconnect; its result reaches `done` on
// the runner's (main) thread, unless the monitor was stopped or started again first.
// Main thread only. stop() and the destructor end the monitor and join its thread, so no
// worker outlives the runner; the state reader is borrowed and must outlive the runner.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <thread>

#include "control/netdetect/app_state_reader.h"
#include "control/netdetect/route_utils.h"

namespace kova::app {

class RouteMonitorRunner final : public QObject {
public:
  explicit RouteMonitorRunner(const control::AppStateReader &state, QObject *parent = nullptr);
  ~RouteMonitorRunner() override;
  RouteMonitorRunner(const RouteMonitorRunner &) = delete;
  RouteMonitorRunner &operator=(const RouteMonitorRunner &) = delete;

  // A running monitor is stopped first: one monitor at a time.
  void start(bool splitTunnel, std::function<void(int)> done);
  // Returns once the worker has ended; the monitor ends at once, whether it listens already or
  // has not begun to.
  void stop();
  bool isRunning() const { return worker_.joinable(); }

  // Called on the worker thread once the monitor listens (tests wait for it).
  void setOnMonitoring(std::function<void()> onMonitoring) { routes_.onMonitoring = std::move(onMonitoring); }

private:
  struct Run;
  control::RouteUtils routes_;
  std::thread worker_;
  std::shared_ptr<Run> run_; // the current worker's; a stopped run delivers nothing
};

} // namespace kova::app
