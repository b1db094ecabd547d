// The sign-in and choice pages in the window, offscreen, driven by clicks and typing against a
// recording set of authentication actions: the PIN page (with a stand-in card), the saved-PIN
// check, the extended-authentication page in its modes and VPN states, the authentication-profile
// and gateway lists and their cells, and the kit pieces they use.
#include "ui/qt_environment.h"
#include "ui/qt_wait.h"
#include "ui/ui_test_support.h"
#include "ui/auth/recording_auth_actions.h"

#include "ui/auth/authentication_lists.h"
#include "ui/auth/authentication_pages.h"
#include "ui/auth/pin_verification_view_controller.h"
#include "ui/auth/profile_summary_cell.h"
#include "ui/auth/xauth_view_controller.h"
#include "ui/controls/activity.h"
#include "ui/onboarding/status_activity_view.h"
#include "ui/controls/cell_table.h"
#include "ui/controls/circular_spinner.h"
#include "ui/controls/edit_text_box.h"
#include "ui/controls/flat_button.h"
#include "ui/controls/table_cells.h"
#include "ui/controls/view_animations.h"
#include "ui/look/programming_error.h"
#include "ui/window/message_view.h"

#include <QLabel>
#include <QStackedWidget>
#include <QTest>
#include <QThreadPool>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <atomic>

using namespace kova::ui;
using namespace kova::ui::test;
namespace pages = kova::app::pages;
using kova::profile::AuthProfile;
using kova::profile::Controller;
using kova::profile::KovaProfile;

namespace {

// The profile most tests here start from: two gateways and three authentication profiles, with
// neither default chosen. A test that needs a selected row or an enabled Proceed sets the default
// itself, and the lists opened without one must show nothing chosen.
kova::profile::KovaProfilePtr makeProfile() {
  // The first argument is the address the cells show and external_ip() returns. The second gateway
  // has an empty description on purpose, so its cell has to fall back to 192.0.2.2.
  QList<Controller> gateways{Controller(QStringLiteral("192.0.2.1"), QStringLiteral("10.0.0.1"), QStringLiteral("Main")),
                             Controller(QStringLiteral("192.0.2.2"), QStringLiteral("10.0.0.2"), QString())};
  // Three kinds of description: a real one, an empty one and the placeholder text. The cell test
  // expects the last two to read the same, "Description: None".
  QList<AuthProfile> auths{AuthProfile(QStringLiteral("staff"), QStringLiteral("Staff sign-in")),
                           AuthProfile(QStringLiteral("guest"), QString()),
                           AuthProfile(QStringLiteral("lab"), QStringLiteral("AUTH PROFILE DESCRIPTION NOT AVAILABLE"))};
  // The map's "user" entry is what the PIN page shows as the e-mail, while the user name set below
  // heads the IKE list and fills the summary cell, so the two must stay different for the checks
  // to tell them apart.
  auto profile = std::make_shared<KovaProfile>(gateways, auths, QVariantMap{{"name", "Lab"}, {"user", "alice@example.org"}});
  profile->setUserName(QStringLiteral("alice"));
  return profile;
}

// Puts the real authentication pages into a window whose host, scheduler and announcer record or
// wait for the test. Tests set fields such as fx->host.vpnStatus, act through clicks and keys,
// then compare the logs in fx->host.calls and actions.calls. The bottom page is a recording one
// registered under the connection screen's name.
class AuthPages : public ::testing::Test {
protected:
  void SetUp() override {
    // Installed before the window is built, so messages raised during construction are collected
    // too. The lambda holds this, which is why TearDown has to put the previous handler back
    // before the fixture dies.
    previousHandler = setProgrammingErrorHandler([this](const QString &text) { programmingErrors << text; });
    fx = std::make_unique<WindowFixture>();
    // The pages keep working with this actions object, so whatever they ask for ends up in
    // actions.calls.
    registerAuthenticationPages(*fx->factory, actions);
    // Replaces the connection screen with a page that writes to the journal, so reaching it can be
    // checked by its class name without the real screen's needs.
    fx->factory->registerPage(QStringLiteral("VPNConnectionViewController"),
                              [this](const PageContext &c) -> BaseViewController * { return new HookRecordingPage(c, &journal); });
    fx->host.initializationState = 2;
    fx->host.vpnStatus = kova::VpnState::Disconnected;
    // This page lies under everything a test presents or pushes; a dismissal that uncovers it is
    // what onConnectionScreen() detects.
    fx->host.pushViewController(QStringLiteral("VPNConnectionViewController"), {}, Transition::None);
    fx->window->showMainWindow();
    settle();
    fx->host.initializationState = 3; // started: the bar's items answer clicks
    // Forgets the calls made by the set-up itself, so a test's checks on the log see what the test
    // caused.
    fx->host.calls.clear();
  }
  // The order matters: pool work still running may refer to a page, so it gets up to 10 s to
  // finish before the window goes. The window is then dropped by hand, because members are
  // destroyed in reverse order and actions and journal would otherwise die before the pages that
  // use them.
  void TearDown() override {
    QThreadPool::globalInstance()->waitForDone(10000);
    fx.reset();
    setProgrammingErrorHandler(previousHandler);
  }
  // Waits up to 5 s for a slide to end, then turns the event loop once for whatever the end of the
  // slide queued. A slide that hangs is recorded as a failure, but the test goes on.
  void settle() {
    EXPECT_TRUE(QTest::qWaitFor([this] { return !fx->window->isTransitionRunning(); }, 5000));
    QCoreApplication::processEvents();
  }
  // Presents a page from the top and returns it once the slide is over. The cast gives null when
  // the page on top is of another type, so callers assert the result before using it. The callback
  // is how a presented page hands its result to the opener.
  template <typename Page> Page *present(const QString &name, const QVariantMap &input, ResultCallback callback = {}) {
    fx->host.presentViewController(name, input, Transition::FromTop, std::move(callback));
    settle();
    return qobject_cast<Page *>(fx->window->topViewController());
  }
  // Like present(), but for pushed pages, which take no callback here: the lists receive theirs
  // inside the ViewConfigurationInfo of the input.
  template <typename Page> Page *push(const QString &name, const QVariantMap &input) {
    fx->host.pushViewController(name, input, Transition::FromRight);
    settle();
    return qobject_cast<Page *>(fx->window->topViewController());
  }
  // Joins the text of every label in the message view, hidden ones included, as
  // "title|message|...". Tests therefore look for a part of it and do not compare the whole.
  QString bannerText() const {
    QStringList texts;
    for (QLabel *label : fx->window->messageView()->findChildren<QLabel *>()) {
      texts << label->text();
    }
    return texts.join(QLatin1Char('|'));
  }
  // Changing host.vpnStatus is a plain assignment that notifies nobody; a page already on the
  // screen follows the new state after this call.
  void refresh() { fx->window->updateUI(); }
  // The first test guards against an empty window, where there is no top page to ask for its name.
  bool onConnectionScreen() const {
    return fx->window->topViewController() && fx->window->topViewController()->pageClassName() == "VPNConnectionViewController";
  }

