// What the application state reads of the three services. Each service implements its
// readout beside Service (the state finds it with dynamic_cast on the registered service),
// so the state needs none of the services' own headers.
// Threads: called on the main thread.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

#include "app/state/reachability_details.h"
#include "support/vendordata/provider_messages.h"
#include "profile/model/kova_profile_manager.h"

namespace kova::app {

class VPNServiceReadout {
public:
  virtual ~VPNServiceReadout() = default;
  // The profile of the current or last connection; null when none.
  virtual profile::KovaProfilePtr kovaConnectionProfile() const = 0;
  virtual double connectionTime() const = 0; // seconds since the connection started
  virtual vendordata::QVVPNSessionInfo sessionInfo() const = 0;
  virtual vendordata::QVVPNSessionStats sessionStats() const = 0;
  virtual int vpnAuthenticationType() const = 0; // 1 password, 2 certificate, 0 otherwise
  virtual QString authenticationTypeString() const = 0;
  virtual QString ikeVersionString() const = 0;  // "1", "2", or null when not configured
  virtual bool isDisconnectedByUser() const = 0;
  // The configuration's certificate (DER); none when there is none.
  virtual std::optional<QByteArray> vpnConfigurationCertificate() const = 0;
};

class NetworkServiceReadout {
public:
  virtual ~NetworkServiceReadout() = default;
  // The live record, owned by the service.
  virtual const ReachabilityDetails &reachabilityDetails() const = 0;
  bool isNetworksDetectionInProgress() const { return reachabilityDetails().networkType == kNetworkDetectionInProgress; }
};

class AutoUpdateServiceReadout {
public:
  virtual ~AutoUpdateServiceReadout() = default;
  virtual QString availableVersion() const = 0;
  // The version available to the profile; errors are the service's to log.
  virtual QString versionForProfile(const profile::KovaProfilePtr &profile) = 0;
};

} // namespace kova::app
