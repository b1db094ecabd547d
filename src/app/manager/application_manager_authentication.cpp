// Authentication hand-offs: the page for each request of the VPN service, the user's answer
// back to it, the web sign-on cookie, and the logon banner.
#include "app/manager/application_manager.h"

#include "app/bus/message_types.h"
#include "app/manager/application_manager_internal.h"
#include "support/log/logger.h"

namespace kova::app {

using detail::describe;
using detail::latin;

namespace {

constexpr qsizetype kSsoPrefixLength = 11; // "sso_cookie="
constexpr char kSignOnPath[] = "/kova/sso";

// RFC 6265 5.1.4: the sign-on pages' path lies under the cookie's path.
bool pathMatchesSignOn(const QString &cookiePath) {
  // A cookie without a path is accepted. Otherwise the path must equal "/kova/sso" or be a prefix
  // that ends on a segment boundary: "/" passes by its trailing slash and "/kova" because the next
  // character of the request is a slash, while "/kov" fails because the next character is "a".
  if (cookiePath.isEmpty()) return true;
  const QString request = QString::fromLatin1(kSignOnPath);
  if (cookiePath == request) return true;
  if (!request.startsWith(cookiePath)) return false;
  // The index stays in range: equality has already returned, so a path that is still a prefix here
  // is shorter than the request.
  return cookiePath.endsWith(u'/') || request.at(cookiePath.size()) == u'/';
}

// A host-only cookie, or one whose domain is exactly the gateway's host (a parent domain could
// have been set by any of its other hosts).
bool domainIsGatewayHost(QString domain, const QString &host) {
  if (domain.isEmpty()) return true;
  // One leading dot is dropped, so ".gw.example" matches the host "gw.example" but not
  // "a.gw.example". An empty host matches no cookie that names a domain.
  if (domain.startsWith(u'.')) domain.remove(0, 1);
  return !host.isEmpty() && domain.compare(host, Qt::CaseInsensitive) == 0;
}

QString hostOfAddress(const QString &address) {
  const QUrl url(address.contains(QLatin1String("://")) ? address : QStringLiteral("https://") + address);
  return url.host();
}

} // namespace

// Walks the cookies in order and lets the first sso_user cookie of the right host and path decide.
// Cookies that fail the host or path test are skipped, but a malformed value in a matching one
// ends the search with no credentials.
std::optional<SsoCredentials> ssoCredentialsFromCookies(const QVariantList &cookies, const QString &gatewayHost) {
  const QString host = hostOfAddress(gatewayHost);
  for (const QVariant &item : cookies) {
    const QVariantMap cookie = item.toMap();
    if (cookie.value(latin(pages::keyCookieName)).toString() != u"sso_user") continue;
    if (!domainIsGatewayHost(cookie.value(latin(pages::keyCookieDomain)).toString(), host) ||
        !pathMatchesSignOn(cookie.value(latin(pages::keyCookiePath)).toString())) {
      QVLOG(kLogError, kLogModuleProduct, "Ignoring sso_user cookie of another host or path");
      continue;
    }
    QVLOG(kLogDebug, kLogModuleProduct, "Received SAML sso_user cookie");
    const QStringList parts = cookie.value(latin(pages::keyCookieValue)).toString().split(u',');
    // The value is split at commas: "ann,sso_cookie=T1" gives the user "ann" and, after 11
    // characters are cut from the second part, the password "T1". Further parts are ignored. A
    // second part of exactly 11 characters gives an empty password, which
    // handleNewXAuthUserCredentials later refuses.
    if (parts.size() < 2 || parts.at(1).size() < kSsoPrefixLength) return std::nullopt;
    return SsoCredentials{parts.at(0), parts.at(1).mid(kSsoPrefixLength)};
  }
  return std::nullopt;
}

// Routes the service's request by type: web sign-on goes to the SAML page, and any other type
// except certificate goes to the general Xauth page. A certificate request is answered without a
// certificate choice only when exactly one certificate qualifies.
void ApplicationManager::vpnNeedXauthInput(const QString &service, int type, const QVariantMap &input) {
  QVLOG(kLogInfo, kLogModuleProduct, "== VPN Event: Service - %s VPN need Xauth Type - %d Attributes - %s",
        qPrintable(service), type, describe(input).constData());
  if (type == pages::kXauthTypeWebSignOn) {
    presentSAMLViewController(input);
    return;
  }
  if (type != pages::kXauthTypeCertificate) {
    presentXAuthViewControllerForAttributes(input);
    return;
  }
  if (!isApplicationForeground()) showApplicationWindow();
  const QVariantList certificates = c_.filteredCertificates ? c_.filteredCertificates() : QVariantList();
  // With none or several certificates the user has to decide, so the Xauth page opens with a copy
  // of the input that also lets it show its PIN step. An unset filteredCertificates hook gives an
  // empty list and ends up here too.
  if (certificates.size() != 1) {
    QVariantMap withPin(input);
    withPin.insert(latin(pages::keyInputAttributeShowPinUIIfRequired), true);
    presentXAuthViewControllerForAttributes(withPin);
    return;
  }
  const QVariantMap certificate = certificates.first().toMap();
  const QByteArray der = certificate.value(latin(pages::keyCertificateRef)).toByteArray();
  // A PIN that is missing, unreadable or does not decrypt is asked for again; a blocked card
  // takes no PIN step here: the connection policy refuses it without the PIN page.
  if (c_.savedPin && c_.savedPin(der) == certificates::SavedPinCheck::askForPin) {
    QVLOG(kLogError, kLogModuleProduct, "Failed to extract PIN in the Keychain Error - %s", "no usable saved PIN");
    // The callback holds its own copy of the list, because the page answers after this method has
    // returned.
    presentViewController(
        latin(pages::kPINVerificationViewController),
        {{latin(pages::keyCertCommonName), certificate.value(latin(pages::keyCertificateSubjectCommonName))}},
        latin(kCATransitionFromTop), [this, certificates](const QVariant &) { handleCertConnection(certificates); });
    return;
  }
  handleCertConnection(certificates);
}

// Passes no result callback, so nothing here waits for the page's answer.
void ApplicationManager::presentXAuthViewControllerForAttributes(const QVariantMap &input) {
  presentViewController(latin(pages::kXAuthViewController), input, latin(kCATransitionFromTop), nullptr);
  if (!isApplicationForeground()) showApplicationWindow();
}

// Sends only the first certificate; vpnNeedXauthInput calls this with a list of exactly one. An
// empty list sends nothing but still brings the window forward.
void ApplicationManager::handleCertConnection(const QVariantList &certificates) {
  if (!certificates.isEmpty()) handleNewXAuthCertificate(certificates.first().toMap());
  if (!isApplicationForeground()) showApplicationWindow();
}

void ApplicationManager::presentSAMLViewController(const QVariantMap &input) {
  QVLOG(kLogDebug, kLogModuleProduct, "Presenting SAMLAuthenticationViewController");
  // The gateway address is read now and captured by value, since the cookies that arrive later
  // must be checked against the host this request was for.
  const QString gateway = input.value(latin(pages::keyAddressName)).toString();
  presentViewController(
      latin(pages::kSAMLAuthenticationViewController), input, latin(kCATransitionFromTop),
      [this, gateway](const QVariant &result) {
        // A null result means the user left the page, so the connection attempt is stopped and not
        // left waiting for credentials.
        if (!result.isValid() || result.isNull()) {
          QVLOG(kLogDebug, kLogModuleProduct, "cancelled from SAMLAuthenticationViewController");
          showMessageWithType(pages::kMessageTypeError, tr("VPN connection cancelled"), {});
          stopVPNConnection();
          return;
        }
        QVLOG(kLogDebug, kLogModuleProduct, "provided valid credentials from SAMLAuthViewController");
        const QVariantList cookies = result.toMap().value(latin(pages::keySAMLCookie)).toList();
        // The work is posted with copies of the cookies and the gateway, because the result
        // reference need not outlive the page's callback.
        c_.scheduler->post([this, cookies, gateway] {
          const auto credentials = ssoCredentialsFromCookies(cookies, gateway);
          if (!credentials) {
            errorInvalidResponse();
            return;
          }
          QVLOG(kLogDebug, kLogModuleProduct, "Got Valid SAML UserName %s, password *****",
                qPrintable(credentials->userName));
          handleNewXAuthUserCredentials(credentials->userName, credentials->password);
        });
      });
}

void ApplicationManager::errorInvalidResponse() {
  QVLOG(kLogDebug, kLogModuleProduct, "Error errorInvalidResponse");
  // The lookup may find no entry for the code; the message is then shown with an empty detail map.
  const auto error = QVError::errorWithCode(-15);
  showMessageWithType(pages::kMessageTypeError, tr("Connection failed"), error ? error->userInfo : QVariantMap());
}

void ApplicationManager::handleNewXAuthUserCredentials(const QString &userName, const QString &password) {
  QVLOG(kLogInfo, kLogModuleProduct, "== User Event: User Provided Xauth. Username - %s", qPrintable(userName));
  // Both values are required. If either is empty, no message goes to the service and the user sees
  // no error from here; only the log records it.
  if (userName.isEmpty() || password.isEmpty()) {
    QVLOG(kLogError, kLogModuleProduct, "Empty xauth username or password");
    return;
  }
  Message m = Message::messageWithType(msg::kXAuthProcessing);
  m.setItem(msg::kUsernameParameter, userName);
  m.setItem(msg::kPasswordParameter, password);
  sendToService(msg::kVPNService, m);
}

void ApplicationManager::handleNewXAuthCertificate(const QVariantMap &certificate) {
  QVLOG(kLogInfo, kLogModuleProduct, "== User Event: User Provided new certificate");
  if (certificate.isEmpty()) {
    QVLOG(kLogError, kLogModuleProduct, "User selected cert reference is nil");
    return;
  }
  Message m = Message::messageWithType(msg::kCertificateSelected);
  m.setItem(msg::kCertificateSelectedItem, certificate);
  sendToService(msg::kVPNService, m);
}

// A certificate to use and a removal travel as the same message type. The item is set only when
// there is a certificate, so its absence is what marks a removal.
void ApplicationManager::updateVPNConfigurationCertificate(const std::optional<QVariantMap> &certificate) {
  QVLOG(kLogInfo, kLogModuleProduct, "== User Event: Updating vpn certificate. Certificate - %s",
        certificate ? describe(*certificate).constData() : "");
  Message m = Message::messageWithType(msg::kCertificateUpdate);
  if (certificate) {
    QVLOG(kLogInfo, kLogModuleProduct, "Updating VPN configuration to use certificate - %s",
          qPrintable(certificate->value(latin(pages::keyCertificateSubjectCommonName)).toString()));
    m.setItem(msg::kCertificateUpdateItem, *certificate);
  } else {
    QVLOG(kLogInfo, kLogModuleProduct, "Removing existing vpn certificate reference from VPN configuration");
  }
  sendToService(msg::kVPNService, m);
}

// Decides whether the banner page is needed, and feeds each outcome, shown or not, into
// handleLogonBannerUserAgreementResult so that starting and stopping stay in one place. A null
// profile counts as having no banner text.
void ApplicationManager::vpnNeedLogonBannerAgreement(const QString &service, const profile::KovaProfilePtr &profile) {
  const QString text = profile ? profile->getAttributeForKey(QStringLiteral("kova_banner_message")).toString() : QString();
  QVLOG(kLogInfo, kLogModuleProduct, "== VPN Event: Service - %s VPN need logon banner agreement. Message - %s",
        qPrintable(service), qPrintable(text));
  if (text.isEmpty()) {
    handleLogonBannerUserAgreementResult(pages::kLogonBannerNoText);
    return;
  }
  // An unset canDisplayLogonBanner hook means the banner is shown.
  if (c_.canDisplayLogonBanner && !c_.canDisplayLogonBanner()) {
    handleLogonBannerUserAgreementResult(pages::kLogonBannerNotDue);
    return;
  }
  if (!isApplicationForeground()) showApplicationWindow();
  presentViewController(latin(pages::kLogonBannerViewController),
                        {{latin(pages::keyInputAttributeKovaProfile), QVariant::fromValue(profile)}},
                        latin(kCATransitionFromTop),
                        [this](const QVariant &result) { handleLogonBannerUserAgreementResult(result.toUInt()); });
}

// Agreed, no text and not due all start the connection again with the default profile, which
// startVPNConnectionForKovaProfile stored before it sent its connect message. Only declining stops
// the connection.
void ApplicationManager::handleLogonBannerUserAgreementResult(unsigned result) {
  switch (result) {
  case pages::kLogonBannerAgreed:
    QVLOG(kLogInfo, kLogModuleProduct, "== User Event: User accepted logon banner agreement");
    addConnectionLog(QVError::getMessageInfoDictionaryForStatus(11));
    if (c_.updateLogonBannerAgreement) c_.updateLogonBannerAgreement();
    startVPNConnectionWithDefaultProfile();
    break;
  case pages::kLogonBannerNoText:
    // An absent text updates the agreement just as consent does, but adds no connection log entry.
    // The not-due case below leaves the stored agreement untouched.
    if (c_.updateLogonBannerAgreement) c_.updateLogonBannerAgreement();
    startVPNConnectionWithDefaultProfile();
    break;
  case pages::kLogonBannerNotDue:
    QVLOG(kLogInfo, kLogModuleProduct, "== User Event: Banner re-appearance time not reached");
    startVPNConnectionWithDefaultProfile();
    break;
  case pages::kLogonBannerDeclined:
    QVLOG(kLogInfo, kLogModuleProduct, "== User Event: User not accepted logon banner agreement");
    addConnectionLog(QVError::getMessageInfoDictionaryForStatus(-19));
    stopVPNConnection();
    break;
  // Any other value neither starts nor stops a connection.
  default:
    break;
  }
}

} // namespace kova::app
