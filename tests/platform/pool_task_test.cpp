// A pool task's OpenSSL state against a process that ends as soon as the pool is done.
//
// Qt's pool threads run their exit clean-up after the pool's wait has returned. Each case runs in
// a fresh process that holds the pool thread at the start of that clean-up until OpenSSL's exit
// clean-up has run: the worst order, which a busy machine produces now and then. OpenSSL's own
// allocations are counted, so what the thread left behind shows after the exit clean-up.
#include <gtest/gtest.h>

#include <QThreadPool>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/core/pool_task.h"

namespace {

constexpr int kLeftBehind = 3;
constexpr int kSetUpFailed = 4;
constexpr int kThreadNeverEnded = 5;

std::atomic<long> g_openSslBlocks{0};
std::atomic<bool> g_openSslCleanedUp{false};
std::atomic<bool> g_threadCleanedUp{false};
pthread_key_t g_holdKey;  // made before OpenSSL's keys: its clean-up runs before theirs
pthread_key_t g_doneKey;  // made after them: its clean-up runs after theirs

void *countedMalloc(size_t n, const char *, int) {
  void *p = std::malloc(n);
  if (p) ++g_openSslBlocks;
  return p;
}
void *countedRealloc(void *p, size_t n, const char *, int) {
  void *q = std::realloc(p, n);
  if (!p && q) ++g_openSslBlocks;
  return q;
}
void countedFree(void *p, const char *, int) {
  if (p) --g_openSslBlocks;
  std::free(p);
}

bool waitUntil(const std::atomic<bool> &flag) {
  for (int i = 0; i < 10000 && !flag; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return flag;
}

// Registered before OpenSSL's own exit handler, so it runs after OpenSSL's exit clean-up.
void afterOpenSslExitCleanup() {
  g_openSslCleanedUp = true;
  if (!waitUntil(g_threadCleanedUp)) _exit(kThreadNeverEnded);
  _exit(g_openSslBlocks == 0 ? 0 : kLeftBehind);
}

// Uses OpenSSL on a pool thread (its random generators and error queue are per thread), then
// ends the process as soon as the pool is done.
[[noreturn]] void runPoolTaskThenExit(bool wrapped) {
  if (CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) != 1 ||
      pthread_key_create(&g_holdKey, [](void *) { waitUntil(g_openSslCleanedUp); }) != 0)
    _exit(kSetUpFailed);
  std::atexit(afterOpenSslExitCleanup);
  OPENSSL_init_crypto(0, nullptr);
  if (pthread_key_create(&g_doneKey, [](void *) { g_threadCleanedUp = true; }) != 0)
    _exit(kSetUpFailed);

  auto work = [] {
    pthread_setspecific(g_holdKey, &g_holdKey);
    pthread_setspecific(g_doneKey, &g_doneKey);
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    RAND_priv_bytes(bytes, sizeof bytes);
  };
  if (wrapped)
    kova::platform::startOnSharedPool(work);
  else
    QThreadPool::globalInstance()->start(work);
  QThreadPool::globalInstance()->waitForDone();
  std::exit(0);
}

TEST(PoolTaskTest, LeavesNoOpenSslStateOfItsThreadToAProcessThatEndsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: OpenSSL not yet started
  EXPECT_EXIT(runPoolTaskThenExit(true), ::testing::ExitedWithCode(0), "");
  // The same work handed to the pool as it is: the fixture sees what that leaves behind.
  EXPECT_EXIT(runPoolTaskThenExit(false), ::testing::ExitedWithCode(kLeftBehind), "");
}

}  // namespace
