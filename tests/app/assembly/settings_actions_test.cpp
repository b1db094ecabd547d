// The manager as the settings tabs' actions: logs sent through the real log requests (bundle,
// mail, the dialog when the bundle could not be attached), a request while one runs changes
// nothing, clearing, the connection log, the profile rows and the defaults.
#include "app/manager/manager_fixture.h"
#include "support/wait_for.h"
#include "assembly/app/manager_settings_actions.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace kova::app::test {
namespace {

using kova::test::waitFor;

class SettingsActionsTest : public ManagerTest {
protected:
  void SetUp() override {
    ManagerTest::SetUp();
    ASSERT_TRUE(work.isValid());
    sources = LogBundleSources::defaults();
    sources.logFolder = work.path() + "/Logs";
    sources.stagingFolder = work.path() + "/staging";
    sources.archiveFolder = work.path() + "/archive";
    sources.profileStorePath = work.path() + "/none.plist";
    sources.userDefaultsPath = work.path() + "/defaults.ini";
    sources.systemLogs.clear();
    sources.crashReportFolders.clear();
    sources.userName = "jo";
    QDir().mkpath(sources.logFolder);
    QFile f(sources.logFolder + "/KovaUI_0.log");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("a line\n");
    f.close();
    MailEnvironment mail;
    // No mail composer: the mailto: address opens, which cannot carry the attachment.
    mail.openUrl = [this](const QUrl &url) {
      mailed << url.toString();
      return mailOpens;
    };
    logRequests = std::make_unique<LogRequests>([this](const QVariantMap &e) { manager->addConnectionLog(e); },
                                                [this] { return sources; }, mail);
    storeDefaultProfile(true);
    runStartup();
    actions = std::make_unique<ManagerSettingsActions>(*manager, *profiles, userDefaults, *logRequests);
  }
  void configure(ApplicationManager::Collaborators &c) override {
    c.logRequests = logRequests.get();
    c.revealFile = [this](const QString &path) {
      revealed << path;
      return true;
    };
  }
  QList<int> statusCodes() const {
    QList<int> codes;
    for (const QVariantMap &e : log.allLogs()) codes << e.value(kova::kStatusCodeKey).toInt();
    return codes;
  }

