// The application's owner of the tunnel-provider configuration: turns the vendor data into
// the saved configuration of the tunnel-manager layer (platform/netext), starts and stops the
// provider, translates the layer's status into VpnState (the only tunnel state
// the rest of the application reads) and carries the provider messages.
//
// A QObject that lives on one thread (the application's main loop); call it there. Its
// signals carry every change: status, log lines, provider replies and prompts. Secrets of the
// vendor data (preshared keys, passwords, the PPK value) are never saved: they travel in the
// start options of each start over the provider's private channel.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

#include "platform/netext/tunnel_types.h"
#include "support/common/vpn_state.h"
#include "support/vendordata/provider_messages.h"

namespace kova::netext {
class NETunnelProviderManager;
}
namespace kova::profile {
class SettingsStore;
}

Q_DECLARE_METATYPE(kova::vendordata::QVVPNIPCCmd)

namespace kova::control {

VpnState vpnStateFromSystem(kova::netext::NEVPNStatus status);

// The file capabilities the provider needs to run as a desktop user.
struct ProviderPrivileges {
  bool netAdmin = false;
  bool netRaw = false;
};
// The permitted-and-effective file capabilities of an executable; none when it carries no
// capability attribute.
std::optional<ProviderPrivileges> providerFileCapabilities(const QString &executable);

// A system proxy entry: its type and, by type, host and port or the automatic-configuration URL.
inline constexpr const char *kProxyTypeKey = "kCFProxyTypeKey";
inline constexpr const char *kProxyHostNameKey = "kCFProxyHostNameKey";
inline constexpr const char *kProxyPortNumberKey = "kCFProxyPortNumberKey";
inline constexpr const char *kProxyAutoConfigurationURLKey = "kCFProxyAutoConfigurationURLKey";
// How the proxy itself is reached: "http", or "https" (over TLS); absent: plain HTTP.
inline constexpr const char *kProxySchemeKey = "KovaProxySchemeKey";
inline constexpr const char *kProxyTypeHTTP = "kCFProxyTypeHTTP";
inline constexpr const char *kProxyTypeHTTPS = "kCFProxyTypeHTTPS";
inline constexpr const char *kProxyTypeAutoConfigurationURL = "kCFProxyTypeAutoConfigurationURL";

// The tunnel configuration's proxy settings ("HTTPEnable", "HTTPServer", "HTTPPort", the
// "HTTPS..." keys and the PAC keys) from proxy entries; each entry is printed ("Proxy Type")
// and logged through log ("Proxy Info", "proxy PAC url"). An entry without what its type
// needs sets nothing; a later entry of a type overrides an earlier one.
QVariantMap proxySettingsFromEntries(const QList<QVariantMap> &entries, const std::function<void(const QString &)> &log);

class ZarvoVPNManager : public QObject {
  Q_OBJECT
public:
  struct Options {
    QString providerExecutable;          // empty: the layer's default (beside the application)
    QString providerBundleIdentifier = QStringLiteral("com.zarvo.kova.ZarvoPacketTunnel");
    kova::profile::SettingsStore *userDefaults = nullptr; // "isFirstLaunch"; none: never first
    int reloadDelayMs = 1500;  // after a save, before the reload and the start
    int restartDelayMs = 500;  // after a restart's stop, before the start
    int restartStopLimitMs = 10000; // how long a restart waits for the provider to end
    // Checked before each start when this process is not root (the privilege the provider
    // needs as a desktop user); off in tests that start a provider double.
    bool checkProviderPrivileges = true;
    // The system's proxies for the gateway at this address, each an entry with kProxyTypeKey
    // and the keys of its type, handed to done on the main thread once known (a lookup may take
    // its time: a PAC file); unset: the environment's http_proxy and https_proxy, at once.
    std::function<void(const QString &serverAddress, std::function<void(QList<QVariantMap>)> done)> systemProxies;
  };

  explicit ZarvoVPNManager(Options options, QObject *parent = nullptr);
  ~ZarvoVPNManager() override;

