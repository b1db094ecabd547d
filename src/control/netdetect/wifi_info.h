// Where the Wi-Fi details of the interface information come from: NetworkManager's D-Bus
// interface when it answers (the first Wi-Fi device, its bit rate and its active access point),
// else the interface list alone (a Wi-Fi device is known by /sys/class/net/<name>/wireless, with
// no further details). Every D-Bus call has a time limit. Call from any one thread at a time.
#pragma once

#include <QDBusConnection>
#include <QString>

#include <cstdint>
#include <optional>

namespace kova::control {

// Security numbers of the Wi-Fi network, as the interface information tells them apart.
enum WifiSecurity : int64_t {
  kWifiSecurityNone = 0,
  kWifiSecurityWEP = 1,
  kWifiSecurityWPAPersonal = 2,
  kWifiSecurityWPAPersonalMixed = 3,
  kWifiSecurityWPA2Personal = 4,
  kWifiSecurityPersonal = 5,
  kWifiSecurityDynamicWEP = 6,
  kWifiSecurityWPAEnterprise = 7,
  kWifiSecurityWPAEnterpriseMixed = 8,
  kWifiSecurityWPA2Enterprise = 9,
  kWifiSecurityEnterprise = 10,
  kWifiSecurityWPA3Personal = 11,
  kWifiSecurityWPA3Enterprise = 12,
  kWifiSecurityOWE = 14,
  kWifiSecurityUnknown = INT64_MAX,
};

struct WifiDetails {
  bool hasWifiInterface = false;
  std::optional<QString> ssid;  // none when not joined or not known
  double transmitRateMbps = 0;
  int64_t security = kWifiSecurityNone;  // 0 when there is no Wi-Fi interface
  bool hasChannel = false;
};

class WifiInfoSource {
public:
  virtual ~WifiInfoSource() = default;
  virtual WifiDetails defaultInterface() = 0;
};

// NetworkManager when its service answers on the bus, else the interface list.
class SystemWifiInfo : public WifiInfoSource {
public:
  // The bus NetworkManager lives on (the system bus; tests give a private one).
  explicit SystemWifiInfo(QDBusConnection bus = QDBusConnection::systemBus(), QString sysClassNet = "/sys/class/net",
                          int timeoutMs = 2000);
  WifiDetails defaultInterface() override;

  // NetworkManager's access-point security flags as a security number.
  static int64_t securityFromAccessPoint(uint32_t flags, uint32_t wpaFlags, uint32_t rsnFlags);

private:
  std::optional<WifiDetails> fromNetworkManager();
  WifiDetails fromInterfaceList() const;
  QDBusConnection bus_;
  QString sysClassNet_;
  int timeoutMs_;
};

} // namespace kova::control
