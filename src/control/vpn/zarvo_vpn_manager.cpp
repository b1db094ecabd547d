/*
 * Runs the connect sequence over one NETunnelProviderManager: load the saved configuration, write
 * the current vendor data into it, save, wait, reload, then start the provider, or restart it when
 * it already runs with other settings. The steps are chained by completion callbacks and timers;
 * sequence_ is raised by a new connect, a stop or a removal, and a waiting reload or proxy answer
 * that finds another number gives up. Secrets are split off into startSecrets_ and travel as start
 * options, outside the saved configuration. The tunnel's status comes back through
 * vpnStatusDidChange, which translates it, tells the receivers, parks the two callback requests at
 * a new provider and continues a pending restart. Local failures end in failConnect.
 */
#include "control/vpn/zarvo_vpn_manager.h"

#include <linux/capability.h>
#include <sys/xattr.h>
#include <endian.h>
#include <unistd.h>

#include <cstdio>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include "control/vpn/vendor_data.h"
#include "platform/core/shared_defaults.h"
#include "platform/netext/tunnel_provider_manager.h"
#include "profile/model/profile_services.h"
#include "support/foundation/masked_dump.h"
#include "support/vendordata/vendor_data_keys.h"

namespace kova::control {

namespace vd = kova::vendordata;
using kova::netext::NETunnelProviderManager;
using kova::netext::NEVPNStatus;

namespace {

// The provider's answer to a parked callback request as a JSON object; a parse error is printed
// and gives nothing, as does any other JSON value.
std::optional<QJsonObject> providerReplyObject(const QByteArray &reply) {
  QJsonParseError perr{};
  const QJsonDocument doc = QJsonDocument::fromJson(reply, &perr);
  if (perr.error != QJsonParseError::NoError) {
    std::fprintf(stdout, "%s\n", qPrintable(perr.errorString()));
    return std::nullopt;
  }
  // A JSON array such as [1] parses without an error, so the kind of value is checked separately.
  if (!doc.isObject())
    return std::nullopt;
  return doc.object();
}


// Decides both what configureManager keeps out of the saved configuration and what settingsChanged
// masks in the log, so the two agree.
bool isSecret(const QString &k) { return vd::isSecretKey(k.toStdString()); }

// The proxies of the environment (the http_proxy and https_proxy family), as proxy entries.
QList<QVariantMap> environmentProxies() {
  QList<QVariantMap> out;
  auto take = [&out](const char *var, const char *type) {
    QString v = qEnvironmentVariable(var);
    // An empty variable counts as unset: http_proxy is tried first, then HTTP_PROXY.
    if (v.isEmpty())
      v = qEnvironmentVariable(QByteArray(var).toUpper().constData());
    if (v.isEmpty())
      return;
    const QUrl url = QUrl::fromUserInput(v);
    QVariantMap entry{{QString::fromLatin1(kProxyTypeKey), QString::fromLatin1(type)}};
    if (!url.host().isEmpty())
      entry.insert(QString::fromLatin1(kProxyHostNameKey), url.host());
    // port() gives -1 when the address names none. The entry then goes out without a port, and
    // proxySettingsFromEntries skips it, since no default is filled in.
    if (url.port() > 0)
      entry.insert(QString::fromLatin1(kProxyPortNumberKey), url.port());
    if (url.scheme() == QLatin1String("https"))
      entry.insert(QString::fromLatin1(kProxySchemeKey), url.scheme());
    out << entry;
  };
  take("http_proxy", kProxyTypeHTTP);
  take("https_proxy", kProxyTypeHTTPS);
  return out;
}

QString jsonText(const QVariantMap &m) {
  return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(m)).toJson(QJsonDocument::Compact));
}

} // namespace

// Reasserting becomes Connecting, so receivers see a tunnel that re-establishes itself as one that
// is connecting. The switch has no default label, which lets a compiler warn when a new status is
// not handled.
VpnState vpnStateFromSystem(NEVPNStatus s) {
  switch (s) {
  case NEVPNStatus::Invalid: return VpnState::Invalid;
  case NEVPNStatus::Disconnected: return VpnState::Disconnected;
  case NEVPNStatus::Connecting: return VpnState::Connecting;
  case NEVPNStatus::Connected: return VpnState::Connected;
  case NEVPNStatus::Reasserting: return VpnState::Connecting;
  case NEVPNStatus::Disconnecting: return VpnState::Disconnecting;
  }
  // A value the layer never reports: nothing usable.
  return VpnState::Invalid;
}

