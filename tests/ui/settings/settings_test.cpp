// The settings page and its tabs in the window, offscreen: tabs shown by whether a profile is
// available, clicks on the strip, input-action bits, and each tab's buttons and the defaults
// they write, against a recording set of settings actions.
#include "ui/auth/recording_auth_actions.h"
#include "ui/settings/recording_settings_actions.h"
#include "ui/qt_environment.h"
#include "ui/qt_wait.h"
#include "ui/ui_test_support.h"

#include "profile/model/kova_profile.h"
#include "ui/auth/profile_summary_cell.h"
#include "ui/controls/activity.h"
#include "ui/controls/flat_button.h"
#include "ui/controls/table_cells.h"
#include "ui/look/decoration.h"
#include "ui/look/programming_error.h"
#include "ui/settings/send_logs_view_controller.h"
#include "ui/settings/setting_view_controller.h"
#include "ui/settings/settings_tabs.h"

#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTextEdit>
#include <QPushButton>
#include <QAccessible>
#include <QTest>
#include <QThreadPool>

#include <gtest/gtest.h>

using namespace kova::ui;
using namespace kova::ui::test;

namespace {

kova::profile::KovaProfilePtr storedProfile(const QString &name, const QString &gateway) {
  return std::make_shared<kova::profile::KovaProfile>(
      QList<kova::profile::Controller>{kova::profile::Controller(gateway, QString(), name)},
      QList<kova::profile::AuthProfile>{kova::profile::AuthProfile(QStringLiteral("staff"), QString())},
      QVariantMap{{"name", name}});
}

class SettingsPage : public ::testing::Test {
protected:
  void SetUp() override {
    previousHandler_ = setProgrammingErrorHandler([this](const QString &text) { errors.push_back(text); });
    fx = std::make_unique<WindowFixture>();
    registerSettingsPages(*fx->factory, actions, authentication);
    fx->factory->registerPage(QStringLiteral("VPNConnectionViewController"),
                              [](const PageContext &c) -> BaseViewController * { return new HookRecordingPage(c, nullptr); });
    fx->factory->registerPage(QStringLiteral("MultiProfileViewController"),
                              [](const PageContext &c) -> BaseViewController * { return new HookRecordingPage(c, nullptr); });
    fx->host.initializationState = 2;
    fx->host.pushViewController(QStringLiteral("VPNConnectionViewController"), {}, Transition::None);
    fx->window->showMainWindow();
  }
  void TearDown() override {
    // The gateway lookup and the update check run on the pool and read the state and the actions.
    QThreadPool::globalInstance()->waitForDone(10000);
    fx.reset();
    setProgrammingErrorHandler(previousHandler_);
  }
  SettingViewController *openSettings() {
    fx->host.presentViewController(QStringLiteral("SettingViewController"), {}, Transition::FromTop, {});
    EXPECT_TRUE(QTest::qWaitFor([this] { return !fx->window->isTransitionRunning(); }, 5000));
    auto *page = qobject_cast<SettingViewController *>(fx->window->topViewController());
    return page;
  }
  QStringList shownTabs(SettingViewController *page) {
    QStringList names;
    for (const SettingTabModel *m : page->filteredModels()) {
      names << m->columnIdentifier;
    }
    return names;
  }
  QString currentTab(SettingViewController *page) {
    return page->currentSettingTabModel() ? page->currentSettingTabModel()->columnIdentifier : QString();
  }
  template <typename Page> Page *tab(const char *name) {
    return qobject_cast<Page *>(fx->factory->viewcontrollerOfType(QString::fromLatin1(name)));
  }
  void clickTab(SettingViewController *page, const char *objectName) {
    auto *item = page->settingsTabsTableView()->findChild<QWidget *>(QString::fromLatin1(objectName));
    ASSERT_NE(item, nullptr) << objectName;
    QTest::mouseClick(item, Qt::LeftButton);
  }

  RecordingSettingsActions actions;
  RecordingAuthenticationActions authentication;
  std::unique_ptr<WindowFixture> fx;
  QStringList errors;
  ProgrammingErrorHandler previousHandler_;
};

TEST_F(SettingsPage, TabsFollowProfileAvailabilityAndKeepTheShownTab) {
  SettingViewController *page = openSettings();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->title(), QStringLiteral("Settings"));
  EXPECT_EQ(shownTabs(page), (QStringList{"LogsSettingsTabController", "AboutSettingsTabController"}));
  EXPECT_EQ(currentTab(page), QStringLiteral("LogsSettingsTabController"));
  EXPECT_TRUE(page->viewNeedContiniousRefresh()); // Logs refreshes continuously

