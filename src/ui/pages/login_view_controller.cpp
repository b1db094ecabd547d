/*
 * Runs a sign-in page with two modes, chosen by whether the input attributes hold an address. In
 * sign-in mode Next hands the typed address and credentials to onboarding_, and the onboarding...
 * methods lock and free the fields as the work goes on. In credential mode the address is given
 * and hidden, no onboarding is started, and the page dismisses itself and passes a result to its
 * callback. The password field is emptied on cancel, on finish and when editing another field
 * begins. Credential mode may also lift the fields on a low page, a shift that is reapplied after
 * each layout pass.
 */
#include "ui/pages/login_view_controller.h"

#include "app/manager/page_names.h"
#include "profile/model/ppk_xml_helper.h"
#include "support/log/logger.h"
#include "ui/controls/edit_text_box.h"
#include "ui/controls/flat_button.h"
#include "ui/controls/view_animations.h"
#include "ui/look/accessibility.h"
#include "ui/look/decoration.h"
#include "ui/look/look.h"
#include "ui/onboarding/status_activity_view.h"

#include <QAccessible>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace kova::ui {

namespace {
constexpr std::int32_t kModule = kLogModuleProduct;
constexpr int kMaxHeadingLength = 38;
// A credentials view whose bottom edge is nearer the page's bottom than this moves up once.
constexpr int kCredentialsLiftLimit = 230;
constexpr int kCredentialsLift = 50;
} // namespace

// onboarding_ receives this controller before the constructor body has created the widgets, so its
// own constructor must not call back into the page.
LoginViewController::LoginViewController(const PageContext &context, OnboardingRequests &requests, QWidget *parent)
    : BaseViewController(context, parent), requests_(requests), onboarding_(*this, requests, this) {
  decorativeHeadingLabel_ = new QLabel(localized("Sign in"), this);
  setAccessibleRole(decorativeHeadingLabel_, QAccessible::Heading);
  decorativeHeadingLabel_->setObjectName(QStringLiteral("decorativeHeadingLabel"));
  decorativeHeadingLabel_->setAccessibleDescription(QStringLiteral("Heading"));
  decorativeInformativeLabel_ = new QLabel(this);
  decorativeInformativeLabel_->setObjectName(QStringLiteral("decorativeInformativeLabel"));
  decorativeInformativeLabel_->setAccessibleDescription(QStringLiteral("Information"));
  decorativeInformativeLabel_->setWordWrap(true);
  serverURLTF_ = new EditTextBox(this);
  serverURLTF_->setObjectName(QStringLiteral("serverURLTF"));
  serverURLTF_->setAccessibleName(QStringLiteral("VPN Server URL"));
  serverURLTF_->setPlaceholderText(localized("VPN Server URL"));
  serverURLTF_->setToolTip(localized("Enter the VPN server's URL"));
  // Hidden in credential mode, the address field keeps its room for the credentials to move into.
  QSizePolicy addressPolicy = serverURLTF_->sizePolicy();
  addressPolicy.setRetainSizeWhenHidden(true);
  serverURLTF_->setSizePolicy(addressPolicy);
  credentialsView_ = new QWidget(this);
  credentialsView_->setObjectName(QStringLiteral("credentialsView"));
  userNameTF_ = new EditTextBox(credentialsView_);
  userNameTF_->setObjectName(QStringLiteral("userNameTF"));
  userNameTF_->setAccessibleName(QStringLiteral("Username"));
  userNameTF_->setPlaceholderText(localized("Username or Email ID"));
  userNameTF_->setToolTip(localized("Enter Username or Email ID"));
  passwordSTF_ = new SecureEditTextBox(credentialsView_);
  passwordSTF_->setObjectName(QStringLiteral("passwordSTF"));
  passwordSTF_->setAccessibleName(QStringLiteral("Password"));
  passwordSTF_->setPlaceholderText(localized("Password"));
  passwordSTF_->setToolTip(localized("Enter the password"));
  nextButton_ = new FlatButton(localized("Next"), this);
  nextButton_->setObjectName(QStringLiteral("nextButton"));
  nextButton_->setAccessibleName(QStringLiteral("Next"));
  cancelButton_ = new FlatButton(localized("Cancel"), this);
  cancelButton_->setObjectName(QStringLiteral("cancelButton"));
  cancelButton_->setAccessibleName(QStringLiteral("Cancel"));
  for (auto *b : {nextButton_, cancelButton_})
    b->setMinimumHeight(30);
  waitActivity_ = new StatusActivityView(context.announcer, this);

  auto *credentials = new QVBoxLayout(credentialsView_);
  credentials->setContentsMargins(0, 0, 0, 0);
  credentials->addWidget(userNameTF_);
  credentials->addWidget(passwordSTF_);
  auto *buttons = new QHBoxLayout;
  buttons->addWidget(cancelButton_);
  buttons->addWidget(nextButton_);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->addWidget(decorativeHeadingLabel_);
  layout->addWidget(decorativeInformativeLabel_);
  layout->addSpacing(12);
  layout->addWidget(serverURLTF_);
  layout->addWidget(credentialsView_);
  layout->addWidget(waitActivity_);
  layout->addStretch(1);
  layout->addLayout(buttons);

  connect(nextButton_, &QAbstractButton::clicked, this, &LoginViewController::nextButtonClicked);
  connect(cancelButton_, &QAbstractButton::clicked, this, &LoginViewController::cancelButtonClicked);
  // Return in any field acts as Next; beginning to edit one abandons what ran and empties the
  // password (unless that is the field being typed in).
  for (QLineEdit *field : {static_cast<QLineEdit *>(serverURLTF_), static_cast<QLineEdit *>(userNameTF_),
                           static_cast<QLineEdit *>(passwordSTF_)}) {
    connect(field, &QLineEdit::returnPressed, this, &LoginViewController::nextButtonClicked);
    // textEdited comes only from the user's typing, not from setText() or clear(), so the page's
    // own changes to a field do not count as editing.
    connect(field, &QLineEdit::textEdited, this, [this, field] { textDidBeginEditing(field); });
    // editingFinished comes with Return or the loss of focus, and makes the next keystroke in that
    // field count as a new start.
    connect(field, &QLineEdit::editingFinished, this, [this, field] { editing_.remove(field); });
  }
}

