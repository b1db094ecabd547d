/*
 * Gives the settings tabs their data and actions, drawing on the manager, the profile store, the
 * user defaults and the log requests. Reads come back as plain Qt values, with an empty one
 * standing for a missing profile, defaults store or network source, so the tabs need no null
 * checks on those. Log and mail work reports later through callbacks, adapted here to the shapes
 * the tabs expect. Links are checked before they reach the desktop.
 */
#include "assembly/app/manager_settings_actions.h"

#include "app/diagnostics/mail_utils.h"
#include "control/netdetect/network_utils.h"
#include "support/log/logger.h"

#include <QDesktopServices>
#include <QUrl>

namespace kova::app {

void ManagerSettingsActions::sendLogs(Start start, Fail fail, Done success) {
  m_.sendLogs(std::move(start), std::move(fail), std::move(success));
}

// The manager's success callback carries nothing, while Done takes a text, so an empty string is
// passed. An unset Done is skipped, as calling it would throw.
void ManagerSettingsActions::clearLogs(Start start, Fail fail, Done success) {
  m_.clearLogs(std::move(start), std::move(fail), [success = std::move(success)] {
    if (success) success(QString());
  });
}

// Wraps each entry in a QVariant in the log's order. The list is a copy, so clearing the log later
// does not change what the page already holds.
QVariantList ManagerSettingsActions::allConnectionLogs() const {
  QVariantList entries;
  for (const QVariantMap &entry : m_.connectionLog().allLogs()) entries.push_back(entry);
  return entries;
}

void ManagerSettingsActions::clearConnectionLog() { m_.connectionLog().clearLogs(); }

QVariantList ManagerSettingsActions::kovaProfiles() const {
  QVariantList rows;
  for (const profile::KovaProfilePtr &profile : profiles_.kovaProfiles()) {
    // Null entries are left out, so the row count can be lower than the store's, and a page can
    // use each row's pointer without testing it.
    if (profile)
      rows.push_back(QVariant::fromValue(profile));
  }
  return rows;
}

// Empty when there is no default profile or when that profile has no default controller.
QString ManagerSettingsActions::defaultGatewayAddress() const {
  const profile::KovaProfilePtr profile = profiles_.defaultProfile();
  const std::optional<profile::Controller> gateway = profile ? profile->defaultController() : std::nullopt;
  return gateway ? gateway->address : QString();
}

bool ManagerSettingsActions::isManualRefreshInitiated() const { return m_.isManualRefreshInitiated; }

// A refresh the user asks for shows its result banner and is marked manual.
void ManagerSettingsActions::refreshKovaProfileFromServer() {
  m_.handleRefreshKovaProfileFromServer(true);
  m_.isManualRefreshInitiated = true;
}

bool ManagerSettingsActions::clearAllKovaProfiles() { return m_.handleClearAllKovaProfiles(false); }

QVariantMap ManagerSettingsActions::networkInfoForPrimaryInterface() const {
  // The source is optional, and calling an unset std::function would throw, so an empty map stands
  // for no known values.
  return networkInfo_ ? networkInfo_() : QVariantMap();
}

// Touches no member, which is what lets it run off the main thread. A failed lookup becomes an
// empty string.
QString ManagerSettingsActions::destinationAddressForHost(const QString &host) const {
  return control::NetworkUtils::getIpAddressForDestinationWithHost(host).value_or(QString());
}

void ManagerSettingsActions::setDefault(const QString &key, const QVariant &value) {
  // Without a defaults store the write is silently dropped, and a later read gives an invalid
  // QVariant.
  if (userDefaults_) userDefaults_->setValue(key, value);
}

void ManagerSettingsActions::removeDefault(const QString &key) {
  if (userDefaults_) userDefaults_->remove(key);
}

QVariant ManagerSettingsActions::defaultValue(const QString &key) const {
  return userDefaults_ ? userDefaults_->value(key) : QVariant();
}

void ManagerSettingsActions::openUrl(const QString &url) {
  // Strict mode makes a malformed link invalid where the default mode would try to correct it.
  const QUrl address(url, QUrl::StrictMode);
  const QString scheme = address.scheme().toLower();
  if (!address.isValid() || address.host().isEmpty() || (scheme != u"https" && scheme != u"http")) {
    QVLOG(kLogError, kLogModuleProduct, "Refusing to open a link that is not http or https");
    return;
  }
  // A desktop that cannot open the link is only logged; the caller gets no result.
  if (!QDesktopServices::openUrl(address)) QVLOG(kLogError, kLogModuleProduct, "Failed to open a link");
}

void ManagerSettingsActions::composeMail(const QStringList &recipients, const QString &subject, const QString &body,
                                         const QString &attachment, MailDone done) {
  // The callback is moved into the wrapper so that it outlives this call. Of the mail result only
  // the opened flag is passed on, together with the error.
  logRequests_.mailLogBundle(recipients, subject, body, attachment,
                             [done = std::move(done)](const MailResult &result, const kova::Error &error) {
                               if (done) done(result.opened, error);
                             });
}

void ManagerSettingsActions::addConnectionLogStatus(int status) {
  m_.addConnectionLog(QVError::getMessageInfoDictionaryForStatus(status));
}

} // namespace kova::app
