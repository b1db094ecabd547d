// Where the application manager queues its work: "soon, in order" and "after a pause", both on
// the main thread. QtTaskScheduler uses the Qt event loop; tests drive a virtual clock.
// Threads: post from the main thread; tasks run on the main thread.
#pragma once

#include <QObject>

#include <functional>

namespace kova::app {

class TaskScheduler {
public:
  virtual ~TaskScheduler() = default;
  // Runs the task after the tasks already queued.
  virtual void post(std::function<void()> task) = 0;
  // Runs the task once the pause has passed; tasks with equal due times run in posting order.
  virtual void postDelayed(int milliseconds, std::function<void()> task) = 0;
};

class QtTaskScheduler final : public TaskScheduler {
public:
  // Tasks are dropped when the context object goes.
  explicit QtTaskScheduler(QObject *context) : context_(context) {}
  void post(std::function<void()> task) override;
  void postDelayed(int milliseconds, std::function<void()> task) override;

private:
  QObject *context_;
};

} // namespace kova::app
