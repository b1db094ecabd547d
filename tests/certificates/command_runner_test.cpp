/*
 * Runs real programs, mostly short /bin/sh scripts, and checks the optional output text and the
 * CommandError that come back. No text means that the program did not start or that its output was
 * not valid UTF-8; a tool that ran and failed still returns its output, with its standard error as
 * the description. The last tests follow processes a tool leaves behind: the script writes its
 * child's pid to a file, and the helpers read that pid and look up its state in /proc. A normal
 * end must leave such a child alone, while a time-out must end it.
 */
#include "support/tools/command_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include <stdlib.h>
#include <unistd.h>

using kova::tools::CommandError;
using kova::tools::executeCommandAtLaunchPath;

// Even the refusal fills in domain, code and description, so a caller can report it like other
// failures.
TEST(CommandRunner, EmptyPathIsRefusedWithoutStartingAnything) {
  CommandError e;
  auto out = executeCommandAtLaunchPath("", nullptr, &e);
  EXPECT_FALSE(out);
  EXPECT_EQ(e.domain, "KovaErrorDomainGeneral");
  EXPECT_EQ(e.code, 1000);
  EXPECT_EQ(e.description, "Launch path is nil or empty");
}

TEST(CommandRunner, MissingProgramGivesThePlatformReason) {
  CommandError e;
  auto out = executeCommandAtLaunchPath("/nonexistent/kova-tool", nullptr, &e);
  EXPECT_FALSE(out);
  EXPECT_EQ(e.code, 1000);
  EXPECT_NE(e.description.find("No such file"), std::string::npos) << e.description;
}

TEST(CommandRunner, NonZeroExitReturnsOutputAndStandardErrorAsError) {
  // The non-zero status is what turns the text on standard error into an error; the next test
  // writes the same text with status 0.
  std::vector<std::string> args{"-c", "printf out; printf err >&2; exit 2"};
  CommandError e;
  auto out = executeCommandAtLaunchPath("/bin/sh", &args, &e);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "out");
  EXPECT_EQ(e.description, "err");
}

TEST(CommandRunner, StandardErrorOnlyWithStatusZeroIsNoError) {
  std::vector<std::string> args{"-c", "printf err >&2"};
  CommandError e;
  // A marker set beforehand shows that a successful run leaves the caller's error object as it was
  // and does not clear it.
  e.description = "untouched";
  auto out = executeCommandAtLaunchPath("/bin/sh", &args, &e);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
  EXPECT_EQ(e.description, "untouched");
}

TEST(CommandRunner, ArgumentsReachTheToolUnchangedWithoutAShell) {
  // A shell would split, expand or run these. echo joins its arguments with single spaces and adds
  // a newline, so the output shows them as they arrived.
  std::vector<std::string> echoArgs{"a b", "$(id)", ";", "*"};
  auto out = executeCommandAtLaunchPath("/bin/echo", &echoArgs, nullptr);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "a b $(id) ; *\n");
}

TEST(CommandRunner, NoArgumentListRunsWithNone) {
  auto out = executeCommandAtLaunchPath("/bin/echo", nullptr, nullptr);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "\n");
}

// A runner that read one stream to its end before the other would block for good, with the tool
// stuck on the full second pipe. The script exits with 1 so that standard error lands in the
// description, where its size can be checked.
TEST(CommandRunner, LargeOutputOnBothStreamsDoesNotStall) {
  // Far more than a pipe holds, on both streams at once.
  std::vector<std::string> args{"-c", "head -c 1000000 /dev/zero | tr '\\0' a; head -c 1000000 /dev/zero >&2; exit 1"};
  CommandError e;
  auto out = executeCommandAtLaunchPath("/bin/sh", &args, &e, 20000);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 1000000u);
  EXPECT_EQ(e.description.size(), 1000000u);
}

