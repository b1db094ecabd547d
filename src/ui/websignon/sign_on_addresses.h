// The addresses and cookies of a web sign-on, kept apart from the browser so they can be checked
// alone. The gateway address comes from a profile or from the user: it must be a host name or IP
// address with an optional port and nothing else, and the authentication profile's name is
// percent-encoded into the query, so neither can change what the address says.
// Plain Qt Core; any thread.
#pragma once

#include <QList>
#include <QNetworkCookie>
#include <QString>
#include <QUrl>
#include <QVariantList>

#include <optional>

namespace kova::ui {

// The https origin of a gateway address ("host", "host:port", "[v6]:port"); none when the
// address is empty or holds more than a host and a port (a path, query, user or scheme).
std::optional<QUrl> gatewayOrigin(const QString &address);

// "https://<address>/kova/sso?vap=<name>", the name percent-encoded; none for a bad address.
std::optional<QUrl> signOnStartUrl(const QString &address, const QString &authProfileName);
// "https://<address>/kova/sso/parse"; none for a bad address.
std::optional<QUrl> signOnEndUrl(const QString &address);
// The sign-on ended: `url` is the end address exactly (an added query, fragment or trailing
// slash does not count).
bool isSignOnEnd(const QUrl &url, const QString &address);

// The cookies that belong to the gateway's own host: host-only cookies of that host, or those
// whose domain is exactly the host. A parent domain or any other host is left out. Each comes
// back as a map with "Name", "Value", "Domain" and "Path".
QVariantList gatewayCookies(const QList<QNetworkCookie> &cookies, const QString &address);

} // namespace kova::ui