  // Held by pointer so that it can be built after the error handler is in place and dropped before
  // the other members.
  std::unique_ptr<WindowFixture> fx;
  RecordingAuthenticationActions actions;
  QStringList journal;
  QStringList programmingErrors;
  ProgrammingErrorHandler previousHandler;
};

// ---------------- the PIN page

struct StandInCard {
  // Counts how often the card was asked. It is atomic so that the verifier may run on another
  // thread while the test reads it.
  std::atomic<int> asked{0};
  // The number a refused PIN reports; the wrong-PIN check looks for this 2 in the banner.
  int triesLeft = 2;
  // Accepts "123456" and refuses anything else. "0000" gives verified false, two tries left and no
  // certificate; "123456" gives verified true, zero tries and "CARD-CERT". The function holds
  // this, so the card must outlive every call the page makes to it.
  PINVerificationViewController::CardVerifier verifier() {
    return [this](const std::string &pin) {
      ++asked;
      PINVerificationViewController::CardAnswer a;
      a.verified = pin == "123456";
      a.triesLeft = a.verified ? 0 : triesLeft;
      a.cardCertificate = a.verified ? QByteArray("CARD-CERT") : QByteArray();
      return a;
    };
  }
};

// Takes one page through an empty, a wrong and a right PIN in turn. The steps build on each other:
// the field keeps its text between them, and the card's count and the opener's count carry over.
TEST_F(AuthPages, PinPageStates) {
  actions.defaultProfile_ = makeProfile();
  int continued = 0;
  auto *page = present<PINVerificationViewController>(QStringLiteral("PINVerificationViewController"),
                                                      {{pages::keyCertCommonName, QStringLiteral("alice, Sales")}},
                                                      [&](const QVariant &) { ++continued; });
  ASSERT_TRUE(page);
  StandInCard card;
  QStringList saved;
  // Both hooks have to be in place before the first confirmation, as the page asks the card and
  // saves the PIN through them.
  page->setCardVerifier(card.verifier());
  page->setPinSaver([&](const std::string &pin, const QByteArray &cert, QString *) {
    // PIN and certificate are joined in one string, so a single comparison later shows that the
    // PIN was saved once and for the right card.
    saved << QString::fromStdString(pin) + "@" + QString::fromLatin1(cert);
    return true;
  });
  EXPECT_EQ(page->userName()->text(), "alice, Sales");
  EXPECT_EQ(page->userEmail()->text(), "alice@example.org");
  EXPECT_FALSE(page->pinTextField()->accessibleName().isEmpty());

  // Empty: the message, and the card is not asked.
  QTest::mouseClick(page->confirmPIN(), Qt::LeftButton);
  EXPECT_TRUE(fx->host.calls.contains("banner 1 Invalid user input"));
  EXPECT_TRUE(bannerText().contains("Please enter PIN to proceed"));
  EXPECT_EQ(card.asked, 0);

  // Wrong: the tries left, the field usable again and still holding the PIN, the page stays.
  QTest::keyClicks(page->pinTextField(), "0000");
  QTest::keyClick(page->pinTextField(), Qt::Key_Return);
  // The answer comes back through the event loop, so straight after Return the page is still
  // verifying. That makes the disabled field and the ignored second click observable without a
  // race.
  EXPECT_TRUE(page->isVerifying());
  EXPECT_FALSE(page->pinTextField()->isEnabled());
  QTest::mouseClick(page->confirmPIN(), Qt::LeftButton); // not acted on while the card answers
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->isVerifying(); }, 5000));
  // One request for two confirmations: the click made during verification was dropped, not queued
  // for later.
  EXPECT_EQ(card.asked, 1);
  EXPECT_TRUE(bannerText().contains("2")) << bannerText().toStdString();
  EXPECT_TRUE(page->pinTextField()->isEnabled());
  EXPECT_TRUE(page->confirmPIN()->isEnabled());
  EXPECT_EQ(page->pinTextField()->text(), "0000");
  EXPECT_EQ(fx->window->topViewController(), page);
  // A refused PIN must neither be saved nor let the opener go on, or a wrong PIN would be stored
  // for the card.
  EXPECT_TRUE(saved.isEmpty());
  EXPECT_EQ(continued, 0);

  // Right: saved for the card, dismissed, the opener goes on once.
  page->pinTextField()->clear();
  // The field kept "0000" from the refused attempt, so it was cleared above; typing without that
  // would give "0000123456".
  QTest::keyClicks(page->pinTextField(), "123456");
  QTest::mouseClick(page->confirmPIN(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return continued == 1; }, 5000));
  settle();
  EXPECT_EQ(saved, QStringList{"123456@CARD-CERT"});
  EXPECT_TRUE(fx->host.calls.contains("dismiss fromTop"));
  EXPECT_TRUE(onConnectionScreen());
  // Checked again after the slide, so a second call of the callback made while the page was
  // leaving would show up here.
  EXPECT_EQ(continued, 1);
  // The page object survives its dismissal, so the test can still see that the PIN was wiped from
  // the field.
  EXPECT_TRUE(page->pinTextField()->text().isEmpty());
}

