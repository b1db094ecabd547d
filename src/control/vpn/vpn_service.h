// The VPN service: the application's service on the bus that turns a connection profile into
// the vendor data, starts and stops the tunnel through the VPN manager, reacts to the tunnel's
// states and disconnect reasons, and keeps the session information, the statistics and the
// session time while the tunnel is up.
//
// Threads: lives on one thread (the application's main thread) with the VPN manager; messages,
// the manager's signals (status, provider replies, prompts) and the session timer all run
// there. Collaborators are borrowed and outlive the service; the delegate is the application
// manager.
#pragma once

#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include <functional>
#include <optional>

#include "app/bus/service.h"
#include "app/state/service_readouts.h"
#include "control/vpn/zarvo_vpn_manager.h"
#include "profile/model/kova_profile_manager.h"
#include "support/errors/product_error_codes.h"
#include "support/errors/qv_error.h"
#include "support/vendordata/provider_messages.h"

namespace kova::control {

// What the VPN service tells the application manager. Every call runs on the service's thread.
class VPNServiceDelegate : public kova::app::ServiceHost {
public:
  virtual void vpnStateDidChange(VpnState state) = 0;
  virtual void vpnFailedToStartConnection(int authenticationType, const std::optional<kova::Error> &error) = 0;
  virtual void vpnConfigurationFailed(const std::optional<kova::Error> &error) = 0;
  // The error is none for a reason without a product error (an ordinary stop).
  virtual void vpnDisconnectedWithError(const std::optional<kova::Error> &error) = 0;
  virtual void vpnNeedLogonBannerAgreement(const kova::profile::KovaProfilePtr &profile) = 0;
  virtual void vpnConnectionMaxSessionTimeoutReached(qint64 minutes) = 0;
  virtual void vpnSessionInfoDidUpdate(const kova::vendordata::QVVPNSessionInfo &info) = 0;
  virtual void vpnSessionStatisticsDidUpdate(const kova::vendordata::QVVPNSessionStats &stats) = 0;
  // True while the application window is in front.
  virtual bool applicationNeedSessionUpdates() const = 0;
  virtual void setShouldDisplayLastLogon(bool display) = 0;
  virtual void setIsSplitTunnelConnection(bool split) = 0;
  // Shows the privacy page; `accept` runs when the user accepts.
  virtual void presentPrivacyPage(std::function<void()> accept) = 0;
  virtual void setIsManualRefreshInitiated(bool) {}
  // The screen reader's announcement of a state ("VPN Connected", ...).
  virtual void announce(const QString &) {}
  virtual void terminateApplication() = 0;

  // Connection policy (failover, reconnect, prompts, certificates, refresh). Defaults do nothing.
  virtual void willFailoverTo(const kova::profile::Controller &) {}
  virtual void reconnectAttempt(quint64 /*attempt*/, quint64 /*maxAttempts*/,
                                const std::optional<kova::profile::Controller> &) {}
  virtual void vpnDisconnectedMaxReconnectAttempted(const QString & /*serviceName*/, quint64 /*attempts*/,
                                                    const std::optional<kova::profile::Controller> &) {}
  // A prompt of the user interface: type 1 credentials, 2 certificate choice, 4 web sign-on.
  virtual void vpnNeedXauthInput(int /*type*/, const QVariantMap & /*input*/) {}
  // The PIN of the smart card holding this certificate (a keychain entry with "certificateRef")
  // must be verified and saved first; `proceed` runs once after that, never after a cancel.
  // The default has no PIN page and goes on at once.
  virtual void vpnNeedPinEntry(const QVariantMap & /*certificate*/, std::function<void()> proceed) {
    if (proceed)
      proceed();
  }
  virtual void vpnOperationFailedWithError(const kova::Error &) {}
  // A refresh from the gateway begins (after each connect and on request): the refresh status
  // becomes "running" and the refresh button shows it.
  virtual void vpnConfigRefreshStarted() {}
  virtual void vpnConfigRefreshDidFail(const std::optional<kova::Error> &) {}
  virtual void vpnConfigRefreshDidSuccess(const kova::profile::KovaProfilePtr &) {}
  virtual void vpnConfigRefreshWithXMLDidFail(const std::optional<kova::Error> &) {}
  virtual void vpnConfigRefreshWithXMLDidSuccess(const kova::profile::KovaProfilePtr &) {}
};

// What the service asks of network detection.
class NetworkTrustSource {
public:
  virtual ~NetworkTrustSource() = default;
  virtual bool isNetworksDetectionInProgress() const = 0;
  // NetworkTrustType: 0 unknown, 1 trusted, 2 untrusted, 3 captive portal, 4 in progress.
  virtual int networkType() const = 0;
};

class VPNService : public kova::app::Service, public kova::app::VPNServiceReadout {
  Q_OBJECT
public:
  struct Collaborators {
    ZarvoVPNManager *manager = nullptr;            // required
    kova::profile::KovaProfileManager *store = nullptr; // required
    const NetworkTrustSource *network = nullptr;   // none: never detecting, type unknown
    kova::profile::SettingsStore *userDefaults = nullptr; // "LogLevel", "tunnel_type", ...
    std::function<bool()> canDisplayLogonBanner;   // none: no banner due
    std::function<QDateTime()> clock;              // none: the system clock
    QString pluginVersion = QStringLiteral("1.0.0");
  };

