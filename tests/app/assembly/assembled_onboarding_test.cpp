// The assembled application's first profile, as a person gets it: the connection screen's
// "Download VPN profile", the server setup page, the sign-in at the test HTTPS gateway. On a
// read-only home the failed save reaches the page and nothing shows the profile as stored (also
// through a saved gateway, where the old profile stays in place); on a writable home the profile
// is stored and a new start of the application finds it.
//
// Each start runs in a process of its own (this program again, running one of the steps below,
// which exist only in such a process), so that the second start is a real new start, and so that the read-only home is a
// read-only bind mount in a private mount namespace (`unshare`, root only) the host never sees.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>

#include "app/assembly/assembled_app_fixture.h"
#include "app/manager/page_names.h"
#include "gateway/test_gateway.h"
#include "support/private_mount.h"
#include "profile/gateway/url_session_manager.h"
#include "profile/model/kova_profile_manager.h"
#include "profile/profile_test_support.h"
#include "profile/savedgateways/saved_gateways.h"
#include "support/config/app_configuration_info.h"

namespace kova::app::test {
namespace {

using kova::test::TestGateway;
using kova::test::TestPki;

constexpr const char *kHomeEnv = "KOVA_TEST_ONBOARDING_HOME";
constexpr const char *kReadOnlyEnv = "KOVA_TEST_ONBOARDING_READ_ONLY";
const QString kProfileName = QStringLiteral("Test gateway"); // the name in named_profile.xml
const QString kOldProfileName = QStringLiteral("Corp HQ");   // the name in full_profile.xml

// The visible, enabled control of this accessible name, waiting for it to appear.
template <typename W> W *named(const QString &name, int ms = 15000) {
  W *found = nullptr;
  waitFor(
      [&] {
        for (QWidget *w : QApplication::allWidgets()) {
          auto *typed = qobject_cast<W *>(w);
          if (typed && w->accessibleName() == name && w->isVisible() && w->isEnabled()) {
            found = typed;
            return true;
          }
        }
        return false;
      },
      ms);
  return found;
}

bool press(const QString &name) {
  auto *b = named<QAbstractButton>(name);
  if (b) QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
  return b != nullptr;
}

bool type(const QString &name, const QString &text) {
  auto *field = named<QLineEdit>(name);
  if (!field) return false;
  field->clear();
  QTest::keyClicks(field, text);
  return true;
}

bool textShown(const QString &part) {
  for (QWidget *w : QApplication::allWidgets()) {
    auto *label = qobject_cast<QLabel *>(w);
    if (label && label->isVisible() && label->text().contains(part)) return true;
  }
  return false;
}

QString storePath() {
  return AppConfigurationInfo::GetKovaProfileDir() + QLatin1Char('/') + profile::KovaProfileManager::kStoreFileName;
}

// A step in a process of its own: this program running one step, in `home`; with
// `readOnly` under `unshare` in a private mount namespace. The step's exit status and output.
std::pair<int, QString> runStep(const QString &test, const QString &home, bool readOnly) {
  QProcess step;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QLatin1String(kHomeEnv), home);
  if (readOnly) env.insert(QLatin1String(kReadOnlyEnv), QStringLiteral("1"));
  env.remove(QStringLiteral("KOVA_SHARED_CONTAINER")); // each step makes its own
  step.setProcessEnvironment(env);
  step.setProcessChannelMode(QProcess::MergedChannels);
  QStringList args{QStringLiteral("--gtest_filter=AssembledOnboardingStep.") + test};
  if (readOnly) {
    args.prepend(QCoreApplication::applicationFilePath());
    args = QStringList{QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private")} + args;
    step.start(QStringLiteral("unshare"), args);
  } else {
    step.start(QCoreApplication::applicationFilePath(), args);
  }
  if (!step.waitForFinished(150000)) {
    step.kill();
    step.waitForFinished();
    return {-1, QString::fromUtf8(step.readAll()) + QStringLiteral("\n(the step did not end)")};
  }
  return {step.exitStatus() == QProcess::NormalExit ? step.exitCode() : -1, QString::fromUtf8(step.readAll())};
}

// ---- the steps, each run by the tests below in a process of its own

class AssembledOnboardingStep : public AssembledAppTest {
protected:
  void SetUp() override {
    const QString given = qEnvironmentVariable(kHomeEnv);
    ASSERT_FALSE(given.isEmpty()) << "a step runs only from the tests below";
    useHome(given);
    if (!TestPki::instance().ok()) GTEST_SKIP() << "openssl could not make the test certificates";
    auto &session = profile::URLSessionManager::sharedInstance();
    session.acceptedCertificates().clear();
    session.setTrustFolder(TestPki::instance().caDir());
  }

