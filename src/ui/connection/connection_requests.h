// What the connection screen and the tray menu ask of the application manager beyond page
// navigation: the connection handler (the connect decision and the saved-PIN reading),
// connect and disconnect, profile refresh, the window, logs and the smart-card questions. The application manager implements it (an adapter joins
// the two where a name differs); tests use a recording one. Main thread only; the pages borrow
// it and it outlives them.
#pragma once

#include "app/connection/connection_handler.h"
#include "profile/model/kova_profile_manager.h"

#include <QString>
#include <QVariantMap>

#include <functional>

namespace kova::ui {

class ConnectionRequests {
public:
  virtual ~ConnectionRequests() = default;

  // --- connection
  // The connect decision a press of the button or the tray's Connect goes to.
  virtual app::ConnectionHandler &connectionHandler() = 0;
  virtual void startVPNConnection(const profile::KovaProfilePtr &profile) = 0;
  virtual void startVPNConnectionWithDefaultProfile() = 0;
  virtual void stopVPNConnection() = 0;
  // Downloads the profile again; manual marks the refresh as the user's.
  virtual void handleRefreshKovaProfileFromServer(bool manual) = 0;
  virtual bool isManualRefreshInitiated() const = 0;
  // The profile store's default profile; null when there is none.
  virtual profile::KovaProfilePtr defaultProfile() const = 0;

  // --- smart card (the saved PIN is the connection handler's question)
  virtual bool isSmartCardCertificate(const QVariantMap &certificateInfo) const = 0;
  virtual bool isPIVCardPresent() const = 0;
  virtual QString certificateSubjectSummary(const QVariantMap &certificateInfo) const = 0;

  // --- the gateway's logo and its server certificate
  // "Continue" on the untrusted-certificate dialog: accepts the certificate attached to the
  // error the dialog was shown for (`shownFor`, its user info), for that certificate's host.
  virtual void acceptLocalCertificate(const QVariantMap &shownFor) = 0;
  virtual void downloadAndSaveLogo() = 0;
  virtual void clearAcceptedCertifcates() = 0;
  // Refused by the manager while a tunnel is up.
  virtual void handleClearAllKovaProfiles(bool force) = 0;

  // The last-logon line was shown for its time: it is not shown again in this connection
  // (clears the state's bshouldDisplaylastlogon).
  virtual void lastLogonShown() = 0;

  // --- window and application
  virtual bool isApplicationForeground() const = 0;
  virtual void showApplicationWindow() = 0;
  virtual void hideApplicationWindow() = 0;
  virtual void terminateApplication(bool force) = 0;
  // start runs at once; then exactly one of failed or succeeded.
  virtual void sendLogs(std::function<void()> start, std::function<void()> failed, std::function<void()> succeeded) = 0;
};

} // namespace kova::ui
