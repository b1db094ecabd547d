// The extended-authentication page ("XAuthViewController"): answers the VPN service's request
// for a user name and password (mode 1), lets the user choose a client certificate (mode 2) or
// shows a secure token (mode 3). Input: keyInputAttributeXauthType (the mode),
// keyInputAttributeUsername, keyInputAttributeXAuthMessage (the gateway's prompt while
// connecting), keyInputAttributeShowPinUIIfRequired (run the saved-PIN check for a smart-card
// certificate), keyInputAttributeToken, "screenName" and "addressName" (a gateway being set up:
// the chosen entry goes to the dismiss callback instead of the VPN service).
// The page follows the VPN state while it is shown and never stays busy once the state allows
// input again. Main thread; the certificate list loads on a worker.
#pragma once

#include "ui/auth/authentication_actions.h"
#include "ui/pages/table_page.h"

#include <functional>
#include <optional>

class QLabel;
class QStackedWidget;

namespace kova::ui {

class EditTextBox;
class FlatButton;
class SecureEditTextBox;
class StatusActivityView;

class XAuthViewController : public BaseTableViewController {
  Q_OBJECT
public:
  using FileChooser = std::function<QString(QWidget *parent)>;
  using PassphrasePrompt = std::function<std::optional<QString>(QWidget *parent, const QString &file)>;
  // Runs on a worker: the certificate entries for the filtering criteria (empty: no filter).
  using CertificateSource = std::function<QVariantList(const QString &criteria)>;

  XAuthViewController(const PageContext &context, AuthenticationActions &actions, QWidget *parent = nullptr);

  void awakeFromNib() override;
  void viewWillLayout() override;
  void viewWillAppear() override;
  void viewDidAppear() override;
  // The field typing starts in: the user name while it is empty, else the password; the token.
  QWidget *initialFocusWidget() override;
  void didAddToWindowController() override;
  void setInputAttributes(const QVariantMap &input) override;
  // The page hands its result to the dismiss callback itself; leaving the window adds nothing.
  void didRemoveFromWindowController() override {}
  void updateView(const app::ApplicationStateInfo *state) override;
  NavigationItemRef rightNavigationItemInfo() override;
  QString cellClassForRow(int row) override;
  void decorateTableCellView(BaseTableCellView *cell, int row) override;

  int xauthType() const;
  void connectVPNButtonAction();
  void cancelButtonAction();
  void addCertificateButtonAction();
  void updateContainerView();
  void updateCertificateList();
  void performDismissOperation();
  bool validateUserInput();
  void enableBasicControls();
  void disableBasicControls();

  bool loading() const { return loading_; }
  bool isConnectingToVPN() const { return isConnectingToVPN_; }
  bool isXauthFromCallBack() const { return isXauthFromCallBack_; }

  void setFileChooser(FileChooser chooser) { chooseFile_ = std::move(chooser); }
  void setPassphrasePrompt(PassphrasePrompt prompt) { askPassphrase_ = std::move(prompt); }
  void setCertificateSource(CertificateSource source) { certificates_ = std::move(source); }

  QLabel *decorativeHeadingLabel() const { return decorativeHeadingLabel_; }
  QLabel *decorativeSectionLabel() const { return decorativeSectionLabel_; }
  QStackedWidget *xauthTypeParentView() const { return xauthTypeParentView_; }
  QWidget *xauthPasswordView() const { return xauthPasswordView_; }
  QWidget *xauthCertificateView() const { return xauthCertificateView_; }
  QWidget *xauthTokenView() const { return xauthTokenView_; }
  EditTextBox *xauthUsernameTF() const { return xauthUsernameTF_; }
  SecureEditTextBox *xauthPasswordTF() const { return xauthPasswordTF_; }
  EditTextBox *xauthTokenTF() const { return xauthTokenTF_; }
  FlatButton *connectVPNButton() const { return connectVPNButton_; }
  FlatButton *cancelButton() const { return cancelButton_; }
  StatusActivityView *waitActivity() const { return waitActivity_; }

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void certificateLoadingDidFinish(const QVariantList &list, std::int64_t selectRow);
  void installCertificateFromPath(const QString &path, const QString &passphrase);
  std::optional<QVariantMap> selectedEntry() const;
  QByteArray configuredCertificate() const;

  AuthenticationActions &actions_;
  QLabel *decorativeHeadingLabel_;
  QLabel *decorativeSectionLabel_;
  QStackedWidget *xauthTypeParentView_;
  QWidget *xauthPasswordView_;
  QWidget *xauthCertificateView_;
  QWidget *xauthTokenView_;
  EditTextBox *xauthUsernameTF_;
  SecureEditTextBox *xauthPasswordTF_;
  EditTextBox *xauthTokenTF_;
  QLabel *secureTokenTipLabel_;
  FlatButton *connectVPNButton_;
  FlatButton *cancelButton_;
  StatusActivityView *waitActivity_;
  FileChooser chooseFile_;
  PassphrasePrompt askPassphrase_;
  CertificateSource certificates_;
  bool isConnectingToVPN_ = false;
  bool isXauthFromCallBack_ = false;
  bool loading_ = false;
  int loadGeneration_ = 0;
};

} // namespace kova::ui
