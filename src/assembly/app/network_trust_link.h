// What the VPN service and the configuration refresh ask of network detection, before and after
// it exists: they are made first and are handed this link; the detection service is joined to
// it once every service is loaded. Until then (and without one) no detection is in progress and
// the network's type is unknown. Main thread.
#pragma once

#include "control/vpn/vpn_service.h"

namespace kova::app {

class NetworkTrustLink final : public control::NetworkTrustSource {
public:
  // source is borrowed and outlives the link's users (the services go together).
  void join(const control::NetworkTrustSource *source) { source_ = source; }
  bool isJoined() const { return source_ != nullptr; }

  bool isNetworksDetectionInProgress() const override {
    return source_ && source_->isNetworksDetectionInProgress();
  }
  int networkType() const override { return source_ ? source_->networkType() : 0; }

private:
  const control::NetworkTrustSource *source_ = nullptr;
};

} // namespace kova::app
