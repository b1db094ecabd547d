// A small fixed pool of worker threads with one FIFO queue; joined on destruction after the
// queued work has run. Plain C++.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/event_loop.h"

namespace kova::platform {

class WorkerPool {
public:
  explicit WorkerPool(std::size_t threads = 0); // 0: a few, by the machine's cores
  ~WorkerPool();
  WorkerPool(const WorkerPool &) = delete;
  WorkerPool &operator=(const WorkerPool &) = delete;

  void submit(Task task);
  // Blocks until every submitted task has finished.
  void waitIdle();

private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Task> queue_;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

} // namespace kova::platform
