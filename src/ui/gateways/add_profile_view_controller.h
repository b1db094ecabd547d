// The page on which the user types a saved gateway's name and address, "AddProfileViewController".
// Presented from the top: with no input to add an entry, with "editProfile" (an
// AddressProfilePtr of the saved gateways) to change one. Save is enabled only when both fields
// are filled and the address is a host name or IP address with an optional port; a typed
// address that is not gets a message. Save writes the list through SavedGateways (borrowed;
// outlives the page), dismisses the page and hands the entry to the dismiss callback; a failed
// save keeps the page open, shows why and leaves the entry as it was. Cancel hands back nothing.
// Main thread.
#pragma once

#include "profile/savedgateways/saved_gateways.h"
#include "ui/pages/base_view_controller.h"

class QLabel;

namespace kova::ui {

class EditTextBox;
class FlatButton;

inline constexpr const char *kEditProfileKey = "editProfile";

class AddProfileViewController : public BaseViewController {
  Q_OBJECT
public:
  AddProfileViewController(const PageContext &context, profile::SavedGateways *gateways, QWidget *parent = nullptr);

  void awakeFromNib() override;
  void updateView(const app::ApplicationStateInfo *state) override;
  NavigationItemRef leftNavigationItemInfo() override { return nullptr; }
  NavigationItemRef rightNavigationItemInfo() override { return nullptr; }

  void controlTextDidChange();
  void buttonSaveClicked();
  void buttonCancelClicked();
  bool goBack() override; // as Cancel, while it can be pressed

  EditTextBox *vpnServerName() const { return vpnServerName_; }
  EditTextBox *vpnServerUrl() const { return vpnServerUrl_; }
  FlatButton *buttonSave() const { return buttonSave_; }
  FlatButton *buttonCancel() const { return buttonCancel_; }
  QLabel *messageLabel() const { return messageLabel_; }

protected:
  void viewWillAppear() override;
  void viewWillLayout() override;

private:
  profile::AddressProfilePtr editProfile() const;
  void setSaveEnabled(bool enabled);

  profile::SavedGateways *gateways_;
  EditTextBox *vpnServerName_;
  EditTextBox *vpnServerUrl_;
  FlatButton *buttonSave_;
  FlatButton *buttonCancel_;
  QLabel *messageLabel_;
};

} // namespace kova::ui

Q_DECLARE_METATYPE(kova::profile::AddressProfilePtr)
