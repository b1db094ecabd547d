/*
 * Gives pages their default behaviour: navigation requests go to the host, bar items come from the
 * view configuration, and Qt's show and resize events become the page hooks.
 * didAddToWindowController chooses the configuration that the bar getters and the cancel path then
 * read, so it has to run before them for a page's own items and callback to take effect. The file
 * also builds the message for the server certificate warning.
 */
#include "ui/pages/base_view_controller.h"

#include "ui/look/accessibility.h"

#include "app/manager/page_names.h"
#include "profile/gateway/gateway_error.h"
#include "support/log/logger.h"
#include "ui/look/decoration.h"
#include "ui/look/programming_error.h"

#include <QTimer>

namespace kova::ui {

std::shared_ptr<NavigationItemInfo> NavigationItemInfo::itemWithTitle(const QString &title, const QPixmap &image,
                                                                      QObject *target,
                                                                      std::function<void()> action) {
  // A title or an image is enough, but target and action are both required: "2" with no image
  // passes, "2" without an action is reported.
  if ((title.isEmpty() && image.isNull()) || !target || !action) {
    reportProgrammingError(QStringLiteral("Invalid info provided to navigation item"));
  }
  auto item = std::make_shared<NavigationItemInfo>();
  item->title = title;
  item->image = image;
  item->target = target;
  item->action = std::move(action);
  item->bEnabled = true;
  return item;
}

BaseViewController::BaseViewController(const PageContext &context, QWidget *parent)
    : QWidget(parent), context_(context) {}

// Copies the dismiss callback as it is now, so the navigator must set it before the page is added;
// a later setDismissCallback does not reach this configuration.
ViewConfigurationRef BaseViewController::createDefaultViewConfigurationInfo() {
  auto info = std::make_shared<ViewConfigurationInfo>();
  // The action holds the page as a plain pointer, while the item's target is a QPointer that turns
  // null when the page is destroyed. Whoever keeps the item can test the target before running the
  // action.
  info->rightNavigationInfo =
      NavigationItemInfo::itemWithTitle(QStringLiteral("2"), QPixmap(), this, [this] { showSettingViewButtonAction(); });
  info->rightNavigationInfo->toolTip = localized("VPN Settings");
  info->rightNavigationInfo->bEnabled = true;
  info->callback = dismissCallback_;
  return info;
}

void BaseViewController::updateView(const app::ApplicationStateInfo *) {}

// A missing key or a value of another type yields a null reference, and the page's own default is
// used. Runs at each showing, so changes made to an earlier default configuration are lost.
void BaseViewController::didAddToWindowController() {
  const QVariant given = inputAttributes_.value(QString::fromLatin1(keyInputAttributeViewConfigurationInfo));
  ViewConfigurationRef info = given.value<ViewConfigurationRef>();
  viewConfigurationInfo_ = info ? info : createDefaultViewConfigurationInfo();
}

NavigationItemRef BaseViewController::leftNavigationItemInfo() {
  return viewConfigurationInfo_ ? viewConfigurationInfo_->leftNavigationInfo : nullptr;
}

NavigationItemRef BaseViewController::middleNavigationItemInfo() {
  return viewConfigurationInfo_ ? viewConfigurationInfo_->middleNavigationInfo : nullptr;
}

// Unlike the left and middle items this is not null by default; a page without a right item must
// override it. The stored item is enabled again on each read, so clearing bEnabled on it does not
// last.
NavigationItemRef BaseViewController::rightNavigationItemInfo() {
  if (viewConfigurationInfo_ && viewConfigurationInfo_->rightNavigationInfo) {
    viewConfigurationInfo_->rightNavigationInfo->bEnabled = true;
    return viewConfigurationInfo_->rightNavigationInfo;
  }
  return NavigationItemInfo::itemWithTitle(QStringLiteral("2"), QPixmap(), this, [this] { showSettingViewButtonAction(); });
}

void BaseViewController::handleInputAction(std::uint64_t action) {
  // The cast matches %llu, because std::uint64_t is unsigned long on some platforms.
  QVLOG(kLogInfo, kLogModuleProduct, "Consuming input actions - %llu", static_cast<unsigned long long>(action));
}

// This and the next three calls dereference the host, so a page needs one before it navigates;
// appState alone accepts a null host.
void BaseViewController::pushViewController(const QString &pageClass, const QVariantMap &input,
                                            Transition transition) {
  host().pushViewController(pageClass, input, transition);
}

void BaseViewController::popViewControllerWithInput(const QVariantMap &input, Transition transition) {
  host().popViewControllerWithInput(input, transition);
}

void BaseViewController::presentViewController(const QString &pageClass, const QVariantMap &input,
                                               Transition transition, ResultCallback dismissCallback) {
  host().presentViewController(pageClass, input, transition, std::move(dismissCallback));
}

void BaseViewController::dismissViewControllerWithAnimation(Transition transition) {
  host().dismissViewControllerWithAnimation(transition);
}

// The callback is an empty function rather than a null one, because a presented page calls its
// callback itself and a null std::function would throw. The result is ignored.
void BaseViewController::showSettingViewButtonAction() {
  presentViewController(QLatin1String(app::pages::kSettingViewController), {}, Transition::FromTop,
                        [](const QVariant &) {});
}

void BaseViewController::defaultSuccessDismissAction() {
  if (isPresented_) {
    dismissViewControllerWithAnimation(Transition::FromTop);
  } else {
    popViewControllerWithInput({}, Transition::FromLeft);
  }
}

// Must clear the callback before leaving, since a list page reports as it leaves the window. The
// configuration is shared: if it came in with the input, its supplier sees the callback cleared
// too. dismissCallback_ stays as it is.
void BaseViewController::defaultCancelDismissAction() {
  if (viewConfigurationInfo_) {
    viewConfigurationInfo_->callback = nullptr;
  }
  defaultSuccessDismissAction();
}

QVariantMap BaseViewController::getInvalidSSLMessage(const kova::Error &error) {
  QVariantMap message;
  message.insert(QString::fromLatin1(keyInputAttributeDialogButton1String), localized("Continue"));
  message.insert(QString::fromLatin1(keyInputAttributeDialogButton2String), localized("Cancel"));
  message.insert(QString::fromLatin1(keyInputAttributeDialogType), 2);
  // Return must not trust a server the user has not looked at.
  message.insert(QString::fromLatin1(keyInputAttributeDialogDefaultButton), 2);
  message.insert(QString::fromLatin1(NSLocalizedDescriptionKey),
                 error.userInfo.value(QString::fromLatin1(NSLocalizedDescriptionKey), QString(QLatin1String(""))).toString());
  message.insert(QString::fromLatin1(NSLocalizedRecoverySuggestionErrorKey),
                 error.userInfo.value(QString::fromLatin1(NSLocalizedRecoverySuggestionErrorKey), QString(QLatin1String("")))
                     .toString());
  // What the person is asked to trust.
  const auto field = [&error](const char *key) { return error.userInfo.value(QString::fromLatin1(key)).toString(); };
  // Details are added only when both host and fingerprint are known. The other fields may be empty
  // and then leave a bare label.
  if (!field(profile::kServerCertificateHostKey).isEmpty() &&
      !field(profile::kServerCertificateFingerprintKey).isEmpty()) {
    QStringList pairs;
    const QString hex = field(profile::kServerCertificateFingerprintKey).toUpper();
    // Splits the fingerprint into byte pairs: "a1b2c3" becomes A1:B2:C3. The i + 1 bound drops an
    // odd last digit, so "a1b2c" gives A1:B2.
    for (qsizetype i = 0; i + 1 < hex.size(); i += 2) pairs << hex.mid(i, 2);
    // Each line is filled before the lines are joined, so a "%1" inside a certificate name is not
    // taken for a placeholder. The two dates go into one arg call for the same reason.
    const QString details =
        localized("Subject: %1").arg(field(profile::kServerCertificateSubjectKey)) + QLatin1Char('\n') +
        localized("Issuer: %1").arg(field(profile::kServerCertificateIssuerKey)) + QLatin1Char('\n') +
        localized("Valid from %1 to %2")
            .arg(field(profile::kServerCertificateNotBeforeKey), field(profile::kServerCertificateNotAfterKey)) +
        QLatin1Char('\n') +
        localized("SHA-256: %1").arg(pairs.join(QLatin1Char(':')));
    message.insert(QString::fromLatin1(keyInputAttributeDialogDetails), details);
  }
  return message;
}

const app::ApplicationStateInfo *BaseViewController::appState() const {
  return context_.host ? context_.host->appState() : nullptr;
}

QWidget *BaseViewController::initialFocusWidget() { return firstNamedControl(this); }

// Layout and viewWillAppear run at once; viewDidAppear waits for the event loop, when the page can
// take the focus. The timer is bound to the page, so it is dropped if the page is destroyed, and
// the visibility test skips a page hidden meanwhile. Hiding and showing again before the loop
// turns can call viewDidAppear twice.
void BaseViewController::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  viewWillLayout();
  viewWillAppear();
  QTimer::singleShot(0, this, [this] {
    if (isVisible()) {
      viewDidAppear();
    }
  });
}

// An override of viewWillLayout that resizes the page would come back here.
void BaseViewController::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  viewWillLayout();
}

} // namespace kova::ui