TEST(CommandRunner, ToolThatNeverEndsIsKilledAtTheTimeLimit) {
  // exec replaces the shell, so the sleeping process is the tool itself and not a child of it.
  std::vector<std::string> args{"-c", "printf started; exec sleep 30"};
  CommandError e;
  auto t0 = std::chrono::steady_clock::now();
  auto out = executeCommandAtLaunchPath("/bin/sh", &args, &e, 300);
  // Well above the limit of 300 ms for slow machines, yet well below the 30 seconds the tool would
  // take.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  ASSERT_TRUE(out);
  // What the tool wrote before it was killed is still returned.
  EXPECT_EQ(*out, "started");
  EXPECT_NE(e.description.find("timed out"), std::string::npos);
}

TEST(CommandRunner, NonUtf8OutputGivesNoText) {
  // The shell's printf turns the octal escapes into the bytes 0xFF and 0xFE, which cannot occur in
  // UTF-8.
  std::vector<std::string> args{"-c", "printf '\\377\\376'"};
  EXPECT_FALSE(executeCommandAtLaunchPath("/bin/sh", &args, nullptr));
}

namespace {

// The pid a script wrote to `path`, or 0.
pid_t pidFrom(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "r");
  if (!f)
    return 0;
  long pid = 0;
  if (std::fscanf(f, "%ld", &pid) != 1)
    pid = 0;
  std::fclose(f);
  return static_cast<pid_t>(pid);
}

// 'R', 'S', 'Z', ... of a process; 0 once it is gone.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return 0;
  // The program name stands in parentheses and may itself contain spaces or a parenthesis, so the
  // search runs from the end. In "42 (sh) S 1" the last ")" is at index 6 and the state at 8.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// Polls for up to 500 times 20 ms, about 10 seconds. A zombie counts as ended: the process is no
// child of the test, so another process has to collect it.
bool waitUntilEnded(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    const char s = processState(pid);
    if (s == 0 || s == 'Z')
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string tempPath(const char *name) {
  // mkdtemp() writes the chosen name into this buffer, so it must be a writable array and not a
  // literal.
  char dir[] = "/tmp/kova-runner-XXXXXX";
  const char *made = ::mkdtemp(dir);
  return std::string(made ? made : "/tmp") + "/" + name;
}

} // namespace

// A tool that ends and leaves a child holding its output is reported at once with its own
// status and output, well before the time limit.
TEST(CommandRunner, ChildLeftBehindDoesNotHoldTheResult) {
  struct Case {
    const char *name;
    const char *exit;
    const char *expectedError;
  } cases[] = {
      {"status 0", "exit 0", ""},
      {"status 3", "printf bad >&2; exit 3", "bad"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pidFile = tempPath("child.pid");
    // The background sleep inherits standard output and keeps the pipe open for 30 seconds. A
    // runner that waited for the end of the stream would hit its 20-second limit and report a
    // time-out instead of the expected error.
    std::vector<std::string> args{"-c", "printf done; sleep 30 & echo $! > " + pidFile + "; " + c.exit};
    CommandError e;
    auto out = executeCommandAtLaunchPath("/bin/sh", &args, &e, 20000);
    const pid_t child = pidFrom(pidFile);
    // Must hold before the kill below, since a pid of 0 would send the signal to the test's own
    // process group.
    ASSERT_GT(child, 0);
    EXPECT_NE(processState(child), 0) << "the child was not meant to end with the tool";
    ::kill(child, SIGKILL);
    // Checked only after the child has been killed, so a failure here does not leave it running.
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "done");
    EXPECT_EQ(e.description, c.expectedError);
  }
}

// At the time limit the tool and every process of its group end.
TEST(CommandRunner, TimeOutKillsTheWholeGroup) {
  const std::string pidFile = tempPath("child.pid");
  // wait keeps the shell itself alive past the limit, so there are two processes to end: the shell
  // and its sleeping child.
  std::vector<std::string> args{"-c", "sleep 30 & echo $! > " + pidFile + "; printf started; wait"};
  CommandError e;
  auto out = executeCommandAtLaunchPath("/bin/sh", &args, &e, 500);
  EXPECT_NE(e.description.find("timed out"), std::string::npos) << e.description;
  const pid_t child = pidFrom(pidFile);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(waitUntilEnded(child)) << "the tool's child outlived the time-out";
  // Cleans up after a failed check, and sends no signal to a pid that has already ended.
  if (processState(child) != 0 && processState(child) != 'Z')
    ::kill(child, SIGKILL);
}
