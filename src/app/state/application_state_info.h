// ApplicationStateInfo: the one object the screens read. Most answers are computed on each
// call from their owners (the tunnel configuration manager, the three services, the
// application manager, the profile store, the defaults); three values are stored here.
// Created by the application manager before the window exists and never replaced.
//
// Threads: read on the main thread, except updateAndGetAvailableVersion (any thread).
// localCertificateHash may be written by an HTTPS trust check on its own thread, so it is
// guarded.
// Ownership: every collaborator in Sources is borrowed or shared and outlives this object.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "app/state/reachability_details.h"
#include "app/state/service_readouts.h"
#include "support/common/vpn_state.h"
#include "support/vendordata/provider_messages.h"
#include "profile/model/profile_services.h"

namespace kova::app {

class Service;
class ServiceRegistry;

class ApplicationStateInfo {
public:
  struct Sources {
    const ServiceRegistry *services = nullptr;
    // The VPN service's readout; unset: the registered service implements VPNServiceReadout.
    std::function<VPNServiceReadout *(Service *)> vpnReadout;
    // The tunnel configuration manager's status; none when there is no manager.
    std::function<std::optional<VpnState>()> vpnStatus;
    std::function<int()> initializationState;
    std::function<int()> profileRefreshStatus;
    std::function<bool()> isKovaProfileAvailable;
    std::shared_ptr<profile::SettingsStore> userDefaults;   // "tunnel_type"
    std::shared_ptr<profile::SettingsStore> sharedDefaults; // "LastLogon"
    // The information dictionary of the machine's certificate identity with this DER
    // certificate; none when no identity matches. Optional.
    std::function<std::optional<QVariantMap>(const QByteArray &)> certificateInfoForData;
    // Build's version numbers and the packaged version text (used when they are all 0).
    int versionMajor = 0, versionMinor = 0, versionPatch = 0, versionBuild = 0;
    QString packageVersion;
  };

  explicit ApplicationStateInfo(Sources sources);

  // --- stored ---
  QString localCertificateHash() const;
  void setLocalCertificateHash(const QString &hash);
  bool bshouldDisplaylastlogon = false;
  QStringList userAcceptedCerts;

  // --- computed ---
  VpnState vpnStatus() const;
  bool isVPNConnected() const { return vpnStatus() == VpnState::Connected; }
  QString vpnStatusString() const { return vpnStateName(vpnStatus()); }
  profile::KovaProfilePtr currentConnectionProfile() const;
  double connectionTime() const;
  vendordata::QVVPNSessionInfo vpnSessionInfo() const;
  vendordata::QVVPNSessionStats vpnSessionStats() const;
  QString vpnAssignedIPAddress() const;
  int vpnAuthenticationType() const;
  QString autheticationTypeString() const;
  QString ikeVersionString() const;
  bool isVPNDisconnectedByUser() const;
  std::optional<QVariantMap> currentVPNConnectionCertificateInfo() const;
  bool isSplitTunnelConnection() const;
  // The last successful logon in local time; empty when none is stored, null when the
  // stored text does not hold a time stamp.
  QString lastlogon() const;
  // A copy of the live record; a default record when there is no network service.
  ReachabilityDetails networkReachabilityResult() const;
  bool isNetworksDetectionInProgress() const;
  bool isNetworkAvailable() const;
  QString getAvailableVersion() const;
  // The blocking lookup of the available version: call it off the main thread (it reads the
  // profile and the service on the main thread and waits for that, at most 10 s).
  QString updateAndGetAvailableVersion() const;
  int applicationInitializationState() const;
  int profileRefreshWithServerStatus() const;
  bool isKovaProfileAvailable() const;
  QString agentVersionShort() const;
  QString agentVersionLong() const;

  // The services, or null (logged) when not loaded.
  VPNServiceReadout *getVPNService() const;
  NetworkServiceReadout *getNetworkService() const;
  AutoUpdateServiceReadout *getAutoUpdateService() const;

  // The gateway's time stamp "EEE MMM d HH:mm:ss yyyy" (English names, whatever the
  // locale), taken as UTC, in local time and the medium styles; null when it does not parse.
  static QString convertTime(const QString &stamp);
  // The stamp inside a stored LastLogon text: the characters from index 20 (at most 24).
  static QString lastLogonStamp(const QString &stored);

private:
  // Runs `read` on the main thread (at once when called there) and waits for it; false when the
  // main thread did not answer in time or this object went meanwhile.
  bool onMainThread(const std::function<void()> &read) const;

  Sources sources_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  mutable std::mutex hashMutex_;
  QString localCertificateHash_;
};

} // namespace kova::app
