// The manager as the onboarding's requests: the profile hand-over, the clearing that a tunnel
// refuses, connect and disconnect reach the real manager; certificate acceptance lands in the
// shared HTTPS session for the host it was met on; the web sign-on cookie follows the manager's rule.
#include "app/manager/manager_fixture.h"
#include "assembly/app/manager_onboarding_requests.h"
#include "profile/gateway/url_session_manager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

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
  vpnStatus = kova::VpnState::Connected;
  QString refusal;
  EXPECT_FALSE(requests->clearProfilesFromMultiProfileScreen(&refusal));
  EXPECT_FALSE(refusal.isEmpty());
  EXPECT_NE(profiles->defaultProfile(), nullptr);

  vpnStatus = kova::VpnState::Disconnected;
  EXPECT_TRUE(requests->clearProfilesFromMultiProfileScreen(nullptr));
  EXPECT_EQ(profiles->defaultProfile(), nullptr);

  auto downloaded = std::make_shared<profile::KovaProfile>(
      profile::KovaProfile::fromConfigData(readSourceFile("tests/profile/data/full_profile.xml")));
  ASSERT_TRUE(downloaded->isInititalized());
  while (downloaded->authProfiles().size() > 1)
    downloaded->authProfiles().removeLast();
  journal.lines.clear();
  QString cause;
  ASSERT_TRUE(requests->storeKovaProfile(downloaded, &cause)) << cause.toStdString();
  EXPECT_EQ(profiles->defaultProfile(), downloaded);
  kova::profile::KovaProfileManager reread(profiles->profilePath());
  ASSERT_TRUE(reread.loadProfilesFromConfigStore());
  ASSERT_NE(reread.defaultProfile(), nullptr);
  EXPECT_EQ(reread.defaultProfile()->name(), downloaded->name());
  requests->handleKovaProfileDownload(downloaded);
  EXPECT_FALSE(journal.lines.filter("push VPNConnectionViewController").isEmpty()) << journal.lines.join("\n").toStdString();
}

// A store that cannot be written: false with the folder and the cause, and memory keeps what
// the disk holds, so nothing shows the new profile as stored; its hand-over is refused.
TEST_F(OnboardingRequestsTest, AFailedSaveComesBackWithItsCauseAndLeavesTheOldProfile) {
  const KovaProfilePtr old = profiles->defaultProfile();
  ASSERT_NE(old, nullptr);
  ASSERT_TRUE(profiles->saveProfilesToConfigStore());
  const QList<KovaProfilePtr> before = profiles->kovaProfiles();
  QFile stored(profiles->profilePath());
  ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
  const QByteArray onDisk = stored.readAll();
  stored.close();
  const QString original = profiles->profilePath();

  auto downloaded = std::make_shared<profile::KovaProfile>(
      profile::KovaProfile::fromConfigData(readSourceFile("tests/ui/onboarding/data/named_profile.xml")));
  ASSERT_TRUE(downloaded->isInititalized());
  ASSERT_NE(downloaded->name(), old->name());
  // The store's name taken by a folder that is not empty: the atomic rename cannot replace it
  // (also as root).
  ASSERT_TRUE(QFile::rename(original, original + QStringLiteral(".saved")));
  ASSERT_TRUE(QDir().mkpath(original + QStringLiteral("/keep")));
  QString cause;
  EXPECT_FALSE(requests->storeKovaProfile(downloaded, &cause));
  EXPECT_TRUE(cause.contains(QFileInfo(original).absolutePath())) << cause.toStdString();
  EXPECT_EQ(profiles->defaultProfile(), old);
  EXPECT_EQ(profiles->kovaProfiles(), before);
  EXPECT_EQ(profiles->getProfileWithName(downloaded->name()), nullptr);

  journal.lines.clear();
  requests->handleKovaProfileDownload(downloaded);
  EXPECT_TRUE(journal.lines.filter("push").isEmpty()) << journal.lines.join("\n").toStdString();
  EXPECT_TRUE(journal.lines.filter("present").isEmpty()) << journal.lines.join("\n").toStdString();

  // Back to a writable store: the same profile is stored, and the old file was never touched.
  ASSERT_TRUE(QDir(original).removeRecursively());
  ASSERT_TRUE(QFile::rename(original + QStringLiteral(".saved"), original));
  QFile again(original);
  ASSERT_TRUE(again.open(QIODevice::ReadOnly));
  EXPECT_EQ(again.readAll(), onDisk);
  again.close();
  EXPECT_TRUE(requests->storeKovaProfile(downloaded, &cause)) << cause.toStdString();
  EXPECT_EQ(profiles->defaultProfile(), downloaded);
}

