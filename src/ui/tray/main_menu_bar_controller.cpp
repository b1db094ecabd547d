#include "ui/tray/main_menu_bar_controller.h"

#include "app/manager/page_names.h"
#include "app/state/application_state_info.h"
#include "support/log/logger.h"
#include "ui/connection/connection_requests.h"
#include "ui/connection/pin_page_for_connect.h"
#include "ui/look/accessibility.h"
#include "ui/look/decoration.h"
#include "ui/look/desktop_identity.h"
#include "ui/look/look.h"
#include "ui/look/programming_error.h"
#include "ui/pages/base_view_controller.h"
#include "ui/pages/page_factory.h"

#include <QAction>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QGuiApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QKeyEvent>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <xcb/xcb.h>

#include <cstdlib>

namespace kova::ui {

namespace {
constexpr int kMenuMinimumWidth = 150;
constexpr int kTrayWatchMs = 2000; // how often a missing tray host is looked for again
} // namespace

bool statusNotifierHostPresent() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher")).value())
    return false;
  QDBusInterface watcher(QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
                         QStringLiteral("org.kde.StatusNotifierWatcher"), bus);
  return watcher.property("IsStatusNotifierHostRegistered").toBool();
}

bool desktopTrayHostPresent() {
  // A StatusNotifierItem host is asked for on the bus first: Qt answers its own question about
  // it once per process, and an early "no" would keep it from a host that comes later.
  if (statusNotifierHostPresent()) return true;
  // An XEmbed host (the X11 tray selection) is only asked on X11; elsewhere there is none.
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return false;
  auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t *c = x11 ? x11->connection() : nullptr;
  if (!c) return false;
  const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(0);
  xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, name.size(), name.constData()), nullptr);
  if (!atom) return false;
  const xcb_atom_t selection = atom->atom;
  std::free(atom);
  if (selection == XCB_ATOM_NONE) return false;
  xcb_get_selection_owner_reply_t *owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
  const bool owned = owner && owner->owner != XCB_WINDOW_NONE;
  std::free(owner);
  return owned;
}

MainMenuBarController::MainMenuBarController(ConnectionRequests &requests, PageHost &host, const Look &look,
                                             Announcer *announcer, PageFactory *factory,
                                             std::function<bool()> trayAvailable, QObject *parent)
    : QObject(parent), requests_(requests), host_(host), look_(look), announcer_(announcer), factory_(factory) {
  // The tray item's title and pictures come from the application's desktop identity.
  applyDesktopIdentity(look_.resourceDir());
  menu_ = std::make_unique<QMenu>();
  menu_->setMinimumWidth(kMenuMinimumWidth);
  menu_->setAccessibleName(QString::fromLatin1(kDesktopProductName));
  trackMenuOnAccessibilityTree(menu_.get());
  auto add = [this](const char *title, void (MainMenuBarController::*action)()) {
    QAction *item = menu_->addAction(localized(title));
    connect(item, &QAction::triggered, this, [this, action] { (this->*action)(); });
    return item;
  };
  // One separator between groups: the window, the connection, the profile's upkeep, the application.
  showHide_ = add("Open Kova", &MainMenuBarController::showApplicationWindowAction);
  menu_->addSeparator();
  connectDisconnect_ = add("Connect", static_cast<void (MainMenuBarController::*)()>(&MainMenuBarController::connectDisconnectAction));
  menu_->addSeparator();
  sendLogs_ = add("Send Logs...", &MainMenuBarController::sendLogsAction);
  refreshProfile_ = add("Refresh Profile", &MainMenuBarController::refreshProfileAction);
  menu_->addSeparator();
  about_ = add("About", &MainMenuBarController::showAboutAction);
  exit_ = add("Quit", &MainMenuBarController::exitApplicationAction);
  exit_->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));

  trayAvailable_ = trayAvailable ? std::move(trayAvailable) : std::function<bool()>(&desktopTrayHostPresent);
  setStatusImage(QStringLiteral("no_profile_status"));
  if (!trayAvailable_()) {
    QVLOG(kLogInfo, kLogModuleProduct,
          "No system tray on this desktop: the window is shown when the application is ready and comes "
          "forward on the next start");
    // A tray host that starts later (a desktop still starting, a panel restarted) is taken then.
    connect(&trayWatch_, &QTimer::timeout, this, [this] {
      if (!trayAvailable_()) return;
      trayWatch_.stop();
      QVLOG(kLogInfo, kLogModuleProduct, "A system tray appeared: the icon is shown there");
      makeTrayIcon();
    });
    trayWatch_.start(kTrayWatchMs);
  } else {
    makeTrayIcon();
  }
}