  fx->host.profileAvailable = true;
  page->updateView(fx->host.appState());
  EXPECT_EQ(shownTabs(page).size(), 4);
  EXPECT_EQ(currentTab(page), QStringLiteral("LogsSettingsTabController"));

  clickTab(page, "tabVPNProfiles");
  EXPECT_EQ(currentTab(page), QStringLiteral("VPNProfilesSettingsTabController"));
  EXPECT_FALSE(page->viewNeedContiniousRefresh());
  EXPECT_EQ(page->parentContentsScrollView()->widget(), tab<BaseViewController>("VPNProfilesSettingsTabController"));

  // Profiles gone: Logs and About remain and Logs is shown.
  fx->host.profileAvailable = false;
  page->updateView(fx->host.appState());
  EXPECT_EQ(shownTabs(page), (QStringList{"LogsSettingsTabController", "AboutSettingsTabController"}));
  EXPECT_EQ(currentTab(page), QStringLiteral("LogsSettingsTabController"));

  // A click on the shown tab changes nothing; a bad column is a programming error.
  clickTab(page, "tabLogs");
  EXPECT_EQ(currentTab(page), QStringLiteral("LogsSettingsTabController"));
  page->cellViewWasSelectedAtRow(0, 7);
  EXPECT_TRUE(errors.contains(QStringLiteral("Invalid column selected - 7")));
  EXPECT_EQ(currentTab(page), QStringLiteral("LogsSettingsTabController"));

  clickTab(page, "tabAbout");
  EXPECT_EQ(currentTab(page), QStringLiteral("AboutSettingsTabController"));
}

// Another program drives the window through the accessibility tree: every button and field of
// each tab carries a name of its own.
TEST_F(SettingsPage, EveryControlOfEachTabHasAnAccessibleName) {
  fx->host.profileAvailable = true;
  SettingViewController *page = openSettings();
  ASSERT_NE(page, nullptr);
  for (const char *item : {"tabNetwork", "tabVPNProfiles", "tabLogs", "tabAbout"}) {
    clickTab(page, item);
    for (QWidget *w : page->findChildren<QWidget *>()) {
      if (w->isVisible() && (qobject_cast<QAbstractButton *>(w) || qobject_cast<QLineEdit *>(w))) {
        EXPECT_FALSE(w->accessibleName().isEmpty()) << item << " " << w->objectName().toStdString();
      }
    }
  }
}

TEST_F(SettingsPage, InputBitsOpenTabsAndSendLogs) {
  SettingViewController *page = openSettings();
  ASSERT_NE(page, nullptr);
  page->handleInputAction(kInputActionSettingsAbout);
  EXPECT_EQ(currentTab(page), QStringLiteral("AboutSettingsTabController"));
  // Network needs a profile: nothing changes.
  page->handleInputAction(kInputActionSettingsNetwork);
  EXPECT_EQ(currentTab(page), QStringLiteral("AboutSettingsTabController"));
  // 0x2000 opens nothing.
  page->handleInputAction(kInputActionSettingsUnused);
  EXPECT_EQ(currentTab(page), QStringLiteral("AboutSettingsTabController"));
  // Logs and send: the tab is opened, then the send starts one turn later.
  page->handleInputAction(kInputActionSettingsLogs | kInputActionSendLogs);
  EXPECT_EQ(currentTab(page), QStringLiteral("LogsSettingsTabController"));
  KOVA_WAIT_TRUE(actions.calls.contains(QStringLiteral("sendLogs")), 2000);
}

