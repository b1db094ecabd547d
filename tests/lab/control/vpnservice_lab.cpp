// kova_lab_vpnservice: the application's VPN service driving the real provider, for lab scripts.
//
//   kova_lab_vpnservice --provider PATH --profile PROFILE.xml --user U --password P
//                       [--case connect|silent|change] [--timeout SEC] [--dpd INTERVAL,RETRIES]
//                       [--answer-prompt] [--] [command args...]
//
// Stores the profile (saved password on), sends "VPNConnect" to the VPN service, which builds
// the vendor data and starts the provider through the VPN manager. Once connected it checks that
// the saved configuration and the shared defaults hold no secret, waits for the provider's
// session-information and statistics replies, runs the command (no shell), then acts by case:
//   connect  "VPNDisconnect" (the user's disconnect)
//   silent   waits for the drop the command caused (the gateway silenced)
//   change   a changed setting handed to the manager: the tunnel restarts, then "VPNDisconnect"
// Lines on standard output start with a keyword: "status N", "session address A",
// "packets S R", "secrets none|FOUND ...", "prompt" (the provider asked for credentials), "disconnect error none|CODE (reason R)", "failover",
// "reconnect", "failed-to-start TEXT", "restart-escape", "done". Exit 0 when the run reached
// its end; the script judges the lines.
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "app/bus/message_types.h"
#include "control/policy/config_refresh.h"
#include "control/policy/connection_policy.h"
#include "control/policy/keychain_certificate_services.h"
#include "control/vpn/control_test_support.h"
#include "control/vpn/recording_delegate.h"
#include "control/vpn/vpn_service.h"
#include "lab/control/lab_driver_common.h"
#include "platform/core/shared_defaults.h"
#include "platform/netext/tunnel_provider_manager.h"
#include "profile/model/kova_profile_manager.h"
#include "profile/model/profile_services.h"
#include "profile/model/string_ciphers.h"
#include "support/log/logger.h"
#include "support/secrets/psk_decrypt.h"

using namespace kova::control;
using kova::lab::out;
using kova::lab::readAll;
using kova::control::test::MemorySettings;
using kova::control::test::NoSecrets;
using kova::control::test::waitFor;
namespace vd = kova::vendordata;

namespace {

// The control tests' recording delegate, printing the lines the lab script reads as it records.
struct PrintingDelegate : kova::control::test::RecordingDelegate {
  using Base = kova::control::test::RecordingDelegate;
  VPNService *service = nullptr;
  std::function<void(int)> onPrompt;
  bool addressSeen = false, packetsSeen = false;

  bool failed() const { return !failedToStart.empty() || !configurationFailed.empty(); }

