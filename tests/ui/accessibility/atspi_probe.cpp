// The application's side of the accessibility-bus test (atspi_listener.py reads it from outside):
// two announcements requested one after the other, then the tray menu opened. Files in argv[1]
// hand the steps over: "ready" (the listener is registered), "heard" (an announcement reached
// it), "requested" (when each announcement
// was asked for, in milliseconds of the monotonic clock), "menu-open", "menu-read".
// Exits 0 when every step was handed over, 1 when one waited too long; every wait is bounded.
#include "../connection/recording_requests.h"
#include "../ui_test_support.h"
#include "support/wait_for.h"

#include "ui/look/accessibility.h"
#include "ui/tray/main_menu_bar_controller.h"

#include <QAccessible>
#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QMenu>

#include <cstdio>
#include <ctime>

using namespace kova::ui;

namespace {

using kova::test::waitFor;

long long monotonicMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int fail(const char *step) {
  std::fprintf(stderr, "atspi probe: %s\n", step);
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    return fail("usage: atspi_probe HANDOVER_DIR");
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  auto exists = [&dir](const char *name) { return QFileInfo::exists(dir + QLatin1Char('/') + QLatin1String(name)); };
  auto touch = [&dir](const char *name, const QByteArray &text = {}) {
    QFile f(dir + QLatin1Char('/') + QLatin1String(name));
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
  };
  Look look(test::resourceDir());
  test::RecordingPageHost host;
  test::RecordingRequests requests;
  AtSpiAnnouncer announcer;
  // No tray host here: the menu still drops where the pointer is, as a click on the icon drops it.
  MainMenuBarController bar(requests, host, look, &announcer, nullptr, [] { return false; });
  if (!waitFor([&] { return exists("ready"); }, 20000)) {
    return fail("the listener did not get ready within 20 s");
  }
  if (!QAccessible::isActive()) {
    return fail("the accessibility bridge is not active");
  }
  // The listener's registration reaches the bridge some time after it is made: announce until
  // the listener has heard one, then time the pair.
  QDeadlineTimer heard(20000);
  while (!exists("heard")) {
    if (heard.hasExpired()) {
      return fail("the listener heard no announcement within 20 s");
    }
    announcer.postAccessibilityNotification(QStringLiteral("Listening check"));
    waitFor([&] { return exists("heard"); }, 200);
  }
  const long long first = monotonicMs();
  announcer.postAccessibilityNotification(QStringLiteral("Profile refresh failed"));
  const long long second = monotonicMs();
  announcer.postAccessibilityNotification(QStringLiteral("Profile cleared"));
  if (!touch("requested", QByteArray::number(first) + ' ' + QByteArray::number(second) + '\n')) {
    return fail("cannot write the request times");
  }
  bar.showStatusMenuOptionsAction();
  if (!waitFor([&] { return bar.menu()->isVisible(); }, 5000)) {
    return fail("the tray menu did not open");
  }
  touch("menu-open");
  if (!waitFor([&] { return exists("menu-read"); }, 20000)) {
    return fail("the listener did not read the menu within 20 s");
  }
  bar.menu()->hide();
  QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
  std::printf("atspi probe: announcements requested at %lld and %lld, tray menu opened\n", first, second);
  return 0;
}
