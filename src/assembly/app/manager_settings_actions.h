// The application manager as the settings tabs' SettingsActions: logs through the manager's log
// requests, the connection log, the profile store and refresh, the user defaults, the machine's
// network snapshot (when a source is given), the desktop's URL handler (http and https only)
// and the mail composer of the log requests (its mail tool runs on a worker).
// Threads: the main thread, except destinationAddressForHost (any thread). The manager, the
// store and the defaults are borrowed and outlive the adapter; the adapter outlives the pages.
#pragma once

#include "app/diagnostics/log_requests.h"
#include "app/manager/application_manager.h"
#include "profile/model/kova_profile_manager.h"
#include "profile/model/profile_services.h"
#include "ui/settings/settings_actions.h"

#include <functional>
#include <memory>

namespace kova::app {

class ManagerSettingsActions final : public ui::SettingsActions {
public:
  // networkInfo: the primary interface's values; unset: none known.
  ManagerSettingsActions(ApplicationManager &manager, profile::KovaProfileManager &profiles,
                         std::shared_ptr<profile::SettingsStore> userDefaults, LogRequests &logRequests,
                         std::function<QVariantMap()> networkInfo = {})
      : m_(manager), profiles_(profiles), userDefaults_(std::move(userDefaults)), logRequests_(logRequests),
        networkInfo_(std::move(networkInfo)) {}

  void sendLogs(Start start, Fail fail, Done success) override;
  void clearLogs(Start start, Fail fail, Done success) override;
  QVariantList allConnectionLogs() const override;
  void clearConnectionLog() override;

  QVariantList kovaProfiles() const override;
  QString defaultGatewayAddress() const override;
  bool isManualRefreshInitiated() const override;
  void refreshKovaProfileFromServer() override;
  bool clearAllKovaProfiles() override;

  QVariantMap networkInfoForPrimaryInterface() const override;
  QString destinationAddressForHost(const QString &host) const override;

  void setDefault(const QString &key, const QVariant &value) override;
  void removeDefault(const QString &key) override;
  QVariant defaultValue(const QString &key) const override;

  void openUrl(const QString &url) override;
  void composeMail(const QStringList &recipients, const QString &subject, const QString &body,
                   const QString &attachment, MailDone done) override;
  void addConnectionLogStatus(int status) override;

private:
  ApplicationManager &m_;
  profile::KovaProfileManager &profiles_;
  std::shared_ptr<profile::SettingsStore> userDefaults_;
  LogRequests &logRequests_;
  std::function<QVariantMap()> networkInfo_;
};

} // namespace kova::app
