/*
 * Decides what follows a failed or dropped VPN connection: try another gateway, reconnect, ask the
 * user for credentials or a certificate, or give up with a banner. Signals from the service start
 * the flows, and the user's answers come back through handleMessage(). The retry count, the list
 * of tried gateways and the vendor data belong to the service and are changed here in place, so
 * one handler sees what an earlier one left. Most paths end in a new connect request to the
 * service; the certificate path checks the cached certificate and then calls the manager itself.
 */
#include "control/policy/connection_policy.h"

#include <QPointer>
#include <QRandomGenerator>

#include "app/bus/message_types.h"
#include "control/policy/config_refresh.h"
#include "control/vpn/vendor_data.h"
#include "profile/model/profile_text.h"
#include "profile/model/string_ciphers.h"
#include "support/common/qv_common_utils.h"
#include "support/log/logger.h"
#include "support/vendordata/vendor_data_keys.h"

namespace kova::control {

namespace msg = kova::app::msg;
namespace vd = kova::vendordata;
using kova::app::Message;
using kova::profile::AuthProfile;
using kova::profile::Controller;

namespace {

constexpr int32_t kModule = 0x2000000;


// Gives "(a, b)" for two gateways and "()" for an empty list, so the log shows plainly when
// nothing has been tried yet.
QString listText(const QList<Controller> &list) {
  QStringList parts;
  for (const auto &c : list)
    parts << c.description();
  return QStringLiteral("(") + parts.join(QStringLiteral(", ")) + QStringLiteral(")");
}

} // namespace

// The service pointer is copied out of the collaborators and is needed by nearly every method. The
// other collaborators used here, such as the keychain, the certificates and the random draw, may
// be absent and are tested before use.
ConnectionPolicy::ConnectionPolicy(Collaborators collaborators, QObject *parent)
    : QObject(parent), c_(std::move(collaborators)), s_(c_.service) {
  Q_ASSERT(s_);
  connect(s_, &VPNService::connectionFailoverRequested, this, &ConnectionPolicy::handleConnectionFailover);
  connect(s_, &VPNService::reconnectRequested, this, &ConnectionPolicy::handleVPNReconnect);
  connect(s_, &VPNService::xauthErrorRaised, this, &ConnectionPolicy::handleXAuthError);
  connect(s_, &VPNService::xauthCallBackErrorRaised, this, &ConnectionPolicy::handleXAuthCallBackError);
  connect(s_, &VPNService::certificateErrorRaised, this, &ConnectionPolicy::handleCertificateError);
  connect(s_, &VPNService::xauthPromptFromProvider, this, &ConnectionPolicy::showxAuthUIAndGetValues);
  connect(s_, &VPNService::certificateConnectRequested, this, &ConnectionPolicy::certStartVPNConnection);
  connect(s_, &VPNService::policyMessage, this, &ConnectionPolicy::handleMessage);
  // This handler starts no reconnect itself; it only tells the user once the attempts are used up.
  // With no maximum in the profile, shouldReconnect() is false as well, but the banner method then
  // shows nothing.
  connect(s_, &VPNService::unexplainedDrop, this, [this] {
    if (!shouldReconnect()) {
      log(kLogInfo, QStringLiteral("VPN disconnected with unknown error and max re-connect attempt reached"));
      displayMaxReconnectAttemptBanner(s_->retryAttempt(), defaultGateway());
    }
  });
}

ConnectionPolicy::~ConnectionPolicy() = default;

void ConnectionPolicy::log(int level, const QString &text) const {
  QVCommonUtils::KovaBridgeDebugPrint(level, kModule, {text});
}

// Takes the messages that answer the prompts raised here. A message of no known type goes to the
// refresh object when there is one and is otherwise dropped.
void ConnectionPolicy::handleMessage(const Message &m) {
  if (m.isSameMessage(msg::kXAuthProcessing)) {
    // The secure item wins over the clear one. An empty clear password counts as no password at
    // all, which matters later because handleXAuthUserNameAndPassword() treats a missing password
    // differently from an empty one.
    std::optional<QString> password = m.secureItem(msg::kPasswordParameter);
    if (!password) {
      const QVariant clear = m.item(msg::kPasswordParameter);
      if (clear.isValid() && !clear.toString().isEmpty())
        password = clear.toString();
    }
    handleXAuthUserNameAndPassword(m.item(msg::kUsernameParameter).toString(), password);
  } else if (m.isSameMessage(msg::kCertificateSelected)) {
    certHandleUserSelectedCert(m);
  } else if (m.isSameMessage(msg::kCertificateUpdate)) {
    handleUpdateVPNConfigurationCertificate(m);
  } else if (m.isSameMessage(msg::kConfigDidClear)) {
    deletePasswordFromKeychain();
  } else if (refresh_) {
    refresh_->handleMessage(m);
  }
}

std::optional<Controller> ConnectionPolicy::defaultGateway() const {
  auto p = profile();
  return p ? p->defaultController() : std::nullopt;
}

// False when there is no profile or no default authentication profile, so callers then fall
// through to the credential prompt.
bool ConnectionPolicy::webSignOn() const {
  auto p = profile();
  auto a = p ? p->defaultAuthProfile() : std::nullopt;
  return a && a->profileType == AuthProfile::kTypeSaml;
}

// Answers 0 when the profile is absent or the attribute is missing, zero or negative. The sign is
// tested before the conversion because -1 as a quint64 would be 18446744073709551615, in effect an
// endless number of reconnects.
quint64 ConnectionPolicy::maxReconnectAttempts() const {
  auto p = profile();
  if (!p)
    return 0;
  const long long n =
      kova::profile::profileTextInteger(p->loginAttributes().value(QStringLiteral("kova_max_reconnect_attempts")).toString());
  return n > 0 ? quint64(n) : 0;
}

// Sends a connect message without a gateway in it, unlike the failover, which names the gateway it
// picked.
void ConnectionPolicy::connectAgain() { s_->requestConnect(Message::messageWithType(msg::kVPNConnect)); }

// ---------------- Failover and reconnect ----------------

void ConnectionPolicy::handleConnectionFailover() {
  // The flag works once: it is cleared here, so it holds back this failover and the next one runs
  // as usual.
  if (s_->avoidControllerFailOverForStopAndStartTunnel()) {
    s_->setAvoidControllerFailOverForStopAndStartTunnel(false);
    log(kLogInfo, QStringLiteral("Avoiding Failover for immediate StopAndStartTunnel"));
    return;
  }
  auto p = profile();
  auto current = defaultGateway();
  if (!p || !current) {
    log(kLogError, QStringLiteral("Error - Default controller is nil. Not performing connection failover"));
    return;
  }
  // This is a reference to the service's own list, so the gateways added here are still known at
  // the next failover. That memory is what ends the chain. With gateways A and B, a failure on A
  // records A and moves to B; a failure on B makes the list (A, B), and 2 >= 2 stops it.
  QList<Controller> &tried = s_->connectionFailoverAttemptedControllers();
  log(kLogInfo, QStringLiteral("Already tried connection failover controllers - %1").arg(listText(tried)));
  log(kLogInfo, QStringLiteral("Current default controller - %1").arg(current->description()));
  // The default gateway is already in the list when it was recorded by an earlier failover, so a
  // repeated request for the same gateway does not start another round.
  if (tried.contains(*current)) {
    log(kLogInfo, QStringLiteral("Default controller present in already tried connection failover controllers. Not "
                                 "performing connection failover"));
    return;
  }
  tried.append(*current);
  log(kLogInfo,
      QStringLiteral("Adding default controller to connection failover list. Controllers list - %1").arg(listText(tried)));
  const QList<Controller> &all = p->controllers();
  // Every gateway equal to a tried one: nothing left (also covers duplicates in the list).
  bool untriedLeft = false;
  // Comparing sizes is not enough when the profile lists a gateway twice. For A, A the tried list
  // holds one entry against two, yet no gateway is left. The random draw below depends on this
  // check, since it would never end without an untried gateway.
  for (const auto &g : all)
    untriedLeft = untriedLeft || !tried.contains(g);
  if (tried.size() >= all.size() || !untriedLeft) {
    log(kLogInfo, QStringLiteral("Tried all controllers. Not performing connection failover"));
    return;
  }
  Controller next;
  // The profile reader keeps the switch among the profile's own attributes.
  const QString balanceKey = QStringLiteral("kova_controllers_load_balance");
  // The profile's general attribute is used when it has text; otherwise the login attributes are
  // asked for the same key.
  const QVariant balance = p->getAttributeForKey(balanceKey).toString().isEmpty() ? p->loginAttributes().value(balanceKey)
                                                                                  : p->getAttributeForKey(balanceKey);
  if (kova::profile::profileValueIsTrue(balance)) {
    log(kLogInfo, QStringLiteral("Load balancing is enabled. Selecting random controller as default"));
    // The draw must give a number below n, because it is used as an index without a further check.
    // The caller may supply its own draw, for instance to make the choice predictable.
    auto draw = [this](quint32 n) {
      return c_.uniform ? c_.uniform(n) : QRandomGenerator::system()->bounded(n);
    };
    quint32 index = draw(quint32(all.size()));
    // Tried gateways are drawn again rather than removed from the list, so the untried ones keep
    // equal chances. With A, B, C and A tried, a draw of 0 is rejected and a draw of 2 picks C.
    while (tried.contains(all[index])) {
      log(kLogInfo, QStringLiteral("Finding next controller"));
      index = draw(quint32(all.size()));
    }
    next = all[index];
    log(kLogInfo, QStringLiteral("Random controller index - %1").arg(index));
    log(kLogInfo, QStringLiteral("Random selected controller - %1").arg(next.description()));
  } else {
    log(kLogInfo, QStringLiteral("Load balancing is not enabled. Selecting next controller"));
    qsizetype position = 0;
    for (qsizetype i = 0; i < all.size(); ++i)
      if (all[i] == *current)
        position = i;
    log(kLogInfo, QStringLiteral("Current connected controller index - %1").arg(position));
    // The remainder wraps the end of the list to its start: with three gateways and the current
    // one at index 2, (2 + 1) % 3 gives 0.
    const qsizetype index = (position + 1) % all.size();
    next = all[index];
    log(kLogInfo, QStringLiteral("next controller index - %1").arg(index));
    log(kLogInfo, QStringLiteral("next selected controller - %1").arg(next.description()));
  }
  // The new default is set before the connect request, since defaultGateway() is read again by the
  // reconnect report, the banner and the next failover, and all of them must name the new gateway.
  p->setDefaultController(next);
  s_->serviceDelegate()->willFailoverTo(next);
  QVariantMap &vendor = s_->mutableVendorData();
  // Empty vendor data stays empty. Elsewhere in this class empty means that nothing has been
  // loaded yet, as in updateXAuthUserName(), and two lone addresses would make it look loaded.
  if (!vendor.isEmpty()) {
    vendor.insert(vendorKey(vd::kServerAddress), next.address);
    vendor.insert(vendorKey(vd::kInternalAddr), next.internal_ip);
  }
  Message m = Message::messageWithType(msg::kVPNConnect);
  m.setItem(msg::kControllerParameter, next.address);
  s_->requestConnect(m);
}

// The count holds attempts already made, so the comparison is strict: with a maximum of 3, counts
// 0, 1 and 2 allow another attempt and 3 does not. A maximum of 0 refuses every attempt.
bool ConnectionPolicy::shouldReconnect() const {
  const quint64 attempts = s_->retryAttempt();
  const quint64 max = maxReconnectAttempts();
  log(kLogInfo, QStringLiteral("Retry Attempted-%1 Max Attempts-%2").arg(attempts).arg(max));
  const bool should = attempts < max;
  log(kLogInfo, QStringLiteral("Should Reconnect - %1").arg(should ? 1 : 0));
  return should;
}

bool ConnectionPolicy::mayPrompt() const {
  // A maximum of 0 (the attribute absent) allows no reconnects, yet the user must be asked.
  return maxReconnectAttempts() == 0 || shouldReconnect();
}

// Shared first step of both kinds of reconnect. True means the caller must now go on, either by
// connecting or by asking for a certificate; false means nothing more is to be done.
bool ConnectionPolicy::beginReconnectAttempt() {
  log(kLogInfo, QStringLiteral("Handling reconnect reqest"));
  if (!shouldReconnect()) {
    log(kLogInfo, QStringLiteral("Max re-connect attempt reached. Not trying re-connect attempt"));
    log(kLogInfo, QStringLiteral("Max re-connect - %1").arg(maxReconnectAttempts()));
    log(kLogInfo, QStringLiteral("Re-connect attempted - %1").arg(s_->retryAttempt()));
    return false;
  }
  // The count goes up before the state is looked at, so a request that finds the VPN already
  // active uses up an attempt too. The delegate therefore gets numbers that start at 1.
  s_->setRetryAttempt(s_->retryAttempt() + 1);
  if (vpnStateActive(status())) {
    log(kLogInfo, QStringLiteral("VPN Status is already connecting or connected state. Not performing re-connect"));
    return false;
  }
  s_->serviceDelegate()->reconnectAttempt(s_->retryAttempt(), maxReconnectAttempts(), defaultGateway());
  log(kLogInfo, QStringLiteral("Starting vpn connection. Attempt Count - %1").arg(s_->retryAttempt()));
  return true;
}

void ConnectionPolicy::handleVPNReconnect() {
  if (beginReconnectAttempt()) {
    connectAgain();
  }
}

void ConnectionPolicy::handleVPNCertificateReconnect() {
  if (beginReconnectAttempt()) {
    // The connection starts when the user picks a certificate.
    certSendCertificateListToUI();
  }
}

// Forgets the failing certificate and then asks for another. shouldReconnect() only looks at the
// count here; beginReconnectAttempt() raises it later, so one certificate error costs one attempt.
// A profile without a maximum goes straight to exhausted().
void ConnectionPolicy::handleCertificateError() {
  log(kLogInfo, QStringLiteral("Handling certificate error"));
  if (shouldReconnect()) {
    certSetCertificateReference(std::nullopt);
    handleVPNCertificateReconnect();
    return;
  }
  exhausted();
}

// Common end of the paths that may neither retry nor prompt. It records the disconnected state
// before the banner is considered, so the state is set even when no banner is shown.
void ConnectionPolicy::exhausted() {
  s_->setLastVPNConnectionStatus(VpnState::Disconnected);
  displayMaxReconnectAttemptBanner(s_->retryAttempt(), defaultGateway());
}

// Checks the limit again, so callers may call it freely: a profile without a maximum, or a count
// still below it, shows nothing.
void ConnectionPolicy::displayMaxReconnectAttemptBanner(quint64 attempts, const std::optional<Controller> &gateway) {
  const quint64 max = maxReconnectAttempts();
  log(kLogInfo, QStringLiteral("maxReconnectCount - %1").arg(max));
  if (max > 0 && attempts >= max)
    s_->serviceDelegate()->vpnDisconnectedMaxReconnectAttempted(c_.serviceName, attempts, gateway);
}

// ---------------- Credential and web sign-on prompts ----------------

void ConnectionPolicy::prompt(int type, const QVariantMap &extra) {
  // The type travels twice, as an argument and inside the map. The keys set here are written after
  // the caller's, so they replace any of the same name in `extra`.
  QVariantMap input = extra;
  input.insert(keyInputAttributeXauthType, type);
  if (type == kPromptCredentials || type == kPromptWebSignOn) {
    auto p = profile();
    input.insert(keyInputAttributeUsername, p ? p->userName() : QString());
    if (input.value(keyInputAttributeUsername).isNull())
      input.insert(keyInputAttributeUsername, QString(""));
  }
  s_->serviceDelegate()->vpnNeedXauthInput(type, input);
}

// Chooses in a fixed order: web sign-on first, then a reconnect with saved credentials, then a
// prompt. Web sign-on is shown without looking at the retry count, while the credential prompts
// must pass mayPrompt().
void ConnectionPolicy::handleXAuthError() {
  auto p = profile();
  auto a = p ? p->defaultAuthProfile() : std::nullopt;
  log(kLogInfo, QStringLiteral("handleXAuthError Message - %1").arg(a ? a->profileType : -1));
  if (webSignOn()) {
    showSAMLAuthPage();
    return;
  }
  if (p && p->isSavePasswordEnabled()) {
    const QVariantMap &vendor = s_->vendorData();
    const bool haveUser = !vendor.value(vendorKey(vd::kXAuthUserName)).toString().isEmpty();
    const bool havePassword = !vendor.value(vendorKey(vd::kXAuthPassword)).toString().isEmpty();
    // A silent reconnect needs both the user name and the password. Vendor data that is wholly
    // empty also reconnects without a prompt; data that holds only one of the two leads to the
    // credential page.
    if (vendor.isEmpty() || (haveUser && havePassword)) {
      connectAgain();
      return;
    }
    log(kLogInfo, QStringLiteral("SavePassword is enbled but username and/or password is nil"));
    displayXAuthPage();
    return;
  }
  if (mayPrompt())
    prompt(kPromptCredentials);
  else
    exhausted();
}

void ConnectionPolicy::showxAuthUIAndGetValues(const QString &text, quint64 run) {
  log(kLogInfo, QStringLiteral("PshowxAuthUIAndGetValues Message - %1").arg(text));
  // The flag and the run number are kept until the user answers. They tell
  // handleXAuthUserNameAndPassword() that a provider is waiting and which of its runs asked.
  s_->setXauthCallBackFromProvider(true);
  promptRun_ = run;
  handleXAuthErrorForInputMessage(text);
}

void ConnectionPolicy::handleXAuthErrorForInputMessage(const QString &text) {
  if (webSignOn()) {
    showSAMLAuthPage();
    return;
  }
  if (mayPrompt())
    prompt(kPromptCredentials, {{keyInputAttributeXAuthMessage, text}});
  else
    exhausted();
}

void ConnectionPolicy::displayXAuthPage() {
  if (!mayPrompt()) {
    exhausted();
    return;
  }
  prompt(kPromptCredentials);
}

void ConnectionPolicy::showSAMLAuthPage() {
  auto p = profile();
  auto gw = defaultGateway();
  auto a = p ? p->defaultAuthProfile() : std::nullopt;
  prompt(kPromptWebSignOn, {{keyAddressName, gw ? gw->address : QString()},
                            {keySAMLAuthProfileName, a ? a->name : QString()},
                            {keyIsCreatingConnection, QStringLiteral("1")}});
}

void ConnectionPolicy::handleXAuthCallBackError() { connectAgain(); }

// Handles two situations. If the provider asked, the encrypted answer goes to that run or into a
// new connection; otherwise the credentials are stored and a connect is started. Saving the
// password comes last and is shared by both, except where a missing or unencryptable password
// ended the provider branch early.
void ConnectionPolicy::handleXAuthUserNameAndPassword(const QString &user, const std::optional<QString> &password) {
  auto p = profile();
  std::optional<QString> protectedPassword;
  if (s_->isXauthCallBackFromProvider()) {
    log(kLogInfo, QStringLiteral("handleXAuthUserNameAndPassword isXauthCallBackFromProvider = TRUE"));
    // Leaves before the flag and the run number are cleared, so a later answer that has a password
    // is still handled as the provider's.
    if (!password) {
      log(kLogInfo, QStringLiteral("handleXAuthUserNameAndPassword password = nil"));
      return;
    }
    protectedPassword = kova::profile::AESEncryptedString(*password);
    if (!protectedPassword || protectedPassword->isEmpty()) {
      log(kLogError, QStringLiteral("handleXAuthUserNameAndPassword encryptedPassword = nil"));
      return;
    }
    ZarvoVPNManager *m = s_->manager();
    // The answer goes to the provider only while the start that asked is still connecting; it
    // never reaches a newer provider run. Otherwise it is kept for a new connection.
    if (status() == VpnState::Connecting && promptRun_ && *promptRun_ == m->providerRun()) {
      log(kLogInfo, QStringLiteral("handleXAuthUserNameAndPassword VPNConfigurationStatusConnecting"));
      QMap<QString, QString> input;
      input.insert(vendorKey(vd::kXAuthUserName), user);
      input.insert(vendorKey(vd::kXAuthPassword), *protectedPassword);
      m->sendXAuthValuesWithXAuthInput(input);
      s_->setXauthCallBackFromProvider(false);
      promptRun_.reset();
    } else {
      // Example: the prompt came from run 4 and the manager is now at run 5. The answer is put
      // into the vendor data and a fresh connect is requested. The flag is cleared first, so the
      // next answer is not taken for this old prompt.
      log(kLogInfo, QStringLiteral("handleXAuthUserNameAndPassword not VPNConfigurationStatusConnecting"));
      QVariantMap &vendor = s_->mutableVendorData();
      if (vendor.isEmpty()) {
        log(kLogError, QStringLiteral("handleXAuthUserNameAndPassword vpnData_ NULL"));
      } else {
        vendor.insert(vendorKey(vd::kXAuthUserName), user);
        vendor.insert(vendorKey(vd::kXAuthPassword), *protectedPassword);
      }
      s_->setXauthCallBackFromProvider(false);
      promptRun_.reset();
      connectAgain();
    }
  } else {
    log(kLogInfo, QStringLiteral("handleXAuthUserNameAndPassword isXauthCallBackFromProvider = FALSE"));
    // Must be read before updateXAuthUserName(), which may write a password itself; read
    // afterwards, a first sign-in would look like the replacement of a refused one and cost a
    // reconnect attempt.
    const bool hadPassword = s_->vendorData().contains(vendorKey(vd::kXAuthPassword));
    s_->manager()->setXAuthFromAuthPage(password.value_or(QString()));
    updateXAuthUserName(user, password.value_or(QString()));
    if (password)
      protectedPassword = kova::profile::AESEncryptedString(*password);
    // Replacing refused credentials counts as a reconnect only where the profile sets a maximum;
    // without one the reconnect would be refused and the user's answer lost.
    if (hadPassword && maxReconnectAttempts() > 0)
      handleVPNReconnect();
    else
      connectAgain();
  }
  // An encrypted password exists only if a password was given, which is why `password` can be read
  // below without another test.
  if (p && p->isSavePasswordEnabled() && protectedPassword && !protectedPassword->isEmpty()) {
    log(kLogInfo, QStringLiteral("handleXAuthUserNameAndPassword Save password to Keychain"));
    QString error;
    // The account falls back to a default name when the profile has no user name.
    // deletePasswordFromKeychain() builds it the same way, and the two must stay alike or a saved
    // password could not be found for removal.
    const QString account = p->userName().isEmpty() ? QString::fromLatin1(kova::profile::kDefaultAccount) : p->userName();
    // With no keychain the save counts as failed and the logged error is empty. A failure does not
    // stop the method: the profile and the vendor data still take the password for this session.
    if (!c_.keychain ||
        !c_.keychain->save(QString::fromLatin1(kova::profile::kSavedPasswordService), account, *protectedPassword, &error))
      log(kLogError, QStringLiteral("Failed to Save password in the Keychain Error - %1").arg(error));
    p->setPassword(*password);
    if (!s_->vendorData().isEmpty())
      s_->mutableVendorData().insert(vendorKey(vd::kXAuthPassword), *protectedPassword);
  }
}

void ConnectionPolicy::updateXAuthUserName(const QString &user, const QString &password) {
  // Null and empty differ here. A null password means none was given and changes nothing; an empty
  // but non-null one goes on to be encrypted and stored in the vendor data, though not in the
  // profile.
  if (user.isNull() || password.isNull())
    return;
  QVariantMap &vendor = s_->mutableVendorData();
  if (vendor.isEmpty()) {
    log(kLogError, QStringLiteral("Failed to save xauth details. vpndata is NULL."));
    log(kLogInfo, QStringLiteral("Creating vpndata from VPN config"));
    auto saved = s_->manager()->getVendorDataForAdaptor();
    if (!saved) {
      log(kLogError, QStringLiteral("Failed to allocate vendor data"));
      return;
    }
    // `vendor` is a reference, so this fills the service's own vendor data from the saved
    // configuration. Without it the user name and password would be the only entries.
    vendor = *saved;
  }
  vendor.insert(vendorKey(vd::kXAuthUserName), user);
  auto protectedPassword = kova::profile::AESEncryptedString(password);
  if (!protectedPassword || protectedPassword->isEmpty()) {
    log(kLogError, QStringLiteral("Failed to encrypt user password"));
    return;
  }
  vendor.insert(vendorKey(vd::kXAuthPassword), *protectedPassword);
  auto p = profile();
  if (p && p->isSavePasswordEnabled()) {
    log(kLogInfo, QStringLiteral("Save password is enabled. Updating kova profile"));
    p->setUserName(user);
    if (!password.isEmpty())
      p->setPassword(password);
    else
      log(kLogInfo, QStringLiteral("Can't save xauth password. Empty password."));
  }
}

// The profile is read for the account name only; the password held in the profile and in the
// vendor data is left as it is.
void ConnectionPolicy::deletePasswordFromKeychain() {
  auto p = profile();
  const QString user = p ? p->userName() : QString();
  const QString account = user.isEmpty() ? QString::fromLatin1(kova::profile::kDefaultAccount) : user;
  QString error;
  if (c_.keychain && c_.keychain->remove(QString::fromLatin1(kova::profile::kSavedPasswordService), account, &error)) {
    log(kLogInfo, QStringLiteral("Sucessfully deleted from keychain"));
  } else {
    log(kLogError, QStringLiteral("Error While Deleteing the Password from keychain"));
    log(kLogError, QStringLiteral("Error %1").arg(error));
  }
}

// ---------------- Certificates ----------------

void ConnectionPolicy::certSendCertificateListToUI() {
  s_->serviceDelegate()->vpnNeedXauthInput(kPromptCertificate, {{keyInputAttributeXauthType, kPromptCertificate}});
}

// Runs its checks in order: a cached certificate, the extra password, the identity in the
// keychain, validity, and the PIN. The first that fails ends this attempt, usually with a prompt,
// and the user's answer starts a new one.
void ConnectionPolicy::certStartVPNConnection() {
  log(kLogInfo, QStringLiteral("checking local certificate"));
  ZarvoVPNManager *m = s_->manager();
  const auto der = m->getLocalCertificateForAdaptor();
  if (!der || der->isEmpty()) {
    log(kLogInfo, QStringLiteral("There is no cached certificate, asking to user"));
    certSendCertificateListToUI();
    return;
  }
  auto p = profile();
  const QVariantMap &vendor = s_->vendorData();
  // Version 1 with a certificate also needs a password here. It is asked for only when the profile
  // does not save passwords and the vendor data has none; once the answer is stored there, the
  // next pass gets beyond this point.
  if (ikeVersion(vendor) == 1 && p && !p->isSavePasswordEnabled() &&
      vendor.value(vendorKey(vd::kXAuthPassword)).toString().isEmpty()) {
    log(kLogInfo, QStringLiteral("Detected IKEV1 Certificate connection and save password is disabled. Asking Xauth "
                                 "Password"));
    handleXAuthError();
    return;
  }
  log(kLogInfo, QStringLiteral("Cached certificate present in VPN config, Checking keychain for identity ref"));
  auto identity = c_.certificates ? c_.certificates->identityForCertificate(*der) : std::nullopt;
  // The failure is reported first and the list is shown after it, so the user learns why a new
  // choice is needed. A missing certificates collaborator ends here as well.
  if (!identity) {
    log(kLogError, QStringLiteral("User selected certificate not found in keychain"));
    s_->serviceDelegate()->vpnFailedToStartConnection(kPromptCertificate, QVError::errorWithCode(-25));
    certSendCertificateListToUI();
    return;
  }
  const QByteArray cert = identity->value(keyCertificateRef).toByteArray();
  std::optional<kova::Error> error;
  // An empty certificate is passed as no value and gets the same error code, -9, as an expired
  // one.
  if (!isValidCertificate(cert.isEmpty() ? std::nullopt : std::optional(cert), &error)) {
    log(kLogError, QStringLiteral("Invalid certificate. Error - %1").arg(error ? error->localizedDescription() : QString()));
    s_->serviceDelegate()->vpnFailedToStartConnection(kPromptCertificate, error);
    certSendCertificateListToUI();
    return;
  }
  if (!pinStepAllowsConnect(*identity, cert))
    return;
  handleCertificateConnect();
}

// True means connect now. False covers both a blocked card and a PIN page that is open; in the
// second case the connect follows later from the callback, so the caller must not start one too.
bool ConnectionPolicy::pinStepAllowsConnect(const QVariantMap &identity, const QByteArray &certificate) {
  if (!c_.certificates || !c_.certificates->needsPinEntry(certificate))
    return true;
  if (c_.certificates->isPinBlocked(certificate)) {
    log(kLogError, QStringLiteral("The smart card's PIN is blocked; not connecting"));
    // The certificate's code; what is wrong with the card is the detail line.
    std::optional<kova::Error> error = QVError::errorWithCode(-9);
    if (error)
      error->userInfo.insert(QString::fromLatin1(kova::kLocalizedFailureReasonKey),
                             tr("The smart card's PIN is blocked: contact your network administrator to unblock the card."));
    s_->serviceDelegate()->vpnFailedToStartConnection(kPromptCertificate, error);
    return false;
  }
  log(kLogInfo, QStringLiteral("Asking the smart card's PIN before connecting"));
  // The page may outlive this object, so the callback holds a guarded pointer, which turns null
  // when the policy is destroyed, instead of a bare `this`.
  QPointer<ConnectionPolicy> self(this);
  // The page calls back only after a verified PIN was saved; a cancel leaves the connect undone.
  s_->serviceDelegate()->vpnNeedPinEntry(identity, [self] {
    if (self)
      self->handleCertificateConnect();
  });
  return false;
}

// `errorOut` may be null when the caller needs only the answer. It is written on failure alone, so
// it keeps its old value when the certificate passes.
bool ConnectionPolicy::isValidCertificate(const std::optional<QByteArray> &der, std::optional<kova::Error> *errorOut) const {
  if (!der || der->isEmpty()) {
    log(kLogError, QStringLiteral("NULL certificate to evaluate"));
    if (errorOut)
      *errorOut = QVError::errorWithCode(-9);
    return false;
  }
  if (c_.certificates && c_.certificates->isExpired(*der)) {
    if (errorOut)
      *errorOut = QVError::errorWithCode(-9);
    return false;
  }
  return true;
}

// Reached directly when no PIN is needed, or from the PIN page's callback. The vendor data is read
// at this moment, so changes made while the page was open are included.
void ConnectionPolicy::handleCertificateConnect() {
  log(kLogInfo, QStringLiteral("Starting certificate based VPN connection"));
  log(kLogInfo, QStringLiteral("Vendor Data in VPN Configuration"));
  log(kLogInfo, vendorDataLogText(s_->vendorData()));
  s_->manager()->connectZarvoVPNWithVendorDict(s_->vendorData());
}

// A usable choice is stored and a connect requested. Otherwise the error is reported and
// handleCertificateError() offers the list again, which counts as a reconnect attempt and so ends
// at the profile's maximum.
void ConnectionPolicy::certHandleUserSelectedCert(const Message &m) {
  const QVariant item = m.item(msg::kCertificateSelectedItem);
  if (updateVPNConfigurationCertificate(item.isValid() ? std::optional(item.toMap()) : std::nullopt)) {
    connectAgain();
    return;
  }
  s_->serviceDelegate()->vpnFailedToStartConnection(s_->vpnAuthenticationType(), QVError::errorWithCode(-9));
  log(kLogError, QStringLiteral("Incorrect Cerificate - Showing Certificates UI"));
  handleCertificateError();
}

// The argument is not used: each call clears the reference. The constant false tells those who
// pass it on that no certificate is now set.
bool ConnectionPolicy::certSetCertificateReference(const std::optional<QByteArray> &) {
  // The failing certificate is forgotten, so the next connect asks for a choice again.
  s_->manager()->setCertificateIdentityRef(std::nullopt);
  return false;
}

// No map at all clears the stored certificate, while a map with a missing or empty certificate
// leaves the stored one untouched. All three answer false; only a non-empty certificate is stored
// and answers true.
bool ConnectionPolicy::updateVPNConfigurationCertificate(const std::optional<QVariantMap> &info) {
  if (!info)
    return certSetCertificateReference(std::nullopt);
  const QVariant ref = info->value(keyCertificateRef);
  if (!ref.isValid()) {
    log(kLogError, QStringLiteral("Failed to update vpn configuration certificate. Null certificate provided"));
    return false;
  }
  const QByteArray der = ref.toByteArray();
  if (der.isEmpty()) {
    log(kLogError, QStringLiteral("Failed to update vpn configuration certificate. Failed to copy certificate data"));
    return false;
  }
  s_->manager()->setCertificateIdentityRef(der);
  return true;
}

// Unlike certHandleUserSelectedCert(), this neither connects nor prompts. Success is silent, and a
// failure reaches the delegate as an error built here with its own domain and code.
void ConnectionPolicy::handleUpdateVPNConfigurationCertificate(const Message &m) {
  const QVariant item = m.item(msg::kCertificateUpdateItem);
  if (updateVPNConfigurationCertificate(item.isValid() ? std::optional(item.toMap()) : std::nullopt))
    return;
  kova::Error e;
  e.domain = QStringLiteral("KovaErrorDomainVPN");
  e.code = 10003;
  e.userInfo.insert(QStringLiteral("NSLocalizedDescription"),
                    QStringLiteral("Failed to update VPN configuration with provided certificate"));
  s_->serviceDelegate()->vpnOperationFailedWithError(e);
}

} // namespace kova::control
