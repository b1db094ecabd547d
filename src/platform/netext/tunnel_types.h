// The tunnel-provider configuration, status and network-settings records shared by the
// manager side (application) and the provider side.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>
#include <vector>

namespace kova::netext {

enum class NEVPNStatus : int {
  Invalid = 0,
  Disconnected = 1,
  Connecting = 2,
  Connected = 3,
  Reasserting = 4,
  Disconnecting = 5,
};
const char *statusName(NEVPNStatus s);

struct NEError {
  QString domain;
  qint64 code = 0;
  QString description;
};

// What the application saves: the provider's identifier, the server, the vendor data the
// provider reads, the client identity (DER bytes of the certificate) and the proxy settings.
struct NETunnelProviderProtocol {
  QString providerBundleIdentifier;
  QString serverAddress;
  QVariantMap providerConfiguration;
  QByteArray identityReference;
  QVariantMap proxySettings;
};

struct NEIPv4Route {
  QString destinationAddress;
  QString destinationSubnetMask;
  QString gatewayAddress;  // empty: none
  static NEIPv4Route defaultRoute() { return {"0.0.0.0", "0.0.0.0", {}}; }
  bool isDefault() const { return destinationAddress == "0.0.0.0" && destinationSubnetMask == "0.0.0.0"; }
};

struct NEIPv4Settings {
  QStringList addresses;
  QStringList subnetMasks;
  std::vector<NEIPv4Route> includedRoutes;
};

struct NEDNSSettings {
  QStringList servers;
  QStringList searchDomains;
  QString domainName;
  QStringList matchDomains;
};

struct NEPacketTunnelNetworkSettings {
  QString tunnelRemoteAddress;
  std::optional<int> mtu;
  std::optional<NEIPv4Settings> ipv4Settings;
  std::optional<NEDNSSettings> dnsSettings;
  QString description() const;
};

// JSON forms. Byte strings travel as {"$data": "<base64>"} so the vendor data keeps its
// types across the file and the channel.
QJsonObject variantMapToJson(const QVariantMap &map);
QVariantMap jsonToVariantMap(const QJsonObject &obj);
QJsonObject protocolToJson(const NETunnelProviderProtocol &p);
NETunnelProviderProtocol protocolFromJson(const QJsonObject &obj);

} // namespace kova::netext
