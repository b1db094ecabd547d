// Under Xvfb with an XEmbed tray host (trayer): the tray icon docks, a real click on it (xdotool,
// an X server event) drops the menu, and "Open" shows the window. Screenshots of the screen go
// to argv[1]. Exits 0 when every step was seen, 1 otherwise; every wait is bounded.
#include "../connection/recording_requests.h"
#include "../ui_test_support.h"
#include "support/wait_for.h"

#include "ui/tray/main_menu_bar_controller.h"

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QMenu>
#include <QProcess>
#include <QScreen>

#include <cstdio>

using namespace kova::ui;

namespace {

using kova::test::waitFor;

void shoot(const QString &dir, const char *name) {
  QGuiApplication::primaryScreen()->grabWindow(0).save(dir + QLatin1Char('/') + QLatin1String(name) + ".png");
}

int fail(const char *step) {
  std::fprintf(stderr, "tray click: %s\n", step);
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
  QDir().mkpath(dir);
  if (!waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000)) {
    return fail("no tray host appeared within 10 s");
  }
  Look look(test::resourceDir());
  test::RecordingPageHost host;
  test::RecordingAnnouncer announcer;
  test::RecordingRequests requests;
  QWidget window;
  window.resize(360, 480);
  window.setWindowTitle(QStringLiteral("Kova"));
  // "Open" in the menu: the recording manager shows the stand-in window.
  struct ShowingRequests : test::RecordingRequests {
    QWidget *window = nullptr;
    void showApplicationWindow() override {
      RecordingRequests::showApplicationWindow();
      window->show();
    }
    bool isApplicationForeground() const override { return window->isVisible(); }
  } showing;
  showing.window = &window;
  MainMenuBarController bar(showing, host, look, &announcer);
  if (!bar.hasTray()) {
    return fail("controller made no tray icon");
  }
  // Docked: the host has taken the icon into its window at the right edge of the screen.
  if (!waitFor([&] { return !bar.statusButtonRect().isEmpty() && bar.statusButtonRect().x() > 0; }, 10000)) {
    return fail("tray icon was not docked within 10 s");
  }
  shoot(dir, "tray-docked");
  const QPoint at = bar.statusButtonRect().center();
  std::fprintf(stderr, "tray icon at %d,%d %dx%d\n", bar.statusButtonRect().x(), bar.statusButtonRect().y(), bar.statusButtonRect().width(), bar.statusButtonRect().height());
  const int rc = QProcess::execute(QStringLiteral("xdotool"),
                                   {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                                    QStringLiteral("click"), QStringLiteral("1")});
  if (rc != 0) {
    return fail("xdotool click failed");
  }
  if (!waitFor([&] { return bar.menu()->isVisible(); }, 5000)) {
    return fail("menu did not drop within 5 s of the click");
  }
  if (announcer.said != QStringList{QStringLiteral("tray clicked")}) {
    return fail("click was not announced");
  }
  QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
  shoot(dir, "tray-menu");
  bar.showHideMenuItem()->trigger();
  bar.menu()->hide();
  if (!waitFor([&] { return window.isVisible(); }, 5000)) {
    return fail("Open did not show the window");
  }
  QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
  shoot(dir, "tray-open");
  std::printf("tray click: menu dropped, Open showed the window; screenshots in %s\n", qPrintable(dir));
  return 0;
}
