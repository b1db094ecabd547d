// Delayed work on the main loop, behind an interface so tests can run a fake clock (the banner's
// 6-second hide, the dialog's delayed focus). Main thread.
#pragma once

#include <QHash>
#include <QObject>

#include <functional>

class QTimer;

namespace kova::ui {

class Scheduler {
public:
  using TaskId = quint64;
  virtual ~Scheduler() = default;
  // Runs `task` once after `milliseconds`; the id cancels it. Ids are never 0.
  virtual TaskId schedule(int milliseconds, std::function<void()> task) = 0;
  virtual void cancel(TaskId id) = 0;
  virtual bool isPending(TaskId id) const = 0;
};

// The product's scheduler: one single-shot QTimer per task.
class QtScheduler : public QObject, public Scheduler {
public:
  explicit QtScheduler(QObject *parent = nullptr) : QObject(parent) {}
  TaskId schedule(int milliseconds, std::function<void()> task) override;
  void cancel(TaskId id) override;
  bool isPending(TaskId id) const override { return timers_.contains(id); }

private:
  QHash<TaskId, QTimer *> timers_;
  TaskId next_ = 1;
};

} // namespace kova::ui
