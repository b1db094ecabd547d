// The network-detection service on the application's service bus: "ConnectionManager" in the
// registry. It owns a ConnectionManager and hands it every message; the application manager
// connects to manager()'s signals for the delegate calls. Created and used on the main thread.
#pragma once

#include <memory>

#include "app/bus/service.h"
#include "control/netdetect/connection_manager.h"

namespace kova::control {

class ConnectionManagerService : public kova::app::Service {
  Q_OBJECT
public:
  ConnectionManagerService(kova::app::ServiceHost *host, std::unique_ptr<ConnectionManager> manager);
  ~ConnectionManagerService() override;

  QVariant sendMsg(const kova::app::Message &message) override;
  ConnectionManager &manager() { return *manager_; }

private:
  std::unique_ptr<ConnectionManager> manager_;
};

} // namespace kova::control
