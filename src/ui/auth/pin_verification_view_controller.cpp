/*
 * Asks for a smart card's PIN, has the card check it on a worker and acts on the answer on the
 * main thread. A confirm sets verifying_, which blocks further confirms, and takes a new
 * generation_ number. The answer reaches handleCardAnswer only if the page still exists and that
 * number is still current. Success saves the PIN, dismisses the page and runs the opener's
 * callback; a refusal keeps the page open. runSavedPinCheck decides beforehand whether the page is
 * presented at all.
 */
#include "ui/auth/pin_verification_view_controller.h"

#include "app/manager/page_names.h"
#include "app/state/application_state_info.h"
#include "platform/core/pool_task.h"
#include "support/certificates/smart_card_pin.h"
#include "support/log/logger.h"
#include "support/piv/kova_smart_card_manager.h"
#include "ui/controls/edit_text_box.h"
#include "ui/controls/flat_button.h"
#include "ui/look/accessibility.h"
#include "ui/look/decoration.h"
#include "ui/look/look.h"
#include "support/common/page_input_keys.h"

#include <QAccessible>
#include <QBoxLayout>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>

#include <openssl/crypto.h>

namespace kova::ui {

namespace {

constexpr unsigned kShakeSideways = 7;
constexpr uint8_t kAuthenticationSlot = 0x9A;

// The wording of a localisation key; the English fallback when no table has it.
QString wording(const char *key, const char *english) {
  // A lookup that gives back the key unchanged counts as missing. The English text is then looked
  // up in its turn, so it can still be translated.
  const QString text = localized(key);
  return text == QLatin1String(key) ? localized(english) : text;
}

// The default CardVerifier. It runs on a worker, so it uses only its argument and local objects,
// no page state.
PINVerificationViewController::CardAnswer verifyOnCard(const std::string &pin) {
  PINVerificationViewController::CardAnswer answer;
  KovaSmartCardManager card;
  const auto r = card.performPIVOperationSync(static_cast<uint8_t>(pivOperationType::verifyPin), pin, std::nullopt, 0,
                                              kAuthenticationSlot);
  answer.verified = r.success;
  // The operation's status is taken as the number of tries left. It is copied on success too, but
  // handleCardAnswer reads it only after a refusal.
  answer.triesLeft = r.status;
  if (r.success) {
    const auto certificate = kova::certificates::SmartCardPin::cardCertificate();
    answer.cardCertificate = QByteArray(reinterpret_cast<const char *>(certificate.data()), qsizetype(certificate.size()));
  }
  return answer;
}

bool saveForCard(const std::string &pin, const QByteArray &card, QString *error) {
  std::string why;
  // An empty certificate stops here before save is called, because the PIN is stored for one
  // particular card. That case gets its own reason below, as why is then still empty.
  const bool ok = !card.isEmpty() &&
                  kova::certificates::SmartCardPin::save(pin, CertBytes(card.begin(), card.end()), &why);
  if (!ok && error)
    *error = card.isEmpty() ? QStringLiteral("the card's certificate cannot be read") : QString::fromStdString(why);
  return ok;
}

// OPENSSL_cleanse is used because a plain memset on a string about to die may be optimised away.
// It covers this one string's characters, so a copy needs its own call.
void wipe(std::string &text) { OPENSSL_cleanse(text.data(), text.size()); }

} // namespace

PINVerificationViewController::PINVerificationViewController(const PageContext &context, AuthenticationActions &actions,
                                                             QWidget *parent)
    : BaseViewController(context, parent), actions_(actions), verify_(verifyOnCard), save_(saveForCard) {
  userName_ = new QLabel(this);
  userName_->setObjectName(QStringLiteral("userName"));
  userName_->setAccessibleDescription(QStringLiteral("Certificate"));
  userEmail_ = new QLabel(this);
  userEmail_->setObjectName(QStringLiteral("userEmail"));
  userEmail_->setAccessibleDescription(QStringLiteral("User"));
  // Despite its name this is the prompt label; the typed PIN lives in pinTextField_.
  enterPinTextField_ = new QLabel(localized("Enter the PIN of your smart card"), this);
  enterPinTextField_->setObjectName(QStringLiteral("enterPinTextField"));
  enterPinTextField_->setAccessibleName(QStringLiteral("PIN prompt"));
  pinTextField_ = new SecureEditTextBox(this);
  pinTextField_->setObjectName(QStringLiteral("pinTextField"));
  pinTextField_->setAccessibleName(QStringLiteral("PIN"));
  // Lets eventFilter see the field's key presses first, so that Return confirms.
  pinTextField_->installEventFilter(this);
  confirmPIN_ = new FlatButton(localized("Confirm"), this);
  confirmPIN_->setObjectName(QStringLiteral("confirmPIN"));
  confirmPIN_->setAccessibleName(QStringLiteral("Confirm PIN"));
  cancelButton_ = new FlatButton(localized("Cancel"), this);
  cancelButton_->setObjectName(QStringLiteral("cancelButton"));
  cancelButton_->setAccessibleName(QStringLiteral("Cancel"));
  connect(confirmPIN_, &QAbstractButton::clicked, this, &PINVerificationViewController::authenticatePIN);
  connect(cancelButton_, &QAbstractButton::clicked, this, &PINVerificationViewController::dismissController);

  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(40, 30, 40, 30);
  layout->setSpacing(12);
  layout->addWidget(userName_);
  layout->addWidget(userEmail_);
  layout->addSpacing(10);
  layout->addWidget(enterPinTextField_);
  layout->addWidget(pinTextField_);
  auto *buttons = new QHBoxLayout;
  buttons->addWidget(cancelButton_);
  buttons->addWidget(confirmPIN_);
  layout->addLayout(buttons);
  layout->addStretch(1);
  // The casts give the braced list a single element type; with mixed pointer types the loop would
  // not compile.
  for (QWidget *w : {static_cast<QWidget *>(pinTextField_), static_cast<QWidget *>(confirmPIN_),
                     static_cast<QWidget *>(cancelButton_)}) {
    w->setMinimumHeight(30);
  }
}

PINVerificationViewController::~PINVerificationViewController() = default;

void PINVerificationViewController::awakeFromNib() {
  pinTextField_->setPlaceholderText(wording("PIN Placeholder", "PIN"));
  pinTextField_->clear();
  decorateControl(userName_, QColor(), look().kovaTitleColor(), fontWithControlTextStyle(10), 0, QColor(), 0);
  decorateControl(enterPinTextField_, QColor(), look().kovaTitleColor(), fontWithControlTextStyle(12), 0, QColor(), 0);
  decorateControl(userEmail_, QColor(), look().kovaTitleColor(), fontWithControlTextStyle(12), 0, QColor(), 0);
  decorateControl(confirmPIN_, colors::actionButtonBlueColor(), Qt::white, fontWithControlTextStyle(6), 2, QColor(), 0);
  decorateControl(cancelButton_, colors::otherButtonOrangeColor(), Qt::white, fontWithControlTextStyle(6), 2, QColor(),
                  0);
}

void PINVerificationViewController::viewWillLayout() {
  decorateView(this, look().grayBackgroundColor(), 0, QColor(), 0);
  decorateControl(pinTextField_, QColor(), look().kovaTitleColor(), fontWithControlTextStyle(6), 2,
                  colors::grayLabelColor(), 0.1);
  // Focus is moved only while no accessibility client is active, so a layout pass does not pull a
  // screen reader's user to the field.
  if (!QAccessible::isActive()) {
    pinTextField_->setFocus();
  }
  // Derived from verifying_ and not simply set to true: a layout during a check must not reopen
  // the field.
  pinTextField_->setEnabled(!verifying_);
  const profile::KovaProfilePtr profile = actions_.defaultProfile();
  setStringValueEx(userEmail_, profile ? profile->profile().value(QStringLiteral("user")).toString() : QString());
  // The name comes from the page's input, which runSavedPinCheck fills under the same key.
  setStringValueEx(userName_, inputAttributes().value(QLatin1String(app::pages::keyCertCommonName)).toString());
}

void PINVerificationViewController::viewWillAppear() {
  if (QWidget *w = window()) {
    w->activateWindow();
  }
  if (!QAccessible::isActive()) {
    pinTextField_->setFocus();
  }
  pinTextField_->setEnabled(!verifying_);
}

void PINVerificationViewController::viewDidAppear() {
  if (QWidget *w = window()) {
    w->raise();
  }
  if (context_.announcer) {
    context_.announcer->postAccessibilityNotification(QStringLiteral("Presenting PIN Login View"));
  }
}

void PINVerificationViewController::updateView(const app::ApplicationStateInfo *) {
  // A state update empties the field, a partly typed PIN included, but leaves it alone while the
  // card is being asked.
  if (!verifying_) {
    pinTextField_->clear();
  }
}

bool PINVerificationViewController::eventFilter(QObject *watched, QEvent *event) {
  if (watched == pinTextField_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent *>(event)->key();
    // Key_Enter is the keypad's key and Key_Return the main one. Returning true consumes the
    // press, so the field does not handle it as well.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      authenticatePIN();
      return true;
    }
  }
  return BaseViewController::eventFilter(watched, event);
}

