// The tray icon and its menu: open or hide the window, connect or disconnect, send logs,
// refresh the profile, About, quit. The icon shows one of three pictures (no profile, profile
// present, connected). A click on the icon drops the menu, refreshed from the application state
// first; the window opens through the menu's first item. The main window controller borrows it
// as its TrayHooks and calls updateMenuBar on every refresh.
//
// Where the desktop has no tray host, the controller logs it and shows the window once the
// application is ready, so the window stays reachable (the launcher's second start brings it
// forward too). Collaborators are borrowed and outlive it. Main thread only.
#pragma once

#include "ui/connection/connection_screen_model.h"
#include "ui/window/main_window_controller.h"

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class QAction;
class QMenu;

namespace kova::ui {

class Announcer;
class ConnectionRequests;
class Look;
class PageFactory;
class PageHost;

// The tray icon's tooltip: the product and the state, with the gateway while connecting or
// connected ("Kova: VPN connected to vpn.example.com").
QString trayToolTip(const ConnectionSnapshot &snapshot);

// Whether the desktop has a tray host now: a StatusNotifierItem watcher with a host on the
// session bus, or on X11 an owner of the XEmbed tray selection.
bool desktopTrayHostPresent();
bool statusNotifierHostPresent();

class MainMenuBarController : public QObject, public TrayHooks {
  Q_OBJECT
public:
  // trayAvailable: whether the desktop has a tray host (defaults to desktopTrayHostPresent);
  // without one it is asked again every 2 s, and the icon is made once it answers yes.
  MainMenuBarController(ConnectionRequests &requests, PageHost &host, const Look &look, Announcer *announcer,
                        PageFactory *factory = nullptr, std::function<bool()> trayAvailable = {},
                        QObject *parent = nullptr);
  ~MainMenuBarController() override;

  // --- TrayHooks
  QRect statusButtonRect() const override;
  bool checkstatusbarwindow() const override { return checkstatusbarwindow_; }
  void setCheckstatusbarwindow(bool check) { checkstatusbarwindow_ = check; }
  void updateMenuBar(const app::ApplicationStateInfo *state) override;

  // The refresh with a snapshot (what updateMenuBar does with the state).
  void updateMenuBar(const ConnectionSnapshot &snapshot);
  // Brings the items up to date for this snapshot (what a click on the icon does first).
  void updateStatusMenuItems(const ConnectionSnapshot &snapshot);
  void updateRefreshProfileMenuItem(const ConnectionSnapshot &snapshot);

  // --- actions
  void showStatusMenuOptionsAction();
  void showApplicationWindowAction();
  void connectDisconnectAction();
  void connectDisconnectAction(const ConnectionSnapshot &snapshot);
  void sendLogsAction();
  void refreshProfileAction();
  void showAboutAction();
  void exitApplicationAction();

  bool hasTray() const { return trayIcon_ != nullptr; }
  QSystemTrayIcon *trayIcon() const { return trayIcon_.get(); }
  QMenu *menu() const { return menu_.get(); }
  QAction *showHideMenuItem() const { return showHide_; }
  QAction *connectDisconnectMenuItem() const { return connectDisconnect_; }
  QAction *sendLogsMenuItem() const { return sendLogs_; }
  QAction *refreshProfileMenuItem() const { return refreshProfile_; }
  QAction *aboutMenuItem() const { return about_; }
  QAction *exitMenuItem() const { return exit_; }
  // The picture the icon shows ("no_profile_status", "profile_present_status", "vpn_connected_status").
  const QString &statusImageName() const { return statusImage_; }

Q_SIGNALS:
  // The icon was made (at once, or when a tray host appeared later).
  void trayIconMade();

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  ConnectionSnapshot snapshotNow() const;
  // Carries out what the handler's decision leaves to the window (the onboarding, the PIN page);
  // pressedHere: the press came from the menu, which always brings the window forward.
  void followConnectStep(app::ConnectStep step, const ConnectionSnapshot &s, bool pressedHere);
  void makeTrayIcon();
  void setStatusImage(const QString &name);
  QIcon iconNamed(const QString &name) const;

  ConnectionRequests &requests_;
  PageHost &host_;
  const Look &look_;
  Announcer *announcer_;
  PageFactory *factory_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> trayIcon_;
  QAction *showHide_ = nullptr;
  QAction *connectDisconnect_ = nullptr;
  QAction *sendLogs_ = nullptr;
  QAction *refreshProfile_ = nullptr;
  QAction *about_ = nullptr;
  QAction *exit_ = nullptr;
  QString statusImage_;
  bool checkstatusbarwindow_ = false;
  VpnState lastVPNStatus_ = VpnState::Invalid;
  int lastProfileRefreshStatus_ = 0;
  bool windowShownWithoutTray_ = false;
  QPointer<QWidget> aboutWindow_;
  std::function<bool()> trayAvailable_;
  bool statusNotifierItem_ = false;      // the icon lives on a StatusNotifierItem host
  std::optional<QPoint> activatedAt_;    // where the last Activate clicked there
  QTimer trayWatch_;
};

} // namespace kova::ui
