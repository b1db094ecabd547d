// The settings page's tab pages: Network (the machine's network and the tunnel's numbers,
// refreshed continuously), VPN Profiles (the stored profiles, refresh from the gateway, clear
// all), Logs (the connection log, send and clear the log files) and About (version, copyright,
// the update check, the two statement links). Each is made once by the page factory and borrows
// the SettingsActions it is given. Main thread; the two background jobs (the gateway address
// and the update check) hand their result back to the main thread and never touch a page there.
#pragma once

#include "ui/pages/table_page.h"
#include "ui/settings/settings_actions.h"

#include <QPointer>

class QLabel;
class QPushButton;

namespace kova::ui {

class AuthenticationActions;
class FlatButton;

class NetworkSettingsTabController : public BaseTableViewController {
  Q_OBJECT
public:
  NetworkSettingsTabController(const PageContext &context, SettingsActions &actions, QWidget *parent = nullptr);

  // The row keys, in display order (also the English titles).
  static QStringList rowKeys();

  void awakeFromNib() override;
  void didAddToWindowController() override;
  void viewDidAppear() override;
  void updateView(const app::ApplicationStateInfo *state) override;
  bool viewNeedContiniousRefresh() const override { return true; }
  QString cellClassForRow(int row) override;
  void decorateTableCellView(BaseTableCellView *cell, int row) override;
  void updateRemoteServerIP();

  // The value shown for a row key.
  QString valueForKey(const QString &key) const { return values_.value(key); }

private:
  SettingsActions &actions_;
  QVariantMap networkInfo_;
  QMap<QString, QString> values_;
};

class VPNProfilesSettingsTabController : public BaseTableViewController {
  Q_OBJECT
public:
  VPNProfilesSettingsTabController(const PageContext &context, SettingsActions &actions,
                                   AuthenticationActions &authentication, QWidget *parent = nullptr);

  void awakeFromNib() override;
  void viewDidAppear() override;
  void updateView(const app::ApplicationStateInfo *state) override;
  void lockDownAllControls(const QVariant &state) override;
  QString cellClassForRow(int row) override;
  void decorateTableCellView(BaseTableCellView *cell, int row) override;
  void updateRefreshProfileButtonStatus();
  void updateRefreshButtonActivity();
  void showRefreshButtonLoadingState();
  void refreshProfileButtonAction();
  void clearProfilesButtonAction();

  FlatButton *clearVPNProfilesButton() const { return clearVPNProfilesButton_; }
  FlatButton *refreshProfileButton() const { return refreshProfileButton_; }

private:
  SettingsActions &actions_;
  QLabel *decorativeHeaderLabel_;
  FlatButton *clearVPNProfilesButton_;
  FlatButton *refreshProfileButton_;
};

class LogsSettingsTabController : public BaseTableViewController {
  Q_OBJECT
public:
  LogsSettingsTabController(const PageContext &context, SettingsActions &actions, QWidget *parent = nullptr);

  void awakeFromNib() override;
  void updateView(const app::ApplicationStateInfo *state) override;
  bool viewNeedContiniousRefresh() const override { return true; }
  void lockDownAllControls(const QVariant &state) override;
  void handleInputAction(std::uint64_t action) override;
  QString cellClassForRow(int row) override;
  void decorateTableCellView(BaseTableCellView *cell, int row) override;
  void sendLogsButtonAction();
  void clearLogsButtonAction();

  FlatButton *sendLogsButton() const { return sendLogsButton_; }
  FlatButton *clearLogsButton() const { return clearLogsButton_; }

private:
  SettingsActions &actions_;
  FlatButton *sendLogsButton_;
  FlatButton *clearLogsButton_;
};

class AboutSettingsTabController : public BaseViewController {
  Q_OBJECT
public:
  // The maker's statement pages.
  static constexpr const char *kPrivacyStatementUrl = "https://www.ostrel.com/legal/privacy-statement";
  static constexpr const char *kEulaUrl = "https://www.ostrel.com/legal/software-licensing";

  AboutSettingsTabController(const PageContext &context, SettingsActions &actions, QWidget *parent = nullptr);

  void awakeFromNib() override;
  void didAddToWindowController() override;
  void viewDidAppear() override;
  void updateView(const app::ApplicationStateInfo *state) override;
  void checkForUpdateButtonAction();
  void buttonPrivacyStatementClicked();
  void buttonEulalinkClicked();
  // Whether a check is running (the activity is shown).
  bool isChecking() const { return checking_; }

  QLabel *copyrightLabel() const { return copyrightLabel_; }
  QLabel *kovaVersionLabel() const { return kovaVersionLabel_; }
  QWidget *softwareUpdateStatusParentView() const { return statusParent_; }
  QLabel *updatedVersionLabel() const { return updatedVersionLabel_; }
  QLabel *updateSuggesionLabel() const { return updateSuggesionLabel_; }
  QPushButton *checkForUpdateButton() const { return checkForUpdateButton_; }
  QPushButton *buttonPrivacyStatement() const { return buttonPrivacyStatement_; }
  QPushButton *buttonEulaStatement() const { return buttonEulaStatement_; }
  QLabel *waitActivity() const { return waitActivity_; }
  // Holds the spinner's place while a check runs.
  QLabel *progressLabel() const { return progressLabel_; }
  QLabel *oemLogoImage() const { return oemLogoImage_; }
  QLabel *kovaLogoImage() const { return kovaLogoImage_; }

protected:
  void viewWillLayout() override;
  // A view shown outside the settings (the tray's About window) asks for the check too, or
  // joins the one running, rather than showing a state no check has given.
  void showEvent(QShowEvent *event) override;
  // The check's result is in: a window of the page's own takes the height the texts need.
  void fitWindowToTexts();

private:
  SettingsActions &actions_;
  QLabel *copyrightLabel_;
  QLabel *kovaVersionLabel_;
  QWidget *statusParent_;
  QLabel *updatedVersionLabel_;
  QLabel *updateSuggesionLabel_;
  QPushButton *checkForUpdateButton_;
  QPushButton *buttonPrivacyStatement_;
  QPushButton *buttonEulaStatement_;
  QLabel *waitActivity_;
  QLabel *progressLabel_;
  QLabel *oemLogoImage_;
  QLabel *kovaLogoImage_;
  bool checking_ = false;
  bool checkedOnce_ = false;  // this view has asked for (or joined) a check
  void showActivity(bool shown);
};

class PageFactory;
// Registers the settings page, its four tabs and the send-logs page with the factory; `actions` must outlive it.
// The profile summary cells of the VPN Profiles tab edit profiles through `authentication`.
void registerSettingsPages(PageFactory &factory, SettingsActions &actions, AuthenticationActions &authentication);

} // namespace kova::ui
