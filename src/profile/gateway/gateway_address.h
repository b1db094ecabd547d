// Gateway addresses as typed by a user or found in a profile: checked before
// they go into a URL.
#pragma once

#include <QString>

namespace kova::profile {

// A host name, an IPv4 address or an IPv6 address (bare or in brackets), with
// an optional ":port" (1-65535; IPv6 only in brackets). Nothing else: no
// user info, path, query, spaces or control characters.
bool isValidGatewayAddress(const QString &address);

// "https://<address><path>", IPv6 put in brackets; empty when the address is
// not valid. `path` starts with "/" and is already encoded.
QString gatewayUrl(const QString &address, const QString &path);

// The address with its port replaced by `port` (kept when `port` is empty); empty
// when the address or the port is not valid.
QString gatewayAddressWithPort(const QString &address, const QString &port);

// Percent-encoding of form values: every byte of the UTF-8 text that is not
// an ASCII letter or digit becomes "%" and two lower-case hex digits.
QByteArray escapeFormValue(const QString &text);

}  // namespace kova::profile
