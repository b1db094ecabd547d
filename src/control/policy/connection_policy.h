// The connection policy beside the VPN service: what happens when a connection needs more than
// a start. Gateway failover (the next gateway of the profile, each at most once per connect
// request), reconnect to the same gateway within the profile's "kova_max_reconnect_attempts",
// the credential and web sign-on prompts with the user's answers, and the certificate path
// (a certificate check before each certificate connect, the user's choice, updates).
//
// Threads: one thread (the application's main thread), with the service and its VPN manager.
// The service, its manager and delegate are borrowed and outlive the policy; the policy
// connects itself to the service's hand-over signals when it is made.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

#include "app/bus/message.h"
#include "control/vpn/vpn_service.h"
#include "support/common/page_input_keys.h"
#include "profile/model/gateway_records.h"
#include "profile/model/profile_services.h"

namespace kova::control {

class ConfigRefresh;

// Keys of the prompt input handed to VPNServiceDelegate::vpnNeedXauthInput: the one list of
// page-input keys.
using namespace kova::pageinput;
// Prompt types.
enum : int { kPromptCredentials = 1, kPromptCertificate = 2, kPromptWebSignOn = 4 };


// What the certificate path asks of the certificate services.
class CertificateServices {
public:
  virtual ~CertificateServices() = default;
  // The keychain entry whose certificate has these DER bytes; none when it is not there.
  virtual std::optional<QVariantMap> identityForCertificate(const QByteArray &der) = 0;
  virtual bool isExpired(const QByteArray &der) = 0;
  // True for a certificate of a PIV card whose PIN is not in the keychain (saved for that card).
  virtual bool needsPinEntry(const QByteArray &) { return false; }
  // Asked only after needsPinEntry: true when that card refuses every PIN, so no PIN is asked.
  virtual bool isPinBlocked(const QByteArray &) { return false; }
};

class ConnectionPolicy : public QObject {
  Q_OBJECT
public:
  struct Collaborators {
    VPNService *service = nullptr;                 // required
    CertificateServices *certificates = nullptr;   // none: no certificate is ever found
    kova::profile::SecretStore *keychain = nullptr; // saved passwords; none: not saved
    // A uniform draw from 0..n-1 (load balancing); none: the system's random source.
    std::function<quint32(quint32)> uniform;
    QString serviceName = QStringLiteral("VPNService");
  };

  explicit ConnectionPolicy(Collaborators collaborators, QObject *parent = nullptr);
  ~ConnectionPolicy() override;

  // --- Failover and reconnect ---
  void handleConnectionFailover();
  void handleVPNReconnect();
  void handleVPNCertificateReconnect();
  void handleCertificateError();
  bool shouldReconnect() const;
  void displayMaxReconnectAttemptBanner(quint64 attempts, const std::optional<kova::profile::Controller> &gateway);

  // --- Credential and web sign-on prompts ---
  void handleXAuthError();
  void handleXAuthErrorForInputMessage(const QString &text);
  void showxAuthUIAndGetValues(const QString &text, quint64 run);
  void displayXAuthPage();
  void showSAMLAuthPage();
  void handleXAuthCallBackError();
  void handleXAuthUserNameAndPassword(const QString &user, const std::optional<QString> &password);
  void updateXAuthUserName(const QString &user, const QString &password);
  void deletePasswordFromKeychain();

  // --- Certificates ---
  void certStartVPNConnection();
  void certSendCertificateListToUI();
  void certHandleUserSelectedCert(const kova::app::Message &message);
  // Forgets the certificate the VPN manager holds; always false (nothing was stored).
  bool certSetCertificateReference(const std::optional<QByteArray> &der);
  bool updateVPNConfigurationCertificate(const std::optional<QVariantMap> &info);
  void handleUpdateVPNConfigurationCertificate(const kova::app::Message &message);
  // Checks a certificate: false with error -9 for an expired one.
  bool isValidCertificate(const std::optional<QByteArray> &der, std::optional<kova::Error> *errorOut) const;

  void setConfigRefresh(ConfigRefresh *refresh) { refresh_ = refresh; }

private:
  void handleMessage(const kova::app::Message &message);
  void prompt(int type, const QVariantMap &extra = {});
  void connectAgain();
  // The steps both reconnects share: budget, count, state and the delegate; true to go on.
  bool beginReconnectAttempt();
  // Whether a credentials prompt may open: always without a reconnect maximum, else within it.
  bool mayPrompt() const;
  void exhausted();
  kova::profile::KovaProfilePtr profile() const { return s_->kovaConnectionProfile(); }
  std::optional<kova::profile::Controller> defaultGateway() const;
  bool webSignOn() const;
  quint64 maxReconnectAttempts() const;
  VpnState status() const { return s_->manager()->vpnStatus(); }
  void handleCertificateConnect();
  // The PIN step of a PIV card's certificate: false when the connect waits for the PIN page
  // (it goes on through the page) or cannot go on (blocked card).
  bool pinStepAllowsConnect(const QVariantMap &identity, const QByteArray &certificate);
  void log(int level, const QString &text) const;

  Collaborators c_;
  VPNService *s_;
  ConfigRefresh *refresh_ = nullptr;
  // The provider start whose prompt is open; an answer to an ended start is dropped.
  std::optional<quint64> promptRun_;
};

} // namespace kova::control
