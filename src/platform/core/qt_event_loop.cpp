/*
 * Implements the event loop interface on Qt's own loop, with a context object whose thread is the
 * loop thread. Timers and descriptor watches get their id first and their Qt objects second, built
 * at once when the caller is on the loop thread and through a queued call otherwise. Until then
 * the id sits in a pending set, and cancelling merely removes it, which the build step notices.
 * Once built, objects are found through the id maps and dropped on the loop thread. Worker tasks
 * go to a separate thread pool.
 */
#include "platform/core/qt_event_loop.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/core/pool_task.h"

namespace kova::platform {

// Timers and notifiers live on the loop's thread, so they are made and destroyed there. Ids
// are handed out at once; an id cancelled before its object exists is simply never built.
struct QtEventLoop::Impl {
  // Declared first and so destroyed last, after the pool. It parents the timers and notifiers,
  // which is why the maps can hold plain pointers.
  QObject context;
  QThreadPool workers;
  std::atomic<std::uint64_t> nextId{1};

  std::mutex mutex;
  std::unordered_set<std::uint64_t> pending; // ids whose object is still to be built
  std::unordered_map<TimerId, QTimer *> timers;
  std::unordered_map<WatchId, std::vector<QSocketNotifier *>> watches;

  void onLoop(Task task) {
    // The call is queued even on the loop thread, so a posted task never runs inside post() and
    // posting order is kept.
    QMetaObject::invokeMethod(&context, [t = std::move(task)]() { t(); }, Qt::QueuedConnection);
  }
  bool onLoopThread() const { return QThread::currentThread() == context.thread(); }

  // Run on the loop thread.
  void dropTimer(TimerId id) {
    QTimer *timer = nullptr;
    {
      std::lock_guard lock(mutex);
      pending.erase(id);
      auto it = timers.find(id);
      if (it == timers.end()) {
        return;
      }
      timer = it->second;
      // Leaving the map under the lock means a second cancel finds nothing, so the object is
      // scheduled for deletion once.
      timers.erase(it);
    }
    timer->stop();
    timer->deleteLater(); // may be inside its own timeout
  }
  void dropWatch(WatchId id) {
    std::vector<QSocketNotifier *> notifiers;
    {
      std::lock_guard lock(mutex);
      pending.erase(id);
      auto it = watches.find(id);
      if (it == watches.end()) {
        return;
      }
      notifiers = std::move(it->second);
      watches.erase(it);
    }
    for (QSocketNotifier *n : notifiers) {
      // Deletion is deferred because the notifier may be in the middle of its own signal;
      // disabling it stops further callbacks until then.
      n->setEnabled(false);
      n->deleteLater();
    }
  }

  // Forgets an id whose object is still to be built, or has the loop's thread drop the object.
  void forget(std::uint64_t id, void (Impl::*drop)(std::uint64_t)) {
    {
      std::lock_guard lock(mutex);
      if (pending.erase(id) > 0) {
        return;
      }
    }
    if (onLoopThread()) {
      (this->*drop)(id);
    } else {
      // From another thread the drop is only queued, so a timer or watch may still fire after
      // cancel() has returned.
      onLoop([this, id, drop] { (this->*drop)(id); });
    }
  }

