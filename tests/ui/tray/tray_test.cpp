// The tray menu over application-state snapshots: icon, titles and what is enabled; the items'
// actions as the application manager's calls.
#include "../connection/recording_requests.h"
#include "../qt_environment.h"
#include "../ui_test_support.h"

#include "ui/tray/main_menu_bar_controller.h"

#include "ui/pages/page_factory.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTest>

#include <gtest/gtest.h>

namespace kova::ui::test {
namespace {

// Builds the base state of the connection tests: start-up done (3) and a usable profile. Each test
// then changes only the field it is about, so a new condition for connecting has to be met here
// too, or the connect cases fail together.
ConnectionSnapshot ready(kova::VpnState vpnStatus, bool allowDisconnect = true) {
  ConnectionSnapshot s;
  s.initializationState = 3;
  s.profileAvailable = true;
  s.defaultProfileInitialized = true;
  s.vpnStatus = vpnStatus;
  s.allowUserDisconnect = allowDisconnect;
  return s;
}

// The bar is built from references and pointers to the other members, so it is declared last:
// members are built in declaration order and destroyed in reverse, which keeps the doubles alive
// for as long as the bar is.
struct TrayFixture {
  // The lambda holds a copy of the flag because the bar can call it after the constructor's
  // parameter is gone.
  explicit TrayFixture(bool tray = true)
      : look(resourceDir()), bar(requests, host, look, &announcer, nullptr, [tray] { return tray; }) {}
  Look look;
  RecordingPageHost host;
  RecordingAnnouncer announcer;
  RecordingRequests requests;
  MainMenuBarController bar;
};

// Title and enabled flag are separate expectations because one does not follow from the other:
// "Disconnect" appears both enabled and disabled, depending on allowUserDisconnect.
struct MenuCase {
  const char *name;
  ConnectionSnapshot snapshot;
  QString icon;
  QString connectTitle;
  bool connectEnabled;
};

TEST(TrayMenu, IconAndConnectItemFollowTheState) {
  // Takes the snapshot by value and returns the changed copy, so a row can state its one
  // difference inside the initializer list.
  auto with = [](ConnectionSnapshot s, auto change) {
    change(s);
    return s;
  };
  // The connected icon belongs to Connected alone; Disconnecting is already back to the plain
  // profile icon. Detection outranks the VPN state: the same Disconnected snapshot gives an
  // enabled "Connect" without it and a disabled "Detecting Network..." with it.
  const std::vector<MenuCase> cases = {
      {"starting", ConnectionSnapshot{}, "no_profile_status", "No VPN profile to connect", false},
      {"no profile", with(ConnectionSnapshot{}, [](auto &s) { s.initializationState = 3; }), "no_profile_status",
       "No VPN profile to connect", false},
      {"invalid", ready(kova::VpnState::Invalid), "profile_present_status", "Connect", true},
      {"disconnected", ready(kova::VpnState::Disconnected), "profile_present_status", "Connect", true},
      {"connecting", ready(kova::VpnState::Connecting), "profile_present_status", "Cancel Connecting...", true},
      {"connected", ready(kova::VpnState::Connected), "vpn_connected_status", "Disconnect", true},
      {"connected, disconnect forbidden", ready(kova::VpnState::Connected, false), "vpn_connected_status", "Disconnect", false},
      {"disconnecting", ready(kova::VpnState::Disconnecting), "profile_present_status", "Disconnecting...", true},
      {"detecting network", with(ready(kova::VpnState::Disconnected), [](auto &s) { s.detectingNetwork = true; }), "profile_present_status",
       "Detecting Network...", false},
  };
  for (const MenuCase &c : cases) {
    SCOPED_TRACE(c.name);
    // A new bar for each row, so no title or enabled flag left by the row before can satisfy a
    // check.
    TrayFixture f;
    f.bar.updateMenuBar(c.snapshot);
    f.bar.updateStatusMenuItems(c.snapshot); // as a click on the icon does
    EXPECT_EQ(f.bar.statusImageName(), c.icon);
    EXPECT_EQ(f.bar.connectDisconnectMenuItem()->text(), c.connectTitle);
    EXPECT_EQ(f.bar.connectDisconnectMenuItem()->isEnabled(), c.connectEnabled);
  }
}

TEST(TrayMenu, RefreshItemOnlyWhileConnected) {
  struct Case {
    int vpn, refresh;
    bool manual;
    QString title;
    bool enabled;
  };
  // The item needs both a connection and a non-zero refresh status: 3/3 enables it, 1/3 and 3/0 do
  // not. The manual flag changes only the title, and only while connected: 3/0 with it reads
  // "Refreshing Profile...", 1/0 with it keeps "Refresh Profile".
  const Case cases[] = {
      {1, 3, false, "Refresh Profile", false}, {3, 3, false, "Refresh Profile", true},
      {3, 2, false, "Refresh Profile", true},  {3, 0, true, "Refreshing Profile...", false},
      {3, 0, false, "Refresh Profile", false}, {1, 0, true, "Refresh Profile", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.vpn << " " << c.refresh << " " << c.manual);
    TrayFixture f;
    // The manual flag comes from the requests and not from the snapshot, so it has to be set
    // before the update below.
    f.requests.manualRefresh = c.manual;
    // The conversion's result is dereferenced directly, so a row may hold only raw values that it
    // accepts.
    auto s = ready(*kova::vpnStateFromRaw(c.vpn));
    s.profileRefreshStatus = c.refresh;
    f.bar.updateRefreshProfileMenuItem(s);
    EXPECT_EQ(f.bar.refreshProfileMenuItem()->text(), c.title);
    EXPECT_EQ(f.bar.refreshProfileMenuItem()->isEnabled(), c.enabled);
  }
}

TEST(TrayMenu, OpenHideAndAboutFollowTheWindowAndTheMinimisedProfile) {
  TrayFixture f;
  auto s = ready(kova::VpnState::Disconnected);
  f.bar.updateStatusMenuItems(s);
  EXPECT_EQ(f.bar.showHideMenuItem()->text(), "Open");
  // Two sources feed one refresh: the foreground flag sits in the requests, the minimised flag in
  // the snapshot. Both change before the second refresh, so the test pins their joint result.
  f.requests.foreground = true;
  s.kovaMinimized = true;
  f.bar.updateStatusMenuItems(s);
  EXPECT_EQ(f.bar.showHideMenuItem()->text(), "Hide");
  EXPECT_FALSE(f.bar.showHideMenuItem()->isEnabled());
  EXPECT_FALSE(f.bar.aboutMenuItem()->isEnabled());
}

// The About window closes with Escape, as the application's other windows go back with it.
TEST(TrayMenu, EscapeClosesTheAboutWindow) {
  Look look(resourceDir());
  RecordingPageHost host;
  RecordingAnnouncer announcer;
  FakeScheduler scheduler;
  RecordingRequests requests;
  // The context holds plain pointers to the four objects above, which therefore have to outlive
  // the factory and the bar. TrayFixture is no use here because it passes the bar no factory.
  PageFactory factory(PageContext{&host, &look, &announcer, &scheduler});
  // A bare page stands in for the real About page, so the test depends only on the window around
  // it.
  factory.registerPage(QStringLiteral("AboutSettingsTabController"),
                       [](const PageContext &c) -> BaseViewController * { return new BaseViewController(c); });
  MainMenuBarController bar(requests, host, look, &announcer, &factory, [] { return false; });
  bar.showAboutAction();
  // Stays null when no visible window has a title that starts with "About"; the assertion then
  // ends the test before the pointer is used.
  QWidget *about = nullptr;
  for (QWidget *w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->windowTitle().startsWith(QStringLiteral("About"))) about = w;
  ASSERT_NE(about, nullptr);
  // A real key press goes to the focused widget, so Escape is sent there and has to work from
  // inside the page; the window itself is the fallback when nothing in it has focus.
  QWidget *inside = about->focusWidget() ? about->focusWidget() : about;
  QTest::keyClick(inside, Qt::Key_Escape);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !about->isVisible(); }, 3000));
}

