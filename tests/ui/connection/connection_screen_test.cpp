// The connection screen over application-state snapshots: labels, glyphs, accessible names and
// what is enabled; the button's clicks as the application manager's calls, with the PIN hand-off.
#include "../qt_environment.h"
#include "../ui_test_support.h"
#include "recording_requests.h"

#include "ui/connection/connection_screen_model.h"
#include "ui/controls/activity.h"
#include "ui/connection/vpn_connect_button.h"
#include "ui/connection/vpn_connection_view_controller.h"

#include <QFontMetrics>
#include <QLineF>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

namespace kova::ui::test {
namespace {

// Checks the connection page by feeding it ConnectionSnapshot values and reading back what it
// shows and asks for. A snapshot goes in through `render` to be drawn or `handleConnectButton` to
// act as a press. The outcome is read from the page's widgets, from `requests.calls` for manager
// work, from `host.calls` for navigation and from `announcer.said` for speech. The page's timed
// steps are driven by advancing the fake scheduler. The page works through pointers and references
// to these collaborators, so they must outlive it.
struct ScreenFixture {
  ScreenFixture() : look(resourceDir()) {
    context = PageContext{&host, &look, &announcer, &scheduler};
    page = std::make_unique<VPNConnectionViewController>(context, requests);
    page->setObjectName(QLatin1String(kova::app::pages::kVPNConnectionViewController));
    // Setup comes before layout, and the fixed size is set in between, so that `viewWillLayout`
    // works with known dimensions although the page has no window.
    page->awakeFromNib();
    page->resize(360, 460);
    page->viewWillLayout();
  }
  Look look;
  RecordingPageHost host;
  RecordingAnnouncer announcer;
  FakeScheduler scheduler;
  RecordingRequests requests;
  PageContext context;
  // Declared last so that it is destroyed first, while the host, look, announcer, scheduler and
  // requests it refers to still exist.
  std::unique_ptr<VPNConnectionViewController> page;
};

// The baseline of a finished start-up with a usable profile. Fields not set here keep their
// defaults, and the cases rely on that: the network reads as unknown, and a connected user may not
// disconnect until `allowUserDisconnect` is set.
ConnectionSnapshot ready(kova::VpnState vpnStatus) {
  ConnectionSnapshot s;
  s.initializationState = 3;
  s.profileAvailable = true;
  s.defaultProfileInitialized = true;
  s.vpnStatus = vpnStatus;
  return s;
}

// One row of the state table. Rows are aggregate-initialised, so trailing fields left out become
// empty strings; an initialisation row can stop after `buttonEnabled`, because the badge and time
// fields are compared in VPN mode only.
struct ScreenCase {
  const char *name;
  ConnectionSnapshot snapshot;
  bool vpnMode;
  QString status;     // vpnStatusLabel (VPN mode) or statusLabel (initialisation mode)
  QString hint;       // empty: hidden
  QString buttonHelp; // the button's accessible description
  bool buttonEnabled;
  // badge rows: glyph ("*" a spinner, "" hidden) and text
  QString glyphs[3];
  // Compared only where the glyph of the same row is not empty; a hidden badge's text is not
  // looked at.
  QString texts[3];
  QString time; // the time label while connected
};

std::vector<ScreenCase> screenCases() {
  // Takes the snapshot by value and returns the changed copy, so a case can adjust its state
  // inside the initialiser without touching another case.
  auto with = [](ConnectionSnapshot s, auto change) {
    change(s);
    return s;
  };
  std::vector<ScreenCase> cases;
  cases.push_back({"starting", with(ConnectionSnapshot{}, [](auto &) {}), false, "Initializing...", "", "", false});
  cases.push_back({"detecting profiles", with(ConnectionSnapshot{}, [](auto &s) { s.initializationState = 2; }), false,
                   "Detecting VPN profiles...", "", "Detecting VPN profiles...", false});
  cases.push_back({"no profile", with(ConnectionSnapshot{}, [](auto &s) { s.initializationState = 3; }), false,
                   "No VPN profile found!", "", "Click to download VPN profile", true});
  // Outside a connection only the middle badge is used, and it shows the network. Once connected,
  // the network moves to the first row, and the tunnel and the security take the second and third.
  cases.push_back({"invalid", ready(kova::VpnState::Invalid), true, "VPN DISCONNECTED", "CLICK TO CONNECT",
                   "VPN Disconnected you click to connect", true, {"", "C", ""}, {"", "UNKNOWN NETWORK", ""}});
  cases.push_back({"disconnected trusted", with(ready(kova::VpnState::Disconnected), [](auto &s) { s.networkType = 1; }), true, "VPN DISCONNECTED",
                   "CLICK TO CONNECT", "VPN Disconnected click to connect", true, {"", "A", ""},
                   {"", "TRUSTED NETWORK", ""}});
  // A captive network changes the hint and the spoken description but leaves the button enabled,
  // so the user can still try to connect.
  cases.push_back({"disconnected behind a captive portal", with(ready(kova::VpnState::Disconnected), [](auto &s) { s.networkType = 3; }), true,
                   "VPN DISCONNECTED", "SIGN IN TO NETWORK FIRST",
                   "VPN Disconnected. This network asks you to sign in to its page first; then click to connect", true,
                   {"", "C", ""}, {"", "CAPTIVE NETWORK", ""}});
  // While the network is being detected the badge holds a spinner in place of a glyph, the hint is
  // hidden and the button is off.
  cases.push_back({"disconnected, detecting network",
                   with(ready(kova::VpnState::Disconnected), [](auto &s) { s.networkType = 4, s.detectingNetwork = true; }), true,
                   "VPN DISCONNECTED", "", "VPN Disconnected click to connect", false, {"", "*", ""},
                   {"", "DETECTING NETWORK", ""}});
  cases.push_back({"connecting untrusted", with(ready(kova::VpnState::Connecting), [](auto &s) { s.networkType = 2; }), true, "VPN CONNECTING",
                   "Please wait...", "VPN Connecting Please wait...", true, {"", "B", ""},
                   {"", "UNTRUSTED NETWORK", ""}});
  // 3725 seconds are 1 x 3600 + 2 x 60 + 5, hence "1h 2m 5s". The tunnel fields keep their
  // defaults, which must read as a full tunnel with IPsec.
  cases.push_back({"connected full UDP",
                   with(ready(kova::VpnState::Connected),
                        [](auto &s) {
                          s.allowUserDisconnect = true, s.networkType = 3, s.connectionTime = 3725;
                        }),
                   true, "VPN CONNECTED", "CLICK TO DISCONNECT", "VPN Connected click to disconnect", true,
                   {"C", "H", "E"}, {"CAPTIVE NETWORK", "FULL TUNNEL", "IPSEC SECURITY"}, "1h 2m 5s"});
  cases.push_back({"connected split TCP 443",
                   with(ready(kova::VpnState::Connected),
                        [](auto &s) {
                          s.allowUserDisconnect = true, s.splitTunnel = true, s.tunnelMode = 1, s.networkType = 2;
                          // A connection time that is not a number has to show as "0s" and must
                          // not reach the label as garbage.
                          s.connectionTime = std::nan("");
                        }),
                   true, "VPN CONNECTED", "CLICK TO DISCONNECT", "VPN Connected click to disconnect", true,
                   {"B", "G", "F"}, {"UNTRUSTED NETWORK", "SPLIT TUNNEL", "SSL SECURITY"}, "0s"});
  // Covers two fallbacks at once: tunnel mode 7 is not one the page knows, so the security badge
  // says unknown, and without `allowUserDisconnect` the button is off and the hint hidden.
  cases.push_back({"connected, disconnect forbidden", with(ready(kova::VpnState::Connected), [](auto &s) { s.tunnelMode = 7; }), true,
                   "VPN CONNECTED", "", "VPN Connected click to disconnect", false, {"C", "H", "D"},
                   {"UNKNOWN NETWORK", "FULL TUNNEL", "UNKNOWN SECURITY"}, "0s"});
  cases.push_back({"disconnecting", ready(kova::VpnState::Disconnecting), true, "VPN DISCONNECTING", "Please wait...",
                   "VPN Disconnecting Please wait...", true, {"", "C", ""}, {"", "UNKNOWN NETWORK", ""}});
  return cases;
}

TEST(ConnectionScreen, ShowsEachStateSnapshot) {
  for (const ScreenCase &c : screenCases()) {
    SCOPED_TRACE(c.name);
    // A new page for each case, because the page remembers things between renders, such as the
    // gateway address of a connection.
    ScreenFixture f;
    f.page->render(c.snapshot);
    VPNConnectionViewController &p = *f.page;
    EXPECT_EQ(p.isVPNStateModeShown(), c.vpnMode);
    EXPECT_EQ(p.initializationView()->isHidden(), c.vpnMode);
    EXPECT_EQ(p.connectButton()->isEnabled(), c.buttonEnabled);
    EXPECT_EQ(p.connectButton()->accessibleDescription(), c.buttonHelp);
    EXPECT_EQ(p.connectButton()->vpnStatus(), c.snapshot.vpnStatus);
    if (!c.vpnMode) {
      EXPECT_EQ(p.statusLabel()->text(), c.status);
      continue;
    }
    EXPECT_EQ(p.vpnStatusLabel()->text(), c.status);
    EXPECT_EQ(p.vpnHintLabel()->isHidden(), c.hint.isEmpty());
    if (!c.hint.isEmpty()) {
      EXPECT_EQ(p.vpnHintLabel()->text(), c.hint);
    }
    for (int row = 0; row < 3; ++row) {
      SCOPED_TRACE(row);
      EXPECT_EQ(p.badgeLabel(row)->isHidden(), c.glyphs[row].isEmpty());
      if (c.glyphs[row].isEmpty()) {
        continue;
      }
      EXPECT_EQ(p.badgeLabel(row)->text(), c.texts[row]);
      if (c.glyphs[row] == QLatin1String("*")) {
        // A spinner has no text to compare, so its presence on the icon label is the check.
        EXPECT_NE(activitySpinnerOf(p.fontIconLabel(row)), nullptr);
      } else {
        EXPECT_EQ(p.fontIconLabel(row)->text(), c.glyphs[row]);
        // The glyph is a bare letter such as "H", which means nothing when read aloud, so the
        // accessible name has to be the spoken form of that glyph.
        EXPECT_EQ(p.fontIconLabel(row)->accessibleName(), AccessibilityUtils::spokenNameForItem(c.glyphs[row]));
      }
    }
    const bool connected = c.snapshot.vpnStatus == kova::VpnState::Connected;
    if (connected) {
      // The spoken form is worked out below for two times only, "0s" and "1h 2m 5s"; a connected
      // case with another time needs its own spoken text there.
      EXPECT_EQ(p.vpnConnectionTimeLabel()->text(), c.time);
      // Spoken as a person reads it.
      EXPECT_EQ(p.vpnConnectionTimeLabel()->accessibleName(),
                c.time == QLatin1String("0s") ? QStringLiteral("0 secs") : QStringLiteral("1 hrs 2 mins 5 secs"));
    }
    // The big button is named by what a press does now; its description keeps the state.
    const QString action = !c.vpnMode                        ? (c.snapshot.initializationState == 3 ? "Download VPN profile" : "Connect")
                           : c.snapshot.vpnStatus == kova::VpnState::Connecting ? "Cancel"
                           : c.snapshot.vpnStatus == kova::VpnState::Connected ? "Disconnect"
                           : c.snapshot.vpnStatus == kova::VpnState::Disconnecting ? "Disconnecting"
                                                       : "Connect";
    EXPECT_EQ(p.connectButton()->accessibleName(), action);
    // The ring turns in the two passing states, connecting and disconnecting, and must stand still
    // in the others.
    EXPECT_EQ(p.connectButton()->isRotating(), c.snapshot.vpnStatus == kova::VpnState::Connecting || c.snapshot.vpnStatus == kova::VpnState::Disconnecting);
  }
}

// The status line and the hint fit inside the button's inner disc, clear of the ring, whatever
// the window's width (the narrow window once clipped "VPN CONNECTED" to "PN CONNECTE", and a
// text fitted to the label's width still ran under the ring: "LICK TO DISCONNEC").
// The disabled button's face is the colour catalogue's, in the light and the dark appearance.
TEST(ConnectionScreen, DisabledFaceFollowsTheColourCatalogue) {
  for (Appearance appearance : {Appearance::Light, Appearance::Dark}) {
    SCOPED_TRACE(appearance == Appearance::Dark ? "dark" : "light");
    ScreenFixture f;
    f.look.setAppearance(appearance);
    // The fixture has already laid the page out under the look's first appearance, so layout runs
    // again after the change and before drawing.
    f.page->viewWillLayout();
    f.page->render(ConnectionSnapshot{}); // starting: the button is off
    VPNConnectButton *button = f.page->connectButton();
    ASSERT_FALSE(button->isEnabled());
    // With the text removed, no letter can cover the sampled pixel.
    button->setText(QString());
    const QImage face = button->grab().toImage();
    // Inside the ring, away from the centre's text.
    const QPoint inside(face.width() / 2,
                        static_cast<int>(VPNConnectButton::kFaceInset + VPNConnectButton::kRingWidth + 8));
    // `rgb()` leaves the alpha channel out, so only red, green and blue are compared.
    EXPECT_EQ(face.pixelColor(inside).rgb(), f.look.ConnectButtonDisabled().rgb());
  }
}

// Three nested checks for each label: the text is no wider than the label, the label lies within
// the button's square, and the text's box lies within the inner disc. The last is the strict one,
// since a circle gets narrower above and below its centre, where a text can fit the square and
// still touch the ring.
TEST(ConnectionScreen, StatusTextsFitInsideTheButton) {
  for (const int width : {320, 360}) { // the window's width and a wider one
    for (const kova::VpnState status : {kova::VpnState::Invalid, kova::VpnState::Connecting, kova::VpnState::Connected, kova::VpnState::Disconnecting}) {
      SCOPED_TRACE(QStringLiteral("width %1, state %2").arg(width).arg(kova::vpnStateName(status)).toStdString());
      ScreenFixture f;
      f.page->resize(width, 460);
      f.page->viewWillLayout();
      ConnectionSnapshot s = ready(status);
      // Without this the connected state hides its hint, and the long "CLICK TO DISCONNECT" would
      // not be measured.
      s.allowUserDisconnect = true;
      f.page->render(s);
      for (QLabel *label : {f.page->vpnStatusLabel(), f.page->vpnHintLabel()}) {
        SCOPED_TRACE(label->text().toStdString());
        EXPECT_LE(QFontMetrics(label->font()).horizontalAdvance(label->text()), label->contentsRect().width());
        // Label and button are compared in page coordinates. The label is mapped there, while
        // `geometry()` is relative to the button's parent, so the check relies on that parent
        // sharing the page's origin.
        const QRect onPage(label->mapTo(f.page.get(), QPoint(0, 0)), label->size());
        EXPECT_TRUE(f.page->connectButton()->geometry().contains(onPage));
        // The text's box, centred in its label, has every corner inside the inner disc.
        const QFontMetrics metrics(label->font());
        const QSizeF text(metrics.horizontalAdvance(label->text()), metrics.height());
        // `QRect::center()` works on whole pixels: a label at x 10 and 101 wide has its right edge
        // at 110 and its centre at 60. The added half gives 60.5, the true middle of the span from
        // 10 to 111. For an even width the result is half a pixel short.
        const QRectF box(QPointF(onPage.center().x() + 0.5 - text.width() / 2, onPage.center().y() + 0.5 - text.height() / 2),
                         text);
        const QPointF centre = QRectF(f.page->connectButton()->geometry()).center();
        const qreal radius = f.page->connectButton()->innerDiscRadius();
        // The disc is convex, so when the four corners are inside it the whole box is.
        for (const QPointF &corner : {box.topLeft(), box.topRight(), box.bottomLeft(), box.bottomRight()}) {
          EXPECT_LE(QLineF(centre, corner).length(), radius)
              << "corner " << corner.x() << "," << corner.y() << " of a " << text.width() << " px text";
        }
      }
    }
  }
}

// Brackets the delay with the fake clock: at 499 ms the progress label has not changed, and one
// millisecond later it has. The message is spoken at the first render only; neither the later
// change of text nor a second render adds to `said`.
TEST(ConnectionScreen, NoProfileOffersTheDownloadAfterHalfASecondOnce) {
  ScreenFixture f;
  ConnectionSnapshot s;
  s.initializationState = 3;
  f.page->render(s);
  EXPECT_EQ(f.page->statusLabel()->text(), "No VPN profile found!");
  EXPECT_EQ(f.announcer.said, QStringList{"No VPN profile found!"});
  f.scheduler.advance(499);
  EXPECT_NE(f.page->progressLabel()->text(), "7");
  f.scheduler.advance(1);
  EXPECT_EQ(f.page->progressLabel()->text(), "7");
  EXPECT_EQ(f.page->statusLabel()->text(), "Click to download\nVPN profile");
  f.page->render(s); // later refreshes keep the glyph and say nothing new
  f.scheduler.advance(1000);
  EXPECT_EQ(f.page->progressLabel()->text(), "7");
  EXPECT_EQ(f.announcer.said.size(), 1);
  EXPECT_TRUE(f.page->connectButton()->isEnabled());
}

TEST(ConnectionScreen, LastLogonShowsOnceFor30SecondsAndGoesOnDisconnect) {
  ScreenFixture f;
  ConnectionSnapshot s = ready(kova::VpnState::Connected);
  s.showLastLogon = true;
  s.lastLogon = QStringLiteral("Dec 18, 2026 1:00:00 AM");
  f.page->render(s);
  EXPECT_FALSE(f.page->lastLogonLabel()->isHidden());
  EXPECT_EQ(f.page->lastLogonLabel()->text(), "Last Successful Logon: Dec 18, 2026 1:00:00 AM");
  // The full 30 seconds pass in one step; running out hides the label and also tells the manager,
  // which is the single call expected next.
  f.scheduler.advance(30000);
  EXPECT_TRUE(f.page->lastLogonLabel()->isHidden());
  EXPECT_EQ(f.requests.calls, QStringList{"lastLogonShown"});

  f.requests.calls.clear();
  f.page->render(s);
  f.page->render(ready(kova::VpnState::Disconnected)); // disconnecting within the 30 s hides it at once and cancels the timer
  EXPECT_TRUE(f.page->lastLogonLabel()->isHidden());
  // Well past the 30 seconds, so a timer left running would have fired by now and recorded
  // `lastLogonShown`.
  f.scheduler.advance(60000);
  EXPECT_TRUE(f.requests.calls.isEmpty());
  EXPECT_EQ(f.page->vpnConnectionTimeLabel()->text(), " ");
}

// The address is taken at the first render of a connection and then held: a different address in a
// later connected snapshot is ignored. A disconnected snapshot releases it and shows its own
// address.
TEST(ConnectionScreen, GatewayAddressWrittenOncePerConnection) {
  ScreenFixture f;
  ConnectionSnapshot s = ready(kova::VpnState::Connected);
  s.gatewayAddress = QStringLiteral("192.0.2.1");
  f.page->render(s);
  s.gatewayAddress = QStringLiteral("198.51.100.7");
  f.page->render(s);
  EXPECT_EQ(f.page->ipAddressLabel()->text(), "192.0.2.1");
  s.vpnStatus = kova::VpnState::Disconnected; // disconnected: follows the selected gateway again
  f.page->render(s);
  EXPECT_EQ(f.page->ipAddressLabel()->text(), "198.51.100.7");
}

struct ClickCase {
  const char *name;
  ConnectionSnapshot snapshot;
  // What the requests fake answers about the certificate. The PIN page is expected only for a
  // smart-card certificate with the card present and no saved PIN; the other combinations listed
  // connect directly.
  bool smartCard, cardPresent, pinSaved;
  // Both lists are compared whole, so an extra call, a missing one or a changed order fails the
  // case.
  QStringList managerCalls;
  QStringList pageCalls;
};

TEST(ConnectionScreen, ClicksBecomeManagerCalls) {
  auto noProfile = ready(kova::VpnState::Disconnected);
  // `profileAvailable` stays true; the uninitialised default profile alone is enough to send the
  // press to the download page.
  noProfile.defaultProfileInitialized = false;
  // Four cases share this certificate and differ only in the three flags, so the flags decide the
  // outcome and the bytes need not form a real certificate.
  auto withCert = ready(kova::VpnState::Disconnected);
  withCert.certificateInfo = QVariantMap{{QStringLiteral("certificateRef"), QByteArray("der")}};
  // `refreshXML` comes before `start` wherever a connection begins. In the PIN case it is recorded
  // alone, because `start` has to wait for the PIN page's answer.
  const std::vector<ClickCase> cases = {
      {"no profile opens the download", noProfile, false, false, false, {}, {"push ServerAuthenticationViewController fromRight"}},
      {"invalid connects", ready(kova::VpnState::Invalid), false, false, false, {"refreshXML", "start"}, {}},
      {"disconnected connects", ready(kova::VpnState::Disconnected), false, false, false, {"refreshXML", "start"}, {}},
      {"connecting cancels", ready(kova::VpnState::Connecting), false, false, false, {"stop"}, {}},
      {"connected disconnects", ready(kova::VpnState::Connected), false, false, false, {"stop"}, {}},
      {"disconnecting does nothing", ready(kova::VpnState::Disconnecting), false, false, false, {}, {}},
      {"smart card with saved PIN", withCert, true, true, true, {"refreshXML", "start"}, {}},
      {"smart card without card", withCert, true, false, false, {"refreshXML", "start"}, {}},
      {"not a smart-card certificate", withCert, false, true, false, {"refreshXML", "start"}, {}},
      {"smart card, no saved PIN", withCert, true, true, false, {"refreshXML"},
       {"present PINVerificationViewController fromTop"}},
  };
  for (const ClickCase &c : cases) {
    SCOPED_TRACE(c.name);
    ScreenFixture f;
    f.requests.smartCard = c.smartCard;
    f.requests.cardPresent = c.cardPresent;
    f.requests.pinSaved = c.pinSaved;
    // The snapshot is handed over directly, without a render or a mouse event, so only the
    // decision is tested and not the hit area or the enabled state.
    f.page->handleConnectButton(c.snapshot);
    EXPECT_EQ(f.requests.calls, c.managerCalls);
    EXPECT_EQ(f.host.calls, c.pageCalls);
  }
}

// A press while the network is still being detected (the button not yet showing it) is kept and
// carried out once the detection has ended, unless a connection has started meanwhile.
TEST(ConnectionScreen, PressDuringNetworkDetectionConnectsOnceItEnds) {
  auto detecting = ready(kova::VpnState::Disconnected);
  detecting.detectingNetwork = true;
  detecting.networkType = 4;
  auto untrusted = ready(kova::VpnState::Disconnected);
  untrusted.networkType = 2;
  auto connecting = ready(kova::VpnState::Connecting);
  connecting.networkType = 2;
  {
    ScreenFixture f;
    f.page->handleConnectButton(detecting);
    // The whole attempt is held back, the profile refresh included, and not just the start.
    EXPECT_TRUE(f.requests.calls.isEmpty());
    f.page->render(detecting); // still detecting: still waiting
    EXPECT_TRUE(f.requests.calls.isEmpty());
    f.page->render(untrusted);
    EXPECT_EQ(f.requests.calls, (QStringList{"refreshXML", "start"}));
    f.page->render(untrusted); // carried out once only
    EXPECT_EQ(f.requests.calls, (QStringList{"refreshXML", "start"}));
  }
  {
    ScreenFixture f;
    f.page->handleConnectButton(detecting);
    f.page->render(connecting); // the trusted-network policy already connects
    // The connecting render must have dropped the waiting press. If it had merely been put off,
    // this idle snapshot with detection over would start a second connection.
    f.page->render(untrusted);
    EXPECT_TRUE(f.requests.calls.isEmpty());
  }
}

// The PIN page calls back only after a verified PIN: that starts the connection. Its Cancel
// closes it without calling back, and nothing connects.
class PresentCapturingHost : public RecordingPageHost {
public:
  void presentViewController(const QString &pageClass, const QVariantMap &in, Transition t,
                             ResultCallback callback) override {
    // The base class writes the call down but gets a null callback, so the test alone decides when
    // the page's callback runs.
    RecordingPageHost::presentViewController(pageClass, in, t, nullptr);
    input = in;
    dismiss = std::move(callback);
  }
  QVariantMap input;
  // Empty until a page has been presented, which is why the test asserts it before calling it.
  ResultCallback dismiss;
};

TEST(ConnectionScreen, OnlyAVerifiedPinStartsTheConnection) {
  Look look(resourceDir());
  PresentCapturingHost host;
  RecordingAnnouncer announcer;
  FakeScheduler scheduler;
  RecordingRequests requests;
  // `pinSaved` keeps its default, which must mean no saved PIN for the PIN page to appear.
  requests.smartCard = requests.cardPresent = true;
  VPNConnectionViewController page(PageContext{&host, &look, &announcer, &scheduler}, requests);
  page.awakeFromNib();
  auto s = ready(kova::VpnState::Disconnected);
  s.certificateInfo = QVariantMap{{QStringLiteral("certificateRef"), QByteArray("der")}};
  page.handleConnectButton(s);
  // The snapshot carries only `certificateRef`, so the name has to be looked up from the
  // certificate before the PIN page is presented.
  EXPECT_EQ(host.input.value("keyCertCommonName").toString(), "Card User");
  ASSERT_TRUE(host.dismiss);
  EXPECT_EQ(requests.calls, QStringList{"refreshXML"});
  // Cancel: the page leaves without calling back.
  host.dismissViewControllerWithAnimation(Transition::FromTop);
  EXPECT_EQ(requests.calls, QStringList{"refreshXML"});
  host.dismiss(QVariant()); // verified
  // A verified PIN adds only `start`; the refresh made at the press is not repeated.
  EXPECT_EQ(requests.calls, (QStringList{"refreshXML", "start"}));
}

TEST(ConnectionScreen, ARealClickOnlyCountsInsideTheCircle) {
  ScreenFixture f;
  f.page->render(ready(kova::VpnState::Connecting));
  VPNConnectButton *button = f.page->connectButton();
  // QTest sends the event straight to the button, so only the button's own circle test can turn
  // this click away.
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(2, 2)); // the square's corner
  EXPECT_TRUE(f.requests.calls.isEmpty());
  // The click acts on the state the screen shows (connecting: Cancel), not on the host's.
  QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
  EXPECT_EQ(f.requests.calls, QStringList{"stop"});
  EXPECT_TRUE(f.host.calls.isEmpty());
}

// The logo download's untrusted-certificate dialog: Continue accepts the certificate and
// downloads the logo; Cancel forgets accepted certificates and clears every profile (the gateway
// is not trusted), then the screen shows what is left.
TEST(ConnectionScreen, TheLogoCertificateDialogsTwoAnswers) {
  // Answers the dialog at once from inside the call, so every resulting request is already
  // recorded when `showSSLCertificateLogoDownloadError` returns. `answer` has to be set before
  // that call.
  struct AnsweringHost : RecordingPageHost {
    void showDialogWithTitle(const QString &title, const QVariantMap &message, DialogCallback callback) override {
      RecordingPageHost::showDialogWithTitle(title, message, nullptr);
      if (callback) callback(answer, QVariant());
    }
    int answer = 0;
  };
  const struct {
    int button;
    // The order counts: the certificate is accepted before the logo is requested again, since a
    // download started first would meet the same untrusted certificate.
    QStringList calls;
  } cases[] = {{1, {"acceptCert", "downloadLogo"}}, {2, {"clearCerts", "clearProfiles 1"}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.button);
    Look look(resourceDir());
    AnsweringHost host;
    host.answer = c.button;
    RecordingAnnouncer announcer;
    FakeScheduler scheduler;
    RecordingRequests requests;
    VPNConnectionViewController page(PageContext{&host, &look, &announcer, &scheduler}, requests);
    page.awakeFromNib();
    page.showSSLCertificateLogoDownloadError(kova::Error{QStringLiteral("NSURLErrorDomain"), -1202, {}});
    EXPECT_EQ(host.calls, QStringList{QStringLiteral("dialog Server certificate error")});
    EXPECT_EQ(requests.calls, c.calls);
  }
}

// The saved-gateway menu opens the saved gateways, except on a locked-down profile.
TEST(ConnectionScreen, ProfileMenuOpensTheSavedGatewaysUnlessLockedDown) {
  ScreenFixture f;
  auto locked = ready(kova::VpnState::Disconnected);
  // `ready()` sets no current profile, so an empty one is supplied along with the lock. The second
  // call has neither and opens the page.
  locked.currentProfile = std::make_shared<profile::KovaProfile>();
  locked.lockdownAllSettings = true;
  f.page->profileMenuClicked(locked);
  EXPECT_TRUE(f.host.calls.isEmpty());
  f.page->profileMenuClicked(ready(kova::VpnState::Disconnected));
  EXPECT_EQ(f.host.calls, QStringList{"present MultiProfileViewController fromTop"});
}

// The connected screen is drawn again every second: the saved-gateway button keeps its Tab stop
// and the focus a person gave it through every redraw; a locked-down profile turns it off.
TEST(ConnectionScreen, TheSavedGatewayButtonKeepsTheFocusThroughTheConnectedScreensRedraws) {
  ScreenFixture f;
  QWidget window;
  auto *layout = new QVBoxLayout(&window);
  auto *savedGateways = new QPushButton(QStringLiteral("Saved gateways"));
  layout->addWidget(savedGateways);
  f.page->setParent(&window);
  layout->addWidget(f.page.get());
  // The button belongs to the surrounding window and not to the page, so the page has to be told
  // which one to manage.
  f.page->setMultiProfileMenuButton(savedGateways);
  window.show();
  window.activateWindow();
  // Qt reports `hasFocus()` as true only in an active window, so without this wait the focus
  // checks below would fail for a reason that has nothing to do with redraws.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  auto connected = ready(kova::VpnState::Connected);
  connected.allowUserDisconnect = true;
  connected.currentProfile = std::make_shared<profile::KovaProfile>();
  f.page->render(connected);
  savedGateways->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(savedGateways->hasFocus());
  // The changing time makes each render a real redraw. Checking the enabled state alone would not
  // be enough: a button switched off and on again within one render ends up enabled, but Qt has
  // taken its focus away.
  for (int second = 1; second <= 3; ++second) {
    connected.connectionTime = second;
    f.page->render(connected);
    EXPECT_TRUE(savedGateways->isEnabled());
    EXPECT_TRUE(savedGateways->hasFocus()) << "after redraw " << second;
  }
  connected.lockdownAllSettings = true;
  f.page->render(connected);
  EXPECT_FALSE(savedGateways->isEnabled());
  // The window is declared after the fixture and so is destroyed first, deleting its children.
  // Detaching the page leaves the fixture's unique_ptr as its only owner; otherwise it would be
  // deleted twice.
  f.page->setParent(nullptr);
}

// The connect button's focus ring reads over its shadow and the window in every state a person
// can focus it in, in both appearances (the connected Disconnect's green shadow too).
TEST(ConnectionScreen, TheFocusRingReadsOverTheButtonsShadowInBothAppearances) {
  for (Appearance appearance : {Appearance::Light, Appearance::Dark}) {
    for (kova::VpnState state : {kova::VpnState::Disconnected, kova::VpnState::Connecting, kova::VpnState::Connected}) {
      SCOPED_TRACE(std::string(appearance == Appearance::Dark ? "dark " : "light ") + std::to_string(int(state)));
      ScreenFixture f;
      f.look.setAppearance(appearance);
      QWidget window;
      QPalette palette = window.palette();
      // The ring is judged against what surrounds it, so the window is filled with the look's own
      // background and not the platform's default.
      palette.setColor(QPalette::Window, f.look.grayBackgroundColor());
      window.setPalette(palette);
      window.setAutoFillBackground(true);
      auto *layout = new QVBoxLayout(&window);
      f.page->setParent(&window);
      layout->addWidget(f.page.get());
      window.resize(360, 460);
      window.show();
      window.activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
      auto s = ready(state);
      // Needed for the connected state, where the button is otherwise disabled and could not take
      // the focus.
      s.allowUserDisconnect = true;
      f.page->render(s);
      QWidget *button = f.page->connectButton();
      ASSERT_TRUE(button->isEnabled());
      // A ring three points wide round a face of the button's size less 2 x 10 points.
      const int ring = static_cast<int>(3.0 * 3.14 * (button->width() - 20) * 0.6);
      EXPECT_GE(pixelsTheFocusChanges(&window, button), ring);
      // Detached for the same reason as in the saved-gateway test: the window dies before the
      // fixture that owns the page.
      f.page->setParent(nullptr);
    }
  }
}

TEST(ConnectionScreen, PageInputLogMasksSecrets) {
  const QString line = pageInputLogText(QStringLiteral("LoginViewController"),
                                        QVariantMap{{QStringLiteral("password"), QStringLiteral("hunter2")},
                                                    {QStringLiteral("pin"), QStringLiteral("123456")},
                                                    {QStringLiteral("username"), QStringLiteral("alice")}});
  EXPECT_FALSE(line.contains("hunter2"));
  EXPECT_FALSE(line.contains("123456"));
  // The user name must stay readable, so a log line that simply dropped every value would fail
  // here.
  EXPECT_TRUE(line.contains("alice"));
}

} // namespace
} // namespace kova::ui::test
