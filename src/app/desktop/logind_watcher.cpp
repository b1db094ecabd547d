#include "app/desktop/logind_watcher.h"

#include <QDBusMessage>
#include <QDBusObjectPath>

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
  return reply.arguments().first().value<QDBusObjectPath>().path();
}

bool LogindWatcher::start() {
  if (!connection_.isConnected()) {
    QVLOG(kLogError, kLogModuleProduct, "logind not reachable: %s", qPrintable(connection_.lastError().message()));
    return false;
  }
  bool ok = connection_.connect(kLogindService, kLogindPath, kManagerInterface, QStringLiteral("PrepareForSleep"), this,
                                SLOT(onPrepareForSleep(bool)));
  sessionPath_ = findSessionPath();
  if (!sessionPath_.isEmpty()) {
    ok = connection_.connect(kLogindService, sessionPath_, kSessionInterface, QStringLiteral("Lock"), this,
                             SLOT(onLock())) && ok;
    ok = connection_.connect(kLogindService, sessionPath_, kSessionInterface, QStringLiteral("Unlock"), this,
                             SLOT(onUnlock())) && ok;
  }
  return ok;
}

void LogindWatcher::onPrepareForSleep(bool start) {
  QVLOG(kLogInfo, kLogModuleProduct, "== Notification Center Event: Notification received - PrepareForSleep %d",
        start ? 1 : 0);
  if (start)
    Q_EMIT willSleep();
  else
    Q_EMIT didWake();
}

void LogindWatcher::onLock() { Q_EMIT screenLocked(); }
void LogindWatcher::onUnlock() { Q_EMIT screenUnlocked(); }

} // namespace kova::app::desktop