// Not a plain query: an empty field also shakes and raises the message. Length and characters are
// not checked here.
bool PINVerificationViewController::isValidUserInput() {
  if (!pinTextField_->text().isEmpty()) {
    return true;
  }
  QVLOG(kLogDebug, kLogModuleProduct, "PIN Length == NILL");
  performShakeAnimation(pinTextField_, kShakeSideways);
  host().showMessageWithType(1, localized("Invalid user input"),
                             {{QLatin1String(NSLocalizedDescriptionKey), localized("Please enter PIN to proceed")}});
  return false;
}

void PINVerificationViewController::authenticatePIN() {
  // verifying_ is tested first, so a second confirm during a check ends silently, without the
  // shake or message of isValidUserInput.
  if (verifying_ || !isValidUserInput()) {
    return;
  }
  verifying_ = true;
  pinTextField_->setEnabled(false);
  confirmPIN_->setEnabled(false);
  // Marks this attempt. For example, the first confirm takes 1; a cancel raises generation_ to 2,
  // so answer 1 is dropped, and the next confirm takes 3.
  const int generation = ++generation_;
  QPointer<PINVerificationViewController> self(this);
  // The worker gets copies of the verifier and the PIN, since the page may be destroyed while the
  // card is still busy. It carries self along but does not look into it.
  CardVerifier verify = verify_;
  std::string pin = pinTextField_->text().toStdString();
  kova::platform::startOnSharedPool([self, verify, pin, generation]() mutable {
    // With no verifier set, the default answer is not verified with 0 tries, and is handled as a
    // refusal.
    const CardAnswer answer = verify ? verify(pin) : CardAnswer{};
    // The answer is posted to the application object because the page may already be gone. The
    // queued call runs on the main thread, where self can be tested and used without the page
    // being deleted in between.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, answer, pin, generation]() mutable {
          if (self && generation == self->generation_) {
            self->handleCardAnswer(answer, pin);
          }
          // Reached for a dropped answer too. The lambda is mutable so that its captured copy can
          // be overwritten.
          wipe(pin);
        },
        Qt::QueuedConnection);
    // The posted lambda has its own copy of the PIN, so clearing the worker's copy here does not
    // disturb the handling.
    wipe(pin);
  });
}