  // The first profile, from the connection screen through the server setup page and the sign-in.
  void signInForTheFirstProfile(const TestGateway &gateway) {
    ASSERT_TRUE(press(QStringLiteral("Download VPN profile"))) << appLog().toStdString();
    ASSERT_TRUE(type(QStringLiteral("VPN Server URL"), gateway.address()));
    ASSERT_TRUE(press(QStringLiteral("Download")));
    ASSERT_TRUE(type(QStringLiteral("Username"), QStringLiteral("alice"))) << appLog().toStdString();
    ASSERT_TRUE(type(QStringLiteral("Password"), QStringLiteral("alice-pw")));
    ASSERT_TRUE(press(QStringLiteral("Next")));
    ASSERT_TRUE(gateway.waitForEvent(QStringLiteral("CONFIG served"), 20000)) << gateway.events().join('\n').toStdString();
  }

  bool startGateway(TestGateway &gateway) {
    const QString users = home.path() + QStringLiteral("/users.json");
    QFile f(users);
    if (!f.open(QIODevice::WriteOnly)) return false;
    f.write(QJsonDocument(QJsonObject{{"alice", QJsonObject{{"password", "alice-pw"}}}}).toJson());
    f.close();
    return gateway.start(TestPki::instance().serverDir(),
                         {"--users", users, "--profile",
                          kova::test::sourceDir() + QStringLiteral("/tests/ui/onboarding/data/named_profile.xml")});
  }
};

class FirstProfile : public AssembledOnboardingStep {
  void TestBody() override;
};

void FirstProfile::TestBody() {
  TestGateway gateway;
  ASSERT_TRUE(startGateway(gateway));
  const bool readOnly = qEnvironmentVariableIsSet(kReadOnlyEnv);
  if (readOnly) {
    // The whole home read-only once its folders exist (the profile folder among them).
    ASSERT_TRUE(QDir().mkpath(AppConfigurationInfo::GetKovaProfileDir()));
    ASSERT_TRUE(QDir().mkpath(home.path() + QStringLiteral("/config")));
    ASSERT_TRUE(QDir().mkpath(home.path() + QStringLiteral("/cache")));
    ASSERT_TRUE(kova::test::makeReadOnly(qEnvironmentVariable(kHomeEnv).toStdString()));
  }
  ASSERT_TRUE(startApplication());
  manager()->showApplicationWindow();
  signInForTheFirstProfile(gateway);
  if (HasFatalFailure()) return;
  auto &store = profile::KovaProfileManager::sharedManager();
  if (readOnly) {
    // The page says why, stays where it is, and the profile is nowhere shown as stored.
    EXPECT_TRUE(waitFor([] { return textShown(QStringLiteral("Failed to save VPN configuration")); }))
        << appLog().toStdString();
    EXPECT_TRUE(textShown(QStringLiteral("Read-only file system"))) << appLog().toStdString();
    EXPECT_NE(named<QAbstractButton>(QStringLiteral("Download"), 2000), nullptr);
    EXPECT_EQ(store.defaultProfile(), nullptr);
    EXPECT_TRUE(store.kovaProfiles().isEmpty());
    EXPECT_FALSE(QFile::exists(storePath()));
    EXPECT_EQ(manager()->appState()->currentConnectionProfile(), nullptr);
    press(QStringLiteral("Cancel"));
    EXPECT_NE(named<QAbstractButton>(QStringLiteral("Download VPN profile")), nullptr);
  } else {
    ASSERT_TRUE(waitFor([&] { return store.defaultProfile() != nullptr; })) << appLog().toStdString();
    EXPECT_EQ(store.defaultProfile()->name(), kProfileName);
    EXPECT_TRUE(QFile::exists(storePath()));
    EXPECT_TRUE(waitFor([this] {
      const auto current = manager()->appState()->currentConnectionProfile();
      return current && current->name() == kProfileName;
    })) << appLog().toStdString();
    EXPECT_FALSE(textShown(QStringLiteral("Failed to save VPN configuration")));
  }
}

class StartWithTheStoredProfile : public AssembledOnboardingStep {
  void TestBody() override;
};

void StartWithTheStoredProfile::TestBody() {
  ASSERT_TRUE(startApplication());
  auto &store = profile::KovaProfileManager::sharedManager();
  ASSERT_NE(store.defaultProfile(), nullptr) << appLog().toStdString();
  EXPECT_EQ(store.defaultProfile()->name(), kProfileName);
  EXPECT_EQ(store.defaultProfile()->userName(), QStringLiteral("alice"));
  // The VPN service takes it, and the connection screen offers to connect with it.
  EXPECT_TRUE(waitFor([this] {
    const auto current = manager()->appState()->currentConnectionProfile();
    return current && current->name() == kProfileName;
  })) << appLog().toStdString();
  manager()->showApplicationWindow();
  EXPECT_NE(named<QAbstractButton>(QStringLiteral("Connect")), nullptr);
}

// A home that already holds a profile and a saved gateway, made read-only: proceeding with the
// saved gateway downloads a new profile that cannot replace the old one. The page says why, and
// the old profile stays stored, shown and in use.
class SavedGatewayOnAReadOnlyHome : public AssembledOnboardingStep {
  void TestBody() override;
};

void SavedGatewayOnAReadOnlyHome::TestBody() {
  TestGateway gateway;
  ASSERT_TRUE(startGateway(gateway));
  ASSERT_TRUE(QDir().mkpath(AppConfigurationInfo::GetKovaProfileDir()));
  ASSERT_TRUE(QDir().mkpath(AppConfigurationInfo::GetCurrentUserApplicationSupportDirPath()));
  ASSERT_TRUE(QDir().mkpath(home.path() + QStringLiteral("/config")));
  ASSERT_TRUE(QDir().mkpath(home.path() + QStringLiteral("/cache")));
  {
    profile::KovaProfileManager old(storePath());
    QFile xml(kova::test::sourceDir() + QStringLiteral("/tests/profile/data/full_profile.xml"));
    ASSERT_TRUE(xml.open(QIODevice::ReadOnly));
    auto p = std::make_shared<profile::KovaProfile>(profile::KovaProfile::fromConfigData(xml.readAll()));
    ASSERT_TRUE(p->isInititalized());
    old.setDefaultProfile(p);
    ASSERT_TRUE(old.saveProfilesToConfigStore()) << old.lastSaveError().toStdString();
    profile::test::MemorySettings defaults;
    profile::SavedGateways::Options o;
    o.userDefaults = &defaults;
    profile::SavedGateways saved(o);
    saved.configureProfilesData();
    QString error;
    ASSERT_TRUE(saved.addProfile(gateway.address(), QStringLiteral("Lab"), &error)) << error.toStdString();
  }
  ASSERT_TRUE(kova::test::makeReadOnly(qEnvironmentVariable(kHomeEnv).toStdString()));
  ASSERT_TRUE(startApplication());
  auto &store = profile::KovaProfileManager::sharedManager();
  ASSERT_NE(store.defaultProfile(), nullptr) << appLog().toStdString();
  ASSERT_EQ(store.defaultProfile()->name(), kOldProfileName);
  manager()->showApplicationWindow();
  manager()->presentViewController(QLatin1String(pages::kMultiProfileViewController), {},
                                   QLatin1String(kCATransitionFromTop), nullptr);
  // The screen builds its rows anew once it is shown: a press on a row counts only on the rows
  // it then shows, and Proceed comes on with the selection.
  ASSERT_TRUE(waitFor([] {
    if (auto *entry = named<QLabel>(QStringLiteral("Lab"), 500))
      QTest::mouseClick(entry, Qt::LeftButton, {}, entry->rect().center());
    return named<QAbstractButton>(QStringLiteral("Proceed"), 300) != nullptr;
  })) << appLog().toStdString();
  ASSERT_TRUE(press(QStringLiteral("Proceed")));
  ASSERT_TRUE(type(QStringLiteral("Username"), QStringLiteral("alice"))) << appLog().toStdString();
  ASSERT_TRUE(type(QStringLiteral("Password"), QStringLiteral("alice-pw")));
  ASSERT_TRUE(press(QStringLiteral("Next")));
  ASSERT_TRUE(gateway.waitForEvent(QStringLiteral("CONFIG served"), 20000)) << gateway.events().join('\n').toStdString();
  EXPECT_TRUE(waitFor([] { return textShown(QStringLiteral("Failed to save VPN configuration")); }))
      << appLog().toStdString();
  EXPECT_TRUE(textShown(QStringLiteral("Read-only file system"))) << appLog().toStdString();
  ASSERT_NE(store.defaultProfile(), nullptr) << appLog().toStdString();
  EXPECT_EQ(store.defaultProfile()->name(), kOldProfileName);
  EXPECT_EQ(store.kovaProfiles().size(), 1);
  EXPECT_EQ(store.getProfileWithName(kProfileName), nullptr);
  const auto current = manager()->appState()->currentConnectionProfile();
  EXPECT_TRUE(!current || current->name() == kOldProfileName);
  EXPECT_NE(named<QAbstractButton>(QStringLiteral("Proceed"), 2000), nullptr);
}

// ---- the tests

TEST(AssembledOnboarding, OnAReadOnlyHomeTheFailedSaveReachesThePageAndNothingIsStored) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  if (QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty()) GTEST_SKIP() << "no unshare";
  if (!TestPki::instance().ok()) GTEST_SKIP() << "openssl could not make the test certificates";
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const auto [status, output] = runStep(QStringLiteral("FirstProfile"), home.path(), true);
  ASSERT_EQ(status, 0) << output.toStdString();
  EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
  // Nothing got into the home behind the read-only mount.
  QDirIterator stored(home.path(), {profile::KovaProfileManager::kStoreFileName}, QDir::Files,
                      QDirIterator::Subdirectories);
  EXPECT_FALSE(stored.hasNext()) << stored.next().toStdString();
}

TEST(AssembledOnboarding, OnAReadOnlyHomeASavedGatewayLeavesTheOldProfileInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  if (QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty()) GTEST_SKIP() << "no unshare";
  if (!TestPki::instance().ok()) GTEST_SKIP() << "openssl could not make the test certificates";
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const auto [status, output] = runStep(QStringLiteral("SavedGatewayOnAReadOnlyHome"), home.path(), true);
  ASSERT_EQ(status, 0) << output.toStdString();
  EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
}

TEST(AssembledOnboarding, OnAWritableHomeTheProfileIsStoredAndANewStartFindsIt) {
  if (!TestPki::instance().ok()) GTEST_SKIP() << "openssl could not make the test certificates";
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const auto [first, firstOutput] = runStep(QStringLiteral("FirstProfile"), home.path(), false);
  ASSERT_EQ(first, 0) << firstOutput.toStdString();
  ASSERT_TRUE(firstOutput.contains(QStringLiteral("[  PASSED  ] 1 test"))) << firstOutput.toStdString();
  const auto [again, againOutput] = runStep(QStringLiteral("StartWithTheStoredProfile"), home.path(), false);
  ASSERT_EQ(again, 0) << againOutput.toStdString();
  EXPECT_TRUE(againOutput.contains(QStringLiteral("[  PASSED  ] 1 test"))) << againOutput.toStdString();
}

} // namespace

// The steps, in a process the tests above started.
void registerOnboardingSteps() {
  if (!qEnvironmentVariableIsSet(kHomeEnv)) return;
  ::testing::RegisterTest("AssembledOnboardingStep", "FirstProfile", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> AssembledOnboardingStep * { return new FirstProfile; });
  ::testing::RegisterTest("AssembledOnboardingStep", "StartWithTheStoredProfile", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> AssembledOnboardingStep * { return new StartWithTheStoredProfile; });
  ::testing::RegisterTest("AssembledOnboardingStep", "SavedGatewayOnAReadOnlyHome", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> AssembledOnboardingStep * { return new SavedGatewayOnAReadOnlyHome; });
}

} // namespace kova::app::test

int main(int argc, char **argv) {
  kova::app::test::registerOnboardingSteps();
  return kova::app::test::runAssembledTests(argc, argv);
}
