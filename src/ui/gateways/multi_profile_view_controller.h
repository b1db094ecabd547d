// The saved-gateway screen, "MultiProfileViewController": the list of saved gateways with the
// current one marked, Add / Edit / Delete (through AddProfileViewController and a confirming
// dialog), and Proceed, which runs the gateway onboarding for the picked entry (sign-in and
// profile download; GatewayOnboardingController) or, for the current entry, goes to the
// connection screen. Selection drives the buttons: none selected, Edit/Delete/Proceed off; the
// current entry, Proceed only; another entry, all three; while an onboarding step runs, all off
// but Cancel, which stops it. A failed save (delete) or a damaged archive is shown in the
// banner. The list and its rules are SavedGateways, the onboarding's requests OnboardingRequests
// (both borrowed; they outlive the page; without requests Proceed starts nothing). Main thread.
#pragma once

#include "ui/controls/eliding_label.h"
#include "ui/controls/table_cells.h"
#include "ui/gateways/add_profile_view_controller.h"
#include "profile/savedgateways/saved_gateways.h"
#include "ui/onboarding/gateway_onboarding_controller.h"
#include "ui/pages/base_view_controller.h"

#include <memory>

#include <QPointer>
#include <QVariantAnimation>

class QLabel;

namespace kova::ui {

class FlatButton;
class SingleCellSelectionTableView;
class StatusActivityView;

// One row: name, the address when expanded, the connected mark and the expand arrow (a click,
// or Right and Left on the focused row).
class AddressProfileCellView : public BaseTableCellView {
  Q_OBJECT
public:
  AddressProfileCellView(const Look &look, QWidget *parent = nullptr);
  void configureCellForProfile(const profile::AddressProfilePtr &profile, int row, bool connected);
  int cellHeight() const override;
  std::function<void(bool expanded, int row)> didRowExpandedOrCollapsed;

  // The selected row's background: a light grey, in the dark appearance the platform's highlight.
  void setRowSelected(bool selected);
  bool isRowSelected() const { return selected_; }
  QColor rowBackgroundColor() const;
  // The running expand or collapse (0.2 s); null when none runs.
  QVariantAnimation *heightAnimation() const { return heightAnimation_; }

  QLabel *nameTextField() const { return name_; }
  QLabel *ipAddressTextField() const { return address_; }
  QLabel *buttonCheck() const { return check_; }
  FlatButton *buttonExpandCollapse() const { return arrow_; }

protected:
  void paintEvent(QPaintEvent *event) override;
  // Right opens the address, Left closes it, as the arrow does.
  void keyPressEvent(QKeyEvent *event) override;

private:
  void btnExpandCollapseClicked();
  void setArrowForState(bool expanded);
  void animateToHeight(int height);
  bool selected_ = false;
  QPointer<QVariantAnimation> heightAnimation_;
  ElidingLabel *name_;
  ElidingLabel *address_;
  QLabel *check_;
  FlatButton *arrow_;
  profile::AddressProfilePtr profile_;
  int row_ = -1;
};

class MultiProfileViewController : public BaseViewController, public OnboardingSurface {
  Q_OBJECT
public:
  MultiProfileViewController(const PageContext &context, profile::SavedGateways *gateways,
                             OnboardingRequests *requests = nullptr, QWidget *parent = nullptr);

  void awakeFromNib() override;
  void updateView(const app::ApplicationStateInfo *state) override;
  NavigationItemRef leftNavigationItemInfo() override { return nullptr; }
  NavigationItemRef rightNavigationItemInfo() override { return nullptr; }
  void resetViewControllerDataModels() override;

  void buttonProceedClicked();
  void buttonAddProfileClicked();
  void buttonEditClicked();
  void buttonDeleteProfileClicked();
  void buttonCancelClicked();
  bool goBack() override; // as Cancel, while it can be pressed
  void configureEditAndDeleteButtonsForStatus(bool enabled);
  void updateProfileArrayAndReloadTableView(const profile::AddressProfilePtr &entry, bool added);
  void reloadTable();
  void setLoaded(bool loaded) { isLoaded_ = loaded; }

  // --- OnboardingSurface
  BaseViewController &onboardingPage() override { return *this; }
  QString onboardingAddress() const override;
  void onboardingBusy(const QString &status) override;
  void onboardingIdle() override;
  void onboardingFinished() override;
  bool onboardingReplacesStoredProfiles() const override { return true; }
  bool onboardingReportsCancelledFetchAsSelectionCancelled() const override { return true; }
  GatewayOnboardingController *onboarding() const { return onboarding_.get(); }
  StatusActivityView *waitActivity() const { return waitActivity_; }

  SingleCellSelectionTableView *tableView() const { return tableView_; }
  FlatButton *buttonProceed() const { return buttonProceed_; }
  FlatButton *buttonAdd() const { return buttonAdd_; }
  FlatButton *buttonEdit() const { return buttonEdit_; }
  FlatButton *buttonDelete() const { return buttonDelete_; }
  FlatButton *buttonCancel() const { return buttonCancel_; }
  qint64 selectedRow() const { return selectedRow_; }
  profile::SavedGateways &gateways() const { return *gateways_; }

protected:
  void viewDidAppear() override;
  void viewWillLayout() override;

private:
  void tableViewSelectionDidChange(std::int64_t row);
  void selectProfileRowForRow(qint64 row);
  void decorate(FlatButton *button, bool enabled, unsigned style);
  void drawEditGlyph();
  void showSelectedRow();
  profile::AddressProfilePtr selectedEntry() const;
  void startOnboarding(bool afterDisconnect);
  void applySelectionRules();
  bool isCurrentProfileLockedDown() const;

  profile::SavedGateways *gateways_;
  OnboardingRequests *requests_;
  std::unique_ptr<GatewayOnboardingController> onboarding_;
  StatusActivityView *waitActivity_;
  qint64 pickedRow_ = -1; // the row an onboarding runs for; it carries the mark meanwhile
  SingleCellSelectionTableView *tableView_;
  FlatButton *buttonProceed_;
  FlatButton *buttonAdd_;
  FlatButton *buttonEdit_;
  FlatButton *buttonDelete_;
  FlatButton *buttonCancel_;
  qint64 selectedRow_ = -1;
  bool isLoaded_ = false;
  bool damagedArchiveReported_ = false;
  bool isActivityInProgress_ = false;
};

} // namespace kova::ui