void PINVerificationViewController::handleCardAnswer(const CardAnswer &answer, const std::string &pin) {
  // Reset before anything else, so that a layout or state update set off below finds the page
  // idle.
  verifying_ = false;
  confirmPIN_->setEnabled(true);
  if (answer.verified) {
    QVLOG(kLogInfo, kLogModuleProduct, "PIN Verified successfully");
    QString why;
    // A failed save is only logged: the card has accepted the PIN, so the page still closes and
    // the opener continues. A missing saver takes the same path, with an empty reason.
    if (!save_ || !save_(pin, answer.cardCertificate, &why)) {
      QVLOG(kLogError, kLogModuleProduct, "Failed to save the PIN in the Keychain Error - %s", qPrintable(why));
    }
    pinTextField_->setEnabled(true);
    pinTextField_->clear();
    // Fetched before the dismissal, so the call below does not depend on what the page still holds
    // afterwards.
    const ResultCallback done = dismissCallback();
    dismissViewControllerWithAnimation(Transition::FromTop);
    if (done) {
      done(QVariant());
    }
    return;
  }
  pinTextField_->setEnabled(true);
  performShakeAnimation(pinTextField_, kShakeSideways);
  const QString format = wording("Invalid PIN error", "Invalid PIN, %d tries left");
  QString text = format;
  // The marker is replaced as plain text, so a translation is never used as a printf format. With
  // 2 tries left the English fallback reads "Invalid PIN, 2 tries left".
  text.replace(QLatin1String("%d"), QString::number(answer.triesLeft));
  host().showMessageWithType(1, localized("Invalid user input"), {{QLatin1String(NSLocalizedDescriptionKey), text}});
  QVLOG(kLogInfo, kLogModuleProduct, "PIN Verification failed, %d retries left", answer.triesLeft);
}

