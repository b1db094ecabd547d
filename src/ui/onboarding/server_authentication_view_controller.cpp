/*
 * Builds the address form and connects its two buttons to the onboarding controller, which drives
 * the form back through onboardingBusy, onboardingIdle and onboardingFinished. A press on Download
 * resets the previous attempt, checks the address, locks the field and starts; from there the
 * controller decides when the form is busy or free again. The enabled state of the Download button
 * doubles as the page's busy flag, so code that changes it also decides whether a new attempt can
 * start.
 */
#include "ui/onboarding/server_authentication_view_controller.h"

#include "profile/gateway/gateway_address.h"
#include "support/log/logger.h"
#include "ui/controls/edit_text_box.h"
#include "ui/controls/flat_button.h"
#include "ui/controls/view_animations.h"
#include "ui/look/accessibility.h"
#include "ui/look/decoration.h"
#include "ui/look/look.h"
#include "ui/onboarding/status_activity_view.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace kova::ui {

namespace {
constexpr std::int32_t kModule = kLogModuleProduct;
}

// The onboarding member receives this page as its surface before the controls exist, so it must
// not call the surface until this body has run. It is both a member and a QObject child: members
// are destroyed before the QWidget base deletes its children, and by then it has removed itself
// from the child list, so it is not deleted twice.
ServerAuthenticationViewController::ServerAuthenticationViewController(const PageContext &context,
                                                                       OnboardingRequests &requests, QWidget *parent)
    : BaseViewController(context, parent), onboarding_(*this, requests, this) {
  headingTextField_ = new QLabel(localized("Set up your VPN"), this);
  setAccessibleRole(headingTextField_, QAccessible::Heading);
  headingTextField_->setObjectName(QStringLiteral("headingTextField"));
  headingTextField_->setAccessibleDescription(QStringLiteral("Heading"));
  informationTextField_ = new QLabel(localized("Enter the address of your VPN server to download your VPN profile"), this);
  informationTextField_->setObjectName(QStringLiteral("informationTextField"));
  informationTextField_->setAccessibleDescription(QStringLiteral("Information"));
  informationTextField_->setWordWrap(true);
  serverUrlTextField_ = new EditTextBox(this);
  serverUrlTextField_->setObjectName(QStringLiteral("serverUrlTextField"));
  serverUrlTextField_->setAccessibleName(QStringLiteral("VPN Server URL"));
  serverUrlTextField_->setPlaceholderText(localized("VPN Server URL"));
  buttonDownload_ = new FlatButton(localized("Download"), this);
  buttonDownload_->setObjectName(QStringLiteral("buttonDownload"));
  buttonDownload_->setAccessibleName(QStringLiteral("Download"));
  buttonCancel_ = new FlatButton(localized("Cancel"), this);
  buttonCancel_->setObjectName(QStringLiteral("buttonCancel"));
  buttonCancel_->setAccessibleName(QStringLiteral("Cancel"));
  for (auto *b : {buttonDownload_, buttonCancel_})
    b->setMinimumHeight(30);
  statusActivityView_ = new StatusActivityView(context.announcer, this);

  auto *buttons = new QHBoxLayout;
  buttons->addWidget(buttonCancel_);
  buttons->addWidget(buttonDownload_);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->addWidget(headingTextField_);
  layout->addWidget(informationTextField_);
  layout->addSpacing(12);
  layout->addWidget(serverUrlTextField_);
  layout->addWidget(statusActivityView_);
  // The stretch takes the spare height and keeps the button row at the bottom.
  layout->addStretch(1);
  layout->addLayout(buttons);

  connect(buttonDownload_, &QAbstractButton::clicked, this, &ServerAuthenticationViewController::buttonDownloadClicked);
  connect(buttonCancel_, &QAbstractButton::clicked, this, &ServerAuthenticationViewController::buttonCancelClicked);
  // Return in the address field acts as Download.
  connect(serverUrlTextField_, &QLineEdit::returnPressed, this, &ServerAuthenticationViewController::buttonDownloadClicked);
}

// Cancel is styled once because its look does not change; Download gets its first colours from the
// same function that later switches them.
void ServerAuthenticationViewController::awakeFromNib() {
  BaseViewController::awakeFromNib();
  headingTextField_->setFont(fontWithControlTextStyle(10));
  informationTextField_->setFont(fontWithControlTextStyle(12));
  decorateControl(buttonCancel_, colors::otherButtonOrangeColor(), Qt::white, fontWithControlTextStyle(6), 2, QColor(), 0);
  enableDownloadButtonUIForState(true);
}

