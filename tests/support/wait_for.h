// Waiting for an event in a test: the thread's Qt events run (deferred deletes too) until the
// condition holds or the time is up. Between rounds the thread sleeps briefly, so a wait takes
// no core from what it watches.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QThread>

#include <functional>

namespace kova::test {

inline bool waitFor(const std::function<bool()> &condition, int milliseconds = 20000) {
  QDeadlineTimer deadline(milliseconds);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(5);
  }
  return true;
}

} // namespace kova::test
