// The tunnel provider: the process's only entry (start, stop, sleep, wake, application
// messages), the tunnel network settings built from the engine's connection model, and the
// replies it parks for the application. Runs entirely on the process's one event loop.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <deque>
#include <optional>
#include <utility>

#include "platform/netext/packet_tunnel_provider.h"
#include "tunnel/engine/packet_tunnel_bridge.h"
#include "tunnel/engine/provider_config.h"

namespace QVGlobalConstants {
inline constexpr const char *kTunnelInterfaceFD = "TUNInterfaceFD";
}

class PacketTunnelProvider final : public kova::netext::NEPacketTunnelProvider, public PacketTunnelProviderHooks {
public:
  PacketTunnelProvider();
  ~PacketTunnelProvider() override;

  static PacketTunnelProvider *tunnelSharedInstance();

  // System entry points.
  void startTunnel(const QVariantMap &options, StartCompletion completionHandler) override;
  void stopTunnel(int reason, std::function<void()> completionHandler) override;
  void handleAppMessage(const QByteArray &data, MessageCompletion completionHandler) override;
  void sleep(std::function<void()> completionHandler) override;
  void wake() override;

  // Engine side (through PacketTunnelBridge).
  bool configureQVTunnelSettings(const QVVPNConnectionModel &model) override;
  void sendDisconnectStatusToUI(long statusCode, const std::string &reason) override;
  void askXAuthCredentailsToUI(const std::optional<std::string> &message) override;
  void zarvoPacketTunnelConnected() override {}

  static bool isIPV4Address(const QString &inputAddress);
  // The JSON object of the text; none when it is not an object or does not parse.
  static std::optional<QVariantMap> convertToDictionary(const QString &text);
  // The settings the model asks for (no system call); exposed for tests.
  static kova::netext::NEPacketTunnelNetworkSettings buildSettings(const QVVPNConnectionModel &model);

  bool ending() const { return ending_; }

private:
  void failStart(long code, const char *why);

  StartCompletion gCompletionHandler;
  bool startCompleted_ = false;
  // Parked "packetTunnelErrorCallback" replies, oldest first; all are answered.
  std::deque<MessageCompletion> IPCMessageHandler;
  MessageCompletion xAuthHandler;
  bool ending_ = false;
  std::optional<QByteArray> finalReply_;
  bool engineStarted_ = false;
};

namespace KovaAdapterUtilities {
// The network of a local address (IPv4: computed; IPv6: the address) and its mask.
std::pair<std::optional<QString>, std::optional<QString>> fetchNetworkAddressInfo(const QString &localIp);
QString calculateIPv4NetworkAddress(const QString &localIp, const QString &subnetMask);
} // namespace KovaAdapterUtilities

namespace ProviderUtils {
void QVProviderDebugPrint(int32_t level, int32_t module, const QString &text);
// "connection Data - " and the dictionary, every secret shown as "****".
void logConnectionData(const QVariantMap &config);
// The engine's form of the provider configuration.
kova::tunnel::ConfigDict toConfigDict(const QVariantMap &map);
} // namespace ProviderUtils

// The provider process's main.
int zarvoPacketTunnelMain(int argc, char **argv);
