/*
 * Turns log requests into background jobs and brings their results back to the thread that owns
 * the object. A job runs in pool_ and then posts a lambda to this object, where connection-log
 * entries are added and the caller's blocks are called. The busy flags are read and written only
 * outside the workers, without a lock, so requests must come from the owning thread. Mail has no
 * busy flag; it tries the mail command first and falls back to a mailto: address.
 */
#include "app/diagnostics/log_requests.h"

#include <QFileInfo>
#include <QMetaObject>

#include "support/log/logger.h"

namespace kova::app {
namespace {
constexpr int kStatusLogRequested = 14;
constexpr int kStatusLogGenerated = 15;
constexpr int kErrorLogGeneration = -28;
constexpr int kErrorLogSend = -29;
constexpr int kErrorLogClear = -34;
} // namespace

LogRequests::LogRequests(ConnectionLog addConnectionLog, std::function<LogBundleSources()> sources,
                         MailEnvironment mail, QObject *parent)
    : QObject(parent), addConnectionLog_(std::move(addConnectionLog)), sources_(std::move(sources)),
      mail_(std::move(mail)) {
  // Further jobs queue in the pool, so with several mails running a collection can wait for a
  // thread while collecting_ is already set.
  pool_.setMaxThreadCount(3); // a collection, a clearing and a mail at once
}

// The wait keeps the members alive while a worker still reads mail_ or posts to this object.
LogRequests::~LogRequests() { pool_.waitForDone(); }

bool LogRequests::generateLogs(std::function<void(const QString &)> success,
                               std::function<void(const kova::Error &)> failure) {
  QVPrintLogMsgA(kLogInfo, kLogModuleProduct, __FILE__, __func__, __LINE__, "== User Event: Send logs request");
  if (collecting_) return false;
  collecting_ = true;
  if (addConnectionLog_) addConnectionLog_(QVError::getMessageInfoDictionaryForStatus(kStatusLogRequested));
  // The places are resolved here, on the caller's thread, and the worker gets its own copy, so
  // sources_ is never called from the pool.
  const LogBundleSources sources = sources_ ? sources_() : LogBundleSources::defaults();
  pool_.start([this, sources, success = std::move(success), failure = std::move(failure)] {
    kova::Error error;
    const auto path = LogHelper::collectLogs(sources, &error);
    // With this object as context, the queued lambda runs in its thread's event loop, so the
    // blocks cannot run before that loop is reached.
    QMetaObject::invokeMethod(
        this,
        [this, path, error, success, failure] {
          if (!path) {
            if (addConnectionLog_) addConnectionLog_(QVError::getMessageInfoDictionaryForStatus(kErrorLogGeneration));
            if (failure) failure(error);
          } else {
            if (addConnectionLog_) addConnectionLog_(QVError::getMessageInfoDictionaryForStatus(kStatusLogGenerated));
            if (success) success(*path);
          }
          // Reset after the blocks have run: a generateLogs call made directly from success or
          // failure is still refused.
          collecting_ = false;
        },
        Qt::QueuedConnection);
  });
  return true;
}

bool LogRequests::clearLogs(std::function<void()> success, std::function<void(const kova::Error &)> failure) {
  QVPrintLogMsgA(kLogInfo, kLogModuleProduct, __FILE__, __func__, __LINE__, "== User Event: Clear logs request");
  if (clearing_) return false;
  clearing_ = true;
  const QString folder = (sources_ ? sources_() : LogBundleSources::defaults()).logFolder;
  pool_.start([this, folder, success = std::move(success), failure = std::move(failure)] {
    kova::Error error;
    const bool ok = LogHelper::clearLogs(folder, &error);
    QMetaObject::invokeMethod(
        this,
        [this, ok, error, success, failure] {
          // Reset before the blocks, unlike in generateLogs, so success or failure may start the
          // next clearing at once. Only a failed clearing adds a connection-log entry.
          clearing_ = false;
          if (!ok) {
            if (addConnectionLog_) addConnectionLog_(QVError::getMessageInfoDictionaryForStatus(kErrorLogClear));
            if (failure) failure(error);
          } else if (success) {
            success();
          }
        },
        Qt::QueuedConnection);
  });
  return true;
}

// Blocks the caller while the mail command runs. errorOut is written only when no mail was opened,
// so a caller should look at the result first.
MailResult LogRequests::mailLogBundle(const QStringList &recipients, const QString &bundlePath, kova::Error *errorOut) {
  kova::Error error;
  const MailResult result = MailUtils::sendMailTo(recipients, MailUtils::logMailSubject(),
                                                  MailUtils::defaultSendLogBodyMessage(), bundlePath, mail_, &error);
  if (!result.opened) {
    if (addConnectionLog_) addConnectionLog_(QVError::getMessageInfoDictionaryForStatus(kErrorLogSend));
    if (errorOut) *errorOut = error;
  }
  return result;
}

void LogRequests::mailLogBundle(const QStringList &recipients, const QString &bundlePath,
                                std::function<void(const MailResult &)> done) {
  // Delegates to the overload that takes a subject and body and adds entry -29 here, because that
  // overload leaves reporting to its caller. The error is not passed on to done.
  mailLogBundle(recipients, MailUtils::logMailSubject(), MailUtils::defaultSendLogBodyMessage(), bundlePath,
                [this, done = std::move(done)](const MailResult &result, const kova::Error &) {
                  if (!result.opened && addConnectionLog_)
                    addConnectionLog_(QVError::getMessageInfoDictionaryForStatus(kErrorLogSend));
                  if (done) done(result);
                });
}

void LogRequests::mailLogBundle(const QStringList &recipients, const QString &subject, const QString &body,
                                const QString &bundlePath,
                                std::function<void(const MailResult &, const kova::Error &)> done) {
  // An empty command leaves only the mailto: route, which needs no worker, so done is called
  // before this method returns.
  if (mail_.mailCommand.isEmpty()) {
    kova::Error error;
    const MailResult result = MailUtils::sendMailTo(recipients, subject, body, bundlePath, mail_, &error);
    if (done) done(result, error);
    return;
  }
  pool_.start([this, recipients, bundlePath, subject, body, done = std::move(done)] {
    const bool composed = MailUtils::sendMailUsingMailCommand(recipients, subject, body, bundlePath, mail_);
    QMetaObject::invokeMethod(
        this,
        [this, recipients, bundlePath, subject, body, composed, done] {
          MailResult result;
          kova::Error error;
          if (composed) {
            result.opened = true;
            // The same test decides whether the command gets the file, so a missing bundle gives
            // an opened mail with attached false.
            result.attached = !bundlePath.isEmpty() && QFileInfo(bundlePath).isFile();
          } else {
            // The composer did not take it: the mailto: address, which cannot carry the file.
            MailEnvironment noCommand = mail_;
            // Clearing the command in a copy makes sendMailTo go straight to the mailto: route
            // instead of running the failed command again and blocking this thread.
            noCommand.mailCommand.clear();
            result = MailUtils::sendMailTo(recipients, subject, body, bundlePath, noCommand, &error);
          }
          if (done) done(result, error);
        },
        Qt::QueuedConnection);
  });
}

// Empty pieces and spaces are kept: "a;; b" gives "a", "" and " b", and an empty string gives one
// empty entry. MailUtils::usableRecipients trims and drops them when the mail is built.
QStringList LogRequests::supportRecipients(const QString &supportEmailAddress) {
  return supportEmailAddress.split(';');
}

} // namespace kova::app
