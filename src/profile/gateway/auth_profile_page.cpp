// The gateway's sign-in page (its authentication profiles) and its logo.
#include "profile/gateway/download_config.h"

#include <QStringList>

#include "profile/gateway/gateway_address.h"
#include "support/log/logger.h"

namespace kova::profile {

namespace {

constexpr int32_t kModule = kLogModuleProduct;
const QString kProfilesV2Prefix = QStringLiteral("var kova_auth_profiles_v2 = new Array");
const QString kProfilesV1Prefix = QStringLiteral("var kova_auth_profiles = new Array");
const QString kCertPortPrefix = QStringLiteral("var kova_cert_auth_port = new String");

// "N/A" stands where a gateway has no profile to offer. The cut of the version-2 list keeps
// the list's opening bracket on its first piece, so that piece reads `("N/A"` (or `(N/A`) and
// would otherwise split into a profile named after the text behind the slash.
bool isNoProfileEntry(QStringView piece) {
  if (piece.startsWith(QLatin1Char('('))) piece = piece.mid(1);
  if (piece.endsWith(QLatin1Char(')'))) piece.chop(1);
  // The size test matters for a lone quote, which both starts and ends with the same character:
  // without it the length passed to mid would be -1.
  if (piece.size() >= 2 && piece.startsWith(QLatin1Char('"')) && piece.endsWith(QLatin1Char('"')))
    piece = piece.mid(1, piece.size() - 2);
  return piece == QLatin1String("N/A");
}

// A reply that has no response object counts as a failure, and so does a redirect, since only 200
// to 299 pass.
bool isHttpSuccess(const GatewayReply &reply) {
  return reply.response && reply.response->statusCode >= 200 && reply.response->statusCode < 300;
}

}  // namespace

// Scans the page line by line for script variables instead of parsing HTML. Null means no usable
// list line was found; a list holding only "N/A" entries gives an empty list, which
// getAuthProfiles passes on as a success.
std::optional<QList<AuthProfile>> QVDownloadConfig::parseResponseAndGetAuthProfiles(const QByteArray &page) {
  const QStringList lines = QString::fromUtf8(page).split(QLatin1Char('\n'));
  QString listLine;
  qsizetype listStart = -1;  // where the list text starts in listLine
  bool v2 = false;
  bool portFound = false;
  QString port;

  for (const QString &line : lines) {
    if (const qsizetype at = line.indexOf(kProfilesV2Prefix); at >= 0) {
      listLine = line;
      listStart = at + kProfilesV2Prefix.size();
      v2 = true;
      // The list and the port may come in either order, so each branch stops the scan only once
      // the other one has been seen.
      if (portFound) break;
    }
    if (const qsizetype at = line.indexOf(kCertPortPrefix); at >= 0) {
      // Two characters after the prefix and three at the line's end are dropped: from `new
      // String("4433");` this leaves 4433. If nothing lies between them the port stays empty, yet
      // the line still counts as found.
      const qsizetype from = at + kCertPortPrefix.size() + 2;
      const qsizetype to = line.size() - 3;
      if (to > from) port = line.mid(from, to - from);
      portFound = true;
      if (v2) break;
    }
  }
  // The older list is read only when the page has no version-2 list, so a page with both yields
  // the version-2 entries. The port found in the first scan serves either list.
  if (!v2) {
    for (const QString &line : lines) {
      if (const qsizetype at = line.indexOf(kProfilesV1Prefix); at >= 0) {
        listLine = line;
        // One further than for version 2, so this list starts behind its opening bracket.
        listStart = at + kProfilesV1Prefix.size() + 1;
        break;
      }
    }
  }
  // Keeps the length computed for mid below at one or more; a shorter line is treated like a page
  // with no list.
  if (listStart < 0 || listLine.size() <= listStart + 8) return std::nullopt;
  const QString listText = listLine.mid(listStart, listLine.size() - 8 - listStart);

  QList<AuthProfile> profiles;
  for (const QString &piece : listText.split(QLatin1Char(','))) {
    if (isNoProfileEntry(piece)) continue;
    const QStringList fields = piece.split(QLatin1Char('/'));
    if (fields.size() < 2) continue;
    // A version-2 piece such as `"a/Sales/x/2"` splits into four fields: the name is Sales, and
    // the first field isn't used. Pieces with two or three fields take the plain branch, with an
    // empty second argument and no type set.
    if (v2 && fields.size() >= 4) {
      AuthProfile profile = AuthProfile::withPort(fields[1], fields[2], port);
      const QString type = fields[3];
      // Only the first character is tested, because the field can still carry the closing quote,
      // as in `2"`. Other types leave profileType as withPort set it.
      if (type.startsWith(QLatin1Char('2'))) {
        profile.profileType = AuthProfile::kTypeCertificate;
      } else if (type.startsWith(QLatin1Char('3'))) {
        profile.profileType = AuthProfile::kTypeSaml;
      }
      profiles.append(profile);
    } else {
      profiles.append(AuthProfile::withPort(fields[1], QString(), port));
    }
  }
  QStringList names;
  for (const AuthProfile &p : profiles) names.append(p.name);
  QVLOG(kLogDebug, kModule, "Web Auth profile list %s", qPrintable(names.join(QLatin1Char(','))));
  return profiles;
}

// Blocks until the page is fetched and parsed. Null comes with an error in errorOut: -13 for no
// usable address, -14 for an empty body, -16 for a page without a list, or the transport, HTTP
// status or certificate error.
std::optional<QList<AuthProfile>> QVDownloadConfig::getAuthProfiles(bool validateServer, GatewayError *errorOut,
                                                                    double timeout) {
  if (errorOut) *errorOut = GatewayError();
  const QString address = controller ? controller->external_ip() : QString();
  QVLOG(kLogInfo, kModule, "Getting auth profiles from controller - %s", qPrintable(address));
  if (address.isEmpty()) {
    QVLOG(kLogError, kModule, "Failed to download auth profiles. Error - Empty external ip");
    if (errorOut) *errorOut = gatewayProductError(-13);
    return std::nullopt;
  }
  const QString url = gatewayUrl(address, QStringLiteral("/kova/login"));
  if (url.isEmpty()) {
    QVLOG(kLogError, kModule, "Failed to download auth profiles. Error - Invalid address %s", qPrintable(address));
    if (errorOut) *errorOut = gatewayProductError(-13);
    return std::nullopt;
  }
  QVLOG(kLogDebug, kModule, "Get auth profile login url - %s", qPrintable(url));
  GatewayRequest request;
  request.url = url;
  request.method = "GET";
  request.headers.append(qMakePair(QByteArray("content-type"), QByteArray("application/x-www-form-urlencoded")));
  request.handleCookies = true;
  request.validateServerCertificate = validateServer;
  request.isFetchingAuthProfiles = true;
  request.timeoutSeconds = gatewayTimeoutSeconds(timeout);
  request.maxBodyBytes = kMaxGatewayPageBytes;
  // The manager is one shared instance, so this call isn't confined to this object. It has to stay
  // ahead of the fetch that uses the same manager.
  URLSessionManager::sharedInstance().invalidateSession();
  GatewayReply reply = fetchData(request, QString());
  // Assigned before any error check and even when the reply has no certificate, so a failure below
  // can't be reported with a certificate left from an earlier request.
  certRef = reply.serverCertificate;

  std::optional<GatewayError> error = reply.error;
  // A transport error takes precedence; the status is looked at only when the request itself went
  // through. Status 0 stands for a reply without a response object.
  if (!error && !isHttpSuccess(reply)) {
    QVLOG(kLogError, kModule, "Auth profile page answered with HTTP status %ld",
          reply.response ? reply.response->statusCode : 0L);
    error = gatewayHttpStatusError(reply.response ? reply.response->statusCode : 0);
  }
  if (error) {
    // May replace the error in place, so it must run before the error is copied to errorOut.
    customiseServerUntrustedError(error);
    if (errorOut) *errorOut = *error;
    return std::nullopt;
  }
  if (!reply.data || reply.data->isEmpty()) {
    QVLOG(kLogError, kModule, "Empty response received");
    if (errorOut) *errorOut = gatewayProductError(-14);
    return std::nullopt;
  }
  auto profiles = parseResponseAndGetAuthProfiles(*reply.data);
  if (!profiles) {
    QVLOG(kLogError, kModule, "No auth profiles parsed");
    if (errorOut) *errorOut = gatewayProductError(-16);
    return std::nullopt;
  }
  QStringList names;
  for (const AuthProfile &p : *profiles) names.append(p.name);
  QVLOG(kLogInfo, kModule, "Parsed auth profiles - %s", qPrintable(names.join(QLatin1Char(','))));
  return profiles;
}

// Uses the controller's internal address while the tunnel is up and the external one otherwise.
// The same taskID should be passed for each logo download, since it is how a new call finds and
// cancels the previous one; with an empty taskID nothing is cancelled.
std::optional<QByteArray> QVDownloadConfig::downloadLogo(bool tunnelUp, GatewayError *errorOut, double timeout,
                                                        const QString &taskID) {
  if (errorOut) *errorOut = GatewayError();
  const QString address =
      controller ? (tunnelUp ? controller->internal_ip : controller->external_ip()) : QString();
  const QString url = gatewayUrl(address, QStringLiteral("/kova/na/kova_logo"));
  // One check covers a missing controller, an empty address and an address no URL can be built
  // from; all end in -13.
  if (address.isEmpty() || url.isEmpty()) {
    QVLOG(kLogError, kModule, "Failed to download logo. Controller internal IP is empty");
    if (errorOut) *errorOut = gatewayProductError(-13);
    return std::nullopt;
  }
  QVLOG(kLogInfo, kModule, "Starting downloading logo from url - %s", qPrintable(url));
  GatewayRequest request;
  request.url = url;
  request.handleCookies = true;
  // Over the tunnel the inner address's certificate is taken as it comes, so the session
  // sends that server no cookie (URLSessionManager keeps them from unvalidated servers).
  request.validateServerCertificate = !tunnelUp;
  request.timeoutSeconds = gatewayTimeoutSeconds(timeout);
  request.maxBodyBytes = kMaxGatewayLogoBytes;
  // Only the earlier logo download gives way: a sign-in or profile download running on the
  // shared session meanwhile must not end with a cancellation it never asked for.
  if (!taskID.isEmpty()) URLSessionManager::sharedInstance().cancelDataTask(taskID);
  GatewayReply reply = fetchData(request, taskID);

  std::optional<GatewayError> error = reply.error;
  if (!error && !isHttpSuccess(reply)) {
    // An error page is never a logo.
    error = gatewayHttpStatusError(reply.response ? reply.response->statusCode : 0);
  }
  if (error) {
    // Logged before the next call, which may swap the error for the untrusted-server one.
    QVLOG(kLogError, kModule, "Failed to download logo. Error - %s", qPrintable(error->localizedDescription()));
    customiseServerUntrustedError(error);
    if (errorOut) *errorOut = *error;
    return std::nullopt;
  }
  // A successful reply without a body gives an empty array, not null, so callers must be ready for
  // a logo of zero bytes.
  const QByteArray bytes = reply.data.value_or(QByteArray());
  QVLOG(kLogInfo, kModule, "Logo downloaded successfully. Image size - %ld bytes", static_cast<long>(bytes.size()));
  return bytes;
}

}  // namespace kova::profile