TEST_F(SettingsPage, LogsTabSendAndClearNeverStayBusy) {
  actions.logs = {logEntry(16, QStringLiteral("Connected")), logEntry(-29, QStringLiteral("Failed"))};
  SettingViewController *page = openSettings();
  ASSERT_NE(page, nullptr);
  auto *logs = tab<LogsSettingsTabController>("LogsSettingsTabController");
  ASSERT_NE(logs, nullptr);
  EXPECT_EQ(logs->contentArray().size(), 2);

  QTest::mouseClick(logs->sendLogsButton(), Qt::LeftButton);
  EXPECT_FALSE(logs->sendLogsButton()->isEnabled());
  EXPECT_NE(activitySpinnerOf(logs->sendLogsButton()), nullptr);
  actions.pendingFail(kova::Error{});
  EXPECT_TRUE(logs->sendLogsButton()->isEnabled());
  EXPECT_EQ(activitySpinnerOf(logs->sendLogsButton()), nullptr);

  // Clear empties the list at once; a failure to delete the files shows the banner afterwards.
  QTest::mouseClick(logs->clearLogsButton(), Qt::LeftButton);
  EXPECT_TRUE(logs->contentArray().isEmpty());
  EXPECT_FALSE(logs->clearLogsButton()->isEnabled());
  actions.pendingFail(kova::Error{});
  EXPECT_TRUE(logs->clearLogsButton()->isEnabled());
  EXPECT_EQ(activitySpinnerOf(logs->clearLogsButton()), nullptr);
  EXPECT_TRUE(fx->host.calls.contains(QStringLiteral("banner 1 Clearing logs failed")));
  EXPECT_TRUE(logs->contentArray().isEmpty());

  QTest::mouseClick(logs->clearLogsButton(), Qt::LeftButton);
  actions.pendingDone(QString());
  EXPECT_TRUE(logs->clearLogsButton()->isEnabled());
  EXPECT_TRUE(fx->announcer.said.contains(QStringLiteral("logs cleared")));
}

TEST_F(SettingsPage, ProfilesTabClearWritesDefaultsAndPresentsGatewayList) {
  fx->host.profileAvailable = true;
  actions.gateway = QStringLiteral("vpn.example.test");
  actions.profiles = {QVariant::fromValue(storedProfile("Office", "vpn.example.test")),
                      QVariant::fromValue(storedProfile("Lab", "lab.example.test"))};
  actions.defaults.insert(QStringLiteral("connectedVpnProfile"), QStringLiteral("Office"));
  SettingViewController *page = openSettings();
  ASSERT_NE(page, nullptr);
  clickTab(page, "tabVPNProfiles");
  auto *profiles = tab<VPNProfilesSettingsTabController>("VPNProfilesSettingsTabController");
  ASSERT_NE(profiles, nullptr);
  EXPECT_EQ(profiles->contentArray().size(), 2);
  // Disconnected: refresh disabled without a spinner, clear enabled with its tool tip.
  EXPECT_FALSE(profiles->refreshProfileButton()->isEnabled());
  EXPECT_EQ(activitySpinnerOf(profiles->refreshProfileButton()), nullptr);
  EXPECT_TRUE(profiles->clearVPNProfilesButton()->isEnabled());
  EXPECT_EQ(profiles->clearVPNProfilesButton()->toolTip(), QStringLiteral("Deletes all VPN profiles and configurations"));

  // A clearing the manager could not carry out (it has said why) leaves the profiles and the
  // current saved gateway as they are, and the page where it is.
  actions.clearFails = true;
  actions.defaults.insert(QStringLiteral("connectedVpnProfile"), QByteArray("entry"));
  QTest::mouseClick(profiles->clearVPNProfilesButton(), Qt::LeftButton);
  EXPECT_TRUE(actions.calls.contains(QStringLiteral("clearProfiles")));
  EXPECT_FALSE(actions.defaults.contains(QStringLiteral("clearedProfile")));
  EXPECT_TRUE(actions.defaults.contains(QStringLiteral("connectedVpnProfile")));
  EXPECT_FALSE(fx->host.calls.contains(QStringLiteral("present MultiProfileViewController fromTop")));

  actions.clearFails = false;
  QTest::mouseClick(profiles->clearVPNProfilesButton(), Qt::LeftButton);
  EXPECT_EQ(actions.defaults.value(QStringLiteral("clearedProfile")).toString(), QStringLiteral("vpn.example.test"));
  EXPECT_FALSE(actions.defaults.contains(QStringLiteral("connectedVpnProfile")));
  EXPECT_TRUE(actions.calls.contains(QStringLiteral("clearProfiles")));
  EXPECT_TRUE(fx->host.calls.contains(QStringLiteral("present MultiProfileViewController fromTop")));
}

