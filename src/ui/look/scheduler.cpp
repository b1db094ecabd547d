/*
 * Runs each delayed task from its own timer, found by id until it fires or is cancelled.
 */
#include "ui/look/scheduler.h"

#include <QTimer>

namespace kova::ui {

Scheduler::TaskId QtScheduler::schedule(int milliseconds, std::function<void()> task) {
  const TaskId id = next_++;
  auto *timer = new QTimer(this);
  timer->setSingleShot(true);
  connect(timer, &QTimer::timeout, this, [this, id, task = std::move(task)] {
    // Removed before the task runs, so the task already sees its id as no longer pending.
    if (QTimer *t = timers_.take(id)) {
      t->deleteLater();
    }
    task();
  });
  timers_.insert(id, timer);
  timer->start(milliseconds);
  return id;
}

void QtScheduler::cancel(TaskId id) {
  if (QTimer *timer = timers_.take(id)) {
    timer->stop();
    timer->deleteLater();
  }
}

} // namespace kova::ui