// Cancelling looks at the VPN state: with Connecting it has to stop the attempt, with Disconnected
// there is nothing to stop and no call may be logged.
TEST_F(AuthPages, PinPageCancelStopsOnlyAConnectInProgress) {
  for (kova::VpnState state : {kova::VpnState::Connecting, kova::VpnState::Disconnected}) {
    fx->host.vpnStatus = state;
    // Both rounds share one log; without this the stop from the Connecting round would fail the
    // Disconnected one.
    actions.calls.clear();
    int continued = 0;
    auto *page = present<PINVerificationViewController>(QStringLiteral("PINVerificationViewController"), {},
                                                        [&](const QVariant &) { ++continued; });
    ASSERT_TRUE(page);
    QTest::mouseClick(page->cancelButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(actions.calls.contains("stopVPNConnection"), state == kova::VpnState::Connecting) << kova::vpnStateRaw(state);
    // Cancel does not run the callback at all, so an opener waiting for the PIN does not go on by
    // mistake.
    EXPECT_EQ(continued, 0);
    EXPECT_TRUE(onConnectionScreen());
  }
}

// The card has accepted the PIN, so a saver that returns false with a reason must not hold the
// user back: saving spares typing next time, while the callback is what carries the sign-in on.
TEST_F(AuthPages, PinPageFailureToSaveStillContinues) {
  int continued = 0;
  auto *page = present<PINVerificationViewController>(QStringLiteral("PINVerificationViewController"), {},
                                                      [&](const QVariant &) { ++continued; });
  ASSERT_TRUE(page);
  StandInCard card;
  page->setCardVerifier(card.verifier());
  page->setPinSaver([](const std::string &, const QByteArray &, QString *why) {
    *why = QStringLiteral("store locked");
    return false;
  });
  QTest::keyClicks(page->pinTextField(), "123456");
  QTest::mouseClick(page->confirmPIN(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return continued == 1; }, 5000));
}

TEST_F(AuthPages, SavedPinCheckDecidesWhetherThePageShows) {
  // One answer of the PIN step and what must follow: the continuation run at once, the PIN page
  // opened, or the blocked-card banner. In each row exactly one of the three flags is true.
  struct Case {
    PinStep step;
    bool proceeds;
    bool pageShown;
    bool banner;
  };
  const Case cases[] = {{PinStep::notNeeded, true, false, false},
                        {PinStep::savedPin, true, false, false},
                        {PinStep::askForPin, false, true, false},
                        {PinStep::cardBlocked, false, false, true}};
  for (const Case &c : cases) {
    actions.pinStep = c.step;
    fx->host.calls.clear();
    int proceeded = 0;
    // Runs from the page on top, with the chosen certificate's row as the input. The continuation
    // counts its calls, so running it twice fails as well as not running it.
    runSavedPinCheck(*fx->window->topViewController(), actions,
                     {{"certificateRef", QByteArray("C")}, {"subjectSummary", "Bob"}}, [&] { ++proceeded; });
    settle();
    const auto *top = fx->window->topViewController();
    EXPECT_EQ(proceeded, c.proceeds ? 1 : 0) << int(c.step);
    EXPECT_EQ(top->pageClassName() == "PINVerificationViewController", c.pageShown) << int(c.step);
    EXPECT_EQ(fx->host.calls.contains("banner 1 Smart card blocked"), c.banner) << int(c.step);
    if (c.pageShown) {
      // The certificate's "subjectSummary" travels to the PIN page as the common name, which tells
      // the user whose PIN is wanted.
      EXPECT_EQ(top->inputAttributes().value(pages::keyCertCommonName).toString(), "Bob");
      // Clears the PIN page away before the next case. Left open, it would still be on top for
      // cardBlocked, where no PIN page may show.
      fx->host.dismissViewControllerWithAnimation(Transition::FromTop);
      settle();
    }
  }
}

// ---------------- the extended-authentication page

QVariantList certificateRows() {
  // Two rows in the form the certificate source delivers. The references differ, so a test can
  // tell from "A" or "B" which row was handed on.
  return {QVariantMap{{"certificateRef", QByteArray("A")}, {"CertificateInfoSubjectCommonName", "alice"},
                      {"subjectSummary", "alice"}},
          QVariantMap{{"certificateRef", QByteArray("B")}, {"CertificateInfoSubjectCommonName", "bob"},
                      {"subjectSummary", "bob"}}};
}

