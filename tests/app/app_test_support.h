// Doubles for the application core's tests: a virtual clock behind the TaskScheduler, a
// navigator that records every call, and services that record every message.
#pragma once

#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "app/bus/service.h"
#include "app/manager/task_scheduler.h"
#include "app/manager/ui_navigator.h"
#include "support/foundation/masked_dump.h"

namespace kova::app::test {

// Time moves only when the test says so.
class VirtualScheduler final : public TaskScheduler {
public:
  // Does not run the task inside the call: it waits for the next advance, and advance(0) is
  // enough.
  void post(std::function<void()> task) override { postDelayed(0, std::move(task)); }
  void postDelayed(int ms, std::function<void()> task) override {
    // The key is due time, then posting number, so tasks due at the same moment run in the order
    // they were posted.
    tasks_.emplace(std::make_pair(now_ + ms, seq_++), std::move(task));
  }
  // Runs everything due up to now + ms, in due-time order, moving the clock task by task.
  void advance(int ms) {
    const long long until = now_ + ms;
    // The first entry is looked up again on each pass, so tasks posted by a running task count
    // too. From 0, advance(200) runs a task due at 100, then one it posts with a delay of 50 at
    // 150, and ends at 200. A task that keeps reposting itself with no delay would hold the loop
    // forever.
    while (!tasks_.empty() && tasks_.begin()->first.first <= until) {
      auto it = tasks_.begin();
      now_ = it->first.first;
      // Taken out of the map before it runs, so idle() is already true inside the last task.
      auto task = std::move(it->second);
      tasks_.erase(it);
      task();
    }
    now_ = until;
  }
  long long now() const { return now_; }
  bool idle() const { return tasks_.empty(); }

private:
  long long now_ = 0;
  // Keeps keys unique: a map's emplace drops an entry whose key exists, so two tasks due together
  // would otherwise become one.
  long long seq_ = 0;
  std::map<std::pair<long long, long long>, std::function<void()>> tasks_;
};

// One journal for everything the tests watch: "t=<ms> <what>".
struct Journal {
  const VirtualScheduler *clock = nullptr;
  QStringList lines;
  // The text goes in with the last arg call, so a percent mark in it is not taken for a place to
  // fill. Without a clock the time reads 0.
  void add(const QString &what) { lines << QStringLiteral("t=%1 %2").arg(clock ? clock->now() : 0).arg(what); }
};

// Commands become journal lines; the two const queries answer from public fields the test sets and
// leave no line. The journal is held by reference and must outlive the navigator.
class RecordingNavigator final : public UINavigator {
public:
  RecordingNavigator(Journal &journal, std::function<int()> initState)
      : journal_(journal), initState_(std::move(initState)) {}
  void showMainWindow() override { note("show"); }
  void hideMainWindow() override { note("hide"); }
  void orderWindowFront() override { note("front"); }
  bool isApplicationForeground() const override { return foreground; }
  void updateUI() override { note("updateUI"); }
  void updateRefreshProfileButtonUI() override { note("updateRefresh"); }
  void showSSLWarningPopup(const kova::Error &) override { note("sslWarning"); }
  void pushViewController(const QString &page, const QVariantMap &, const QString &transition) override {
    note(QStringLiteral("push %1 %2").arg(page, transition.isEmpty() ? QStringLiteral("-") : transition));
  }
  void popViewControllerWithInput(const QVariantMap &, const QString &transition) override {
    note("pop " + transition);
  }
  void presentViewController(const QString &page, const QVariantMap &input, const QString &transition,
                             DismissCallback dismiss) override {
    lastInput = input;
    // Kept for the test to call. dismissViewControllerWithAnimation only writes its line and does
    // not run it, and the next present replaces it.
    lastDismiss = std::move(dismiss);
    note(QStringLiteral("present %1 %2").arg(page, transition));
  }
  void dismissViewControllerWithAnimation(const QString &transition) override { note("dismiss " + transition); }
  void connectionLogAdded(const QVariantMap &entry) override {
    note("log " + entry.value(QStringLiteral("KovaMessageLocalizedConnectionLogString")).toString());
  }
  bool topViewControllerNeedsContinuousRefresh() const override { return continuousRefresh; }
  void handleInputAction(uint64_t actions) override { note(QStringLiteral("inputAction %1").arg(actions)); }
  void showMessageWithType(unsigned type, const QString &title, const QVariantMap &message) override {
    lastMessage = message;
    note(QStringLiteral("banner %1 %2").arg(type).arg(title));
  }
  void hideMessage() override { note("hideBanner"); }
  void hideErrorMessage() override { note("hideErrorBanner"); }
  void showDialogWithTitle(const QString &title, const QVariantMap &, DialogCallback cb) override {
    note("dialog " + title);
    // Answering the dialog is up to the test, through this callback; closeDialog neither calls nor
    // clears it.
    dialogCallback = std::move(cb);
  }
  void closeDialog() override { note("closeDialog"); }

  bool foreground = false;
  bool continuousRefresh = false;
  QVariantMap lastInput;
  QVariantMap lastMessage;
  DismissCallback lastDismiss;
  DialogCallback dialogCallback;

private:
  // Asks for the state at each call, so a line shows the state at that moment, as in "t=150 [state
  // 2] updateUI". initState_ must hold a function, since calling an empty std::function throws.
  void note(const QString &what) { journal_.add(QStringLiteral("[state %1] %2").arg(initState_()).arg(what)); }
  Journal &journal_;
  std::function<int()> initState_;
};

class RecordingService : public Service {
public:
  RecordingService(ServiceHost *host, QString name, Journal &journal)
      : Service(host), name_(std::move(name)), journal_(journal) {}
  QVariant sendMsg(const Message &m) override {
    QString items;
    for (auto it = m.items().begin(); it != m.items().end(); ++it) {
      // The type already stands before the items in the line, so it is not repeated among them.
      if (it.key() == QLatin1String("MessageType")) continue;
      items += QStringLiteral(" %1=%2").arg(it.key(), describeItem(it.value()));
    }
    journal_.add(QStringLiteral("%1 <- %2%3").arg(name_, m.messageType(), items));
    // The sender gets an invalid QVariant as the reply, whatever the message.
    return {};
  }

private:
  static QString describeItem(const QVariant &v) {
    // An int 5 is written as 5, while a map shows just its type, <QVariantMap>.
    if (v.canConvert<QString>() && v.typeId() != QMetaType::QVariantMap) return v.toString();
    return QStringLiteral("<%1>").arg(QString::fromLatin1(v.typeName()));
  }
  QString name_;
  Journal &journal_;
};

// Gives one factory for each registered service name. Each keeps its own copy of the name, as the
// loop variable is gone when it runs, but all share the caller's journal, which must outlive the
// factories and their services.
inline std::map<QString, ServiceRegistry::Factory> recordingServices(Journal &journal) {
  std::map<QString, ServiceRegistry::Factory> f;
  for (const QString &n : ServiceRegistry::getAllServiceNames())
    f[n] = [n, &journal](ServiceHost *h) { return std::make_unique<RecordingService>(h, n, journal); };
  return f;
}

} // namespace kova::app::test
