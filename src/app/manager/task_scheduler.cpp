/*
 * Turns both kinds of task into single-shot Qt timers bound to the context object, whose thread
 * runs them.
 */
#include "app/manager/task_scheduler.h"

#include <QTimer>

namespace kova::app {

void QtTaskScheduler::post(std::function<void()> task) { QTimer::singleShot(0, context_, std::move(task)); }

void QtTaskScheduler::postDelayed(int milliseconds, std::function<void()> task) {
  QTimer::singleShot(milliseconds, Qt::PreciseTimer, context_, std::move(task));
}

} // namespace kova::app