  VpnState vpnStatus() const { return vpnStatus_; }
  void setVpnStatus(VpnState s) { vpnStatus_ = s; }
  std::optional<QByteArray> certificateIdentityRef() const { return certificateIdentityRef_; }
  void setCertificateIdentityRef(std::optional<QByteArray> ref) { certificateIdentityRef_ = std::move(ref); }
  QString xAuthFromAuthPage() const { return xAuthFromAuthPage_; }
  void setXAuthFromAuthPage(const QString &p) { xAuthFromAuthPage_ = p; }
  std::optional<QVariantMap> vpnVendorData() const { return vpnVendorData_; }
  // Counts the provider's starts: each start is a new run.
  quint64 providerRun() const { return providerRun_; }

  // Loads the saved configuration, if any, and reports the current status (creation step).
  void initialize();

  void connectZarvoVPNWithVendorDict(const QVariantMap &vendorData);
  void connectZarvoVPN();
  void stopZarvoVPN();
  // Stops the tunnel, then asks the application to end (quitRequested).
  void stopZarvoVPNAndQuitKova();
  void removeAllConfigurations();
  // The accept block of the privacy page: creates and saves the configuration.
  void privacyPolicyAccepted();

  std::optional<QByteArray> getLocalCertificateForAdaptor();
  std::optional<QVariantMap> getVendorDataForAdaptor() const;

  // Provider messages.
  void sendIPCMessageWithIpcMessageType(qint64 type);
  void sendXAuthValuesWithXAuthInput(const QMap<QString, QString> &input);

  // The layer's configuration object (tests read what was saved).
  kova::netext::NETunnelProviderManager &tunnelProviderManager() { return *tunnel_; }

signals:
  // After every change of vpnStatus (the service's didVPNStatusUpdate).
  void vpnStatusUpdated(kova::VpnState status);
  void logMessage(const QString &text);
  // No configuration exists yet and this is the first launch: show the privacy page and call
  // privacyPolicyAccepted() when the user accepts.
  void privacyPageRequested();
  // Before the manager's own stop-and-restart, so the drop is not taken for a failure.
  void escapeControllerFailOver(bool escape);
  // A save, reload or start failed on this computer (no provider, missing privileges, a
  // refused save): `cause` says why. Sent once per attempt, before the status goes back from
  // connecting to disconnected; that change is no drop of a tunnel.
  void connectFailed(const QString &cause);
  void ipcResponse(const kova::vendordata::QVVPNIPCCmd &record);
  void disconnectReason(const QVariantMap &reply);
  // `run` names the provider start that asked (providerRun()); an answer goes only to it.
  void xAuthPromptRequested(const QString &message, quint64 run);
  void quitRequested();

private:
  void log(const QString &text) { emit logMessage(text); }
  bool hasSavedConfiguration() const;
  void loadConfiguration(std::function<void(bool ok)> completion);
  void saveConfiguration(std::function<void(bool ok)> completion);
  void saveConfigurationWithProxies(const QList<QVariantMap> &proxies, std::function<void(bool ok)> completion);
  void configureManager(const QList<QVariantMap> &proxies);
  void markConnecting();
  void failConnect(const QString &logLine, const QString &cause);
  void vpnStatusDidChange(kova::netext::NEVPNStatus system);
  bool startTunnelNow();
  void startTunnel();
  void restartTunnel();
  bool settingsChanged(const QVariantMap &previousConfig, const QString &previousServer);
  void armPacketTunnelErrorCallback();
  void armXAuthCallback();
  bool providerRunning() const;

  Options options_;
  std::unique_ptr<kova::netext::NETunnelProviderManager> tunnel_;
  bool configured_ = false; // gTunnelProviderManager is set
  VpnState vpnStatus_ = VpnState::Invalid;
  std::optional<QByteArray> certificateIdentityRef_;
  std::optional<QVariantMap> vpnVendorData_;
  QString xAuthFromAuthPage_;
  QVariantMap startSecrets_;     // secret keys of the configuration, for the next start
  QVariantMap previousSecrets_;  // those of the configuration before this save
  bool awaitingPrivacyAccept_ = false;
  bool restartPending_ = false;
  bool quietStatus_ = false; // a save or load of the configuration is running
  quint64 sequence_ = 0; // ends delayed steps of an older sequence
  quint64 providerRun_ = 0;
};

} // namespace kova::control