// Reads the capabilities from the file's security.capability attribute without running the file.
// No value means the attribute is absent, unreadable or too short; a value with both members false
// means it exists but grants neither privilege at start.
std::optional<ProviderPrivileges> providerFileCapabilities(const QString &executable) {
  vfs_cap_data caps{};
  const QByteArray path = QFile::encodeName(executable);
  ssize_t n = ::getxattr(path.constData(), "security.capability", &caps, sizeof caps);
  // The cast keeps the comparison signed: the -1 of a failed getxattr would otherwise turn into a
  // huge unsigned number and pass as a full attribute.
  if (n < ssize_t(XATTR_CAPS_SZ_1))
    return std::nullopt;
  // The attribute is stored little-endian whatever the processor, hence the conversion here and
  // below.
  const uint32_t magic = le32toh(caps.magic_etc);
  ProviderPrivileges p;
  if ((magic & VFS_CAP_FLAGS_EFFECTIVE) == 0)
    return p; // permitted but not raised: the provider does not raise them itself
  // CAP_NET_ADMIN is 12 and CAP_NET_RAW is 13; both lie below 32, so the first permitted word
  // holds them and the shorter revision 1 attribute is enough.
  const uint32_t permitted = le32toh(caps.data[0].permitted);
  p.netAdmin = permitted & (1u << CAP_NET_ADMIN);
  p.netRaw = permitted & (1u << CAP_NET_RAW);
  return p;
}

ZarvoVPNManager::ZarvoVPNManager(Options options, QObject *parent)
    : QObject(parent), options_(std::move(options)), tunnel_(std::make_unique<NETunnelProviderManager>()) {
  // Registered so that signals carrying these types can also pass through queued connections.
  qRegisterMetaType<kova::vendordata::QVVPNIPCCmd>();
  qRegisterMetaType<kova::VpnState>();
  if (!options_.providerExecutable.isEmpty())
    tunnel_->setProviderExecutable(options_.providerExecutable);
  // The one status observation, for the life of the manager.
  tunnel_->onStatusChanged = [this](NEVPNStatus s) { vpnStatusDidChange(s); };
}

// The observer captures this. It is removed before the members go, or a status change raised while
// tunnel_ is torn down would run on a half-destroyed manager.
ZarvoVPNManager::~ZarvoVPNManager() { tunnel_->onStatusChanged = nullptr; }

bool ZarvoVPNManager::hasSavedConfiguration() const { return QFile::exists(NETunnelProviderManager::preferencesPath()); }

// Asks the tunnel itself and not vpnStatus_, which markConnecting sets to Connecting before any
// provider exists. Disconnecting counts as running because the old provider has not ended yet.
bool ZarvoVPNManager::providerRunning() const {
  NEVPNStatus s = tunnel_->status();
  return s == NEVPNStatus::Connecting || s == NEVPNStatus::Connected || s == NEVPNStatus::Reasserting ||
         s == NEVPNStatus::Disconnecting;
}

void ZarvoVPNManager::initialize() {
  log(QStringLiteral("ZarvoVPNManager Init Called"));
  if (!hasSavedConfiguration())
    return;
  if (auto err = tunnel_->loadFromPreferences()) {
    log(QStringLiteral("ZarvoVPNManager - loadFromPreferences error ") + err->description);
    return;
  }
  // Must be set before the status is reported: vpnStatusDidChange parks the callback requests for
  // a Connecting tunnel only when configured_ is true. The report by hand lets the receivers learn
  // of a tunnel that is already up.
  configured_ = true;
  vpnStatusDidChange(tunnel_->status());
}

void ZarvoVPNManager::connectZarvoVPNWithVendorDict(const QVariantMap &vendorData) {
  // Kept beyond this call: a restart and the connect after the privacy page build the
  // configuration from it again.
  vpnVendorData_ = vendorData;
  connectZarvoVPN();
}