  VPNService(VPNServiceDelegate *delegate, Collaborators collaborators, QObject *parent = nullptr);
  ~VPNService() override;

  bool initService(const QVariant &argument) override;
  QVariant sendMsg(const kova::app::Message &message) override;

  // --- Readouts (the application state reads them) ---
  kova::profile::KovaProfilePtr kovaConnectionProfile() const override { return kovaConnectionProfile_; }
  double connectionTime() const override;
  kova::vendordata::QVVPNSessionInfo sessionInfo() const override { return sessionInfo_; }
  kova::vendordata::QVVPNSessionStats sessionStats() const override { return sessionStats_; }
  int vpnAuthenticationType() const override;
  QString authenticationTypeString() const override;
  QString ikeVersionString() const override;
  bool isDisconnectedByUser() const override { return userDisconnectedVPN_; }
  std::optional<QByteArray> vpnConfigurationCertificate() const override { return c_.manager->certificateIdentityRef(); }

  const QVariantMap &vendorData() const { return vpnData_; }
  // --- For the connection policy (failover, reconnect, prompts, certificates, refresh) ---
  QVariantMap &mutableVendorData() { return vpnData_; }
  ZarvoVPNManager *manager() const { return c_.manager; }
  VPNServiceDelegate *serviceDelegate() const { return delegate_; }
  // The connect and disconnect sequence, for a "VPNConnect" the policy builds.
  void requestConnect(const kova::app::Message &message) { HandleConnect(message); }
  bool reconfigure() { return configureVPNConnection(); }
  void setRetryAttempt(quint64 n) { retryAttempt_ = n; }
  void setLastVPNConnectionStatus(VpnState s) { lastVPNConnectionStatus_ = s; }
  void setAvoidControllerFailOverForStopAndStartTunnel(bool b) { bAvoidControllerFailOverForStopAndStartTunnel_ = b; }
  bool isXauthCallBackFromProvider() const { return isXauthCallBackFromProvider_; }
  void setXauthCallBackFromProvider(bool b) { isXauthCallBackFromProvider_ = b; }
  QList<kova::profile::Controller> &connectionFailoverAttemptedControllers() { return failoverTried_; }
  bool computerWillSleep() const { return computerWillSleep_; }
  bool stopConnection() { return StopConnection(); }
  bool configDownloadSuccessful() const { return isConfigDownloadSuccessful_; }
  void setConfigDownloadSuccessful(bool b) { isConfigDownloadSuccessful_ = b; }
  qint64 vpnDisconnectReasonCode() const { return vpnDisconnectReasonCode_; }
  VpnState lastVPNConnectionStatus() const { return lastVPNConnectionStatus_; }
  quint64 retryAttempt() const { return retryAttempt_; }
  bool avoidControllerFailOverForStopAndStartTunnel() const { return bAvoidControllerFailOverForStopAndStartTunnel_; }
  int vpnAtomicState() const { return vpnAtomicState_; }
  void setSessionInfo(const kova::vendordata::QVVPNSessionInfo &info) { sessionInfo_ = info; }
  void setSessionStats(const kova::vendordata::QVVPNSessionStats &stats) { sessionStats_ = stats; }
  bool hasSessionTimer() const { return connectionTimer_ != nullptr; }

