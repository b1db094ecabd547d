/*
 * Turns logind's D-Bus signals into four Qt signals for sleep, wake, lock and unlock. start()
 * subscribes to the manager, finds this process's session and subscribes to that too, then reads
 * the current lock state; after that the slots run from the event loop. The Lock and Unlock
 * signals and the LockedHint property meet in onLock() and onUnlock(), where locked_ drops
 * repeats.
 */
#include "app/desktop/logind_watcher.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <unistd.h>

#include "app/desktop/session_bus_names.h"
#include "support/log/logger.h"

namespace kova::app::desktop {

namespace {
const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kManagerInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSessionInterface = QStringLiteral("org.freedesktop.login1.Session");
} // namespace

LogindWatcher::LogindWatcher(QDBusConnection connection, QObject *parent)
    : QObject(parent), connection_(std::move(connection)) {}

QString LogindWatcher::findSessionPath() {
  QDBusMessage call = QDBusMessage::createMethodCall(kLogindService, kLogindPath, kManagerInterface,
                                                     QStringLiteral("GetSessionByPID"));
  // GetSessionByPID fails for a process outside a session's scope, such as one started by the
  // user's service manager, so the id in the environment is tried next. An empty result means that
  // no session was found, and start() then goes without lock signals.
  call << static_cast<uint>(getpid());
  QDBusMessage reply = connection_.call(call, QDBus::Block, kBusCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage) {
    const QString id = qEnvironmentVariable("XDG_SESSION_ID");
    if (id.isEmpty()) {
      QVLOG(kLogInfo, kLogModuleProduct, "No login session for this process: %s", qPrintable(reply.errorMessage()));
      return {};
    }
    call = QDBusMessage::createMethodCall(kLogindService, kLogindPath, kManagerInterface, QStringLiteral("GetSession"));
    call << id;
    reply = connection_.call(call, QDBus::Block, kBusCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
      QVLOG(kLogInfo, kLogModuleProduct, "Login session %s not found: %s", qPrintable(id),
            qPrintable(reply.errorMessage()));
      return {};
    }
  }
  if (reply.arguments().isEmpty()) return {};
  // A reply of another type converts to an empty path, which is again read as no session.
  return reply.arguments().first().value<QDBusObjectPath>().path();
}

bool LogindWatcher::start() {
  if (!connection_.isConnected()) {
    QVLOG(kLogError, kLogModuleProduct, "logind not reachable: %s", qPrintable(connection_.lastError().message()));
    return false;
  }
  // With no session this subscription alone decides the result.
  bool ok = connection_.connect(kLogindService, kLogindPath, kManagerInterface, QStringLiteral("PrepareForSleep"), this,
                                SLOT(onPrepareForSleep(bool)));
  sessionPath_ = findSessionPath();
  if (!sessionPath_.isEmpty()) {
    // The connect call stands before "&& ok" so that it runs even when an earlier one failed; the
    // other order would skip it.
    ok = connection_.connect(kLogindService, sessionPath_, kSessionInterface, QStringLiteral("Lock"), this,
                             SLOT(onLock())) && ok;
    ok = connection_.connect(kLogindService, sessionPath_, kSessionInterface, QStringLiteral("Unlock"), this,
                             SLOT(onUnlock())) && ok;
    // Some desktops only set the session's LockedHint and never send Lock or Unlock.
    ok = connection_.connect(kLogindService, sessionPath_, QStringLiteral("org.freedesktop.DBus.Properties"),
                             QStringLiteral("PropertiesChanged"), this,
                             SLOT(onPropertiesChanged(QString, QVariantMap, QStringList))) && ok;
    // The state is read after subscribing, so a change in between is not missed. It is set without
    // a signal: a session already locked at start gives no screenLocked, and its first unlock
    // gives screenUnlocked.
    QDBusMessage get = QDBusMessage::createMethodCall(kLogindService, sessionPath_,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << kSessionInterface << QStringLiteral("LockedHint");
    const QDBusMessage reply = connection_.call(get, QDBus::Block, kBusCallTimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
      locked_ = qvariant_cast<QDBusVariant>(reply.arguments().first()).variant().toBool();
  }
  return ok;
}

void LogindWatcher::onPropertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &) {
  if (interface != kSessionInterface) return;
  // One PropertiesChanged can carry other properties only; without LockedHint in it the lock state
  // is left as it is.
  const auto hint = changed.constFind(QStringLiteral("LockedHint"));
  if (hint == changed.constEnd()) return;
  if (hint->toBool())
    onLock();
  else
    onUnlock();
}

void LogindWatcher::onPrepareForSleep(bool start) {
  QVLOG(kLogDebug, kLogModuleProduct, "logind PrepareForSleep %d", start ? 1 : 0);
  if (start)
    Q_EMIT willSleep();
  else
    Q_EMIT didWake();
}

// The signals and the hint both tell of one lock: only a change of state is passed on.
void LogindWatcher::onLock() {
  // When Lock and LockedHint=true both arrive, the first sets locked_ and emits, and the second
  // ends here.
  if (locked_) return;
  locked_ = true;
  Q_EMIT screenLocked();
}

void LogindWatcher::onUnlock() {
  if (!locked_) return;
  locked_ = false;
  Q_EMIT screenUnlocked();
}

} // namespace kova::app::desktop
