// The assembled application started in-process as MacKova starts it (the real assembly, window
// and services, offscreen), each test in a home of its own: the fixture of the assembled-start
// and keyring tests. The shared container (the log files among it) is one for the process, as
// the logger keeps the folder it first wrote to: main() makes it with runAssembledTests().
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "app/diagnostics/log_helper.h"
#include "assembly/app/application_assembly.h"
#include "assembly/delegate/mac_kova_app_delegate.h"
#include "app/manager/application_manager.h"
#include "profile/model/kova_profile_manager.h"
#include "support/log/log_writer.h"
#include "support/log/logger.h"
#include "support/wait_for.h"

namespace kova::app::test {

using kova::test::waitFor;

inline QString &sharedContainer() {
  static QString path;
  return path;
}

// The application's log file `n` (0 the current one, 1 the one rotated before it).
inline QString appLogFile(int n = 0) { return sharedContainer() + QStringLiteral("/Logs/Tarvena/KovaUI_%1.log").arg(n); }

// The application's own log, as far as it was written: the last `tail` bytes.
inline QString appLog(qsizetype tail = 4000) {
  QFile log(appLogFile());
  return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll().right(tail)) : QStringLiteral("(no log)");
}

// An earlier test's home made again for the process's profile store (see SetUp); empty if none.
inline QString &remadeStoreHome() {
  static QString path;
  return path;
}

class AssembledAppTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    useHome(home.path());
    // The profile store is one for the process: a test starts from an empty one, as a new home does.
    // Its folder (<home>/data/Tarvena) was fixed in the home of the test that first used it, gone
    // with that test: made again, so this test's saves are not refused for want of it, and
    // removed when the tests end.
    auto &store = profile::KovaProfileManager::sharedManager();
    if (!QDir(store.profileDirectory()).exists()) {
      QDir().mkpath(store.profileDirectory());
      const QString oldHome = QFileInfo(QFileInfo(store.profileDirectory()).path()).path();
      if (oldHome.startsWith(QDir::tempPath() + QLatin1Char('/'))) remadeStoreHome() = oldHome;
    }
    store.deleteAllProfiles();
  }
  void TearDown() override { stopApplication(); }

  // The log on, in files of this start whatever an earlier test opened, and without an earlier
  // test's lines (the files are one for the process), so a wait for a line meets only this test's.
  static void logToFreshFiles() {
    Logger::resetForTesting();
    QFile::remove(appLogFile(0));
    QFile::remove(appLogFile(1));
    LogHelper::enableLogger();
    set_log_status(1);
  }

  // HOME and the XDG folders inside `path`; the log switched off until a test wants it.
  static void useHome(const QString &path) {
    qputenv("HOME", path.toUtf8());
    qputenv("XDG_DATA_HOME", path.toUtf8() + "/data");
    qputenv("XDG_CONFIG_HOME", path.toUtf8() + "/config");
    qputenv("XDG_CACHE_HOME", path.toUtf8() + "/cache");
    set_log_status(0);
  }

  // Assembles and starts the application (a running one is stopped first), without waiting
  // for the manager's paced start steps.
  ::testing::AssertionResult launchApplication(ApplicationAssembly::Options o = {}) {
    stopApplication();
    if (o.resourceDir.isEmpty()) o.resourceDir = QStringLiteral(KOVA_UI_TEST_RESOURCE_DIR);
    assembly = std::make_unique<ApplicationAssembly>(std::move(o));
    if (!assembly->assemble())
      return ::testing::AssertionFailure() << "refused: " << assembly->missingSlots().join(", ").toStdString();
    if (!assembly->start()) return ::testing::AssertionFailure() << "the start ended, status " << assembly->exitStatus();
    return ::testing::AssertionSuccess();
  }
  // As launchApplication; true once the manager has run its last start step.
  ::testing::AssertionResult startApplication(ApplicationAssembly::Options o = {}) {
    if (auto launched = launchApplication(std::move(o)); !launched) return launched;
    if (!waitFor([this] { return manager()->initializationState() == kInitFinished; }))
      return ::testing::AssertionFailure() << "the start did not finish: " << appLog().toStdString();
    return ::testing::AssertionSuccess();
  }
  ApplicationManager *manager() const { return assembly->delegate()->appManager(); }
  void stopApplication() {
    if (!assembly) return;
    assembly->shutdown();
    assembly.reset();
  }

  QTemporaryDir home;
  std::unique_ptr<ApplicationAssembly> assembly;
};

// The body of main(): offscreen, one shared container for the process, the QApplication.
inline int runAssembledTests(int argc, char **argv) {
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir shared;
  sharedContainer() = shared.path();
  qputenv("KOVA_SHARED_CONTAINER", shared.path().toUtf8());
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  if (!remadeStoreHome().isEmpty()) QDir(remadeStoreHome()).removeRecursively();
  return failed;
}

} // namespace kova::app::test