  QTemporaryDir work;
  LogBundleSources sources;
  QStringList mailed, revealed;
  bool mailOpens = true;
  std::unique_ptr<LogRequests> logRequests;
  std::unique_ptr<ManagerSettingsActions> actions;
};

TEST_F(SettingsActionsTest, SendLogsMailsTheBundleAndPointsToItWhenItCouldNotBeAttached) {
  QStringList calls;
  QString bundle;
  actions->sendLogs([&] { calls << "start"; }, [&](const kova::Error &) { calls << "failed"; },
                    [&](const QString &path) {
                      calls << "done";
                      bundle = path;
                    });
  // A second request while the first runs is dropped and touches nothing of its caller.
  QStringList second;
  actions->sendLogs([&] { second << "start"; }, [&](const kova::Error &) { second << "failed"; },
                    [&](const QString &) { second << "done"; });
  ASSERT_TRUE(waitFor([&] { return calls.size() == 2; }, 60000));
  EXPECT_EQ(calls, (QStringList{"start", "done"}));
  EXPECT_TRUE(second.isEmpty());
  EXPECT_TRUE(QFile::exists(bundle));
  EXPECT_EQ(statusCodes().count(14), 1);
  EXPECT_EQ(statusCodes().count(15), 1);

  journal.lines.clear();
  clock.advance(100);
  ASSERT_EQ(mailed.size(), 1);
  EXPECT_TRUE(mailed.first().startsWith("mailto:")) << mailed.first().toStdString();
  EXPECT_TRUE(journal.lines.filter("dialog Failed to attach the log file in mail application").size() == 1)
      << journal.lines.join("\n").toStdString();
  ASSERT_TRUE(navigator->dialogCallback);
  navigator->dialogCallback(1);
  EXPECT_EQ(revealed, QStringList{bundle});
}

TEST_F(SettingsActionsTest, MailThatCannotBeOpenedIsLoggedAndTheBundleStillShown) {
  mailOpens = false;
  bool done = false;
  actions->sendLogs({}, {}, [&](const QString &) { done = true; });
  ASSERT_TRUE(waitFor([&] { return done; }, 60000));
  clock.advance(100);
  EXPECT_TRUE(statusCodes().contains(-29));
  EXPECT_TRUE(journal.lines.filter("dialog Failed to attach").size() == 1);
}

// The send-logs page's own mail goes through a mail tool that lingers until the test lets it go:
// composeMail returns while the tool still runs, the event loop goes on, and the answer comes
// later. A tool that fails falls back to the mailto: address; when that fails too the error
// comes back and the page, not the composer, records it.
TEST_F(SettingsActionsTest, ComposedMailRunsTheMailToolWithoutBlocking) {
  const QString tool = work.path() + "/mail-tool", go = work.path() + "/go", args = work.path() + "/args",
                fail = work.path() + "/fail";
  {
    QFile f(tool);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1.tmp' && mv '%1.tmp' '%1'\n"
                           "i=0; while [ ! -e '%2' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                           "rm -f '%2'; [ ! -e '%3' ]\n")
                .arg(args, go, fail)
                .toUtf8());
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  MailEnvironment mail;
  mail.mailCommand = tool;
  mail.openUrl = [this](const QUrl &url) {
    mailed << url.toString();
    return false;
  };
  LogRequests requests([this](const QVariantMap &e) { manager->addConnectionLog(e); }, [this] { return sources; },
                       mail);
  ManagerSettingsActions composer(*manager, *profiles, userDefaults, requests);
  const QString attachment = sources.logFolder + "/KovaUI_0.log";
  struct Case {
    const char *what;
    bool toolFails;
  } cases[] = {{"the tool takes it", false}, {"the tool fails, mailto: too", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.toolFails) QFile(fail).open(QIODevice::WriteOnly);
    QFile::remove(args);
    mailed.clear();
    const QList<int> codesBefore = statusCodes();
    std::optional<std::pair<bool, kova::Error>> answer;
    composer.composeMail({"help@example.test"}, "My subject", "What I saw", attachment,
                         [&](bool opened, const kova::Error &error) { answer = std::make_pair(opened, error); });
    EXPECT_FALSE(answer.has_value());
    // The tool is running and waits; the loop is free meanwhile.
    ASSERT_TRUE(waitFor([&] { return QFile::exists(args); }, 20000));
    EXPECT_FALSE(answer.has_value());
    QFile(go).open(QIODevice::WriteOnly);
    ASSERT_TRUE(waitFor([&] { return answer.has_value(); }, 20000));
    QFile a(args);
    ASSERT_TRUE(a.open(QIODevice::ReadOnly));
    const QStringList given = QString::fromUtf8(a.readAll()).split('\n');
    EXPECT_TRUE(given.contains("My subject") && given.contains("What I saw") && given.contains(attachment))
        << given.join(' ').toStdString();
    EXPECT_EQ(answer->first, !c.toolFails);
    EXPECT_EQ(mailed.size(), c.toolFails ? 1 : 0);
    if (c.toolFails) {
      EXPECT_EQ(answer->second.userInfo.value(QString::fromLatin1(kova::kLocalizedDescriptionKey)).toString(),
                QStringLiteral("Failed to send mail"));
    }
    EXPECT_EQ(statusCodes(), codesBefore);
  }
}

TEST_F(SettingsActionsTest, FailedGenerationShowsItsBannerAndClearingEmptiesTheFolder) {
  sources.tarPath = work.path() + "/no-such-tar";
  std::optional<kova::Error> failure;
  actions->sendLogs({}, [&](const kova::Error &e) { failure = e; }, {});
  ASSERT_TRUE(waitFor([&] { return failure.has_value(); }, 60000));
  EXPECT_TRUE(statusCodes().contains(-28));
  EXPECT_TRUE(journal.lines.filter("banner 1 Log generation failed").size() == 1)
      << journal.lines.join("\n").toStdString();

  QStringList calls;
  actions->clearLogs([&] { calls << "start"; }, [&](const kova::Error &) { calls << "failed"; },
                     [&](const QString &) { calls << "done"; });
  ASSERT_TRUE(waitFor([&] { return calls.size() == 2; }, 10000));
  EXPECT_EQ(calls, (QStringList{"start", "done"}));
  EXPECT_EQ(QFileInfo(sources.logFolder + "/KovaUI_0.log").size(), 0);

  EXPECT_FALSE(actions->allConnectionLogs().isEmpty());
  actions->clearConnectionLog();
  EXPECT_TRUE(actions->allConnectionLogs().isEmpty());
}

TEST_F(SettingsActionsTest, ProfilesAndDefaults) {
  const QVariantList rows = actions->kovaProfiles();
  ASSERT_EQ(rows.size(), profiles->kovaProfiles().size());
  EXPECT_FALSE(actions->defaultGatewayAddress().isEmpty());

  actions->setDefault("LogLevel", 3);
  EXPECT_EQ(actions->defaultValue("LogLevel").toInt(), 3);
  actions->removeDefault("LogLevel");
  EXPECT_FALSE(actions->defaultValue("LogLevel").isValid());

  actions->refreshKovaProfileFromServer();
  EXPECT_TRUE(actions->isManualRefreshInitiated());
}

// The network tab's remote address is the gateway's, looked up for real: on loopback our own
// end toward 127.0.0.2 is 127.0.0.1, so the wrong end cannot pass.
TEST_F(SettingsActionsTest, RemoteServerAddressIsTheGatewaysEnd) {
  EXPECT_EQ(actions->destinationAddressForHost("127.0.0.2"), "127.0.0.2");
  EXPECT_EQ(actions->destinationAddressForHost("localhost"), "127.0.0.1");
  EXPECT_EQ(actions->destinationAddressForHost("no-such-gateway.invalid"), "");
}

} // namespace
} // namespace kova::app::test

// The log requests answer through the event loop.
int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
