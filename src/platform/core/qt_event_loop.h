// The processes' event loop over Qt's: QCoreApplication's loop on the main thread, QTimer,
// QSocketNotifier, and QThreadPool for workers. The header stays free of Qt so engine code
// can hold the loop; construct it on the thread that runs QCoreApplication::exec() after the
// application object exists.
#pragma once

#include <memory>

#include "platform/core/event_loop.h"

namespace kova::platform {

class QtEventLoop final : public EventLoop {
public:
  QtEventLoop();
  ~QtEventLoop() override;
  QtEventLoop(const QtEventLoop &) = delete;
  QtEventLoop &operator=(const QtEventLoop &) = delete;

  void post(Task task) override;
  TimerId postAfter(std::chrono::milliseconds delay, Task task) override;
  TimerId repeat(std::chrono::milliseconds interval, Task task) override;
  // From another thread the cancellation reaches the loop with the next round; a timer that
  // is already due may still run once.
  void cancel(TimerId id) override;
  WatchId watchFd(int fd, FdEvent events, std::function<void(int fd, FdEvent ready)> callback) override;
  void unwatchFd(WatchId id) override;
  bool isLoopThread() const override;
  void runOnWorker(Task task) override;

  // Waits for the worker tasks started through this loop (shutdown, tests).
  void waitForWorkers();

private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

} // namespace kova::platform