// Takes a copy of the old settings, runs the load and save, then decides: no provider running
// means a plain start, a running one is restarted only if its settings differ, and otherwise it is
// left alone.
void ZarvoVPNManager::connectZarvoVPN() {
  const quint64 seq = ++sequence_;
  const bool hadPrevious = configured_;
  // Copied now because loadConfiguration overwrites the protocol configuration before the
  // comparison takes place.
  const QVariantMap previousConfig = configured_ ? tunnel_->protocolConfiguration.providerConfiguration : QVariantMap();
  const QString previousServer = configured_ ? tunnel_->protocolConfiguration.serverAddress : QString();
  // configureManager clears and refills startSecrets_, so the old secrets are put aside here for
  // settingsChanged.
  previousSecrets_ = startSecrets_;
  loadConfiguration([this, seq, hadPrevious, previousConfig, previousServer](bool ok) {
    if (!ok || seq != sequence_)
      return;
    log(QStringLiteral("ZarvoVPNManager connectZarvoVPN startVPNTunnel"));
    const bool wasRunning = providerRunning();
    if (!wasRunning) {
      // A fresh start reads the new settings already: nothing to restart.
      startTunnelNow();
      return;
    }
    if (hadPrevious && settingsChanged(previousConfig, previousServer)) {
      // Raised before the stop, so a receiver already knows of the restart when the old tunnel
      // reports its end.
      emit escapeControllerFailOver(true);
      restartTunnel();
    }
  });
}

// Brings the configuration into the saved state and calls completion with the outcome. While the
// privacy page is pending, completion is not called at all; privacyPolicyAccepted begins a new
// sequence instead.
void ZarvoVPNManager::loadConfiguration(std::function<void(bool)> completion) {
  if (hasSavedConfiguration()) {
    // A status change raised from within the load is recorded by vpnStatusDidChange but not passed
    // on while this flag is set.
    quietStatus_ = true;
    auto loadError = tunnel_->loadFromPreferences();
    quietStatus_ = false;
    if (auto err = loadError) {
      failConnect(QStringLiteral("ZarvoVPNManager - loadFromPreferences error ") + err->description, err->description);
      return completion(false);
    }
    configured_ = true;
    saveConfiguration(std::move(completion));
    return;
  }
  // Without a settings store, or with no value in it, this counts as not the first launch and the
  // configuration is created at once.
  const bool firstLaunch = options_.userDefaults &&
                           options_.userDefaults->value(QStringLiteral("isFirstLaunch")).toBool();
  if (firstLaunch) {
    // Nothing is created until the user accepts; the accept starts the sequence again.
    awaitingPrivacyAccept_ = true;
    emit privacyPageRequested();
    return;
  }
  tunnel_->localizedDescription = QStringLiteral("KtxcjGahh");
  // Starts from an empty protocol, so nothing of a configuration removed earlier in the same run
  // carries over.
  tunnel_->protocolConfiguration = {};
  tunnel_->protocolConfiguration.providerBundleIdentifier = options_.providerBundleIdentifier;
  saveConfiguration(std::move(completion));
}

void ZarvoVPNManager::privacyPolicyAccepted() {
  // A second accept, or one with no connect waiting for it, does nothing.
  if (!awaitingPrivacyAccept_)
    return;
  awaitingPrivacyAccept_ = false;
  if (options_.userDefaults) {
    // Written before the connect, because loadConfiguration reads the flag again and would ask for
    // the privacy page once more if it were still true.
    options_.userDefaults->setValue(QStringLiteral("isFirstLaunch"), false);
    options_.userDefaults->sync();
  }
  connectZarvoVPN();
}

