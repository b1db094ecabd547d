// The manager side of the network-extension stand-in, used by the application: keeps the
// tunnel-provider configuration in a file, starts the provider process with one end of a
// socketpair (only this process holds the other end), reports status changes and carries
// provider messages with their replies.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "platform/netext/tunnel_types.h"

class QProcess;

namespace kova::netext {

class FrameChannel;

class NETunnelProviderManager {
public:
  using ResponseHandler = std::function<void(std::optional<QByteArray>)>;

  NETunnelProviderManager();
  // Stops a running provider (bounded wait) before it goes.
  ~NETunnelProviderManager();
  NETunnelProviderManager(const NETunnelProviderManager &) = delete;
  NETunnelProviderManager &operator=(const NETunnelProviderManager &) = delete;

  QString localizedDescription;
  NETunnelProviderProtocol protocolConfiguration;
  bool enabled = true;

  // $KOVA_VPN_CONFIG, else $XDG_CONFIG_HOME/Tarvena/vpn-configuration.json (~/.config when
  // unset). Written atomically with mode 0600; a write that fails (a full or read-only disk)
  // leaves the saved file as it was and answers an error naming the folder and the cause.
  static QString preferencesPath();
  std::optional<NEError> saveToPreferences();
  std::optional<NEError> loadFromPreferences();
  std::optional<NEError> removeFromPreferences();

  // The provider executable: set here, else $KOVA_PROVIDER_PATH, else "ZarvoPacketTunnel"
  // beside the running program.
  void setProviderExecutable(const QString &path) { executable_ = path; }

  NEVPNStatus status() const { return status_; }
  std::function<void(NEVPNStatus)> onStatusChanged;
  // The error the provider gave when the start failed or the tunnel was cancelled.
  std::optional<NEError> lastDisconnectError() const { return lastError_; }
  // Exit status of the last provider process; none while it runs or before the first one;
  // -1 when it did not exit by itself (then providerExitSignal() names the signal).
  std::optional<int> providerExitCode() const { return exitCode_; }
  std::optional<int> providerExitSignal() const { return exitSignal_; }
  // Codes of lastDisconnectError() (domain "NEVPNErrorDomain") when the provider ended
  // without giving a reason: killed by a signal, or exited with a failure status.
  static constexpr qint64 kProviderKilled = 2;
  static constexpr qint64 kProviderFailed = 3;
  qint64 providerPid() const;
  // After a provider ended by a signal the manager runs its restore step (bounded wait):
  // whether that step put the network back.
  bool networkRestoredAfterKill() const { return networkRestored_; }

  std::optional<NEError> startVPNTunnel(const QVariantMap &options = {});
  void stopVPNTunnel(int reason = 0);
  // The handler gets the reply data, or none (no data, or the provider ended first). Without
  // a handler the provider is told no reply is wanted.
  std::optional<NEError> sendProviderMessage(const QByteArray &message, ResponseHandler responseHandler);
  // Sleep and wake as the system would send them.
  void sleepProvider(std::function<void()> done);
  void wakeProvider();

private:
  void setStatus(NEVPNStatus s);
  void onFrame(uint32_t id, int type, const QByteArray &payload);
  void providerEnded(int exitCode, int signal = 0);
  void failPending();
  void restoreNetwork();

  QString executable_;
  QString startedExecutable_;
  bool networkRestored_ = false;
  NEVPNStatus status_ = NEVPNStatus::Invalid;
  std::optional<NEError> lastError_;
  std::optional<int> exitCode_;
  std::optional<int> exitSignal_;
  std::unique_ptr<QProcess> process_;
  std::unique_ptr<FrameChannel> channel_;
  uint32_t nextId_ = 1;
  std::map<uint32_t, ResponseHandler> pending_;
  std::map<uint32_t, std::function<void()>> pendingSleep_;
};

} // namespace kova::netext