// With a prompt message in the input the page waits for the user even though the VPN is
// Connecting. The same state without a message makes the page busy, as the test on the VPN states
// shows.
TEST_F(AuthPages, XAuthCredentialsWithTheGatewaysPrompt) {
  fx->host.vpnStatus = kova::VpnState::Connecting;
  auto *page = present<XAuthViewController>(QStringLiteral("XAuthViewController"),
                                            {{keyInputAttributeXauthType, 1},
                                             {keyInputAttributeUsername, "alice"},
                                             {keyInputAttributeXAuthMessage, "Enter your\npasscode"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->xauthTypeParentView()->currentWidget(), page->xauthPasswordView());
  // The gateway's line break is turned into a blank, so a two-line prompt fits the one-line label.
  EXPECT_EQ(page->decorativeSectionLabel()->text(), "Enter your passcode");
  EXPECT_EQ(page->decorativeHeadingLabel()->text(), "Create VPN Connection");
  EXPECT_EQ(page->xauthUsernameTF()->text(), "alice");
  // Connecting, but the prompt waits for the user: usable.
  EXPECT_TRUE(page->xauthPasswordTF()->isEnabled());
  EXPECT_TRUE(page->connectVPNButton()->isEnabled());
  EXPECT_FALSE(page->waitActivity()->isActive());

  // The user name came with the input, so the missing password is the first thing the page
  // complains about, and nothing is sent.
  QTest::mouseClick(page->connectVPNButton(), Qt::LeftButton);
  EXPECT_TRUE(bannerText().contains("Enter the password"));
  EXPECT_TRUE(actions.calls.isEmpty());
  QTest::keyClicks(page->xauthPasswordTF(), "s3cret");
  QTest::keyClick(page->xauthPasswordTF(), Qt::Key_Return);
  // The whole log is compared, so the refused click before it and the Return here must together
  // give one request.
  EXPECT_EQ(actions.calls, QStringList{"credentials alice s3cret"});
  EXPECT_FALSE(page->isXauthFromCallBack());
  settle();
  EXPECT_TRUE(onConnectionScreen());
}

// The gateway's prompt opens where typing starts: the user name when it is missing, else the
// password.
TEST_F(AuthPages, XAuthFocusesTheFirstEmptyField) {
  fx->host.vpnStatus = kova::VpnState::Connecting;
  fx->window->showMainWindow();
  // The window has to be visible before the page opens, as the focus the page gives is what this
  // test reads.
  KOVA_WAIT_TRUE(fx->window->window()->isVisible(), 3000);
  for (const char *user : {"", "alice"}) {
    SCOPED_TRACE(user);
    auto *page = present<XAuthViewController>(QStringLiteral("XAuthViewController"),
                                              {{keyInputAttributeXauthType, 1},
                                               {keyInputAttributeUsername, user},
                                               {keyInputAttributeXAuthMessage, "Enter your passcode"}});
    ASSERT_TRUE(page);
    settle();
    // An empty string's first character is zero, so "" expects the user name field and "alice" the
    // password field. The cast gives both branches the common type QWidget pointer.
    QWidget *expected = *user ? static_cast<QWidget *>(page->xauthPasswordTF()) : page->xauthUsernameTF();
    // Asks the window which child holds its focus, which works even when the offscreen window is
    // not the active one.
    EXPECT_EQ(page->window()->focusWidget(), expected);
    // Removes the page so that the second round opens it anew and its focus is chosen again for
    // the other input.
    fx->host.dismissViewControllerWithAnimation(Transition::None);
    settle();
  }
}

TEST_F(AuthPages, XAuthFollowsTheVpnStateAndNeverStaysBusy) {
  fx->host.vpnStatus = kova::VpnState::Connecting;
  // No prompt message is passed, so the Connecting state alone decides what the page shows.
  auto *page = present<XAuthViewController>(QStringLiteral("XAuthViewController"), {{keyInputAttributeXauthType, 1}});
  ASSERT_TRUE(page);
  // Connecting without a prompt: the spinner, nothing to type.
  EXPECT_TRUE(page->waitActivity()->isActive());
  EXPECT_EQ(page->waitActivity()->statusLabel()->text(), "Connecting... please wait");
  EXPECT_FALSE(page->xauthUsernameTF()->isEnabled());
  EXPECT_FALSE(page->connectVPNButton()->isEnabled());
  // The attempt failed: usable again.
  fx->host.vpnStatus = kova::VpnState::Disconnected;
  refresh();
  EXPECT_FALSE(page->waitActivity()->isActive());
  EXPECT_TRUE(page->xauthUsernameTF()->isEnabled());
  EXPECT_TRUE(page->connectVPNButton()->isEnabled());
  fx->host.vpnStatus = kova::VpnState::Disconnecting;
  // The same spinner serves both directions; what changes with the state is the text beside it.
  refresh();
  EXPECT_EQ(page->waitActivity()->statusLabel()->text(), "Disconnecting... please wait");
  // Empty user name: shaken, the message, nothing sent.
  fx->host.vpnStatus = kova::VpnState::Invalid;
  refresh();
  // The page was busy a moment ago; that this click gets as far as checking the user name shows
  // that Invalid makes the button usable again.
  QTest::mouseClick(page->connectVPNButton(), Qt::LeftButton);
  EXPECT_TRUE(bannerText().contains("Enter the username"));
  EXPECT_TRUE(actions.calls.isEmpty());
  // Connected: the connection screen is pushed.
  fx->host.vpnStatus = kova::VpnState::Connected;
  // The update itself makes the page leave when it sees Connected; no click is involved, and
  // settle() waits for the slide that follows.
  refresh();
  settle();
  EXPECT_TRUE(onConnectionScreen());
}

// The same page object is presented again and again while on top. Input for the same mode leaves
// typed text alone, a user name in the input replaces the typed one, and another mode builds a
// fresh area.
TEST_F(AuthPages, XAuthNewInputRebuildsTheAreaOnlyForAnotherMode) {
  // The factory hands out the same page object that presenting shows later, so a page can be
  // fetched and prepared in advance.
  fx->factory->viewcontrollerOfType("XAuthViewController");
  auto *page = present<XAuthViewController>(QStringLiteral("XAuthViewController"), {{keyInputAttributeXauthType, 1}});
  ASSERT_TRUE(page);
  // Set before the switch to certificates further down, so that the list loads these rows when it
  // is built.
  page->setCertificateSource([](const QString &) { return certificateRows(); });
  QTest::keyClicks(page->xauthUsernameTF(), "carol");
  QTest::keyClicks(page->xauthPasswordTF(), "pw");
  present<XAuthViewController>(QStringLiteral("XAuthViewController"), {{keyInputAttributeXauthType, 1}});
  EXPECT_EQ(page->xauthUsernameTF()->text(), "carol");
  EXPECT_EQ(page->xauthPasswordTF()->text(), "pw");
  // The input names a user, which wins over the typed "carol"; in the presentation before it no
  // user was given and "carol" stayed.
  present<XAuthViewController>(QStringLiteral("XAuthViewController"),
                               {{keyInputAttributeXauthType, 1}, {keyInputAttributeUsername, "dave"}});
  EXPECT_EQ(page->xauthUsernameTF()->text(), "dave");
  present<XAuthViewController>(QStringLiteral("XAuthViewController"), {{keyInputAttributeXauthType, 2}});
  EXPECT_EQ(page->xauthTypeParentView()->currentWidget(), page->xauthCertificateView());
  // Loading has to end before the mode is switched back, so that no late answer arrives for a list
  // that is gone.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->loading(); }, 5000));
  present<XAuthViewController>(QStringLiteral("XAuthViewController"), {{keyInputAttributeXauthType, 1}});
  EXPECT_EQ(page->xauthTypeParentView()->currentWidget(), page->xauthPasswordView());
  // The "pw" typed at the start is gone after the trip through mode 2: a rebuilt area starts
  // without the old password.
  EXPECT_TRUE(page->xauthPasswordTF()->text().isEmpty());
}

TEST_F(AuthPages, XAuthCertificateOnTheConnectionRoad) {
  // The page is fetched before it is presented, because presenting mode 2 starts the loading and
  // the source must be known by then.
  auto *page = qobject_cast<XAuthViewController *>(fx->factory->viewcontrollerOfType("XAuthViewController"));
  ASSERT_TRUE(page);
  page->setCertificateSource([](const QString &) { return certificateRows(); });
  actions.pinStep = PinStep::savedPin;
  // This input asks for the PIN step before the certificate is used. There is no "screenName", so
  // the choice goes to the authentication actions and not back to an opener.
  present<XAuthViewController>(QStringLiteral("XAuthViewController"),
                               {{keyInputAttributeXauthType, 2}, {keyInputAttributeShowPinUIIfRequired, true}});
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->loading(); }, 5000));
  settle();
  EXPECT_EQ(page->tableView()->rowCount(), 2);
  EXPECT_EQ(page->decorativeSectionLabel()->text(), "Select a certificate");
  // Nothing configured: no row chosen, Proceed waits for a click.
  EXPECT_FALSE(page->connectVPNButton()->isEnabled());
  // Row 1 is the certificate with reference "B", the one the log must name below.
  QTest::mouseClick(page->tableView()->cellAt(1), Qt::LeftButton);
  EXPECT_TRUE(page->connectVPNButton()->isEnabled());
  NavigationItemRef add = page->rightNavigationItemInfo();
  ASSERT_TRUE(add);
  EXPECT_EQ(add->title, "K");
  QTest::mouseClick(page->connectVPNButton(), Qt::LeftButton);
  // The comparison fixes the order: the PIN step is asked first, and the certificate is handed
  // over after savedPin has let it through.
  EXPECT_EQ(actions.calls, (QStringList{"pinStep", "certificate B"}));
  EXPECT_EQ(fx->window->topViewController(), page); // stays and follows the state
  // A blocked card: nothing sent.
  actions.calls.clear();
  actions.pinStep = PinStep::cardBlocked;
  QTest::mouseClick(page->connectVPNButton(), Qt::LeftButton);
  // The row is still chosen and the PIN step still asked, but the certificate must not follow it.
  EXPECT_EQ(actions.calls, QStringList{"pinStep"});
  EXPECT_TRUE(fx->host.calls.contains("banner 1 Smart card blocked"));
  // Cancel while connecting stops the attempt.
  fx->host.vpnStatus = kova::VpnState::Connecting;
  actions.calls.clear();
  QTest::mouseClick(page->cancelButton(), Qt::LeftButton);
  // Accepted certificates are forgotten before the attempt is stopped, and the comparison holds
  // the two calls to that order.
  EXPECT_EQ(actions.calls, (QStringList{"clearAcceptedCertifcates", "stopVPNConnection"}));
}

