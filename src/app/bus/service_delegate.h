// ServiceDelegate: the hub through which components address named receivers and broadcast
// messages by type. One hub per application, created by whoever wires the application and
// passed to the components that use it.
//
// Threads: every operation may be called from any thread; the registries are guarded by the
// hub's lock. Handlers and receivers run on the caller's thread with the lock released, so a
// handler may register further handlers or send through the hub; a broadcast reaches the
// handlers registered when it started (a snapshot), in registration order.
// Ownership: the hub shares ownership of what is registered; registrations are never removed.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/bus/message.h"

namespace kova::app {

class Service;

// A receiver or broadcast handler. sender: what the caller of the hub supplied (may be null);
// broadcast: true for a broadcast, false for a direct delivery.
class QVMessageHandler {
public:
  virtual ~QVMessageHandler() = default;
  virtual QVariant MessageHandler(QObject *sender, const Message &message, bool broadcast) = 0;
};

class ServiceDelegate {
public:
  ServiceDelegate() = default;
  ServiceDelegate(const ServiceDelegate &) = delete;
  ServiceDelegate &operator=(const ServiceDelegate &) = delete;

  // Registers a service under a name (borrowed: the service registry owns it).
  void setService(const QString &name, Service *service);
  // sendMsg of the service registered under the name; none when there is no such service.
  std::optional<QVariant> sendMessageToSevice(const QString &name, const Message &message);

  // Stores the receiver under the name, replacing an earlier one. False (logged) for a null
  // receiver.
  bool registerMessageHandler(const QString &name, std::shared_ptr<QVMessageHandler> receiver);
  // Delivers to the receiver registered under the name; none when nobody registered it.
  std::optional<QVariant> sendMessageToCompnent(const QString &name, const Message &message, QObject *sender);
  // Builds a message of the type and delivers it as above; none for an empty type.
  std::optional<QVariant> sendMessageToCompnent(const QString &name, const QString &type, QObject *sender);

  // Appends the handler to the list of the message's type. False (logged) for a null handler
  // or a message without a type.
  bool registerBroadcastMessageHandler(const Message &message, std::shared_ptr<QVMessageHandler> handler);
  bool registerBroadcastMessageHandlerForType(const QString &type, std::shared_ptr<QVMessageHandler> handler);
  // Calls every handler of the message's type in registration order with broadcast true;
  // true when at least one was called.
  bool broadcastMessageToRegisteredHandlers(QObject *sender, const Message &message);
  bool broadcastMessageToRegisteredHandlers(QObject *sender, const QString &type);

private:
  std::mutex mutex_;
  std::map<QString, Service *> services_;
  std::map<QString, std::vector<std::shared_ptr<QVMessageHandler>>> broadcastHandlers_;
  std::map<QString, std::shared_ptr<QVMessageHandler>> receivers_;
};

} // namespace kova::app
