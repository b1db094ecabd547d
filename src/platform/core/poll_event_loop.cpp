/*
 * Runs an event loop over poll(2) in rounds. Each round collects the descriptors and the nearest
 * due time under the mutex, waits, then runs ready descriptor callbacks, due timers and posted
 * tasks, in that order. Adding work from any thread changes a shared container and then writes to
 * an eventfd, which ends the wait so the change is seen. Callbacks run with the mutex released, so
 * they may post, cancel or watch freely. Timers and watches draw ids from one counter starting at
 * 1, which leaves 0 to mean refused.
 */
#include "platform/core/poll_event_loop.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace kova::platform {

using Clock = std::chrono::steady_clock;

PollEventLoop::PollEventLoop()
    : loopThread_(std::this_thread::get_id()), workers_(std::make_unique<WorkerPool>()) {
  // Non-blocking mode lets the draining read in runOnce() end once the counter is empty, and keeps
  // wake() from blocking on a full one.
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    throw std::runtime_error("eventfd failed");
  }
}

PollEventLoop::~PollEventLoop() {
  // Workers may still post to us: join them while the wake descriptor is open. What they
  // post from here on never runs.
  workers_.reset();
  ::close(wakeFd_);
}

void PollEventLoop::wake() {
  std::uint64_t one = 1;
  ssize_t rc = ::write(wakeFd_, &one, sizeof one);
  (void)rc; // a full counter already means "wake up"
}

void PollEventLoop::post(Task task) {
  if (!task) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
  }
  wake();
}

TimerId PollEventLoop::addTimer(std::chrono::milliseconds delay, std::chrono::milliseconds interval, Task task) {
  if (!task) {
    return 0;
  }
  TimerId id;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
    // A negative delay becomes zero, so the timer is due in the next round. The shared pointer
    // keeps the task alive if it cancels its own timer while running.
    timers_[id] = Timer{Clock::now() + std::max(delay, std::chrono::milliseconds(0)), interval,
                        std::make_shared<Task>(std::move(task))};
  }
  wake();
  return id;
}

TimerId PollEventLoop::postAfter(std::chrono::milliseconds delay, Task task) {
  return addTimer(delay, std::chrono::milliseconds(0), std::move(task));
}

TimerId PollEventLoop::repeat(std::chrono::milliseconds interval, Task task) {
  if (interval <= std::chrono::milliseconds(0)) {
    return 0;
  }
  return addTimer(interval, interval, std::move(task));
}

// No wake is needed: at worst the loop wakes at the old due time and finds nothing to run. An
// unknown id is ignored, and a task already running is not waited for.
void PollEventLoop::cancel(TimerId id) {
  std::lock_guard lock(mutex_);
  timers_.erase(id);
}

WatchId PollEventLoop::watchFd(int fd, FdEvent events, std::function<void(int, FdEvent)> callback) {
  if (fd < 0 || !callback) {
    return 0;
  }
  WatchId id;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
    watches_[id] = Watch{fd, events, std::make_shared<std::function<void(int, FdEvent)>>(std::move(callback))};
  }
  wake();
  return id;
}

void PollEventLoop::unwatchFd(WatchId id) {
  std::lock_guard lock(mutex_);
  watches_.erase(id);
}

bool PollEventLoop::isLoopThread() const { return loopThread_.load() == std::this_thread::get_id(); }

void PollEventLoop::runOnWorker(Task task) { workers_->submit(std::move(task)); }

void PollEventLoop::quit() {
  // The flag is set before the wake, so the round that ends because of it finds the flag set.
  quit_ = true;
  wake();
}

void PollEventLoop::run() {
  while (!quit_) {
    runOnce(Clock::time_point::max());
  }
  // Clearing the flag lets the loop run again. A quit() made before run() is honoured too: no
  // round takes place.
  quit_ = false;
}

bool PollEventLoop::runFor(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!quit_ && Clock::now() < deadline) {
    runOnce(deadline);
  }
  bool quitted = quit_;
  quit_ = false;
  return quitted;
}

bool PollEventLoop::runUntil(const std::function<bool()> &done, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  // The predicate is tested before the clock, so one that already holds succeeds even with a zero
  // limit. quit() does not end this loop.
  while (!done()) {
    if (Clock::now() >= deadline) {
      return false;
    }
    runOnce(deadline);
  }
  return true;
}

