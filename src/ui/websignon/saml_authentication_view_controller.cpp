/*
 * Runs a sign-on in an embedded browser and answers the opener with the gateway's cookies.
 * updateView builds a new browser and loads the start address; from then on Qt signals drive the
 * page: loadFinished looks for the end address, the cookie store's notices fill cookies_, and
 * certificateError decides on certificates the browser refuses. When the end address has loaded,
 * finishSignOn is queued, picks the gateway's cookies and calls the dismiss callback; cancelling
 * calls it with an empty value. finished_ is set on both ways out and makes later load results
 * count for nothing until makeWebView clears it.
 */
#include "ui/websignon/saml_authentication_view_controller.h"

#include "app/manager/page_names.h"
#include "support/certificates/x509_helpers.h"
#include "support/log/logger.h"
#include "ui/controls/circular_spinner.h"
#include "ui/controls/flat_button.h"
#include "ui/look/accessibility.h"
#include "ui/look/decoration.h"
#include "ui/look/look.h"
#include "ui/pages/page_factory.h"
#include "ui/websignon/sign_on_addresses.h"

#include <QHBoxLayout>
#include <QHostAddress>
#include <QLabel>
#include <QSslCertificate>
#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <openssl/x509v3.h>

namespace kova::ui {

namespace {

QString latin(const char *text) { return QString::fromLatin1(text); }

// The chain the browser was shown verifies against the application's trust store and names
// `host`.
bool trustedByApplication(const QList<QSslCertificate> &chain, const QString &host) {
  // An empty chain would leave no certificate for front() below, and an empty host no name to
  // compare, so both are refused before parsing.
  if (chain.isEmpty() || host.isEmpty()) return false;
  std::vector<certs::X509Ptr> parsed;
  for (const QSslCertificate &certificate : chain) {
    const QByteArray der = certificate.toDer();
    certs::X509Ptr x509 = certs::parseDer(reinterpret_cast<const uint8_t *>(der.constData()),
                                          static_cast<size_t>(der.size()));
    // One certificate that does not parse refuses the whole chain.
    if (!x509) return false;
    parsed.push_back(std::move(x509));
  }
  // Qt lists the server's own certificate first and its issuers after it: of a chain of three,
  // index 0 is verified and 1 and 2 help to build the path. The pointers are borrowed from parsed,
  // which must outlive the verification.
  std::vector<X509 *> helpers;
  for (size_t i = 1; i < parsed.size(); ++i) helpers.push_back(parsed[i].get());
  std::string why;
  if (certs::verifyWithStore(parsed.front().get(), helpers, nullptr, &why) != 0) {
    QVLOG(kLogError, kLogModuleProduct, "SAML page certificate not trusted: %s", why.c_str());
    return false;
  }
  const QByteArray name = host.toUtf8();
  const bool isAddress = !QHostAddress(host).isNull();
  const int matched = isAddress ? X509_check_ip_asc(parsed.front().get(), name.constData(), 0)
                                : X509_check_host(parsed.front().get(), name.constData(),
                                                  static_cast<size_t>(name.size()), 0, nullptr);
  // Both checks answer 1 for a match, 0 for none and a negative number for an error, so a plain
  // test for non-zero would take an error for a match.
  return matched == 1;
}

} // namespace

// Builds the fixed widgets but no browser; makeWebView does that from updateView. The order of the
// column matters, since the browser is later inserted by index, after the title, the description
// and the wait row.
SAMLAuthenticationViewController::SAMLAuthenticationViewController(const PageContext &context, QWidget *parent)
    : BaseViewController(context, parent) {
  titleLabel_ = new QLabel(this);
  titleLabel_->setObjectName(QStringLiteral("titleLabel"));
  titleLabel_->setAlignment(Qt::AlignCenter);
  descriptionLabel_ = new QLabel(this);
  descriptionLabel_->setObjectName(QStringLiteral("descriptionLabel"));
  descriptionLabel_->setAlignment(Qt::AlignCenter);
  descriptionLabel_->setWordWrap(true);

  waitActivity_ = new QWidget(this);
  waitActivity_->setObjectName(QStringLiteral("waitActivity"));
  waitActivity_->setAccessibleName(QStringLiteral("Loading..."));
  auto *activityRow = new QHBoxLayout(waitActivity_);
  activityRow->setContentsMargins(0, 0, 0, 0);
  spinner_ = new CircularSpinner(QRect(0, 0, 24, 24), 8, 300, 3, colors::appActivityIndicatorColor(), waitActivity_);
  spinner_->setFixedSize(24, 24);
  auto *loadingText = new QLabel(localized("Loading..."), waitActivity_);
  activityRow->addStretch();
  activityRow->addWidget(spinner_);
  activityRow->addWidget(loadingText);
  activityRow->addStretch();
  waitActivity_->hide();

  retryButton_ = new FlatButton(localized("Retry"), this);
  retryButton_->setObjectName(QStringLiteral("retryButton"));
  retryButton_->setAccessibleName(QStringLiteral("Retry"));
  cancelButton_ = new FlatButton(localized("Cancel"), this);
  cancelButton_->setObjectName(QStringLiteral("cancelButton"));
  cancelButton_->setAccessibleName(QStringLiteral("Cancel"));
  for (FlatButton *b : {retryButton_, cancelButton_}) b->setMinimumHeight(30);
  retryButton_->hide();
  connect(retryButton_, &QAbstractButton::clicked, this, &SAMLAuthenticationViewController::retryButtonClicked);
  connect(cancelButton_, &QAbstractButton::clicked, this, &SAMLAuthenticationViewController::cancelButtonClicked);

  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(16, 8, 16, 8);
  column->addWidget(titleLabel_);
  column->addWidget(descriptionLabel_);
  column->addWidget(waitActivity_);
  column->addStretch(1); // the browser goes in above this stretch
  auto *buttons = new QHBoxLayout;
  buttons->addWidget(cancelButton_);
  buttons->addWidget(retryButton_);
  column->addLayout(buttons);
  setAccessibleName(QStringLiteral("Web sign-on"));
}

// Deleted here rather than left to the QWidget destructor, which would run after cookies_ and the
// other members are gone while the browser's signals are still connected to this object.
SAMLAuthenticationViewController::~SAMLAuthenticationViewController() {
  // The browser page must go before its profile; the view owns both in that order.
  delete webView_.data();
}

void SAMLAuthenticationViewController::awakeFromNib() {
  decorateControl(retryButton_, colors::actionButtonBlueColor(), Qt::white, fontWithControlTextStyle(6), 2, QColor(),
                  0);
  decorateControl(cancelButton_, colors::otherButtonOrangeColor(), Qt::white, fontWithControlTextStyle(6), 2,
                  QColor(), 0);
}

// The window calls this again after a theme change, so the colour is read from the look on each
// call instead of being kept.
void SAMLAuthenticationViewController::viewWillLayout() {
  decorateView(this, look().grayBackgroundColor(), 0, QColor(), 0);
}

void SAMLAuthenticationViewController::viewWillAppear() {
  if (context_.announcer) context_.announcer->postAccessibilityNotification(QStringLiteral("Presenting SAML Auth View"));
}

void SAMLAuthenticationViewController::updateView(const app::ApplicationStateInfo *state) {
  BaseViewController::updateView(state);
  // Presence of the key decides, not its value: a key that is there with false still gives the
  // connecting titles.
  const bool connecting = inputAttributes().contains(latin(keyIsCreatingConnection));
  titleLabel_->setText(connecting ? localized("Create VPN Connection") : localized("Download VPN Profile"));
  descriptionLabel_->setText(connecting ? localized("Sign in to create VPN connection")
                                        : localized("Sign in to download your VPN profile"));
  titleLabel_->setAccessibleName(titleLabel_->text());
  descriptionLabel_->setAccessibleName(descriptionLabel_->text());
  // The browser has to exist before the request, which loads into webPage_, and making it also
  // resets finished_ and cookies_ for the new sign-on.
  makeWebView();
  loadWebViewRequest();
}

void SAMLAuthenticationViewController::makeWebView() {
  if (webView_) {
    // The old browser stops reporting and goes with its page and profile.
    if (webPage_) webPage_->disconnect(this);
    webView_->hide();
    webView_->deleteLater();
  }
  // Both belong to one browser. Cleared here, a restarted sign-on cannot answer with cookies the
  // last one gathered, and its load results count again.
  cookies_.clear();
  finished_ = false;

  auto *view = new QWebEngineView(this);
  view->setObjectName(QStringLiteral("webView"));
  view->setAccessibleName(QStringLiteral("Sign-in page"));
  view->setMinimumSize(350, 295);
  // A profile without a storage name is off the record: cookies and cache live in memory only
  // and go with it. The page is created first so it is destroyed before the profile.
  auto *profile = new QWebEngineProfile;
  auto *page = new QWebEnginePage(profile, view);
  profile->setParent(view);
  view->setPage(page);
  QWebEngineCookieStore *store = profile->cookieStore();
  // The replaced browser lives on until deleteLater runs, and its cookie store is still connected.
  // Comparing the captured page with webPage_ drops its late notices, which would otherwise mix
  // into the new list.
  connect(store, &QWebEngineCookieStore::cookieAdded, this, [this, page](const QNetworkCookie &cookie) {
    if (page == webPage_) cookies_.push_back(cookie);
  });
  // A cookie is identified by name, domain and path, so a removal is matched without its value.
  // This keeps replaced or expired cookies out of the final answer.
  connect(store, &QWebEngineCookieStore::cookieRemoved, this, [this, page](const QNetworkCookie &cookie) {
    if (page == webPage_) cookies_.removeIf([&cookie](const QNetworkCookie &c) { return c.hasSameIdentifier(cookie); });
  });
  connect(page, &QWebEnginePage::loadFinished, this, &SAMLAuthenticationViewController::loadFinished);
  connect(page, &QWebEnginePage::certificateError, this, &SAMLAuthenticationViewController::certificateError);
  webView_ = view;
  webPage_ = page;
  // Index 3 is the place right after the wait row and before the stretch; a row added above in the
  // constructor would shift it.
  if (auto *column = qobject_cast<QVBoxLayout *>(layout())) column->insertWidget(3, view, 1);
  QVLOG(kLogInfo, kLogModuleProduct, "SAMLAuth initialized WebView");
}

void SAMLAuthenticationViewController::setLoading(bool loading) {
  loading_ = loading;
  waitActivity_->setVisible(loading);
  if (loading)
    spinner_->StartAnimating();
  else
    spinner_->StopAnimating();
}

// Loads the start address into the current browser. Retry comes here directly, so it keeps the
// profile and the cookies gathered so far; a fresh browser comes from updateView alone.
void SAMLAuthenticationViewController::loadWebViewRequest() {
  retryButton_->hide();
  retryButton_->setEnabled(true);
  const QVariantMap &input = inputAttributes();
  const QString address = input.value(latin(app::pages::keyAddressName)).toString();
  const QString profileName = input.value(latin(app::pages::keySAMLAuthProfileName)).toString();
  const std::optional<QUrl> start = signOnStartUrl(address, profileName);
  // The keys are tested as well as the address, because a missing profile name reads as an empty
  // string and would still give a valid start address ending in "vap=".
  if (!input.contains(latin(app::pages::keyAddressName)) ||
      !input.contains(latin(app::pages::keySAMLAuthProfileName)) || !start) {
    QVLOG(kLogError, kLogModuleProduct, "Error Invalid Input to SAML Auth Page");
    return;
  }
  // Kept only once the input has passed: loadFinished compares pages with this address and
  // finishSignOn filters the cookies by it.
  strControllerAddress_ = address;
  authProfileName_ = profileName;
  QVLOG(kLogInfo, kLogModuleProduct, "SAML Auth Page url - %s", qPrintable(start->toString(QUrl::FullyEncoded)));
  if (webPage_) webPage_->load(*start);
  // Off and on again, so the spinner is stopped and restarted even when an earlier load had left
  // it running.
  setLoading(false);
  setLoading(true);
}

void SAMLAuthenticationViewController::retryButtonClicked() { loadWebViewRequest(); }

void SAMLAuthenticationViewController::cancelButtonClicked() {
  QVLOG(kLogInfo, kLogModuleProduct, "User clicked cancelButton");
  resetViewControllerDataModels();
  cancelAuthPage();
}

// Ends the sign-on without a result. The callback is copied out before the page is dismissed and
// called afterwards, so the opener gets its empty value when the window has already gone back to
// the page below.
void SAMLAuthenticationViewController::cancelAuthPage() {
  setLoading(false);
  if (webPage_) webPage_->triggerAction(QWebEnginePage::Stop);
  finished_ = true;
  ResultCallback callback = dismissCallback();
  dismissViewControllerWithAnimation(Transition::FromTop);
  if (callback) callback(QVariant());
}

// Runs for each page the browser finishes, including the identity provider's, so a successful load
// usually means that the sign-on goes on. After the end or a cancel it returns at once.
void SAMLAuthenticationViewController::loadFinished(bool ok) {
  if (finished_ || !webPage_) return;
  setLoading(false);
  if (!ok) {
    // Retry keeps whether it was usable: a page of this load that had finished disabled it.
    QVLOG(kLogError, kLogModuleProduct, "Failed to load SAML page Error %s",
          qPrintable(webPage_->url().toString(QUrl::RemoveQuery)));
    retryButton_->show();
    return;
  }
  // Once a page has loaded, Retry is visible but off; loadWebViewRequest turns it on again.
  retryButton_->setEnabled(false);
  retryButton_->show();
  const QUrl url = webPage_->url();
  // SAML messages can travel in the query, so the query and the fragment are left out of the log.
  QVLOG(kLogInfo, kLogModuleProduct, "didFinishNavigation for url - %s",
        qPrintable(url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment)));
  if (!isSignOnEnd(url, strControllerAddress_)) return;
  QVLOG(kLogInfo, kLogModuleProduct, "SAML Login Success");
  // Set before the queued call, so another load result arriving in between cannot post
  // finishSignOn a second time.
  finished_ = true;
  // Cookie notices already posted to this thread are taken before the answer is built.
  QMetaObject::invokeMethod(this, &SAMLAuthenticationViewController::finishSignOn, Qt::QueuedConnection);
}