TEST(TrayMenu, ItemsBecomeManagerCalls) {
  struct Case {
    int vpn;
    bool allow;
    QStringList calls;
  };
  // Raw state 2 stops even with allow set to false: cancelling an attempt is not a disconnect, and
  // the permission counts only in state 3.
  const Case cases[] = {
      {0, true, {"refreshXML", "start"}}, {1, true, {"refreshXML", "start"}},
      {2, false, {"stop"}},               {3, true, {"stop"}},
      {3, false, {}},                     {4, true, {}}, // a disconnect under way takes no press
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.vpn);
    TrayFixture f;
    // The snapshot goes straight to the action, so the item's enabled flag plays no part. That
    // matters for state 4, whose item stays enabled: the action itself has to ignore the press.
    f.bar.connectDisconnectAction(ready(*kova::vpnStateFromRaw(c.vpn), c.allow));
    EXPECT_EQ(f.requests.calls, c.calls);
  }
  // One fixture serves all the presses below, so the final list checks their order and that
  // nothing else was called.
  TrayFixture f;
  f.bar.showHideMenuItem()->trigger();
  // The same item shows or hides by the foreground flag at the time of the press: unset gives
  // showWindow, set gives hideWindow.
  f.requests.foreground = true;
  f.bar.showHideMenuItem()->trigger();
  f.bar.refreshProfileMenuItem()->trigger();
  // The press changes the title at once, with no refresh in between, and its wording differs from
  // the "Refreshing Profile..." that a refresh sets.
  EXPECT_EQ(f.bar.refreshProfileMenuItem()->text(), "Refreshing profile");
  f.bar.exitMenuItem()->trigger();
  EXPECT_EQ(f.requests.calls,
            (QStringList{"showWindow", "hideWindow", "refreshServer 1", "terminate 0"}));
}

