// Platform services: mutexes, the millisecond clock and its 32-bit view, timers, pools,
// constant-time comparison, the self-wiping buffer, the debug console hooks, addresses.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kit/common/hex.h"
#include "kit/platform/clock.h"
#include "kit/platform/debug_console.h"
#include "kit/platform/ipaddr.h"
#include "kit/platform/memory.h"
#include "kit/platform/mutex.h"
#include "kit/platform/timer.h"

// Exercises the platform layer through its public calls, from locking and time to logging hooks
// and hex digits. Timer callbacks and log sinks cannot hand results back to a test, so they record
// them in a cookie or in file-level strings that the test reads and clears between steps. The
// timer checks drive firing by calling TIMER_processTimers, so the order of queueing, sleeping and
// processing decides what they see. Log hooks and the class filter outlive a call, so the test
// that sets them resets them at its end.
TEST(KitMutex, GuardsACounterAcrossThreads) {
  RTOS_MUTEX m = nullptr;
  ASSERT_EQ(OK, OSX_mutexCreate(&m, MUTEX_PLAIN, 0));
  long counter = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 10000; i++) {
        // The increment is a read followed by a write. Without the lock two threads could lose
        // one, and the total would fall short of 4 * 10000.
        OSX_mutexWait(m);
        counter++;
        OSX_mutexRelease(m);
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(40000, counter);
  ASSERT_EQ(OK, OSX_mutexFree(&m));
  EXPECT_EQ(nullptr, m);
  EXPECT_EQ(ERR_NULL_POINTER, OSX_mutexWait(nullptr));
  // A recursive mutex may be taken twice by its owner.
  ASSERT_EQ(OK, RTOS_mutexCreate(&m, MUTEX_RECURSIVE, 0));
  EXPECT_EQ(OK, RTOS_mutexWait(m));
  EXPECT_EQ(OK, RTOS_mutexWait(m));
  // Two waits need two releases; after a single one the mutex would still be held when it is
  // freed.
  RTOS_mutexRelease(m);
  RTOS_mutexRelease(m);
  RTOS_mutexFree(&m);
}

TEST(KitClock, DeltaIsMonotonicAndTheViewWraps) {
  kitTime start{};
  OSX_timerStart(&start);
  RTOS_sleepMS(20);
  kitTime now{};
  // The second argument receives the time the delta was measured to; the later call passes nullptr
  // and uses just the return value.
  ubyte4 d = OSX_deltaMS(&start, &now);
  // 19 instead of 20 leaves a millisecond for rounding, and the loose upper bound tolerates a busy
  // machine.
  EXPECT_GE(d, 19u);
  EXPECT_LT(d, 5000u);
  EXPECT_GE(now.ms, start.ms + 19);
  // An origin stamped just below a 32-bit boundary still gives small unsigned ages.
  kitTime origin{now.ms - 5};
  EXPECT_LE(OSX_deltaMS(&origin, nullptr), 1000u);
  // Unsigned arithmetic is modulo 2^32: a + 0x20 wraps to 0x10, and 0x10 - 0xFFFFFFF0 is 0x20
  // again. Subtracting gives the age across the wrap, where testing a < b would not.
  ubyte4 a = (ubyte4)0xFFFFFFF0u, b = a + 0x20;  // the 32-bit view wrapped
  EXPECT_EQ(0x20u, (ubyte4)(b - a));
  EXPECT_GT(KIT_wallClockSeconds(), 1600000000u);
}

namespace {
// Log passed as the timer cookie: onTimer adds 1 and destroyOther adds 2, so it shows who ran and
// in what order.
struct Fired {
  std::vector<int> order;
};
void onTimer(void *cookie, kitTimer *) { static_cast<Fired *>(cookie)->order.push_back(1); }
// A global, because the cookie of destroyOther already carries the Fired log.
kitTimer *gSelfDestroy = nullptr;
int gRearms = 0;
void rearm(void *cookie, kitTimer *t) {
  // Re-arms on the first and second run but not on the third, which makes three firings.
  if (++gRearms < 3) TIMER_queueTimer(cookie, t, 0, 0);
}
void destroyOther(void *cookie, kitTimer *) {
  static_cast<Fired *>(cookie)->order.push_back(2);
  TIMER_destroyTimer(gSelfDestroy);
  gSelfDestroy = nullptr;
}
} // namespace