void MainMenuBarController::makeTrayIcon() {
  statusNotifierItem_ = statusNotifierHostPresent();
  trayIcon_ = std::make_unique<QSystemTrayIcon>();
  trayIcon_->setToolTip(trayToolTip(ConnectionSnapshot{})); // the next refresh brings the state
  trayIcon_->setContextMenu(menu_.get());
  trayIcon_->setIcon(iconNamed(statusImage_));
  connect(trayIcon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
    // A StatusNotifierItem host shows the menu itself (a right click); its Activate (a left
    // click) opens the window, under the pointer that clicked, since the host names no place.
    if (statusNotifierItem_) {
      activatedAt_ = QCursor::pos();
      showApplicationWindowAction();
    } else {
      showStatusMenuOptionsAction();
    }
  });
  trayIcon_->show();
  emit trayIconMade();
}

MainMenuBarController::~MainMenuBarController() {
  if (trayIcon_) {
    trayIcon_->hide();
  }
  delete aboutWindow_.data();
}

QIcon MainMenuBarController::iconNamed(const QString &name) const {
  // By its hicolor name, so a StatusNotifierItem host draws it at the size it needs.
  const QIcon themed = QIcon::fromTheme(trayIconThemeName(name));
  if (!themed.isNull() && !themed.availableSizes().isEmpty()) {
    return themed;
  }
  QPixmap pixmap = look_.imageWithName(name);
  if (pixmap.isNull()) {
    // Drawn when the picture is not installed: a ring, filled once a profile is present,
    // green while connected.
    pixmap = QPixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor colour = name == QLatin1String("vpn_connected_status") ? colors::vpnGreeColor() : QColor(90, 96, 108);
    p.setPen(QPen(colour, 4));
    p.setBrush(name == QLatin1String("no_profile_status") ? QBrush(Qt::NoBrush) : QBrush(colour.lighter(160)));
    p.drawEllipse(QRectF(4, 4, 24, 24));
  }
  return QIcon(pixmap);
}

void MainMenuBarController::setStatusImage(const QString &name) {
  if (statusImage_ == name) {
    return;
  }
  statusImage_ = name;
  if (trayIcon_) {
    trayIcon_->setIcon(iconNamed(name));
  }
}

QString trayToolTip(const ConnectionSnapshot &s) {
  const QString product = QString::fromLatin1(kDesktopProductName);
  if (!(s.profileAvailable && s.initializationState == 3)) {
    return s.initializationState == 3 ? localized("%1: no VPN profile").arg(product) : product;
  }
  const QString gateway = s.gatewayAddress;
  switch (s.vpnStatus) {
  case VpnState::Connecting:
    return gateway.isEmpty() ? localized("%1: VPN connecting").arg(product)
                             : localized("%1: VPN connecting to %2").arg(product, gateway);
  case VpnState::Connected:
    return gateway.isEmpty() ? localized("%1: VPN connected").arg(product)
                             : localized("%1: VPN connected to %2").arg(product, gateway);
  case VpnState::Disconnecting:
    return localized("%1: VPN disconnecting").arg(product);
  case VpnState::Invalid:
  case VpnState::Disconnected:
    return localized("%1: VPN disconnected").arg(product);
  }
  return localized("%1: VPN disconnected").arg(product);
}

