// An event loop over poll(2) with no Qt: for the engine's tests and small tools. Every entry
// is safe from any thread; tasks, timers and descriptor callbacks run on the thread in run().
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/event_loop.h"
#include "platform/core/worker_pool.h"

namespace kova::platform {

class PollEventLoop final : public EventLoop {
public:
  PollEventLoop();
  ~PollEventLoop() override;
  PollEventLoop(const PollEventLoop &) = delete;
  PollEventLoop &operator=(const PollEventLoop &) = delete;

  void post(Task task) override;
  TimerId postAfter(std::chrono::milliseconds delay, Task task) override;
  TimerId repeat(std::chrono::milliseconds interval, Task task) override;
  void cancel(TimerId id) override;
  WatchId watchFd(int fd, FdEvent events, std::function<void(int fd, FdEvent ready)> callback) override;
  void unwatchFd(WatchId id) override;
  bool isLoopThread() const override;
  void runOnWorker(Task task) override;

  // Runs until quit(); the calling thread becomes the loop's thread.
  void run();
  // Runs until quit() or until the time is up; true when quit() ended it.
  bool runFor(std::chrono::milliseconds limit);
  // Runs until the predicate holds (checked after each round) or the time is up.
  bool runUntil(const std::function<bool()> &done, std::chrono::milliseconds limit);
  // Ends run() after the current round. Safe from any thread.
  void quit();

private:
  struct Timer {
    std::chrono::steady_clock::time_point due;
    std::chrono::milliseconds interval; // zero: once
    std::shared_ptr<Task> task;
  };
  struct Watch {
    int fd;
    FdEvent events;
    std::shared_ptr<std::function<void(int, FdEvent)>> callback;
  };

  TimerId addTimer(std::chrono::milliseconds delay, std::chrono::milliseconds interval, Task task);
  void wake();
  // One round: wait for the earliest of a descriptor, a timer, a post or the deadline, then
  // run what is due.
  void runOnce(std::chrono::steady_clock::time_point deadline);

  mutable std::mutex mutex_;
  std::vector<Task> posted_;
  std::map<TimerId, Timer> timers_;
  std::map<WatchId, Watch> watches_;
  std::uint64_t nextId_ = 1;
  std::atomic<bool> quit_{false};
  std::atomic<std::thread::id> loopThread_;
  int wakeFd_ = -1;
  std::unique_ptr<WorkerPool> workers_;
};

} // namespace kova::platform