TEST(KitTimer, QueueFireCancelAndDestroyFromACallback) {
  ASSERT_EQ(OK, TIMER_initTimer());
  Fired f;
  kitTimer *t = nullptr;
  ASSERT_EQ(OK, TIMER_createTimer(onTimer, &t));
  EXPECT_EQ(-1, TIMER_nextExpiryMS());
  ASSERT_EQ(OK, TIMER_queueTimer(&f, t, 0, 0));
  EXPECT_TRUE(TIMER_isQueued(t));
  EXPECT_EQ(1, TIMER_processTimers());
  EXPECT_FALSE(TIMER_isQueued(t));
  EXPECT_EQ(0, TIMER_processTimers()) << "fires once";
  ASSERT_EQ(OK, TIMER_queueTimer(&f, t, 70, 0));
  // The delay of 70 is in seconds, about 70000 ms, so the check leaves room for time already gone
  // by.
  EXPECT_GT(TIMER_nextExpiryMS(), 60000);
  EXPECT_EQ(0, TIMER_processTimers());
  ASSERT_EQ(OK, TIMER_unTimer(&f, t));
  EXPECT_EQ(-1, TIMER_nextExpiryMS());

  // Two due timers where the first callback destroys the second: the second never fires.
  kitTimer *killer = nullptr;
  ASSERT_EQ(OK, TIMER_createTimer(destroyOther, &killer));
  ASSERT_EQ(OK, TIMER_createTimer(onTimer, &gSelfDestroy));
  ASSERT_EQ(OK, TIMER_queueTimer(&f, killer, 0, 0));
  // The pause gives killer the earlier expiry, so it is handled first; the next pause makes both
  // timers due in the same pass.
  RTOS_sleepMS(2);
  ASSERT_EQ(OK, TIMER_queueTimer(&f, gSelfDestroy, 0, 0));
  RTOS_sleepMS(2);
  // Drops the 1 left by the first firing, so the comparison sees this pass alone.
  f.order.clear();
  EXPECT_EQ(1, TIMER_processTimers());
  EXPECT_EQ(std::vector<int>{2}, f.order);
  EXPECT_EQ(OK, TIMER_destroyTimer(killer));

  // A callback may re-arm its own timer; it then fires on a later pass, not in this one.
  kitTimer *again = nullptr;
  ASSERT_EQ(OK, TIMER_createTimer(rearm, &again));
  ASSERT_EQ(OK, TIMER_queueTimer(&f, again, 0, 0));
  // The re-armed timer has zero delay and is due again at once, so a pass that kept taking due
  // timers would return 3 here.
  EXPECT_EQ(1, TIMER_processTimers());
  EXPECT_TRUE(TIMER_isQueued(again));
  EXPECT_EQ(1, TIMER_processTimers());
  EXPECT_EQ(1, TIMER_processTimers());
  EXPECT_FALSE(TIMER_isQueued(again));
  EXPECT_EQ(3, gRearms);
  EXPECT_EQ(OK, TIMER_destroyTimer(again));
  EXPECT_EQ(OK, TIMER_destroyTimer(t));
  // TIMER_destroyTimer took t by value, so t still holds the old address and the service must turn
  // it down.
  EXPECT_EQ(ERR_TIMER_BAD_TIMER, TIMER_queueTimer(&f, t, 1, 0)) << "a destroyed timer is unknown";
}

