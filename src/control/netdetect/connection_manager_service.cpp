#include "control/netdetect/connection_manager_service.h"

namespace kova::control {

ConnectionManagerService::ConnectionManagerService(kova::app::ServiceHost *host, std::unique_ptr<ConnectionManager> manager)
    : Service(host), manager_(std::move(manager)) {}

ConnectionManagerService::~ConnectionManagerService() = default;

QVariant ConnectionManagerService::sendMsg(const kova::app::Message &message) {
  manager_->handleMessage(message.messageType(), message.items());
  return {};
}

} // namespace kova::control
