// NetworkUtils: what the settings window's network tab and the log collection show about the
// machine's network: the primary interface (the one carrying the IPv4 default route), its local
// address (the one used toward the current gateway, else the interface's first), link state,
// workgroup, the Wi-Fi network's name, rate and security, the system version and the tunnel's
// assigned address. Read over rtnetlink (libnl-route-3), the Wi-Fi source and the application
// state, all borrowed and outliving this object. Blocking (bounded); call it on a worker thread.
#pragma once

#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <optional>

#include "control/netdetect/app_state_reader.h"
#include "control/netdetect/wifi_info.h"

namespace kova::control {

struct NetworkInfo {
  QVariantMap nwInfoAttributes;
  // "NetworkInfo: {key = value; ...}"
  QString description() const;
};

class NetworkUtils {
public:
  NetworkUtils(const AppStateReader &state, WifiInfoSource &wifi);

  NetworkInfo getNetworkInfoForPrimaryInterface();
  NetworkInfo getNetworkInfoForInterface(const QString &interfaceName);
  // The interface of the IPv4 default route with the lowest metric, else the first interface
  // with an IPv4 address; none when neither exists or the tables cannot be read.
  std::optional<QString> getPrimaryInterfaceName() const;
  // The address shown: the local address toward the current gateway, else the interface's.
  QString getIPv4AddressForInterface(const QString &interfaceName) const;
  // First IPv4 address of the interface; none for an empty name or an interface without one.
  std::optional<QString> getIPv4AddressForInterfaceLinux(const QString &interfaceName) const;
  // The link is up and carrying (running).
  bool isLinkActive(const QString &interfaceName) const;

  static QString getSecurityStringForType(int64_t security);
  // The local IPv4 address the system uses toward a host; none when there is no route.
  static std::optional<QString> getLocalIPAddressWithHost(const QString &host);
  // The address a connection to the host reaches (its name resolved, IPv4); none when the name
  // does not resolve or no connection reaches it. Blocking: up to the lookup's and two ports' limits.
  static std::optional<QString> getIpAddressForDestinationWithHost(const QString &host);
  // The NetBIOS workgroup of the Samba settings ("workgroup" of [global]); empty when none.
  static QString workgroup(const QString &smbConf = "/etc/samba/smb.conf");
  // The system's version as three numbers, "%d.%d.%d".
  static QString osVersion();

private:
  const AppStateReader &state_;
  WifiInfoSource &wifi_;
};

} // namespace kova::control
