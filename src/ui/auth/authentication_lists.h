// The choice lists of a connection profile (input keyInputAttributeKovaProfile, a KovaProfilePtr):
// - BasicAuthenticationListViewController: the profile's authentication profiles; a click makes
//   the clicked one the profile's default; Save hands it back, Cancel nothing. Opened on a copy
//   of the profile, so a cancel leaves the real one as it was.
// - IKEAuthenticationListViewController: the same on the stored profile before its first
//   connection; one click chooses and connects; Cancel discards the downloaded profile.
// - WebAuthenticationListViewController: the profiles a gateway offers during sign-in; a click
//   closes the page and hands the clicked profile to the dismiss callback; Cancel hands nothing.
// - ControllersViewController: the profile's gateways; Save hands the chosen gateway back.
// Results are QVariants holding profile::AuthProfile or profile::Controller. Main thread.
#pragma once

#include "ui/auth/authentication_actions.h"
#include "ui/controls/table_cells.h"
#include "ui/pages/table_page.h"

class QLabel;

namespace kova::ui {

class FlatButton;

// One entry of a connection profile's list: its title over a grey description, read as one
// element (both texts); row: the KovaProfilePtr, the index picks the entry.
class ProfileEntryCellView : public BaseTableCellView {
  Q_OBJECT
public:
  int cellHeight() const override { return 70; }
  QLabel *descriptionLabel() const { return description_; }

protected:
  // `titleName`: the title label's accessible name.
  ProfileEntryCellView(const Look &look, const QString &titleName, QWidget *parent);
  void restyle() override;
  void setTexts(const QString &title, const QString &description);

  QLabel *title_;
  QLabel *description_;
};

// One authentication profile of a connection profile.
class AuthenticationProfileCellView : public ProfileEntryCellView {
  Q_OBJECT
public:
  explicit AuthenticationProfileCellView(const Look &look, QWidget *parent = nullptr);
  void updateCellview(const QVariant &row, int rowIndex) override;
  QLabel *nameLabel() const { return title_; }
};

// One gateway of a connection profile.
class ControllerTableCellView : public ProfileEntryCellView {
  Q_OBJECT
public:
  explicit ControllerTableCellView(const Look &look, QWidget *parent = nullptr);
  void updateCellview(const QVariant &row, int rowIndex) override;
  QLabel *addressLabel() const { return title_; }
};

class BasicAuthenticationListViewController : public BaseTableViewController {
  Q_OBJECT
public:
  BasicAuthenticationListViewController(const PageContext &context, AuthenticationActions &actions,
                                        QWidget *parent = nullptr);

  void awakeFromNib() override;
  void didAddToWindowController() override;
  void updateView(const app::ApplicationStateInfo *state) override;
  NavigationItemRef leftNavigationItemInfo() override;
  NavigationItemRef rightNavigationItemInfo() override;
  void viewWillAppear() override;
  QString cellClassForRow(int row) override;
  void decorateTableCellView(BaseTableCellView *cell, int row) override;
  void selectionDidChange(std::int64_t row, std::int64_t column) override;

  profile::KovaProfilePtr kovaProfile() const;

protected:
  // Registers the cells every list of this family shows.
  void registerCells();
  AuthenticationActions &actions_;
};

class IKEAuthenticationListViewController : public BasicAuthenticationListViewController {
  Q_OBJECT
public:
  IKEAuthenticationListViewController(const PageContext &context, AuthenticationActions &actions,
                                      QWidget *parent = nullptr);
  void awakeFromNib() override;
  void viewWillLayout() override;
  void viewDidAppear() override;
  void updateView(const app::ApplicationStateInfo *state) override;
  void selectionDidChange(std::int64_t row, std::int64_t column) override;
  NavigationItemRef leftNavigationItemInfo() override;
  NavigationItemRef rightNavigationItemInfo() override;

  void connectVPNButtonAction();
  void cancelButtonAction();
  FlatButton *connectVPNButton() const { return connectVPNButton_; }
  FlatButton *cancelButton() const { return cancelButton_; }

private:
  QLabel *decorativeHeadingLabel_;
  QLabel *decorativeinformativeLabel_;
  QLabel *loggedinUserLabel_;
  FlatButton *connectVPNButton_;
  FlatButton *cancelButton_;
};

class WebAuthenticationListViewController : public BasicAuthenticationListViewController {
  Q_OBJECT
public:
  WebAuthenticationListViewController(const PageContext &context, AuthenticationActions &actions,
                                      QWidget *parent = nullptr);
  void awakeFromNib() override;
  void viewWillAppear() override;
  void updateView(const app::ApplicationStateInfo *state) override;
  void selectionDidChange(std::int64_t row, std::int64_t column) override;
  void didRemoveFromWindowController() override;
  NavigationItemRef leftNavigationItemInfo() override;
  NavigationItemRef rightNavigationItemInfo() override;
  QLabel *headingLabel() const { return authProfileDecorativeHeadingLabel_; }

private:
  QLabel *authProfileDecorativeHeadingLabel_;
  QLabel *authProfileDecorativeInformativeLabel_;
  bool handedBack_ = false;
};

class ControllersViewController : public BaseTableViewController {
  Q_OBJECT
public:
  ControllersViewController(const PageContext &context, AuthenticationActions &actions, QWidget *parent = nullptr);
  void awakeFromNib() override;
  void didAddToWindowController() override;
  void updateView(const app::ApplicationStateInfo *state) override;
  void viewWillAppear() override;
  NavigationItemRef leftNavigationItemInfo() override;
  NavigationItemRef rightNavigationItemInfo() override;
  QString cellClassForRow(int row) override;
  void decorateTableCellView(BaseTableCellView *cell, int row) override;
  profile::KovaProfilePtr kovaProfile() const;

private:
  AuthenticationActions &actions_;
};

// "Connecting to: <address>", cut to 38 characters followed by "..." when longer.
QString connectingHeading(const QString &address);
// A heading longer than 38 characters cut to 38 followed by "...".
QString cutHeading(const QString &text);

} // namespace kova::ui

