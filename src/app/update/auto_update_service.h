// AutoUpdateService: asks the update lookup service which version of the application is
// offered, and opens the store page the lookup named when the user asks to update. It
// downloads and installs nothing.
//
// The lookup: GET "<lookup base>/lookup?bundleId=<bundle identifier>" over HTTPS only, under
// its own task key, with a time limit; the JSON answer's results[0].version and
// results[0].trackViewUrl ("&uo=4" removed, kept only when it is an https URL). A failed
// lookup leaves the installed version as the available one.
//
// Threads: created and addressed on the main thread; getVersion blocks its caller for at most
// the time limit and must not run on the main thread. The two readouts are locked.
#pragma once

#include <QString>
#include <QUrl>

#include <functional>
#include <mutex>

#include "app/bus/service.h"
#include "app/state/service_readouts.h"

namespace kova::profile {
class URLSessionManager;
}

namespace kova::app {

inline constexpr const char *kUpdateLookupTaskKey = "AutoUpdateLookupTask";

struct UpdateLookupSettings {
  QString lookupBaseUrl;     // https only
  QString bundleIdentifier;
  QString installedVersion;
  double timeoutSeconds = 15;

  // The standard user defaults' "SoftwareUpdateLookupURL", else the product's service; the
  // application's bundle identifier and version.
  static UpdateLookupSettings defaults();
};

class AutoUpdateService : public Service, public AutoUpdateServiceReadout {
  Q_OBJECT
public:
  using UrlOpener = std::function<bool(const QUrl &)>;

  AutoUpdateService(ServiceHost *delegate, UpdateLookupSettings settings, profile::URLSessionManager &session,
                    UrlOpener openUrl, QObject *parent = nullptr);

  // StartAutoUpgrade runs startUpdateInstallation; anything else is ignored.
  QVariant sendMsg(const Message &message) override;

  // The lookup; returns and stores the version found (the installed one when it fails).
  QString getVersion(kova::Error *errorOut = nullptr);
  // Opens the store page when the versions differ and a page is known.
  void startUpdateInstallation();

  QString availableVersion() const override;
  QString versionForProfile(const profile::KovaProfilePtr &profile) override { return getVersion(); }
  QString appStoreURL() const;

  // The request URL for the settings; invalid when the base is not https.
  static QUrl lookupUrl(const UpdateLookupSettings &settings);

private:
  UpdateLookupSettings settings_;
  profile::URLSessionManager &session_;
  UrlOpener openUrl_;
  mutable std::mutex mutex_;
  QString availableVersion_;
  QString appStoreURL_;
};

// The factory the service registry takes for "AutoUpdateService".
std::function<std::unique_ptr<Service>(ServiceHost *)> autoUpdateServiceFactory(profile::URLSessionManager &session,
                                                                               AutoUpdateService::UrlOpener openUrl);

} // namespace kova::app
