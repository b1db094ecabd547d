// The tray item as a desktop sees it, under Xvfb on a private session bus:
//   tray_desktop xembed   an XEmbed tray host (trayer) docks the icon; its tooltip names the
//                         product, the state and the gateway, and the docked icon shows the
//                         connected picture (green) once the tunnel is up.
//   tray_desktop sni      a StatusNotifierItem watcher (sni_watcher.py) takes the item; the
//                         watcher reads its title, icon name and tooltip over the bus. The
//                         program stays up until the file named by $KOVA_SNI_DONE appears.
//   tray_desktop late-sni no tray host at the start (the controller makes no icon and says
//                         so in the file named by $KOVA_TRAY_READY); a watcher started after
//                         it gets the item with the state, as in "sni".
// Exits 0 when every step was seen, 1 otherwise; every wait is bounded.
#include "../connection/recording_requests.h"
#include "../ui_test_support.h"
#include "support/wait_for.h"

#include "ui/look/desktop_identity.h"
#include "ui/tray/main_menu_bar_controller.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QScreen>

#include <cstdio>

using namespace kova::ui;

namespace {

using kova::test::waitFor;

int fail(const char *step) {
  std::fprintf(stderr, "tray desktop: %s\n", step);
  return 1;
}

ConnectionSnapshot connectedTo(const QString &gateway) {
  ConnectionSnapshot s;
  s.initializationState = 3;
  s.profileAvailable = true;
  s.defaultProfileInitialized = true;
  s.vpnStatus = kova::VpnState::Connected;
  s.allowUserDisconnect = true;
  s.gatewayAddress = gateway;
  return s;
}

// Pixels of the connected picture's green ring in the docked icon.
int greenPixels(const QRect &area) {
  const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
  int green = 0;
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      if (c.green() > 150 && c.red() < 90 && c.blue() < 110) {
        ++green;
      }
    }
  }
  return green;
}

} // namespace

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("xembed");
  if (mode == QLatin1String("late-sni")) {
    Look look(test::resourceDir());
    test::RecordingPageHost host;
    test::RecordingAnnouncer announcer;
    test::RecordingRequests requests;
    MainMenuBarController bar(requests, host, look, &announcer);
    if (bar.hasTray()) {
      return fail("a tray icon was made with no tray host there");
    }
    QFile ready(qEnvironmentVariable("KOVA_TRAY_READY"));
    if (!ready.open(QIODevice::WriteOnly)) {
      return fail("the ready file cannot be written");
    }
    ready.close();
    if (!waitFor([&] { return bar.hasTray(); }, 30000)) {
      return fail("the watcher that started later was not used within 30 s");
    }
    bar.updateMenuBar(connectedTo(QStringLiteral("vpn.example.com")));
    const QString done = qEnvironmentVariable("KOVA_SNI_DONE");
    if (done.isEmpty() || !waitFor([&] { return QFileInfo::exists(done); }, 20000)) {
      return fail("the late watcher did not finish reading the item within 20 s");
    }
    // A left click on the host (Activate) opens the window, not the menu.
    // Qt's item lives on a connection of its own, under its unique name: every connection but
    // the watcher's and the bus's is asked (the others answer that they have no such object).
    QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    const QString watcherOwner = bus->serviceOwner(QStringLiteral("org.kde.StatusNotifierWatcher")).value();
    for (const QString &name : bus->registeredServiceNames().value()) {
      if (!name.startsWith(QLatin1Char(':')) || name == watcherOwner) continue;
      QDBusMessage activate = QDBusMessage::createMethodCall(name, QStringLiteral("/StatusNotifierItem"),
                                                             QStringLiteral("org.kde.StatusNotifierItem"),
                                                             QStringLiteral("Activate"));
      activate << 40 << 10;
      QDBusConnection::sessionBus().asyncCall(activate);
    }
    if (!waitFor([&] { return requests.calls.contains(QStringLiteral("showWindow")); }, 10000)) {
      return fail(qPrintable(QStringLiteral("Activate did not open the window: %1").arg(requests.calls.join(QLatin1String(", ")))));
    }
    if (bar.statusButtonRect().isEmpty()) {
      return fail("after Activate the window has no place to hang from");
    }
    std::printf("tray desktop (StatusNotifierItem host started later): item taken, Activate opens the window\n");
    return 0;
  }
  if (!waitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000)) {
    return fail("no tray host appeared within 10 s");
  }
  Look look(test::resourceDir());
  test::RecordingPageHost host;
  test::RecordingAnnouncer announcer;
  test::RecordingRequests requests;
  MainMenuBarController bar(requests, host, look, &announcer);
  if (!bar.hasTray()) {
    return fail("controller made no tray icon");
  }
  if (QCoreApplication::applicationName() != QLatin1String("Kova") ||
      QGuiApplication::desktopFileName() != QLatin1String("com.zarvo.kova.MacKova")) {
    return fail("the application does not carry its desktop identity");
  }
  if (bar.trayIcon()->toolTip() != QLatin1String("Kova")) {
    return fail(qPrintable(QStringLiteral("tooltip before the start is '%1'").arg(bar.trayIcon()->toolTip())));
  }
  bar.updateMenuBar(connectedTo(QStringLiteral("vpn.example.com")));
  const QString tip = bar.trayIcon()->toolTip();
  if (tip != QLatin1String("Kova: VPN connected to vpn.example.com")) {
    return fail(qPrintable(QStringLiteral("tooltip while connected is '%1'").arg(tip)));
  }
  if (bar.trayIcon()->icon().name() != trayIconThemeName(QStringLiteral("vpn_connected_status"))) {
    return fail(qPrintable(QStringLiteral("the icon is '%1', not the theme's connected picture").arg(bar.trayIcon()->icon().name())));
  }
  if (mode == QLatin1String("sni")) {
    // The watcher reads the item; it names its verdict in the file it writes.
    const QString done = qEnvironmentVariable("KOVA_SNI_DONE");
    if (done.isEmpty() || !waitFor([&] { return QFileInfo::exists(done); }, 20000)) {
      return fail("the watcher did not finish reading the item within 20 s");
    }
    std::printf("tray desktop (StatusNotifierItem): tooltip '%s'\n", qPrintable(tip));
    return 0;
  }
  if (!waitFor([&] { return !bar.statusButtonRect().isEmpty() && bar.statusButtonRect().x() > 0; }, 10000)) {
    return fail("tray icon was not docked within 10 s");
  }
  // The host may still lay its icons out after docking ours: read the place again each time.
  QRect area;
  if (!waitFor([&] {
        area = bar.statusButtonRect();
        return !area.isEmpty() && greenPixels(area) >= area.width();
      }, 20000)) {
    return fail(qPrintable(QStringLiteral("the docked icon at %1,%2 %3x%4 does not show the connected picture")
                               .arg(area.x()).arg(area.y()).arg(area.width()).arg(area.height())));
  }
  std::printf("tray desktop (XEmbed): docked at %d,%d, tooltip '%s', connected picture shown\n", area.x(), area.y(),
              qPrintable(tip));
  return 0;
}
