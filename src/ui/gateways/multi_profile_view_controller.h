// The saved-gateway screen, "MultiProfileViewController": the list of saved gateways with the
// current one marked, Add / Edit / Delete (through AddProfileViewController and a confirming
// dialog), and Proceed, which hands the picked entry to the onboarding starter. Selection
// drives the buttons: none selected, Edit/Delete/Proceed off; the current entry, Proceed only;
// another entry, all three. A failed save (delete) or a damaged archive is shown in the banner.
// The list and its rules are SavedGateways (borrowed; outlives the page). Main thread.
#pragma once

#include "ui/controls/table_cells.h"
#include "ui/gateways/add_profile_view_controller.h"
#include "ui/gateways/saved_gateways.h"
#include "ui/pages/base_view_controller.h"

class QLabel;

namespace kova::ui {

class FlatButton;
class SingleCellSelectionTableView;

inline constexpr const char *kMultiProfilePageClass = "MultiProfileViewController";

// One row: name, the address when expanded, the connected mark and the expand arrow.
class AddressProfileCellView : public BaseTableCellView {
  Q_OBJECT
public:
  AddressProfileCellView(const Look &look, QWidget *parent = nullptr);
  void configureCellForProfile(const AddressProfilePtr &profile, int row, bool connected);
  int cellHeight() const override;
  std::function<void(bool expanded, int row)> didRowExpandedOrCollapsed;

  QLabel *nameTextField() const { return name_; }
  QLabel *ipAddressTextField() const { return address_; }
  QLabel *buttonCheck() const { return check_; }
  FlatButton *buttonExpandCollapse() const { return arrow_; }

private:
  void btnExpandCollapseClicked();
  void setArrowForState(bool expanded);
  QLabel *name_;
  QLabel *address_;
  QLabel *check_;
  FlatButton *arrow_;
  AddressProfilePtr profile_;
  int row_ = -1;
};

class MultiProfileViewController : public BaseViewController {
  Q_OBJECT
public:
  // Starts the onboarding flow for an entry (the onboarding controller installs it).
  using OnboardingStarter = std::function<void(const AddressProfilePtr &entry)>;

  MultiProfileViewController(const PageContext &context, SavedGateways *gateways, QWidget *parent = nullptr);

  void awakeFromNib() override;
  void updateView(const app::ApplicationStateInfo *state) override;
  NavigationItemRef leftNavigationItemInfo() override { return nullptr; }
  NavigationItemRef rightNavigationItemInfo() override { return nullptr; }
  void setOnboardingStarter(OnboardingStarter starter) { onboardingStarter_ = std::move(starter); }

  void buttonProceedClicked();
  void buttonAddProfileClicked();
  void buttonEditClicked();
  void buttonDeleteProfileClicked();
  void buttonCancelClicked();
  void configureEditAndDeleteButtonsForStatus(bool enabled);
  void updateProfileArrayAndReloadTableView(const AddressProfilePtr &entry, bool added);
  void reloadTable();
  // Holds the buttons and the selection while an onboarding download runs.
  void setActivityInProgress(bool running) { isActivityInProgress_ = running; }
  void setLoaded(bool loaded) { isLoaded_ = loaded; }

  SingleCellSelectionTableView *tableView() const { return tableView_; }
  FlatButton *buttonProceed() const { return buttonProceed_; }
  FlatButton *buttonAdd() const { return buttonAdd_; }
  FlatButton *buttonEdit() const { return buttonEdit_; }
  FlatButton *buttonDelete() const { return buttonDelete_; }
  FlatButton *buttonCancel() const { return buttonCancel_; }
  qint64 selectedRow() const { return selectedRow_; }
  SavedGateways &gateways() const { return *gateways_; }

protected:
  void viewDidAppear() override;
  void viewWillLayout() override;

private:
  void tableViewSelectionDidChange(std::int64_t row);
  void selectProfileRowForRow(qint64 row);
  void decorate(FlatButton *button, bool enabled, unsigned style);
  AddressProfilePtr selectedEntry() const;

  SavedGateways *gateways_;
  OnboardingStarter onboardingStarter_;
  SingleCellSelectionTableView *tableView_;
  FlatButton *buttonProceed_;
  FlatButton *buttonAdd_;
  FlatButton *buttonEdit_;
  FlatButton *buttonDelete_;
  FlatButton *buttonCancel_;
  qint64 selectedRow_ = -1;
  bool isLoaded_ = false;
  bool isActivityInProgress_ = false;
};

} // namespace kova::ui
