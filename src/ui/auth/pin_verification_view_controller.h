// The smart-card PIN page ("PINVerificationViewController"): the user types the PIN of the PIV
// card whose certificate is about to be used; the card verifies it. A refused PIN shows the
// tries the card has left and keeps the page; a verified PIN is saved for that card (Secret
// Service only, bound to the card's authentication certificate), the page is dismissed and its
// dismiss callback runs once. Cancel dismisses without the callback (and stops a connect in
// progress). Presented only; input keyCertCommonName (page_names.h: the certificate's
// subject summary).
//
// runSavedPinCheck is the one rule every opener uses to decide whether the page is due.
// Main thread; the card is asked on a worker and its answer is handled on the main thread.
#pragma once

#include "app/manager/page_names.h"
#include "ui/auth/authentication_actions.h"
#include "ui/pages/base_view_controller.h"

#include <QByteArray>

#include <functional>
#include <string>

class QLabel;

namespace kova::ui {

class FlatButton;
class SecureEditTextBox;

class PINVerificationViewController : public BaseViewController {
  Q_OBJECT
public:
  struct CardAnswer {
    bool verified = false;
    int triesLeft = 0;
    QByteArray cardCertificate; // the card's authentication certificate (DER), when verified
  };
  // Runs on a worker thread: verifies the PIN on the card in the reader.
  using CardVerifier = std::function<CardAnswer(const std::string &pin)>;
  // Saves the verified PIN for that card; false with a reason.
  using PinSaver = std::function<bool(const std::string &pin, const QByteArray &cardCertificate, QString *error)>;

  PINVerificationViewController(const PageContext &context, AuthenticationActions &actions, QWidget *parent = nullptr);
  ~PINVerificationViewController() override;

  void awakeFromNib() override;
  void viewWillLayout() override;
  void viewWillAppear() override;
  void viewDidAppear() override;
  void updateView(const app::ApplicationStateInfo *state) override;
  NavigationItemRef rightNavigationItemInfo() override { return nullptr; }

  bool isValidUserInput();
  void authenticatePIN();
  void dismissController();
  // True from a confirm until the card's answer has been handled.
  bool isVerifying() const { return verifying_; }

  void setCardVerifier(CardVerifier verifier) { verify_ = std::move(verifier); }
  void setPinSaver(PinSaver saver) { save_ = std::move(saver); }

  SecureEditTextBox *pinTextField() const { return pinTextField_; }
  FlatButton *confirmPIN() const { return confirmPIN_; }
  FlatButton *cancelButton() const { return cancelButton_; }
  QLabel *userName() const { return userName_; }
  QLabel *userEmail() const { return userEmail_; }

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void handleCardAnswer(const CardAnswer &answer, const std::string &pin);

  AuthenticationActions &actions_;
  SecureEditTextBox *pinTextField_;
  FlatButton *confirmPIN_;
  FlatButton *cancelButton_;
  QLabel *enterPinTextField_;
  QLabel *userName_;
  QLabel *userEmail_;
  CardVerifier verify_;
  PinSaver save_;
  bool verifying_ = false;
  int generation_ = 0;
};

// A certificate entry's ("certificateRef": DER) one-line subject summary (empty without a
// certificate).
QString smartCardSubjectSummary(const QVariantMap &certificate);

// The saved-PIN check: for a certificate entry of a PIV card without a PIN saved for that card,
// presents the PIN page from `opener` with `proceed` as its dismiss callback; for a blocked card
// shows the error banner and does not proceed; otherwise proceeds at once.
void runSavedPinCheck(BaseViewController &opener, AuthenticationActions &actions, const QVariantMap &certificate,
                      std::function<void()> proceed);

} // namespace kova::ui
