/*
 * Refreshes the connection profile, from the gateway or from a refresh file, and reacts to changes
 * of the detected network. A gateway refresh downloads on a pool thread and returns to the
 * application's thread, where the profile is merged, stored and reported to the service's
 * delegate. running_ admits one download at a time, and generation_ tells its result from that of
 * an abandoned one. A successful download also leaves a flag on the service, and the next drop of
 * the tunnel uses it to reconfigure.
 */
#include "control/policy/config_refresh.h"

#include <QCoreApplication>
#include <QPointer>

#include <atomic>

#include "app/bus/message_types.h"
#include "platform/core/pool_task.h"
#include "profile/gateway/download_config.h"
#include "profile/gateway/url_session_manager.h"
#include "profile/model/kova_profile_manager.h"
#include "profile/model/ppk_xml_helper.h"
#include "profile/model/profile_text.h"
#include "support/common/qv_common_utils.h"
#include "support/log/logger.h"

namespace kova::control {

namespace msg = kova::app::msg;
using kova::profile::KovaProfile;

namespace {

constexpr int32_t kModule = 0x2000000;

// The numbers are those handleNetworkStatusBroadcastMessage() switches on; any other gives an
// empty text for the log.
const char *networkName(int type) {
  switch (type) {
  case 0: return "Unknown";
  case 1: return "Trusted";
  case 2: return "Untrusted";
  case 3: return "CaptivePortal";
  case 4: return "DetectionInProgress";
  default: return "";
  }
}

// Default download, run on a pool thread, so it works only on its arguments. The result holds
// either data or an error, and finishDownload() relies on that.
ConfigRefresh::DownloadResult gatewayDownload(const kova::profile::Controller &gateway,
                                              const std::optional<kova::profile::AuthProfile> &auth) {
  kova::profile::QVDownloadConfig d(gateway, auth, QString(), QString());
  kova::profile::GatewayError error;
  error.code = 0;
  auto data = d.downloadConfigFromInternalIP(30.0, &error, QString::fromLatin1(kConfigRefreshTask));
  ConfigRefresh::DownloadResult r;
  if (data)
    r.data = *data;
  else
    r.error = error;
  return r;
}

} // namespace

// Fills in only the collaborators the caller left empty. The status provider is installed only
// together with the default download, since a supplied one may not use the URL session at all.
ConfigRefresh::ConfigRefresh(Collaborators collaborators, QObject *parent)
    : QObject(parent), c_(std::move(collaborators)), s_(c_.service) {
  Q_ASSERT(s_);
  if (!c_.download) {
    c_.download = gatewayDownload;
    // The URL session refuses the refresh task unless the tunnel is up; it asks on its worker
    // thread, so it reads a copy of the status kept here on the service's thread.
    auto status = std::make_shared<std::atomic<VpnState>>(s_->manager()->vpnStatus());
    // Both lambdas share ownership of the status value, so the provider never reads through this
    // object.
    connect(s_->manager(), &ZarvoVPNManager::vpnStatusUpdated, this,
            [status](VpnState now) { status->store(now); });
    kova::profile::URLSessionManager::sharedInstance().setVpnStatusProvider([status] { return status->load(); });
    ownsStatusProvider_ = true;
  }
  if (!c_.cancelDownload)
    c_.cancelDownload = [] {
      // Must name the same task as gatewayDownload(), or the cancel would not find the request.
      kova::profile::URLSessionManager::sharedInstance().cancelDataTask(QString::fromLatin1(kConfigRefreshTask));
    };
  if (!c_.readRefreshFile)
    c_.readRefreshFile = [] { return kova::profile::ProfileRefreshXMLHelper().initializeProfileRefreshXML(); };
  connect(s_, &VPNService::configRefreshRequested, this, &ConfigRefresh::configRefresh);
  connect(s_, &VPNService::tunnelDropped, this, &ConfigRefresh::tunnelDropped);
}

ConfigRefresh::~ConfigRefresh() {
  // The provider sits in a shared instance, so it is removed only if this object installed it.
  if (ownsStatusProvider_)
    kova::profile::URLSessionManager::sharedInstance().setVpnStatusProvider(nullptr);
}

void ConfigRefresh::log(int level, const QString &text) const {
  QVCommonUtils::KovaBridgeDebugPrint(level, kModule, {text});
}

void ConfigRefresh::handleMessage(const kova::app::Message &m) {
  if (m.isSameMessage(msg::kNTNetwrokStatus))
    handleNetworkStatusBroadcastMessage();
  else if (m.isSameMessage(msg::kConfigDidRefreshWithXML))
    handleProfileRefreshWithXML();
  else if (m.isSameMessage(msg::kConfigDidRefreshFromServer))
    configRefresh();
}

// Starts one download and returns at once; the outcome arrives in finishDownload(). The default
// controller and authentication profile are read here, before the worker starts, so the worker
// needs no access to the service.
void ConfigRefresh::configRefresh() {
  s_->serviceDelegate()->vpnConfigRefreshStarted();
  log(kLogInfo, QStringLiteral("Refresh Profile from server"));
  if (running_) {
    log(kLogInfo, QStringLiteral("Config refresh is already in progress. Ignoring"));
    return;
  }
  // Cleared first, so that a tunnel drop during the download cancels it instead of applying the
  // result of an earlier one.
  s_->setConfigDownloadSuccessful(false);
  auto profile = s_->kovaConnectionProfile();
  auto gateway = profile ? profile->defaultController() : std::nullopt;
  if (!gateway) {
    log(kLogError, QStringLiteral("Error - Default controller is nil. Not performing configRefresh"));
    s_->serviceDelegate()->vpnConfigRefreshDidFail(std::nullopt);
    return;
  }
  running_ = true;
  // The number travels with the download; its result counts only while no later refresh or tunnel
  // drop has raised the counter.
  const quint64 generation = ++generation_;
  // The worker only carries this pointer along. It is tested back on the application's thread, and
  // the call is queued on qApp because this object may be gone by then.
  QPointer<ConfigRefresh> self(this);
  Download download = c_.download;
  auto auth = profile->defaultAuthProfile();
  kova::platform::startOnSharedPool([self, generation, download, g = *gateway, auth] {
    DownloadResult r = download(g, auth);
    // Back to the service's thread for the merge and the reports.
    QMetaObject::invokeMethod(
        qApp, [self, generation, r] {
          if (self)
            self->finishDownload(generation, r);
        },
        Qt::QueuedConnection);
  });
}

// Ends the running refresh. A result of an abandoned generation returns before running_ is
// touched, since that flag may by now belong to a newer download.
void ConfigRefresh::finishDownload(quint64 generation, const DownloadResult &r) {
  if (generation != generation_)
    return;
  running_ = false;
  // Asked for again, because the service's profile may have been replaced or removed during the
  // download.
  auto profile = s_->kovaConnectionProfile();
  std::optional<kova::Error> error;
  if (r.error && r.error->code == kova::profile::kURLErrorCancelled) {
    // A cancelled refresh changes nothing and is not reported as a success.
    log(kLogInfo, QStringLiteral("Config download operation cancelled. Error - %1").arg(r.error->localizedDescription()));
    emit refreshFinished();
    return;
  }
  if (r.error || !r.data) {
    log(kLogError, QStringLiteral("Config download failed. Error - %1")
                       .arg(r.error ? r.error->localizedDescription() : QString()));
    // The delegate gets this general code; the cause of the failed download goes only to the log.
    error = QVError::errorWithCode(-5);
  } else if (!profile) {
    error = QVError::errorWithCode(-20);
  } else {
    KovaProfile refreshed = KovaProfile::fromConfigData(*r.data);
    if (refreshed.isInititalized()) {
      // This copy must be taken before the merge: it is both the state to go back to if saving
      // fails and the old side of the comparison.
      const KovaProfile before = *profile;
      profile->syncWithInternalProfile(refreshed);
      error = storeRefreshed(profile, before);
      // The comparison and its announcements follow only a refresh reported as manual; without
      // that callback it counts as not manual.
      if (!error && c_.isManualRefresh && c_.isManualRefresh())
        checkIfConfigIschanged(before, refreshed);
    } else {
      log(kLogError, QStringLiteral("Failed to create Kova profile from config data"));
      error = !refreshed.error().isNull() ? std::optional<kova::Error>(refreshed.error().toError())
                                          : QVError::errorWithCode(-20);
    }
  }
  if (error) {
    log(kLogError, QStringLiteral("Failed to download internal kova profile. Error - %1").arg(error->localizedDescription()));
    s_->serviceDelegate()->vpnConfigRefreshDidFail(error);
  } else {
    // Kept on the service until the tunnel drops, when tunnelDropped() reconfigures with the
    // merged profile.
    s_->setConfigDownloadSuccessful(true);
    s_->serviceDelegate()->vpnConfigRefreshDidSuccess(profile);
  }
  emit refreshFinished();
}

// Returns nothing on success, which includes having no store: the refreshed profile then lives in
// memory only. On failure the profile is set back to the earlier copy in place, so every holder of
// the pointer sees the old content again.
std::optional<kova::Error> ConfigRefresh::storeRefreshed(const kova::profile::KovaProfilePtr &profile,
                                                         const KovaProfile &before) {
  if (!c_.store)
    return std::nullopt;
  c_.store->setDefaultProfile(profile);
  if (c_.store->saveProfilesToConfigStore())
    return std::nullopt;
  // Memory keeps what the disk holds: the refreshed profile was not stored.
  *profile = before;
  const QString why = c_.store->lastSaveError();
  log(kLogError, QStringLiteral("Failed to save the refreshed kova profile. Error - %1").arg(why));
  auto error = QVError::errorWithCode(-4);
  // The store's own reason is attached for whoever shows the error.
  if (error && !why.isEmpty())
    error->userInfo.insert(QString::fromLatin1(kova::kLocalizedFailureReasonKey), why);
  return error;
}

// A finished refresh waits for this moment to be applied; an unfinished one is abandoned.
void ConfigRefresh::tunnelDropped() {
  if (s_->configDownloadSuccessful()) {
    applyInternalIPDownloadConfig();
  } else if (running_) {
    // The running download ends as cancelled: no report, the profile unchanged. Its result is
    // ignored whenever it comes back (also one still waiting before its request, which the
    // cancel cannot reach and which would fail for want of a tunnel).
    c_.cancelDownload();
    // A download started as generation 4 finds 5 when it comes back and is dropped, so a new
    // refresh can start at once.
    ++generation_;
    running_ = false;
    emit refreshFinished();
  }
}

// The flag is cleared after a failure too, so the same download is not applied again at the next
// drop.
void ConfigRefresh::applyInternalIPDownloadConfig() {
  if (s_->reconfigure())
    s_->serviceDelegate()->vpnConfigRefreshDidSuccess(s_->kovaConnectionProfile());
  else
    s_->serviceDelegate()->vpnConfigRefreshDidFail(QVError::errorWithCode(-7));
  s_->setConfigDownloadSuccessful(false);
}

// Works like the gateway refresh but in one go on the calling thread: read, parse, merge, store,
// compare. It touches neither running_ nor the generation, and reports through the delegate's
// separate XML calls.
void ConfigRefresh::handleProfileRefreshWithXML() {
  log(kLogInfo, QStringLiteral("Refresh Profile from xml"));
  const QByteArray data = c_.readRefreshFile();
  if (data.isEmpty()) {
    log(kLogError, QStringLiteral("Failed to refresh profile from xml"));
    s_->serviceDelegate()->vpnConfigRefreshWithXMLDidFail(QVError::errorWithCode(-35));
    return;
  }
  auto profile = s_->kovaConnectionProfile();
  KovaProfile refreshed = KovaProfile::fromConfigData(data);
  std::optional<kova::Error> error;
  if (!refreshed.isInititalized()) {
    log(kLogError, QStringLiteral("Failed to create Kova profile from xml data"));
    error = !refreshed.error().isNull() ? std::optional<kova::Error>(refreshed.error().toError())
                                        : QVError::errorWithCode(-20);
  } else if (profile) {
    const KovaProfile before = *profile;
    profile->syncWithInternalProfile(refreshed);
    error = storeRefreshed(profile, before);
    // Compared after each successful store, with no question whether the refresh was manual.
    if (!error)
      checkIfConfigIschanged(before, refreshed);
  }
  if (error) {
    log(kLogError, QStringLiteral("Failed to parse internal kova profile. Error - %1").arg(error->localizedDescription()));
    s_->serviceDelegate()->vpnConfigRefreshWithXMLDidFail(error);
  } else {
    s_->serviceDelegate()->vpnConfigRefreshWithXMLDidSuccess(profile);
  }
}

// Compares the profile before the merge with the one received, not with the merged result. Both
// pass through the same filter, so the keys it removes cannot make an unchanged profile look
// changed.
void ConfigRefresh::checkIfConfigIschanged(const KovaProfile &current, const KovaProfile &refreshed) {
  using kova::profile::KovaProfileManager;
  const auto a = KovaProfileManager::removeRegularyChangingKeysFromProfile(current);
  const auto b = KovaProfileManager::removeRegularyChangingKeysFromProfile(refreshed);
  const bool changed = QVCommonUtils::compareIfTwoDictsAreDifferent(a ? QVariant(*a) : QVariant(),
                                                                    b ? QVariant(*b) : QVariant());
  // The connection log gets status 19 for a changed profile and 17 for an unchanged one. The
  // completion is announced in both cases, after the update notice if there is one.
  s_->sendStatusToConnectionLog(changed ? 19 : 17);
  auto *d = s_->serviceDelegate();
  if (changed)
    d->announce(QStringLiteral("Profile updated"));
  d->announce(QStringLiteral("Profile refresh completed"));
}

// Without a network collaborator the type counts as 0 (unknown), which only logs.
void ConfigRefresh::handleNetworkStatusBroadcastMessage() {
  const int type = c_.network ? c_.network->networkType() : 0;
  log(kLogInfo, QStringLiteral("Handling network status - %1").arg(QLatin1String(networkName(type))));
  const VpnState status = s_->manager()->vpnStatus();
  switch (type) {
  case 0:
    if (status == VpnState::Connected)
      log(kLogInfo, QStringLiteral("Kova is already connected externally. Preparing UI to update"));
    break;
  // On an untrusted network the profile is refreshed from the file before the auto-login value is
  // read, so a changed setting already counts. A failed refresh does not prevent the login; the
  // profile in memory then decides. A disconnect by the user or a coming sleep rules out both
  // steps.
  case 2: {
    log(kLogInfo, QStringLiteral("Current VPN Connection Status - %1").arg(vpnStateName(status)));
    const bool userDisconnected = s_->isDisconnectedByUser();
    const bool sleeping = s_->computerWillSleep();
    if (!userDisconnected && !sleeping) {
      handleProfileRefreshWithXML();
      auto profile = s_->kovaConnectionProfile();
      if (profile && kova::profile::profileValueIsTrue(profile->loginAttributes().value(QStringLiteral("kova_auto_login"))))
        s_->requestConnect(kova::app::Message::messageWithType(msg::kVPNConnect));
      else
        log(kLogInfo, QStringLiteral("Not performing auto-login. Auto login is not enabled in profile"));
    } else {
      log(kLogInfo, QStringLiteral("Not performing auto-login. Both flag should be disabled. userDisconnectFlag - %1   "
                                   "computerWillSleepFlag - %2")
                        .arg(userDisconnected ? 1 : 0)
                        .arg(sleeping ? 1 : 0));
    }
    break;
  }
  // An attempt still under way is stopped at a captive portal; an established connection is left
  // alone.
  case 3:
    log(kLogInfo, QStringLiteral("Captive portal detected"));
    if (status == VpnState::Connected)
      log(kLogInfo, QStringLiteral("Not stopping vpn connection as it's in connected state"));
    else
      s_->stopConnection();
    break;
  // Trusted networks and a detection in progress need no action here.
  default:
    break;
  }
}

} // namespace kova::control