  // --- State handling (called by the VPN manager's status signal) ---
  void didVPNStatusUpdate();
  void CleanVPNState();
  // "ConfigDidClear" for this service's profile: the saved password (through the policy), the
  // session state, the profile and every saved tunnel configuration go.
  void handleConfigProfileClearMessage(const kova::app::Message &message);
  void handleVPNConnectionError(qint64 code);

  // --- Provider replies and the session tick ---
  void handleIPCResponseFromPacketTunnelProvider(const kova::vendordata::QVVPNIPCCmd &record);
  void updateTunnelSessionStat(const kova::vendordata::QVVPNSessionStats &stats);
  void updateTunnelSessionInfo(const kova::vendordata::QVVPNSessionInfo &info);
  void sendDisconnectReasonToService(const QVariantMap &reply);
  void updateTime();
  void handleMaxSessiontimeout();
  void logVPNManagerMessage(const QString &text);

signals:
  // Work of other parts of the connection control: gateway failover and reconnect, the
  // extended-authentication and certificate prompts. Raised where the state handling hands
  // over; whoever implements them connects here.
  void connectionFailoverRequested();
  void reconnectRequested();
  void xauthErrorRaised();
  void xauthCallBackErrorRaised();
  void certificateErrorRaised();
  void maxReconnectAttemptsReached(quint64 attempts);
  void configRefreshRequested();
  // `run`: the provider start that asked (ZarvoVPNManager::providerRun()).
  void xauthPromptFromProvider(const QString &message, quint64 run);
  // A certificate connect: the policy checks the certificate, then starts the tunnel. Without
  // a receiver the service starts the tunnel itself.
  void certificateConnectRequested();
  // An unexplained drop (no special reason): the policy checks the retry budget.
  void unexplainedDrop();
  // The tunnel dropped: a refresh that succeeded meanwhile is applied, a running one cancelled.
  void tunnelDropped();
  // Messages the connection policy handles: "XAuthProcessing", "CertificateSelected",
  // "CertificateUpdate", "NTNetwrokStatus", "ConfigDidRefreshWithXML", "ConfigDidRefreshFromServer",
  // "ConfigDidClear" (delivered while the profile is still set).
  void policyMessage(const kova::app::Message &message);

private:
  void HandleConnect(const kova::app::Message &message);
  bool configureVPNConnection();
  void StartConnection();
  void initiateVPNConnection();
  void passwordStartVPNConnection();
  void certStartVPNConnection();
  void clearXAuthCredentials();
  bool StopConnection();
  void StopConnectionAndQuitKova();
  void disConnectVPNAndQuitKova();
  void handleWorkspaceSleep();
  void handleWorkspaceWake();
  void handleVPNPluginConnecting();
  void handleVPNPluginConnect();
  void handleVPNPluginDisconnecting();
  void handleVPNPluginInvalid();
  void HandleVPNPluginDisconnect();
  int networkType() const;
  VpnState status() const { return c_.manager->vpnStatus(); }
  void log(int level, const QString &text) const;
  QDateTime now() const { return c_.clock ? c_.clock() : QDateTime::currentDateTimeUtc(); }
  qint64 maxSessionMinutes() const;

  VPNServiceDelegate *delegate_;
  Collaborators c_;
  QVariantMap vpnData_;
  QTimer *connectionTimer_ = nullptr;
  std::optional<QDateTime> connctionStartTime_;
  qint64 vpnDisconnectReasonCode_ = 0;
  QString vpnDisconnectDetail_;  // the provider's words with that code, shown as the failure reason
  bool vpnCredentialsRequested_ = false;  // the gateway asked for the user's credentials first
  bool computerWillSleep_ = false;
  bool isConfigDownloadSuccessful_ = false;
  bool userDisconnectedVPN_ = false;
  bool isXauthCallBackFromProvider_ = false;
  bool bAvoidControllerFailOverForStopAndStartTunnel_ = false;
  int vpnAtomicState_ = 0;
  kova::profile::KovaProfilePtr kovaConnectionProfile_;
  VpnState lastVPNConnectionStatus_ = VpnState::Disconnected;
  quint64 retryAttempt_ = 0;
  QList<kova::profile::Controller> failoverTried_;
  kova::vendordata::QVVPNSessionStats sessionStats_{};
  kova::vendordata::QVVPNSessionInfo sessionInfo_{};
  bool maxSessionEnforced_ = false;
  bool localStartFailed_ = false; // the manager's start failed on this computer
};

} // namespace kova::control
