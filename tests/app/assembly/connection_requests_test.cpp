// The manager as the connection screen's and the tray's requests: each request reaches the real
// manager's call (its services and navigator recording), and what the manager does not offer
// answers "no".
#include "profile/gateway/url_session_manager.h"
#include "app/manager/manager_fixture.h"
#include "assembly/app/manager_connection_requests.h"

#include <functional>

namespace kova::app::test {
namespace {

// Drives one ManagerConnectionRequests against the manager, profile store and connection handler
// of the fixture. SetUp starts the application with a stored default profile, then wires the
// handler back to the same manager, so direct requests and handler presses end in the same place.
// Requests that cause an action are checked through the journal, which seenDuring clears, fills
// and returns; requests that change state are checked on the manager, its state object and the
// shared certificate session. The fixture's vpnStatus has to be set before a request, because the
// outcome can depend on it.
class ConnectionRequestsTest : public ManagerTest {
protected:
  // The order matters: the base fixture comes first, the default profile is stored before startup
  // runs, and the requests object comes last because it is built from the manager, the profiles
  // and the handler.
  void SetUp() override {
    ManagerTest::SetUp();
    storeDefaultProfile(true);
    runStartup();
    handler = std::make_unique<ConnectionHandler>(ConnectionHandler::Collaborators{
        [this](const profile::KovaProfilePtr &p) { manager->startVPNConnection(p); },
        [this] { manager->stopVPNConnection(); }, [this] { manager->handleRefreshKovaProfileWithXML(); }, nullptr});
    requests = std::make_unique<ManagerConnectionRequests>(*manager, *profiles, *handler);
  }
  // What the navigator and the services saw while the request ran (timed steps included).
  QStringList seenDuring(const std::function<void()> &request) {
    // Dropping the earlier lines keeps startup, or the previous case, from satisfying this case's
    // expectation.
    journal.lines.clear();
    request();
    // Moves the fixture's clock before the journal is read, so steps that a request put on a timer
    // are recorded too.
    clock.advance(5000);
    return journal.lines;
  }
  // Declared before the requests object, which is built on it: members are destroyed in reverse
  // order, so the handler outlives its user.
  std::unique_ptr<ConnectionHandler> handler;
  std::unique_ptr<ManagerConnectionRequests> requests;
};

struct RequestCase {
  const char *name;
  // Copied into the fixture's vpnStatus just before the request runs.
  std::optional<kova::VpnState> vpnStatus;
  std::function<void(ui::ConnectionRequests &)> request;
  QString expected; // a journal line that contains this text
};

TEST_F(ConnectionRequestsTest, EachRequestReachesTheManagersCall) {
  // The cases share one manager and run in this order, so state left by one carries into the next;
  // both quit cases stand last.
  const std::vector<RequestCase> cases = {
      {"connect with the default profile", kova::VpnState::Disconnected,
       [](auto &r) { r.startVPNConnectionWithDefaultProfile(); }, "VPNService <- VPNConnect"},
      {"connect with a profile", kova::VpnState::Disconnected,
       [this](auto &r) { r.startVPNConnection(profiles->defaultProfile()); }, "VPNService <- VPNConnect"},
      {"disconnect", kova::VpnState::Connected, [](auto &r) { r.stopVPNConnection(); }, "VPNService <- VPNDisconnect"},
      {"a press through the handler", kova::VpnState::Disconnected,
       [this](auto &r) {
         ConnectPress press;
         press.profileUsable = true;
         press.state = kova::VpnState::Disconnected;
         // Expects the same journal text as the direct connect cases: a press with a usable
         // profile while disconnected must come out as a connect.
         r.connectionHandler().press(press, profiles->defaultProfile());
       },
       "VPNService <- VPNConnect"},
      {"refresh from the server", kova::VpnState::Connected,
       [](auto &r) { r.handleRefreshKovaProfileFromServer(true); }, "<- ConfigDidRefreshFromServer"},
      {"show the window", kova::VpnState::Disconnected, [](auto &r) { r.showApplicationWindow(); }, "] show"},
      {"hide the window", kova::VpnState::Disconnected, [](auto &r) { r.hideApplicationWindow(); }, "] hide"},
      {"quit, asking first", kova::VpnState::Disconnected, [](auto &r) { r.terminateApplication(false); }, "] dialog"},
      {"quit at once", kova::VpnState::Disconnected, [](auto &r) { r.terminateApplication(true); }, "quit"},
  };
  for (const RequestCase &c : cases) {
    SCOPED_TRACE(c.name);
    vpnStatus = c.vpnStatus;
    const QStringList seen = seenDuring([&] { c.request(*requests); });
    // One line containing the text is enough and other lines are ignored; on failure the whole
    // journal is printed.
    EXPECT_TRUE(seen.filter(c.expected).size() > 0) << seen.join("\n").toStdString();
  }
}

TEST_F(ConnectionRequestsTest, StateRequestsReachTheManagersState) {
  EXPECT_EQ(requests->defaultProfile(), profiles->defaultProfile());

  requests->handleRefreshKovaProfileFromServer(true);
  EXPECT_TRUE(requests->isManualRefreshInitiated());
  EXPECT_TRUE(manager->showProfileRefreshFromServerResultBanner);
  // The same call with false must lower both flags that true raised, so the argument is carried
  // through each time.
  requests->handleRefreshKovaProfileFromServer(false);
  EXPECT_FALSE(requests->isManualRefreshInitiated());
  EXPECT_FALSE(manager->showProfileRefreshFromServerResultBanner);

  ApplicationStateInfo &state = *manager->mutableAppState();
  const QString shownHash(64, QLatin1Char('a'));
  const QVariantMap shownFor{{kova::profile::kServerCertificateHostKey, QStringLiteral("gw.example")},
                             {kova::profile::kServerCertificateFingerprintKey, shownHash}};
  requests->acceptLocalCertificate(shownFor);
  // Accepting the same certificate again must not add a second entry: two calls leave a list of
  // one hash.
  requests->acceptLocalCertificate(shownFor);
  EXPECT_EQ(state.userAcceptedCerts, QStringList{shownHash});
  // The server certificate accepted for the HTTPS session is forgotten with it.
  auto &session = kova::profile::URLSessionManager::sharedInstance().acceptedCertificates();
  // Asserted, not merely expected: if the hash had never reached the session, the check after
  // clearing would pass without proving anything. The session is a shared instance that outlives
  // this fixture.
  ASSERT_TRUE(session.contains(QStringLiteral("gw.example"), shownHash));
  requests->clearAcceptedCertifcates();
  EXPECT_TRUE(state.userAcceptedCerts.isEmpty());
  EXPECT_FALSE(session.hasAnyFor(QStringLiteral("gw.example")));

  // Raised by hand so that the request has something to lower.
  state.bshouldDisplaylastlogon = true;
  requests->lastLogonShown();
  EXPECT_FALSE(state.bshouldDisplaylastlogon);

  navigator->foreground = true;
  EXPECT_TRUE(requests->isApplicationForeground());
  navigator->foreground = false;
  EXPECT_FALSE(requests->isApplicationForeground());
}

// The same call is made twice and only the VPN status differs: while connected the default profile
// from SetUp survives, once disconnected it is gone.
TEST_F(ConnectionRequestsTest, ClearingProfilesIsRefusedWhileConnected) {
  vpnStatus = kova::VpnState::Connected;
  requests->handleClearAllKovaProfiles(true);
  EXPECT_TRUE(profiles->defaultProfile());
  vpnStatus = kova::VpnState::Disconnected;
  requests->handleClearAllKovaProfiles(true);
  EXPECT_FALSE(profiles->defaultProfile());
}

// No card in a reader and no certificate bytes: every smart-card question answers no; sending
// logs is not offered yet and fails.
TEST_F(ConnectionRequestsTest, WithoutACardTheSmartCardQuestionsAnswerNo) {
  const QVariantMap certificate{{QStringLiteral("subject"), QStringLiteral("CN=card")}};
  EXPECT_FALSE(requests->isSmartCardCertificate(certificate));
  EXPECT_FALSE(requests->isPIVCardPresent());
  // The summary stays empty although the map carries a subject, so that text alone does not
  // produce one.
  EXPECT_TRUE(requests->certificateSubjectSummary(certificate).isEmpty());

  QStringList calls;
  requests->sendLogs([&] { calls << "start"; }, [&] { calls << "failed"; }, [&] { calls << "succeeded"; });
  // Comparing the whole list checks the order as well, and that the success callback did not run.
  EXPECT_EQ(calls, (QStringList{"start", "failed"}));
}

} // namespace
} // namespace kova::app::test