void LoginViewController::awakeFromNib() {
  BaseViewController::awakeFromNib();
  decorativeHeadingLabel_->setFont(fontWithControlTextStyle(10));
  decorativeInformativeLabel_->setFont(fontWithControlTextStyle(12));
  decorateControl(nextButton_, colors::actionButtonBlueColor(), Qt::white, fontWithControlTextStyle(6), 2, QColor(), 0);
  decorateControl(cancelButton_, colors::otherButtonOrangeColor(), Qt::white, fontWithControlTextStyle(6), 2, QColor(), 0);
  resetViewControllerDataModels();
}

void LoginViewController::viewWillLayout() { decorateView(this, look().grayBackgroundColor(), 1, QColor(), 0); }

void LoginViewController::viewDidAppear() {
  focusFirstEmptyField();
  if (context_.announcer)
    context_.announcer->postAccessibilityNotification(QStringLiteral("Presenting Login View"));
}

// Only the presence of the key counts, so an empty address still means credential mode. It is read
// anew on each call, so the mode follows the current attributes.
bool LoginViewController::isCredentialMode() const {
  return inputAttributes().contains(QLatin1String(app::pages::keyAddressName));
}

// The username is asked for before the address, although the address field stands above it: with
// both empty, the username gets the focus. Credential mode skips the hidden address, and when
// nothing before it is empty the password gets the focus, filled or not.
QWidget *LoginViewController::initialFocusWidget() {
  if (userNameTF_->text().isEmpty())
    return userNameTF_;
  if (!isCredentialMode() && serverURLTF_->text().isEmpty())
    return serverURLTF_;
  return passwordSTF_;
}

void LoginViewController::focusFirstEmptyField() { initialFocusWidget()->setFocus(); }

void LoginViewController::didAddToWindowController() {
  BaseViewController::didAddToWindowController();
  focusFirstEmptyField();
}

