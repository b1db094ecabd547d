#include "assembly/app/route_monitor_runner.h"

#include <QMetaObject>

namespace kova::app {

struct RouteMonitorRunner::Run {
  bool cancelled = false; // main thread only
};

RouteMonitorRunner::RouteMonitorRunner(const control::AppStateReader &state, QObject *parent)
    : QObject(parent), routes_(state) {}

RouteMonitorRunner::~RouteMonitorRunner() { stop(); }

void RouteMonitorRunner::start(bool splitTunnel, std::function<void(int)> done) {
  stop();
  auto run = std::make_shared<Run>();
  run_ = run;
  // Announced here, on the main thread, so a stop() before the worker reaches the monitor is
  // kept for this run.
  routes_.reserve_monitor_routing_table();
  worker_ = std::thread([this, run, splitTunnel, done = std::move(done)]() mutable {
    const int result = routes_.start_monitor_routing_table(splitTunnel);
    // `this` lives until stop() has joined this thread; an event still queued when the runner
    // goes is dropped with it.
    QMetaObject::invokeMethod(
        this,
        [run, result, done = std::move(done)] {
          if (!run->cancelled && done) done(result);
        },
        Qt::QueuedConnection);
  });
}

void RouteMonitorRunner::stop() {
  if (!worker_.joinable()) return;
  run_->cancelled = true;
  routes_.stop_monitor_routing_table();
  worker_.join();
  run_.reset();
}

} // namespace kova::app
