// The provider side of the network-extension stand-in: the base class a tunnel provider
// derives from, and the process runner that hosts it. The runner takes the channel the
// manager handed down ($KOVA_NETEXT_FD), creates the TUN device, turns frames into the entry
// calls below (all on the process's one Qt event loop) and applies network settings.
#pragma once

#include <QByteArray>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

#include "platform/netext/tunnel_types.h"

namespace kova::netext {

class ProviderHost;

class NEPacketTunnelProvider {
public:
  using StartCompletion = std::function<void(std::optional<NEError>)>;
  // Empty when the application sent the message without asking for a reply.
  using MessageCompletion = std::function<void(std::optional<QByteArray>)>;

  virtual ~NEPacketTunnelProvider() = default;

  virtual void startTunnel(const QVariantMap &options, StartCompletion completionHandler) = 0;
  virtual void stopTunnel(int reason, std::function<void()> completionHandler) = 0;
  virtual void handleAppMessage(const QByteArray &data, MessageCompletion completionHandler);
  virtual void sleep(std::function<void()> completionHandler) { completionHandler(); }
  virtual void wake() {}

  const NETunnelProviderProtocol &protocolConfiguration() const;
  bool hasProtocolConfiguration() const;
  // The TUN descriptor (utun framing through platform/netext/utun.h); -1 when none.
  int packetTunnelFD() const;
  QString tunnelInterfaceName() const;

  // Codes of the error setTunnelNetworkSettings() completes with (domain
  // "NETunnelProviderErrorDomain"): settings that cannot be applied as given, or sound settings
  // the system could not take (the resolver's file cannot be written); the description says
  // what failed and why.
  static constexpr qint64 kNetworkSettingsInvalid = 1;
  static constexpr qint64 kNetworkSettingsFailed = 3;
  // Applies (or, with none, removes) the settings; the completion runs on a later loop turn.
  void setTunnelNetworkSettings(const std::optional<NEPacketTunnelNetworkSettings> &settings,
                                std::function<void(std::optional<NEError>)> completionHandler);
  // Tells the manager the tunnel failed, then ends the process (status 0) once the current
  // loop turn is over. Frames sent before it (a parked reply) reach the manager first.
  void cancelTunnelWithError(const std::optional<NEError> &error);
  // The same, but the process stays up to `lingerMs` for a late message (the application may
  // not have parked its request yet when a start fails at once); exitProcess() ends it sooner.
  void cancelTunnelWithError(const std::optional<NEError> &error, int lingerMs);
  // Ends the process (status 0) once the current loop turn is over.
  void exitProcess();

private:
  friend class ProviderHost;
  ProviderHost *host_ = nullptr;
};

// Runs the provider process until it is stopped or cancelled; returns the exit status.
int runPacketTunnelProvider(int argc, char **argv, std::function<std::unique_ptr<NEPacketTunnelProvider>()> factory);

// The provider run with this one argument is its restore step: it puts back what a provider
// that was killed left (its resolv.conf, the routes it added) and ends, 0 when nothing failed.
// The manager runs it when it sees a provider end by a signal.
inline constexpr char kRestoreNetworkArgument[] = "--restore-network";

} // namespace kova::netext
