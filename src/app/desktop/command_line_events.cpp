/*
 * Passes a short text request from one process to the running instance over D-Bus and turns it
 * into a Qt signal there. The sender blocks in post(); in the receiver the exported slot hands the
 * text and the caller's bus name to handleCommandLineEvent(), which asks the bus daemon who the
 * caller is before it queues quitRequested or stopVPNRequested. The slot returns nothing, so a
 * reply means that it ran, not that the request was accepted.
 */
#include "app/desktop/command_line_events.h"

#include <QDBusConnectionInterface>

#include <unistd.h>

#include "app/desktop/session_bus_names.h"
#include "support/log/logger.h"

namespace kova::app::desktop {

CommandLineEvents::CommandLineEvents(QDBusConnection connection, QObject *parent)
    : QObject(parent), connection_(std::move(connection)) {}

bool CommandLineEvents::post(const QString &object) {
  if (!connection_.isConnected()) return false;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QString::fromLatin1(kApplicationBusName), QString::fromLatin1(kCommandLineObjectPath),
      QString::fromLatin1(kCommandLineInterface), QString::fromLatin1(kMacKovaCommandLineNotificationCenter));
  call << object;
  const QDBusMessage reply = connection_.call(call, QDBus::Block, kBusCallTimeoutMs);
  // True also when the receiver refused the sender or did not know the object, since neither turns
  // the reply into an error.
  if (reply.type() == QDBusMessage::ReplyMessage) return true;
  QVLOG(kLogDebug, kLogModuleProduct, "No running instance took the notification: %s", qPrintable(reply.errorMessage()));
  return false;
}

bool CommandLineEvents::registerCommandLineEvents() {
  return connection_.isConnected() &&
         connection_.registerObject(QString::fromLatin1(kCommandLineObjectPath), this,
                                    QDBusConnection::ExportScriptableSlots);
}

void CommandLineEvents::MacKovaCommandLineNotificationCenter(const QString &object) {
  // Outside a D-Bus call the sender is empty; that names no connection, so the user check fails
  // and the event is ignored.
  handleCommandLineEvent(object, calledFromDBus() ? message().service() : QString());
}

bool CommandLineEvents::senderIsSameUser(const QString &sender) const {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixUser"));
  // The user id comes from the bus daemon and not from the message; an error, a timeout or an
  // empty reply counts as another user.
  call << sender;
  const QDBusMessage reply = connection_.call(call, QDBus::Block, kBusCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  return reply.arguments().first().toUInt() == static_cast<uint>(getuid());
}

void CommandLineEvents::handleCommandLineEvent(const QString &object, const QString &sender) {
  QVLOG(kLogInfo, kLogModuleProduct, "== Notification Center Event: Notification received - %s object %s from %s",
        kMacKovaCommandLineNotificationCenter, qPrintable(object), qPrintable(sender));
  if (!senderIsSameUser(sender)) {
    QVLOG(kLogError, kLogModuleProduct, "Ignoring command line event from a sender of another user");
    return;
  }
  // Acted on after the answer has gone out, so the poster is never kept waiting on it.
  if (object == QLatin1String(kPrepareUninstallObject)) {
    QVLOG(kLogInfo, kLogModuleProduct, "Processing command line event. Stopping Kova Application");
    QMetaObject::invokeMethod(this, &CommandLineEvents::quitRequested, Qt::QueuedConnection);
  } else if (object == QLatin1String(kStopVPNObject)) {
    QVLOG(kLogInfo, kLogModuleProduct, "Processing command line event. Stopping vpn connection");
    QMetaObject::invokeMethod(this, &CommandLineEvents::stopVPNRequested, Qt::QueuedConnection);
  } else {
    QVLOG(kLogInfo, kLogModuleProduct, "Can't execute command line event. Not supported");
  }
}

} // namespace kova::app::desktop