  TimerId addTimer(std::chrono::milliseconds delay, bool once, Task task) {
    if (!task) {
      return 0;
    }
    TimerId id = nextId++;
    {
      std::lock_guard lock(mutex);
      // The id must be pending before the build is queued; otherwise the loop thread could build
      // first and take the missing id for a cancelled one.
      pending.insert(id);
    }
    auto build = [this, id, delay, once, t = std::move(task)]() mutable {
      auto *timer = new QTimer(&context);
      {
        std::lock_guard lock(mutex);
        // Leaving the pending set and entering the map happen under one lock, so a concurrent
        // cancel finds the id in one place or the other.
        if (pending.erase(id) == 0) {
          delete timer; // cancelled before it was built
          return;
        }
        timers[id] = timer;
      }
      timer->setSingleShot(once);
      timer->setTimerType(Qt::PreciseTimer);
      QObject::connect(timer, &QTimer::timeout, &context, [this, id, once, t = std::move(t)]() {
        if (once) {
          // A one-shot id is gone before its task runs, so cancelling it from inside the task does
          // nothing. The deferred deletion keeps the timer, and the task captured in its
          // connection, alive during the call.
          dropTimer(id);
        }
        t();
      });
      timer->start(std::max<std::chrono::milliseconds::rep>(delay.count(), 0));
    };
    if (onLoopThread()) {
      // On the loop thread the timer is already started when the id is returned.
      build();
    } else {
      onLoop(std::move(build));
    }
    return id;
  }
};

QtEventLoop::QtEventLoop() : d(std::make_unique<Impl>()) {}

QtEventLoop::~QtEventLoop() {
  // Running tasks may still post to this loop, so they must finish while the context exists. What
  // they queue now is discarded with the context.
  d->workers.waitForDone();
  // Children of the context (timers, notifiers) go with it.
}

void QtEventLoop::post(Task task) {
  if (task) {
    d->onLoop(std::move(task));
  }
}

TimerId QtEventLoop::postAfter(std::chrono::milliseconds delay, Task task) {
  return d->addTimer(delay, true, std::move(task));
}

TimerId QtEventLoop::repeat(std::chrono::milliseconds interval, Task task) {
  // A repeating Qt timer with a zero interval would fire on each pass of the event loop and keep
  // the thread busy.
  if (interval <= std::chrono::milliseconds(0)) {
    return 0;
  }
  return d->addTimer(interval, false, std::move(task));
}

void QtEventLoop::cancel(TimerId id) { d->forget(id, &Impl::dropTimer); }

WatchId QtEventLoop::watchFd(int fd, FdEvent events, std::function<void(int, FdEvent)> callback) {
  if (fd < 0 || !callback) {
    return 0;
  }
  WatchId id = d->nextId++;
  {
    std::lock_guard lock(d->mutex);
    d->pending.insert(id);
  }
  auto build = [impl = d.get(), id, fd, events, cb = std::move(callback)]() {
    std::vector<QSocketNotifier *> notifiers;
    // Both notifiers share one callback object, so state kept inside it is common to reads and
    // writes.
    auto shared = std::make_shared<std::function<void(int, FdEvent)>>(cb);
    // A notifier covers one direction only, so watching for both (1 | 2 = 3) makes two, and each
    // call reports a single event.
    auto make = [&](QSocketNotifier::Type type, FdEvent ev) {
      auto *n = new QSocketNotifier(fd, type, &impl->context);
      QObject::connect(n, &QSocketNotifier::activated, &impl->context,
                       [shared, fd, ev](QSocketDescriptor, QSocketNotifier::Type) { (*shared)(fd, ev); });
      notifiers.push_back(n);
    };
    {
      std::lock_guard lock(impl->mutex);
      if (impl->pending.erase(id) == 0) {
        return; // unwatched before it was built
      }
    }
    if (hasEvent(events, FdEvent::Readable)) {
      make(QSocketNotifier::Read, FdEvent::Readable);
    }
    if (hasEvent(events, FdEvent::Writable)) {
      make(QSocketNotifier::Write, FdEvent::Writable);
    }
    std::lock_guard lock(impl->mutex);
    impl->watches[id] = std::move(notifiers);
  };
  if (d->onLoopThread()) {
    build();
  } else {
    d->onLoop(std::move(build));
  }
  return id;
}

void QtEventLoop::unwatchFd(WatchId id) { d->forget(id, &Impl::dropWatch); }

bool QtEventLoop::isLoopThread() const { return d->onLoopThread(); }

void QtEventLoop::runOnWorker(Task task) {
  if (task) {
    d->workers.start(releasingOpenSslThreadState(std::move(task)));
  }
}

// Results that workers posted to the loop may still be queued when this returns; they run once the
// loop thread processes its events.
void QtEventLoop::waitForWorkers() { d->workers.waitForDone(); }

} // namespace kova::platform
