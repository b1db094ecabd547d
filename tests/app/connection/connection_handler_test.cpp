// The connect decision without a widget: a table of what a press finds (profile, tunnel state,
// network detection, certificate and its saved PIN) to the step taken and the calls made; a press
// held during detection, carried out or dropped when the state changes; the PIN page's answer.
#include "app/connection/connection_handler.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace kova::app::test {
namespace {

using certificates::SavedPinCheck;

struct Recorder {
  QStringList calls;
  SavedPinCheck pin = SavedPinCheck::notNeeded;
  int pinReads = 0;
  ConnectionHandler handler{{
      [this](const profile::KovaProfilePtr &p) { calls << (p ? QStringLiteral("start profile") : QStringLiteral("start")); },
      [this] { calls << QStringLiteral("stop"); },
      [this] { calls << QStringLiteral("refreshFile"); },
      [this](const QByteArray &der) {
        ++pinReads;
        calls << QStringLiteral("readPin ") + QString::fromLatin1(der);
        return pin;
      },
  }};
};

ConnectPress pressOf(VpnState state, bool usable = true, bool detecting = false, const char *certificate = "") {
  ConnectPress p;
  p.profileUsable = usable;
  p.state = state;
  p.detectingNetwork = detecting;
  p.certificate = QByteArray(certificate);
  return p;
}

TEST(ConnectionHandler, EachPressTakesItsStep) {
  const struct {
    const char *name;
    ConnectPress press;
    SavedPinCheck pin;
    ConnectStep step;
    QStringList calls;
  } cases[] = {
      {"no usable profile opens the onboarding", pressOf(VpnState::Disconnected, false), SavedPinCheck::notNeeded,
       ConnectStep::downloadProfile, {}},
      {"no usable profile, even while detecting", pressOf(VpnState::Disconnected, false, true),
       SavedPinCheck::notNeeded, ConnectStep::downloadProfile, {}},
      {"invalid connects", pressOf(VpnState::Invalid), SavedPinCheck::notNeeded, ConnectStep::connect,
       {"refreshFile", "start"}},
      {"disconnected connects", pressOf(VpnState::Disconnected), SavedPinCheck::notNeeded, ConnectStep::connect,
       {"refreshFile", "start"}},
      {"detection holds the press", pressOf(VpnState::Disconnected, true, true), SavedPinCheck::askForPin,
       ConnectStep::hold, {}},
      {"connecting is cancelled", pressOf(VpnState::Connecting), SavedPinCheck::notNeeded, ConnectStep::stop, {"stop"}},
      {"connected disconnects", pressOf(VpnState::Connected, true, false, "card"), SavedPinCheck::askForPin,
       ConnectStep::stop, {"stop"}},
      {"disconnecting takes no press", pressOf(VpnState::Disconnecting), SavedPinCheck::notNeeded, ConnectStep::none,
       {}},
      {"a certificate that is not a card's connects", pressOf(VpnState::Disconnected, true, false, "der"),
       SavedPinCheck::notNeeded, ConnectStep::connect, {"readPin der", "refreshFile", "start"}},
      {"a card with its saved PIN connects", pressOf(VpnState::Disconnected, true, false, "card"),
       SavedPinCheck::savedPin, ConnectStep::connect, {"readPin card", "refreshFile", "start"}},
      {"a card without a saved PIN asks for it", pressOf(VpnState::Disconnected, true, false, "card"),
       SavedPinCheck::askForPin, ConnectStep::askForPin, {"readPin card", "refreshFile"}},
      {"a blocked card connects, for the policy to refuse by name", pressOf(VpnState::Disconnected, true, false, "card"),
       SavedPinCheck::cardBlocked, ConnectStep::connect, {"readPin card", "refreshFile", "start"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.pin = c.pin;
    const ConnectStep step = r.handler.press(c.press, nullptr);
    EXPECT_STREQ(connectStepName(step), connectStepName(c.step));
    EXPECT_EQ(r.calls, c.calls);
    EXPECT_EQ(r.handler.isHolding(), c.step == ConnectStep::hold);
    // The decision alone says the same, and asks the PIN only where the table reads it.
    int asked = 0;
    EXPECT_EQ(ConnectionHandler::decide(c.press, [&] { ++asked; return c.pin; }), c.step);
    EXPECT_EQ(asked, r.pinReads);
  }
}

// A press held while the network is detected is carried out once detection has ended and the
// tunnel is still down, with the certificate's PIN step then; a tunnel the network's trust
// started meanwhile, or a profile gone, drops it.
TEST(ConnectionHandler, AHeldPressIsCarriedOutOnceDetectionEndsOrDropped) {
  const struct {
    const char *name;
    ConnectPress after;
    SavedPinCheck pin;
    ConnectStep step;
    QStringList calls;
  } cases[] = {
      {"still down: connects", pressOf(VpnState::Disconnected), SavedPinCheck::notNeeded, ConnectStep::connect,
       {"refreshFile", "start"}},
      {"still down, a card without its PIN: asks", pressOf(VpnState::Disconnected, true, false, "card"),
       SavedPinCheck::askForPin, ConnectStep::askForPin, {"readPin card", "refreshFile"}},
      {"the trusted-network policy connected meanwhile", pressOf(VpnState::Connecting), SavedPinCheck::notNeeded,
       ConnectStep::none, {}},
      {"connected meanwhile", pressOf(VpnState::Connected), SavedPinCheck::notNeeded, ConnectStep::none, {}},
      {"the profile went", pressOf(VpnState::Disconnected, false), SavedPinCheck::notNeeded, ConnectStep::none, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.pin = c.pin;
    ASSERT_EQ(r.handler.press(pressOf(VpnState::Disconnected, true, true), nullptr), ConnectStep::hold);
    // Still detecting: still held, nothing done.
    EXPECT_EQ(r.handler.stateChanged(pressOf(VpnState::Disconnected, true, true), nullptr), ConnectStep::none);
    EXPECT_TRUE(r.handler.isHolding());
    EXPECT_TRUE(r.calls.isEmpty());
    EXPECT_EQ(r.handler.stateChanged(c.after, nullptr), c.step);
    EXPECT_EQ(r.calls, c.calls);
    EXPECT_FALSE(r.handler.isHolding());
    // Carried out or dropped once only.
    const QStringList before = r.calls;
    EXPECT_EQ(r.handler.stateChanged(c.after, nullptr), ConnectStep::none);
    EXPECT_EQ(r.calls, before);
  }
  Recorder idle;
  EXPECT_EQ(idle.handler.stateChanged(pressOf(VpnState::Disconnected), nullptr), ConnectStep::none);
  EXPECT_TRUE(idle.calls.isEmpty());
}

// Only the PIN page's verified answer starts the connection, with the press's profile, once; a
// later press forgets a PIN step left unanswered (the page was cancelled).
TEST(ConnectionHandler, OnlyAVerifiedPinStartsTheConnectionOfThePressThatAsked) {
  Recorder r;
  r.pin = SavedPinCheck::askForPin;
  auto profile = std::make_shared<profile::KovaProfile>();
  ASSERT_EQ(r.handler.press(pressOf(VpnState::Disconnected, true, false, "card"), profile), ConnectStep::askForPin);
  r.handler.pinVerified();
  EXPECT_EQ(r.calls, (QStringList{"readPin card", "refreshFile", "start profile"}));
  r.handler.pinVerified(); // a second answer starts nothing
  EXPECT_EQ(r.calls.size(), 3);

  r.calls.clear();
  ASSERT_EQ(r.handler.press(pressOf(VpnState::Disconnected, true, false, "card"), profile), ConnectStep::askForPin);
  // Cancelled; the next press is a disconnect of a tunnel started otherwise.
  EXPECT_EQ(r.handler.press(pressOf(VpnState::Connected), nullptr), ConnectStep::stop);
  r.handler.pinVerified();
  EXPECT_EQ(r.calls, (QStringList{"readPin card", "refreshFile", "stop"}));
}

// The one saved-PIN reading: no certificate asks nothing of the card.
TEST(ConnectionHandler, TheSavedPinReadingAsksTheCardOnlyForACertificate) {
  Recorder r;
  r.pin = SavedPinCheck::savedPin;
  EXPECT_EQ(r.handler.savedPin(QByteArray()), SavedPinCheck::notNeeded);
  EXPECT_EQ(r.pinReads, 0);
  EXPECT_EQ(r.handler.savedPin("card"), SavedPinCheck::savedPin);
  EXPECT_EQ(r.pinReads, 1);
  ConnectionHandler unset{{}};
  EXPECT_EQ(unset.savedPin("card"), SavedPinCheck::notNeeded);
}

} // namespace
} // namespace kova::app::test
