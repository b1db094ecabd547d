// Test doubles for the window's tests: a recording application manager (PageHost) that resolves
// page classes through the page factory and drives the navigator as the real one does, a fake
// clock for the scheduler, a recording announcer, and a page that records its hooks.
#pragma once

#include "app/state/application_state_info.h"
#include "ui/look/accessibility.h"
#include "ui/look/look.h"
#include "ui/look/scheduler.h"
#include "ui/pages/base_view_controller.h"
#include "ui/pages/page_factory.h"
#include "ui/window/main_window_controller.h"

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QMap>
#include <QStringList>

#include <algorithm>
#include <map>
#include <memory>

namespace kova::ui::test {

// The build folder's resources (font, colours, images).
inline QString resourceDir() { return QStringLiteral(KOVA_UI_TEST_RESOURCE_DIR); }

class FakeScheduler : public Scheduler {
public:
  TaskId schedule(int ms, std::function<void()> task) override {
    const TaskId id = next_++;
    tasks_[id] = Task{now_ + ms, std::move(task)};
    return id;
  }
  void cancel(TaskId id) override { tasks_.erase(id); }
  bool isPending(TaskId id) const override { return tasks_.count(id) != 0; }
  // Moves the clock and runs every task that falls due, in time order.
  void advance(int ms) {
    const qint64 until = now_ + ms;
    for (;;) {
      auto due = tasks_.end();
      for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
        if (it->second.at <= until && (due == tasks_.end() || it->second.at < due->second.at)) {
          due = it;
        }
      }
      if (due == tasks_.end()) {
        break;
      }
      now_ = due->second.at;
      auto task = std::move(due->second.run);
      tasks_.erase(due);
      task();
    }
    now_ = until;
  }
  qint64 now() const { return now_; }

private:
  struct Task {
    qint64 at;
    std::function<void()> run;
  };
  std::map<TaskId, Task> tasks_;
  qint64 now_ = 0;
  TaskId next_ = 1;
};

class RecordingAnnouncer : public Announcer {
public:
  void postAccessibilityNotification(const QString &text) override { said.push_back(text); }
  QStringList said;
};

// A page that records every hook it gets into a shared journal as "<class>.<hook>".
class HookRecordingPage : public BaseViewController {
public:
  HookRecordingPage(const PageContext &context, QStringList *journal, QString title = {})
      : BaseViewController(context), journal_(journal), title_(std::move(title)) {}
  void didAddToWindowController() override {
    BaseViewController::didAddToWindowController();
    if (!title_.isEmpty()) {
      viewConfigurationInfo()->title = title_;
    }
    note("didAdd");
  }
  void willRemoveFromWindowController() override { note("willRemove"); }
  void didRemoveFromWindowController() override { note("didRemove"); }
  void updateView(const app::ApplicationStateInfo *) override {
    ++updates;
    note("updateView");
  }
  int updates = 0;

private:
  void note(const char *hook) {
    if (journal_) {
      journal_->push_back(pageClassName() + QLatin1Char('.') + QLatin1String(hook));
    }
  }
  QStringList *journal_;
  QString title_;
};