// The tray's Connect takes the connection screen's decision: a card certificate without its
// saved PIN brings the window forward with the PIN page before anything connects; a press while
// the network is being detected waits for its end; no usable profile opens the onboarding.
TEST(TrayMenu, ConnectTakesTheConnectionHandlersDecision) {
  auto card = ready(kova::VpnState::Disconnected);
  card.certificateInfo = QVariantMap{{QStringLiteral("certificateRef"), QByteArray("der")}};
  {
    TrayFixture f;
    f.requests.smartCard = f.requests.cardPresent = true; // no PIN saved for the card
    f.bar.connectDisconnectAction(card);
    // No "start" in the list: the connection waits for the PIN. Window calls and page calls are
    // kept in two journals, so their order relative to each other is not checked.
    EXPECT_EQ(f.requests.calls, (QStringList{"refreshXML", "showWindow"}));
    EXPECT_EQ(f.host.calls, QStringList{"present PINVerificationViewController fromTop"});
  }
  {
    TrayFixture f;
    auto detecting = ready(kova::VpnState::Disconnected);
    detecting.detectingNetwork = true;
    f.bar.connectDisconnectAction(detecting);
    EXPECT_TRUE(f.requests.calls.isEmpty());
    // The empty list alone would also fit a lost press; the holding flag shows that it is
    // remembered.
    EXPECT_TRUE(f.requests.connectionHandler().isHolding());
  }
  {
    TrayFixture f;
    auto none = ready(kova::VpnState::Disconnected);
    // profileAvailable stays true, so this flag alone is enough to lead to onboarding, and the
    // profile is not read again first.
    none.defaultProfileInitialized = false;
    f.bar.connectDisconnectAction(none);
    EXPECT_EQ(f.requests.calls, QStringList{"showWindow"});
    EXPECT_EQ(f.host.calls, QStringList{"push ServerAuthenticationViewController fromRight"});
  }
}

