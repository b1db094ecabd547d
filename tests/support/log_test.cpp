/*
 * Checks the logger from its text helpers up to the file on disk. The layout, base name, limiter
 * and text tests call functions directly with fixed inputs, while the LogTest cases mostly write
 * through QVLOG, the bridge or Log itself and then read the log file back from a temporary home.
 * Those cases share one process-wide logger, so they depend on the fixture's reset around them and
 * on setting component, level or environment before the write it should affect. Limiter times are
 * passed in as plain numbers, except in the test that waits on the real clock for the tick.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/core/app_group.h"
#include "platform/core/shared_defaults.h"
#include "platform/temp_home.h"
#include "support/log_fixture.h"
#include "support/log/log_writer.h"
#include "support/log/line_limiter.h"
#include "support/log/logger.h"

namespace fs = std::filesystem;
using kova::test::TempHome;

namespace {

// GoogleTest builds a new fixture object per test, so the temporary home exists before SetUp
// starts the logger and is destroyed only after TearDown has reset it.
class LogTest : public kova::test::ProviderLogTest {};

// Builds a UTC instant whatever the local zone is, because timegm ignores TZ. tm counts years from
// 1900 and months from 0, so 2024 and 3 become 124 and 2; the milliseconds are added last since
// time_t holds whole seconds.
std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s, int ms) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

// Sets TZ for one scope and puts the old state back. The environment belongs to the whole process,
// so no other thread should be using it meanwhile.
class ScopedTz {
public:
  explicit ScopedTz(const char *tz) {
    const char *old = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (old) saved_ = old;
    // Tells an unset TZ from one set to an empty text; the two are restored differently.
    had_ = old != nullptr;
    ::setenv("TZ", tz, 1);
    // The C library caches the zone, so it has to be told to read TZ again, here and after
    // restoring.
    tzset();
  }
  ~ScopedTz() {
    if (had_) ::setenv("TZ", saved_.c_str(), 1);
    else ::unsetenv("TZ");
    tzset();
  }

private:
  std::string saved_;
  bool had_ = false;
};

} // namespace

TEST(LogLineLayout, WholeLineWithTwentyFourHourStampAndGluedMilliseconds) {
  // The expected hours are the ones given to utc(), so the zone is pinned to UTC.
  ScopedTz tz("UTC");
  std::string line = QVFormatLogLine("/src/engine/kovaplugin_main.c", "zarvoPacketTunnelConnect", 681, "Log Level - 5");
  EXPECT_EQ(line, "kovaplugin_main:zarvoPacketTunnelConnect:681 Log Level - 5");
  // No separator stands between seconds and milliseconds: 9 s and 123 ms give "09123".
  EXPECT_EQ(Log::buildLine(LogType::debug, line, utc(2024, 3, 2, 14, 5, 9, 123)),
            "2024-03-02 14:05:09123 [DEBUG] -> kovaplugin_main:zarvoPacketTunnelConnect:681 Log Level - 5\n");
  // Midnight, noon and the last hour each keep their own hour.
  EXPECT_EQ(Log::dateToString(utc(2024, 1, 5, 0, 0, 0, 7)), "2024-01-05 00:00:00007");
  EXPECT_EQ(Log::dateToString(utc(2024, 1, 5, 12, 30, 59, 999)), "2024-01-05 12:30:59999");
  // Zero milliseconds still take three digits, so 1 s ends as "01000".
  EXPECT_EQ(Log::dateToString(utc(2024, 1, 5, 23, 59, 1, 0)), "2024-01-05 23:59:01000");
}

TEST(LogLineLayout, BaseNameRules) {
  struct Case {
    const char *path;
    const char *base;
  } cases[] = {
      {"plain", "plain"},
      {"/a/b/file.cpp", "file"},
      {"/a/dir.d/file", "file"},           // a dot in a folder is not cut
      {"/a/b/x.tar.gz", "x.tar"},          // only the last dot cuts
      {"name.", "name"},
      {"/a/b/", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(QVLogBaseName(c.path), c.base) << c.path;
  }
  // 200 characters exceed the limit of 127, so the name is cut rather than refused.
  std::string longName(200, 'x');
  EXPECT_EQ(QVLogBaseName(("/d/" + longName + ".c").c_str()), std::string(127, 'x'));
}

// One cause of line: the first lines of a minute are written, the rest counted, and the count
// goes out with the first line of the next minute; a clock that went back starts afresh.
TEST(LogLineLimiter, FirstFewThenOneLineAMinuteWithTheCount) {
  // One call to the limiter: the time in milliseconds, whether the line is written, and the
  // withheld count handed out with it.
  struct Step {
    uint64_t at;
    bool write;
    uint64_t withheld;
  };
  // The window opened at 1000 takes three lines and withholds those at 1003, 1004 and 60999. 61000
  // is exactly 60000 later, so it opens a new window and carries the 3; the line withheld at 61003
  // goes out as 1 at 200000.
  const Step steps[] = {
      {1000, true, 0},  {1001, true, 0},  {1002, true, 0},  {1003, false, 0}, {1004, false, 0},
      {60999, false, 0}, {61000, true, 3}, {61001, true, 0}, {61002, true, 0}, {61003, false, 0},
      {200000, true, 1}, {200001, true, 0}, {500, true, 0},
  };
  // One limiter serves all the steps, so their order matters: a verdict depends on the lines
  // before it.
  kova::log::LineLimiter lim(3, 60000);
  for (const auto &st : steps) {
    SCOPED_TRACE(st.at);
    const auto v = lim.admit(st.at);
    EXPECT_EQ(v.write, st.write);
    EXPECT_EQ(v.withheld, st.withheld);
  }
}

// A flood that stops: no later line carries the count, so the writer's tick takes it once the
// window is over, once; the next line opens a window of its own.
TEST(LogLineLimiter, CountOfAFloodThatStoppedIsTakenByTheTickOnce) {
  kova::log::LineLimiter lim(2, 60000);
  EXPECT_EQ(lim.takeDue(0), 0u) << "nothing yet";
  for (uint64_t t = 1000; t < 1010; ++t)
    lim.admit(t);  // 2 written, 8 withheld
  // The window opened at 1000 and ends at 61000, so this is one millisecond early.
  EXPECT_EQ(lim.takeDue(60999), 0u) << "the window still runs";
  EXPECT_EQ(lim.takeDue(61000), 8u);
  EXPECT_EQ(lim.takeDue(62000), 0u) << "handed out once";
  const auto v = lim.admit(62001);
  EXPECT_TRUE(v.write);
  EXPECT_EQ(v.withheld, 0u) << "the tick wrote it already";
  // Second line of the window opened at 62001, still within the quota of two.
  lim.admit(62002);
  EXPECT_EQ(lim.takeDue(200000), 0u) << "a window without lines withheld has no count";
}

TEST(LogTypes, RawValues) {
  EXPECT_STREQ(logTypeRawValue(LogType::error), "[ERROR]");
  EXPECT_STREQ(logTypeRawValue(LogType::info), "[INFO]");
  EXPECT_STREQ(logTypeRawValue(LogType::debug), "[DEBUG]");
  EXPECT_EQ(logTypeFromRawValue("[INFO]"), LogType::info);
  // The brackets are part of the raw value, so the bare word is not recognised.
  EXPECT_FALSE(logTypeFromRawValue("INFO").has_value());
  EXPECT_FALSE(logTypeFromRawValue("[WARN]").has_value());
}

TEST_F(LogTest, FrontEndWritesExactLineToProviderFile) {
  QVPrintLogMsgA(5, kLogModuleTunnel, "/build/src/tunnel/kovaplugin_main.c", "zarvoPacketTunnelConnect", 681,
                 "Log Level - %d", 5);
  // regex_match must consume the whole file, so a header or a second line would fail too. Seconds
  // are two digits with the three millisecond digits right behind.
  std::regex layout(R"(^\d{4}-\d\d-\d\d ([01]\d|2[0-3]):[0-5]\d:[0-5]\d\d{3} \[DEBUG\] -> )"
                    R"(kovaplugin_main:zarvoPacketTunnelConnect:681 Log Level - 5\n$)");
  std::string content = provider0();
  EXPECT_TRUE(std::regex_match(content, layout)) << content;
  struct stat st {};
  ASSERT_EQ(::stat((logDir() / "KovaPacketTunnel_0.log").c_str(), &st), 0);
  // The mask drops the file type bits. The log file is readable and writable by its owner alone,
  // and the container folder below is closed to others as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_.dataHome() / kova::platform::kAppGroupIdentifier).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LogTest, LevelsAndSwitch) {
  QVLOG(8, kLogModuleProduct, "eight"); // passes the filter, goes nowhere
  QVLOG(2, kLogModuleProduct, "err");
  QVLOG(4, kLogModuleProduct, "inf");
  // The limit is inclusive: with 5 set, a level 5 line passes and a level 6 line does not.
  set_log_level(5);
  QVLOG(6, kLogModuleProduct, "six");
  QVLOG(5, kLogModuleProduct, "five");
  // The switch overrides the level, so even a level 2 line is dropped until it is turned on again.
  set_log_status(0);
  QVLOG(2, kLogModuleProduct, "silenced");
  set_log_status(1);
  QVLOG(2, kLogModuleProduct, "back");
  std::string content = provider0();
  EXPECT_EQ(content.find("eight"), std::string::npos);
  EXPECT_EQ(content.find("six"), std::string::npos);
  EXPECT_EQ(content.find("silenced"), std::string::npos);
  // The TEST_F macro puts the body in a method called TestBody, which is the function name the
  // line carries.
  EXPECT_NE(content.find("[ERROR] -> log_test:TestBody:"), std::string::npos);
  EXPECT_NE(content.find("[INFO] -> "), std::string::npos);
  EXPECT_NE(content.find("[DEBUG] -> "), std::string::npos);
  EXPECT_NE(content.find(" five\n"), std::string::npos);
  EXPECT_NE(content.find(" back\n"), std::string::npos);
}

// QVLOG_LIMITED lines of a flood that stopped: the tick's call writes the count with the last
// line withheld, once, where the line itself would have gone.
TEST_F(LogTest, LimitedLinesOfAFloodThatStoppedAreCountedByTheTick) {
  // Two lines per 20 ms: a window short enough to run out during the test.
  kova::log::LineLimiter lim(2, 20);
  for (int i = 0; i < 10; ++i)
    QVLOG_LIMITED(lim, kLogError, kLogModuleTunnel, " status = %s reason = %d", "REFUSED", -8800 - i);
  kova::log::writeDueLineCounts();
  EXPECT_EQ(provider0().find("not written"), std::string::npos) << "counted while the window runs";
  // The window ends in real time, so the tick is polled, with ten seconds as the upper bound.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string content;
  while (std::chrono::steady_clock::now() < until) {
    kova::log::writeDueLineCounts();
    content = provider0();
    if (content.find("not written") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(content.find("[ERROR] -> log_test:TestBody:"), std::string::npos);
  // Ten lines less the two written leave 8 withheld, and the last of them has i = 9, hence -8800 -
  // 9 = -8809.
  EXPECT_NE(content.find(" status = REFUSED reason = -8809 (the last of 8 lines like this in the last minute not written)\n"),
            std::string::npos)
      << content;
  kova::log::writeDueLineCounts();
  EXPECT_EQ(provider0(), content) << "written once";
}

TEST_F(LogTest, ComponentChoosesFileAndUnknownKeepsPrevious) {
  set_log_component(1);
  QVLOG(4, kLogModuleProduct, "ui");
  EXPECT_EQ(Log::logFileName(), "KovaUI");
  set_log_component(7);
  QVLOG(4, kLogModuleProduct, "still ui");
  EXPECT_EQ(Log::logFileName(), "KovaUI");
  std::string ui = TempHome::readFile(logDir() / "KovaUI_0.log");
  EXPECT_NE(ui.find(" ui\n"), std::string::npos);
  EXPECT_NE(ui.find(" still ui\n"), std::string::npos);
  // SetUp chose component 0, yet its file is absent: choosing a component creates nothing, a write
  // does.
  EXPECT_FALSE(fs::exists(logDir() / "KovaPacketTunnel_0.log"));
}

TEST_F(LogTest, BridgeWritesFirstTextVerbatim) {
  // The text is not used as a printf format, so its percent signs must survive, and texts after
  // the first are dropped.
  QVDebugPrintForBridge(4, 0x1000, std::vector<std::string>{"100%d done %s", "second"});
  QVDebugPrintForBridge(4, 0x1000, std::vector<std::string>{});
  QVDebugPrintForBridge(4, 0x1000, nullptr, 0);
  std::string content = provider0();
  EXPECT_NE(content.find("[INFO] -> ConstantUtils:QVDebugPrintForBridge:26 100%d done %s\n"), std::string::npos)
      << content;
  EXPECT_EQ(content.find("second"), std::string::npos);
  // One newline in total shows that the empty list and the null array wrote no line.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1);
}

TEST_F(LogTest, PercentInWriterTextIsKept) {
  Log::logFileName("KovaUI");
  Log::info("50% of %s");
  EXPECT_NE(TempHome::readFile(logDir() / "KovaUI_0.log").find("[INFO] -> 50% of %s\n"), std::string::npos);
}

TEST_F(LogTest, WriteBeforeAnyNameUsesEmptyNameForLife) {
  // Log is called directly here, past the front end, so the component set in SetUp has not given
  // the writer a name. This first write settles the file as "_0.log", and the name set afterwards
  // no longer moves it.
  Log::info("early");
  Log::logFileName("KovaUI");
  Log::info("later");
  std::string content = TempHome::readFile(logDir() / "_0.log");
  EXPECT_NE(content.find("early"), std::string::npos);
  EXPECT_NE(content.find("later"), std::string::npos);
  EXPECT_FALSE(fs::exists(logDir() / "KovaUI_0.log"));
}

TEST_F(LogTest, RotatesAt512001NotAt512000) {
  fs::create_directories(logDir());
  const fs::path current = logDir() / "KovaPacketTunnel_0.log";
  const fs::path previous = logDir() / "KovaPacketTunnel_1.log";

  // The size is judged before the line is added: exactly 512000 bytes still take the line, though
  // the file then ends up larger.
  TempHome::writeFile(current, std::string(512000, 'a'));
  TempHome::writeFile(previous, "older copy");
  QVLOG(4, kLogModuleTunnel, "first");
  EXPECT_GT(fs::file_size(current), 512000u);
  EXPECT_EQ(TempHome::readFile(previous), "older copy");

  // One byte more moves the full file over the older copy, and the new line starts an empty
  // current file.
  TempHome::writeFile(current, std::string(512001, 'b'));
  QVLOG(4, kLogModuleTunnel, "second");
  EXPECT_EQ(TempHome::readFile(previous), std::string(512001, 'b'));
  std::string now = TempHome::readFile(current);
  EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 1);
  EXPECT_NE(now.find("second\n"), std::string::npos);
}

TEST_F(LogTest, RemovedLogFolderIsMadeAgain) {
  QVLOG(4, kLogModuleTunnel, "before");
  // The logger has already written here, so the next write must create folder and file anew rather
  // than go on with the deleted one.
  fs::remove_all(logDir());
  QVLOG(4, kLogModuleTunnel, "after");
  std::string content = provider0();
  EXPECT_EQ(content.find("before"), std::string::npos);
  EXPECT_NE(content.find("after"), std::string::npos);
}

TEST_F(LogTest, SymbolicLinkInPlaceOfLogFileIsNotFollowed) {
  fs::create_directories(logDir());
  const fs::path target = home_.root() / "victim";
  TempHome::writeFile(target, "untouched");
  fs::create_symlink(target, logDir() / "KovaPacketTunnel_0.log");
  QVLOG(2, kLogModuleTunnel, "must not land in the target");
  // Just the target's content is checked; what becomes of the line is left open.
  EXPECT_EQ(TempHome::readFile(target), "untouched");
}

TEST_F(LogTest, NoContainerLosesLineQuietly) {
  ::setenv("KOVA_SHARED_CONTAINER", "/dev/null/not-a-folder", 1);
  // The failure is reported on standard output, not in the log. The container path lies below a
  // device, where no folder can be made.
  testing::internal::CaptureStdout();
  QVLOG(2, kLogModuleTunnel, "lost");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("No Container Url for App group : "), std::string::npos);
  EXPECT_FALSE(Logger::log0().has_value());
  // The next write tries again and succeeds once the container is reachable.
  ::unsetenv("KOVA_SHARED_CONTAINER");
  QVLOG(2, kLogModuleTunnel, "found");
  EXPECT_NE(provider0().find("found"), std::string::npos);
}

TEST_F(LogTest, CheckLogStatusReadsOnlyTheTextZero) {
  // Opened while the container is reachable, so that values can be stored for the logger to read.
  auto defaults = kova::platform::SharedDefaults::open();
  ASSERT_TRUE(defaults);
  EXPECT_EQ(logUtil::checkLogStatus(), 1); // no value
  struct Case {
    kova::platform::DefaultsValue value;
    int32_t expected;
  } cases[] = {
      {std::string("0"), 0}, {std::int64_t{0}, 1}, {std::string("00"), 1}, {false, 1}, {std::string("1"), 1},
  };
  for (const auto &c : cases) {
    ASSERT_TRUE(defaults->setValue("LogStatus", c.value));
    EXPECT_EQ(logUtil::checkLogStatus(), c.expected);
    // checkLogStatus also stores its result as the current switch, so it has to run before this
    // getter.
    EXPECT_EQ(get_log_status(), c.expected);
  }
  // Stored "0" but the suite cannot be reached: logging stays on.
  ASSERT_TRUE(defaults->setValue("LogStatus", std::string("0")));
  ::setenv("KOVA_SHARED_CONTAINER", "/dev/null/not-a-folder", 1);
  EXPECT_EQ(logUtil::checkLogStatus(), 1);
  ::unsetenv("KOVA_SHARED_CONTAINER");
}

TEST_F(LogTest, ConcurrentWritersKeepLinesWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        QVLOG(4, kLogModuleTunnel, "thread %d line %d end", t, i);
      }
    });
  }
  // All writers must finish before the file is read: 4 threads of 50 lines make the 200 expected.
  for (auto &th : threads) th.join();
  std::string content = provider0();
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 200);
  // The lines are logged inside a lambda, so their function name is operator().
  std::regex line(R"(.* \[INFO\] -> log_test:operator\(\):\d+ thread \d line \d+ end)");
  std::istringstream in(content);
  for (std::string l; std::getline(in, l);) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
  }
}

TEST(LogCharToString, BoundsAndInvalidBytes) {
  EXPECT_EQ(charToString("", 10), "");
  EXPECT_EQ(charToString("abcdef", 3), "abc");
  EXPECT_EQ(charToString("ab", 10), "ab");
  EXPECT_EQ(charToString(nullptr, 10), "");
  EXPECT_EQ(charToString("caf\xc3\xa9", 10), "caf\xc3\xa9");
  // The stray byte and the lead byte with nothing after it become one question mark each, so the
  // replacement does not lengthen the text.
  EXPECT_EQ(charToString("bad\xff\xc3", 10), "bad??");
}
