// The log bundle, mailing it and clearing the log folder, on fixture folders in a private home
// with a fake mail command.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>

#include <sys/stat.h>

#include "app/diagnostics/log_helper.h"
#include "app/diagnostics/log_requests.h"
#include "app/diagnostics/mail_utils.h"
#include "support/wait_for.h"
#include "platform/temp_home.h"
#include "support/config/app_configuration_info.h"
#include "support/log/log_writer.h"
#include "support/log/logger.h"

namespace kova::app {
namespace {

using kova::test::waitFor;

// ASSERT_TRUE expands to a plain return, so this helper has to return void, and a failed open
// leaves only the helper and not the test that called it. The parent folder is made first because
// QFile::open creates files but not directories.
void writeText(const QString &path, const QByteArray &bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  f.write(bytes);
}

// A file that is missing or cannot be opened gives the same empty result as an empty one, so a
// comparison with non-empty text also proves that the file exists.
QByteArray readAll(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Gives the program's standard output as lines. Exit code and standard error are not looked at: a
// tool that fails without output shows up as an empty list, which the comparison in the caller
// then reports.
QStringList run(const QString &program, const QStringList &args) {
  QProcess p;
  p.start(program, args);
  p.waitForFinished(30000);
  return QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

// A private home with a log folder, a profile store, system logs, user defaults and crash
// reports, each holding something that must or must not reach the bundle.
class DiagnosticsTest : public ::testing::Test {
protected:
  // home_ is a member and so already exists when this body asks for the default sources. What the
  // defaults do not place in the private home, such as system logs and crash reports, is
  // redirected below, so that the tests neither read nor delete the machine's own files.
  void SetUp() override {
    Logger::resetForTesting();
    set_log_status(1);
    set_log_level(5);
    set_log_component(1);
    root_ = QString::fromStdString(home_.root().string());
    sources_ = LogBundleSources::defaults();
    logFolder_ = sources_.logFolder;
    // With an empty folder name the paths below would start with a bare slash and land in the root
    // of the file system, so the set-up stops here.
    ASSERT_FALSE(logFolder_.isEmpty());
    // The secret stands between harmless text, so the tests can tell masking the value from
    // dropping the line.
    writeText(logFolder_ + "/KovaPacketTunnel_0.log", "IKE SA up\nconfig password = hunter2; mtu = 1400\n");
    writeText(logFolder_ + "/KovaPacketTunnel_1.log", "");  // empty: skipped
    writeText(logFolder_ + "/KovaUI_1.log", "{\"xauthpassword\": \"s3cret\", \"user\": \"jo\"}\n");
    writeText(logFolder_ + "/notes.txt", "not a log of ours\n");
    writeText(root_ + "/elsewhere/KovaUI_9.log", "someone else's\n");
    // The link's name fits the pattern of our logs but its target lies outside the log folder. It
    // must not appear in the bundle, and clearing must remove the link without touching the
    // target.
    QFile::link(root_ + "/elsewhere/KovaUI_9.log", logFolder_ + "/KovaUI_link.log");

    sources_.profileStorePath = root_ + "/profiles/virazirezaduv.plist";
    writeText(sources_.profileStorePath, "<plist/>\n");
    // Each pair is the file to read and the name it gets in the bundle: dpkg.log turns up there as
    // install.log.
    sources_.systemLogs = {{root_ + "/var/dpkg.log", "install.log"}, {root_ + "/var/syslog", "system.log"}};
    writeText(root_ + "/var/dpkg.log", "install ok\n");
    writeText(root_ + "/var/syslog", "kernel line\n");
    // The blank is deliberate: the bundle's name must carry it as an underscore, jo_smith.
    sources_.userName = "jo smith";
    sources_.crashReportFolders = {root_ + "/crash"};
    writeText(root_ + "/crash/Tarvena_2026.crash", "ours\n");
    writeText(root_ + "/crash/Other_2026.crash", "not ours\n");

    // Two secrets and one harmless value. The code under test reads the file by its path, so
    // sync() has to put the values on disk first.
    QSettings defaults(sources_.userDefaultsPath, QSettings::IniFormat);
    defaults.setValue("PPK_VAL", "ppk-topsecret");
    defaults.setValue("vpnPassword", "hunter3");
    defaults.setValue("LogLevel", "5");
    defaults.sync();

    // The fake mail composer: records its arguments (NUL-separated) and the attached bytes.
    mailScript_ = root_ + "/bin/xdg-email";
    // Each argument is followed by a NUL because the mail body itself contains newlines and could
    // not be split at them. The variable prev remembers the argument before, so the word after
    // --attach is taken as the path to copy.
    writeText(mailScript_,
              "#!/bin/sh\nout=\"" + (root_ + "/mail").toUtf8() +
                  "\"\nmkdir -p \"$out\"\nprev=\nfor a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$out/args\";"
                  " if [ \"$prev\" = --attach ]; then cp \"$a\" \"$out/attached\"; fi; prev=\"$a\"; done\n");
    // A newly written file has no execute permission, and without it QProcess could not start the
    // script.
    QFile::setPermissions(mailScript_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }

  // The script ends every argument with a NUL, so the split leaves one empty string too many: "a",
  // NUL, "b", NUL gives "a", "b" and "". Just that one is removed, so an empty last argument of
  // the command itself would still be seen.
  QStringList mailArguments() const {
    QStringList args = QString::fromUtf8(readAll(root_ + "/mail/args")).split(QChar(0));
    if (!args.isEmpty() && args.last().isEmpty()) args.removeLast();
    return args;
  }

  kova::test::TempHome home_;
  QString root_, logFolder_, mailScript_;
  LogBundleSources sources_;
};

TEST_F(DiagnosticsTest, SendLogsBuildsTheBundleAndHandsItToTheMailComposer) {
  QList<int> entries;
  MailEnvironment env;
  env.mailCommand = mailScript_;
  // The first callback collects the status code of each log entry the requests write. The list is
  // compared at the end, after both the bundle and the mail.
  LogRequests requests([&](const QVariantMap &e) { entries << e.value(kova::kStatusCodeKey).toInt(); },
                       [this] { return sources_; }, env);
  std::optional<QString> archive;
  // The call returns true before there is an archive; the path arrives later through the callback,
  // which is why the test waits for it below.
  ASSERT_TRUE(requests.generateLogs([&](const QString &p) { archive = p; }, [](const kova::Error &) {}));
  // A second request while the first runs is dropped.
  EXPECT_FALSE(requests.generateLogs([](const QString &) {}, [](const kova::Error &) {}));
  ASSERT_TRUE(waitFor([&] { return archive.has_value(); }, 60000));

  const QFileInfo info(*archive);
  EXPECT_EQ(info.absolutePath(), sources_.archiveFolder);
  ASSERT_TRUE(info.fileName().endsWith(".tar.bz2"));
  // The folder inside the archive has the archive's name without the suffix. It ends in the time
  // of day, so the expected member names are built from it and not written out.
  const QString bundle = info.fileName().chopped(QString(".tar.bz2").size());
  EXPECT_TRUE(bundle.startsWith("Tarvena_jo_smith_")) << bundle.toStdString();
  EXPECT_EQ(info.permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);

  QStringList members = run("tar", {"-tjf", *archive});
  members.sort();
  // SetUp plants no KovaUI_0.log, yet the bundle must hold one: it carries the user defaults
  // checked further down. The empty tunnel log, notes.txt and the link must be missing. Both lists
  // are sorted, so the order inside the archive does not matter.
  QStringList expected{bundle + "/",
                       bundle + "/Logs/",
                       bundle + "/Logs/KovaPacketTunnel_0.log",
                       bundle + "/Logs/KovaUI_0.log",
                       bundle + "/Logs/KovaUI_1.log",
                       bundle + "/install.log",
                       bundle + "/system.log",
                       bundle + "/virazirezaduv.plist"};
  expected.sort();
  EXPECT_EQ(members, expected);

  // Planted secrets in a log line and in the defaults are masked in the bundle.
  QTemporaryDir out;
  run("tar", {"-xjf", *archive, "-C", out.path()});
  const QByteArray tunnelLog = readAll(out.path() + "/" + bundle + "/Logs/KovaPacketTunnel_0.log");
  // The mask is four stars whatever the length of the value, so it does not tell how long the
  // secret was.
  EXPECT_EQ(tunnelLog, "IKE SA up\nconfig password = ****; mtu = 1400\n");
  EXPECT_EQ(readAll(out.path() + "/" + bundle + "/Logs/KovaUI_1.log"), "{\"xauthpassword\": \"****\", \"user\": \"jo\"}\n");
  const QByteArray uiLog = readAll(out.path() + "/" + bundle + "/Logs/KovaUI_0.log");
  EXPECT_TRUE(uiLog.contains("User Defaults -"));
  EXPECT_TRUE(uiLog.contains("LogLevel"));
  for (const char *secret : {"hunter2", "hunter3", "s3cret", "ppk-topsecret"}) {
    EXPECT_FALSE(uiLog.contains(secret)) << secret;
  }
  // Only our crash reports go after a successful archive.
  EXPECT_FALSE(QFileInfo::exists(root_ + "/crash/Tarvena_2026.crash"));
  EXPECT_TRUE(QFileInfo::exists(root_ + "/crash/Other_2026.crash"));

  kova::Error mailError;
  const MailResult sent = requests.mailLogBundle(LogRequests::supportRecipients("support@example.com;ops@example.com"),
                                                 *archive, &mailError);
  EXPECT_TRUE(sent.opened);
  EXPECT_TRUE(sent.attached);
  // The recipients come last, after all the options, and the two addresses joined by a semicolon
  // arrive as separate arguments.
  EXPECT_EQ(mailArguments(), (QStringList{"--utf8", "--subject", "Tarvena " KOVA_TEST_VERSION " Logs", "--body",
                                          MailUtils::defaultSendLogBodyMessage(), "--attach", *archive,
                                          "support@example.com", "ops@example.com"}));
  EXPECT_EQ(readAll(root_ + "/mail/attached"), readAll(*archive));
  EXPECT_EQ(entries, (QList<int>{14, 15}));
}

TEST_F(DiagnosticsTest, WithoutAMailCommandTheMailtoUrlGoesToTheDesktop) {
  QStringList opened;
  MailEnvironment env;
  env.openUrl = [&](const QUrl &url) {
    opened << QString::fromLatin1(url.toEncoded());
    return true;
  };
  // Both kinds of line end become one %0D%0A: "\n\n" gives two of them and "\r\n" gives one, not
  // two. The ampersand must become %26, or it would end the body field, and the percent sign
  // becomes %25.
  const MailResult r = MailUtils::sendMailTo({"support team@example.com", "help@example.com"}, "Tarvena 4.7.9 Logs",
                                             "Hi there,\n\nsee & attach: 100%\r\nbye", "/nowhere.tar.bz2", env);
  EXPECT_TRUE(r.opened);
  EXPECT_FALSE(r.attached);
  // The recipient with a blank is unusable, so the next one is taken; every line is escaped
  // (the URL carries the normal form: unreserved characters plain, hex digits upper-case).
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened.first().toStdString(), "mailto:help@example.com?subject=Tarvena%204.7.9%20Logs"
                            "&body=Hi%20there%2C%0D%0A%0D%0Asee%20%26%20attach%3A%20100%25%0D%0Abye");

  // The mail command failing also falls back; nothing opened at all is error 1005.
  env.mailCommand = "/bin/false";
  env.openUrl = [](const QUrl &) { return false; };
  kova::Error error;
  const MailResult none = MailUtils::sendMailTo({"a@example.com"}, "s", "b", "/tmp/x.tar.bz2", env, &error);
  EXPECT_FALSE(none.opened);
  EXPECT_EQ(error.domain, "KovaErrorDomainGeneral");
  EXPECT_EQ(error.code, 1005);
  // The text names the archive's path, so the user can still attach it by hand.
  EXPECT_EQ(error.userInfo.value("NSLocalizedRecoveryOptions").toString(),
            "Please add attachment manually. Attachment is placed at /tmp/x.tar.bz2");
}

// The desktop's composer starts the mail program and ends, leaving it holding the output: the
// mail is reported opened with its attachment at once, and no second, attachment-less message
// opens. The command runs off the caller's thread, the answer comes back on it.
TEST_F(DiagnosticsTest, AComposerThatLeavesTheMailProgramRunningIsOneMailWithTheAttachment) {
  const QString composer = root_ + "/bin/composer";
  const QString childPid = root_ + "/mail/child.pid";
  // The background sleep inherits the script's standard output and keeps that pipe open after the
  // shell has ended. Code that waits for the end of the output would hang for 60 seconds, longer
  // than the 20-second command limit and the 30-second wait below.
  writeText(composer, "#!/bin/sh\nmkdir -p \"" + (root_ + "/mail").toUtf8() + "\"\nsleep 60 & echo $! > \"" +
                          childPid.toUtf8() + "\"\nprintf composing\nexit 0\n");
  QFile::setPermissions(composer, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  writeText(root_ + "/bundle.tar.bz2", "bundle");
  QStringList opened;
  MailEnvironment env;
  env.mailCommand = composer;
  env.commandTimeoutMs = 20000;
  env.openUrl = [&](const QUrl &url) {
    opened << url.toString();
    return true;
  };
  LogRequests requests({}, [this] { return sources_; }, env);
  std::optional<MailResult> result;
  Qt::HANDLE answeredOn = nullptr;
  requests.mailLogBundle({"support@example.com"}, root_ + "/bundle.tar.bz2", [&](const MailResult &r) {
    result = r;
    answeredOn = QThread::currentThreadId();
  });
  ASSERT_TRUE(waitFor([&] { return result.has_value(); }, 30000));
  EXPECT_TRUE(result->opened);
  EXPECT_TRUE(result->attached);
  EXPECT_TRUE(opened.isEmpty()) << opened.join(", ").toStdString();
  EXPECT_EQ(answeredOn, QThread::currentThreadId());
  const qint64 pid = QString::fromLatin1(readAll(childPid)).trimmed().toLongLong();
  // An unreadable or missing pid file gives 0, and kill with pid 0 would signal the test's own
  // process group, hence the check.
  if (pid > 0) ::kill(pid_t(pid), SIGKILL);
}

TEST_F(DiagnosticsTest, ARecipientLikeAnOptionNeverReachesTheMailCommand) {
  MailEnvironment env;
  env.mailCommand = mailScript_;
  // The first recipient starts with a dash and is dropped, the second is trimmed and kept. The
  // empty attachment path adds no --attach at all.
  ASSERT_TRUE(MailUtils::sendMailUsingMailCommand({"--attach=/etc/shadow", " ok@example.com "}, "s", "b", "", env));
  EXPECT_EQ(mailArguments(), (QStringList{"--utf8", "--subject", "s", "--body", "b", "ok@example.com"}));
}

TEST_F(DiagnosticsTest, ATarFailureReturnsNoPathAndTheToolsError) {
  const QString fakeTar = root_ + "/bin/tar";
  writeText(fakeTar, "#!/bin/sh\necho 'tar: disk full' >&2\nexit 2\n");
  QFile::setPermissions(fakeTar, QFile::ReadOwner | QFile::ExeOwner);
  sources_.tarPath = fakeTar;
  kova::Error error;
  // The tool's standard error has to reach the description, because the code 1002 alone does not
  // say why the archive failed.
  EXPECT_FALSE(LogHelper::collectLogs(sources_, &error).has_value());
  EXPECT_EQ(error.domain, "KovaErrorDomainLogs");
  EXPECT_EQ(error.code, 1002);
  EXPECT_TRUE(error.localizedDescription().contains("tar: disk full")) << error.localizedDescription().toStdString();
  // Crash reports stay when no archive was made.
  EXPECT_TRUE(QFileInfo::exists(root_ + "/crash/Tarvena_2026.crash"));

  // A tar that never ends is stopped by the time limit.
  writeText(fakeTar, "#!/bin/sh\nexec sleep 30\n");
  sources_.tarTimeoutMs = 300;
  error = {};
  EXPECT_FALSE(LogHelper::collectLogs(sources_, &error).has_value());
  EXPECT_EQ(error.code, 1002);
}

TEST_F(DiagnosticsTest, AnArchiveFolderThatCannotBeMadePutsTheArchiveInTheStagingFolder) {
  writeText(root_ + "/file", "x");
  // The parent is a regular file, so no directory can be made below it, not even by root.
  sources_.archiveFolder = root_ + "/file/Tarvena";
  kova::Error error;
  const auto archive = LogHelper::collectLogs(sources_, &error);
  ASSERT_TRUE(archive.has_value());
  EXPECT_EQ(QFileInfo(*archive).absolutePath(), sources_.stagingFolder);
  // The staging folder is private to this process, never a fixed name in a shared folder.
  EXPECT_TRUE(sources_.stagingFolder.startsWith(qEnvironmentVariable("XDG_RUNTIME_DIR")));
  // absolutePath() of the staging folder is its parent, so it is the parent's permissions that are
  // checked here.
  EXPECT_EQ(QFileInfo(QFileInfo(sources_.stagingFolder).absolutePath()).permissions() &
                (QFile::ReadOther | QFile::ReadGroup | QFile::ExeOther),
            0);
}

TEST_F(DiagnosticsTest, ANewArchiveRemovesOnlyEarlierArchivesOfOurs) {
  // The old archive has both our prefix and the suffix; holiday.tar.bz2 has only the suffix and
  // must survive. The error pointer may be null, as the call below shows.
  writeText(sources_.archiveFolder + "/Tarvena_old_01_02_03.tar.bz2", "old");
  writeText(sources_.archiveFolder + "/holiday.tar.bz2", "keep");
  const auto archive = LogHelper::collectLogs(sources_, nullptr);
  ASSERT_TRUE(archive.has_value());
  EXPECT_FALSE(QFileInfo::exists(sources_.archiveFolder + "/Tarvena_old_01_02_03.tar.bz2"));
  EXPECT_TRUE(QFileInfo::exists(sources_.archiveFolder + "/holiday.tar.bz2"));
  EXPECT_TRUE(QFileInfo::exists(*archive));
}

TEST_F(DiagnosticsTest, ClearingTruncatesOpenLogFilesInPlace) {
  QFile held(logFolder_ + "/KovaPacketTunnel_0.log");
  // Append mode matters: each write goes to the current end of the file, so after the truncation
  // the next line starts at offset 0. A plain write would continue at the old offset and leave a
  // gap of zero bytes.
  ASSERT_TRUE(held.open(QIODevice::WriteOnly | QIODevice::Append));
  struct stat before {};
  ASSERT_EQ(::stat(QFile::encodeName(held.fileName()).constData(), &before), 0);
  writeText(logFolder_ + "/sub/old.txt", "x");

  kova::Error error;
  EXPECT_TRUE(LogHelper::clearLogs(logFolder_, &error));
  struct stat after {};
  ASSERT_EQ(::stat(QFile::encodeName(held.fileName()).constData(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, not a new one
  EXPECT_EQ(after.st_size, 0);
  held.write("next line\n");
  held.flush();
  EXPECT_EQ(readAll(held.fileName()), "next line\n");
  EXPECT_FALSE(QFileInfo::exists(logFolder_ + "/sub"));
  EXPECT_FALSE(QFileInfo::exists(logFolder_ + "/notes.txt"));
  // The link went, its target did not.
  EXPECT_FALSE(QFileInfo(logFolder_ + "/KovaUI_link.log").isSymLink());
  EXPECT_EQ(readAll(root_ + "/elsewhere/KovaUI_9.log"), "someone else's\n");
  // A log folder that does not exist counts as cleared, not as a failure.
  EXPECT_TRUE(LogHelper::clearLogs(root_ + "/missing", &error));
}

TEST_F(DiagnosticsTest, ClearRequestReportsOnTheOwnersThread) {
  LogRequests requests(nullptr, [this] { return sources_; }, MailEnvironment{});
  bool done = false;
  ASSERT_TRUE(requests.clearLogs([&] { done = true; }, [](const kova::Error &) {}));
  ASSERT_TRUE(waitFor([&] { return done; }));
  EXPECT_EQ(QFileInfo(logFolder_ + "/KovaUI_1.log").size(), 0);
}

TEST(LogHelperTexts, SecretValuesInLogLinesAreMasked) {
  const std::pair<const char *, const char *> cases[] = {
      {"password = hunter2;", "password = ****;"},
      {"xauthpassword=abc def", "xauthpassword=**** def"},
      {"\"PPK_VAL\": \"x y\", \"mtu\": 1400", "\"PPK_VAL\": \"****\", \"mtu\": 1400"},
      {"pin: 1234 ping: 20", "pin: **** ping: 20"},
      {"user = jo; gateway = 192.0.2.1", "user = jo; gateway = 192.0.2.1"},
      {"no pairs at all", "no pairs at all"},
  };
  // An unquoted value ends at a blank or semicolon, so "abc def" keeps " def", while a quoted
  // value is masked up to its closing quote. Keys are matched whole: "pin" is masked and "ping" is
  // not.
  for (const auto &[in, want] : cases) {
    EXPECT_EQ(LogHelper::maskSecretsInLine(in).toStdString(), want) << in;
  }
}

TEST(LogHelperTexts, BundleNameHasNoBlanksOrSlashes) {
  const QDateTime t(QDate(2026, 1, 2), QTime(9, 5, 7));
  // Blanks and slashes each become an underscore while dots stay. The time is padded to two
  // digits, so 9:05:07 gives 09_05_07, and the date is not part of the name.
  EXPECT_EQ(LogHelper::bundleFolderName("Tarvena", "jo smith", t), "Tarvena_jo_smith_09_05_07");
  EXPECT_EQ(LogHelper::bundleFolderName("Tarvena", "a/../b", t), "Tarvena_a_.._b_09_05_07");
}

TEST(LogHelperTexts, LoggerLevelComesFromTheUserDefaults) {
  kova::test::TempHome home;
  const QString path = QString::fromStdString((home.root() / "defaults.ini").string());
  const std::pair<const char *, int> cases[] = {{"", 5}, {"3", 3}, {"chatty", 5}};
  for (const auto &[text, level] : cases) {
    QSettings s(path, QSettings::IniFormat);
    s.setValue("LogLevel", text);
    s.sync();
    // Starting from 8, a level that none of the cases expects, shows that the call really sets it.
    // An empty value and one that is not a number both end at 5.
    set_log_level(8);
    LogHelper::initializeAgentLoggerMac(path);
    EXPECT_EQ(get_log_level(), level) << text;
    EXPECT_EQ(get_log_component(), 1);
  }
}

} // namespace
} // namespace kova::app

int main(int argc, char **argv) {
  // QProcess and callbacks delivered through the event loop need an application object, so it is
  // made before the first test and lives until the last.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