// Flattens the proxy entries into one dictionary. An HTTP entry with host "proxy" and port 3128
// gives HTTPEnable true, HTTPServer "proxy" and HTTPPort 3128. A later usable entry of the same
// type overwrites the server and port of an earlier one; entries of other types are only logged.
QVariantMap proxySettingsFromEntries(const QList<QVariantMap> &entries, const std::function<void(const QString &)> &log) {
  QVariantMap out;
  auto server = [&out](const QVariantMap &e, const char *prefix) {
    const QVariant host = e.value(QString::fromLatin1(kProxyHostNameKey));
    const QVariant port = e.value(QString::fromLatin1(kProxyPortNumberKey));
    bool portOk = false;
    const int number = port.toInt(&portOk);
    // A port held as text is refused even when it is all digits: toInt would turn "8080" into
    // 8080, so the type is checked as well. An unusable entry adds no keys, not even the Enable
    // one.
    if (host.typeId() != QMetaType::QString || host.toString().isEmpty() || !portOk || number <= 0 ||
        port.typeId() == QMetaType::QString)
      return;
    out.insert(QStringLiteral("%1Enable").arg(QLatin1String(prefix)), true);
    out.insert(QStringLiteral("%1Server").arg(QLatin1String(prefix)), host.toString());
    out.insert(QStringLiteral("%1Port").arg(QLatin1String(prefix)), number);
    const QString scheme = e.value(QString::fromLatin1(kProxySchemeKey)).toString();
    if (!scheme.isEmpty())
      out.insert(QStringLiteral("%1ProxyScheme").arg(QLatin1String(prefix)), scheme);
  };
  for (const QVariantMap &e : entries) {
    const QString type = e.value(QString::fromLatin1(kProxyTypeKey)).toString();
    std::fprintf(stdout, "Proxy Type: %s\n", qPrintable(type));
    std::fflush(stdout);
    log(QStringLiteral("Proxy Info: ") + kova::foundation::maskedDescription(e));
    if (type == QLatin1String(kProxyTypeHTTP)) {
      server(e, "HTTP");
    } else if (type == QLatin1String(kProxyTypeAutoConfigurationURL)) {
      // Strict mode turns down an address that tolerant parsing would repair, such as one with a
      // space in it.
      const QUrl pac(e.value(QString::fromLatin1(kProxyAutoConfigurationURLKey)).toString(), QUrl::StrictMode);
      if (pac.isValid() && !pac.isEmpty()) {
        log(QStringLiteral("proxy PAC url ") + pac.toString());
        out.insert(QStringLiteral("autoProxyConfigurationEnabled"), true);
        out.insert(QStringLiteral("proxyAutoConfigurationURL"), pac.toString());
      } else {
        log(QStringLiteral("proxy PAC url not found"));
      }
    } else if (type == QLatin1String(kProxyTypeHTTPS)) {
      server(e, "HTTPS");
    }
  }
  return out;
}

// Rebuilds the protocol configuration in memory from vpnVendorData_ and the proxies; nothing is
// written until saveToPreferences. It works on a copy, so vpnVendorData_ keeps its secrets for the
// next save and for settingsChanged.
void ZarvoVPNManager::configureManager(const QList<QVariantMap> &proxies) {
  QVariantMap config = vpnVendorData_.value_or(QVariantMap());
  // The value under kPskEncrypted, or else the one under kAkPskEncrypted, takes the place of any
  // password already in the copy. With both present the first wins.
  if (config.contains(vendorKey(vd::kPskEncrypted)))
    config.insert(vendorKey(vd::kPassword), config.value(vendorKey(vd::kPskEncrypted)));
  else if (config.contains(vendorKey(vd::kAkPskEncrypted)))
    config.insert(vendorKey(vd::kPassword), config.value(vendorKey(vd::kAkPskEncrypted)));
  log(QStringLiteral("config Data - ") + kova::foundation::maskedDescription(config));

  // Secrets leave the saved form; they go with the next start only.
  startSecrets_.clear();
  for (auto it = config.begin(); it != config.end();) {
    if (isSecret(it.key())) {
      startSecrets_.insert(it.key(), it.value());
      // erase returns the following entry, so only the other branch advances the iterator.
      it = config.erase(it);
    } else {
      ++it;
    }
  }
  auto &proto = tunnel_->protocolConfiguration;
  proto.providerBundleIdentifier = options_.providerBundleIdentifier;
  proto.providerConfiguration = config;
  const QVariant server = vpnVendorData_ ? vpnVendorData_->value(vendorKey(vd::kServerAddress)) : QVariant();
  proto.serverAddress = server.typeId() == QMetaType::QString ? server.toString() : QString();
  // Without a chosen certificate the reference is emptied, so one from the loaded configuration
  // does not stay behind.
  proto.identityReference = certificateIdentityRef_.value_or(QByteArray());
  proto.proxySettings = proxySettingsFromEntries(proxies, [this](const QString &line) { log(line); });
  // The provider reads the proxies of its TCP 443 transport from its configuration.
  if (!proto.proxySettings.isEmpty())
    proto.providerConfiguration.insert(QStringLiteral("Proxies"), proto.proxySettings);

  // A password left by an earlier save never outlives it: the XAuth password goes with the
  // start options, never through the shared defaults file.
  if (auto defaults = kova::platform::SharedDefaults::open())
    defaults->remove(kova::platform::kXAuthPasswordKey);
}

