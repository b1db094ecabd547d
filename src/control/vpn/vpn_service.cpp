/*
 * Turns the application's connect, disconnect, sleep and quit messages into calls on the tunnel
 * manager, and the manager's status changes into delegate calls and signals. A connect runs from
 * sendMsg through HandleConnect, which settles the profile and has vpnData_ built from it, then
 * through the start methods, which choose the certificate or password path and pass vpnData_ to
 * the manager. Status changes return through didVPNStatusUpdate, and bits in vpnAtomicState_
 * filter out repeated states. On a drop, the reason code and the flags left by earlier steps
 * decide between a report, a credentials prompt, a failover, a reconnect or nothing. Failover and
 * reconnect are only requested here, by signal.
 */
#include "control/vpn/vpn_service.h"

#include <cstring>
#include <utility>

#include <QMetaMethod>

#include "app/bus/message_types.h"
#include "control/vpn/vendor_data.h"
#include "platform/core/shared_defaults.h"
#include "platform/core/status_mailbox.h"
#include "profile/model/profile_services.h"
#include "profile/model/profile_text.h"
#include "support/common/qv_common_utils.h"
#include "support/log/logger.h"
#include "support/vendordata/vendor_data_keys.h"
#include "support/errors/connection_texts.h"

namespace kova::control {

namespace msg = kova::app::msg;
namespace vd = kova::vendordata;
using kova::app::Message;
using kova::profile::AuthProfile;
using kova::profile::KovaProfilePtr;
using kova::profile::profileValueIsTrue;

namespace {

QString announcementFor(VpnState state) { return QString::fromLatin1(connectionTexts(state).announcement); }

constexpr int32_t kModule = 0x2000000;


// A decimal text or number of the shared defaults; none otherwise.
std::optional<qint64> defaultsInteger(const kova::platform::SharedDefaults &d, const char *k) {
  // The stored value may be a number or text. Text is trimmed and must parse as a whole, so " 7 "
  // gives 7 while "7a" gives no value, as does a missing key or a value of another type. No value
  // is kept apart from 0, so a caller comparing with an error code never matches by accident.
  auto v = d.value(k);
  if (!v)
    return std::nullopt;
  if (auto *i = std::get_if<std::int64_t>(&*v))
    return *i;
  if (auto *s = std::get_if<std::string>(&*v)) {
    bool ok = false;
    qint64 n = QString::fromStdString(*s).trimmed().toLongLong(&ok);
    if (ok)
      return n;
  }
  return std::nullopt;
}

// Adds the reason to an error that exists. An absent error stays absent, and an empty reason
// leaves the error's own text alone, so callers can pass both through unchecked.
std::optional<kova::Error> withReason(std::optional<kova::Error> e, const QString &reason) {
  if (e && !reason.isEmpty())
    e->userInfo.insert(QString::fromLatin1(kova::kLocalizedFailureReasonKey), reason);
  return e;
}

} // namespace

VPNService::VPNService(VPNServiceDelegate *delegate, Collaborators collaborators, QObject *parent)
    : kova::app::Service(delegate, parent), delegate_(delegate), c_(std::move(collaborators)) {
  // Both are used without a null check from here on, and the assertion is active in debug builds
  // only, so the caller must supply them. The network and userDefaults collaborators may be null
  // and are tested at each use.
  Q_ASSERT(c_.manager && c_.store);
  log(kLogInfo, QStringLiteral("VPNService initializing"));
  ZarvoVPNManager *m = c_.manager;
  connect(m, &ZarvoVPNManager::vpnStatusUpdated, this, [this] { didVPNStatusUpdate(); });
  connect(m, &ZarvoVPNManager::logMessage, this, &VPNService::logVPNManagerMessage);
  connect(m, &ZarvoVPNManager::ipcResponse, this, &VPNService::handleIPCResponseFromPacketTunnelProvider);
  connect(m, &ZarvoVPNManager::disconnectReason, this, &VPNService::sendDisconnectReasonToService);
  // The manager raises this flag around its own stop and restart. The drop handler reads it to let
  // the expected drop pass without a failover or reconnect.
  connect(m, &ZarvoVPNManager::escapeControllerFailOver, this,
          [this](bool escape) { bAvoidControllerFailOverForStopAndStartTunnel_ = escape; });
  connect(m, &ZarvoVPNManager::xAuthPromptRequested, this, [this](const QString &text, quint64 run) {
    isXauthCallBackFromProvider_ = true;
    emit xauthPromptFromProvider(text, run);
  });
  connect(m, &ZarvoVPNManager::privacyPageRequested, this, [this] {
    // The user may answer the page long after this slot returns. QPointer becomes null if the
    // manager is destroyed meanwhile, so a late answer does nothing.
    QPointer<ZarvoVPNManager> manager(c_.manager);
    delegate_->presentPrivacyPage([manager] {
      if (manager)
        manager->privacyPolicyAccepted();
    });
  });
  connect(m, &ZarvoVPNManager::connectFailed, this, [this](const QString &cause) {
    // The failure is reported here, with its cause. The flag tells the drop handler that the
    // Disconnected status which follows was already explained, so it must not report again or try
    // another gateway.
    localStartFailed_ = true;
    log(kLogError, QStringLiteral("Failed to start the tunnel on this computer. Error - %1").arg(cause));
    delegate_->vpnFailedToStartConnection(vpnAuthenticationType(), withReason(QVError::errorWithCode(-12), cause));
  });
  connect(m, &ZarvoVPNManager::quitRequested, this, [this] { delegate_->terminateApplication(); });
}

VPNService::~VPNService() = default;

bool VPNService::initService(const QVariant &) { return true; }

void VPNService::log(int level, const QString &text) const {
  QVCommonUtils::KovaBridgeDebugPrint(level, kModule, {text});
}

void VPNService::logVPNManagerMessage(const QString &text) { log(kLogInfo, text); }

// 0 stands for no network collaborator. The drop handler compares the result with 3, so without
// one it never assumes a captive portal.
int VPNService::networkType() const { return c_.network ? c_.network->networkType() : 0; }

int VPNService::vpnAuthenticationType() const { return kova::control::vpnAuthenticationType(vpnData_); }

// Gives an empty text when the key is absent, whereas vpnAuthenticationType() answers 1 (password)
// in that case. The two therefore differ while vpnData_ is empty.
QString VPNService::authenticationTypeString() const {
  const QString k = vendorKey(vd::kAuthentication);
  if (!vpnData_.contains(k))
    return {};
  return kova::profile::KovaProfile::getAuthenticationTypeStringForType(vpnData_.value(k).toString().toLong());
}

QString VPNService::ikeVersionString() const { return kova::control::ikeVersionString(vpnData_); }

// ---------------- Messages ----------------

QVariant VPNService::sendMsg(const Message &m) {
  // Connect and disconnect share HandleConnect, which tells them apart by the message itself. The
  // value returned from sendMsg is empty for every message, so results reach the caller through
  // the delegate and signals.
  if (m.isSameMessage(msg::kVPNConnect) || m.isSameMessage(msg::kVPNDisconnect)) {
    retryAttempt_ = 0;
    HandleConnect(m);
  } else if (m.isSameMessage(msg::kVPNPrepareForConnect)) {
    const QString name = m.item(msg::kKovaProfileNameParameter).toString();
    if (name.isEmpty()) {
      log(kLogError, QStringLiteral("Kova Profile name is nil"));
      return {};
    }
    // Preparing builds vpnData_ ahead of time without starting anything. An unknown name gives a
    // null profile, which configureVPNConnection refuses.
    kovaConnectionProfile_ = c_.store->getProfileWithName(name);
    configureVPNConnection();
  } else if (m.isSameMessage(msg::kWorkspaceSleep)) {
    handleWorkspaceSleep();
  } else if (m.isSameMessage(msg::kWorkspaceWake)) {
    handleWorkspaceWake();
  } else if (m.isSameMessage(msg::kConfigDidClear)) {
    // Clearing a profile other than the current one must not disturb the tunnel, so the names have
    // to match.
    if (kovaConnectionProfile_ && m.item(msg::kKovaProfileNameParameter).toString() == kovaConnectionProfile_->name())
      handleConfigProfileClearMessage(m);
  } else if (m.isSameMessage(msg::kVPNDisconnectAndQuitKova)) {
    retryAttempt_ = 0;
    disConnectVPNAndQuitKova();
  } else if (m.isSameMessage(msg::kMsgClearFailoverControllerList)) {
    failoverTried_.clear();
    bAvoidControllerFailOverForStopAndStartTunnel_ = false;
  } else if (m.isSameMessage(msg::kXAuthProcessing) || m.isSameMessage(msg::kCertificateSelected) ||
             m.isSameMessage(msg::kCertificateUpdate) || m.isSameMessage(msg::kNTNetwrokStatus) ||
             m.isSameMessage(msg::kConfigDidRefreshWithXML) || m.isSameMessage(msg::kConfigDidRefreshFromServer)) {
    emit policyMessage(m);
  } else if (m.isSameMessage(msg::kUITerminate)) {
    StopConnection();
  }
  return {};
}

// Settles the profile, applies the gateway and authentication profile named in the message, builds
// vpnData_ if needed, and then starts or stops according to the present status. An unknown gateway
// or authentication name is logged and the profile's existing default stays in use; a missing or
// uninitialized profile ends the request with an error.
void VPNService::HandleConnect(const Message &m) {
  log(kLogInfo, QStringLiteral("VPN Service Request for Message - ") + m.description());
  const QString profileName = m.item(msg::kKovaProfileNameParameter).toString();
  KovaProfilePtr profile;
  if (!profileName.isEmpty()) {
    retryAttempt_ = 0;
    profile = c_.store->getProfileWithName(profileName);
  } else {
    profile = c_.store->defaultProfile();
  }
  const QString authName = m.item(msg::kAuthProfileNameParameter).toString();
  const QString controller = m.item(msg::kControllerParameter).toString();
  if (!profile || !profile->isInititalized()) {
    log(kLogError, QStringLiteral("Kova Profile is not initialized. Not starting connection. Kova Prfile - %1")
                       .arg(profile ? profile->name() : QString()));
    delegate_->vpnFailedToStartConnection(vpnAuthenticationType(), QVError::errorWithCode(-12));
    return;
  }
  if (!authName.isEmpty()) {
    if (auto a = profile->getAuthProfileForName(authName))
      profile->setDefaultAuthProfile(a);
    else
      log(kLogError, QStringLiteral("Invalid auth profile provided for connection - %1").arg(authName));
  }
  if (!controller.isEmpty()) {
    if (auto g = profile->getControllerWithAddress(controller))
      profile->setDefaultController(g);
    else
      log(kLogError, QStringLiteral("Invalid controller ip provided for connection - %1").arg(controller));
  }
  // Compared before the assignment below, since afterwards the two would always be equal. A
  // changed profile forces a rebuild, because vpnData_ still describes the previous one.
  const bool profileChanged = kovaConnectionProfile_ != profile;
  kovaConnectionProfile_ = profile;
  const bool disconnect = m.isSameMessage(msg::kVPNDisconnect);
  if (!disconnect && (vpnData_.isEmpty() || profileChanged))
    if (!configureVPNConnection())
      return;

  // Network detection holds back connects only: a disconnect is never dropped.
  if (!disconnect && c_.network && c_.network->isNetworksDetectionInProgress()) {
    log(kLogInfo, QStringLiteral("Network detection is in progress, VPN connection will automatically start based "
                                 "on network trust result"));
    return;
  }
  // Must be set before the tunnel is stopped: the drop handler reads it to know that the user
  // asked for the drop, and would otherwise reconnect or fail over. A connect resets it, so later
  // drops may be retried again.
  userDisconnectedVPN_ = disconnect;
  // A connect acts only on Disconnected or Invalid, so a second request while connecting,
  // connected or disconnecting starts nothing. A disconnect is likewise ignored when the tunnel is
  // already down or going down.
  const VpnState s = status();
  if (disconnect) {
    if (s == VpnState::Connected || s == VpnState::Connecting || s == VpnState::Invalid) {
      StopConnection();
      delegate_->setShouldDisplayLastLogon(false);
    }
  } else if (s == VpnState::Disconnected || s == VpnState::Invalid) {
    StartConnection();
    delegate_->setShouldDisplayLastLogon(true);
  }
}

// Rebuilds vpnData_ from the current profile and returns whether it can be used. When the build
// fails or the default authentication profile has no name, vpnData_ is left empty and the delegate
// is told; the emptiness makes the next connect try the build again. With no profile at all it
// only logs, and vpnData_ keeps its contents.
bool VPNService::configureVPNConnection() {
  if (!kovaConnectionProfile_) {
    log(kLogError, QStringLiteral("kovaConnectionProfile nil"));
    return false;
  }
  log(kLogInfo, QStringLiteral("Re-initializing vendor data"));
  VendorDataBuild built = buildVendorData(*kovaConnectionProfile_, {c_.userDefaults, c_.pluginVersion});
  if (!built.ok()) {
    // A profile the provider could not use is refused here with its reason; nothing starts.
    log(kLogError, QStringLiteral("Exception caught. Failed to initialize vpn configuration data. Error - %1")
                       .arg(*built.failure));
    vpnData_.clear();
    delegate_->vpnConfigurationFailed(withReason(QVError::errorWithCode(-12), *built.failure));
    return false;
  }
  vpnData_ = built.data;
  auto auth = kovaConnectionProfile_->defaultAuthProfile();
  if (auth && !auth->name.isEmpty()) {
    log(kLogInfo, QStringLiteral("VPN authentication profile %1").arg(auth->name));
    // The name is added after the build because vpnData_ was just replaced as a whole; inserted
    // earlier, it would be lost.
    vpnData_.insert(vendorKey(vd::kAuthProfile), auth->name);
    return true;
  }
  log(kLogError, QStringLiteral("@@ Failed to configure vpn connection. Invalid Kova Profile - %1")
                     .arg(kovaConnectionProfile_->name()));
  vpnData_.clear();
  delegate_->vpnConfigurationFailed(QVError::errorWithCode(-12));
  return false;
}

void VPNService::StartConnection() {
  log(kLogInfo, QStringLiteral("Starting vpn connection"));
  // The split tunnel choice is given to the delegate and written to the user defaults before the
  // start. It is written even when the version check below then ends the attempt.
  const bool split =
      kovaConnectionProfile_ &&
      profileValueIsTrue(kovaConnectionProfile_->loginAttributes().value(QStringLiteral("kova_split_tunneling")));
  delegate_->setIsSplitTunnelConnection(split);
  if (c_.userDefaults) {
    c_.userDefaults->setValue(QStringLiteral("tunnel_type"), split);
    c_.userDefaults->sync();
  }
  // Only versions 1 and 2 go on. A missing or different version ends the start without a report to
  // the delegate, so vpnData_ must be filled before this method is called.
  auto version = ikeVersion(vpnData_);
  if (!version)
    return;
  if (*version == 1)
    log(kLogInfo, QStringLiteral("Starting IKEv1 connection"));
  else if (*version == 2)
    log(kLogInfo, QStringLiteral("Starting IKEv2 connection"));
  else
    return;
  initiateVPNConnection();
}

void VPNService::initiateVPNConnection() {
  log(kLogInfo, QStringLiteral("Initiating vpn connection"));
  const int type = vpnAuthenticationType();
  // A profile with a banner text stops here until the user has agreed: the delegate takes over and
  // nothing is started by this call. The callback is tested first because it may be unset.
  if (kovaConnectionProfile_ && c_.canDisplayLogonBanner && c_.canDisplayLogonBanner() &&
      !kovaConnectionProfile_->getAttributeForKey(QStringLiteral("kova_banner_message")).toString().isEmpty()) {
    delegate_->vpnNeedLogonBannerAgreement(kovaConnectionProfile_);
    return;
  }
  if (type == 2) {
    certStartVPNConnection();
  } else if (type == 1) {
    // The credentials are cleared only after the start, because the start reads the user name and
    // password from vpnData_. Clearing first would make a saved-password web sign-on look as if it
    // had no user name.
    passwordStartVPNConnection();
    clearXAuthCredentials();
  } else {
    log(kLogError, QStringLiteral("Unknown auth method"));
  }
}

void VPNService::certStartVPNConnection() {
  // A connected listener takes over the certificate path completely, including the call to the
  // manager. The direct connect below is used only when nobody listens, so the tunnel is not
  // started twice.
  if (isSignalConnected(QMetaMethod::fromSignal(&VPNService::certificateConnectRequested))) {
    emit certificateConnectRequested();
    return;
  }
  log(kLogInfo, QStringLiteral("Starting certificate based VPN connection"));
  log(kLogInfo, vendorDataLogText(vpnData_));
  c_.manager->connectZarvoVPNWithVendorDict(vpnData_);
}

// Three outcomes are possible: connect with a prompt requested from the provider, connect with
// what vpnData_ holds, or start nothing and raise xauthErrorRaised to ask for credentials. The
// last one happens only when saving passwords is enabled and no user name is known.
void VPNService::passwordStartVPNConnection() {
  if (!kovaConnectionProfile_ || vpnData_.isEmpty()) {
    log(kLogError, QStringLiteral("Invalid Auth Profile before making connection"));
    return;
  }
  const QString xauthKey = vendorKey(vd::kXAuthPassword);
  const QVariant vendorPassword = vpnData_.value(xauthKey);
  const bool savePasswords = kovaConnectionProfile_->isSavePasswordEnabled();
  auto auth = kovaConnectionProfile_->defaultAuthProfile();
  const bool webSignOn = auth && auth->profileType == AuthProfile::kTypeSaml;
  bool promptSet = false;
  if (savePasswords && !webSignOn) {
    if (auto shared = kova::platform::SharedDefaults::open()) {
      // The last attempt ended with a refused password, so the saved one is not to be reused
      // silently. The code is removed so that it counts once, and the prompt flag is left in the
      // shared defaults. This case connects at once, skipping the user name check below.
      if (defaultsInteger(*shared, kova::platform::kLastErrorCodeKey) == kErrIKEXAUTHFailed) {
        shared->remove(kova::platform::kLastErrorCodeKey);
        shared->setValue(kova::platform::kDoXAuthPromptKey, std::string("1"));
        promptSet = true;
      }
    }
  }
  auto connectNow = [this] {
    log(kLogInfo, QStringLiteral("Vendor Data in VPN Configuration"));
    log(kLogInfo, vendorDataLogText(vpnData_));
    // Resets the certificate identity in the manager, so that one set for an earlier certificate
    // connection does not carry over into a password connection.
    c_.manager->setCertificateIdentityRef(std::nullopt);
    c_.manager->connectZarvoVPNWithVendorDict(vpnData_);
  };
  if (promptSet)
    return connectNow();
  // With saving disabled, a password present in vpnData_ is handed to the manager separately, and
  // the connection starts even when there is none.
  if (!savePasswords) {
    if (vendorPassword.isValid())
      c_.manager->setXAuthFromAuthPage(vendorPassword.toString());
    return connectNow();
  }
  if (!vpnData_.value(vendorKey(vd::kXAuthUserName)).toString().isEmpty()) {
    log(kLogInfo, QStringLiteral("Starting password based VPN connection"));
    return connectNow();
  }
  log(kLogInfo, QStringLiteral("Xauth userName is not available. Asking xauth credentials"));
  emit xauthErrorRaised();
}

void VPNService::clearXAuthCredentials() {
  if (!kovaConnectionProfile_)
    return;
  auto auth = kovaConnectionProfile_->defaultAuthProfile();
  const bool webSignOn = auth && auth->profileType == AuthProfile::kTypeSaml;
  // Credentials stay only when the profile saves passwords and does not use web sign-on. In every
  // other case both the name and the password leave vpnData_, so the next attempt has to obtain
  // them again.
  if (kovaConnectionProfile_->isSavePasswordEnabled() && !webSignOn)
    return;
  vpnData_.remove(vendorKey(vd::kXAuthUserName));
  vpnData_.remove(vendorKey(vd::kXAuthPassword));
}

bool VPNService::StopConnection() {
  log(kLogInfo, QStringLiteral("Stopping vpn connection"));
  log(kLogInfo, QStringLiteral("VPN connection status - %1").arg(vpnStateName(status())));
  // Asks for a stop only when the tunnel is active, so it can be called in any state. The drop
  // itself is handled later, when the manager reports the new status.
  if (vpnStateActive(status())) {
    c_.manager->stopZarvoVPN();
    log(kLogInfo, QStringLiteral("VPN stop result - 0"));
  }
  return false;
}

void VPNService::StopConnectionAndQuitKova() {
  log(kLogInfo, QStringLiteral("VPN connection status - %1").arg(vpnStateName(status())));
  if (vpnStateActive(status())) {
    // An active tunnel has to go down first, so the quit is left to the manager, whose
    // quitRequested signal leads to terminateApplication. Otherwise the application ends directly.
    c_.manager->stopZarvoVPNAndQuitKova();
  } else {
    log(kLogInfo, QStringLiteral("User Quitting the App"));
    delegate_->terminateApplication();
  }
}

void VPNService::disConnectVPNAndQuitKova() {
  if (vpnStateActive(status()) || status() == VpnState::Invalid) {
    StopConnectionAndQuitKova();
  } else {
    log(kLogInfo, QStringLiteral("VPN status disconnected and Quitting the app"));
    delegate_->terminateApplication();
  }
}

void VPNService::handleWorkspaceSleep() {
  log(kLogInfo, QStringLiteral("VPN Service handleWorkspaceSleep"));
  // Set before the stop so that the drop handler sees it and does not fail over or reconnect while
  // the computer goes to sleep. Waking only clears the flag; it starts no connection by itself.
  computerWillSleep_ = true;
  StopConnection();
}

void VPNService::handleWorkspaceWake() {
  log(kLogInfo, QStringLiteral("VPN Service handleWorkspaceWake"));
  computerWillSleep_ = false;
}

// ---------------- Tunnel states ----------------

void VPNService::didVPNStatusUpdate() {
  // The signal carries no state, so the present status is read here. The same status can therefore
  // be seen more than once, which the vpnAtomicState_ checks in the handlers absorb.
  const VpnState s = status();
  log(kLogInfo, QStringLiteral("vpnConfiguration status %1").arg(vpnStateRaw(s)));
  switch (s) {
  case VpnState::Invalid: handleVPNPluginInvalid(); break;
  case VpnState::Disconnected: HandleVPNPluginDisconnect(); break;
  case VpnState::Connecting: handleVPNPluginConnecting(); break;
  case VpnState::Connected: handleVPNPluginConnect(); break;
  case VpnState::Disconnecting: handleVPNPluginDisconnecting(); break;
  }
}

void VPNService::handleVPNPluginConnecting() {
  localStartFailed_ = false;
  delegate_->announce(announcementFor(VpnState::Connecting));
  // The bits build up over one connection: 1 connecting, 2 connected, 4 disconnecting, 8
  // disconnected, so a full run goes 1, 3, 7, 15. The test is for equality, not for bit 1, because
  // that bit is still set after a finished run: at 15 a new Connecting must go through and reset
  // the value to 1, which opens the other handlers again.
  if (vpnAtomicState_ == 1)
    return;
  vpnAtomicState_ = 1;
  CleanVPNState();
  delegate_->vpnStateDidChange(VpnState::Connecting);
}

void VPNService::handleVPNPluginConnect() {
  if (vpnAtomicState_ & 2)
    return;
  vpnAtomicState_ |= 2;
  delegate_->announce(announcementFor(VpnState::Connected));
  delegate_->vpnStateDidChange(VpnState::Connected);
  // The session starts here: connectionTime() and the session limit both count from this moment,
  // and the timer below drives updateTime once a second.
  connctionStartTime_ = now();
  if (!connectionTimer_) {
    connectionTimer_ = new QTimer(this);
    connectionTimer_->setInterval(1000);
    connect(connectionTimer_, &QTimer::timeout, this, &VPNService::updateTime);
    connectionTimer_->start();
  }
  c_.manager->sendIPCMessageWithIpcMessageType(vd::kZarvoVPNSessionInfo);
  c_.manager->sendIPCMessageWithIpcMessageType(vd::kZarvoVPNTunnelType);
  delegate_->setIsManualRefreshInitiated(false);
  emit configRefreshRequested();
  retryAttempt_ = 0;
  // Remembered for the next drop: after a working session an unexplained drop asks for a
  // reconnect, while after a failed attempt it asks for a failover. The list of tried gateways is
  // emptied, since this one answered.
  lastVPNConnectionStatus_ = VpnState::Connected;
  failoverTried_.clear();
  // A password that may not be saved is needed only until the tunnel is up. Its absence from
  // vpnData_ is also read by the drop handler when it decides whether to report a refused
  // password.
  if (kovaConnectionProfile_ && !kovaConnectionProfile_->isSavePasswordEnabled()) {
    log(kLogInfo, QStringLiteral("Save password is disabled. Removing xauth password from vpndict."));
    vpnData_.remove(vendorKey(vd::kXAuthPassword));
  }
}

void VPNService::handleVPNPluginDisconnecting() {
  delegate_->announce(announcementFor(VpnState::Disconnecting));
  if (vpnAtomicState_ & 4)
    return;
  vpnAtomicState_ |= 4;
  delegate_->vpnStateDidChange(VpnState::Disconnecting);
  CleanVPNState();
}

void VPNService::handleVPNPluginInvalid() {
  log(kLogInfo, QStringLiteral("VPN is at invalid state."));
  CleanVPNState();
}

// Runs once per connection, and not at all without a profile. It collects the reason code, adjusts
// it where the context gives it another meaning, reports it, and then either handles a known code
// or falls to the general rules at the end. Each path past the first check ends in CleanVPNState.
void VPNService::HandleVPNPluginDisconnect() {
  if (!kovaConnectionProfile_ || (vpnAtomicState_ & 8))
    return;
  vpnAtomicState_ |= 8;
  delegate_->announce(announcementFor(VpnState::Disconnected));
  delegate_->vpnStateDidChange(VpnState::Disconnected);
  if (localStartFailed_) {
    // The start failed here, already reported with its cause: no gateway was tried, so no
    // failover, reconnect or reason from a provider follows.
    localStartFailed_ = false;
    lastVPNConnectionStatus_ = VpnState::Disconnected;
    CleanVPNState();
    return;
  }
  const bool captivePortal = networkType() == 3;
  emit tunnelDropped();
  isConfigDownloadSuccessful_ = false;

  log(kLogInfo, QStringLiteral("Trying to read last error code from NSPasteboard"));
  std::optional<std::string> boxText;
  // The mailbox is emptied before any decision, so a code left by this drop cannot be taken for
  // the reason of the next one.
  if (auto box = kova::platform::StatusMailbox::open()) {
    boxText = box->take();
    box->clear();
  }
  log(kLogInfo, QStringLiteral("Last error code from pasteboard - %1")
                    .arg(boxText ? QString::fromStdString(*boxText) : QString()));
  // Text in the mailbox replaces a code received earlier from the provider; text that is not a
  // number yields 0. A missing or empty text leaves the stored code as it is.
  if (boxText && !boxText->empty())
    vpnDisconnectReasonCode_ = QString::fromStdString(*boxText).trimmed().toLongLong();

  // A drop the user asked for, one during sleep or under a captive portal never fails over:
  // those checks come before any reading of the reason.
  const bool noRetry = userDisconnectedVPN_ || computerWillSleep_ || captivePortal;
  // Without any text there is no reason to interpret or report, so a failover is requested
  // straight away. When retrying is ruled out, the code continues with the stored value instead.
  if (!boxText && !noRetry) {
    log(kLogInfo, QStringLiteral("Attempting connection failover when lastErrorCode is nil"));
    emit connectionFailoverRequested();
    CleanVPNState();
    return;
  }

  // A working copy: r may be rewritten below, while the stored code stays as received so that the
  // two can be compared when the detail is chosen.
  qint64 r = vpnDisconnectReasonCode_;
  log(kLogInfo, QStringLiteral("Disconnect reason code %1").arg(r));
  const int type = vpnAuthenticationType();
  const bool saved = kovaConnectionProfile_->isSavePasswordEnabled();
  // A time-out is a refused password only when the gateway had asked for one: a gateway that
  // never answered stays a silent gateway, with no password prompt.
  const bool askedForCredentials = std::exchange(vpnCredentialsRequested_, false);
  // Two codes can mean a refused password. A time-out counts when the password is not saved and
  // credentials had been requested; kErrEAP counts when the password is saved. A time-out with no
  // request stays a time-out and leads to a failover.
  if ((r == kErrIKETimeout && type == 1 && !saved && askedForCredentials) || (r == kErrEAP && type == 1 && saved)) {
    log(kLogInfo, QStringLiteral("Controller timeout because of invalid xauth. So handling it as xauth failed"));
    r = kErrIKEXAUTHFailed;
  }
  bool unansweredRequest = false;
  bool report = true;
  if (r == kErrInvalidXauthCallBack) {
    emit xauthCallBackErrorRaised();
    r = 0;
    unansweredRequest = true;
    // A refused password is normally reported. The exception is web sign-on with no password in
    // vpnData_, where the error is kept from the delegate although xauthErrorRaised is still
    // emitted below.
    report = false;
  } else if (r == kErrIKEXAUTHFailed && !vpnData_.contains(vendorKey(vd::kXAuthPassword))) {
    auto auth = kovaConnectionProfile_->defaultAuthProfile();
    report = !(auth && auth->profileType == AuthProfile::kTypeSaml);
  } else if (r == kErrMSChapV2AuthFailed) {
    log(kLogInfo, QStringLiteral("MSChapv2 Auth Failed,XAuth Will be prompted below"));
    report = false;
  }
  // The provider's detail belongs to the code it came with, not to one rewritten here.
  const QString detail = r == vpnDisconnectReasonCode_ ? std::exchange(vpnDisconnectDetail_, QString()) : QString();
  vpnDisconnectDetail_.clear();
  if (report)
    delegate_->vpnDisconnectedWithError(withReason(QVError::errorWithIKECode(int32_t(r)), detail));

  auto finish = [this] { CleanVPNState(); };
  switch (r) {
  case kErrCERT:
    log(kLogInfo, QStringLiteral("Reason Code=kErrCERT. Handling Certificate error"));
    emit certificateErrorRaised();
    return finish();
  case kErrOCSPCert:
    // The gateway's certificate: the user's own certificate is not at fault and stays, and
    // connecting again meets the same certificate.
    log(kLogInfo, QStringLiteral("Reason Code=kErrOCSPCert. The gateway's certificate was refused"));
    lastVPNConnectionStatus_ = VpnState::Disconnected;
    return finish();
  // Another gateway is tried only if a retry is allowed. After a user's disconnect, during sleep
  // or under a captive portal the case breaks out to the general rules, where noRetry is tested
  // first.
  case kErrIKETimeout:
    if (!noRetry) {
      log(kLogInfo, QStringLiteral("Reason Code=kErrIKETimeout. Performing connection failover"));
      bAvoidControllerFailOverForStopAndStartTunnel_ = false;
      emit connectionFailoverRequested();
      return finish();
    }
    break;
  case kErrIKEXAUTHFailed:
    log(kLogInfo, QStringLiteral("Reason Code=kErrIKEXAUTHFailed. Handling XAuthError"));
    emit xauthErrorRaised();
    return finish();
  case kErrBannerDisconnect:
    log(kLogInfo, QStringLiteral("Reason Code=kErrBannerDisconnect. User does not accept logon banner"));
    return finish();
  case kErrMaxSessionTimeout:
    log(kLogInfo, QStringLiteral("Reason Code=kErrMaxSessionTimeout."));
    return finish();
  case kErrMSChapV2AuthFailed:
    log(kLogInfo, QStringLiteral("Reason Code=kErrMSChapV2AuthFailed."));
    emit xauthErrorRaised();
    return finish();
  default:
    break;
  }

  emit unexplainedDrop();
  log(kLogInfo, QStringLiteral("Last vpn connect status - %1").arg(vpnStateName(lastVPNConnectionStatus_)));
  // The order matters. A drop that must not be retried comes first, then an unanswered credentials
  // request, then the manager's own restart; only a drop that none of them explains is judged by
  // how the last connection ended, Disconnected leading to a failover and Connected to a
  // reconnect.
  if (noRetry) {
    log(kLogInfo, QStringLiteral("Not attempting connection failover or re-connect as user disconnected manually or "
                                 "computer going to sleep"));
    lastVPNConnectionStatus_ = VpnState::Disconnected;
  } else if (unansweredRequest) {
    log(kLogInfo, QStringLiteral("isInvalidXAuthCallback - Do Nothing"));
  } else if (bAvoidControllerFailOverForStopAndStartTunnel_) {
    // The manager's own stop-and-restart: the drop is expected, the restart follows.
    bAvoidControllerFailOverForStopAndStartTunnel_ = false;
  } else if (lastVPNConnectionStatus_ == VpnState::Disconnected) {
    log(kLogInfo, QStringLiteral("Attempting connection failover"));
    emit connectionFailoverRequested();
  } else if (lastVPNConnectionStatus_ == VpnState::Connected) {
    log(kLogInfo, QStringLiteral("Attempting re-connect"));
    emit reconnectRequested();
  }
  finish();
}

void VPNService::handleConfigProfileClearMessage(const kova::app::Message &m) {
  log(kLogInfo, QStringLiteral("VPN Service clear profile request"));
  // The policy deletes the saved password while the profile still names its account.
  emit policyMessage(m);
  CleanVPNState();
  // Without a profile the drop handler returns at once, so a Disconnected status arriving after
  // the configurations are removed causes no report and no new attempt.
  kovaConnectionProfile_.reset();
  userDisconnectedVPN_ = false;
  c_.manager->removeAllConfigurations();
}

// Resets what belongs to one session: the timer, start time, statistics and limit flag. The reason
// code, vpnAtomicState_ and the last connection status are left alone, because the handling of a
// drop and of the attempt after it depends on them.
void VPNService::CleanVPNState() {
  log(kLogInfo, QStringLiteral("Cleaning vpn state"));
  if (connectionTimer_) {
    connectionTimer_->stop();
    // deleteLater postpones the deletion to the event loop, so the timer is not destroyed under
    // its own running timeout call. Nulling the pointer lets the next connect create a new one.
    connectionTimer_->deleteLater();
    connectionTimer_ = nullptr;
  }
  connctionStartTime_.reset();
  sessionStats_ = {};
  sessionInfo_ = {};
  maxSessionEnforced_ = false;
  vpnCredentialsRequested_ = false;
}

void VPNService::handleVPNConnectionError(qint64 code) {
  log(kLogInfo, QStringLiteral("Plugin last error - %1").arg(code));
  vpnDisconnectReasonCode_ = code;
}

// ---------------- Replies, statistics and session time ----------------

double VPNService::connectionTime() const {
  // Without a session the time is 0; otherwise it is in seconds with a fraction, so 1500 ms gives
  // 1.5.
  if (!connctionStartTime_)
    return 0;
  return double(connctionStartTime_->msecsTo(now())) / 1000.0;
}

void VPNService::handleIPCResponseFromPacketTunnelProvider(const vd::QVVPNIPCCmd &c) {
  // The command number decides which member of m_ipcdata is read. The tunnel type reply also uses
  // sessionInfo, but goes to setSessionInfo instead of the method that notifies on a change.
  switch (c.m_cmd) {
  case vd::kZarvoVPNPacketStats:
    log(kLogDebug, QStringLiteral("Received IPC kZarvoVPNPacketStats message. Sent - %1   Received - %2")
                       .arg(c.m_ipcdata.sessionStats.sent)
                       .arg(c.m_ipcdata.sessionStats.rcvd));
    updateTunnelSessionStat(c.m_ipcdata.sessionStats);
    break;
  case vd::kZarvoVPNSessionInfo:
    log(kLogDebug, QStringLiteral("Received IPC kZarvoVPNSessionInfo message : AssignedIP  - %1 TunnelMode  - %2")
                       .arg(QString::fromLatin1(vd::fieldText(c.m_ipcdata.sessionInfo.m_internal_ip)))
                       .arg(c.m_ipcdata.sessionInfo.m_mode));
    updateTunnelSessionInfo(c.m_ipcdata.sessionInfo);
    break;
  case vd::kZarvoVPNTunnelType:
    log(kLogDebug,
        QStringLiteral("Received kZarvoVPNTunnelType IPC message. Tunnel Type - %1").arg(c.m_ipcdata.sessionInfo.m_mode));
    setSessionInfo(c.m_ipcdata.sessionInfo);
    break;
  default:
    log(kLogDebug, QStringLiteral("IPC Message Not Handled Type -%1").arg(c.m_cmd));
    break;
  }
}

void VPNService::updateTunnelSessionStat(const vd::QVVPNSessionStats &stats) {
  const bool changed = stats.sent != sessionStats_.sent || stats.rcvd != sessionStats_.rcvd;
  sessionStats_ = stats;
  if (changed)
    delegate_->vpnSessionStatisticsDidUpdate(sessionStats_);
}

void VPNService::updateTunnelSessionInfo(const vd::QVVPNSessionInfo &info) {
  // Compares the raw bytes, so the structure must stay plain data without pointers or owning
  // members. A difference in any byte counts as a change and costs at most one extra notification.
  const bool changed = std::memcmp(&info, &sessionInfo_, sizeof info) != 0;
  sessionInfo_ = info;
  if (changed)
    delegate_->vpnSessionInfoDidUpdate(sessionInfo_);
}

void VPNService::sendDisconnectReasonToService(const QVariantMap &reply) {
  const qint64 code = reply.value(QStringLiteral("code")).toLongLong();
  // Everything is stored before the stop below, because the drop that follows reads the code, the
  // detail and the credentials flag. A reply without these keys stores 0, an empty text and false.
  vpnDisconnectReasonCode_ = code;
  vpnDisconnectDetail_ = reply.value(QStringLiteral("detail")).toString();
  vpnCredentialsRequested_ = reply.value(QStringLiteral("credentialsRequested")).toBool();
  log(kLogInfo, QStringLiteral("\n\n\n============sendDisconnectReasonToService Error Code %1============\n\n\n").arg(code));
  if (code == kErrMSChapV2AuthFailed)
    c_.manager->stopZarvoVPN();
}

// The limit in minutes from the profile's login attributes. Callers treat 0 or less as no limit,
// which is also the answer without a profile.
qint64 VPNService::maxSessionMinutes() const {
  if (!kovaConnectionProfile_)
    return 0;
  return kova::profile::profileTextInteger(
      kovaConnectionProfile_->loginAttributes().value(QStringLiteral("kova_max_timeout")).toString());
}

void VPNService::updateTime() {
  // The limit is enforced on the first tick at or past it, once per session.
  if (connctionStartTime_ && !maxSessionEnforced_ && maxSessionMinutes() > 0)
    handleMaxSessiontimeout();
  // The return comes after the limit check on purpose: the session limit has to hold even while
  // the application wants no updates.
  if (!delegate_->applicationNeedSessionUpdates())
    return;
  if (auto box = kova::platform::StatusMailbox::open()) {
    // Peeks instead of taking, so that any text other than 20 stays in the mailbox for the drop
    // handler. Only 20 is consumed here and turned into a log entry.
    if (auto text = box->peek(); text && QString::fromStdString(*text).trimmed().toLongLong() == 20) {
      box->clear();
      const QVariantMap info = QVError::getMessageInfoDictionaryForStatus(20);
      const QVariant logText = info.value(QString::fromLatin1(kova::kConnectionLogStringKey));
      delegate_->addConnectionLog({{QString::fromLatin1(kova::kConnectionLogStringKey), logText}});
    }
  }
  c_.manager->sendIPCMessageWithIpcMessageType(vd::kZarvoVPNPacketStats);
  c_.manager->sendIPCMessageWithIpcMessageType(vd::kZarvoVPNSessionInfo);
  // These two calls pass on the values held now, on every tick and changed or not. The replies to
  // the requests above are handled by handleIPCResponseFromPacketTunnelProvider, which notifies
  // only on a change.
  delegate_->vpnSessionInfoDidUpdate(sessionInfo_);
  delegate_->vpnSessionStatisticsDidUpdate(sessionStats_);
}

void VPNService::handleMaxSessiontimeout() {
  if (!connctionStartTime_)
    return;
  // Whole minutes, rounded down: with a limit of 2, 119 seconds give 1 and the session goes on,
  // while 120 seconds give 2 and it ends.
  const qint64 minutes = connctionStartTime_->secsTo(now()) / 60;
  const qint64 limit = maxSessionMinutes();
  if (limit <= 0 || minutes < limit || maxSessionEnforced_)
    return;
  maxSessionEnforced_ = true;
  log(kLogInfo, QStringLiteral("Max session time out reached. MaxSessionTimeout - %1 minutes").arg(limit));
  // Marks the drop as intended before the stop, so that it leads to no failover or reconnect. It
  // also keeps the drop handler from taking an empty mailbox as a reason for a failover, so it
  // reaches the code stored last in this method.
  userDisconnectedVPN_ = true;
  delegate_->vpnConnectionMaxSessionTimeoutReached(limit);
  StopConnection();
  handleVPNConnectionError(kErrMaxSessionTimeout);
}

} // namespace kova::control
