/*
 * Passes the state's questions on to the VPN service and the tunnel manager at the moment they are
 * asked. The adapter stores nothing but the reference, so an answer is as fresh as the service's
 * own. The two factory functions return callables that hold borrowed pointers and tolerate null.
 */
#include "assembly/app/vpn_service_readout.h"

#include <map>
#include <memory>

#include "control/vpn/vpn_service.h"
#include "control/vpn/zarvo_vpn_manager.h"

namespace kova::app {

profile::KovaProfilePtr VPNServiceReadoutAdapter::kovaConnectionProfile() const { return service_.kovaConnectionProfile(); }
double VPNServiceReadoutAdapter::connectionTime() const { return service_.connectionTime(); }
vendordata::QVVPNSessionInfo VPNServiceReadoutAdapter::sessionInfo() const { return service_.sessionInfo(); }
vendordata::QVVPNSessionStats VPNServiceReadoutAdapter::sessionStats() const { return service_.sessionStats(); }
int VPNServiceReadoutAdapter::vpnAuthenticationType() const { return service_.vpnAuthenticationType(); }
QString VPNServiceReadoutAdapter::authenticationTypeString() const { return service_.authenticationTypeString(); }
QString VPNServiceReadoutAdapter::ikeVersionString() const { return service_.ikeVersionString(); }
std::optional<QByteArray> VPNServiceReadoutAdapter::vpnConfigurationCertificate() const {
  return service_.vpnConfigurationCertificate();
}
bool VPNServiceReadoutAdapter::isDisconnectedByUser() const { return service_.isDisconnectedByUser(); }

std::function<VPNServiceReadout *(Service *)> vpnServiceReadouts() {
  // std::function needs a copyable callable, which a map of unique_ptr is not. Through the
  // shared_ptr, copies of the function also share one set of adapters.
  auto adapters = std::make_shared<std::map<const Service *, std::unique_ptr<VPNServiceReadoutAdapter>>>();
  return [adapters](Service *service) -> VPNServiceReadout * {
    if (!service) return nullptr;
    // The service's own readout goes first, so a VPNService that implements the interface itself
    // gets no adapter.
    if (auto *own = dynamic_cast<VPNServiceReadout *>(service)) return own;
    const auto *vpn = dynamic_cast<const control::VPNService *>(service);
    if (!vpn) return nullptr;
    // The key is the service's address and entries are not removed. A second call for the same
    // service finds the filled slot and returns the same pointer, so callers may keep it as long
    // as the function lives.
    auto &slot = (*adapters)[service];
    if (!slot) slot = std::make_unique<VPNServiceReadoutAdapter>(*vpn);
    return slot.get();
  };
}

std::function<std::optional<VpnState>()> vpnStatusOf(const control::ZarvoVPNManager *manager) {
  return [manager]() -> std::optional<VpnState> {
    if (!manager) return std::nullopt;
    return manager->vpnStatus();
  };
}

} // namespace kova::app
