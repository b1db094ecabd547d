/*
 * Passes the engine's events to whichever provider is registered, through one process-wide atomic
 * pointer. Without a provider the notifications are dropped and a settings request reports
 * failure, so registration has to come before the engine starts. The bridge also answers a few
 * questions itself: it reads the prompt setting from the shared defaults, decrypts passwords, and
 * holds the text that accompanies the next final status under a mutex.
 */
#include "tunnel/engine/packet_tunnel_bridge.h"

#include <atomic>
#include <charconv>
#include <utility>

#include "platform/core/shared_defaults.h"
#include "support/log/logger.h"
#include "support/secrets/aes256_crypter.h"

namespace {
// Not owned: nothing here deletes the provider, so it must stay alive for as long as it is
// registered.
std::atomic<PacketTunnelProviderHooks *> g_provider{nullptr};
}

PacketTunnelBridge &PacketTunnelBridge::sharedInstance() {
  static PacketTunnelBridge bridge; // thread-safe one-time initialisation
  return bridge;
}

PacketTunnelProviderHooks *PacketTunnelBridge::tunnelSharedInstance() { return g_provider.load(); }

void PacketTunnelBridge::setTunnelSharedInstance(PacketTunnelProviderHooks *provider) { g_provider.store(provider); }

bool PacketTunnelBridge::configurePacketTunnelSettings(const QVVPNConnectionModel &model) {
  // The tunnel's settings come after a completed sign-in: a later time-out is a lost tunnel,
  // never the password the gateway had asked for.
  credentialsRequested_ = false;
  // Loaded once, so the null check and the call use the same pointer even if the registration
  // changes in between.
  auto *p = tunnelSharedInstance();
  return p ? p->configureQVTunnelSettings(model) : false;
}

void PacketTunnelBridge::sendDisconnectStatusToUI(long statusCode, const std::string &reason) {
  if (auto *p = tunnelSharedInstance())
    p->sendDisconnectStatusToUI(statusCode, reason);
}

void PacketTunnelBridge::askXAuthValuestoUI(const std::optional<std::string> &message) {
  if (auto *p = tunnelSharedInstance())
    p->askXAuthCredentailsToUI(message);
}

bool PacketTunnelBridge::isTokenAuth() {
  auto defaults = kova::platform::SharedDefaults::open();
  if (!defaults)
    return false;
  auto value = defaults->value("doXAuthPrompt");
  if (!value)
    return false;
  if (auto n = std::get_if<std::int64_t>(&*value))
    return *n == 1;
  auto text = std::get_if<std::string>(&*value);
  if (!text || text->empty())
    return false;
  // from_chars accepts no leading plus sign, so it is skipped by hand: "+1" and "01" both count as
  // 1.
  const char *b = text->data(), *e = b + text->size();
  if (*b == '+')
    ++b;
  long long v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  // The whole text must be consumed, so "1x" and "1 " are false.
  return ec == std::errc() && p == e && v == 1;
}

std::optional<std::string> PacketTunnelBridge::aesDecryptedString(const std::string &protectedText) {
  return kova::secrets::CryptoWrapper::AES25decrypted(protectedText);
}

void PacketTunnelBridge::packetTunnelConnected() {
  if (auto *p = tunnelSharedInstance())
    p->zarvoPacketTunnelConnected();
}

void PacketTunnelBridge::setDisconnectDetail(std::string detail) {
  std::lock_guard g(detailMu_);
  detail_ = std::move(detail);
}

std::string PacketTunnelBridge::takeDisconnectDetail() {
  std::lock_guard g(detailMu_);
  // Read and emptied under one lock, so a detail is handed out once and cannot attach itself to a
  // later status.
  return std::exchange(detail_, std::string());
}