void LoginViewController::updateView(const app::ApplicationStateInfo *state) {
  BaseViewController::updateView(state);
  // The information text is set in rising order of precedence: this general line, then the
  // credential prompt, and last a message from the attributes, which replaces either.
  decorativeInformativeLabel_->setText(localized("Sign in to download your VPN profile"));
  if (isCredentialMode()) {
    const QString address = inputAttributes().value(QLatin1String(app::pages::keyAddressName)).toString();
    QString heading = localized("Connecting to: ") + address;
    // The limit covers the prefix too. With the untranslated prefix of 15 characters, an address
    // of 30 makes 45, so the heading keeps the first 23 characters of the address and adds the
    // dots.
    if (heading.size() > kMaxHeadingLength)
      heading = heading.left(kMaxHeadingLength) + QStringLiteral("...");
    decorativeHeadingLabel_->setText(heading);
    decorativeInformativeLabel_->setText(localized("Please provide credential"));
    // Gets the full address although it is hidden, because validateUserInput() tests this field in
    // both modes.
    serverURLTF_->setText(address);
    // Must be hidden before the credentials are moved: while this field shows,
    // applyCredentialsLift() only forgets its positions.
    serverURLTF_->setVisible(false);
    updateUserNameAndPasswordView();
    passwordSTF_->clear();
    cancelButton_->setEnabled(true);
  } else {
    decorativeHeadingLabel_->setText(localized("Sign in"));
    serverURLTF_->setVisible(true);
  }
  const QString message = inputAttributes().value(QLatin1String(kLoginInformationMessageKey)).toString();
  if (!message.isEmpty()) {
    QString joined = message;
    joined.remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
    decorativeInformativeLabel_->setText(joined);
  }
}

// Once the page has been lifted, that decision stands; later calls only reapply it, so the shift
// does not add up.
void LoginViewController::updateUserNameAndPasswordView() {
  // Runs a pending layout now, as the geometry read below could otherwise be out of date.
  if (QLayout *pageLayout = layout())
    pageLayout->activate();
  if (credentialsLift_ != 0) {
    applyCredentialsLift();
    return;
  }
  // bottom() is top + height - 1, hence the + 1. A view at y = 200 and 80 high on a page 500 high
  // leaves 500 - 280 = 220, less than 230, so it is lifted; on a page 520 high 240 remain and it
  // stays.
  const int roomBelow = height() - (credentialsView_->geometry().bottom() + 1);
  if (roomBelow >= kCredentialsLiftLimit)
    return;
  credentialsLift_ = kCredentialsLift;
  applyCredentialsLift();
}

void LoginViewController::applyCredentialsLift() {
  if (credentialsLift_ == 0)
    return;
  // With the address field shown the views need the layout's places.
  if (!serverURLTF_->isHidden()) {
    // With the positions forgotten, the views count as not yet moved when the address field is
    // hidden again.
    liftedPositions_.clear();
    return;
  }
  // Only views the layout has placed again move; a hidden one (the idle spinner) is placed, and
  // then moved, when it shows.
  for (QWidget *w : {credentialsView_, static_cast<QWidget *>(nextButton_), static_cast<QWidget *>(cancelButton_),
                     static_cast<QWidget *>(waitActivity_)}) {
    if (w->isHidden())
      continue;
    // The stored position is the one after the move, which tells a lifted view from one the layout
    // has put back. A view placed at y = 300 moves to 250; a second call finds it at 250 and skips
    // it, but if the layout returns it to 300 it moves to 250 again.
    const auto lifted = liftedPositions_.constFind(w);
    if (lifted != liftedPositions_.cend() && *lifted == w->pos())
      continue;
    w->move(w->x(), w->y() - credentialsLift_);
    liftedPositions_.insert(w, w->pos());
  }
}

bool LoginViewController::event(QEvent *event) {
  const bool handled = BaseViewController::event(event);
  // The layout has just placed the views again: keep the credentials where they were moved.
  if (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest)
    applyCredentialsLift();
  return handled;
}

// Stops at the first empty field, in the order address, username, password, so one press gives one
// shake and one message.
bool LoginViewController::validateUserInput() {
  struct Check {
    QLineEdit *field;
    const char *message;
  };
  const Check checks[] = {{serverURLTF_, "Enter the server address"},
                          {userNameTF_, "Enter the username"},
                          {passwordSTF_, "Enter the password"}};
  for (const Check &c : checks) {
    if (!c.field->text().isEmpty())
      continue;
    performShakeAnimation(c.field, 7, {});
    host().showMessageWithType(1, localized("Invalid user input"),
                               {{QString::fromLatin1(NSLocalizedDescriptionKey), localized(c.message)}});
    return false;
  }
  return true;
}