void PollEventLoop::runOnce(Clock::time_point deadline) {
  // Each round claims the calling thread, so isLoopThread() follows whoever drives the loop.
  loopThread_ = std::this_thread::get_id();

  std::vector<pollfd> fds;
  std::vector<WatchId> fdOwners;
  Clock::time_point nextDue = deadline;
  bool havePosts;
  {
    std::lock_guard lock(mutex_);
    havePosts = !posted_.empty();
    fds.push_back(pollfd{wakeFd_, POLLIN, 0});
    // The wake descriptor takes slot 0, with a dummy owner so that both vectors share their
    // indexes; watches start at slot 1.
    fdOwners.push_back(0);
    for (const auto &[id, w] : watches_) {
      short ev = 0;
      if (hasEvent(w.events, FdEvent::Readable)) ev |= POLLIN;
      if (hasEvent(w.events, FdEvent::Writable)) ev |= POLLOUT;
      fds.push_back(pollfd{w.fd, ev, 0});
      fdOwners.push_back(id);
    }
    for (const auto &[id, t] : timers_) {
      nextDue = std::min(nextDue, t.due);
    }
  }

  // With no posts, no timers and no deadline this stays -1, and poll waits until a descriptor or
  // wake() ends it.
  int timeoutMs = -1;
  if (havePosts) {
    // Waiting tasks forbid sleeping, but poll still runs so that busy posting cannot starve the
    // descriptors.
    timeoutMs = 0;
  } else if (nextDue != Clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextDue - Clock::now());
    // Round up so a timer is never polled for a moment early and spun on.
    auto ms = left.count() + 1;
    // With 2.7 ms left the count is 2 and the wait 3 ms; 5 ms overdue gives -4, clamped to 0.
    // Waits over 60 s are split over several rounds, which also keeps the value within int.
    timeoutMs = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
  }
  int rc = ::poll(fds.data(), fds.size(), timeoutMs);
  // After an interrupting signal the round goes on: timers and posts still run, while the
  // descriptor loop is skipped because rc is not positive.
  if (rc < 0 && errno != EINTR) {
    return;
  }

  if (fds[0].revents & POLLIN) {
    std::uint64_t drained;
    // Reading resets the counter, so the next read fails and ends the loop. Draining before the
    // posted tasks are taken means that a later post signals the descriptor afresh and is not
    // missed.
    while (::read(wakeFd_, &drained, sizeof drained) > 0) {
    }
  }

  // Descriptors: run each ready callback unless it was removed meanwhile (by an earlier one).
  for (std::size_t i = 1; rc > 0 && i < fds.size(); ++i) {
    if (fds[i].revents == 0) {
      continue;
    }
    unsigned ready = 0;
    // A hang-up counts as readable so the callback can read the end of the stream; an error counts
    // as both, so either kind of watch hears of it.
    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ready |= static_cast<unsigned>(FdEvent::Readable);
    if (fds[i].revents & (POLLOUT | POLLERR)) ready |= static_cast<unsigned>(FdEvent::Writable);
    std::shared_ptr<std::function<void(int, FdEvent)>> cb;
    FdEvent wanted{};
    {
      std::lock_guard lock(mutex_);
      auto it = watches_.find(fdOwners[i]);
      if (it == watches_.end()) {
        continue;
      }
      // Holding a reference keeps the callback alive if it removes its own watch while running.
      cb = it->second.callback;
      wanted = it->second.events;
    }
    // An error sets both bits (3); a watch for reading alone reduces that to 1.
    ready &= static_cast<unsigned>(wanted);
    if (fds[i].revents & POLLNVAL) {
      // A closed descriptor would spin the loop; drop the watch.
      unwatchFd(fdOwners[i]);
      continue;
    }
    if (ready != 0) {
      (*cb)(fds[i].fd, static_cast<FdEvent>(ready));
    }
  }

  // Timers that are due, earliest first; a repeating one is rescheduled before it runs.
  auto now = Clock::now();
  // Pairs sort by due time, then by id, so timers due at the same instant run in order of
  // creation. Ids are kept instead of iterators because callbacks may change the map.
  std::vector<std::pair<Clock::time_point, TimerId>> due;
  {
    std::lock_guard lock(mutex_);
    for (const auto &[id, t] : timers_) {
      if (t.due <= now) due.emplace_back(t.due, id);
    }
  }
  std::sort(due.begin(), due.end());
  for (const auto &[when, id] : due) {
    std::shared_ptr<Task> task;
    {
      std::lock_guard lock(mutex_);
      auto it = timers_.find(id);
      if (it == timers_.end()) {
        continue; // cancelled by an earlier callback
      }
      task = it->second.task;
      if (it->second.interval.count() > 0) {
        // Missed beats are not replayed one by one: due at 100 with interval 10 and now 135, the
        // next due time is max(110, 135) = 135, then the rhythm goes on from there.
        it->second.due = std::max(it->second.due + it->second.interval, now);
      } else {
        timers_.erase(it);
      }
    }
    (*task)();
  }

  // Posted tasks: only those queued before this point; later ones wait for the next round.
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    // Swapping leaves an empty queue for tasks posted by these tasks, so one that keeps reposting
    // itself still lets timers and descriptors have their turn.
    tasks.swap(posted_);
  }
  for (auto &t : tasks) {
    t();
  }
}

} // namespace kova::platform