void ZarvoVPNManager::saveConfiguration(std::function<void(bool)> completion) {
  // With no proxy source set, the environment answers at once and the save runs within this call.
  if (!options_.systemProxies) return saveConfigurationWithProxies(environmentProxies(), std::move(completion));
  // The save follows the proxies' answer; a stop or another connect meanwhile drops it.
  const QVariant server = vpnVendorData_ ? vpnVendorData_->value(vendorKey(vd::kServerAddress)) : QVariant();
  const quint64 seq = sequence_;
  QPointer<ZarvoVPNManager> self(this);
  options_.systemProxies(server.typeId() == QMetaType::QString ? server.toString() : QString(),
                         [self, seq, completion = std::move(completion)](QList<QVariantMap> proxies) {
                           // When the answer is dropped, completion is not called: the stop or the
                           // newer connect that raised sequence_ has taken over.
                           if (self && seq == self->sequence_) self->saveConfigurationWithProxies(proxies, completion);
                         });
}

// Writes the configuration, shows the connecting state and, after a delay, loads back what was
// saved. completion gets true only after that reload; a sequence overtaken during the wait ends
// without calling it.
void ZarvoVPNManager::saveConfigurationWithProxies(const QList<QVariantMap> &proxies,
                                                   std::function<void(bool)> completion) {
  configureManager(proxies);
  tunnel_->enabled = true;
  // With no provider running these two calls only log. The requests are then parked from
  // vpnStatusDidChange, when the new provider reports Connecting.
  armPacketTunnelErrorCallback();
  armXAuthCallback();
  configured_ = true;
  quietStatus_ = true;
  auto saveError = tunnel_->saveToPreferences();
  quietStatus_ = false;
  if (auto err = saveError) {
    std::fprintf(stdout, "Error VPN Config\n");
    failConnect(QStringLiteral("ZarvoVPNManager - saveToPreferenceserror  Error :") + err->description, err->description);
    return completion(false);
  }
  markConnecting();
  const quint64 seq = sequence_;
  // The manager is the timer's context object, so destroying it cancels the reload and the
  // captured this stays valid.
  QTimer::singleShot(options_.reloadDelayMs, this, [this, seq, completion = std::move(completion)] {
    if (seq != sequence_)
      return;
    quietStatus_ = true;
    auto reloadError = tunnel_->loadFromPreferences();
    quietStatus_ = false;
    if (auto err = reloadError) {
      failConnect(QStringLiteral("ZarvoVPNManager - reload error ") + err->description, err->description);
      return completion(false);
    }
    completion(true);
  });
}

// Sets the state ahead of the tunnel, so the wait for the reload already shows as connecting. No
// provider may exist yet, which is why failConnect and stopZarvoVPN have to take it back
// themselves.
void ZarvoVPNManager::markConnecting() {
  vpnStatus_ = VpnState::Connecting;
  emit vpnStatusUpdated(vpnStatus_);
}

void ZarvoVPNManager::failConnect(const QString &logLine, const QString &cause) {
  log(logLine);
  // A failure on this computer is no gateway failure: it is reported once with its cause. The
  // connecting state this sequence set goes back to disconnected, so the screens and a later
  // request see no connection in progress; the service takes that change for no drop.
  const bool marked = vpnStatus_ == VpnState::Connecting && !providerRunning();
  // With a provider still running the status is left alone, since it belongs to that provider,
  // which will report its own end.
  if (marked)
    vpnStatus_ = VpnState::Disconnected;
  // vpnStatus_ is already set back at this point, so a receiver that asks for the status sees no
  // connect in progress. The cause goes out before the status signal, which lets the receiver
  // recognise the change that follows.
  emit connectFailed(cause);
  if (marked)
    emit vpnStatusUpdated(vpnStatus_);
}

// Checks the provider's privileges where that option is on, then starts it with the secrets as
// start options. Both kinds of failure go through failConnect, so callers need not report them
// again.
bool ZarvoVPNManager::startTunnelNow() {
  // A provider started by root needs no file capabilities, so the check is left out for effective
  // user 0.
  if (options_.checkProviderPrivileges && ::geteuid() != 0) {
    QString exe = options_.providerExecutable;
    // The path is looked for in the options first, then in KOVA_PROVIDER_PATH, then next to the
    // application.
    if (exe.isEmpty())
      exe = qEnvironmentVariable("KOVA_PROVIDER_PATH");
    if (exe.isEmpty())
      exe = QCoreApplication::applicationDirPath() + QStringLiteral("/ZarvoPacketTunnel");
    auto caps = providerFileCapabilities(exe);
    if (!caps || !caps->netAdmin || !caps->netRaw) {
      const QString cause = QStringLiteral("%1 lacks the CAP_NET_ADMIN and CAP_NET_RAW privileges (file capabilities); "
                                           "install it with `make install` (cmake --install), which grants them")
                                .arg(exe);
      failConnect(QStringLiteral("ZarvoVPNManager connectZarvoVPN Failed With Error ") + cause, cause);
      return false;
    }
  }
  QVariantMap options = startSecrets_;
  // Counted up before the start: if the start reports Connecting from within the call,
  // armXAuthCallback must already stamp its request with the new run.
  ++providerRun_;
  if (auto err = tunnel_->startVPNTunnel(options)) {
    failConnect(QStringLiteral("ZarvoVPNManager connectZarvoVPN Failed With Error ") + err->description, err->description);
    return false;
  }
  return true;
}