// Runs on show and on resize through the base class, so the background is set again each time.
void ServerAuthenticationViewController::viewWillLayout() {
  decorateView(this, look().grayBackgroundColor(), 1, QColor(), 0);
}

void ServerAuthenticationViewController::viewDidAppear() {
  serverUrlTextField_->setFocus();
  if (context_.announcer)
    context_.announcer->postAccessibilityNotification(QStringLiteral("Presenting Server URL page"));
}

void ServerAuthenticationViewController::updateView(const app::ApplicationStateInfo *state) {
  BaseViewController::updateView(state);
  // The presence of the key is what counts, not its value. Emptying the attributes drops the other
  // entries too, so an input added later must be read before that.
  if (inputAttributes().contains(QStringLiteral("isFromVPNVC"))) {
    serverUrlTextField_->clear();
    setInputAttributes({}); // later refreshes keep what the user types
  }
}

// Changes state and look together; calling setEnabled alone would leave the button with the
// colours of the other state.
void ServerAuthenticationViewController::enableDownloadButtonUIForState(bool enabled) {
  buttonDownload_->setEnabled(enabled);
  if (enabled)
    decorateControl(buttonDownload_, colors::actionButtonBlueColor(), Qt::white, fontWithControlTextStyle(6), 2, QColor(), 0);
  else
    decorateControl(buttonDownload_, Qt::transparent, colors::grayLabelColor(), fontWithControlTextStyle(6), 2,
                    colors::grayLabelColor(), 1);
}

// Empty and malformed addresses get different texts. A rejected address stays in the field for
// correction.
bool ServerAuthenticationViewController::isValidUserInput() {
  const QString address = serverUrlTextField_->text();
  QString problem;
  if (address.isEmpty())
    problem = localized("Enter the server address");
  else if (!profile::isValidGatewayAddress(address))
    problem = localized("Enter a host name or an IP address, optionally followed by :port.");
  if (problem.isEmpty())
    return true;
  performShakeAnimation(serverUrlTextField_, 7, {});
  host().showMessageWithType(1, localized("Invalid user input"),
                             {{QString::fromLatin1(NSLocalizedDescriptionKey), problem}});
  return false;
}

// The first test matters for the Return key: a disabled button emits no click, but the field's
// signal arrives here directly. The cancel comes before the address check, so a rejected address
// also starts from a clean state.
void ServerAuthenticationViewController::buttonDownloadClicked() {
  if (!buttonDownload_->isEnabled())
    return;
  onboarding_.cancelCurrentOperation(); // forgets accepted certificates; nothing runs here
  if (!isValidUserInput())
    return;
  // Locked after the cancel above, since a reset through onboardingIdle would enable the field
  // again.
  serverUrlTextField_->setEnabled(false);
  onboarding_.start();
}

// The result of the cancel decides what the press means: true, it was spent on stopping a step;
// false, it leaves the page.
void ServerAuthenticationViewController::buttonCancelClicked() {
  if (onboarding_.cancelCurrentOperation())
    return;
  QVLOG(kLogInfo, kModule, "Dismissing ServerAuthenticationViewController screen");
  defaultCancelDismissAction();
}

void ServerAuthenticationViewController::resetViewControllerDataModels() { onboarding_.resetViewControllerDataModels(); }

// Reads the field on each call, so the field has to stay disabled during an attempt; an edit
// between two steps would send the later one to another gateway.
QString ServerAuthenticationViewController::onboardingAddress() const { return serverUrlTextField_->text().trimmed(); }

// Can be called again for the next step without an idle in between; the new status replaces the
// old. Style 10 is the spinner's radius, which makes the status view reserve 2 * 10 + 8 = 28
// points.
void ServerAuthenticationViewController::onboardingBusy(const QString &status) {
  enableDownloadButtonUIForState(false);
  serverUrlTextField_->setEnabled(false);
  statusActivityView_->stopActivity();
  statusActivityView_->startActivityWithStyle(10, status);
}

void ServerAuthenticationViewController::onboardingIdle() {
  statusActivityView_->stopActivity();
  enableDownloadButtonUIForState(true);
  serverUrlTextField_->setEnabled(true);
}

// The controls are released before the page leaves because the same page object is shown again
// later; without this it would come back locked.
void ServerAuthenticationViewController::onboardingFinished() {
  onboardingIdle();
  popViewControllerWithInput({}, Transition::FromLeft);
}

} // namespace kova::ui
