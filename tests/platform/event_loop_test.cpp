// The same behaviour asked of both loops: the poll loop the engine tests use and the Qt loop
// the processes run.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/poll_event_loop.h"
#include "platform/core/qt_event_loop.h"

using namespace std::chrono_literals;
using kova::platform::EventLoop;
using kova::platform::FdEvent;

namespace {

// One QCoreApplication serves the whole test program, since the Qt loop needs an application
// object for its events. Googletest calls SetUp before the first test and TearDown after the last,
// so the object outlives each harness.
class QtEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    // QCoreApplication keeps a reference to argc and uses argv for its whole life, so both must
    // outlast this call; hence the static storage.
    static int argc = 1;
    static char name[] = "platform_event_loop_test";
    static char *argv[] = {name, nullptr};
    app_ = new QCoreApplication(argc, argv);
  }
  void TearDown() override { delete app_; }

private:
  QCoreApplication *app_ = nullptr;
};
[[maybe_unused]] auto *const g_env = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Both harnesses offer the same three names, loop, runUntil and runFor, so that one typed test
// body can drive either loop.
struct PollHarness {
  kova::platform::PollEventLoop loop;
  bool runUntil(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    return loop.runUntil(done, limit);
  }
  void runFor(std::chrono::milliseconds d) { loop.runFor(d); }
};

struct QtHarness {
  kova::platform::QtEventLoop loop;
  bool runUntil(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    QDeadlineTimer deadline(limit.count());
    // The condition is tested before the deadline, so work finished in the last pass still counts
    // as success. False means the time ran out with the condition unmet.
    while (!done()) {
      if (deadline.hasExpired()) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
  }
  // The condition never holds, so this keeps handling events until the deadline; the false result
  // is expected and dropped.
  void runFor(std::chrono::milliseconds d) {
    runUntil([] { return false; }, d);
  }
  // A destructor's body runs before the members are destroyed, so the wait happens while the loop
  // still exists.
  ~QtHarness() { loop.waitForWorkers(); }
};

template <typename H> class EventLoopTest : public ::testing::Test {
protected:
  H h;
};
using Harnesses = ::testing::Types<PollHarness, QtHarness>;
TYPED_TEST_SUITE(EventLoopTest, Harnesses);

TYPED_TEST(EventLoopTest, PostsFromManyThreadsRunOnLoopThreadInOrder) {
  EventLoop &loop = this->h.loop;
  constexpr int kThreads = 4, kEach = 200;
  // Each producer has its own vector, so the order is checked per thread and not across threads.
  // The vectors need no lock as long as the tasks run on the loop thread, which offThread
  // verifies.
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> total{0};
  std::atomic<bool> offThread{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        loop.post([&, t, i] {
          if (!loop.isLoopThread()) offThread = true;
          seen[t].push_back(i);
          ++total;
        });
      }
    });
  }
  // The producers finish before the loop is run, so all 4 * 200 = 800 tasks are posted by then.
  for (auto &th : threads) th.join();
  ASSERT_TRUE(this->h.runUntil([&] { return total == kThreads * kEach; }, 5s));
  EXPECT_FALSE(offThread);
  for (const auto &s : seen) {
    ASSERT_EQ(s.size(), static_cast<size_t>(kEach));
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
  }
  // Starts at the wrong answer, so the check fails if the thread never writes it. The join makes
  // the plain bool readable here.
  bool fromOther = true;
  std::thread([&] { fromOther = loop.isLoopThread(); }).join();
  EXPECT_FALSE(fromOther);
}

// The delays are posted out of order, 40 before 10, and the tasks for 20 and 15 are cancelled, so
// only {10, 40} may remain.
TYPED_TEST(EventLoopTest, DelayedTasksRunByDueTimeAndCancelStopsThem) {
  EventLoop &loop = this->h.loop;
  std::vector<int> order;
  auto start = std::chrono::steady_clock::now();
  loop.postAfter(40ms, [&] { order.push_back(40); });
  loop.postAfter(10ms, [&] { order.push_back(10); });
  auto cancelled = loop.postAfter(20ms, [&] { order.push_back(20); });
  EXPECT_NE(cancelled, 0u);
  loop.cancel(cancelled);
  // Cancelled from another thread, before the loop ran at all.
  auto fromThread = loop.postAfter(15ms, [&] { order.push_back(15); });
  std::thread([&] { loop.cancel(fromThread); }).join();
  ASSERT_TRUE(this->h.runUntil([&] { return order.size() >= 2; }, 3s));
  // The last task is due at 40 ms; the bound of 35 leaves 5 ms for timer rounding. The further run
  // gives a cancelled task that fires late the chance to show itself.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 35ms);
  this->h.runFor(30ms);
  EXPECT_EQ(order, (std::vector<int>{10, 40}));
}

