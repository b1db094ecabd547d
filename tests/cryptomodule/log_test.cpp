// Logging hook: fragments join into one line, long text is split, never dropped.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cryptomodule/qvcrypto.h"
#include "kit/platform/debug_console.h"

namespace {

// Guards g_lines, since the sink can be called from several writer threads at once. The tests read
// the lines without it, after the writers are done.
std::mutex g_mu;
std::vector<std::string> g_lines;

void capture(const char *line) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_lines.emplace_back(line);
}

class LogHook : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink goes in first so that text left over from an earlier test is flushed into g_lines
    // and then cleared with it.
    qvcrypto_setLogSink(capture);
    log_veska(0, "%s", "");  // start with an empty pending line
    g_lines.clear();
  }
  void TearDown() override {
    setVeskaLoggingFunctions(nullptr, nullptr);
    qvcrypto_setLogSink(nullptr);
  }
};

TEST_F(LogHook, FragmentsJoinIntoOneLine) {
  log_buffer_veska(1, "abc", 3, nullptr);
  log_buffer_veska(1, "def", 3, nullptr);
  // The newline ends the line. The differing levels do not keep the fragments apart.
  log_veska(4, "%s\n", "ghi");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "abcdefghi\n");
}

TEST_F(LogHook, OverflowWritesPendingFirst) {
  std::string pending(500, 'p'), frag(20, 'f');
  log_buffer_veska(1, pending.c_str(), 500, nullptr);
  // 500 + 20 characters exceed the 511 that one line holds, so the pending text goes out alone,
  // without a newline, and the new fragment waits.
  EXPECT_EQ(log_buffer_veska(1, frag.c_str(), 20, nullptr), 20);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], pending);
  // An empty message pushes out what is pending.
  log_veska(0, "%s", "");
  EXPECT_EQ(g_lines.back(), frag);
}

TEST_F(LogHook, LongFragmentIsSplitInOrder) {
  std::string text;
  for (int i = 0; i < 1200; ++i) text += static_cast<char>('a' + i % 26);
  EXPECT_EQ(log_buffer_veska_default(1, text.c_str(), 1200, nullptr), 0);
  ASSERT_EQ(g_lines.size(), 3u);
  EXPECT_EQ(g_lines[0].size(), 511u);
  EXPECT_EQ(g_lines[1].size(), 511u);
  // 1200 - 2 * 511 = 178.
  EXPECT_EQ(g_lines[2].size(), 178u);
  EXPECT_EQ(g_lines[0] + g_lines[1] + g_lines[2], text);
  EXPECT_EQ(log_buffer_veska_default(1, nullptr, 5, nullptr), 0);
  EXPECT_EQ(log_buffer_veska_default(1, "x", 0, nullptr), 0);
}

TEST_F(LogHook, KitConsoleLinesReachTheHook) {
  DEBUG_CONSOLE_printString(DEBUG_SELFTEST, "status ");
  DEBUG_CONSOLE_printInteger(DEBUG_SELFTEST, 42);
  DEBUG_CONSOLE_printNewLine(DEBUG_SELFTEST, " done");
  // The error call supplies both the space before the number and the newline.
  DEBUG_CONSOLE_printError(DEBUG_SELFTEST, "failed", -5);
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0], "status 42 done\n");
  EXPECT_EQ(g_lines[1], "failed -5\n");
}

TEST_F(LogHook, FormattedLineIsCutTo510) {
  std::string big(700, 'x');
  log_veska(0, "%s", big.c_str());
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].size(), 510u);
}

TEST_F(LogHook, InstalledFragmentLoggerReceivesFragments) {
  // Static, because a lambda that converts to a function pointer cannot capture a local.
  static std::string seen;
  setVeskaLoggingFunctions(nullptr, [](int32_t, const char *t, int32_t n, void *) -> int32_t {
    seen.assign(t, static_cast<size_t>(n));
    return n;
  });
  EXPECT_EQ(g_lines.back(), "osx_log::setVeskaLoggingFunctions: ======= Custom logging function set ======");
  EXPECT_EQ(log_buffer_veska(1, "frag", 4, nullptr), 4);
  EXPECT_EQ(seen, "frag");
}

TEST_F(LogHook, ConcurrentWritersKeepLinesWhole) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        std::string frag(10, static_cast<char>('A' + t));
        log_buffer_veska(1, frag.c_str(), 10, nullptr);
        log_veska(0, "%s\n", "");
      }
    });
  for (auto &t : ts) t.join();
  for (auto &l : g_lines) {
    // each line is fragments of writers: never a torn fragment
    ASSERT_EQ((l.size() - 1) % 10, 0u) << l;
  }
}

}  // namespace