// Serves as the second half of a restart: it loads, saves and reloads again, then starts without
// comparing settings. The new sequence number also retires the restart's time limit.
void ZarvoVPNManager::startTunnel() {
  const quint64 seq = ++sequence_;
  loadConfiguration([this, seq](bool ok) {
    if (ok && seq == sequence_)
      startTunnelNow();
  });
}

void ZarvoVPNManager::restartTunnel() {
  log(QStringLiteral("\n=========stopVPNTunnel and Start Again============\n"));
  // Set before the stop, so a Disconnected that comes during the call is already taken as the end
  // of the old provider.
  restartPending_ = true;
  tunnel_->stopVPNTunnel();
  // Nothing is left to wait for, so only the pause before the next start remains.
  if (!providerRunning()) {
    restartPending_ = false;
    QTimer::singleShot(options_.restartDelayMs, this, [this] { startTunnel(); });
    return;
  }
  // The start follows once the provider has ended (vpnStatusDidChange), within a time limit.
  const quint64 seq = sequence_;
  QTimer::singleShot(options_.restartStopLimitMs, this, [this, seq] {
    // Either the old provider ended and cleared the flag, or a stop or another connect moved the
    // sequence on; the limit no longer matters in both cases.
    if (!restartPending_ || seq != sequence_)
      return;
    restartPending_ = false;
    const QString cause = QStringLiteral("the provider did not stop for the restart");
    failConnect(QStringLiteral("ZarvoVPNManager - ") + cause, cause);
  });
}

// Compares the running settings with the wanted ones by walking the wanted keys. From {A:1} to
// {A:2} is a change; from {A:1} to {A:1, B:2} is not, because a key without an old value is only
// logged. Keys that exist only in the old settings are not looked at.
bool ZarvoVPNManager::settingsChanged(const QVariantMap &previousConfig, const QString &previousServer) {
  QVariantMap previous = previousConfig;
  // The saved form has no secrets, so the old ones are put back first; a new password would
  // otherwise look like a key without an old value.
  for (auto it = previousSecrets_.begin(); it != previousSecrets_.end(); ++it)
    previous.insert(it.key(), it.value());
  const QVariantMap current = vpnVendorData_.value_or(QVariantMap());
  // With no old settings at all, the server address alone decides.
  if (!previous.isEmpty()) {
    for (auto it = current.begin(); it != current.end(); ++it) {
      const QString &k = it.key();
      if (!previous.contains(k) || k == vendorKey(vd::kPskEncrypted) || k == vendorKey(vd::kAkPskEncrypted)) {
        log(QStringLiteral("Config param ") + k + QStringLiteral(" not present in old config "));
        continue;
      }
      const QVariant &a = previous[k];
      const QVariant &b = it.value();
      // An invalid value on either side counts as a change, even when both are invalid.
      if (!(a.isValid() && b.isValid() && a == b)) {
        const QString shown = isSecret(k) ? QStringLiteral("****") : b.toString();
        log(QStringLiteral("Config param ") + k + QStringLiteral(" value is changed to ") + shown + QStringLiteral(" "));
        return true;
      }
    }
  }
  const QVariant server = current.value(vendorKey(vd::kServerAddress));
  // The same rule as in configureManager: an address that is not text counts as empty, so a server
  // missing on both sides is no change.
  const QString now = server.typeId() == QMetaType::QString ? server.toString() : QString();
  return now != previousServer;
}

