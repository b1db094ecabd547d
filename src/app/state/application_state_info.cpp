/*
 * Answers questions about the application's state by reading its sources at the time of the call:
 * services found by name, supplied callbacks and two settings stores. A service getter returns
 * null when its lookup fails, and the readings built on it turn that into a neutral value such as
 * zero, false or an empty string. The certificate hash is held here under a mutex. The update
 * check can run on a worker: it fetches the service and profile through onMainThread, then does
 * the lookup on the calling thread.
 */
#include "app/state/application_state_info.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QThread>
#include <QLocale>
#include <QTimeZone>

#include "app/bus/message_types.h"
#include "app/bus/service.h"
#include "support/log/logger.h"

#include <chrono>
#include <condition_variable>

namespace kova::app {

ApplicationStateInfo::ApplicationStateInfo(Sources sources) : sources_(std::move(sources)) {}

QString ApplicationStateInfo::localCertificateHash() const {
  std::lock_guard lock(hashMutex_);
  // The copy is made before the lock is released, so the caller keeps a whole value even if
  // another thread sets a new one.
  return localCertificateHash_;
}

void ApplicationStateInfo::setLocalCertificateHash(const QString &hash) {
  std::lock_guard lock(hashMutex_);
  localCertificateHash_ = hash;
}

namespace {
template <typename Readout>
Readout *findService(const ServiceRegistry *services, const char *name, const char *failure) {
  Readout *readout = nullptr;
  if (services) {
    // The cast gives null when the service under this name lacks the readout interface, so a
    // missing registry, a missing service and a wrong type all end in one error log and a null
    // result.
    if (Service *s = services->getService(QString::fromLatin1(name))) readout = dynamic_cast<Readout *>(s);
  }
  if (!readout) QVLOG(kLogError, kLogModuleProduct, "%s", failure);
  return readout;
}
} // namespace

VPNServiceReadout *ApplicationStateInfo::getVPNService() const {
  // A supplied vpnReadout takes the place of the cast; when it returns null, the cast is not tried
  // afterwards.
  if (sources_.vpnReadout) {
    Service *s = sources_.services ? sources_.services->getService(QString::fromLatin1(msg::kVPNService)) : nullptr;
    VPNServiceReadout *readout = s ? sources_.vpnReadout(s) : nullptr;
    if (!readout) QVLOG(kLogError, kLogModuleProduct, "Failed to get VPNService");
    return readout;
  }
  return findService<VPNServiceReadout>(sources_.services, msg::kVPNService, "Failed to get VPNService");
}

NetworkServiceReadout *ApplicationStateInfo::getNetworkService() const {
  return findService<NetworkServiceReadout>(sources_.services, msg::kConnectionManager,
                                            "Failed to get Network Service");
}

AutoUpdateServiceReadout *ApplicationStateInfo::getAutoUpdateService() const {
  return findService<AutoUpdateServiceReadout>(sources_.services, msg::kAutoUpdateService,
                                               "Failed to get AutoUpdate Service");
}

VpnState ApplicationStateInfo::vpnStatus() const {
  if (!sources_.vpnStatus) return VpnState::Invalid;
  return sources_.vpnStatus().value_or(VpnState::Invalid);
}

profile::KovaProfilePtr ApplicationStateInfo::currentConnectionProfile() const {
  // The service is looked up again for each reading, so while it is absent every such call logs an
  // error.
  auto *s = getVPNService();
  return s ? s->kovaConnectionProfile() : nullptr;
}

double ApplicationStateInfo::connectionTime() const {
  auto *s = getVPNService();
  return s ? s->connectionTime() : 0.0;
}

vendordata::QVVPNSessionInfo ApplicationStateInfo::vpnSessionInfo() const {
  auto *s = getVPNService();
  return s ? s->sessionInfo() : vendordata::QVVPNSessionInfo{};
}

vendordata::QVVPNSessionStats ApplicationStateInfo::vpnSessionStats() const {
  auto *s = getVPNService();
  return s ? s->sessionStats() : vendordata::QVVPNSessionStats{};
}

QString ApplicationStateInfo::vpnAssignedIPAddress() const {
  const vendordata::QVVPNSessionInfo info = vpnSessionInfo();
  // The field may fill its whole width without a terminator: never read past it.
  return QString::fromLatin1(info.m_internal_ip, qstrnlen(info.m_internal_ip, sizeof info.m_internal_ip));
}

int ApplicationStateInfo::vpnAuthenticationType() const {
  auto *s = getVPNService();
  return s ? s->vpnAuthenticationType() : 0;
}

QString ApplicationStateInfo::autheticationTypeString() const {
  auto *s = getVPNService();
  return s ? s->authenticationTypeString() : QString();
}

QString ApplicationStateInfo::ikeVersionString() const {
  auto *s = getVPNService();
  return s ? s->ikeVersionString() : QString();
}

bool ApplicationStateInfo::isVPNDisconnectedByUser() const {
  auto *s = getVPNService();
  return s && s->isDisconnectedByUser();
}

std::optional<QVariantMap> ApplicationStateInfo::currentVPNConnectionCertificateInfo() const {
  auto *s = getVPNService();
  if (!s) return std::nullopt;
  const auto der = s->vpnConfigurationCertificate();
  // No certificate, empty data and no decoder all give the same empty result; the optional is
  // tested before it is dereferenced.
  if (!der || der->isEmpty() || !sources_.certificateInfoForData) return std::nullopt;
  return sources_.certificateInfoForData(*der);
}

bool ApplicationStateInfo::isSplitTunnelConnection() const {
  // A missing setting reads as an invalid QVariant, which toBool turns into false.
  return sources_.userDefaults && sources_.userDefaults->value(QStringLiteral("tunnel_type")).toBool();
}

QString ApplicationStateInfo::lastLogonStamp(const QString &stored) {
  // The stamp follows a 20-character prefix and takes up to 24 characters, the length of "Mon Mar
  // 4 09:05:06 2024". A text of 44 characters gives positions 20 to 43; one of exactly 20 has no
  // stamp.
  if (stored.size() <= 20) return {};
  return stored.mid(20, 24);
}

QString ApplicationStateInfo::convertTime(const QString &stamp) {
  // The gateway writes C-locale names ("Mon Mar  4 09:05:06 2024"); runs of blanks count as one.
  const QString text = stamp.simplified();
  const QLocale c = QLocale::c();
  QDateTime parsed = c.toDateTime(text, QStringLiteral("ddd MMM d HH:mm:ss yyyy"));
  if (!parsed.isValid()) return {};
  // Parsing yields local time, so the same date and clock fields are rebuilt as UTC before the
  // conversion. One hour ahead of UTC, 09:05:06 then shows as "Mar 4, 2024, 10:05:06 AM" in a US
  // English locale.
  const QDateTime utc(parsed.date(), parsed.time(), QTimeZone::utc());
  const QDateTime local = utc.toLocalTime();
  const QLocale locale;
  return locale.toString(local, QStringLiteral("MMM d, yyyy, ")) +
         locale.toString(local.time(), QStringLiteral("h:mm:ss AP"));
}

QString ApplicationStateInfo::lastlogon() const {
  // No record gives an empty but non-null string, while a stamp that is too short or can't be
  // parsed gives a null one; isEmpty is true for both.
  if (!sources_.sharedDefaults) return QStringLiteral("");
  const QString stored = sources_.sharedDefaults->value(QStringLiteral("LastLogon")).toString();
  if (stored.isEmpty()) return QStringLiteral("");
  const QString stamp = lastLogonStamp(stored);
  if (stamp.isEmpty()) return {};
  return convertTime(stamp);
}

ReachabilityDetails ApplicationStateInfo::networkReachabilityResult() const {
  auto *s = getNetworkService();
  return s ? s->reachabilityDetails() : ReachabilityDetails{};
}

bool ApplicationStateInfo::isNetworksDetectionInProgress() const {
  auto *s = getNetworkService();
  return s && s->isNetworksDetectionInProgress();
}

bool ApplicationStateInfo::isNetworkAvailable() const {
  auto *s = getNetworkService();
  // Only the external flag counts, so a missing service reads as no network.
  return s && s->reachabilityDetails().externalNetworkReachable;
}

QString ApplicationStateInfo::getAvailableVersion() const {
  auto *s = getAutoUpdateService();
  return s ? s->availableVersion() : QString();
}

QString ApplicationStateInfo::updateAndGetAvailableVersion() const {
  // The lookup blocks and runs on a worker; the services and the profile are read on the main
  // thread, where they change.
  AutoUpdateServiceReadout *service = nullptr;
  profile::KovaProfilePtr profile;
  const bool read = onMainThread([this, &service, &profile] {
    service = getAutoUpdateService();
    profile = currentConnectionProfile();
  });
  if (!read) {
    QVLOG(kLogError, kLogModuleProduct, "Software update version check: the application did not answer");
    return {};
  }
  return service ? service->versionForProfile(profile) : QString();
}

bool ApplicationStateInfo::onMainThread(const std::function<void()> &read) const {
  QCoreApplication *app = QCoreApplication::instance();
  // Waiting on the main thread for a call queued to that same thread would block the event loop
  // that has to run it, so the read happens directly.
  if (!app || QThread::currentThread() == app->thread()) {
    read();
    return true;
  }
  // Shared by the waiting thread and the queued call, because either may finish last: after a
  // timeout the call can still be in the queue. The mutex guards both flags.
  struct Hop {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
  };
  auto hop = std::make_shared<Hop>();
  std::weak_ptr<bool> alive = alive_;
  // `read` lives on this thread's stack: it runs only while this call still waits for it.
  QMetaObject::invokeMethod(
      app,
      [hop, alive, &read] {
        // The lock is held throughout the read, so the waiter can't time out and leave while
        // `read` is in use. A read in progress at the ten-second mark therefore prolongs the wait
        // until it ends.
        std::lock_guard lock(hop->mutex);
        if (hop->abandoned) return;
        if (alive.lock()) read();
        // Set even when the object is gone and the read was skipped, so that the waiter wakes at
        // once instead of sitting out the timeout.
        hop->finished = true;
        hop->done.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock lock(hop->mutex);
  if (!hop->done.wait_for(lock, std::chrono::seconds(10), [&] { return hop->finished; })) {
    // Set under the mutex, so a call that runs late sees it and returns before touching the
    // reference to `read`, whose stack frame may be gone.
    hop->abandoned = true;
    return false;
  }
  // A finished call may have skipped the read, so success also requires that the object still
  // exists; the local weak pointer can tell this without touching a member.
  return alive.lock() != nullptr;
}

int ApplicationStateInfo::applicationInitializationState() const {
  return sources_.initializationState ? sources_.initializationState() : 1;
}

int ApplicationStateInfo::profileRefreshWithServerStatus() const {
  return sources_.profileRefreshStatus ? sources_.profileRefreshStatus() : 3;
}

bool ApplicationStateInfo::isKovaProfileAvailable() const {
  return sources_.isKovaProfileAvailable && sources_.isKovaProfileAvailable();
}

QString ApplicationStateInfo::agentVersionShort() const {
  return QStringLiteral("%1.%2.%3").arg(sources_.versionMajor).arg(sources_.versionMinor).arg(sources_.versionPatch);
}

QString ApplicationStateInfo::agentVersionLong() const {
  const QString v = QStringLiteral("%1.%2").arg(agentVersionShort()).arg(sources_.versionBuild);
  return v == QLatin1String("0.0.0.0") ? sources_.packageVersion : v;
}

} // namespace kova::app
