/*
 * Adapts the service bus and the readout interfaces to the owned ConnectionManager: messages are
 * unpacked into type and items, and state reads go straight through to it.
 */
#include "control/netdetect/connection_manager_service.h"

namespace kova::control {

ConnectionManagerService::ConnectionManagerService(kova::app::ServiceHost *host, std::unique_ptr<ConnectionManager> manager)
    : Service(host), manager_(std::move(manager)) {}

ConnectionManagerService::~ConnectionManagerService() = default;

QVariant ConnectionManagerService::sendMsg(const kova::app::Message &message) {
  manager_->handleMessage(message.messageType(), message.items());
  return {};
}

const kova::app::ReachabilityDetails &ConnectionManagerService::reachabilityDetails() const {
  // The interface returns a reference but the manager returns a value, so a member holds it.
  snapshot_ = manager_->reachabilityDetails();
  return snapshot_;
}

bool ConnectionManagerService::isNetworksDetectionInProgress() const { return manager_->isNetworksDetectionInProgress(); }

int ConnectionManagerService::networkType() const { return manager_->reachabilityDetails().networkType; }

} // namespace kova::control