void ZarvoVPNManager::vpnStatusDidChange(NEVPNStatus system) {
  // Recorded even while quietStatus_ is set, so vpnStatus_ follows the tunnel; the signal, the
  // parked requests and the restart step are what the flag holds back.
  vpnStatus_ = vpnStateFromSystem(system);
  // A configuration that appears through a save or a load (invalid -> disconnected) is no
  // change of the tunnel: the connect sequence reports its own status next.
  if (quietStatus_)
    return;
  emit vpnStatusUpdated(vpnStatus_);
  log(QStringLiteral("ZarvoVPNManager VPNStatus:") + QString::number(qint64(vpnStatus_)));
  if (system == NEVPNStatus::Connecting && configured_) {
    // Both parked requests go to every new provider as soon as it runs.
    armPacketTunnelErrorCallback();
    armXAuthCallback();
  }
  // The provider stopped by restartTunnel has ended. Clearing the flag disarms the time limit and
  // keeps a further Disconnected from scheduling another start.
  if (system == NEVPNStatus::Disconnected && restartPending_) {
    restartPending_ = false;
    QTimer::singleShot(options_.restartDelayMs, this, [this] { startTunnel(); });
  }
}

void ZarvoVPNManager::stopZarvoVPN() {
  if (!configured_ && !hasSavedConfiguration())
    return;
  // A start still waiting for its reload has no provider to report its end: the connecting
  // state it set is taken back here, or it would stay on for good.
  const bool startPending = vpnStatus_ == VpnState::Connecting && !providerRunning();
  ++sequence_; // a pending reload or start of an earlier connect ends here
  restartPending_ = false;
  tunnel_->stopVPNTunnel();
  // Checked again because stopVPNTunnel may have reported the end itself, and the receivers would
  // then get Disconnected twice.
  if (startPending && vpnStatus_ == VpnState::Connecting && !providerRunning()) {
    vpnStatus_ = VpnState::Disconnected;
    emit vpnStatusUpdated(vpnStatus_);
  }
}

void ZarvoVPNManager::stopZarvoVPNAndQuitKova() {
  log(QStringLiteral("stopZarvoVPNAndQuitKova"));
  if (!configured_ && !hasSavedConfiguration())
    return;
  stopZarvoVPN();
  log(QStringLiteral("user quittng the app"));
  // Follows the stop request at once, without waiting for the provider to report its end.
  emit quitRequested();
}

void ZarvoVPNManager::removeAllConfigurations() {
  log(QStringLiteral("ZarvoVPNManager removeAllConfigurations"));
  // A proxy answer still on its way would otherwise save the configuration again after its
  // removal.
  ++sequence_;
  certificateIdentityRef_.reset();
  configured_ = false;
  vpnStatus_ = VpnState::Invalid;
  vpnVendorData_.reset();
  startSecrets_.clear();
  previousSecrets_.clear();
  // The members are cleared before this signal, so a receiver that asks for the certificate or the
  // vendor data gets nothing. The saved form is removed afterwards, and a failure there is only
  // logged.
  emit vpnStatusUpdated(vpnStatus_);
  if (hasSavedConfiguration())
    if (auto err = tunnel_->removeFromPreferences())
      log(err->description);
}

// Prefers the reference already in memory and falls back to the loaded configuration, where an
// empty one counts as none. A reference found there is remembered, so the next configureManager
// writes it back instead of clearing it.
std::optional<QByteArray> ZarvoVPNManager::getLocalCertificateForAdaptor() {
  if (certificateIdentityRef_)
    return certificateIdentityRef_;
  if (configured_) {
    const QByteArray &ref = tunnel_->protocolConfiguration.identityReference;
    if (!ref.isEmpty())
      certificateIdentityRef_ = ref;
    return certificateIdentityRef_;
  }
  return std::nullopt;
}

// Gives the form configureManager prepares for saving: without the secrets it split off, and with
// the "Proxies" entry when there were usable proxies.
std::optional<QVariantMap> ZarvoVPNManager::getVendorDataForAdaptor() const {
  if (!configured_ || tunnel_->protocolConfiguration.providerConfiguration.isEmpty())
    return std::nullopt;
  return tunnel_->protocolConfiguration.providerConfiguration;
}

// ---------------- Provider messages ----------------

void ZarvoVPNManager::sendIPCMessageWithIpcMessageType(qint64 type) {
  if (!configured_ || !providerRunning())
    return;
  QPointer<ZarvoVPNManager> self(this);
  // The type travels as decimal text, 5 as "5", and the answer is a binary record. QPointer guards
  // the reply, which may arrive after the manager is gone.
  auto err = tunnel_->sendProviderMessage(QByteArray::number(type), [self](std::optional<QByteArray> reply) {
    if (!self || !reply)
      return;
    vd::QVVPNIPCCmd record;
    if (!vd::ipcCmdFromBytes(reply->constData(), size_t(reply->size()), record)) {
      self->log(QStringLiteral("ZarvoVPNManager No IPC Data Received"));
      return;
    }
    emit self->ipcResponse(record);
  });
  if (err)
    std::fprintf(stdout, "%s\n", qPrintable(err->description));
}