// The saved-gateway screen's road on a store that cannot be written: the clearing before the
// new profile fails with its cause and leaves the old profiles stored and shown; the new one
// then is not stored either.
TEST_F(OnboardingRequestsTest, TheSavedGatewayRoadOnAnUnwritableStoreKeepsTheOldProfiles) {
  const KovaProfilePtr old = profiles->defaultProfile();
  ASSERT_NE(old, nullptr);
  ASSERT_TRUE(profiles->saveProfilesToConfigStore());
  const QList<KovaProfilePtr> before = profiles->kovaProfiles();
  const QString original = profiles->profilePath();
  ASSERT_TRUE(QFile::rename(original, original + QStringLiteral(".saved")));
  ASSERT_TRUE(QDir().mkpath(original + QStringLiteral("/keep")));

  QString cause;
  EXPECT_FALSE(requests->clearProfilesFromMultiProfileScreen(&cause));
  EXPECT_TRUE(cause.contains(QFileInfo(original).absolutePath())) << cause.toStdString();
  EXPECT_EQ(profiles->defaultProfile(), old);
  EXPECT_EQ(profiles->kovaProfiles(), before);

  auto downloaded = std::make_shared<profile::KovaProfile>(
      profile::KovaProfile::fromConfigData(readSourceFile("tests/ui/onboarding/data/named_profile.xml")));
  ASSERT_TRUE(downloaded->isInititalized());
  cause.clear();
  EXPECT_FALSE(requests->storeKovaProfile(downloaded, &cause));
  EXPECT_FALSE(cause.isEmpty());
  EXPECT_EQ(profiles->defaultProfile(), old);
  EXPECT_EQ(profiles->kovaProfiles(), before);
  EXPECT_NE(profiles->getProfileWithName(old->name()), nullptr);

  // Writable again: the same road replaces the old profile by the new one, on disk too.
  ASSERT_TRUE(QDir(original).removeRecursively());
  ASSERT_TRUE(QFile::rename(original + QStringLiteral(".saved"), original));
  EXPECT_TRUE(requests->clearProfilesFromMultiProfileScreen(&cause)) << cause.toStdString();
  EXPECT_TRUE(requests->storeKovaProfile(downloaded, &cause)) << cause.toStdString();
  kova::profile::KovaProfileManager reread(original);
  ASSERT_TRUE(reread.loadProfilesFromConfigStore());
  ASSERT_EQ(reread.kovaProfiles().size(), 1);
  EXPECT_EQ(reread.defaultProfile()->name(), downloaded->name());
}

TEST_F(OnboardingRequestsTest, AcceptedCertificateIsBoundToItsHost) {
  auto &accepted = kova::profile::URLSessionManager::sharedInstance().acceptedCertificates();
  accepted.clear();
  const QString shownHash(64, QLatin1Char('b'));
  requests->acceptLocalCertificate({{kova::profile::kServerCertificateHostKey, QStringLiteral("gw.example.com")},
                                    {kova::profile::kServerCertificateFingerprintKey, shownHash}});
  EXPECT_TRUE(accepted.contains(QStringLiteral("gw.example.com"), shownHash));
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
