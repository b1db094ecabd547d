// The application's assembly as MacKova builds it: every required slot is filled, and each one
// left unset in turn refuses the start with its name, before anything is made (the slots of
// the first phase) or once the services are loaded (those of the second).
#include <gtest/gtest.h>

#include <iterator>

#include <QApplication>
#include <QTemporaryDir>

#include "assembly/app/application_assembly.h"
#include "assembly/delegate/mac_kova_app_delegate.h"
#include "support/log/logger.h"

namespace kova::app {
namespace {

class AssemblyTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    // The application's files land in this test's own folders.
    qputenv("HOME", tmp.path().toUtf8());
    qputenv("XDG_DATA_HOME", tmp.path().toUtf8() + "/data");
    qputenv("XDG_CONFIG_HOME", tmp.path().toUtf8() + "/config");
    qputenv("XDG_CACHE_HOME", tmp.path().toUtf8() + "/cache");
    qputenv("KOVA_SHARED_CONTAINER", tmp.path().toUtf8() + "/container");
    set_log_status(0);
  }

  std::unique_ptr<ApplicationAssembly> make(const QString &leaveUnset = {}) {
    ApplicationAssembly::Options o;
    o.resourceDir = QStringLiteral(KOVA_UI_TEST_RESOURCE_DIR);
    if (!leaveUnset.isEmpty())
      o.leaveUnset = [leaveUnset](std::string_view slot) {
        return QLatin1String(slot.data(), qsizetype(slot.size())) == leaveUnset;
      };
    return std::make_unique<ApplicationAssembly>(std::move(o));
  }

  QTemporaryDir tmp;
};

TEST_F(AssemblyTest, TheProductFillsEveryRequiredSlot) {
  auto assembly = make();
  ASSERT_TRUE(assembly->assemble()) << assembly->missingSlots().join(' ').toStdString();
  EXPECT_TRUE(assembly->missingSlots().isEmpty());
  ASSERT_NE(assembly->delegate(), nullptr);
  // The slots that were once left empty in the product are among the required ones.
  const QStringList &required = assembly->requiredSlots();
  for (const char *name : {"VPNService.network", "ConfigRefresh.network", "ApplicationManager.deleteSavedPin",
                           "MacKovaAppDelegate.askLocationPermission", "MacKovaAppDelegate.deviceLockChanged",
                           "ApplicationManager.createUINavigator", "NetworkTrustLink.source"})
    EXPECT_TRUE(required.contains(QLatin1String(name))) << name;
  QStringList unique = required;
  EXPECT_EQ(unique.removeDuplicates(), 0);
}

// A slot that is merely set proves nothing (a stand-in sets it too): each required object slot
// holds the product's own class.
TEST_F(AssemblyTest, EachRequiredObjectSlotHoldsTheProductsOwnClass) {
  auto assembly = make();
  ASSERT_TRUE(assembly->assemble()) << assembly->missingSlots().join(' ').toStdString();
  QStringList seen;
  for (const QString &name : assembly->requiredSlots())
    if (const QString held = assembly->heldClass(name); !held.isEmpty()) seen << name + " = " + held;
  ASSERT_FALSE(seen.isEmpty());
  const struct {
    const char *slot;
    const char *held;
  } expected[] = {
      {"VPNService.manager", "kova::control::ZarvoVPNManager"},
      {"VPNService.store", "kova::profile::KovaProfileManager"},
      {"VPNService.network", "kova::app::NetworkTrustLink"},
      {"VPNService.userDefaults", "kova::profile::(anonymous namespace)::FileSettingsStore"},
      {"ConnectionPolicy.certificates", "kova::control::KeychainCertificateServices"},
      {"ConnectionPolicy.keychain", "kova::control::KeychainSecretStore"},
      {"ConfigRefresh.network", "kova::app::NetworkTrustLink"},
      {"ConfigRefresh.store", "kova::profile::KovaProfileManager"},
      {"ApplicationManager.profiles", "kova::profile::KovaProfileManager"},
      {"ApplicationManager.scheduler", "kova::app::QtTaskScheduler"},
      {"ApplicationManager.connectionLog", "kova::app::ConnectionLogStorage"},
      {"ApplicationManager.logRequests", "kova::app::LogRequests"},
      {"ConnectionRequests.connectionHandler", "kova::app::ConnectionHandler"},
  };
  for (const auto &e : expected)
    EXPECT_EQ(assembly->heldClass(QLatin1String(e.slot)).toStdString(), e.held) << e.slot;
  // Every object slot is filled from the product, none from a test's doubles.
  for (const QString &line : seen) {
    SCOPED_TRACE(line.toStdString());
    const QString held = line.section(QStringLiteral(" = "), 1);
    EXPECT_TRUE(held.startsWith(QLatin1String("kova::")) || held.startsWith(QLatin1String("Q")));
    for (const char *word : {"Fake", "Recording", "Stub", "Mock", "Test"})
      EXPECT_FALSE(held.contains(QLatin1String(word)));
  }
  EXPECT_EQ(seen.size(), qsizetype(std::size(expected))) << seen.join(QStringLiteral("; ")).toStdString();
}

// Each required slot left unset in turn: the start is refused, naming that slot and no other.
TEST_F(AssemblyTest, EachRequiredSlotLeftUnsetRefusesTheStartWithItsName) {
  QStringList required;
  {
    auto product = make();
    ASSERT_TRUE(product->assemble());
    required = product->requiredSlots();
  }
  const QStringList secondPhase{QStringLiteral("NetworkTrustLink.source"), QStringLiteral("MainWindowController")};
  ASSERT_GT(required.size(), 40);
  for (const QString &name : required) {
    SCOPED_TRACE(name.toStdString());
    auto assembly = make(name);
    testing::internal::CaptureStderr();
    bool refused = false;
    if (!secondPhase.contains(name)) {
      refused = !assembly->assemble();
      EXPECT_EQ(assembly->delegate(), nullptr);
    } else {
      // The first phase is complete; the start stops once the services are loaded.
      ASSERT_TRUE(assembly->assemble());
      refused = !assembly->start();
      EXPECT_EQ(assembly->exitStatus(), 1);
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(refused);
    EXPECT_EQ(assembly->missingSlots(), QStringList{name});
    EXPECT_NE(said.find("the required part " + name.toStdString() + " is missing"), std::string::npos) << said;
  }
}

} // namespace
} // namespace kova::app

int main(int argc, char **argv) {
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
