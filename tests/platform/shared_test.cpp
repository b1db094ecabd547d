/*
 * Checks the storage that separate processes share: the container folder, the typed defaults file
 * and the one-slot status mailbox. Each test creates a TempHome first, because the folder is
 * looked up through environment variables and must resolve inside the temporary home before a
 * store is opened. Second handles, threads and a forked child play the part of the other process,
 * so values have to travel through the files and not through memory. Some tests also write damaged
 * content straight to a store's path, or inspect file modes and folder contents.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/core/app_group.h"
#include "platform/core/shared_defaults.h"
#include "platform/core/status_mailbox.h"
#include "platform/temp_home.h"

namespace fs = std::filesystem;
using kova::platform::DefaultsValue;
using kova::platform::SharedDefaults;
using kova::platform::StatusMailbox;
using kova::test::TempHome;
using namespace std::chrono_literals;

namespace {

// lstat does not follow links, so a link would report its own mode. A failed call gives 0, which
// matches none of the expected modes. The mask keeps the setuid, setgid and sticky bits, so a
// stray one breaks the comparison too.
mode_t modeOf(const fs::path &p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The environment changes between calls within one process, so the lookup has to read it afresh on
// each call; a remembered path would fail the later steps.
TEST(AppGroupContainer, FollowsTheEnvironment) {
  TempHome home;
  const fs::path expected = home.dataHome() / kova::platform::kAppGroupIdentifier;
  auto path = kova::platform::sharedContainerPath();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, expected.string());
  EXPECT_EQ(modeOf(expected), 0700u);

  ::unsetenv("XDG_DATA_HOME"); // falls back to ~/.local/share
  // HOME still points at the temporary root, so the fallback is the same folder as before and the
  // expected path does not change.
  EXPECT_EQ(kova::platform::sharedContainerPath(), expected.string());

  ::setenv("XDG_DATA_HOME", "relative/path", 1); // invalid by XDG rules: ignored
  EXPECT_EQ(kova::platform::sharedContainerPath(), expected.string());

  // Neither "box" nor "group" exists yet, so the lookup must create both levels. The variable is
  // set with a trailing slash, which must not appear in the result.
  const fs::path custom = home.root() / "box" / "group";
  ::setenv("KOVA_SHARED_CONTAINER", (custom.string() + "/").c_str(), 1);
  EXPECT_EQ(kova::platform::sharedContainerPath(), custom.string());
  EXPECT_EQ(modeOf(custom), 0700u);

  ::setenv("KOVA_SHARED_CONTAINER", "/dev/null/x", 1);
  // /dev/null is not a directory, so nothing can be created below it and the lookup returns no
  // path.
  EXPECT_FALSE(kova::platform::sharedContainerPath().has_value());
}

// The link leads to a real directory, so following it would work; the empty result shows that the
// link itself is rejected.
TEST(AppGroupContainer, LinkInPlaceOfContainerIsRefused) {
  TempHome home;
  fs::create_directories(home.root() / "elsewhere");
  fs::create_directory_symlink(home.root() / "elsewhere", home.dataHome() / kova::platform::kAppGroupIdentifier);
  EXPECT_FALSE(kova::platform::sharedContainerPath().has_value());
}

TEST(SharedDefaults, TypedValuesSurviveAndFileIsPrivate) {
  TempHome home;
  auto d = SharedDefaults::open();
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->value("missing").has_value());
  ASSERT_TRUE(d->setValue("LogStatus", std::string("0")));
  ASSERT_TRUE(d->setValue("lastErrorCode", std::int64_t{-14983}));
  ASSERT_TRUE(d->setValue("doXAuthPrompt", true));
  ASSERT_TRUE(d->setValue("ratio", 0.5));
  // A quote, a newline and a backslash all need escaping in JSON, so this value tests both writing
  // and reading.
  ASSERT_TRUE(d->setValue("quote", std::string("a \"b\"\n\\c")));

  // A second handle (as the other process would open it) sees the same values and types.
  auto other = SharedDefaults::open();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->stringValue("LogStatus"), "0");
  EXPECT_EQ(other->value("lastErrorCode"), DefaultsValue(std::int64_t{-14983}));
  // stringValue does not convert: a key that holds an integer gives no string.
  EXPECT_FALSE(other->stringValue("lastErrorCode").has_value());
  EXPECT_EQ(other->value("doXAuthPrompt"), DefaultsValue(true));
  EXPECT_EQ(other->value("ratio"), DefaultsValue(0.5));
  EXPECT_EQ(other->stringValue("quote"), "a \"b\"\n\\c");
  EXPECT_EQ(other->all().size(), 5u);
  EXPECT_EQ(modeOf(d->path()), 0600u);

  // take returns the value and removes it. The first handle then finds the key gone, so it does
  // not answer from an old copy.
  EXPECT_EQ(other->take("quote"), DefaultsValue(std::string("a \"b\"\n\\c")));
  EXPECT_FALSE(d->value("quote").has_value());
  EXPECT_FALSE(d->take("quote").has_value());
  ASSERT_TRUE(d->remove("ratio"));
  // Five keys were set, one was taken and one removed, which leaves three.
  EXPECT_EQ(d->all().size(), 3u);
  // No temporary files are left behind.
  int files = 0;
  for (const auto &e : fs::directory_iterator(fs::path(d->path()).parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2); // the defaults and their lock
}

TEST(SharedDefaults, DamagedFileIsKeptAsideNotCrashedOn) {
  TempHome home;
  auto d = SharedDefaults::open();
  ASSERT_TRUE(d);
  // The first text is not JSON, the next two are valid JSON but not objects, and the last is an
  // object with one unsupported value. The last one stays in the file for the checks after the
  // loop.
  for (const char *bad : {"{not json", "[1,2]", "\"text\"", "{\"a\": {\"nested\": 1}, \"b\": \"ok\"}"}) {
    TempHome::writeFile(d->path(), bad);
    (void)d->value("a");
  }
  // Unknown kinds inside a valid object are skipped; the rest stays readable.
  EXPECT_EQ(d->stringValue("b"), "ok");
  EXPECT_FALSE(d->value("a").has_value());

  TempHome::writeFile(d->path(), "{garbage");
  EXPECT_FALSE(d->value("x").has_value());
  ASSERT_TRUE(d->setValue("x", std::string("y")));
  EXPECT_EQ(d->stringValue("x"), "y");
  EXPECT_EQ(TempHome::readFile(d->path() + ".corrupt"), "{garbage");
}

// Each thread has its own handle on the same path, so only the file connects them. The keys run
// from k0_0 to k3_24, all different, so an overwritten update would leave fewer than 4 * 25 = 100.
TEST(SharedDefaults, ConcurrentWritersLoseNoKey) {
  TempHome home;
  auto d = SharedDefaults::open();
  ASSERT_TRUE(d);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      SharedDefaults mine(d->path());
      for (int i = 0; i < 25; ++i) {
        mine.setValue("k" + std::to_string(t) + "_" + std::to_string(i), std::int64_t{i});
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(d->all().size(), 100u);
}

TEST(StatusMailbox, OneSlotReadAndClear) {
  TempHome home;
  auto box = StatusMailbox::open();
  ASSERT_TRUE(box);
  EXPECT_FALSE(box->take().has_value());
  ASSERT_TRUE(box->put("-14983"));
  ASSERT_TRUE(box->put("-14962")); // the slot holds only the latest
  EXPECT_EQ(box->peek(), "-14962");
  EXPECT_EQ(box->take(), "-14962");
  EXPECT_FALSE(box->take().has_value());
  EXPECT_FALSE(box->put(std::string(StatusMailbox::kMaxSize + 1, '1')));
  // Written directly to the file, because put refuses anything above kMaxSize.
  TempHome::writeFile(box->path(), std::string(StatusMailbox::kMaxSize + 10, '9'));
  EXPECT_FALSE(box->take().has_value()); // oversized entry is refused and cleared
  EXPECT_FALSE(fs::exists(box->path()));
  ASSERT_TRUE(box->put("3"));
  EXPECT_TRUE(box->clear());
  // Clearing a slot that is already empty also counts as success.
  EXPECT_TRUE(box->clear());
  EXPECT_FALSE(box->peek().has_value());
  EXPECT_FALSE(StatusMailbox::open("../escape").has_value());
}

// A second process leaves codes one at a time, waiting for the slot to empty; this process
// takes them. Every code arrives exactly once and in order.
TEST(StatusMailbox, ReadAndClearAcrossTwoProcesses) {
  TempHome home;
  auto box = StatusMailbox::open();
  ASSERT_TRUE(box);
  constexpr int kCount = 100;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on every path, which skips destructors: its copy of the
  // TempHome must not delete the folder the parent is still using. Status 2 means it timed out
  // waiting, 3 that a put failed.
  if (child == 0) {
    StatusMailbox writer(box->path());
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int i = 1; i <= kCount; ++i) {
      // peek leaves the entry in place, so only the parent's take can empty the slot. Without this
      // wait a put would replace a code not yet read.
      while (writer.peek().has_value()) {
        if (std::chrono::steady_clock::now() > deadline) ::_exit(2);
        ::usleep(200);
      }
      if (!writer.put(std::to_string(-i))) ::_exit(3);
    }
    ::_exit(0);
  }
  std::vector<int> got;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (static_cast<int>(got.size()) < kCount && std::chrono::steady_clock::now() < deadline) {
    if (auto v = box->take()) {
      got.push_back(std::stoi(*v));
    } else {
      ::usleep(200);
    }
  }
  int status = 0;
  // The child's own deadline limits how long this can block, even if the parent stopped reading
  // early.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(static_cast<int>(got.size()), kCount);
  // Position i holds -(i + 1), so got[0] is -1 and got[99] is -100; a lost, repeated or swapped
  // code breaks the match.
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i], -(i + 1));
  EXPECT_FALSE(box->take().has_value());
}

} // namespace
