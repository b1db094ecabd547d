// The server setup page, "ServerAuthenticationViewController": the user types a gateway's
// address and presses Download; the onboarding (GatewayOnboardingController) fetches the
// gateway's authentication profiles, signs in and downloads the profile, then the page is
// popped and the profile goes to the application manager. The connection screen pushes it with
// "isFromVPNVC" (the address field is emptied then). Cancel while a step runs stops it and the
// page stays; Cancel while idle leaves the page. Main thread; the requests are borrowed.
#pragma once

#include "ui/onboarding/gateway_onboarding_controller.h"
#include "ui/pages/base_view_controller.h"

class QLabel;

namespace kova::ui {

class EditTextBox;
class FlatButton;
class StatusActivityView;

class ServerAuthenticationViewController : public BaseViewController, public OnboardingSurface {
  Q_OBJECT
public:
  ServerAuthenticationViewController(const PageContext &context, OnboardingRequests &requests, QWidget *parent = nullptr);

  void awakeFromNib() override;
  void updateView(const app::ApplicationStateInfo *state) override;
  NavigationItemRef rightNavigationItemInfo() override { return nullptr; }
  void resetViewControllerDataModels() override;

  void buttonDownloadClicked();
  void buttonCancelClicked();
  bool isValidUserInput();

  // --- OnboardingSurface
  BaseViewController &onboardingPage() override { return *this; }
  QString onboardingAddress() const override;
  void onboardingBusy(const QString &status) override;
  void onboardingIdle() override;
  void onboardingFinished() override;

  EditTextBox *serverUrlTextField() const { return serverUrlTextField_; }
  FlatButton *buttonDownload() const { return buttonDownload_; }
  FlatButton *buttonCancel() const { return buttonCancel_; }
  StatusActivityView *statusActivityView() const { return statusActivityView_; }
  GatewayOnboardingController &onboarding() { return onboarding_; }

protected:
  void viewDidAppear() override;
  void viewWillLayout() override;

private:
  void enableDownloadButtonUIForState(bool enabled);

  GatewayOnboardingController onboarding_;
  QLabel *headingTextField_;
  QLabel *informationTextField_;
  EditTextBox *serverUrlTextField_;
  FlatButton *buttonDownload_;
  FlatButton *buttonCancel_;
  StatusActivityView *statusActivityView_;
};

} // namespace kova::ui
