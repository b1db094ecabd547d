/*
 * Uses ownership of a bus name as the lock that lets one instance run. claim() tries to take the
 * name; where it fails, activateRunningInstance() can call Activate on the owner, whose slot emits
 * activationRequested. owner_ records a won claim and decides whether the destructor gives back
 * the object and the name.
 */
#include "app/desktop/single_instance.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include "app/desktop/session_bus_names.h"
#include "support/log/logger.h"

namespace kova::app::desktop {

SingleInstance::SingleInstance(QDBusConnection connection, QObject *parent)
    : QObject(parent), connection_(std::move(connection)) {}

SingleInstance::~SingleInstance() {
  // A failed claim() has already taken its object back, so without the name there is nothing to
  // undo.
  if (!owner_) return;
  connection_.unregisterObject(QString::fromLatin1(kApplicationObjectPath));
  connection_.unregisterService(QString::fromLatin1(kApplicationBusName));
}

bool SingleInstance::claim() {
  if (owner_) return true;
  if (!connection_.isConnected() || !connection_.interface()) {
    QVLOG(kLogError, kLogModuleProduct, "Session bus not available: %s",
          qPrintable(connection_.lastError().message()));
    return false;
  }
  // The object first, so that whoever sees the name can already call it.
  if (!connection_.registerObject(QString::fromLatin1(kApplicationObjectPath), this,
                                  QDBusConnection::ExportScriptableSlots)) {
    QVLOG(kLogError, kLogModuleProduct, "Failed to register the application object on the session bus");
    return false;
  }
  // With DontQueueService a name that is taken is refused at once instead of leaving this process
  // waiting in line; an invalid reply means that the call itself failed.
  const auto reply = connection_.interface()->registerService(QString::fromLatin1(kApplicationBusName),
                                                              QDBusConnectionInterface::DontQueueService,
                                                              QDBusConnectionInterface::DontAllowReplacement);
  owner_ = reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered;
  // Without this the path would stay occupied and a later claim() would fail in registerObject().
  if (!owner_) connection_.unregisterObject(QString::fromLatin1(kApplicationObjectPath));
  return owner_;
}

bool SingleInstance::activateRunningInstance() {
  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kApplicationBusName),
                                                     QString::fromLatin1(kApplicationObjectPath),
                                                     QString::fromLatin1(kApplicationInterface), QStringLiteral("Activate"));
  const QDBusMessage reply = connection_.call(call, QDBus::Block, kBusCallTimeoutMs);
  if (reply.type() == QDBusMessage::ReplyMessage) return true;
  QVLOG(kLogError, kLogModuleProduct, "The running instance did not answer: %s", qPrintable(reply.errorMessage()));
  return false;
}

// The signal is emitted inside the call, so directly connected receivers finish before the reply
// goes out and count towards the caller's timeout.
void SingleInstance::Activate() { Q_EMIT activationRequested(); }

} // namespace kova::app::desktop
