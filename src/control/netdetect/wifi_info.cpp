/*
 * Collects the details of the default Wi-Fi interface. defaultInterface() first asks
 * NetworkManager over D-Bus, property by property, and looks at the interface directories only
 * when that service gives no device list. Access-point flags are reduced to one security number by
 * securityFromAccessPoint(), where the order of the tests decides. The calls block the calling
 * thread.
 */
#include "control/netdetect/wifi_info.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QFileInfo>

#include "support/log/logger.h"

namespace kova::control {

namespace {
constexpr int32_t kModule = kLogModuleProduct;
constexpr char kService[] = "org.freedesktop.NetworkManager";
constexpr uint32_t kDeviceTypeWifi = 2;
// Access-point flags of NetworkManager.
constexpr uint32_t kApPrivacy = 0x1;
constexpr uint32_t kKeyMgmtPsk = 0x100;
constexpr uint32_t kKeyMgmt8021X = 0x200;
constexpr uint32_t kKeyMgmtSae = 0x400;
constexpr uint32_t kKeyMgmtOwe = 0x800;
constexpr uint32_t kKeyMgmtEapSuiteB192 = 0x2000;
} // namespace

SystemWifiInfo::SystemWifiInfo(QDBusConnection bus, QString sysClassNet, int timeoutMs)
    : bus_(std::move(bus)), sysClassNet_(std::move(sysClassNet)), timeoutMs_(timeoutMs) {}

// Tests run from the newest scheme to the oldest, so an access point offering several is reported
// by the strongest match: RSN flags 0x500 (PSK and SAE) give WPA3 Personal. Within PSK and 802.1X,
// flags in both sets mean mixed mode: 0x100 in RSN alone gives WPA2 Personal, in both sets WPA
// Personal Mixed.
int64_t SystemWifiInfo::securityFromAccessPoint(uint32_t flags, uint32_t wpaFlags, uint32_t rsnFlags) {
  const uint32_t keyMgmt = wpaFlags | rsnFlags;
  // With neither WPA nor RSN, only the privacy bit tells WEP from an open network.
  if (wpaFlags == 0 && rsnFlags == 0) return (flags & kApPrivacy) ? kWifiSecurityWEP : kWifiSecurityNone;
  if (keyMgmt & kKeyMgmtOwe) return kWifiSecurityOWE;
  if (keyMgmt & (kKeyMgmtEapSuiteB192)) return kWifiSecurityWPA3Enterprise;
  if (keyMgmt & kKeyMgmtSae) return kWifiSecurityWPA3Personal;
  if (keyMgmt & kKeyMgmt8021X) {
    if (wpaFlags && rsnFlags) return kWifiSecurityWPAEnterpriseMixed;
    return rsnFlags ? kWifiSecurityWPA2Enterprise : kWifiSecurityWPAEnterprise;
  }
  if (keyMgmt & kKeyMgmtPsk) {
    if (wpaFlags && rsnFlags) return kWifiSecurityWPAPersonalMixed;
    return rsnFlags ? kWifiSecurityWPA2Personal : kWifiSecurityWPAPersonal;
  }
  // Flags are set, but none of the key managements tested above is among them.
  return kWifiSecurityUnknown;
}

WifiDetails SystemWifiInfo::defaultInterface() {
  if (auto fromNm = fromNetworkManager()) return *fromNm;
  return fromInterfaceList();
}

// Returns nothing only when the bus or the device list fails. A NetworkManager without a Wi-Fi
// device gives default details, so the interface list is not consulted then. The time limit holds
// for each call, and a joined first device takes nine of them.
std::optional<WifiDetails> SystemWifiInfo::fromNetworkManager() {
  if (!bus_.isConnected()) return std::nullopt;
  // A failed call gives an invalid QVariant, which the callers' conversions turn into 0 or an
  // empty value, so one missing property does not discard the rest.
  auto get = [&](const QString &path, const char *interface, const char *property) -> QVariant {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, path, "org.freedesktop.DBus.Properties", "Get");
    call << QString::fromLatin1(interface) << QString::fromLatin1(property);
    const QDBusMessage reply = bus_.call(call, QDBus::Block, timeoutMs_);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    // Properties.Get wraps its answer in a D-Bus variant, which has to be opened first.
    return reply.arguments().first().value<QDBusVariant>().variant();
  };
  // The array may arrive still marshalled or already as a list; both forms are accepted.
  auto paths = [](const QVariant &v) {
    QList<QDBusObjectPath> out;
    if (v.canConvert<QDBusArgument>()) {
      const QDBusArgument arg = v.value<QDBusArgument>();
      arg >> out;
    } else {
      out = v.value<QList<QDBusObjectPath>>();
    }
    return out;
  };
  const QVariant devices = get("/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager", "Devices");
  if (!devices.isValid()) return std::nullopt;  // no NetworkManager on this bus
  WifiDetails details;
  for (const QDBusObjectPath &device : paths(devices)) {
    if (get(device.path(), "org.freedesktop.NetworkManager.Device", "DeviceType").toUInt() != kDeviceTypeWifi) continue;
    details.hasWifiInterface = true;
    details.security = kWifiSecurityUnknown;
    const char *wireless = "org.freedesktop.NetworkManager.Device.Wireless";
    // An integer division would lose the fraction: 866700 must give 866.7.
    details.transmitRateMbps = get(device.path(), wireless, "Bitrate").toUInt() / 1000.0;  // kbit/s
    const QString ap = get(device.path(), wireless, "ActiveAccessPoint").value<QDBusObjectPath>().path();
    // NetworkManager names "no access point" with the path "/"; the security then stays unknown.
    if (!ap.isEmpty() && ap != QLatin1String("/")) {
      const char *point = "org.freedesktop.NetworkManager.AccessPoint";
      // An SSID is raw bytes, read here as UTF-8; an empty one leaves the name unset.
      const QByteArray ssid = get(ap, point, "Ssid").toByteArray();
      if (!ssid.isEmpty()) details.ssid = QString::fromUtf8(ssid);
      details.security = securityFromAccessPoint(get(ap, point, "Flags").toUInt(), get(ap, point, "WpaFlags").toUInt(),
                                                 get(ap, point, "RsnFlags").toUInt());
      details.hasChannel = get(ap, point, "Frequency").toUInt() != 0;
    }
    break;  // the first Wi-Fi device is the default one
  }
  return details;
}

// Names are sorted, so with wlan0 and wlan1 both present wlan0 is taken. Either marker is enough
// to recognise a Wi-Fi device.
WifiDetails SystemWifiInfo::fromInterfaceList() const {
  WifiDetails details;
  const QStringList names = QDir(sysClassNet_).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
  for (const QString &name : names) {
    if (QFileInfo(sysClassNet_ + "/" + name + "/wireless").isDir() ||
        QFileInfo::exists(sysClassNet_ + "/" + name + "/phy80211")) {
      details.hasWifiInterface = true;
      details.security = kWifiSecurityUnknown;  // joined or not, nothing more is known
      break;
    }
  }
  return details;
}

} // namespace kova::control
