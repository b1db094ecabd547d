// A provider stand-in for engine tests: accepts every tunnel configuration and records the
// status codes the engine publishes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tunnel/engine/packet_tunnel_bridge.h"

namespace test_env {

struct RecordingProvider : PacketTunnelProviderHooks {
  std::vector<long> statuses;
  bool configureQVTunnelSettings(const QVVPNConnectionModel &) override { return true; }
  void sendDisconnectStatusToUI(long code, const std::string &) override { statuses.push_back(code); }
  void askXAuthCredentailsToUI(const std::optional<std::string> &) override {}
};

} // namespace test_env
