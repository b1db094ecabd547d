/*
 * Shows the gateway's banner text and turns the user's choice into one numeric code. updateView
 * takes the profile from the page's input and passes its message and gateway address to
 * showBannerWithMessage, which keeps the address as the document's base URL. linkClicked later
 * resolves clicked links against that base and filters them before urlOpener_ sees them. Both
 * buttons end in answer(), where the presence of a dismiss callback decides how the code leaves
 * the page.
 */
#include "ui/pages/logon_banner_view_controller.h"

#include "profile/model/kova_profile_manager.h"
#include "support/log/logger.h"
#include "ui/controls/flat_button.h"
#include "ui/look/accessibility.h"
#include "ui/look/decoration.h"
#include "ui/look/look.h"
#include "ui/pages/input_keys.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>

namespace kova::ui {

namespace {
constexpr int32_t kModule = 0x2000000;
}

RestrictedTextBrowser::RestrictedTextBrowser(QWidget *parent) : QTextBrowser(parent) {
  // With both link settings off, a click only emits anchorClicked, which the page handles itself.
  // If the browser opened links, it would replace the banner with the link's target.
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setUndoRedoEnabled(false);
}

// The base implementation is deliberately not called, since it would try to read the named
// resource. An invalid QVariant tells the document that nothing was found; the counter rises for
// every request, whatever its type.
QVariant RestrictedTextBrowser::loadResource(int, const QUrl &) {
  ++resourceRequests_;
  return {};
}

LogonBannerViewController::LogonBannerViewController(const PageContext &context, QWidget *parent)
    : BaseViewController(context, parent) {
  webview_ = new RestrictedTextBrowser(this);
  webview_->setObjectName(QStringLiteral("webview"));
  webview_->setAccessibleName(QStringLiteral("Logon banner"));
  webview_->setFrameShape(QFrame::NoFrame);
  agreedButton_ = new FlatButton(QStringLiteral("Agree"), this);
  agreedButton_->setObjectName(QStringLiteral("agreedButton"));
  agreedButton_->setAccessibleName(QStringLiteral("Agree"));
  disconnectNowButton_ = new FlatButton(QStringLiteral("Disconnect"), this);
  disconnectNowButton_->setObjectName(QStringLiteral("disconnectNowButton"));
  disconnectNowButton_->setAccessibleName(QStringLiteral("Disconnect"));
  auto *buttons = new QHBoxLayout;
  buttons->addWidget(disconnectNowButton_);
  buttons->addWidget(agreedButton_);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 8, 16, 16);
  layout->setSpacing(12);
  layout->addWidget(webview_, 1);
  layout->addLayout(buttons);
  connect(agreedButton_, &QAbstractButton::clicked, this, &LogonBannerViewController::userDidAgree);
  connect(disconnectNowButton_, &QAbstractButton::clicked, this, &LogonBannerViewController::userDidDisagree);
  connect(webview_, &QTextBrowser::anchorClicked, this, &LogonBannerViewController::linkClicked);
  urlOpener_ = [](const QUrl &url) { QDesktopServices::openUrl(url); };
}

void LogonBannerViewController::awakeFromNib() {
  BaseViewController::awakeFromNib();
  decorateControl(agreedButton_, colors::actionButtonBlueColor(), Qt::white, fontWithControlTextStyle(6), 2, QColor(), 0);
  decorateControl(disconnectNowButton_, colors::otherButtonOrangeColor(), Qt::white, fontWithControlTextStyle(6), 2,
                  QColor(), 0);
}

// The base may return no configuration, so the title is set only when there is one, and a null
// result is passed on.
ViewConfigurationRef LogonBannerViewController::createDefaultViewConfigurationInfo() {
  ViewConfigurationRef info = BaseViewController::createDefaultViewConfigurationInfo();
  if (info)
    info->title = QStringLiteral("Warning");
  return info;
}

void LogonBannerViewController::viewWillAppear() {
  if (context_.announcer)
    context_.announcer->postAccessibilityNotification(QStringLiteral("Presenting Logon Banner Page"));
  agreedButton_->setFocus();
}

void LogonBannerViewController::updateView(const app::ApplicationStateInfo *state) {
  BaseViewController::updateView(state);
  // A missing key and a value of another type both convert to a null profile, so one test covers
  // both. The view is then cleared, so that no earlier banner stays on screen.
  const auto profile =
      inputAttributes().value(QString::fromLatin1(keyInputAttributeKovaProfile)).value<kova::profile::KovaProfilePtr>();
  if (!profile) {
    webview_->clear();
    return;
  }
  // Without a default controller the base URL is empty; relative links then keep no scheme and
  // isOpenableLink refuses them.
  const auto gateway = profile->defaultController();
  showBannerWithMessage(profile->getAttributeForKey(QStringLiteral("kova_banner_message")).toString(),
                        QUrl(gateway ? gateway->external_ip() : QString()));
}

void LogonBannerViewController::showBannerWithMessage(const QString &html, const QUrl &baseUrl) {
  QVLOG(kLogInfo, kModule, "Logon banner base URL - %s", qPrintable(baseUrl.toString()));
  webview_->document()->setBaseUrl(baseUrl);
  webview_->setHtml(html);
}

// The host test matters as well as the scheme: a URL can be valid, say http, and still name no
// host. A bare path such as help.html fails on its empty scheme.
bool LogonBannerViewController::isOpenableLink(const QUrl &url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

void LogonBannerViewController::linkClicked(const QUrl &url) {
  // The page itself never navigates: it keeps the banner whatever was clicked.
  const QUrl target = webview_->document()->baseUrl().resolved(url);
  // The check runs on the resolved URL because that is what the opener receives. An opener set to
  // an empty function ends in the log branch too.
  if (isOpenableLink(target) && urlOpener_)
    urlOpener_(target);
  else
    QVLOG(kLogInfo, kModule, "Logon banner link not opened - %s", qPrintable(target.toString()));
}

void LogonBannerViewController::userDidAgree() {
  QVLOG(kLogInfo, kModule, "%s", "User accepted logon banner message");
  answer(kAgreed);
}

void LogonBannerViewController::userDidDisagree() {
  QVLOG(kLogInfo, kModule, "%s", "User disagreed logon banner message");
  answer(kDeclined);
}

// The callback is copied before the dismissal and captured by value, so it no longer depends on
// what the page holds. The zero timer runs it from the event loop, after the dismissal call has
// returned; agreeing thus dismisses first and delivers 28 later. With this page as the timer's
// context, the callback is dropped if the page is destroyed in between.
void LogonBannerViewController::answer(unsigned code) {
  ResultCallback callback = dismissCallback();
  if (!callback) {
    emit answered(code);
    return;
  }
  dismissViewControllerWithAnimation(Transition::FromTop);
  QTimer::singleShot(0, this, [callback, code] { callback(QVariant(code)); });
}

} // namespace kova::ui
