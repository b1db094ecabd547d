// The one way the engine reaches the provider: the tunnel configuration it hands over, the
// final status, the XAuth prompt, and a few small answers it gives itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Tunnel parameters the engine hands to the provider for its network settings.
struct QVVPNConnectionModel {
  int64_t m_nTunnels = 0;  // split networks; 0 or less = full tunnel
  std::vector<std::string> m_splitAddress;
  std::vector<std::string> m_splitMask;
  std::string m_internalAddress;
  int64_t m_dns_cnt = 0;
  std::string m_assigned_dns_0;
  std::string m_assigned_dns_1;
  std::string m_domain_name;  // names separated by ","
  std::string m_gateway_addr;
  std::string m_assigned_ip;
  std::string m_local_ip;
  int64_t m_mtu = 0;
  std::string m_netmask;
};

// What the provider offers the bridge; the provider registers itself before the engine runs.
class PacketTunnelProviderHooks {
public:
  virtual ~PacketTunnelProviderHooks() = default;
  virtual bool configureQVTunnelSettings(const QVVPNConnectionModel &model) = 0;
  // Publishes the final status and ends the provider (after the current loop turn).
  virtual void sendDisconnectStatusToUI(long statusCode, const std::string &reason) = 0;
  virtual void askXAuthCredentailsToUI(const std::optional<std::string> &message) = 0;
  virtual void zarvoPacketTunnelConnected() {}
};

class PacketTunnelBridge {
public:
  static PacketTunnelBridge &sharedInstance();
  static PacketTunnelProviderHooks *tunnelSharedInstance();
  static void setTunnelSharedInstance(PacketTunnelProviderHooks *provider);

  bool configurePacketTunnelSettings(const QVVPNConnectionModel &model);
  void sendDisconnectStatusToUI(long statusCode, const std::string &reason);
  void askXAuthValuestoUI(const std::optional<std::string> &message);
  // "doXAuthPrompt" in the shared defaults is the number 1 (as text).
  bool isTokenAuth();
  // The clear text of a protected password; none when it cannot be recovered.
  std::optional<std::string> aesDecryptedString(const std::string &protectedText);
  void packetTunnelConnected();
  // The words that go with the next final status ("detail" of the provider's reply): what a
  // person needs besides the code, such as the failure behind it. Any thread.
  void setDisconnectDetail(std::string detail);
  std::string takeDisconnectDetail();
  // The gateway asked for the user's credentials (XAuth, or EAP's password) in this connect and
  // the tunnel has not come up since: a time-out now is not a silent gateway. Any thread.
  void noteCredentialsRequested() { credentialsRequested_ = true; }
  bool credentialsRequested() const { return credentialsRequested_; }

private:
  PacketTunnelBridge() = default;
  std::mutex detailMu_;
  std::string detail_;
  std::atomic<bool> credentialsRequested_{false};
};
