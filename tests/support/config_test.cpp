/*
 * Checks the product's fixed names and the paths and settings it derives from its surroundings.
 * The functions are static and depend on the environment, the log component and a build year, so
 * values set for one call carry over to the next. TempHome supplies a throwaway home, and the
 * expected paths are built from its root. The captive portal cases look at both the returned
 * address and what ends up in the user's defaults.
 */
#include <gtest/gtest.h>

#include <QDate>
#include <QFile>
#include <QSettings>

#include <sys/stat.h>

#include "platform/core/app_group.h"
#include "platform/temp_home.h"
#include "support/config/app_configuration_info.h"
#include "support/log/logger.h"

namespace fs = std::filesystem;
using A = AppConfigurationInfo;
using kova::test::TempHome;

namespace {

std::string s(const QString &q) { return q.toStdString(); }

TEST(AppConfigurationInfo, FixedValues) {
  EXPECT_EQ(A::GetProductName(), "Tarvena");
  EXPECT_EQ(A::GetAppVersion(), KOVA_TEST_VERSION); // the project's version, as About shows it
  EXPECT_EQ(A::GetVPNPluginVersion(), "1.0.0");
  EXPECT_EQ(A::GetVPNServiceName(), "VPNServiceDaemon");
  EXPECT_EQ(A::GetOEMShortName(), "Zarvo");
  EXPECT_EQ(A::GetOEMFullName(), "Ostrel Zarvo Networking");
  EXPECT_FALSE(A::GetKovaPasteboardIdentifier().isEmpty());
  // The limit itself counts as reached: 1266 passes and 1265.9 does not.
  EXPECT_FALSE(A::isAppKitVersionYosemiteOrGreater(1265.9));
  EXPECT_TRUE(A::isAppKitVersionYosemiteOrGreater(1266));
  EXPECT_TRUE(A::isMacOSXYosemiteOrGreater());
}

TEST(AppConfigurationInfo, CopyrightYear) {
  // Zero stands for no fixed year, so the text shows the current one, while 2026 is shown as
  // given. The value is static, hence the final return to 0.
  A::setBuildYear(0); // the provider's build
  EXPECT_TRUE(A::GetCopyrightInfo().contains(QString::number(QDate::currentDate().year())));
  EXPECT_EQ(A::GetCopyrightInfo().count('\n'), 1);
  A::setBuildYear(2026);
  EXPECT_TRUE(A::GetCopyrightInfo().contains("2026"));
  A::setBuildYear(0);
}

TEST(AppConfigurationInfo, PathsUnderATemporaryHome) {
  TempHome home;
  const std::string root = home.root().string();
  EXPECT_EQ(s(A::GetCurrentUserHomeDir()), root);
  EXPECT_EQ(s(A::GetLibraryDir()), root + "/.local/share");
  EXPECT_EQ(s(A::GetCurrentUserApplicationSupportDirPath()), root + "/.local/share/Tarvena");
  EXPECT_EQ(A::GetKovaProfileDir(), A::GetCurrentUserApplicationSupportDirPath());
  EXPECT_EQ(s(A::GetOEMImageFilePath()), root + "/.local/share/Tarvena/kova_logo");
  EXPECT_EQ(s(A::GetDocumentDir()), root + "/Documents");
  EXPECT_EQ(s(A::GetStandardUserDefaultsPath()), root + "/.config/Tarvena/user-defaults.ini");
  EXPECT_EQ(s(A::GetCurrentUserDiagnosticReportsDir()), root + "/.local/state/Tarvena/DiagnosticReports");

  // The log component picks the folder: 0 logs directly under the data directory, 1 inside the app
  // group's folder. The last call goes back to 0 for whatever runs next.
  set_log_component(0);
  EXPECT_EQ(s(*A::GetLogDir()), root + "/.local/share/Logs/Tarvena");
  set_log_component(1);
  EXPECT_EQ(s(*A::GetLogDir()), root + "/.local/share/" + kova::platform::kAppGroupIdentifier + "/Logs/Tarvena");
  set_log_component(0);

  ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  // The data directory is not cached: a variable set after the earlier calls moves the path at
  // once.
  EXPECT_EQ(s(A::GetCurrentUserApplicationSupportDirPath()), root + "/data/Tarvena");
  ::setenv("KOVA_PREFIX", "/opt/kova", 1);
  EXPECT_EQ(s(A::GetServiceLog4cxxConfigurationXMLPath()), "/opt/kova/share/kova/kova_service_log.xml");
  EXPECT_EQ(s(A::GetVPNAgentBinaryPath()), "/opt/kova/bin/ZarvoPacketTunnel");
  ::unsetenv("KOVA_PREFIX");
}

TEST(AppConfigurationInfo, TempDirIsPrivateAndNotAFixedName) {
  TempHome home;
  const QString runtime = QString::fromStdString((home.root() / "run").string());
  QString tmp = A::GetTempDir();
  ASSERT_FALSE(tmp.isEmpty());
  EXPECT_TRUE(tmp.startsWith(runtime + "/kova-")) << s(tmp);
  EXPECT_TRUE(tmp.endsWith("/Tarvena"));
  // The product folder sits inside a kova- folder and not straight under the runtime directory,
  // where its name could be predicted.
  EXPECT_NE(tmp, runtime + "/Tarvena");
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(tmp).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The parent is checked as well, since a writable parent would let another user rename or
  // replace the folder inside it.
  ASSERT_EQ(::stat(QFile::encodeName(tmp + "/..").constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(A::GetTempDir(), tmp); // one per process
  EXPECT_EQ(A::GetMacKovaLogTarFilePath(), tmp + "/mackovalogs.tar");
  EXPECT_EQ(A::GetNetdKovaLogTarFilePath(), tmp + "/netdkovalogs.tar");
  EXPECT_EQ(A::GetMobilityInfoLogTarFilePath(), tmp + "/mobility-info*");
  EXPECT_EQ(A::GetLogTarFilePath(), tmp);
}

// Points the system configuration directory at a folder below the temporary home, so the host's
// own settings file plays no part.
class CaptivePortal : public ::testing::Test {
protected:
  void SetUp() override {
    sysconf_ = home_.root() / "etc";
    fs::create_directories(sysconf_ / "CaptiveNetworkSupport");
    ::setenv("KOVA_SYSCONFDIR", sysconf_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("KOVA_SYSCONFDIR"); }
  void writeSystemSettings(const std::string &url, const std::string &agent) {
    TempHome::writeFile(sysconf_ / "CaptiveNetworkSupport/Settings.ini",
                        "[ProbeParameters]\nProbeURL=" + url + "\nUserAgent=" + agent + "\n");
  }
  // Each call opens the same ini file. QSettings writes pending values when destroyed, so tests
  // store through an object in an inner block that ends before the address is asked for.
  QSettings defaults() { return QSettings(A::GetStandardUserDefaultsPath(), QSettings::IniFormat); }
  TempHome home_;
  fs::path sysconf_;
};

TEST_F(CaptivePortal, StoredPairWinsOverSettingsFile) {
  {
    auto d = defaults();
    d.setValue("CaptivePortalDetectionAddress", "http://stored.example/probe");
    d.setValue("CaptivePortalUserAgent", "agent");
  }
  writeSystemSettings("http://file.example/x", "fileagent");
  EXPECT_EQ(A::GetCaptivePortalAddress(), "http://stored.example/probe");
}

// An address without its agent is an incomplete pair: the file is read and its two values replace
// what was stored, so stored.example gives way to file.example.
TEST_F(CaptivePortal, OnlyAddressStoredRereadsFileAndStoresBoth) {
  {
    auto d = defaults();
    d.setValue("CaptivePortalDetectionAddress", "http://stored.example/probe");
  }
  writeSystemSettings("http://file.example/x", "fileagent");
  EXPECT_EQ(A::GetCaptivePortalAddress(), "http://file.example/x");
  auto d = defaults();
  EXPECT_EQ(d.value("CaptivePortalDetectionAddress").toString(), "http://file.example/x");
  EXPECT_EQ(d.value("CaptivePortalUserAgent").toString(), "fileagent");
}

TEST_F(CaptivePortal, NoFileGivesFallbacks) {
  EXPECT_EQ(A::GetCaptivePortalAddress(), A::kDefaultProbeAddress);
  // The fallback agent is stored even though no file supplied one.
  EXPECT_EQ(defaults().value("CaptivePortalUserAgent").toString(), "wispr");
}

} // namespace