QRect MainMenuBarController::statusButtonRect() const {
  if (!trayIcon_) return QRect();
  const QRect docked = trayIcon_->geometry();
  if (docked.isEmpty() && statusNotifierItem_ && activatedAt_) return QRect(*activatedAt_, QSize(1, 1));
  return docked;
}

ConnectionSnapshot MainMenuBarController::snapshotNow() const {
  const app::ApplicationStateInfo *state = host_.appState();
  return state ? ConnectionSnapshot::of(*state, requests_.defaultProfile()) : ConnectionSnapshot{};
}

void MainMenuBarController::updateMenuBar(const app::ApplicationStateInfo *state) {
  if (state) {
    updateMenuBar(ConnectionSnapshot::of(*state, requests_.defaultProfile()));
  }
}

void MainMenuBarController::updateMenuBar(const ConnectionSnapshot &s) {
  if (trayIcon_) {
    const QString tip = trayToolTip(s);
    if (trayIcon_->toolTip() != tip) {
      trayIcon_->setToolTip(tip);
    }
  }
  // A press held while the network was being detected is carried out (or dropped) once detection
  // has ended, whether the window shows or not; the tray is refreshed even while it is hidden.
  followConnectStep(requests_.connectionHandler().stateChanged(heldPressAt(s), s.currentProfile), s, false);
  if (!(s.profileAvailable && s.initializationState == 3)) {
    setStatusImage(QStringLiteral("no_profile_status"));
    return;
  }
  if (!trayIcon_ && !windowShownWithoutTray_) {
    windowShownWithoutTray_ = true;
    requests_.showApplicationWindow();
  }
  if (s.vpnStatus != lastVPNStatus_ || statusImage_ == QLatin1String("no_profile_status")) {
    lastVPNStatus_ = s.vpnStatus;
    setStatusImage(trayMenuView(s, false, false).icon);
    updateStatusMenuItems(s);
  }
  if (s.profileRefreshStatus != lastProfileRefreshStatus_) {
    lastProfileRefreshStatus_ = s.profileRefreshStatus;
    updateRefreshProfileMenuItem(s);
  }
}

void MainMenuBarController::updateStatusMenuItems(const ConnectionSnapshot &s) {
  const TrayMenuView v = trayMenuView(s, requests_.isApplicationForeground(), requests_.isManualRefreshInitiated());
  showHide_->setText(v.showHideTitle);
  connectDisconnect_->setText(v.connectTitle);
  connectDisconnect_->setEnabled(v.connectEnabled);
  showHide_->setEnabled(v.showHideEnabled);
  about_->setEnabled(v.aboutEnabled);
}

void MainMenuBarController::updateRefreshProfileMenuItem(const ConnectionSnapshot &s) {
  const TrayMenuView v = trayMenuView(s, requests_.isApplicationForeground(), requests_.isManualRefreshInitiated());
  refreshProfile_->setText(v.refreshTitle);
  refreshProfile_->setEnabled(v.refreshEnabled);
}

void MainMenuBarController::showStatusMenuOptionsAction() {
  if (announcer_) {
    announcer_->postAccessibilityNotification(QStringLiteral("tray clicked"));
  }
  const ConnectionSnapshot s = snapshotNow();
  updateStatusMenuItems(s);
  updateRefreshProfileMenuItem(s);
  const QRect icon = statusButtonRect();
  const QPoint at = icon.isEmpty() ? QCursor::pos() : icon.bottomLeft();
  menu_->popup(at);
  menu_->setMinimumWidth(kMenuMinimumWidth);
}

void MainMenuBarController::showApplicationWindowAction() {
  if (requests_.isApplicationForeground()) {
    requests_.hideApplicationWindow();
  } else {
    requests_.showApplicationWindow();
  }
}

void MainMenuBarController::connectDisconnectAction() { connectDisconnectAction(snapshotNow()); }