// A press held during detection is carried out by the tray's own refresh once detection ends,
// so it does not wait for the hidden window's next redraw; the window comes forward for the PIN
// page only when it is not shown already.
TEST(TrayMenu, APressHeldDuringDetectionIsCarriedOutByTheRefreshThatEndsIt) {
  auto detecting = ready(kova::VpnState::Disconnected);
  detecting.detectingNetwork = true;
  auto card = ready(kova::VpnState::Disconnected);
  card.certificateInfo = QVariantMap{{QStringLiteral("certificateRef"), QByteArray("der")}};
  auto connecting = ready(kova::VpnState::Connecting); // the network's trust started one
  // The last row must be dropped and not replayed: a press in the Connecting state means "stop",
  // so a held Connect would cancel the connection that has just begun. The two PIN rows differ
  // only in showWindow; the page is presented in both.
  const struct {
    const char *name;
    ConnectionSnapshot ended;
    bool windowShown;
    QStringList calls;
    QStringList pages;
  } cases[] = {
      {"connects", ready(kova::VpnState::Disconnected), false, {"refreshXML", "start"}, {}},
      {"PIN page, window hidden", card, false, {"refreshXML", "showWindow"},
       {"present PINVerificationViewController fromTop"}},
      {"PIN page, window shown", card, true, {"refreshXML"}, {"present PINVerificationViewController fromTop"}},
      {"already connecting: dropped", connecting, false, {}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TrayFixture f;
    // Set for each row, yet "connects" goes straight to start: without certificateInfo in the
    // snapshot, a present card does not ask for a PIN.
    f.requests.smartCard = f.requests.cardPresent = true; // no PIN saved for the card
    f.requests.foreground = c.windowShown;
    f.bar.connectDisconnectAction(detecting);
    // A refresh while detection still runs must not release the press.
    f.bar.updateMenuBar(detecting);
    EXPECT_TRUE(f.requests.calls.isEmpty()) << f.requests.calls.join(' ').toStdString();
    f.bar.updateMenuBar(c.ended);
    EXPECT_EQ(f.requests.calls, c.calls);
    EXPECT_EQ(f.host.calls, c.pages);
    EXPECT_FALSE(f.requests.connectionHandler().isHolding());
    // The journal is emptied and the same snapshot sent again, so a press that was not forgotten
    // would show up as new calls.
    f.requests.calls.clear();
    f.bar.updateMenuBar(c.ended);
    EXPECT_TRUE(f.requests.calls.isEmpty()) << "carried out once";
  }
}

TEST(TrayMenu, SendLogsItemWaitsForTheBundle) {
  TrayFixture f;
  f.bar.sendLogsMenuItem()->trigger();
  EXPECT_EQ(f.bar.sendLogsMenuItem()->text(), "Collecting Logs...");
  EXPECT_FALSE(f.bar.sendLogsMenuItem()->isEnabled());
  // Plays the failed end of the collection: the item has to become usable again, or the logs could
  // not be sent until a restart.
  f.requests.logsFailed();
  EXPECT_EQ(f.bar.sendLogsMenuItem()->text(), "Send Logs...");
  EXPECT_TRUE(f.bar.sendLogsMenuItem()->isEnabled());
}

TEST(TrayMenu, ClickAnnouncesAndRefreshesTheItems) {
  TrayFixture f;
  f.bar.showStatusMenuOptionsAction();
  EXPECT_EQ(f.announcer.said, QStringList{"tray clicked"});
  // The host's state has no profile: the connect item says so, whatever the last refresh did.
  EXPECT_EQ(f.bar.connectDisconnectMenuItem()->text(), "No VPN profile to connect");
  f.bar.menu()->hide();
}

TEST(TrayMenu, WithoutATrayTheWindowIsShownOnceWhenReady) {
  TrayFixture f(false);
  EXPECT_FALSE(f.bar.hasTray());
  // All three updates go to one bar, since it has to remember that the window was shown. The
  // default snapshot is not ready and must not use up that single showing.
  f.bar.updateMenuBar(ConnectionSnapshot{});
  EXPECT_TRUE(f.requests.calls.isEmpty());
  f.bar.updateMenuBar(ready(kova::VpnState::Disconnected));
  f.bar.updateMenuBar(ready(kova::VpnState::Connected));
  EXPECT_EQ(f.requests.calls, QStringList{"showWindow"});
}

} // namespace
} // namespace kova::ui::test

namespace kova::ui::test {
namespace {

// The tooltip says the product and the state, with the gateway while it is in use.
TEST(TrayMenu, TooltipNamesTheProductTheStateAndTheGateway) {
  auto at = [](kova::VpnState status, const char *gateway) {
    ConnectionSnapshot s = ready(status);
    s.gatewayAddress = QString::fromLatin1(gateway);
    return s;
  };
  // Only the start-up state differs from the default snapshot, which separates "Kova" while
  // starting from "no VPN profile" once start-up is done.
  ConnectionSnapshot noProfile;
  noProfile.initializationState = 3;
  // The gateway is set in the Disconnected and Disconnecting rows too but must not be named there.
  // With an empty gateway the word "to" goes as well.
  const struct {
    ConnectionSnapshot snapshot;
    const char *tip;
  } cases[] = {
      {ConnectionSnapshot{}, "Kova"},
      {noProfile, "Kova: no VPN profile"},
      {at(kova::VpnState::Disconnected, "vpn.example.com"), "Kova: VPN disconnected"},
      {at(kova::VpnState::Connecting, "vpn.example.com"), "Kova: VPN connecting to vpn.example.com"},
      {at(kova::VpnState::Connected, "vpn.example.com"), "Kova: VPN connected to vpn.example.com"},
      {at(kova::VpnState::Connected, ""), "Kova: VPN connected"},
      {at(kova::VpnState::Disconnecting, "vpn.example.com"), "Kova: VPN disconnecting"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(trayToolTip(c.snapshot), QString::fromLatin1(c.tip));
  }
}

// One separator between the groups: the window, the connection, the profile's upkeep, the
// application.
TEST(TrayMenu, OneSeparatorBetweenGroups) {
  TrayFixture f(false);
  // Separators become "-", so grouping and order are compared in one list and a doubled or
  // trailing separator shows up as an extra entry.
  QStringList shape;
  for (QAction *a : f.bar.menu()->actions()) {
    shape << (a->isSeparator() ? QStringLiteral("-") : a->text());
  }
  // These are the titles before any refresh; a refresh turns "Open Kova" into "Open".
  EXPECT_EQ(shape, (QStringList{"Open Kova", "-", "Connect", "-", "Send Logs...", "Refresh Profile", "-", "About", "Quit"}));
}

} // namespace
} // namespace kova::ui::test