// One summary cell per stored profile, in the store's order; a certificate chosen through a cell
// becomes the VPN configuration's identity.
TEST_F(SettingsPage, ProfilesTabShowsASummaryCellPerProfileThatStoresTheChosenCertificate) {
  fx->host.profileAvailable = true;
  actions.profiles = {QVariant::fromValue(storedProfile("Office", "vpn.example.test")),
                      QVariant::fromValue(storedProfile("Lab", "lab.example.test"))};
  SettingViewController *page = openSettings();
  ASSERT_NE(page, nullptr);
  clickTab(page, "tabVPNProfiles");
  auto *profiles = tab<VPNProfilesSettingsTabController>("VPNProfilesSettingsTabController");
  ASSERT_NE(profiles, nullptr);
  ASSERT_EQ(profiles->tableView()->rowCount(), 2);
  const QStringList names{"Office", "Lab"};
  for (int row = 0; row < 2; ++row) {
    auto *cell = qobject_cast<VPNProfileInfoTableCellView *>(profiles->tableView()->cellAt(row));
    ASSERT_NE(cell, nullptr) << row;
    EXPECT_EQ(cell->profileNumberLabel()->text(), QString::number(row + 1));
    ASSERT_TRUE(cell->kovaProfile());
    EXPECT_EQ(cell->kovaProfile()->name(), names[row]);
  }
  auto *lab = qobject_cast<VPNProfileInfoTableCellView *>(profiles->tableView()->cellAt(1));
  lab->handleUserChoiceConnectionCertificate({{"certificateRef", QByteArray("lab-cert")}});
  EXPECT_EQ(authentication.calls, QStringList{"certificateUpdate lab-cert"});
  EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
}

TEST_F(SettingsPage, NetworkTabResolvesTheGatewayAndShowsTheInterface) {
  fx->host.profileAvailable = true;
  actions.gateway = QStringLiteral("vpn.example.test");
  actions.networkInfo = {{QStringLiteral("Connection Type"), QStringLiteral("Ethernet")},
                         {QStringLiteral("Local IP"), QStringLiteral("198.51.100.7")}};
  SettingViewController *page = openSettings();
  ASSERT_NE(page, nullptr);
  clickTab(page, "tabLogs");
  clickTab(page, "tabNetwork");
  auto *network = tab<NetworkSettingsTabController>("NetworkSettingsTabController");
  ASSERT_NE(network, nullptr);
  EXPECT_TRUE(page->viewNeedContiniousRefresh());
  EXPECT_EQ(network->valueForKey(QStringLiteral("Local IP")), QStringLiteral("198.51.100.7"));
  EXPECT_EQ(network->valueForKey(QStringLiteral("SSID")), QString()); // wired: no SSID
  // Disconnected: no packet counters.
  EXPECT_EQ(network->valueForKey(QStringLiteral("VPN Packet Sent/Received")), QString());
  KOVA_WAIT_EQ(network->valueForKey(QStringLiteral("Remote Server IP Address")),
               QStringLiteral("192.0.2.10"), 5000);
}

// A change of appearance while a tab is shown restyles the tab too, not only the page around it,
// down to the scroll bar of the small table inside each VPN-profile row.
TEST_F(SettingsPage, TheShownTabFollowsAChangeOfAppearance) {
  fx->host.profileAvailable = true;
  actions.profiles = {QVariant::fromValue(storedProfile("Office", "vpn.example.test"))};
  SettingViewController *page = openSettings();
  ASSERT_NE(page, nullptr);
  const auto inTheLooksBackground = [this](QAbstractScrollArea *area) {
    const QColor back = fx->look.grayBackgroundColor();
    return area->verticalScrollBar()->styleSheet().contains(
        QStringLiteral("rgba(%1, %2, %3").arg(back.red()).arg(back.green()).arg(back.blue()));
  };
  for (Appearance appearance : {Appearance::Dark, Appearance::Light}) {
    SCOPED_TRACE(appearance == Appearance::Dark ? "dark" : "light");
    fx->look.setAppearance(appearance);
    clickTab(page, "tabNetwork");
    auto *network = tab<NetworkSettingsTabController>("NetworkSettingsTabController");
    ASSERT_NE(network, nullptr);
    static_cast<BaseViewController *>(page)->viewWillLayout(); // what a theme change runs on the shown page
    EXPECT_EQ(viewDecoration(network).background, fx->look.grayBackgroundColor());
    EXPECT_TRUE(inTheLooksBackground(network->tableView()));
    clickTab(page, "tabVPNProfiles");
    auto *profiles = tab<VPNProfilesSettingsTabController>("VPNProfilesSettingsTabController");
    ASSERT_NE(profiles, nullptr);
    static_cast<BaseViewController *>(page)->viewWillLayout();
    auto *row = qobject_cast<VPNProfileInfoTableCellView *>(profiles->tableView()->cellAt(0));
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(inTheLooksBackground(row->profileSettingTableView()));
  }
}