  void vpnStateDidChange(kova::VpnState s) override {
    Base::vpnStateDidChange(s);
    out(QStringLiteral("status %1").arg(kova::vpnStateRaw(s)));
  }
  void vpnFailedToStartConnection(int code, const std::optional<kova::Error> &e) override {
    Base::vpnFailedToStartConnection(code, e);
    const bool certificateError = e && e->code == QVError::errorWithCode(-9)->code;
    out(QStringLiteral("failed-to-start ") + (certificateError ? QStringLiteral("certificate-error ") : QString()) +
        failedToStartReasons.back());
  }
  void vpnConfigurationFailed(const std::optional<kova::Error> &e) override {
    Base::vpnConfigurationFailed(e);
    out(QStringLiteral("configuration-failed ") + configurationFailed.back());
  }
  void vpnDisconnectedWithError(const std::optional<kova::Error> &e) override {
    Base::vpnDisconnectedWithError(e);
    const int reason = service->vpnDisconnectReasonCode();
    out(e ? QStringLiteral("disconnect error %1 (reason %2)").arg(e->code).arg(reason)
          : QStringLiteral("disconnect error none (reason %1)").arg(reason));
  }
  void vpnSessionInfoDidUpdate(const vd::QVVPNSessionInfo &info) override {
    Base::vpnSessionInfoDidUpdate(info);
    const auto addr = vd::fieldText(info.m_internal_ip);
    if (!addr.empty() && !addressSeen) {
      addressSeen = true;
      out(QStringLiteral("session address ") + QString::fromLatin1(addr.data(), qsizetype(addr.size())));
    }
  }
  void vpnSessionStatisticsDidUpdate(const vd::QVVPNSessionStats &s) override {
    Base::vpnSessionStatisticsDidUpdate(s);
    if ((s.sent || s.rcvd) && !packetsSeen) {
      packetsSeen = true;
      out(QStringLiteral("packets %1 %2").arg(s.sent).arg(s.rcvd));
    }
  }
  void willFailoverTo(const kova::profile::Controller &c) override {
    Base::willFailoverTo(c);
    out(QStringLiteral("failover-to ") + c.address);
  }
  void vpnNeedXauthInput(int type, const QVariantMap &input) override {
    Base::vpnNeedXauthInput(type, input);
    out(QStringLiteral("prompt-policy %1 %2").arg(type).arg(input.value(keyInputAttributeXAuthMessage).toString()));
    if (onPrompt)
      onPrompt(type);
  }
  void vpnDisconnectedMaxReconnectAttempted(const QString &name, quint64 attempts,
                                            const std::optional<kova::profile::Controller> &c) override {
    Base::vpnDisconnectedMaxReconnectAttempted(name, attempts, c);
    out(QStringLiteral("max-reconnect %1").arg(attempts));
  }
  void vpnConfigRefreshDidSuccess(const kova::profile::KovaProfilePtr &p) override {
    Base::vpnConfigRefreshDidSuccess(p);
    out(QStringLiteral("refresh ok mtu %1").arg(service->vendorData().value(QStringLiteral("kova_mtu")).toString()));
  }
  void vpnConfigRefreshDidFail(const std::optional<kova::Error> &e) override {
    Base::vpnConfigRefreshDidFail(e);
    out(QStringLiteral("refresh failed %1").arg(e ? e->code : 0));
  }
};

int usage() {
  std::fprintf(stderr, "usage: kova_lab_vpnservice --provider PATH --profile XML --user U --password P\n"
                       "       [--case connect|silent|change] [--timeout SEC] [--] [command args...]\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  set_log_component(1); // the application's log files ("KovaUI")
  QStringList args = app.arguments().mid(1);
  kova::lab::LabOptions o;
  o.kase = QStringLiteral("connect");
  bool answerPrompt = false; // answer the provider's XAuth prompt with --user/--password
  bool withPolicy = false;   // the connection policy handles failover and the prompts
  bool wrongFirst = false;   // the first answer to a policy prompt has a wrong password
  int drops = 3;             // case failover: disconnects to wait for
  QString certificatePath, expiredPath; // case cert: the DER files of the two keychain identities
  for (int i = 0; i < args.size(); ++i) {
    const QString &a = args[i];
    auto next = [&]() -> QString { return i + 1 < args.size() ? args[++i] : QString(); };
    if (kova::lab::takeCommonOption(args, i, o)) continue;
    else if (a == "--answer-prompt") answerPrompt = true;
    else if (a == "--policy") withPolicy = true;
    else if (a == "--wrong-first") wrongFirst = true;
    else if (a == "--drops") drops = next().toInt();
    else if (a == "--certificate") certificatePath = next();
    else if (a == "--expired-certificate") expiredPath = next();
    else return usage();
  }
  if (o.provider.isEmpty() || o.profilePath.isEmpty())
    return usage();
  const QString &provider = o.provider, &user = o.user, &password = o.password, &kase = o.kase;
  const int timeoutMs = o.timeoutMs;
  const QStringList &command = o.command;

  auto userDefaults = std::make_shared<MemorySettings>();
  kova::lab::applyDpd(*userDefaults, o.dpd);
  kova::profile::ProfileServices services;
  services.secrets = std::make_shared<NoSecrets>();
  services.userDefaults = userDefaults;
  services.sharedDefaults = std::make_shared<MemorySettings>();
  kova::profile::installProfileServices(services);

  const kova::profile::KovaProfilePtr profile = kova::lab::loadLabProfile(o);
  if (!profile)
    return 2;
  kova::profile::KovaProfileManager store(qEnvironmentVariable("XDG_CONFIG_HOME") + "/profiles.plist");
  store.addNewDefaultKovaProfile(profile);

  ZarvoVPNManager::Options mo;
  mo.providerExecutable = provider;
  mo.userDefaults = userDefaults.get();
  ZarvoVPNManager manager(mo);
  PrintingDelegate delegate;
  VPNService::Collaborators c;
  c.manager = &manager;
  c.store = &store;
  c.userDefaults = userDefaults.get();
  VPNService service(&delegate, c);
  delegate.service = &service;
  QObject::connect(&service, &VPNService::connectionFailoverRequested, [] { out("failover"); });
  QObject::connect(&service, &VPNService::reconnectRequested, [] { out("reconnect"); });
  QObject::connect(&manager, &ZarvoVPNManager::escapeControllerFailOver, [] { out("restart-escape"); });
  QObject::connect(&service, &VPNService::xauthPromptFromProvider, [&](const QString &) {
    out("prompt");
    if (!answerPrompt)
      return;
    QMap<QString, QString> input;
    input.insert(QStringLiteral("xauthusername"), user);
    input.insert(QStringLiteral("xauthpassword"), kova::profile::AESEncryptedString(password).value_or(QString()));
    manager.sendXAuthValuesWithXAuthInput(input);
  });
  std::unique_ptr<ConnectionPolicy> policy;
  std::unique_ptr<ConfigRefresh> refresh;
  KeychainCertificateServices keychainCertificates;
  if (withPolicy) {
    ConfigRefresh::Collaborators rc;
    rc.service = &service;
    refresh = std::make_unique<ConfigRefresh>(rc);
    ConnectionPolicy::Collaborators pc;
    pc.service = &service;
    pc.certificates = &keychainCertificates;
    policy = std::make_unique<ConnectionPolicy>(pc);
    policy->setConfigRefresh(refresh.get());
    int answers = 0, choices = 0;
    delegate.onPrompt = [&, answers, choices](int type) mutable {
      if (type == kPromptCertificate && choices++ == 0 && !certificatePath.isEmpty()) {
        // The user picks the valid certificate from the list, later, on the main loop.
        QTimer::singleShot(0, &service, [&service, der = readAll(certificatePath)] {
          kova::app::Message m = kova::app::Message::messageWithType(kova::app::msg::kCertificateSelected);
          m.setItem(kova::app::msg::kCertificateSelectedItem, QVariantMap{{keyCertificateRef, der}});
          service.sendMsg(m);
        });
        return;
      }
      if (type != kPromptCredentials)
        return;
      const QString pw = (wrongFirst && answers++ == 0) ? QStringLiteral("wrong-password") : password;
      // The user interface answers later, on the main loop.
      QTimer::singleShot(0, &service, [&service, user, pw] {
        kova::app::Message m = kova::app::Message::messageWithType(kova::app::msg::kXAuthProcessing);
        m.setItem(kova::app::msg::kUsernameParameter, user);
        m.setSecureItem(kova::app::msg::kPasswordParameter, pw);
        service.sendMsg(m);
      });
    };
  }
  manager.initialize();

  auto connected = [&] { return !delegate.states.empty() && delegate.states.back() == kova::VpnState::Connected; };
  auto disconnected = [&] { return !delegate.states.empty() && delegate.states.back() == kova::VpnState::Disconnected; };
  service.sendMsg(kova::app::Message::messageWithType(kova::app::msg::kVPNConnect));
  if (kase == "failover") {
    // Every gateway refuses us: wait for the drops, then for a wrong further start.
    auto dropped = [&] { return int(std::count(delegate.states.begin(), delegate.states.end(), kova::VpnState::Disconnected)); };
    waitFor([&] { return dropped() >= drops; }, timeoutMs);
    waitFor([] { return false; }, 4000);
    out(QStringLiteral("drops %1").arg(dropped()));
    waitFor([&] { return manager.tunnelProviderManager().providerExitCode().has_value(); }, 10000);
    auto code = manager.tunnelProviderManager().providerExitCode();
    out(QStringLiteral("exit ") + (code ? QString::number(*code) : QStringLiteral("hung")));
    out(QStringLiteral("done"));
    return 0;
  }
  if (withPolicy)
    waitFor(connected, timeoutMs);
  if (!waitFor([&] { return connected() || disconnected() || delegate.failed(); }, timeoutMs) || !connected()) {
    out(QStringLiteral("not connected"));
    if (manager.tunnelProviderManager().providerPid() != 0)
      waitFor([&] { return manager.tunnelProviderManager().providerExitCode().has_value(); }, 5000);
    return 1;
  }

  // Nothing secret rests in a file: the saved configuration and the shared defaults.
  QByteArray files = readAll(kova::netext::NETunnelProviderManager::preferencesPath());
  if (auto shared = kova::platform::SharedDefaults::open())
    files += readAll(QString::fromStdString(shared->path()));
  QStringList found;
  const QVariantMap vendor = service.vendorData();
  // The preshared key itself, as the shipped key material opens it from the profile.
  QByteArray clearPsk;
  const QByteArray protectedPsk = vendor.value("ak_psk_encrypted").toString().toLatin1();
  if (char *clear = protectedPsk.isEmpty() ? nullptr : zarvoAESDecryptBuffer(protectedPsk.constData())) {
    clearPsk = QByteArray(clear).trimmed();
    std::free(clear);
  }
  for (const QString &s : {password, vendor.value("xauthpassword").toString(), vendor.value("psk_encrypted").toString(),
                           vendor.value("ak_psk_encrypted").toString(), vendor.value("PPK_VAL").toString(),
                           QString::fromUtf8(clearPsk)})
    if (!s.isEmpty() && files.contains(s.toUtf8()))
      found << s.left(4) + "...";
  // Nor under the shipped key: every long hex run in the files, opened with it, is no PSK.
  static const QRegularExpression hexRun(QStringLiteral("[0-9A-Fa-f]{32,}"));
  for (auto m = hexRun.globalMatch(QString::fromLatin1(files)); m.hasNext() && !clearPsk.isEmpty();) {
    const QByteArray run = m.next().captured().toLatin1();
    if (char *clear = zarvoAESDecryptBuffer(run.constData())) {
      if (QByteArray(clear).contains(clearPsk))
        found << QStringLiteral("the PSK under the shipped key");
      std::free(clear);
    }
  }
  out(found.isEmpty() ? QStringLiteral("secrets none") : QStringLiteral("secrets FOUND ") + found.join(' '));

  if (!waitFor([&] { return delegate.addressSeen; }, 10000))
    out(QStringLiteral("no session information"));
  if (!command.isEmpty()) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(command.first(), command.mid(1));
    if (!p.waitForFinished(timeoutMs) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
      out(QStringLiteral("command failed"));
      service.sendMsg(kova::app::Message::messageWithType(kova::app::msg::kVPNDisconnect));
      waitFor(disconnected, 15000);
      return 1;
    }
  }
  if (!waitFor([&] { return delegate.packetsSeen; }, 10000))
    out(QStringLiteral("no statistics"));

  if (kase == "silent") {
    // The command silenced the gateway: the provider gives up on its own.
    if (!waitFor(disconnected, timeoutMs)) {
      out(QStringLiteral("still up"));
      return 1;
    }
  } else {
    if (kase == "change") {
      userDefaults->setValue(QStringLiteral("DPDCheckTimerInterval"), QStringLiteral("20"));
      kova::app::Message prepare = kova::app::Message::messageWithType(kova::app::msg::kVPNPrepareForConnect);
      prepare.setItem(kova::app::msg::kKovaProfileNameParameter, profile->name());
      service.sendMsg(prepare);
      const size_t before = delegate.states.size();
      manager.connectZarvoVPNWithVendorDict(service.vendorData());
      if (!waitFor([&] { return delegate.states.size() > before && connected(); }, timeoutMs)) {
        out(QStringLiteral("not connected after the change"));
        return 1;
      }
      // Long enough for a second restart to show itself.
      waitFor([] { return false; }, 5000);
    }
    if (kase == "refresh" && !waitFor([&] { return delegate.refreshOk > 0; }, timeoutMs))
      out(QStringLiteral("no refresh"));
    service.sendMsg(kova::app::Message::messageWithType(kova::app::msg::kVPNDisconnect));
    if (!waitFor(disconnected, 15000)) {
      out(QStringLiteral("still up after the disconnect"));
      return 1;
    }
  }
  waitFor([&] { return manager.tunnelProviderManager().providerExitCode().has_value(); }, 10000);
  auto code = manager.tunnelProviderManager().providerExitCode();
  out(QStringLiteral("exit ") + (code ? QString::number(*code) : QStringLiteral("hung")));
  if (kase == "cert" && !expiredPath.isEmpty()) {
    // The user now picks the expired certificate: refused before any start, the choice again.
    out(QStringLiteral("choosing the expired certificate"));
    kova::app::Message m = kova::app::Message::messageWithType(kova::app::msg::kCertificateSelected);
    m.setItem(kova::app::msg::kCertificateSelectedItem, QVariantMap{{keyCertificateRef, readAll(expiredPath)}});
    service.sendMsg(m);
    waitFor([] { return false; }, 3000); // room for a wrong start to show itself
  }
  out(QStringLiteral("done"));
  return 0;
}
