#include "support/tools/command_runner.h"

#include <gtest/gtest.h>

#include <chrono>

using kova::tools::CommandError;
using kova::tools::executeCommandAtLaunchPath;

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
  e.description = "untouched";
  auto out = executeCommandAtLaunchPath("/bin/sh", &args, &e);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
  EXPECT_EQ(e.description, "untouched");
}

TEST(CommandRunner, ArgumentsReachTheToolUnchangedWithoutAShell) {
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
  std::vector<std::string> args{"-c", "printf started; exec sleep 30"};
  CommandError e;
  auto t0 = std::chrono::steady_clock::now();
  auto out = executeCommandAtLaunchPath("/bin/sh", &args, &e, 300);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "started");
  EXPECT_NE(e.description.find("timed out"), std::string::npos);
}

TEST(CommandRunner, NonUtf8OutputGivesNoText) {
  std::vector<std::string> args{"-c", "printf '\\377\\376'"};
  EXPECT_FALSE(executeCommandAtLaunchPath("/bin/sh", &args, nullptr));
}
