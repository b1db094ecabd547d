/*
 * Turns the tunnel configuration into JSON and back, for the preferences file and the start frame,
 * and gives readable text for a status and for network settings. JSON has no byte strings and a
 * single number type, so toJson() and fromJson() mark or infer the type of each value. They and
 * the two map functions call each other, which lets maps and lists nest.
 */
#include "platform/netext/tunnel_types.h"

#include <QJsonArray>

namespace kova::netext {

// A number outside the enum, which a cast can produce, gives "unknown".
const char *statusName(NEVPNStatus s) {
  switch (s) {
  case NEVPNStatus::Invalid: return "invalid";
  case NEVPNStatus::Disconnected: return "disconnected";
  case NEVPNStatus::Connecting: return "connecting";
  case NEVPNStatus::Connected: return "connected";
  case NEVPNStatus::Reasserting: return "reasserting";
  case NEVPNStatus::Disconnecting: return "disconnecting";
  }
  return "unknown";
}

// Optional parts that are absent are left out, not shown empty. An arg() call with several strings
// fills its places in one pass, so a "%1" inside an address or domain is not replaced in turn.
QString NEPacketTunnelNetworkSettings::description() const {
  QString s = QStringLiteral("{\n    tunnelRemoteAddress = %1\n").arg(tunnelRemoteAddress);
  if (mtu)
    s += QStringLiteral("    MTU = %1\n").arg(*mtu);
  if (ipv4Settings) {
    s += QStringLiteral("    IPv4Settings = {\n        addresses = (%1)\n        subnetMasks = (%2)\n        includedRoutes = (\n")
             .arg(ipv4Settings->addresses.join(", "), ipv4Settings->subnetMasks.join(", "));
    for (const auto &r : ipv4Settings->includedRoutes)
      s += QStringLiteral("            { destinationAddress = %1, destinationSubnetMask = %2%3 }\n")
               .arg(r.destinationAddress, r.destinationSubnetMask,
                    r.gatewayAddress.isEmpty() ? QString() : QStringLiteral(", gatewayAddress = ") + r.gatewayAddress);
    s += QStringLiteral("        )\n    }\n");
  }
  if (dnsSettings)
    s += QStringLiteral("    DNSSettings = { servers = (%1), searchDomains = (%2), domainName = %3, matchDomains = (%4) }\n")
             .arg(dnsSettings->servers.join(", "), dnsSettings->searchDomains.join(", "), dnsSettings->domainName,
                  dnsSettings->matchDomains.join(", "));
  return s + "}";
}

namespace {

QJsonValue toJson(const QVariant &v) {
  switch (v.typeId()) {
  // The bytes 01 02 become {"$data": "AQI="}.
  case QMetaType::QByteArray:
    return QJsonObject{{"$data", QString::fromLatin1(v.toByteArray().toBase64())}};
  case QMetaType::QVariantMap:
    return variantMapToJson(v.toMap());
  case QMetaType::QVariantList: {
    QJsonArray a;
    for (const auto &e : v.toList())
      a.append(toJson(e));
    return a;
  }
  // This comes back from fromJson() as a QVariantList of strings, since a JSON array does not
  // record which kind of list it was.
  case QMetaType::QStringList:
    return QJsonArray::fromStringList(v.toStringList());
  default:
    return QJsonValue::fromVariant(v);
  }
}

QVariant fromJson(const QJsonValue &v) {
  if (v.isObject()) {
    QJsonObject o = v.toObject();
    // An object is read as bytes only when $data is its sole key and holds a string; with a second
    // key it stays a map.
    if (o.size() == 1 && o.contains("$data") && o["$data"].isString())
      return QByteArray::fromBase64(o["$data"].toString().toLatin1());
    return jsonToVariantMap(o);
  }
  if (v.isArray()) {
    QVariantList l;
    for (const auto &e : v.toArray())
      l.append(fromJson(e));
    return l;
  }
  if (v.isDouble()) {
    double d = v.toDouble();
    // Whole numbers inside 9.0e15, just below 2^53, up to which a double holds every integer, come
    // back as qint64. So 1500 and 1500.0 both give the integer 1500, while 1.5 stays a double.
    if (d == double(qint64(d)) && d > -9.0e15 && d < 9.0e15)
      return qint64(d);
    return d;
  }
  return v.toVariant();
}

} // namespace

QJsonObject variantMapToJson(const QVariantMap &map) {
  QJsonObject o;
  for (auto it = map.begin(); it != map.end(); ++it)
    o.insert(it.key(), toJson(it.value()));
  return o;
}

QVariantMap jsonToVariantMap(const QJsonObject &obj) {
  QVariantMap m;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    m.insert(it.key(), fromJson(it.value()));
  return m;
}

// identityReference is plain Base64 without the $data form, because its key already fixes the
// type.
QJsonObject protocolToJson(const NETunnelProviderProtocol &p) {
  return QJsonObject{{"providerBundleIdentifier", p.providerBundleIdentifier},
                     {"serverAddress", p.serverAddress},
                     {"providerConfiguration", variantMapToJson(p.providerConfiguration)},
                     {"identityReference", QString::fromLatin1(p.identityReference.toBase64())},
                     {"proxySettings", variantMapToJson(p.proxySettings)}};
}

// Missing keys give empty fields and no error, so a caller that needs a field must check it.
NETunnelProviderProtocol protocolFromJson(const QJsonObject &obj) {
  NETunnelProviderProtocol p;
  p.providerBundleIdentifier = obj["providerBundleIdentifier"].toString();
  p.serverAddress = obj["serverAddress"].toString();
  p.providerConfiguration = jsonToVariantMap(obj["providerConfiguration"].toObject());
  p.identityReference = QByteArray::fromBase64(obj["identityReference"].toString().toLatin1());
  p.proxySettings = jsonToVariantMap(obj["proxySettings"].toObject());
  return p;
}

} // namespace kova::netext