// Answers the opener first and dismisses the page after that, the reverse of cancelAuthPage.
// Without a cookie of the gateway the opener gets an empty QVariant, the same answer as for a
// cancel.
void SAMLAuthenticationViewController::finishSignOn() {
  const QVariantList own = gatewayCookies(cookies_, strControllerAddress_);
  ResultCallback callback = dismissCallback();
  if (own.isEmpty()) {
    QVLOG(kLogError, kLogModuleProduct, "Cookies are not valid");
    if (callback) callback(QVariant());
  } else if (callback) {
    callback(QVariantMap{{latin(app::pages::keySAMLCookie), own}});
  }
  dismissViewControllerWithAnimation(Transition::FromTop);
}

void SAMLAuthenticationViewController::certificateError(const QWebEngineCertificateError &error) {
  // Answering changes the object and the signal hands it over as const, so the answer is given
  // through a copy.
  QWebEngineCertificateError answer = error;
  // An unknown issuer is the one error that gets a second check; an expired certificate or a wrong
  // name comes with another type and is refused. As the error carries a single type, the helper
  // compares the host name itself.
  if (answer.type() == QWebEngineCertificateError::CertificateAuthorityInvalid && answer.isOverridable() &&
      trustedByApplication(answer.certificateChain(), answer.url().host())) {
    answer.acceptCertificate();
    return;
  }
  QVLOG(kLogError, kLogModuleProduct, "SAML page certificate refused for %s: %s",
        qPrintable(answer.url().host()), qPrintable(answer.description()));
  answer.rejectCertificate();
}

void registerWebSignOnPage(PageFactory &factory) {
  factory.registerPage<SAMLAuthenticationViewController>(latin(app::pages::kSAMLAuthenticationViewController));
}

} // namespace kova::ui