TEST_F(SettingsPage, AboutTabLinksAndVersion) {
  SettingViewController *page = openSettings();
  ASSERT_NE(page, nullptr);
  clickTab(page, "tabAbout");
  auto *about = tab<AboutSettingsTabController>("AboutSettingsTabController");
  ASSERT_NE(about, nullptr);
  EXPECT_FALSE(about->copyrightLabel()->text().isEmpty());
  EXPECT_EQ(about->oemLogoImage()->accessibleName(), QStringLiteral("Gateway logo"));
  EXPECT_EQ(about->kovaLogoImage()->accessibleName(), QStringLiteral("Kova logo"));
  // Without a profile the result area stays hidden, and the spinner goes when the check ends.
  EXPECT_TRUE(about->softwareUpdateStatusParentView()->isHidden());
  KOVA_WAIT_TRUE(!about->isChecking(), 5000);
  EXPECT_TRUE(about->waitActivity()->isHidden());
  QTest::mouseClick(about->buttonPrivacyStatement(), Qt::LeftButton);
  QTest::mouseClick(about->buttonEulaStatement(), Qt::LeftButton);
  EXPECT_TRUE(actions.calls.contains(QStringLiteral("open ") + AboutSettingsTabController::kPrivacyStatementUrl));
  EXPECT_TRUE(actions.calls.contains(QStringLiteral("open ") + AboutSettingsTabController::kEulaUrl));
}

TEST_F(SettingsPage, SendLogsPageFillsItsFieldsAndMailsWhatTheUserLeftThere) {
  fx->host.presentViewController(QStringLiteral("SendLogsViewController"),
                                 {{QStringLiteral("keyInputAttributeSupportEmailAddresses"),
                                   QStringList{"help@example.test", "ops@example.test"}},
                                  {QStringLiteral("keyInputAttributeEmailSubject"), QStringLiteral("Tarvena 1.0 Logs")},
                                  {QStringLiteral("keyInputAttributeEmailAttachment"), QStringLiteral("/tmp/logs.tar.bz2")},
                                  {QStringLiteral("keyInputAttributeEmailBody"), QStringLiteral("<b>Hello</b> support")}},
                                 Transition::FromTop, {});
  ASSERT_TRUE(QTest::qWaitFor([this] { return !fx->window->isTransitionRunning(); }, 5000));
  auto *page = qobject_cast<SendLogsViewController *>(fx->window->topViewController());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->toTextField()->text(), QStringLiteral("help@example.test;ops@example.test"));
  EXPECT_EQ(page->subjectTextField()->text(), QStringLiteral("Tarvena 1.0 Logs"));
  EXPECT_EQ(page->attachmentTextField()->text(), QStringLiteral("/tmp/logs.tar.bz2"));
  EXPECT_EQ(page->bodyTextView()->toPlainText(), QStringLiteral("Hello support"));

  // The composer cannot be opened: entry -29, the error banner, and the page stays with its fields.
  actions.mailOpens = false;
  page->toTextField()->clear();
  QTest::mouseClick(page->sendLogsButton(), Qt::LeftButton);
  EXPECT_EQ(actions.mailed.value(0), QStringList{QString()}); // an empty To is one empty address
  EXPECT_EQ(actions.statuses, QList<int>{-29});
  EXPECT_TRUE(fx->host.calls.contains(QStringLiteral("banner 1 Failed to send logs")));
  EXPECT_EQ(fx->window->topViewController(), page);

  // While the mail tool works the page stays, and Send takes no second mail; its answer ends it.
  actions.mailOpens = true;
  actions.holdMail = true;
  QTest::keyClicks(page->toTextField(), QStringLiteral("a@example.test;b@example.test"));
  QTest::mouseClick(page->sendLogsButton(), Qt::LeftButton);
  EXPECT_EQ(actions.mailed.value(1), (QStringList{"a@example.test", "b@example.test"}));
  EXPECT_FALSE(page->sendLogsButton()->isEnabled());
  page->sendLogsButtonAction();
  EXPECT_EQ(actions.mailed.size(), 2);
  EXPECT_EQ(actions.statuses, QList<int>{-29});
  EXPECT_EQ(fx->window->topViewController(), page);
  ASSERT_TRUE(actions.heldMail);
  actions.heldMail();
  EXPECT_TRUE(page->sendLogsButton()->isEnabled());
  EXPECT_EQ(actions.statuses, (QList<int>{-29, 16}));
  EXPECT_TRUE(fx->host.calls.contains(QStringLiteral("banner 4 Logs generated successfully")));
  EXPECT_TRUE(fx->host.calls.contains(QStringLiteral("dismiss fromTop")));
  for (QWidget *w : page->findChildren<QWidget *>()) {
    if (qobject_cast<QAbstractButton *>(w) || qobject_cast<QLineEdit *>(w) || qobject_cast<QTextEdit *>(w)) {
      EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
    }
  }
}

} // namespace