// With "screenName" set to "serverAuthentication" the page works for an opener: the choice returns
// through the callback, and the authentication actions are left out, the PIN step among them.
TEST_F(AuthPages, XAuthCertificateOnTheGatewaySetupRoad) {
  auto *page = qobject_cast<XAuthViewController *>(fx->factory->viewcontrollerOfType("XAuthViewController"));
  ASSERT_TRUE(page);
  page->setCertificateSource([](const QString &) { return certificateRows(); });
  QVariantList results;
  const QVariantMap input{{keyInputAttributeXauthType, 2},
                          {"screenName", "serverAuthentication"},
                          {"addressName", "vpn-gateway-0123456789.example.org"}};
  present<XAuthViewController>(QStringLiteral("XAuthViewController"), input,
                               [&](const QVariant &r) { results.push_back(r); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->loading(); }, 5000));
  settle();
  // The host reports Disconnected here; the page counts as connecting because of the road it was
  // opened on.
  EXPECT_TRUE(page->isConnectingToVPN());
  // The connection road offers an item on the right of the bar; this road must not.
  EXPECT_FALSE(page->rightNavigationItemInfo());
  EXPECT_EQ(page->decorativeHeadingLabel()->text(), "Connecting to: vpn-gateway-0123456789....");
  // The 34-character address is cut to its first 23, the last of them its own dot, and three dots
  // follow: 15 for "Connecting to: " plus 23 plus 3 makes 41.
  EXPECT_EQ(page->decorativeHeadingLabel()->text().size(), 41);
  QTest::mouseClick(page->tableView()->cellAt(0), Qt::LeftButton);
  QTest::mouseClick(page->connectVPNButton(), Qt::LeftButton);
  settle();
  ASSERT_EQ(results.size(), 1);
  // The opener receives the row as a map, so it finds the certificate under the same key the
  // source used.
  EXPECT_EQ(results[0].toMap().value("certificateRef").toByteArray(), QByteArray("A"));
  EXPECT_TRUE(actions.calls.isEmpty());

  present<XAuthViewController>(QStringLiteral("XAuthViewController"), input,
                               [&](const QVariant &r) { results.push_back(r); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->loading(); }, 5000));
  QTest::mouseClick(page->cancelButton(), Qt::LeftButton);
  settle();
  // Cancel also calls back, with an invalid value. The opener thus learns that the choice is over
  // and tells the two endings apart by isValid().
  ASSERT_EQ(results.size(), 2);
  EXPECT_FALSE(results[1].isValid());
}

TEST_F(AuthPages, XAuthEmptyCertificateListShowsTheErrorAndKeepsProceedOff) {
  auto *page = qobject_cast<XAuthViewController *>(fx->factory->viewcontrollerOfType("XAuthViewController"));
  ASSERT_TRUE(page);
  // An empty list is a normal answer of the source, not a failure to load, so loading must still
  // come to its end.
  page->setCertificateSource([](const QString &) { return QVariantList(); });
  present<XAuthViewController>(QStringLiteral("XAuthViewController"), {{keyInputAttributeXauthType, 2}});
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->loading(); }, 5000));
  EXPECT_TRUE(fx->host.calls.contains("banner 1 No certificate found in keychain"));
  // Without a row there is nothing to send, so Proceed has to stay off even though loading is
  // over.
  EXPECT_FALSE(page->connectVPNButton()->isEnabled());
  EXPECT_FALSE(activityOverlayOf(page)) << "the busy overlay stayed after loading";
}

// ---------------- the lists

