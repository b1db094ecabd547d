// The application manager as the connection screen's and the tray menu's ConnectionRequests:
// each request reaches the manager's call of the same (or a close) name; the default profile is
// the profile store's; the connection handler is the assembly's. The smart-card questions go to
// the card. Threads: the main thread. The manager, the store and the handler are borrowed and
// outlive the adapter; the adapter outlives the pages and the tray that borrow it.
#pragma once

#include "app/manager/application_manager.h"
#include "profile/model/kova_profile_manager.h"
#include "ui/connection/connection_requests.h"

namespace kova::app {

class ManagerConnectionRequests final : public ui::ConnectionRequests {
public:
  ManagerConnectionRequests(ApplicationManager &manager, profile::KovaProfileManager &profiles,
                            ConnectionHandler &handler)
      : m_(manager), profiles_(profiles), handler_(handler) {}

  ConnectionHandler &connectionHandler() override { return handler_; }

  void startVPNConnection(const profile::KovaProfilePtr &profile) override;
  void startVPNConnectionWithDefaultProfile() override;
  void stopVPNConnection() override;
  void handleRefreshKovaProfileFromServer(bool manual) override;
  bool isManualRefreshInitiated() const override;
  profile::KovaProfilePtr defaultProfile() const override;

  bool isSmartCardCertificate(const QVariantMap &certificateInfo) const override;
  bool isPIVCardPresent() const override;
  QString certificateSubjectSummary(const QVariantMap &certificateInfo) const override;

  void acceptLocalCertificate(const QVariantMap &shownFor) override;
  void downloadAndSaveLogo() override;
  void clearAcceptedCertifcates() override;
  void handleClearAllKovaProfiles(bool force) override;
  void lastLogonShown() override;

  bool isApplicationForeground() const override;
  void showApplicationWindow() override;
  void hideApplicationWindow() override;
  void terminateApplication(bool force) override;
  void sendLogs(std::function<void()> start, std::function<void()> failed,
                std::function<void()> succeeded) override;

private:
  ApplicationManager &m_;
  profile::KovaProfileManager &profiles_;
  ConnectionHandler &handler_;
};

} // namespace kova::app