// The tabs by keys: Left and Right switch to the neighbour (none past either end), Enter and
// Space to the focused one; each tab is a page tab named by its title with its selected state.
TEST_F(SettingsPage, ArrowKeysAndEnterSwitchTheTabs) {
  fx->host.profileAvailable = true;
  SettingViewController *page = openSettings();
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(shownTabs(page).size(), 4);
  QWidget *network = page->filteredModels().at(0)->itemView;
  QWidget *profiles = page->filteredModels().at(1)->itemView;
  QWidget *about = page->filteredModels().at(3)->itemView;
  QTest::keyClick(network, Qt::Key_Space);
  EXPECT_EQ(currentTab(page), QStringLiteral("NetworkSettingsTabController"));
  QTest::keyClick(network, Qt::Key_Left); // the first tab has no left neighbour
  EXPECT_EQ(currentTab(page), QStringLiteral("NetworkSettingsTabController"));
  QTest::keyClick(network, Qt::Key_Right);
  EXPECT_EQ(currentTab(page), QStringLiteral("VPNProfilesSettingsTabController"));
  QTest::keyClick(profiles, Qt::Key_Left);
  EXPECT_EQ(currentTab(page), QStringLiteral("NetworkSettingsTabController"));
  QTest::keyClick(about, Qt::Key_Return);
  EXPECT_EQ(currentTab(page), QStringLiteral("AboutSettingsTabController"));
  QTest::keyClick(about, Qt::Key_Right); // nor the last a right one
  EXPECT_EQ(currentTab(page), QStringLiteral("AboutSettingsTabController"));

  // The bar is one Tab stop, the shown tab: Tab leaves it for the tab's page.
  for (const SettingTabModel *m : page->filteredModels()) {
    EXPECT_EQ(bool(m->itemView->focusPolicy() & Qt::TabFocus), m->itemView == about) << m->columnIdentifier.toStdString();
  }
  QTest::keyClick(about, Qt::Key_Left);
  EXPECT_EQ(currentTab(page), QStringLiteral("LogsSettingsTabController"));
  QWidget *logs = page->filteredModels().at(2)->itemView;
  EXPECT_TRUE(logs->focusPolicy() & Qt::TabFocus);
  EXPECT_FALSE(about->focusPolicy() & Qt::TabFocus);
  QTest::keyClick(logs, Qt::Key_Right);

  QAccessibleInterface *tab = QAccessible::queryAccessibleInterface(about);
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(tab->role(), QAccessible::PageTab);
  EXPECT_EQ(tab->text(QAccessible::Name), QStringLiteral("About"));
  // Read once: no description saying the name again, and none of the tab's labels on the tree.
  EXPECT_TRUE(tab->text(QAccessible::Description).isEmpty());
  EXPECT_EQ(tab->childCount(), 0);
  EXPECT_TRUE(tab->state().selected);
  EXPECT_FALSE(QAccessible::queryAccessibleInterface(network)->state().selected);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(page->settingsTabsTableView())->role(), QAccessible::PageTabList);

  // An assistive technology switches the tab with its press action, as a click does.
  QAccessibleInterface *profilesTab = QAccessible::queryAccessibleInterface(profiles);
  ASSERT_NE(profilesTab->actionInterface(), nullptr);
  ASSERT_TRUE(profilesTab->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
  profilesTab->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(currentTab(page), QStringLiteral("VPNProfilesSettingsTabController"));
  EXPECT_TRUE(profilesTab->state().selected);
  EXPECT_FALSE(tab->state().selected);
}