void PINVerificationViewController::dismissController() {
  QVLOG(kLogInfo, kLogModuleProduct, "PIN Screen Dismissed");
  // An answer still on its way is dropped with the page's showing.
  ++generation_;
  // The dropped answer will not reach handleCardAnswer, so the state it would have reset is reset
  // here. Otherwise confirms would stay blocked if the page were shown again.
  verifying_ = false;
  pinTextField_->setEnabled(true);
  confirmPIN_->setEnabled(true);
  const app::ApplicationStateInfo *state = appState();
  if (state && state->vpnStatus() == VpnState::Connecting) {
    actions_.stopVPNConnection();
  }
  dismissViewControllerWithAnimation(Transition::FromTop);
}

namespace {
// An entry without the key gives an empty byte array and so empty bytes, which callers must test
// for.
CertBytes certificateOf(const QVariantMap &entry) {
  const QByteArray der = entry.value(QLatin1String(kova::pageinput::keyCertificateRef)).toByteArray();
  return CertBytes(der.begin(), der.end());
}
} // namespace

QString smartCardSubjectSummary(const QVariantMap &certificate) {
  const CertBytes bytes = certificateOf(certificate);
  return bytes.empty() ? QString() : QString::fromStdString(CertificateUtils::subjectSummary(bytes));
}

// proceed runs before this function returns when no PIN has to be asked, later from the page's
// callback when one has, and not at all for a blocked card. Callers should therefore put all
// further work into proceed. An empty function is tolerated.
void runSavedPinCheck(BaseViewController &opener, AuthenticationActions &actions, const QVariantMap &certificate,
                      std::function<void()> proceed) {
  switch (actions.pinStepForCertificate(certificate)) {
  case PinStep::notNeeded:
  case PinStep::savedPin:
    if (proceed) {
      proceed();
    }
    return;
  case PinStep::cardBlocked:
    opener.host().showMessageWithType(
        1, localized("Smart card blocked"),
        {{QLatin1String(NSLocalizedDescriptionKey), localized("The smart card's PIN is blocked.")},
         {QLatin1String(NSLocalizedRecoverySuggestionErrorKey),
          localized("Contact your network administrator to unblock the card.")}});
    return;
  case PinStep::askForPin:
    break;
  }
  const QVariantMap input{
      {QLatin1String(app::pages::keyCertCommonName), actions.certificateSubjectSummary(certificate)}};
  // The callback holds its own copy of proceed, because the page outlasts this call.
  // handleCardAnswer passes it an empty value, which is ignored.
  opener.presentViewController(QLatin1String(app::pages::kPINVerificationViewController), input, Transition::FromTop,
                               [proceed](const QVariant &) {
                                 if (proceed) {
                                   proceed();
                                 }
                               });
}

} // namespace kova::ui
