// What the settings tabs ask of the application beyond the page host: the log bundle and the
// connection log, the profile store and the profile refresh, the machine's network snapshot and
// the application's defaults, the mail composer. The application manager's wiring implements it; tests use a
// recording one. Borrowed by the tab pages; main thread. Completion blocks run on the main thread.
#pragma once

#include "support/errors/qv_error.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

namespace kova::ui {

class SettingsActions {
public:
  using Start = std::function<void()>;
  using Fail = std::function<void(const kova::Error &)>;
  using Done = std::function<void(const QString &)>;
  virtual ~SettingsActions() = default;

  // Collects the logs into a bundle and mails it; reports its own failure banner.
  virtual void sendLogs(Start start, Fail fail, Done success) = 0;
  // Deletes the log files.
  virtual void clearLogs(Start start, Fail fail, Done success) = 0;
  // The connection-log entries (maps as LogsTableCellView shows them), newest last.
  virtual QVariantList allConnectionLogs() const = 0;
  virtual void clearConnectionLog() = 0;

  // The stored connection profiles, in the store's order, one row object each (a KovaProfilePtr).
  virtual QVariantList kovaProfiles() const = 0;
  // The default profile's default gateway address; empty when there is none.
  virtual QString defaultGatewayAddress() const = 0;
  virtual bool isManualRefreshInitiated() const = 0;
  virtual void refreshKovaProfileFromServer() = 0;
  // False when refused or when the store could not be written; the user has then been told why
  // and the profiles are still there.
  virtual bool clearAllKovaProfiles() = 0;

  // The primary interface's values under "SSID", "Connection Type", "Connection Speed",
  // "Local IP" (absent when unknown).
  virtual QVariantMap networkInfoForPrimaryInterface() const = 0;
  // The gateway's address that a connection to `host` reaches (the far end, not ours); empty
  // when none. Called off the main thread; must not touch the pages.
  virtual QString destinationAddressForHost(const QString &host) const = 0;

  // The application's user defaults.
  virtual void setDefault(const QString &key, const QVariant &value) = 0;
  virtual void removeDefault(const QString &key) = 0;
  virtual QVariant defaultValue(const QString &key) const = 0;

  virtual void openUrl(const QString &url) = 0;

  // Puts a mail in front of the user (the desktop's composer, else a mailto: address) without
  // blocking the caller; done runs later on the caller's thread: opened false, with the error,
  // when neither opened.
  using MailDone = std::function<void(bool opened, const kova::Error &error)>;
  virtual void composeMail(const QStringList &recipients, const QString &subject, const QString &body,
                           const QString &attachment, MailDone done) = 0;
  // Records the connection-log entry of a status code.
  virtual void addConnectionLogStatus(int status) = 0;
};

} // namespace kova::ui
