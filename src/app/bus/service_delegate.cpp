/*
 * Routes messages by name to one service or one receiver, and by type to a list of handlers. Each
 * lookup copies what it needs out of its map under the one mutex and makes the call after the
 * lock's scope has closed, because the mutex is not recursive and a callee may call back into the
 * hub. The overloads that take a type string build a Message and go through the Message overload.
 * An empty optional means nobody was found, which differs from an invalid QVariant that a callee
 * answered.
 */
#include "app/bus/service_delegate.h"

#include "app/bus/service.h"
#include "support/log/logger.h"

namespace kova::app {

void ServiceDelegate::setService(const QString &name, Service *service) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier service of the same name. A null pointer stored here makes later sends
  // answer nullopt, as if the name were unknown.
  services_[name] = service;
}

std::optional<QVariant> ServiceDelegate::sendMessageToSevice(const QString &name, const Message &message) {
  Service *service = nullptr;
  {
    std::lock_guard lock(mutex_);
    const auto it = services_.find(name);
    if (it != services_.end()) service = it->second;
  }
  if (!service) return std::nullopt;
  return service->sendMsg(message);
}

bool ServiceDelegate::registerMessageHandler(const QString &name, std::shared_ptr<QVMessageHandler> receiver) {
  if (!receiver) {
    QVLOG(kLogError, kLogModuleProduct, "Message receiver for %s is not a message handler", qPrintable(name));
    return false;
  }
  std::lock_guard lock(mutex_);
  receivers_[name] = std::move(receiver);
  return true;
}

std::optional<QVariant> ServiceDelegate::sendMessageToCompnent(const QString &name, const Message &message,
                                                               QObject *sender) {
  // The shared_ptr copy keeps the receiver alive through the call, even if another thread
  // registers a replacement under the same name meanwhile.
  std::shared_ptr<QVMessageHandler> receiver;
  {
    std::lock_guard lock(mutex_);
    const auto it = receivers_.find(name);
    if (it != receivers_.end()) receiver = it->second;
  }
  if (!receiver) return std::nullopt;
  return receiver->MessageHandler(sender, message, false);
}

std::optional<QVariant> ServiceDelegate::sendMessageToCompnent(const QString &name, const QString &type,
                                                               QObject *sender) {
  if (type.isEmpty()) {
    QVLOG(kLogError, kLogModuleProduct, "Message type must not be empty");
    return std::nullopt;
  }
  return sendMessageToCompnent(name, Message::messageWithType(type), sender);
}

bool ServiceDelegate::registerBroadcastMessageHandler(const Message &message,
                                                      std::shared_ptr<QVMessageHandler> handler) {
  if (!handler || message.messageType().isEmpty()) {
    QVLOG(kLogError, kLogModuleProduct, "Broadcast handler or message type missing");
    return false;
  }
  std::lock_guard lock(mutex_);
  // The first handler of a type creates its list. Duplicates are not filtered: a handler
  // registered twice runs twice per broadcast.
  auto &list = broadcastHandlers_[message.messageType()];
  if (list.empty()) list.reserve(10);
  list.push_back(std::move(handler));
  return true;
}

bool ServiceDelegate::registerBroadcastMessageHandlerForType(const QString &type,
                                                             std::shared_ptr<QVMessageHandler> handler) {
  if (type.isEmpty()) return false;
  return registerBroadcastMessageHandler(Message::messageWithType(type), std::move(handler));
}

bool ServiceDelegate::broadcastMessageToRegisteredHandlers(QObject *sender, const Message &message) {
  std::vector<std::shared_ptr<QVMessageHandler>> snapshot;
  {
    std::lock_guard lock(mutex_);
    const auto it = broadcastHandlers_.find(message.messageType());
    // The copy keeps the loop below valid when a handler registers for the same type and the
    // stored vector grows. With two handlers at the start, two are called; a third added meanwhile
    // waits for the next broadcast.
    if (it != broadcastHandlers_.end()) snapshot = it->second;
  }
  for (const auto &handler : snapshot) handler->MessageHandler(sender, message, true);
  return !snapshot.empty();
}

bool ServiceDelegate::broadcastMessageToRegisteredHandlers(QObject *sender, const QString &type) {
  if (type.isEmpty()) return false;
  return broadcastMessageToRegisteredHandlers(sender, Message::messageWithType(type));
}

} // namespace kova::app
