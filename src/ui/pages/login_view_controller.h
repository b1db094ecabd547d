// The sign-in page, "LoginViewController". Two modes, chosen from the input at every step:
//  - credential mode ("addressName" given, optionally "loginInformationMessage"): presented over
//    an onboarding page; the address field is hidden, the heading reads "Connecting to: " and
//    the address; Next checks the fields, dismisses the page and hands back
//    keyInputAttributeUsername and keyInputAttributePassword; Cancel hands back nothing.
//  - full sign-in mode (no input): address, user name and password typed here; Next runs the
//    whole onboarding with those credentials (GatewayOnboardingController).
// In credential mode on a short page, the credentials, the buttons and the spinner move up 50
// points into the hidden address field's room; decided once, for the page's life, and kept
// while the address field is hidden.
// Every refresh in credential mode empties the password; beginning to edit another field empties
// it too and abandons a running download. Main thread; requests borrowed.
#pragma once

#include "ui/onboarding/gateway_onboarding_controller.h"
#include "ui/pages/base_view_controller.h"

#include <QHash>
#include <QPoint>
#include <QSet>

class QLabel;
class QLineEdit;

namespace kova::ui {

class EditTextBox;
class FlatButton;
class SecureEditTextBox;
class StatusActivityView;

class LoginViewController : public BaseViewController, public OnboardingSurface {
  Q_OBJECT
public:
  LoginViewController(const PageContext &context, OnboardingRequests &requests, QWidget *parent = nullptr);

  void awakeFromNib() override;
  void updateView(const app::ApplicationStateInfo *state) override;
  void didAddToWindowController() override;
  void resetViewControllerDataModels() override;

  bool isCredentialMode() const;
  bool validateUserInput();
  void nextButtonClicked();
  void cancelButtonClicked();

  // --- OnboardingSurface (full sign-in mode)
  BaseViewController &onboardingPage() override { return *this; }
  QString onboardingAddress() const override;
  void onboardingBusy(const QString &status) override;
  void onboardingIdle() override;
  void onboardingFinished() override;

  EditTextBox *serverURLTF() const { return serverURLTF_; }
  EditTextBox *userNameTF() const { return userNameTF_; }
  SecureEditTextBox *passwordSTF() const { return passwordSTF_; }
  FlatButton *nextButton() const { return nextButton_; }
  FlatButton *cancelButton() const { return cancelButton_; }
  QLabel *decorativeHeadingLabel() const { return decorativeHeadingLabel_; }
  QLabel *decorativeInformativeLabel() const { return decorativeInformativeLabel_; }
  StatusActivityView *waitActivity() const { return waitActivity_; }
  QWidget *credentialsView() const { return credentialsView_; }

protected:
  bool event(QEvent *event) override;
  // The first empty field: the user name, the address (not when only credentials are asked), else the password.
  QWidget *initialFocusWidget() override;
  void viewDidAppear() override;
  void viewWillLayout() override;

private:
  void enableBasicControls(bool enabled);
  void textDidBeginEditing(QLineEdit *field);
  void focusFirstEmptyField();
  void updateUserNameAndPasswordView();
  void applyCredentialsLift();

  OnboardingRequests &requests_;
  GatewayOnboardingController onboarding_;
  EditTextBox *serverURLTF_;
  QLabel *decorativeHeadingLabel_;
  QLabel *decorativeInformativeLabel_;
  EditTextBox *userNameTF_;
  SecureEditTextBox *passwordSTF_;
  FlatButton *nextButton_;
  FlatButton *cancelButton_;
  StatusActivityView *waitActivity_;
  QWidget *credentialsView_;
  int credentialsLift_ = 0; // points the credentials sit above where the layout puts them
  QHash<const QWidget *, QPoint> liftedPositions_;
  QSet<QLineEdit *> editing_; // fields whose editing has begun and not yet ended
};

} // namespace kova::ui