// The recording application manager: every request is written to `calls` and handed to the
// navigator by class name, as the application manager does. Its state answers the start-up
// progress and the profile flag from the two fields below.
class RecordingPageHost : public PageHost {
public:
  RecordingPageHost() : state(sources()) {}
  void pushViewController(const QString &pageClass, const QVariantMap &input, Transition t) override {
    calls.push_back(QStringLiteral("push %1 %2").arg(pageClass, QLatin1String(transitionName(t))));
    if (navigator) {
      navigator->pushViewController(pageClass, input, QString::fromLatin1(transitionName(t)));
    }
  }
  void popViewControllerWithInput(const QVariantMap &input, Transition t) override {
    calls.push_back(QStringLiteral("pop %1").arg(QLatin1String(transitionName(t))));
    if (navigator) {
      navigator->popViewControllerWithInput(input, QString::fromLatin1(transitionName(t)));
    }
  }
  void presentViewController(const QString &pageClass, const QVariantMap &input, Transition t,
                             ResultCallback callback) override {
    calls.push_back(QStringLiteral("present %1 %2").arg(pageClass, QLatin1String(transitionName(t))));
    if (navigator) {
      navigator->presentViewController(pageClass, input, QString::fromLatin1(transitionName(t)), std::move(callback));
    }
  }
  void dismissViewControllerWithAnimation(Transition t) override {
    calls.push_back(QStringLiteral("dismiss %1").arg(QLatin1String(transitionName(t))));
    if (navigator) {
      navigator->dismissViewControllerWithAnimation(QString::fromLatin1(transitionName(t)));
    }
  }
  void showDialogWithTitle(const QString &title, const QVariantMap &message, DialogCallback callback) override {
    calls.push_back(QStringLiteral("dialog %1").arg(title));
    if (navigator) {
      navigator->showDialogWithTitle(title, message, std::move(callback));
    }
  }
  void showMessageWithType(unsigned type, const QString &title, const QVariantMap &message) override {
    calls.push_back(QStringLiteral("banner %1 %2").arg(type).arg(title));
    if (navigator) {
      navigator->showMessageWithType(type, title, message);
    }
  }
  void hideMessage() override {
    calls.push_back(QStringLiteral("hideMessage"));
    if (navigator) {
      navigator->hideMessage();
    }
  }
  void terminateApplication(bool force) override { calls.push_back(QStringLiteral("terminate %1").arg(force)); }
  const app::ApplicationStateInfo *appState() const override { return &state; }

  QStringList calls;
  int initializationState = 0;
  bool profileAvailable = false;
  kova::VpnState vpnStatus = kova::VpnState::Invalid; // as with no tunnel manager
  app::ApplicationStateInfo state;

private:
  app::ApplicationStateInfo::Sources sources() {
    app::ApplicationStateInfo::Sources s;
    s.initializationState = [this] { return initializationState; };
    s.isKovaProfileAvailable = [this] { return profileAvailable; };
    s.vpnStatus = [this] { return std::optional<kova::VpnState>(vpnStatus); };
    return s;
  }

public:
  MainWindowController *navigator = nullptr;
  PageFactory *factory = nullptr;
};

// One window with its collaborators, as the application wires it.
struct WindowFixture {
  explicit WindowFixture(Appearance appearance = Appearance::Light) : look(resourceDir()) {
    look.setAppearance(appearance);
    context = PageContext{&host, &look, &announcer, &scheduler};
    factory = std::make_unique<PageFactory>(context);
    factory->registerStandardPages();
    window = std::make_unique<MainWindowController>(look, host, *factory, &announcer, scheduler);
    host.navigator = window.get();
    host.factory = factory.get();
  }
  ~WindowFixture() {
    window.reset();
    factory.reset();
  }
  Look look;
  RecordingPageHost host;
  RecordingAnnouncer announcer;
  FakeScheduler scheduler;
  PageContext context;
  std::unique_ptr<PageFactory> factory;
  std::unique_ptr<MainWindowController> window;
};

// How many of the control's pixels change by 3:1 or more when it takes the keyboard focus: what
// a person sees of its focus ring, read off the window as it is drawn.
inline int pixelsTheFocusChanges(QWidget *window, QWidget *control) {
  const QRect area(control->mapTo(window, QPoint(0, 0)), control->size());
  control->clearFocus();
  QCoreApplication::processEvents();
  const QImage before = window->grab(area).toImage();
  control->setFocus(Qt::TabFocusReason);
  QCoreApplication::processEvents();
  const QImage after = window->grab(area).toImage();
  int changed = 0;
  for (int y = 0; y < std::min(before.height(), after.height()); ++y) {
    for (int x = 0; x < std::min(before.width(), after.width()); ++x) {
      changed += colors::contrastRatio(before.pixelColor(x, y), after.pixelColor(x, y)) >= 3.0;
    }
  }
  return changed;
}

} // namespace kova::ui::test
