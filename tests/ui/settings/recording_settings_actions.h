// A recording set of settings actions for the settings window's tests and screenshots: each
// call is noted, the log, profile and network answers are what the test puts in, and the last
// send's or clear's completion blocks are kept for the test to call.
#pragma once

#include "ui/settings/settings_actions.h"

#include <QDateTime>
#include <QStringList>

namespace kova::ui::test {

// The getters read the fields at the time of the call, so a test can change an answer between two
// steps. Pool threads read this object as well, for the gateway lookup and the update check: wait
// for the pool before destroying it.
class RecordingSettingsActions : public SettingsActions {
public:
  // Runs start at once but neither ending, so the page stays busy until the test calls pendingFail
  // or pendingDone.
  void sendLogs(Start start, Fail fail, Done success) override {
    calls << QStringLiteral("sendLogs");
    start();
    pendingFail = std::move(fail);
    pendingDone = std::move(success);
  }
  void clearLogs(Start start, Fail fail, Done success) override {
    calls << QStringLiteral("clearLogs");
    start();
    // The same pair serves sendLogs, so a second request of either kind replaces the blocks of the
    // first.
    pendingFail = std::move(fail);
    pendingDone = std::move(success);
  }
  QVariantList allConnectionLogs() const override { return logs; }
  void clearConnectionLog() override {
    calls << QStringLiteral("clearConnectionLog");
    logs.clear();
  }
  QVariantList kovaProfiles() const override { return profiles; }
  QString defaultGatewayAddress() const override { return gateway; }
  bool isManualRefreshInitiated() const override { return manualRefresh; }
  void refreshKovaProfileFromServer() override { calls << QStringLiteral("refreshProfile"); }
  // The call is noted even when clearFails is set; the profiles then stay as they were.
  bool clearAllKovaProfiles() override {
    calls << QStringLiteral("clearProfiles");
    if (clearFails)
      return false;
    profiles.clear();
    return true;
  }
  QVariantMap networkInfoForPrimaryInterface() const override { return networkInfo; }
  QString destinationAddressForHost(const QString &host) const override {
    return host == QLatin1String("vpn.example.test") ? QStringLiteral("192.0.2.10") : QString();
  }
  void setDefault(const QString &key, const QVariant &value) override { defaults.insert(key, value); }
  void removeDefault(const QString &key) override { defaults.remove(key); }
  QVariant defaultValue(const QString &key) const override { return defaults.value(key); }
  void openUrl(const QString &url) override { calls << QStringLiteral("open ") + url; }
  // Notes the recipients before looking at mailOpens, so a mail that could not be opened counts in
  // mailed too. The subject, body and attachment are ignored. On success done gets a default
  // error, otherwise code 1005.
  void composeMail(const QStringList &recipients, const QString &, const QString &, const QString &,
                   MailDone done) override {
    mailed << recipients;
    kova::Error error;
    if (!mailOpens) {
      error = kova::Error{QStringLiteral("KovaErrorDomainGeneral"), 1005,
                          {{QStringLiteral("NSLocalizedDescription"), QStringLiteral("Failed to send mail")}}};
    }
    // Answered later, as the mail tool does.
    if (holdMail) {
      // Captures mailOpens as it is now, so changing it later does not alter the held answer.
      heldMail = [done, opened = mailOpens, error] { done(opened, error); };
      return;
    }
    done(mailOpens, error);
  }
  bool holdMail = false;
  std::function<void()> heldMail;
  void addConnectionLogStatus(int status) override { statuses << status; }

  QStringList calls;
  QVariantList logs;
  QVariantList profiles;
  QString gateway;
  bool manualRefresh = false;
  bool clearFails = false;
  QVariantMap networkInfo;
  QVariantMap defaults;
  Fail pendingFail;
  Done pendingDone;
  QList<QStringList> mailed;
  bool mailOpens = true;
  QList<int> statuses;
};

// A connection-log entry as the storage keeps it.
inline QVariantMap logEntry(int status, const QString &text) {
  // The time is that of the call, so entries made in one list are practically simultaneous.
  return {{QStringLiteral("KovaMessageStatusCode"), status},
          {QStringLiteral("KovaMessageLocalizedConnectionLogString"), text},
          {QStringLiteral("EventTime"), QDateTime::currentDateTime()}};
}

} // namespace kova::ui::test
