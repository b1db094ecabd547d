// The settings page: a strip of tabs over a content area. Each tab is a page of its own, made
// once through the page factory; choosing a tab puts that page into the content area. Tabs that
// need a connection profile are hidden while none is available. The page hands the refreshes,
// the continuous-refresh question and input actions to the tab shown. Main thread.
#pragma once

#include "ui/pages/base_view_controller.h"

#include <QList>

#include <functional>

class QHBoxLayout;
class QScrollArea;

namespace kova::ui {

class SettingTabViewItemAccessoryView;

// Tab identities.
inline constexpr std::uint64_t kSettingTabNetwork = 1;
inline constexpr std::uint64_t kSettingTabVPNProfiles = 2;
inline constexpr std::uint64_t kSettingTabLogs = 3;
inline constexpr std::uint64_t kSettingTabAbout = 5;

// Input-action bits that open a tab, and the Logs tab's send bit.
inline constexpr std::uint64_t kInputActionSettingsNetwork = 0x400;
inline constexpr std::uint64_t kInputActionSettingsProfiles = 0x800;
inline constexpr std::uint64_t kInputActionSettingsLogs = 0x1000;
inline constexpr std::uint64_t kInputActionSettingsUnused = 0x2000;
inline constexpr std::uint64_t kInputActionSettingsAbout = 0x4000;
inline constexpr std::uint64_t kInputActionSendLogs = 0x20000;

struct SettingTabModel {
  bool needVPNProfile = false;
  SettingTabViewItemAccessoryView *itemView = nullptr;
  BaseViewController *contentViewController = nullptr;
  QString columnIdentifier; // the content page's class name
  std::uint64_t tabIdentity = 0;
};

class SettingViewController : public BaseViewController {
  Q_OBJECT
public:
  // pageOfType: the factory's cached page of a class name.
  using PageSource = std::function<BaseViewController *(const QString &className)>;
  SettingViewController(const PageContext &context, PageSource pageOfType, QWidget *parent = nullptr);

  void awakeFromNib() override;
  void buildSettingTabs();
  void updateSettingTabs();
  void showSettingTab(std::uint64_t identity);
  void cellViewWasSelectedAtRow(std::int64_t row, std::int64_t column);

  void updateView(const app::ApplicationStateInfo *state) override;
  bool viewNeedContiniousRefresh() const override;
  void handleInputAction(std::uint64_t action) override;
  ViewConfigurationRef createDefaultViewConfigurationInfo() override;
  NavigationItemRef leftNavigationItemInfo() override { return nullptr; }
  NavigationItemRef rightNavigationItemInfo() override;
  bool goBack() override; // as Done: back to the main page
  void viewDidAppear() override;

  const QList<SettingTabModel *> &filteredModels() const { return filteredModels_; }
  const SettingTabModel *currentSettingTabModel() const { return current_; }
  QWidget *settingsTabsTableView() const { return strip_; }
  QScrollArea *parentContentsScrollView() const { return contentArea_; }

protected:
  void viewWillLayout() override;
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void reloadStrip();
  bool profileAvailable() const;

  PageSource pageOfType_;
  QList<SettingTabModel *> settingModels_;
  QList<SettingTabModel *> filteredModels_;
  std::vector<std::unique_ptr<SettingTabModel>> owned_;
  SettingTabModel *current_ = nullptr;
  QWidget *strip_;
  QHBoxLayout *stripLayout_;
  QScrollArea *contentArea_;
  bool built_ = false;
};

} // namespace kova::ui
