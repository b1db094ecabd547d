/*
 * Fetches the offered version from a JSON lookup service and later opens the store page that the
 * lookup named. getVersion builds the address with lookupUrl, waits for the reply through the
 * borrowed session and stores version and page; startUpdateInstallation and the two readouts work
 * from those stored values. mutex_ guards both, because the lookup runs off the main thread while
 * the readouts are called on it. Until a lookup has stored a page, an upgrade request opens
 * nothing.
 */
#include "app/update/auto_update_service.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QUrlQuery>

#include "app/bus/message_types.h"
#include "profile/gateway/url_session_manager.h"
#include "support/config/app_configuration_info.h"
#include "support/log/logger.h"

namespace kova::app {
namespace {

#define AU_LOG(level, ...) QVPrintLogMsgA((level), kLogModuleProduct, __FILE__, __func__, __LINE__, __VA_ARGS__)

constexpr const char *kDefaultLookupBase = "https://updates.zarvo.com";
constexpr const char *kBundleIdentifier = "com.zarvo.kova.MacKova";
constexpr qint64 kMaxLookupBytes = 256 * 1024;

bool isHttps(const QUrl &url) { return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty(); }

} // namespace

UpdateLookupSettings UpdateLookupSettings::defaults() {
  UpdateLookupSettings s;
  // The fallback applies only when the key is absent; a stored address that is not https is kept
  // here and turned away later by lookupUrl.
  s.lookupBaseUrl = QSettings(AppConfigurationInfo::GetStandardUserDefaultsPath(), QSettings::IniFormat)
                        .value(QStringLiteral("SoftwareUpdateLookupURL"), QString::fromLatin1(kDefaultLookupBase))
                        .toString();
  s.bundleIdentifier = QString::fromLatin1(kBundleIdentifier);
  s.installedVersion = AppConfigurationInfo::GetAppVersion();
  return s;
}

AutoUpdateService::AutoUpdateService(ServiceHost *delegate, UpdateLookupSettings settings,
                                     profile::URLSessionManager &session, UrlOpener openUrl, QObject *parent)
    : Service(delegate, parent), settings_(std::move(settings)), session_(session), openUrl_(std::move(openUrl)) {
  AU_LOG(kLogDebug, "Initializing auto update service");
}

QUrl AutoUpdateService::lookupUrl(const UpdateLookupSettings &settings) {
  QUrl url(settings.lookupBaseUrl);
  if (!isHttps(url)) return {};
  QString path = url.path();
  // Dropping one trailing slash keeps the join single: a path of /api/ or /api gives /api/lookup,
  // and no path gives /lookup.
  if (path.endsWith('/')) path.chop(1);
  url.setPath(path + QStringLiteral("/lookup"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("bundleId"), settings.bundleIdentifier);
  url.setQuery(query);
  return url;
}

QVariant AutoUpdateService::sendMsg(const Message &message) {
  if (message.isSameMessage(QString::fromLatin1(msg::kStartAutoUpgrade))) startUpdateInstallation();
  return {};
}

QString AutoUpdateService::getVersion(kova::Error *errorOut) {
  // The installed version is the starting value, so a failed lookup falls through to the store at
  // the end with it. errorOut is written only for an error from the session, not for a bad address
  // or an unusable answer.
  QString version = settings_.installedVersion;
  const QUrl url = lookupUrl(settings_);
  if (!url.isValid()) {
    AU_LOG(kLogError, "Exception caught - %s", "the update lookup address is not an https URL");
  } else {
    profile::GatewayRequest request;
    request.url = url.toString(QUrl::FullyEncoded);
    request.handleCookies = false;
    request.timeoutSeconds = settings_.timeoutSeconds;
    request.maxBodyBytes = kMaxLookupBytes;
    request.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("no-cache")));
    const profile::GatewayReply reply = session_.fetchResponse(request, QString::fromLatin1(kUpdateLookupTaskKey));
    if (reply.error) {
      AU_LOG(kLogInfo, "version info: errorResponse - %s", reply.error->localizedDescription().toUtf8().constData());
      if (errorOut) *errorOut = *reply.error;
    } else {
      QJsonParseError parseError;
      const QJsonDocument doc = QJsonDocument::fromJson(reply.data.value_or(QByteArray()), &parseError);
      AU_LOG(kLogInfo, "version info: jsondict - %s", doc.toJson(QJsonDocument::Compact).constData());
      const QJsonValue results = doc.object().value(QStringLiteral("results"));
      // at(0) on an empty array yields an undefined value, so an empty results list ends in the
      // same branch as a missing one.
      const QJsonValue first = results.isArray() ? results.toArray().at(0) : QJsonValue();
      if (!doc.isObject() || !first.isObject()) {
        AU_LOG(kLogError, "Exception caught - %s",
               parseError.error != QJsonParseError::NoError ? parseError.errorString().toUtf8().constData()
                                                            : "no application record in the answer");
      } else {
        const QJsonObject record = first.toObject();
        const QJsonValue offered = record.value(QStringLiteral("version"));
        // A record without a version text leaves no version.
        version = offered.isString() ? offered.toString() : QString();
        QString page = record.value(QStringLiteral("trackViewUrl")).toString();
        page.remove(QStringLiteral("&uo=4"));
        if (isHttps(QUrl(page, QUrl::StrictMode))) {
          // This lock ends with its block, before the one below is taken; a thread must not lock a
          // std::mutex it already holds. A rejected or missing page leaves the earlier one in
          // place.
          std::lock_guard lock(mutex_);
          appStoreURL_ = page;
        } else if (!page.isEmpty()) {
          AU_LOG(kLogError, "Exception caught - %s", "the store page is not an https URL");
        }
      }
    }
  }
  std::lock_guard lock(mutex_);
  availableVersion_ = version;
  return version;
}

void AutoUpdateService::startUpdateInstallation() {
  QString available, page;
  {
    // Copies are taken so that the opener runs without the lock.
    std::lock_guard lock(mutex_);
    available = availableVersion_;
    page = appStoreURL_;
  }
  // After a failed lookup the stored version equals the installed one, so a page kept from an
  // earlier lookup is not opened.
  if (settings_.installedVersion == available || page.isEmpty() || !openUrl_) return;
  openUrl_(QUrl(page, QUrl::StrictMode));
}

QString AutoUpdateService::availableVersion() const {
  std::lock_guard lock(mutex_);
  return availableVersion_;
}

QString AutoUpdateService::appStoreURL() const {
  std::lock_guard lock(mutex_);
  return appStoreURL_;
}

std::function<std::unique_ptr<Service>(ServiceHost *)> autoUpdateServiceFactory(profile::URLSessionManager &session,
                                                                               AutoUpdateService::UrlOpener openUrl) {
  // session is captured by reference and must outlive the returned factory and the services it
  // makes; the settings are read anew for each service.
  return [&session, openUrl](ServiceHost *host) -> std::unique_ptr<Service> {
    return std::make_unique<AutoUpdateService>(host, UpdateLookupSettings::defaults(), session, openUrl);
  };
}

} // namespace kova::app