void ZarvoVPNManager::sendXAuthValuesWithXAuthInput(const QMap<QString, QString> &input) {
  QVariantMap m;
  for (auto it = input.begin(); it != input.end(); ++it)
    m.insert(it.key(), it.value());
  // UTF-8 JSON: a user name or password beyond ASCII is sent as it is.
  const QByteArray json = QJsonDocument(QJsonObject::fromVariantMap(m)).toJson(QJsonDocument::Indented);
  if (json.isEmpty())
    return;
  // The prompt being answered used up the earlier parked request. A new one is parked before the
  // values go out, so a further prompt, for instance after a wrong password, has a request to
  // answer.
  if (configured_)
    armXAuthCallback();
  if (!configured_ || !providerRunning())
    return;
  QPointer<ZarvoVPNManager> self(this);
  auto err = tunnel_->sendProviderMessage(json, [self](std::optional<QByteArray>) {
    if (self)
      self->log(QStringLiteral("sendXAuthValues Response Called"));
  });
  if (err)
    std::fprintf(stdout, "%s\n", qPrintable(err->description));
}

// Parks a request that the provider answers once it has a disconnect reason; the JSON object in
// the answer goes on as disconnectReason. It needs a running provider, so it is called again for
// each new one.
void ZarvoVPNManager::armPacketTunnelErrorCallback() {
  log(QStringLiteral("ZarvoVPNManager - Call handleIPCCallBack"));
  if (!providerRunning()) {
    log(QStringLiteral("ZarvoVPNManager - Call handleIPCCallBack Error"));
    return;
  }
  QPointer<ZarvoVPNManager> self(this);
  tunnel_->sendProviderMessage(QByteArray(vd::kPacketTunnelErrorCallback.data(), qsizetype(vd::kPacketTunnelErrorCallback.size())),
                               [self](std::optional<QByteArray> reply) {
                                 if (!self || !reply)
                                   return;
                                 self->log(QStringLiteral("ZarvoVPNManager - Got Response from packetTunnelErrorCallback IPC"));
                                 const auto o = providerReplyObject(*reply);
                                 if (!o)
                                   return;
                                 const QVariantMap m = o->toVariantMap();
                                 self->log(QStringLiteral("ZarvoVPNManager - packetTunnelErrorCallback Message ") + jsonText(m));
                                 emit self->disconnectReason(m);
                               });
}

void ZarvoVPNManager::armXAuthCallback() {
  log(QStringLiteral("ZarvoVPNManager - Call handleXAuthCallBack"));
  if (!providerRunning()) {
    log(QStringLiteral("ZarvoVPNManager - Call handleXAuthCallBack Error"));
    return;
  }
  QPointer<ZarvoVPNManager> self(this);
  // Taken when the request is parked, not when it is answered, so the receiver can tell a prompt
  // of an earlier provider start from one of the current run.
  const quint64 run = providerRun_;
  tunnel_->sendProviderMessage(QByteArray(vd::kXAuthCallback.data(), qsizetype(vd::kXAuthCallback.size())),
                               [self, run](std::optional<QByteArray> reply) {
                                 if (!self || !reply)
                                   return;
                                 self->log(QStringLiteral("ZarvoVPNManager - Got Response from xAuthCallback IPC"));
                                 const auto o = providerReplyObject(*reply);
                                 if (!o)
                                   return;
                                 // One value of another kind rejects the whole answer:
                                 // {"message":"PIN","n":1} raises no prompt.
                                 for (auto it = o->begin(); it != o->end(); ++it)
                                   if (!it.value().isString())
                                     return; // a dictionary of texts only
                                 self->log(QStringLiteral("ZarvoVPNManager - xAuthCallback Message ") +
                                           QString::fromUtf8(QJsonDocument(*o).toJson(QJsonDocument::Compact)));
                                 // An answer without "message" still raises the prompt, with an
                                 // empty text.
                                 emit self->xAuthPromptRequested(o->value(QStringLiteral("message")).toString(), run);
                               });
}

} // namespace kova::control
