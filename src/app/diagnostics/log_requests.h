// LogRequests: what the application manager calls to generate the log bundle, mail it and
// clear the log files. Generation and clearing each run on a worker, one at a time: a request
// while one runs is dropped without calling either block. Connection-log entries (14 requested,
// 15 generated, -28 generation failed, -34 clearing failed, -29 mail not prepared) go to the
// addConnectionLog callback; every callback runs on the thread that owns this object (the main
// thread).
//
// Ownership: the object owns its workers; destroying it waits for a running job, whose result
// is then dropped.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QVariantMap>

#include <functional>

#include "app/diagnostics/log_helper.h"
#include "app/diagnostics/mail_utils.h"

namespace kova::app {

class LogRequests : public QObject {
  Q_OBJECT
public:
  using ConnectionLog = std::function<void(const QVariantMap &)>;

  LogRequests(ConnectionLog addConnectionLog, std::function<LogBundleSources()> sources, MailEnvironment mail,
              QObject *parent = nullptr);
  ~LogRequests() override;

  // Starts a collection; false when one is running (the request is dropped).
  bool generateLogs(std::function<void(const QString &path)> success, std::function<void(const kova::Error &)> failure);
  // Starts clearing the log folder; false when a clearing is running.
  bool clearLogs(std::function<void()> success, std::function<void(const kova::Error &)> failure);

  // Opens the support mail: subject "<product> <version> Logs", the default body, the bundle
  // attached where the composer allows. Adds entry -29 when no mail was put in front of the
  // user. When the result is not both opened and attached, the caller tells the user where
  // the bundle lies.
  MailResult mailLogBundle(const QStringList &recipients, const QString &bundlePath, kova::Error *errorOut = nullptr);
  // The same without blocking the caller: the mail command runs on a worker (it may take up to
  // its time limit), the mailto: fallback and `done` run on this object's thread. Without a
  // mail command everything runs at once, before this returns.
  void mailLogBundle(const QStringList &recipients, const QString &bundlePath,
                     std::function<void(const MailResult &)> done);
  // The same with the subject and body the user wrote; done also gets the error when no mail
  // was put in front of the user. Adds no connection-log entry: the caller reports the result.
  void mailLogBundle(const QStringList &recipients, const QString &subject, const QString &body,
                     const QString &bundlePath, std::function<void(const MailResult &, const kova::Error &)> done);

  // "a;b" support addresses of a profile, split at every semicolon.
  static QStringList supportRecipients(const QString &supportEmailAddress);

private:
  ConnectionLog addConnectionLog_;
  std::function<LogBundleSources()> sources_;
  MailEnvironment mail_;
  QThreadPool pool_;
  bool collecting_ = false;  // main thread only
  bool clearing_ = false;
};

} // namespace kova::app
