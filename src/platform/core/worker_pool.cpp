/*
 * Worker threads share one queue under one mutex: submit() wakes a worker, which runs its task
 * unlocked and signals waitIdle() once nothing is queued or running.
 */
#include "platform/core/worker_pool.h"

#include <algorithm>

namespace kova::platform {

WorkerPool::WorkerPool(std::size_t threads) {
  if (threads == 0) {
    // hardware_concurrency() may return 0 when unknown; the clamp turns that into 2, and 16 cores
    // into 8.
    threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
  }
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { run(); });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto &t : threads_) {
    t.join();
  }
}

void WorkerPool::submit(Task task) {
  if (!task) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkerPool::waitIdle() {
  std::unique_lock lock(mutex_);
  // A task must not call this: its own busy_ count would keep the wait from ending.
  idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
}

void WorkerPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) {
      return; // stopping and drained
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    // Counted before unlocking, so waitIdle() never sees an empty queue while this task is still
    // running.
    ++busy_;
    lock.unlock();
    task();
    task = nullptr; // release captures outside the lock
    lock.lock();
    --busy_;
    if (queue_.empty() && busy_ == 0) {
      idle_.notify_all();
    }
  }
}

} // namespace kova::platform
