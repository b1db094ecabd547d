/*
 * Checks gateway addresses by their shape alone, without a name lookup, and builds https URLs,
 * addresses and form values from them. split() separates host from port and decides whether the
 * host is to be read as IPv6; isValidGatewayAddress() then runs the matching host check. The two
 * builders validate first, so their own call of split() can ignore its result. A refused address
 * or port comes back as an empty string.
 */
#include "profile/gateway/gateway_address.h"

#include <arpa/inet.h>
#include <QRegularExpression>

#include "support/foundation/foundation_extensions.h"

namespace kova::profile {

namespace {

bool validPort(const QString &text) {
  if (text.isEmpty() || text.size() > 5) return false;
  for (QChar c : text) {
    if (!c.isDigit() || c.unicode() > 127) return false;
  }
  // At most five ASCII digits get this far, so toInt() cannot overflow; "0" and "65536" parse and
  // fail the range.
  const int port = text.toInt();
  return port >= 1 && port <= 65535;
}

bool validHostName(const QString &host) {
  if (host.isEmpty() || host.size() > 253) return false;
  // One label: 1 to 63 letters, digits or hyphens, with no hyphen at either end.
  static const QRegularExpression label(QStringLiteral("\\A[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\\z"));
  // One closing dot is allowed, so "vpn.example." passes; "." and "a..b" fail on an empty label or
  // host.
  QString h = host.endsWith('.') ? host.chopped(1) : host;
  if (h.isEmpty()) return false;
  const auto labels = h.split('.');
  for (const QString &l : labels) {
    if (!label.match(l).hasMatch()) return false;
  }
  return true;
}

bool validIPv4(const QString &host) {
  static const QRegularExpression dotted(QStringLiteral("\\A[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\z"));
  if (!dotted.match(host).hasMatch()) return false;
  for (const QString &part : host.split('.')) {
    // The pattern lets three digits through, so 256 to 999 are caught here.
    if (part.toInt() > 255) return false;
  }
  return true;
}

bool validIPv6(const QString &host) {
  if (!host.contains(':')) return false;
  for (QChar c : host) {
    if (!(c.isDigit() || (c.toLower() >= 'a' && c.toLower() <= 'f') || c == ':' || c == '.')) return false;
  }
  in6_addr a{};
  return inet_pton(AF_INET6, host.toLatin1().constData(), &a) == 1;
}

// Splits into host and port text; false when the shape is wrong.
bool split(const QString &address, QString *host, QString *port, bool *ipv6) {
  *ipv6 = false;
  port->clear();
  if (address.startsWith('[')) {
    const int close = address.indexOf(']');
    if (close < 0) return false;
    *host = address.mid(1, close - 1);
    *ipv6 = true;
    const QString rest = address.mid(close + 1);
    if (rest.isEmpty()) return true;
    if (!rest.startsWith(':')) return false;
    *port = rest.mid(1);
    return validPort(*port);
  }
  const int colons = address.count(':');
  // Several colons without brackets mean a bare IPv6 address: "fe80::1:443" is all host, with no
  // port.
  if (colons > 1) {
    *host = address;
    *ipv6 = true;
    return true;
  }
  if (colons == 1) {
    const int c = address.indexOf(':');
    *host = address.left(c);
    *port = address.mid(c + 1);
    // "host:" fails here, because its port text is empty.
    return validPort(*port);
  }
  *host = address;
  return true;
}

}  // namespace

bool isValidGatewayAddress(const QString &address) {
  QString host, port;
  bool ipv6 = false;
  if (address.isEmpty() || !split(address, &host, &port, &ipv6)) return false;
  if (ipv6) return validIPv6(host);
  return validIPv4(host) || (validHostName(host) && !QRegularExpression(QStringLiteral("\\A[0-9.]+\\z")).match(host).hasMatch());
}

QString gatewayUrl(const QString &address, const QString &path) {
  if (!isValidGatewayAddress(address)) return {};
  QString host, port;
  bool ipv6 = false;
  split(address, &host, &port, &ipv6);
  QString authority = ipv6 ? QLatin1Char('[') + host + QLatin1Char(']') : host;
  if (!port.isEmpty()) authority += QLatin1Char(':') + port;
  return QStringLiteral("https://") + authority + path;
}

QString gatewayAddressWithPort(const QString &address, const QString &port) {
  if (!isValidGatewayAddress(address)) return {};
  if (port.isEmpty()) return address;
  if (!validPort(port)) return {};
  QString host, oldPort;
  bool ipv6 = false;
  split(address, &host, &oldPort, &ipv6);
  // With port 8443, both "::1" and "[::1]:443" become "[::1]:8443".
  return (ipv6 ? QLatin1Char('[') + host + QLatin1Char(']') : host) + QLatin1Char(':') + port;
}

QByteArray escapeFormValue(const QString &text) {
  return kova::foundation::stringByEscapingCharacters(text).toLatin1();
}

}  // namespace kova::profile