TEST(KitMemory, PoolHandsOutWipesAndChecksObjects) {
  void *mem = nullptr;
  ASSERT_EQ(OK, VSK_alloc(5 * 64, &mem));
  poolLink pool{};
  ASSERT_EQ(OK, MEM_POOL_initPool(&pool, mem, 5 * 64, 64));
  void *objs[5];
  for (auto &o : objs) ASSERT_EQ(OK, MEM_POOL_getPoolObject(&pool, &o));
  void *extra = nullptr;
  EXPECT_EQ(ERR_MEM_POOL_EMPTY, MEM_POOL_getPoolObject(&pool, &extra));
  std::memset(objs[2], 0xAB, 64);
  ASSERT_EQ(OK, MEM_POOL_putPoolObject(&pool, &objs[2]));
  EXPECT_EQ(nullptr, objs[2]);
  void *again = nullptr;
  // The pool was empty before objs[2] went back, so this is the same memory and its 0xAB bytes
  // must be gone.
  ASSERT_EQ(OK, MEM_POOL_getPoolObject(&pool, &again));
  EXPECT_EQ(std::vector<ubyte>(64, 0), std::vector<ubyte>((ubyte *)again, (ubyte *)again + 64)) << "comes back zeroed";
  int notMine = 0;
  void *foreign = &notMine;
  EXPECT_EQ(ERR_MEM_POOL_BAD_OBJECT, MEM_POOL_putPoolObject(&pool, &foreign));
  void *orig = nullptr;
  // The pool hands back the caller's block even with objects still out, and the test then frees
  // it.
  ASSERT_EQ(OK, MEM_POOL_uninitPool(&pool, &orig));
  EXPECT_EQ(mem, orig);
  VSK_free(&orig);
}

TEST(KitMemory, ConstantTimeCompareAndSecureBuffer) {
  ubyte a[32], b[32];
  std::memset(a, 7, 32);
  std::memset(b, 7, 32);
  // Starts at 1 so that a match has to write 0. The senses are opposite: differ is 0 for equal
  // input, while VSK_ctEqual returns 0 for unequal input.
  intBoolean differ = 1;
  ASSERT_EQ(OK, VSK_CTIME_MATCH(a, b, 32, &differ));
  EXPECT_EQ(0, differ);
  // The difference sits in the last byte, so the comparison must reach the end.
  b[31] = 8;
  ASSERT_EQ(OK, VSK_CTIME_MATCH(a, b, 32, &differ));
  EXPECT_NE(0, differ);
  EXPECT_EQ(0, VSK_ctEqual(a, nullptr, 4));
  EXPECT_EQ(ERR_NULL_POINTER, VSK_CTIME_MATCH(a, nullptr, 4, &differ));

  kova::kit::SecureBuffer s(a, 32);
  EXPECT_TRUE(s.equals({a, 32}));
  EXPECT_FALSE(s.equals({b, 32}));
  EXPECT_FALSE(s.equals({a, 31}));
  kova::kit::SecureBuffer moved(std::move(s));
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(32u, moved.size());
  moved.resize(4);
  EXPECT_EQ(4u, moved.size());
  // Growing from 4 to 4000 bytes must keep the old content and fill the new part with zeros,
  // tested at the first and last byte.
  moved.resize(4000);
  EXPECT_EQ(7, moved[0]);
  EXPECT_EQ(0, moved[3999]);
  moved.clear();
  EXPECT_TRUE(moved.empty());
}

namespace {
// Text gathers in gFragments until a line end arrives; lineSink then puts it in front of that line
// in gLines.
std::string gFragments, gLines;
sbyte4 fragSink(sbyte4, const char *text, sbyte4 len, void *) {
  // Goes by len and not by a terminator, since a piece of a long text can end in mid-string.
  gFragments.append(text, (size_t)len);
  return len;
}
sbyte4 lineSink(ubyte4, const char *fmt, ...) {
  char buf[600];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  gLines += gFragments + buf;
  gFragments.clear();
  return 0;
}
std::string gLog;
void logSink(sbyte4 level, sbyte4 category, const char *line) {
  gLog = std::to_string(level) + "/" + std::to_string(category) + ":" + line;
}
} // namespace