TYPED_TEST(EventLoopTest, RepeatUntilCancelledFromItsOwnCallback) {
  EventLoop &loop = this->h.loop;
  EXPECT_EQ(loop.repeat(0ms, [] {}), 0u);
  int ticks = 0;
  kova::platform::TimerId id = 0;
  // The callback needs the id that repeat returns, so it captures the variable by reference. The
  // loop does not run until later on this same thread, so id is set before the first tick.
  id = loop.repeat(5ms, [&] {
    if (++ticks == 3) loop.cancel(id);
  });
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(this->h.runUntil([&] { return ticks >= 3; }, 3s));
  // Room for about eight more ticks of 5 ms: a timer that survived its own cancel would push the
  // count past 3.
  this->h.runFor(40ms);
  EXPECT_EQ(ticks, 3);
}

TYPED_TEST(EventLoopTest, WatchesDescriptorUntilUnwatched) {
  EventLoop &loop = this->h.loop;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  int calls = 0;
  std::string got;
  kova::platform::WatchId id = 0;
  id = loop.watchFd(fds[0], FdEvent::Readable, [&](int fd, FdEvent ready) {
    EXPECT_EQ(fd, fds[0]);
    EXPECT_TRUE(hasEvent(ready, FdEvent::Readable));
    // Larger than the two bytes pending at a time, so one read empties the pipe and the watch has
    // no reason to fire again for the same data.
    char buf[16];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (++calls == 2) loop.unwatchFd(id);
  });
  ASSERT_NE(id, 0u);
  // The join completes the write before the loop runs, so the first callback gets both bytes.
  std::thread([&] { ASSERT_EQ(::write(fds[1], "ab", 2), 2); }).join();
  ASSERT_TRUE(this->h.runUntil([&] { return calls == 1; }, 3s));
  ASSERT_EQ(::write(fds[1], "cd", 2), 2);
  ASSERT_TRUE(this->h.runUntil([&] { return calls == 2; }, 3s));
  // The second callback removed its own watch, so these bytes must stay unread: calls remains 2
  // and got remains "abcd".
  ASSERT_EQ(::write(fds[1], "ef", 2), 2);
  this->h.runFor(30ms);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(got, "abcd");
  EXPECT_EQ(loop.watchFd(-1, FdEvent::Readable, [](int, FdEvent) {}), 0u);
  ::close(fds[0]);
  ::close(fds[1]);
}

TYPED_TEST(EventLoopTest, WorkerRunsOffLoopAndPostsBack) {
  EventLoop &loop = this->h.loop;
  // The flags start at the opposite of what is expected, so a step that never ran cannot pass.
  // backOnLoop can be plain because it is written and read on the loop thread; workerOnLoop is
  // written on the worker.
  std::atomic<bool> workerOnLoop{true};
  bool backOnLoop = false;
  std::atomic<bool> done{false};
  loop.runOnWorker([&] {
    workerOnLoop = loop.isLoopThread();
    loop.post([&] {
      backOnLoop = loop.isLoopThread();
      done = true;
    });
  });
  ASSERT_TRUE(this->h.runUntil([&] { return done.load(); }, 3s));
  EXPECT_FALSE(workerOnLoop);
  EXPECT_TRUE(backOnLoop);
}

TEST(MainLoop, InstalledLoopServesTheFreeFunctions) {
  kova::platform::PollEventLoop loop;
  kova::platform::setMainLoop(&loop);
  EXPECT_TRUE(kova::platform::hasMainLoop());
  std::atomic<int> n{0};
  kova::platform::runOnWorker([&] { kova::platform::mainLoop().post([&] { ++n; }); });
  // EXPECT, unlike ASSERT, carries on after a failure, so the pointer to this local loop is still
  // reset before the loop is destroyed.
  EXPECT_TRUE(loop.runUntil([&] { return n == 1; }, 3s));
  kova::platform::setMainLoop(nullptr);
  EXPECT_FALSE(kova::platform::hasMainLoop());
}

TEST(PollLoop, QuitFromAnotherThreadEndsRun) {
  kova::platform::PollEventLoop loop;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    loop.quit();
  });
  // The quit comes after about 20 ms, and the test expects true for a run ended that way instead
  // of by the 5 s limit.
  EXPECT_TRUE(loop.runFor(5s));
  t.join();
}

} // namespace
