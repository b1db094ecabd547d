// What the application state reads of the real VPN service and the tunnel configuration
// manager, for ApplicationManager::Collaborators (vpnReadout, vpnStatus).
// Threads: the main thread. The service and the manager are borrowed and outlive the
// functions made here.
#pragma once

#include <functional>
#include <optional>

#include "app/state/service_readouts.h"
#include "support/common/vpn_state.h"

namespace kova::control {
class VPNService;
class ZarvoVPNManager;
} // namespace kova::control

namespace kova::app {

class Service;

// The VPN service's answers as a VPNServiceReadout.
class VPNServiceReadoutAdapter final : public VPNServiceReadout {
public:
  explicit VPNServiceReadoutAdapter(const control::VPNService &service) : service_(service) {}
  profile::KovaProfilePtr kovaConnectionProfile() const override;
  double connectionTime() const override;
  vendordata::QVVPNSessionInfo sessionInfo() const override;
  vendordata::QVVPNSessionStats sessionStats() const override;
  int vpnAuthenticationType() const override;
  QString authenticationTypeString() const override;
  QString ikeVersionString() const override;
  bool isDisconnectedByUser() const override;
  std::optional<QByteArray> vpnConfigurationCertificate() const override;

private:
  const control::VPNService &service_;
};

// Finds the readout of a registered service: an adapter for a VPNService (kept for the life of
// the returned function), the service itself when it implements the readout, else null.
std::function<VPNServiceReadout *(Service *)> vpnServiceReadouts();

// The manager's status as the state reads it; none without a manager.
std::function<std::optional<VpnState>()> vpnStatusOf(const control::ZarvoVPNManager *manager);

} // namespace kova::app