void MainMenuBarController::connectDisconnectAction(const ConnectionSnapshot &s) {
  if (s.vpnStatus == VpnState::Connected || s.vpnStatus == VpnState::Connecting) {
    if (s.vpnStatus == VpnState::Connected && !s.allowUserDisconnect) {
      // The item is disabled for such a profile; a stale menu does not get around it.
      QVLOG(kLogInfo, kLogModuleProduct, "Disconnect refused: the profile does not allow the user to disconnect");
      return;
    }
  }
  // The same decision as the connection screen's button; the PIN page and the onboarding are
  // the window's, so it comes forward for them.
  followConnectStep(requests_.connectionHandler().press(connectPressOf(s), s.currentProfile), s, true);
}

void MainMenuBarController::followConnectStep(app::ConnectStep step, const ConnectionSnapshot &s, bool pressedHere) {
  // A press held during detection may have come from the window: it is brought forward only
  // when it is not already shown.
  const auto showWindow = [&] {
    if (pressedHere || !requests_.isApplicationForeground()) requests_.showApplicationWindow();
  };
  switch (step) {
  case app::ConnectStep::downloadProfile:
    showWindow();
    host_.pushViewController(QLatin1String(app::pages::kServerAuthenticationViewController),
                             QVariantMap{{QStringLiteral("isFromVPNVC"), QStringLiteral("1")}}, Transition::FromRight);
    return;
  case app::ConnectStep::askForPin:
    showWindow();
    presentPinPageForConnect(host_, requests_, s);
    return;
  case app::ConnectStep::hold:
  case app::ConnectStep::connect:
  case app::ConnectStep::stop:
  case app::ConnectStep::none:
    return;
  }
}

void MainMenuBarController::sendLogsAction() {
  QPointer<QAction> item(sendLogs_);
  auto done = [item] {
    if (item) {
      item->setText(localized("Send Logs..."));
      item->setEnabled(true);
    }
  };
  requests_.sendLogs(
      [item] {
        if (item) {
          item->setEnabled(false);
          item->setText(localized("Collecting Logs..."));
        }
      },
      done, done);
}

void MainMenuBarController::refreshProfileAction() {
  refreshProfile_->setText(localized("Refreshing profile"));
  requests_.handleRefreshKovaProfileFromServer(true);
}

void MainMenuBarController::showAboutAction() {
  if (!aboutWindow_) {
    BaseViewController *page = factory_ ? factory_->createNewViewcontrollerOfType(QStringLiteral("AboutSettingsTabController"))
                                        : nullptr;
    if (!page) {
      QVLOG(kLogError, kLogModuleProduct, "About page is not available");
      return;
    }
    auto *window = new QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    page->setParent(window);
    layout->addWidget(page);
    window->setWindowTitle(localized("About %s").replace(QLatin1String("%s"), QLatin1String("Tarvena")));
    // Escape closes it (eventFilter), as the main window goes back one level with it.
    window->installEventFilter(this);
    aboutWindow_ = window;
  }
  if (announcer_) {
    announcer_->postAccessibilityNotification(QStringLiteral("Opened About window"));
  }
  if (QScreen *screen = QGuiApplication::primaryScreen()) {
    aboutWindow_->adjustSize();
    aboutWindow_->move(screen->availableGeometry().center() - aboutWindow_->rect().center());
  }
  aboutWindow_->show();
  aboutWindow_->raise();
  aboutWindow_->activateWindow();
  QPointer<QWidget> window = aboutWindow_;
  QTimer::singleShot(0, this, [this, window] {
    if (!window) {
      return;
    }
    if (auto *page = window->findChild<BaseViewController *>()) {
      page->updateView(host_.appState());
    }
    // The texts are in now: the window takes the height their wrapped lines need, so that no
    // line is drawn over the next.
    if (QLayout *layout = window->layout()) {
      layout->activate();
      const int needed = layout->hasHeightForWidth() ? layout->totalHeightForWidth(window->width())
                                                     : layout->totalSizeHint().height();
      if (needed > window->height())
        window->resize(window->width(), needed);
    }
  });
}

bool MainMenuBarController::eventFilter(QObject *watched, QEvent *event) {
  if (watched == aboutWindow_ && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
    aboutWindow_->close();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

void MainMenuBarController::exitApplicationAction() { requests_.terminateApplication(false); }

} // namespace kova::ui
