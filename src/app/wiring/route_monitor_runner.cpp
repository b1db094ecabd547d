#include "app/wiring/route_monitor_runner.h"

#include <QMetaObject>

#include <chrono>
#include <future>

namespace kova::app {

struct RouteMonitorRunner::Run {
  std::promise<void> ended;
  std::future<void> endedFuture = ended.get_future();
  bool cancelled = false; // main thread only
};

RouteMonitorRunner::RouteMonitorRunner(const control::AppStateReader &state, QObject *parent)
    : QObject(parent), routes_(state) {}

RouteMonitorRunner::~RouteMonitorRunner() { stop(); }

void RouteMonitorRunner::start(bool splitTunnel, std::function<void(int)> done) {
  stop();
  auto run = std::make_shared<Run>();
  run_ = run;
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
    run->ended.set_value();
  });
}

void RouteMonitorRunner::stop() {
  if (!worker_.joinable()) return;
  run_->cancelled = true;
  // A stop that lands before the monitor listens is forgotten when it starts listening, so
  // ask again until the worker has ended.
  do {
    routes_.stop_monitor_routing_table();
  } while (run_->endedFuture.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
  worker_.join();
  run_.reset();
}

} // namespace kova::app