TEST_F(AuthPages, BasicListChoosesOnACopyAndSaveHandsItBack) {
  auto stored = makeProfile();
  // "guest" is the default, which is why row 1 must be chosen when the list opens.
  stored->setDefaultAuthProfile(stored->authProfiles().at(1));
  QVariantList results;
  // A pushed page returns its result through this object's callback; the same object is used for
  // both openings, so results collects the answers of both.
  auto config = std::make_shared<ViewConfigurationInfo>();
  config->title = QStringLiteral("Auth Profiles");
  config->callback = [&](const QVariant &r) { results.push_back(r); };
  // The list writes each click into the profile it is given. Giving it a copy keeps the stored
  // profile untouched until the opener takes the result.
  auto copy = std::make_shared<KovaProfile>(*stored);
  auto *page = push<BasicAuthenticationListViewController>(
      QStringLiteral("BasicAuthenticationListViewController"),
      {{keyInputAttributeKovaProfile, QVariant::fromValue(copy)}, {keyInputAttributeViewConfigurationInfo, QVariant::fromValue(config)}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->tableView()->selectedRow(), 1);
  EXPECT_EQ(page->tableView()->accessibleName(), "AuthProfiles List");
  QTest::mouseClick(page->tableView()->cellAt(0), Qt::LeftButton);
  // The click has already changed the copy before Save, while the stored default is still "guest".
  EXPECT_EQ(copy->defaultAuthProfile()->name, "staff");
  EXPECT_EQ(stored->defaultAuthProfile()->name, "guest");
  NavigationItemRef save = page->rightNavigationItemInfo();
  ASSERT_TRUE(save);
  EXPECT_TRUE(save->bEnabled);
  EXPECT_EQ(save->toolTip, "Save authentication profile");
  QTest::mouseClick(fx->window->navRightItem(), Qt::LeftButton);
  settle();
  ASSERT_EQ(results.size(), 1);
  EXPECT_EQ(results[0].value<AuthProfile>().name, "staff");

  // Cancel: nothing handed back.
  copy = std::make_shared<KovaProfile>(*stored);
  // A fresh copy is needed here, as the first one now has "staff" as its default.
  page = push<BasicAuthenticationListViewController>(
      QStringLiteral("BasicAuthenticationListViewController"),
      {{keyInputAttributeKovaProfile, QVariant::fromValue(copy)}, {keyInputAttributeViewConfigurationInfo, QVariant::fromValue(config)}});
  QTest::mouseClick(page->tableView()->cellAt(2), Qt::LeftButton);
  QTest::mouseClick(fx->window->navLeftItem(), Qt::LeftButton);
  settle();
  // Still one result, the one from Save: leaving by the left item does not run the callback,
  // although a row was clicked.
  EXPECT_EQ(results.size(), 1);
  EXPECT_EQ(stored->defaultAuthProfile()->name, "guest");

  // Connected: Save refused with its reason.
  fx->host.vpnStatus = kova::VpnState::Connected;
  // The item is fetched again because its enabled state and its tip depend on the VPN state at the
  // time of asking.
  save = page->rightNavigationItemInfo();
  EXPECT_FALSE(save->bEnabled);
  EXPECT_EQ(save->toolTip, "Disconnect VPN to change authentication profile");
}

TEST_F(AuthPages, AuthenticationProfileCells) {
  auto profile = makeProfile();
  AuthenticationProfileCellView cell(fx->look);
  struct Case {
    int row;
    const char *name;
    const char *description;
  } cases[] = {{0, "staff", "Description: Staff sign-in"}, {1, "guest", "Description: None"}, {2, "lab", "Description: None"}};
  for (const Case &c : cases) {
    // The whole profile goes in and the row picks the entry, the way a table fills its cells.
    cell.updateCellview(QVariant::fromValue(profile), c.row);
    EXPECT_EQ(cell.nameLabel()->text(), c.name);
    EXPECT_EQ(cell.descriptionLabel()->text(), c.description);
  }
  // Past the end, or no profile: the cell keeps its texts.
  cell.updateCellview(QVariant::fromValue(profile), 3);
  // A null profile is reported through the programming-error handler and leaves the cell as it
  // was; the row past the end is row 3 of rows 0 to 2.
  cell.updateCellview(QVariant::fromValue(kova::profile::KovaProfilePtr()), 0);
  // "lab" is what the last round of the loop left, so neither of the two bad updates touched the
  // label.
  EXPECT_EQ(cell.nameLabel()->text(), "lab");
  EXPECT_TRUE(programmingErrors.contains("NULL kova profile"));

  ControllerTableCellView gateway(fx->look);
  gateway.updateCellview(QVariant::fromValue(profile), 1);
  EXPECT_EQ(gateway.addressLabel()->text(), "192.0.2.2");
  EXPECT_EQ(gateway.descriptionLabel()->text(), "192.0.2.2"); // an empty description became the address
  gateway.updateCellview(QVariant::fromValue(profile), 0);
  EXPECT_EQ(gateway.descriptionLabel()->text(), "Main");
}

TEST_F(AuthPages, IkeListOneClickChoosesAndConnects) {
  auto profile = makeProfile();
  // The list gets the profile itself and not a copy, so a click changes the caller's default at
  // once. With no default set, Proceed starts off.
  auto *page = present<IKEAuthenticationListViewController>(
      QStringLiteral("IKEAuthenticationListViewController"), {{keyInputAttributeKovaProfile, QVariant::fromValue(profile)}});
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->connectVPNButton()->isEnabled());
  ASSERT_TRUE(page->tableView()->headerView());
  EXPECT_EQ(page->tableView()->headerView()->text(), "alice");
  QTest::mouseClick(page->tableView()->cellAt(2), Qt::LeftButton);
  EXPECT_EQ(profile->defaultAuthProfile()->name, "lab");
  settle();
  EXPECT_TRUE(actions.calls.isEmpty());
  // The scheduler moves when the test tells it to. At 599 nothing may have been sent, and one step
  // later, at 600, the connection is asked for; the delay leaves the chosen row visible for a
  // moment.
  fx->scheduler.advance(599);
  EXPECT_TRUE(actions.calls.isEmpty());
  fx->scheduler.advance(1);
  EXPECT_EQ(actions.calls, QStringList{"defaultAuthProfile lab"});

  // Cancel discards the downloaded profile.
  actions.calls.clear();
  page = present<IKEAuthenticationListViewController>(
      QStringLiteral("IKEAuthenticationListViewController"), {{keyInputAttributeKovaProfile, QVariant::fromValue(profile)}});
  // The earlier click left "lab" as the profile's default, so the list opens with a row chosen and
  // Proceed on.
  EXPECT_TRUE(page->connectVPNButton()->isEnabled());
  QTest::mouseClick(page->cancelButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(actions.calls, QStringList{"profileDeleted"});
  EXPECT_TRUE(onConnectionScreen());
}

TEST_F(AuthPages, WebListHandsBackTheClickedProfileOrNothing) {
  // Carries authentication profiles alone, without gateways or attributes, so the list must not
  // depend on either.
  auto wrapper = std::make_shared<KovaProfile>(QList<Controller>{}, makeProfile()->authProfiles(), QVariantMap{});
  QVariantList results;
  const QVariantMap input{{keyInputAttributeKovaProfile, QVariant::fromValue(wrapper)},
                          {"addressName", "gateway-0123456789-abcdefghij.org"}};
  auto *page = present<WebAuthenticationListViewController>(QStringLiteral("WebAuthenticationListViewController"), input,
                                                            [&](const QVariant &r) { results.push_back(r); });
  ASSERT_TRUE(page);
  // The 33-character address is cut by the same rule as on the certificate page: its first 23
  // characters and three dots.
  EXPECT_EQ(page->headingLabel()->text(), "Connecting to: gateway-0123456789-abcd...");
  EXPECT_EQ(page->tableView()->selectedRow(), kNotFound);
  QTest::mouseClick(page->tableView()->cellAt(1), Qt::LeftButton);
  settle();
  // One click on a row both chooses and closes; there is no Save to press.
  ASSERT_EQ(results.size(), 1);
  EXPECT_EQ(results[0].value<AuthProfile>().name, "guest");
  // The choice travels in the result and is not written into the wrapper, which is why the second
  // opening again has no row chosen.
  EXPECT_FALSE(wrapper->defaultAuthProfile());

  page = present<WebAuthenticationListViewController>(QStringLiteral("WebAuthenticationListViewController"), input,
                                                      [&](const QVariant &r) { results.push_back(r); });
  EXPECT_EQ(page->tableView()->selectedRow(), kNotFound);
  QTest::mouseClick(fx->window->navLeftItem(), Qt::LeftButton);
  settle();
  ASSERT_EQ(results.size(), 2);
  // Leaving by the left item still calls back, with an invalid value, unlike the basic list, which
  // stays silent.
  EXPECT_FALSE(results[1].isValid());
}

TEST_F(AuthPages, GatewayListSelectionAndSave) {
  auto profile = makeProfile();
  // The default gateway is not among the profile's two, so no row can match it and the list opens
  // with none chosen.
  profile->setDefaultController(Controller(QStringLiteral("198.51.100.9"), QString(), QStringLiteral("gone")));
  QVariantList results;
  auto config = std::make_shared<ViewConfigurationInfo>();
  config->callback = [&](const QVariant &r) { results.push_back(r); };
  const QVariantMap input{{keyInputAttributeKovaProfile, QVariant::fromValue(profile)},
                          {keyInputAttributeViewConfigurationInfo, QVariant::fromValue(config)}};
  auto *page = push<ControllersViewController>(QStringLiteral("ControllersViewController"), input);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->tableView()->selectedRow(), kNotFound);
  QTest::mouseClick(fx->window->navRightItem(), Qt::LeftButton);
  settle();
  ASSERT_EQ(results.size(), 1);
  // Save without a chosen row calls back with an invalid value, so the opener must test the result
  // before it takes a gateway from it.
  EXPECT_FALSE(results[0].isValid());

  profile->setDefaultController(profile->controllers().at(1));
  page = push<ControllersViewController>(QStringLiteral("ControllersViewController"), input);
  EXPECT_EQ(page->tableView()->selectedRow(), 1);
  QTest::mouseClick(page->tableView()->cellAt(0), Qt::LeftButton);
  EXPECT_EQ(page->rightNavigationItemInfo()->toolTip, "Changes VPN server");
  QTest::mouseClick(fx->window->navRightItem(), Qt::LeftButton);
  settle();
  ASSERT_EQ(results.size(), 2);
  // The click moved the choice from row 1 to row 0, and Save returns that gateway as a whole.
  EXPECT_EQ(results[1].value<Controller>().address, "192.0.2.1");
}

