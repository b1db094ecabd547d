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
  QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(kCommandLineObjectPath),
                                                   QString::fromLatin1(kCommandLineInterface),
                                                   QString::fromLatin1(kMacKovaCommandLineNotificationCenter));
  signal << object;
  if (!connection_.send(signal)) return false;
  // A ping to the bus returns after the signal was written, so the process may end at once.
  if (connection_.interface()) connection_.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus"));
  return true;
}

bool CommandLineEvents::registerCommandLineEvents() {
  return connection_.connect(QString(), QString::fromLatin1(kCommandLineObjectPath),
                             QString::fromLatin1(kCommandLineInterface),
                             QString::fromLatin1(kMacKovaCommandLineNotificationCenter), this,
                             SLOT(handleCommandLineEvent(QDBusMessage)));
}

bool CommandLineEvents::senderIsSameUser(const QString &sender) const {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixUser"));
  call << sender;
  const QDBusMessage reply = connection_.call(call, QDBus::Block, kBusCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  return reply.arguments().first().toUInt() == static_cast<uint>(getuid());
}

void CommandLineEvents::handleCommandLineEvent(const QDBusMessage &message) {
  const QString object = message.arguments().isEmpty() ? QString() : message.arguments().first().toString();
  QVLOG(kLogInfo, kLogModuleProduct, "== Notification Center Event: Notification received - %s object %s from %s",
        qPrintable(message.member()), qPrintable(object), qPrintable(message.service()));
  if (message.member() != QLatin1String(kMacKovaCommandLineNotificationCenter)) {
    QVLOG(kLogInfo, kLogModuleProduct, "Can't process command line event. Unsupported notification center name.");
    return;
  }
  if (!senderIsSameUser(message.service())) {
    QVLOG(kLogError, kLogModuleProduct, "Ignoring command line event from a sender of another user");
    return;
  }
  if (object == QLatin1String(kPrepareUninstallObject)) {
    QVLOG(kLogInfo, kLogModuleProduct, "Processing command line event. Stopping Kova Application");
    Q_EMIT quitRequested();
  } else if (object == QLatin1String(kStopVPNObject)) {
    QVLOG(kLogInfo, kLogModuleProduct, "Processing command line event. Stopping vpn connection");
    Q_EMIT stopVPNRequested();
  } else {
    QVLOG(kLogInfo, kLogModuleProduct, "Can't execute command line event. Not supported");
  }
}

} // namespace kova::app::desktop
