// A recording application manager for the connection screen and the tray: every request is
// written to `calls`; the smart-card answers come from the fields. Its connection handler is
// the product's, over these calls (applying the refresh file is "refreshXML") and a saved-PIN
// reading from the fields.
#pragma once

#include "ui/connection/connection_requests.h"

#include <QStringList>

namespace kova::ui::test {

// Answers the connection code without starting, stopping or showing anything: a command leaves one
// line of text in `calls`, in call order, and changes none of the answers. A test sets the fields
// first, acts, then compares the list. The handler's start and stop closures go back through the
// overrides here, so a start made by the handler leaves the same entry as one made directly.
// Nothing empties `calls`; a test that acts twice sees both runs.
class RecordingRequests : public ConnectionRequests {
public:
  app::ConnectionHandler &connectionHandler() override { return handler; }
  void startVPNConnection(const profile::KovaProfilePtr &profile) override {
    calls << (profile ? QStringLiteral("start profile") : QStringLiteral("start"));
  }
  void startVPNConnectionWithDefaultProfile() override { calls << QStringLiteral("startDefault"); }
  void stopVPNConnection() override { calls << QStringLiteral("stop"); }
  void handleRefreshKovaProfileFromServer(bool manual) override {
    // The flag is written as a number: true gives "refreshServer 1", false "refreshServer 0".
    calls << QStringLiteral("refreshServer %1").arg(manual);
  }
  bool isManualRefreshInitiated() const override { return manualRefresh; }
  profile::KovaProfilePtr defaultProfile() const override { return nullptr; }
  bool isSmartCardCertificate(const QVariantMap &) const override { return smartCard; }
  bool isPIVCardPresent() const override { return cardPresent; }
  QString certificateSubjectSummary(const QVariantMap &) const override { return QStringLiteral("Card User"); }
  void acceptLocalCertificate(const QVariantMap &) override { calls << QStringLiteral("acceptCert"); }
  void downloadAndSaveLogo() override { calls << QStringLiteral("downloadLogo"); }
  void clearAcceptedCertifcates() override { calls << QStringLiteral("clearCerts"); }
  void handleClearAllKovaProfiles(bool force) override { calls << QStringLiteral("clearProfiles %1").arg(force); }
  void lastLogonShown() override { calls << QStringLiteral("lastLogonShown"); }
  bool isApplicationForeground() const override { return foreground; }
  void showApplicationWindow() override { calls << QStringLiteral("showWindow"); }
  void hideApplicationWindow() override { calls << QStringLiteral("hideWindow"); }
  void terminateApplication(bool force) override { calls << QStringLiteral("terminate %1").arg(force); }
  void sendLogs(std::function<void()> start, std::function<void()> failed, std::function<void()> succeeded) override {
    calls << QStringLiteral("sendLogs");
    // `start` runs before the two outcomes are stored. The test then picks the outcome by calling
    // `logsFailed` or `logsSucceeded`; before the first sendLogs both are empty, and calling one
    // throws std::bad_function_call.
    start();
    logsFailed = std::move(failed);
    logsSucceeded = std::move(succeeded);
  }

  QStringList calls;
  bool manualRefresh = false;
  bool smartCard = false, cardPresent = false, pinSaved = false;
  // Showing or hiding the window does not touch this; the test sets it.
  bool foreground = false;
  std::function<void()> logsFailed, logsSucceeded;
  app::ConnectionHandler handler{{
      [this](const profile::KovaProfilePtr &profile) { startVPNConnection(profile); },
      [this] { stopVPNConnection(); },
      [this] { calls << QStringLiteral("refreshXML"); },
      [this](const QByteArray &) {
        using certificates::SavedPinCheck;
        // A saved PIN counts only with a smart-card certificate and a card present: with
        // `pinSaved` true but `cardPresent` false the answer is still notNeeded.
        if (!smartCard || !cardPresent) return SavedPinCheck::notNeeded;
        return pinSaved ? SavedPinCheck::savedPin : SavedPinCheck::askForPin;
      },
  }};
};

} // namespace kova::ui::test