TEST(KitDebugConsole, FragmentsThenLineEndThroughTheHooks) {
  DEBUG_CONSOLE_printString(DEBUG_IKE, "dropped");  // no hooks yet: silent
  DEBUG_CONSOLE_setLoggers(fragSink, lineSink, nullptr);
  DEBUG_CONSOLE_printString(DEBUG_IKE, "abc");
  DEBUG_CONSOLE_printInteger(DEBUG_IKE, -42);
  DEBUG_CONSOLE_printHexByte(DEBUG_IKE, 0x0f);
  DEBUG_CONSOLE_printNewLine(DEBUG_IKE, "ghi");
  // The parts are abc, -42, 0f and ghi: the hex byte keeps its leading zero.
  EXPECT_EQ("abc-420fghi\n", gLines);
  gLines.clear();
  DEBUG_CONSOLE_printError(DEBUG_CERT, "failed", -7608);
  EXPECT_EQ("failed -7608\n", gLines);
  gLines.clear();
  std::string big(600, 'x');
  DEBUG_CONSOLE_printString(DEBUG_IKE, big.c_str());
  DEBUG_CONSOLE_printNewLine(DEBUG_IKE, "");
  EXPECT_EQ(big + "\n", gLines) << "long text passes in pieces, nothing lost";
  gLines.clear();
  // Leaves the certificate class on alone, so the IKE line is filtered although the sinks are
  // still set.
  DEBUG_CONSOLE_enableClasses(DEBUG_CERT);
  DEBUG_CONSOLE_printNewLine(DEBUG_IKE, "filtered");
  EXPECT_EQ("", gLines);
  DEBUG_CONSOLE_enableClasses(DEBUG_ALL);
  DEBUG_CONSOLE_setLoggers(nullptr, nullptr, nullptr);

  VSK_setLogFunction(logSink);
  VSK_log(5, 1, "RTOS_mutexCreate() failed.");
  EXPECT_EQ("5/1:RTOS_mutexCreate() failed.", gLog);
  VSK_setLogFunction(nullptr);
}

TEST(KitIpAddr, RecordLayoutAndEquality) {
  vsk_ipaddr a{}, b{};
  EXPECT_TRUE(VSK_ipaddrIsZero(&a));
  a.family = VSK_AF_INET;
  a.addr.v4 = 0xC0000201;  // 192.0.2.1, host order
  b = a;
  b.scope = 9;
  EXPECT_TRUE(VSK_ipaddrEqual(&a, &b)) << "scope is not compared";
  b.addr.v4++;
  EXPECT_FALSE(VSK_ipaddrEqual(&a, &b));
  vsk_ipaddr c{}, d{};
  c.family = d.family = VSK_AF_INET6;
  c.addr.v6[15] = 1;
  d.addr.v6[15] = 1;
  EXPECT_TRUE(VSK_ipaddrEqual(&c, &d));
  // The families differ, so the records are unequal whatever their address bytes hold.
  EXPECT_FALSE(VSK_ipaddrEqual(&a, &c));
  EXPECT_EQ(24u, sizeof(vsk_ipaddr));
}

TEST(KitHex, DigitValueAtEveryRangeEdge) {
  // The characters just outside each digit range read as no digit.
  const struct {
    char c;
    int value;
  } cases[] = {
      {'0', 0},   {'9', 9},   {'a', 10},  {'f', 15},  {'A', 10},  {'F', 15},
      {'/', -1},  {':', -1},  {'`', -1},  {'g', -1},  {'@', -1},  {'G', -1},
      {'\0', -1}, {' ', -1},  {'x', -1},  {static_cast<char>(0xB0), -1},
  };
  // The failing character prints as 0 to 255, so 0xB0 shows as 176 and not as -80.
  for (const auto &c : cases)
    EXPECT_EQ(kova::kit::hexDigitValue(c.c), c.value) << int(static_cast<unsigned char>(c.c));
}
