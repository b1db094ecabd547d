// The network-detection service on the application's service bus: "ConnectionManager" in the
// registry. It owns a ConnectionManager and hands it every message; the application manager
// connects to manager()'s signals for the delegate calls. The application state reads it as a
// NetworkServiceReadout and the VPN service as a NetworkTrustSource. Created and used on the
// main thread.
#pragma once

#include <memory>

#include "app/bus/service.h"
#include "app/state/service_readouts.h"
#include "control/netdetect/connection_manager.h"
#include "control/vpn/vpn_service.h"

namespace kova::control {

class ConnectionManagerService : public kova::app::Service,
                                 public kova::app::NetworkServiceReadout,
                                 public NetworkTrustSource {
  Q_OBJECT
public:
  ConnectionManagerService(kova::app::ServiceHost *host, std::unique_ptr<ConnectionManager> manager);
  ~ConnectionManagerService() override;

  QVariant sendMsg(const kova::app::Message &message) override;
  ConnectionManager &manager() { return *manager_; }

  // A copy taken now, kept until the next read (main thread only).
  const kova::app::ReachabilityDetails &reachabilityDetails() const override;
  bool isNetworksDetectionInProgress() const override;
  int networkType() const override;

private:
  std::unique_ptr<ConnectionManager> manager_;
  mutable kova::app::ReachabilityDetails snapshot_;
};

} // namespace kova::control
