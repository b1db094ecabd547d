// The manager as the onboarding's requests: the profile hand-over, the clearing that a tunnel
// refuses, connect and disconnect reach the real manager; certificate acceptance lands in the
// shared HTTPS session for the host it was met on; the web sign-on cookie follows the manager's rule.
#include "app/manager/manager_fixture.h"
#include "app/assembly/manager_onboarding_requests.h"
#include "profile/gateway/url_session_manager.h"

namespace kova::app::test {
namespace {

class OnboardingRequestsTest : public ManagerTest {
protected:
  void SetUp() override {
    ManagerTest::SetUp();
    storeDefaultProfile(true);
    runStartup();
    requests = std::make_unique<ManagerOnboardingRequests>(*manager);
  }
  void TearDown() override {
    kova::profile::URLSessionManager::sharedInstance().acceptedCertificates().clear();
    ManagerTest::TearDown();
  }
  std::unique_ptr<ManagerOnboardingRequests> requests;
};

TEST_F(OnboardingRequestsTest, ClearingWaitsForTheTunnelAndTheNewProfileShowsTheConnectionScreen) {
  vpnStatus = kVPNStatusConnected;
  EXPECT_FALSE(requests->clearProfilesFromMultiProfileScreen());
  EXPECT_NE(profiles->defaultProfile(), nullptr);

  vpnStatus = kVPNStatusDisconnected;
  EXPECT_TRUE(requests->clearProfilesFromMultiProfileScreen());
  EXPECT_EQ(profiles->defaultProfile(), nullptr);

  auto downloaded = std::make_shared<profile::KovaProfile>(
      profile::KovaProfile::fromConfigData(readSourceFile("tests/profile/data/full_profile.xml")));
  ASSERT_TRUE(downloaded->isInititalized());
  while (downloaded->authProfiles().size() > 1)
    downloaded->authProfiles().removeLast();
  journal.lines.clear();
  requests->handleKovaProfileDownload(downloaded);
  EXPECT_EQ(profiles->defaultProfile(), downloaded);
  EXPECT_FALSE(journal.lines.filter("push VPNConnectionViewController").isEmpty()) << journal.lines.join("\n").toStdString();
}

TEST_F(OnboardingRequestsTest, AcceptedCertificateIsBoundToItsHost) {
  auto &accepted = kova::profile::URLSessionManager::sharedInstance().acceptedCertificates();
  accepted.clear();
  accepted.setLocalCertificate(QStringLiteral("gw.example.com"), QStringLiteral("ab12"));
  requests->acceptLocalCertificate();
  EXPECT_TRUE(accepted.contains(QStringLiteral("gw.example.com"), QStringLiteral("ab12")));
  EXPECT_FALSE(accepted.hasAnyFor(QStringLiteral("other.example.com")));
  requests->clearAcceptedCertifcates();
  EXPECT_FALSE(accepted.hasAnyFor(QStringLiteral("gw.example.com")));
}

TEST_F(OnboardingRequestsTest, SignOnCookieAndMissingIdentity) {
  const QVariantList cookies{QVariantMap{{"Name", "sso_user"}, {"Value", "bob,sso_cookie=tok"},
                                         {"Domain", "gw.example.com"}, {"Path", "/kova/sso"}}};
  const auto credentials = requests->ssoCredentialsFromCookies(cookies, QStringLiteral("gw.example.com"));
  ASSERT_TRUE(credentials.has_value());
  EXPECT_EQ(credentials->userName, QStringLiteral("bob"));
  EXPECT_EQ(credentials->password, QStringLiteral("tok"));
  EXPECT_FALSE(requests->ssoCredentialsFromCookies(cookies, QStringLiteral("evil.example.net")).has_value());
  EXPECT_FALSE(requests->clientIdentityForCertificate({}).has_value());
}

} // namespace
} // namespace kova::app::test
