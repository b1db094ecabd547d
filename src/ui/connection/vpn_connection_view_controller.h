// The connection screen: the round connect button, the status line and hint under it, the
// gateway's logo and address, the badges (network trust, tunnel type, security type), the
// connection time and the last logon. Two modes share the middle of the page: the
// initialisation mode while the application starts or has no profile, and the VPN-state mode.
//
// Everything shown comes from the application state handed to updateView (read into a
// ConnectionSnapshot; connection_screen_model.h computes the display). A press of the button goes
// to the connection handler with the state the screen shows; the screen does the navigation its
// decision asks for (the onboarding, the PIN page). Other actions go to the application manager:
// navigation through the PageHost, requests through ConnectionRequests (borrowed, outlives the
// page). Main thread only.
#pragma once

#include "app/manager/page_names.h"
#include "ui/connection/connection_screen_model.h"
#include "ui/gateways/multi_profile_view_controller.h"
#include "ui/look/scheduler.h"
#include "ui/pages/base_view_controller.h"

#include <QVariantMap>

#include <optional>

class QLabel;

namespace kova::ui {

class ConnectionRequests;
class VPNConnectButton;

// The log text of a page's input: secrets (passwords, PINs) masked.
QString pageInputLogText(const QString &pageClass, const QVariantMap &input);

class VPNConnectionViewController : public BaseViewController {
  Q_OBJECT
public:
  VPNConnectionViewController(const PageContext &context, ConnectionRequests &requests, QWidget *parent = nullptr);
  ~VPNConnectionViewController() override;

  // The main window's saved-gateway button, which a locked-down profile disables.
  void setMultiProfileMenuButton(QWidget *button) { multiProfileMenuButton_ = button; }

  void awakeFromNib() override;
  void viewWillLayout() override;
  void viewWillAppear() override;
  void viewDidAppear() override;
  bool viewNeedContiniousRefresh() const override { return true; }
  NavigationItemRef leftNavigationItemInfo() override { return nullptr; }
  NavigationItemRef middleNavigationItemInfo() override;
  // The current connection profile's user name, else its "user" attribute, else empty.
  QString title() const override;
  void updateView(const app::ApplicationStateInfo *state) override;
  void setInputAttributes(const QVariantMap &input) override;

  // The refresh with a snapshot (what updateView does with the state).
  void render(const ConnectionSnapshot &snapshot);

  // --- actions
  void vpnConnectButtonAction();
  // The connect button's decision for this snapshot.
  void handleConnectButton(const ConnectionSnapshot &snapshot);
  void downloadVPNProfileButtonAction();
  void profileMenuClicked();
  void profileMenuClicked(const ConnectionSnapshot &snapshot);
  void showSSLCertificateLogoDownloadError(const kova::Error &error);
  // The window reaches it through the meta-object, with the error's user information.
  Q_INVOKABLE void showSSLCertificateLogoDownloadError(const QVariantMap &userInfo) {
    showSSLCertificateLogoDownloadError(kova::Error{QString(), 0, userInfo});
  }
  void resetUIControls();

  // --- the controls, for the window and tests
  VPNConnectButton *connectButton() const { return connectButton_; }
  QLabel *vpnStatusLabel() const { return vpnStatusLabel_; }
  QLabel *vpnHintLabel() const { return vpnHintLabel_; }
  QLabel *vpnConnectionTimeLabel() const { return vpnConnectionTimeLable_; }
  QLabel *lastLogonLabel() const { return lastLogonLabel_; }
  QLabel *fontIconLabel(int row) const { return fontIconLabels_[row]; }
  QLabel *badgeLabel(int row) const { return badgeLabels_[row]; }
  QLabel *statusLabel() const { return statusLabel_; }
  QLabel *progressLabel() const { return progressLabel_; }
  QLabel *ipAddressLabel() const { return ipAddressLabel_; }
  QLabel *oemImageView() const { return oemImageView_; }
  QWidget *initializationView() const { return appInitializationStatusParentView_; }
  QWidget *vpnStatusView() const { return vpnConnectionStatusParentView_; }
  bool isVPNStateModeShown() const;

private:
  // The status line and the hint keep inside the button: a long text gets a smaller font.
  void fitStatusTexts();
  ConnectionSnapshot snapshotNow() const;
  void followConnectStep(app::ConnectStep step, const ConnectionSnapshot &s);
  void updateConnectionStatus(const ConnectionSnapshot &s, const ConnectionScreenView &v);
  void updateApplicationInitializationStatus(const ConnectionSnapshot &s, const ConnectionScreenView &v);
  void updateSupportingInformation(const ConnectionScreenView &v);
  void applyBadge(int row, const Badge &badge);
  void handleLockdownSettings(const ConnectionSnapshot &s);
  void updateIPAddressLabel(const ConnectionSnapshot &s);
  void updateLogo();
  void cancelHideLabel();
  void hideLabel();

  ConnectionRequests &requests_;
  QWidget *multiProfileMenuButton_ = nullptr;
  VPNConnectButton *connectButton_;
  QLabel *vpnStatusLabel_;
  QLabel *vpnHintLabel_;
  QLabel *oemImageView_;
  QLabel *vpnConnectionTimeLable_;
  QLabel *lastLogonLabel_;
  QLabel *fontIconLabels_[3];
  QLabel *badgeLabels_[3];
  QLabel *statusLabel_;
  QLabel *progressLabel_;
  QLabel *ipAddressLabel_;
  QWidget *appInitializationStatusParentView_;
  QWidget *vpnConnectionStatusParentView_;
  QWidget *vpnConnectionDetailsStatusParentView_;
  QWidget *connectionTimeAndPacketStatusView_;
  bool ipAddressUpdated_ = false;
  // The state the screen was last given: what a press acts on.
  ConnectionSnapshot shown_;
  QString logoPath_;
  QList<Scheduler::TaskId> hideLabelTasks_;
  std::optional<Scheduler::TaskId> profileGlyphTask_;
};

} // namespace kova::ui

namespace kova::ui {
class PageFactory;
// Registers the connection screen under its class name; requests are borrowed and outlive the
// factory's pages.
void registerConnectionPages(PageFactory &factory, ConnectionRequests &requests);
} // namespace kova::ui