void LoginViewController::nextButtonClicked() {
  QVLOG(kLogInfo, kModule, "Downloading a fresh profile so deleting RefreshProfile.xml file if present");
  profile::ProfileRefreshXMLHelper().deleteProfileRefreshXML();
  if (!isCredentialMode())
    requests_.refreshKeychainForSmartCardItems();
  // Return in a field calls this method without going through the button, so a disabled Next has
  // to be tested for here.
  if (!nextButton_->isEnabled() || !validateUserInput())
    return;
  if (isCredentialMode()) {
    // The map has to be filled before the password field is cleared, or the caller would receive
    // an empty password. The callback runs last, after the dismissal has been requested.
    const QVariantMap result{{QLatin1String(keyInputAttributeUsername), userNameTF_->text()},
                             {QLatin1String(keyInputAttributePassword), passwordSTF_->text()}};
    const ResultCallback callback = dismissCallback();
    passwordSTF_->clear();
    dismissViewControllerWithAnimation(Transition::FromTop);
    if (callback)
      callback(result);
    return;
  }
  host().hideMessage();
  // Has to come before start(), which takes no arguments; the address is supplied separately by
  // onboardingAddress().
  onboarding_.setPresetCredentials({userNameTF_->text(), passwordSTF_->text()});
  onboarding_.start();
}

void LoginViewController::cancelButtonClicked() {
  if (isCredentialMode()) {
    const ResultCallback callback = dismissCallback();
    passwordSTF_->clear();
    dismissViewControllerWithAnimation(Transition::FromTop);
    // An invalid QVariant stands for a cancelled request, so the caller can tell it from the map
    // that Next delivers.
    if (callback)
      callback(QVariant());
    return;
  }
  // In sign-in mode the page stays open, so the running work is stopped first and the page's data
  // cleared after it.
  onboarding_.cancelCurrentOperation();
  resetViewControllerDataModels();
}

// Address and username stay in their fields, so a new try needs only the password. The preset
// credentials hold a password as well, so they are cleared along with the field.
void LoginViewController::resetViewControllerDataModels() {
  onboarding_.resetViewControllerDataModels();
  onboarding_.clearPresetCredentials();
  passwordSTF_->clear();
  // In credential mode Cancel is how the user leaves without giving an answer, so it is not
  // disabled there.
  if (!isCredentialMode())
    cancelButton_->setEnabled(false);
}

// Does its work once for each spell of editing. Typing "ab" into the username stops any activity
// and clears the password at "a", then returns at once at "b"; the field leaves editing_ when
// editingFinished arrives.
void LoginViewController::textDidBeginEditing(QLineEdit *field) {
  if (editing_.contains(field))
    return;
  editing_.insert(field);
  if (onboarding_.isActivityInProgress())
    onboarding_.cancelCurrentOperation();
  onboarding_.resetViewControllerDataModels();
  // The first keystroke is already in the field when this runs, so clearing the password field
  // here would erase the character just typed into it.
  if (field != passwordSTF_)
    passwordSTF_->clear();
}

// Cancel is left out on purpose of use: it has to stay available while the other controls are
// locked, so that running work can be stopped.
void LoginViewController::enableBasicControls(bool enabled) {
  for (QWidget *w : {static_cast<QWidget *>(serverURLTF_), static_cast<QWidget *>(userNameTF_),
                     static_cast<QWidget *>(passwordSTF_), static_cast<QWidget *>(nextButton_)})
    w->setEnabled(enabled);
}

// Spaces around the address are dropped only in the returned value; the field keeps what was
// typed.
QString LoginViewController::onboardingAddress() const { return serverURLTF_->text().trimmed(); }

void LoginViewController::onboardingBusy(const QString &status) {
  enableBasicControls(false);
  cancelButton_->setEnabled(true);
  // The indicator may still be running with an earlier status, so it is stopped before being
  // started with the new one.
  waitActivity_->stopActivity();
  waitActivity_->startActivityWithStyle(10, status);
}

void LoginViewController::onboardingIdle() {
  waitActivity_->stopActivity();
  enableBasicControls(true);
  // The fields are free again, but Cancel stays enabled as long as onboarding_ reports an activity
  // in progress. In credential mode its state is left alone.
  if (!isCredentialMode())
    cancelButton_->setEnabled(onboarding_.isActivityInProgress());
}

// Unlike onboardingIdle(), this also empties the password and disables Cancel without asking
// onboarding_, since the run is over.
void LoginViewController::onboardingFinished() {
  waitActivity_->stopActivity();
  enableBasicControls(true);
  passwordSTF_->clear();
  cancelButton_->setEnabled(false);
}

} // namespace kova::ui
