// The VPN service with its connection policy and configuration refresh beside it. The two
// borrow the service: they are made right after it and released in its destructor, before
// the service itself goes.
#pragma once

#include <memory>

#include "control/policy/config_refresh.h"
#include "control/policy/connection_policy.h"
#include "control/vpn/vpn_service.h"

namespace kova::app {

class PolicedVPNService final : public control::VPNService {
public:
  PolicedVPNService(control::VPNServiceDelegate *delegate, Collaborators collaborators,
                    control::ConnectionPolicy::Collaborators policy, control::ConfigRefresh::Collaborators refresh)
      : control::VPNService(delegate, std::move(collaborators)) {
    policy.service = this;
    refresh.service = this;
    policy_ = std::make_unique<control::ConnectionPolicy>(std::move(policy));
    refresh_ = std::make_unique<control::ConfigRefresh>(std::move(refresh));
    policy_->setConfigRefresh(refresh_.get());
  }
  ~PolicedVPNService() override {
    policy_.reset();
    refresh_.reset();
  }

  control::ConnectionPolicy *policy() const { return policy_.get(); }
  control::ConfigRefresh *configRefresh() const { return refresh_.get(); }

private:
  std::unique_ptr<control::ConnectionPolicy> policy_;
  std::unique_ptr<control::ConfigRefresh> refresh_;
};

} // namespace kova::app
