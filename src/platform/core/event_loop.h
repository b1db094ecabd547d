// The process's one event loop as seen by the plain-C++ engine layers (no Qt here).
// The provider and the application install a Qt-backed loop; tests may run their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace kova::platform {

using Task = std::function<void()>;
using TimerId = std::uint64_t;
using WatchId = std::uint64_t;

enum class FdEvent : unsigned { Readable = 1, Writable = 2 };

constexpr FdEvent operator|(FdEvent a, FdEvent b) {
  return static_cast<FdEvent>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool hasEvent(FdEvent set, FdEvent e) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(e)) != 0;
}

class EventLoop {
public:
  virtual ~EventLoop() = default;

  // Runs the task on the loop's thread, in order of posting. Safe from any thread.
  virtual void post(Task task) = 0;
  // Runs the task once after the delay. Safe from any thread.
  virtual TimerId postAfter(std::chrono::milliseconds delay, Task task) = 0;
  // Runs the task every interval until cancelled; a zero interval is refused (returns 0).
  virtual TimerId repeat(std::chrono::milliseconds interval, Task task) = 0;
  virtual void cancel(TimerId id) = 0;
  // Calls back on the loop's thread whenever the descriptor is ready.
  virtual WatchId watchFd(int fd, FdEvent events, std::function<void(int fd, FdEvent ready)> callback) = 0;
  virtual void unwatchFd(WatchId id) = 0;
  // True when the caller runs on the loop's thread.
  virtual bool isLoopThread() const = 0;
  // Runs the task on one of the loop's worker threads (the global queues).
  virtual void runOnWorker(Task task) = 0;
};

// The process-wide loop; set once at start-up by the process's main (nullptr unsets it).
// Calling mainLoop() before a loop is set is a programming error and ends the process.
EventLoop &mainLoop();
void setMainLoop(EventLoop *loop);
bool hasMainLoop();

// Runs work on a worker thread of mainLoop(); the worker posts results back to mainLoop().
void runOnWorker(Task task);

} // namespace kova::platform
