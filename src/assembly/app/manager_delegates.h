// The application manager as the real services' delegate: the VPN service's callbacks reach
// the manager's flows with the service's name, and the logo is fetched from the gateway.
// Threads: the main thread (the fetch: a worker). The manager is borrowed and outlives the
// adapter; the adapter outlives the service it was given to.
#pragma once

#include "app/manager/application_manager.h"
#include "control/netdetect/app_state_reader.h"
#include "control/vpn/vpn_service.h"

namespace kova::app {

class ManagerVPNDelegate final : public control::VPNServiceDelegate {
public:
  explicit ManagerVPNDelegate(ApplicationManager &manager) : m_(manager) {}

  const ApplicationStateInfo *appState() const override { return m_.appState(); }
  void addConnectionLog(const QVariantMap &info) override { m_.addConnectionLog(info); }
  void vpnStateDidChange(VpnState state) override { m_.vpnStateDidChange(name(), state); }
  void vpnFailedToStartConnection(int type, const std::optional<kova::Error> &error) override {
    m_.vpnFailedToStartConnection(name(), type, error);
  }
  void vpnConfigurationFailed(const std::optional<kova::Error> &error) override { m_.vpnConfigurationFailed(name(), error); }
  void vpnDisconnectedWithError(const std::optional<kova::Error> &error) override {
    m_.vpnDisconnectedWithError(name(), error);
  }
  void vpnNeedLogonBannerAgreement(const profile::KovaProfilePtr &profile) override {
    m_.vpnNeedLogonBannerAgreement(name(), profile);
  }
  void vpnConnectionMaxSessionTimeoutReached(qint64 minutes) override {
    m_.vpnConnectionMaxSessionTimeoutReached(name(), double(minutes));
  }
  void vpnSessionInfoDidUpdate(const vendordata::QVVPNSessionInfo &info) override { m_.vpnSessionInfoDidUpdate(name(), info); }
  void vpnSessionStatisticsDidUpdate(const vendordata::QVVPNSessionStats &stats) override {
    m_.vpnSessionStatisticsDidUpdate(name(), stats);
  }
  bool applicationNeedSessionUpdates() const override { return m_.applicationNeedSessionUpdates(); }
  void setShouldDisplayLastLogon(bool display) override {
    if (m_.mutableAppState()) m_.mutableAppState()->bshouldDisplaylastlogon = display;
  }
  void setIsSplitTunnelConnection(bool split) override { m_.isSplitTunnelConnection = split; }
  // The privacy page answers through its dismiss callback: true when the user accepted.
  void presentPrivacyPage(std::function<void()> accept) override;
  void setIsManualRefreshInitiated(bool on) override { m_.isManualRefreshInitiated = on; }
  void announce(const QString &text) override { m_.announce(text); }
  void terminateApplication() override { m_.quitApplication(); }

  // The connection policy's calls.
  void willFailoverTo(const profile::Controller &gateway) override { m_.willFailoverTo(name(), gateway); }
  void reconnectAttempt(quint64 attempt, quint64 maxAttempts, const std::optional<profile::Controller> &gateway) override {
    m_.reconnectAttempt(name(), attempt, maxAttempts, gateway.value_or(profile::Controller()));
  }
  void vpnDisconnectedMaxReconnectAttempted(const QString &service, quint64 attempts,
                                            const std::optional<profile::Controller> &gateway) override {
    m_.vpnDisconnectedMaxReconnectAttempted(service, attempts, gateway.value_or(profile::Controller()));
  }
  void vpnNeedXauthInput(int type, const QVariantMap &input) override { m_.vpnNeedXauthInput(name(), type, input); }
  // The PIN page, brought forward, with the certificate's subject summary; `proceed` is its
  // dismiss callback (run only after a verified PIN was saved).
  void vpnNeedPinEntry(const QVariantMap &certificate, std::function<void()> proceed) override;
  void vpnOperationFailedWithError(const kova::Error &error) override { m_.vpnOperationFailedWitError(name(), error); }
  void vpnConfigRefreshStarted() override { m_.vpnConfigRefreshStarted(name()); }
  void vpnConfigRefreshDidFail(const std::optional<kova::Error> &error) override {
    m_.vpnConfigRefreshDidFail(name(), error);
  }
  void vpnConfigRefreshDidSuccess(const profile::KovaProfilePtr &profile) override {
    m_.vpnConfigRefreshDidSuccess(name(), profile);
  }
  void vpnConfigRefreshWithXMLDidFail(const std::optional<kova::Error> &error) override {
    m_.vpnConfigRefreshWithXMLDidFail(name(), error);
  }
  void vpnConfigRefreshWithXMLDidSuccess(const profile::KovaProfilePtr &profile) override {
    m_.vpnConfigRefreshWithXMLDidSuccess(name(), profile);
  }

private:
  static QString name() { return QStringLiteral("VPNService"); }
  ApplicationManager &m_;
};

// The gateway's logo over HTTPS with the server certificate validated: the inner address
// while the tunnel is up, the outside address otherwise. Blocks (a worker thread).
LogoAnswer fetchGatewayLogo(const profile::Controller &gateway, bool overTunnel);
// Cancels the logo fetch still running, only that request of the shared session (any thread).
void cancelGatewayLogoFetch();

} // namespace kova::app

namespace kova::control {
class ConnectionManager;
}

namespace kova::app {

// What network detection reads of the application state.
class AppStateReaderAdapter final : public control::AppStateReader {
public:
  explicit AppStateReaderAdapter(const ApplicationManager &manager) : m_(manager) {}
  VpnState vpnStatus() const override;
  bool isVPNDisconnectedByUser() const override;
  QString vpnAssignedIPAddress() const override;
  QString currentGatewayAddress() const override;

private:
  const ApplicationManager &m_;
};

// The connection manager's delegate calls reach the manager's network flows.
void connectNetworkDetection(ApplicationManager &manager, control::ConnectionManager &detection);

} // namespace kova::app
