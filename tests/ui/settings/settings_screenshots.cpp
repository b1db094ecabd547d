// Screenshots of every settings tab on a real X server (run under Xvfb by its ctest entry), in
// the light and the dark appearance, with a profile, connection-log entries and network values
// to show. The pictures land in <build>/ui-screenshots/settings for a person to look at; the
// program checks that the window shows, each tab is the one shown and each picture is written.
#include "profile/model/kova_profile.h"
#include "ui/auth/recording_auth_actions.h"
#include "ui/demo_pages.h"
#include "ui/screenshot_support.h"
#include "ui/settings/recording_settings_actions.h"
#include "ui/ui_test_support.h"

#include "ui/settings/setting_view_controller.h"
#include "ui/settings/settings_tabs.h"

#include <QDir>
#include <QThreadPool>

using namespace kova::ui;
using namespace kova::ui::test;

namespace {

// Fills the recorded answers, opens the settings over the connection page, then clicks through the
// tabs. A missing window, page or tab ends the run; a wrong tab or a failed picture only turns the
// result false.
bool run(Appearance appearance, const QString &dir) {
  // Both are declared before the window fixture, so they are destroyed after the pages that were
  // registered with them.
  RecordingSettingsActions actions;
  RecordingAuthenticationActions authentication;
  actions.logs = {logEntry(16, QStringLiteral("VPN connected")), logEntry(-29, QStringLiteral("Failed to send generated log file")),
                  logEntry(14, QStringLiteral("User requested log generation"))};
  // The first profile has the same address as the default gateway set below; the second gives the
  // list another row.
  for (const auto &[name, gateway] : {std::pair<QString, QString>{"Office", "vpn.example.test"}, {"Lab", "192.0.2.1"}}) {
    auto profile = std::make_shared<kova::profile::KovaProfile>(
        QList<kova::profile::Controller>{kova::profile::Controller(gateway, QString(), name)},
        QList<kova::profile::AuthProfile>{kova::profile::AuthProfile(QStringLiteral("staff"), QString())},
        QVariantMap{{"name", name}});
    profile->setUserName(QStringLiteral("alice"));
    actions.profiles << QVariant::fromValue(profile);
  }
  // The one name the recording actions can resolve, so the network tab's lookup gets an address,
  // 192.0.2.10.
  actions.gateway = QStringLiteral("vpn.example.test");
  actions.networkInfo = {{QStringLiteral("SSID"), QStringLiteral("Office Wi-Fi")},
                         {QStringLiteral("Connection Type"), QStringLiteral("Wi-Fi")},
                         {QStringLiteral("Connection Speed"), QStringLiteral("300 Mbps")},
                         {QStringLiteral("Local IP"), QStringLiteral("192.0.2.10")}};

  WindowFixture fx(appearance);
  registerSettingsPages(*fx.factory, actions, authentication);
  fx.factory->registerPage(QStringLiteral("VPNConnectionViewController"),
                           [](const PageContext &c) -> BaseViewController * { return new ConnectionPlaceholderPage(c); });
  fx.host.initializationState = 3;
  // Without a profile the strip holds only Logs and About, and the search for tabNetwork below
  // would have nothing to click.
  fx.host.profileAvailable = true;
  fx.host.pushViewController(QStringLiteral("VPNConnectionViewController"), {}, Transition::None);
  fx.window->window()->move(200, 40);
  fx.window->showMainWindow();
  if (!QTest::qWaitForWindowExposed(fx.window->window(), 5000)) {
    std::printf("FAILED the window was not shown\n");
    return false;
  }
  fx.host.presentViewController(QStringLiteral("SettingViewController"), {}, Transition::FromTop, {});
  // Waits for the slide itself to end instead of a fixed time, so that the clicks meet a page at
  // rest.
  if (!QTest::qWaitFor([&] { return !fx.window->isTransitionRunning(); }, 5000)) {
    std::printf("FAILED the settings page was still sliding in after 5 s\n");
    return false;
  }
  // Null when another page is on top, or none.
  auto *page = qobject_cast<SettingViewController *>(fx.window->topViewController());
  if (!page) {
    std::printf("FAILED the settings page was not shown\n");
    return false;
  }
  const QString tag = appearance == Appearance::Dark ? QStringLiteral("dark-") : QStringLiteral("light-");
  // The tab's object name in the strip, the identifier of the page it must open, and the picture's
  // name: tabNetwork must show NetworkSettingsTabController and gives light-network.png or
  // dark-network.png.
  struct Tab {
    const char *item;
    const char *page;
    const char *name;
  } tabs[] = {{"tabNetwork", "NetworkSettingsTabController", "network"},
              {"tabVPNProfiles", "VPNProfilesSettingsTabController", "vpn-profiles"},
              {"tabLogs", "LogsSettingsTabController", "logs"},
              {"tabAbout", "AboutSettingsTabController", "about"}};
  bool ok = true;
  for (const Tab &tab : tabs) {
    auto *item = page->settingsTabsTableView()->findChild<QWidget *>(QString::fromLatin1(tab.item));
    if (!item) {
      std::printf("FAILED no tab %s\n", tab.item);
      return false;
    }
    // A real click, so the strip's own selection is exercised and not just the page behind it.
    QTest::mouseClick(item, Qt::LeftButton);
    // Runs the event loop so that the new tab is laid out and drawn before it is checked and
    // pictured.
    QTest::qWait(500);
    // Checked before the picture is taken, so that no tab is saved under another's name; the loop
    // then goes on to the next tab.
    const SettingTabModel *shown = page->currentSettingTabModel();
    if (!shown || shown->columnIdentifier != QLatin1String(tab.page)) {
      std::printf("FAILED tab %s is not the one shown\n", tab.item);
      ok = false;
      continue;
    }
    ok &= shootWindow(fx.window->window(), dir, tag + QString::fromLatin1(tab.name));
  }
  // The gateway lookup and the update check run on the pool and read the actions.
  QThreadPool::globalInstance()->waitForDone(10000);
  return ok;
}

} // namespace

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  const QString dir = QStringLiteral(KOVA_UI_SCREENSHOT_DIR "/settings");
  QDir().mkpath(dir);
  // A failed light run skips the dark one, and the program returns 1.
  const bool ok = run(Appearance::Light, dir) && run(Appearance::Dark, dir);
  return ok ? 0 : 1;
}