// ---------------- the profile summary cell

TEST_F(AuthPages, ProfileSummaryCellStoresOnlyAChangedChoice) {
  auto profile = makeProfile();
  // Both defaults are set, so the cell has values to show and a later Save of the same gateway
  // counts as no change.
  profile->setDefaultController(profile->controllers().at(0));
  profile->setDefaultAuthProfile(profile->authProfiles().at(0));
  // The cell stands outside the window but opens its lists through the same host, so they appear
  // in the fixture's window.
  VPNProfileInfoTableCellView cell(fx->look, fx->host, actions, &fx->announcer);
  cell.updateCellview(QVariant::fromValue(profile), 0);
  // Rows count from 0 and the number shown from 1.
  EXPECT_EQ(cell.profileNumberLabel()->text(), "1");
  EXPECT_EQ(cell.userNameLabel()->text(), "alice");
  // Despite its name, this label shows the profile's name when there is one.
  EXPECT_EQ(cell.controllerIPLabel()->text(), "Lab");
  EXPECT_EQ(cell.profileDownloadDateLabel()->text(), "Download date unavailable");
  EXPECT_EQ(cell.authenticationTypeLabel()->text(), "Authentication Type : Unknown");
  // Password authentication: Server and Auth Profile only.
  ASSERT_EQ(cell.profileSettingTableView()->rowCount(), 2);
  auto *server = qobject_cast<TitleValueTableCellView *>(cell.profileSettingTableView()->cellAt(0));
  ASSERT_TRUE(server);
  EXPECT_EQ(server->valueLabel()->text(), "192.0.2.1");

  // The gateway list on a copy; Save with the same gateway: nothing stored, the confirmation shows.
  QTest::mouseClick(cell.profileSettingTableView()->cellAt(0), Qt::LeftButton);
  settle();
  auto *gateways = qobject_cast<ControllersViewController *>(fx->window->topViewController());
  ASSERT_TRUE(gateways);
  // The list works on a copy, so browsing it cannot alter the profile the cell shows.
  EXPECT_NE(gateways->kovaProfile(), profile);
  EXPECT_EQ(gateways->viewTitle(), "Servers");
  QTest::mouseClick(fx->window->navRightItem(), Qt::LeftButton);
  settle();
  EXPECT_TRUE(actions.calls.isEmpty());
  // The confirmation comes some time after the list has closed, so it is waited for through the
  // announcer, and the label is checked after that.
  ASSERT_TRUE(QTest::qWaitFor([&] { return fx->announcer.said.contains("configuration saved"); }, 2000));
  EXPECT_FALSE(cell.settingSavedStatusLabel()->isHidden());

  // Another gateway: stored on the real profile and the VPN prepared for it.
  QTest::mouseClick(cell.profileSettingTableView()->cellAt(0), Qt::LeftButton);
  settle();
  gateways = qobject_cast<ControllersViewController *>(fx->window->topViewController());
  ASSERT_TRUE(gateways);
  QTest::mouseClick(gateways->tableView()->cellAt(1), Qt::LeftButton);
  QTest::mouseClick(fx->window->navRightItem(), Qt::LeftButton);
  settle();
  // One entry for the two Saves: the unchanged gateway stored nothing, the changed one reported
  // once.
  EXPECT_EQ(actions.calls, QStringList{"defaultProfileChanged"});
  EXPECT_EQ(profile->defaultController()->external_ip(), "192.0.2.2");

  // The authentication-profile list, cancelled: nothing changes.
  actions.calls.clear();
  QTest::mouseClick(cell.profileSettingTableView()->cellAt(1), Qt::LeftButton);
  settle();
  auto *auths = qobject_cast<BasicAuthenticationListViewController *>(fx->window->topViewController());
  ASSERT_TRUE(auths);
  QTest::mouseClick(auths->tableView()->cellAt(2), Qt::LeftButton);
  // A row was clicked on the copy and then cancelled, so the real profile must still have "staff".
  QTest::mouseClick(fx->window->navLeftItem(), Qt::LeftButton);
  settle();
  EXPECT_TRUE(actions.calls.isEmpty());
  EXPECT_EQ(profile->defaultAuthProfile()->name, "staff");

  // A FIPS profile: its name, three blanks and the red mark.
  auto fips = std::make_shared<KovaProfile>(profile->controllers(), profile->authProfiles(),
                                            QVariantMap{{"name", "Lab"}, {"enablefips", "true"}});
  // The same cell is filled again for another profile, so the new texts have to replace the old
  // ones entirely.
  cell.updateCellview(QVariant::fromValue(fips), 1);
  EXPECT_EQ(cell.profileNumberLabel()->text(), "2");
  // The label holds rich text, where plain blanks would collapse into one, so the gap is written
  // as three non-breaking ones.
  EXPECT_TRUE(cell.controllerIPLabel()->text().contains("Lab</span>&nbsp;&nbsp;&nbsp;<span"));
  EXPECT_TRUE(cell.controllerIPLabel()->text().contains("(FIPS Enabled)"));
}

// ---------------- kit pieces

TEST_F(AuthPages, StatusActivityViewHeaderRotationAndRows) {
  StatusActivityView status(&fx->announcer);
  EXPECT_FALSE(status.isActive());
  status.startActivityWithStyle(10, QStringLiteral("Working"));
  EXPECT_TRUE(status.isActive());
  EXPECT_EQ(status.statusLabel()->text(), "Working");
  // The text is spoken as well as shown, for users who cannot see the spinner.
  EXPECT_EQ(fx->announcer.said.back(), "Working");
  status.stopActivity();
  EXPECT_FALSE(status.isActive());
  EXPECT_TRUE(status.statusLabel()->text().isEmpty());
  // Stopping removes the spinner, so its pointer must be fetched again after each start, as the
  // loop below does.
  EXPECT_EQ(status.spinner(), nullptr);
  // The style is the spinner's radius, and the whole spinner fits in the view.
  QWidget holder;
  holder.resize(360, 200);
  auto *laidOut = new StatusActivityView(&fx->announcer, &holder);
  auto *column = new QVBoxLayout(&holder);
  column->addWidget(laidOut);
  // The stretch takes the spare height, so the view gets no more than it asks for. Without it the
  // view could fill the 200 pixels and the check that the spinner fits would prove nothing.
  column->addStretch(1);
  holder.show();
  for (unsigned style : {5u, 10u, 20u}) {
    SCOPED_TRACE(style);
    laidOut->startActivityWithStyle(style, QStringLiteral("Fetching authentication servers..."));
    // Lets the layout apply the size the view asks for with the new radius before anything is
    // measured.
    QCoreApplication::processEvents();
    CircularSpinner *spinner = laidOut->spinner();
    ASSERT_NE(spinner, nullptr);
    EXPECT_EQ(spinner->radius(), style);
    // The arc is drawn about the spinner's centre, radius + half its thickness out.
    const qreal drawn = spinner->radius() + spinner->thickness() / 2;
    // Taken as a QRectF because the integer centre would be rounded, which could shift the arc by
    // half a pixel.
    const QPointF centre = QRectF(spinner->geometry()).center();
    // The square round the arc: with a radius of 20 and a thickness of 4 it would reach 22 from
    // the centre and be 44 wide.
    const QRectF arc(centre.x() - drawn, centre.y() - drawn, 2 * drawn, 2 * drawn);
    EXPECT_TRUE(QRectF(QPointF(0, 0), QSizeF(laidOut->size())).contains(arc))
        << arc.width() << " at " << arc.y() << " in " << laidOut->width() << "x" << laidOut->height();
    laidOut->stopActivity();
  }

  CustomActivityIndicator hosted(QRect(0, 0, 80, 80), 12, 3, 6, Qt::red);
  hosted.show();
  hosted.resize(200, 100);
  // The spinner must move with its host: it was built for 80 by 80 and now has to sit at the
  // integer centre of 200 by 100, which is (99, 49).
  EXPECT_EQ(hosted.spinner()->geometry().center(), QRect(0, 0, 200, 100).center());

  QWidget turning;
  turning.resize(40, 40);
  turning.show();
  startRotationAnimationWithDirection(&turning, 9);
  // An angle beyond 10 shows that the animation really runs; the wait leaves it 3 s.
  ASSERT_TRUE(QTest::qWaitFor([&] { return rotationAngleOf(&turning) > 10; }, 3000));
  stopRotationAnimation(&turning);
  // Stopping also turns the widget upright again and does not freeze it at the angle it had
  // reached.
  EXPECT_EQ(rotationAngleOf(&turning), 0);

  SingleCellSelectionTableView table;
  EXPECT_FALSE(table.headerView());
  table.decorateTableHeaderWithTitle(QStringLiteral("alice"), fontWithControlTextStyle(5), Qt::white, Qt::gray);
  EXPECT_EQ(table.headerView()->text(), "alice");
  table.setHeaderTitle(QString());
  // An empty title clears the text but keeps the header, which did not exist before it was
  // decorated.
  EXPECT_TRUE(table.headerView()->text().isEmpty());

  const TwoColumnRow row = TwoColumnRow::rowWithColumn1(QStringLiteral("Assigned IP"), QStringLiteral("10.0.0.2"));
  // Equality with a plain string looks at the first column, so a row can be found by its title.
  EXPECT_TRUE(row.isEqual(QStringLiteral("Assigned IP")));
  EXPECT_EQ(row.description(), "TwoColumnRow [Column1 = Assigned IP, Column2 = 10.0.0.2]");
  TwoColumnTableCellView cell(fx->look);
  // This cell takes the row object itself as its data, where the profile cells above take a whole
  // profile and pick the entry by index.
  cell.updateCellview(QVariant::fromValue(row), 0);
  EXPECT_EQ(cell.column2Label()->text(), "10.0.0.2");
}

} // namespace
