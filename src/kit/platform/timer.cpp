/*
 * Keeps a set of registered timers behind one mutex and fires them only when polled. Queueing a
 * timer stores an absolute due time on the monotonic clock; a poll snapshots the timers that are
 * due, then rechecks and fires them one at a time with the mutex released. Handles are looked up
 * in the set before they are dereferenced, so an unregistered pointer yields an error instead of a
 * read through it.
 */
#include "kit/platform/timer.h"

#include <algorithm>
#include <new>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "kit/platform/clock.h"

struct kitTimer {
  TIMER_callback callback = nullptr;
  void *cookie = nullptr;
  bool armed = false;
  ubyte8 due = 0;
  ubyte8 generation = 0;   // bumped on every arm/disarm so a stale fire is skipped
};

namespace {
std::mutex gLock;
std::unordered_set<kitTimer *> gTimers;
bool gInit = false;
} // namespace

extern "C" {

MSTATUS TIMER_initTimer(void) {
  std::lock_guard lk(gLock);
  gInit = true;
  return OK;
}

MSTATUS TIMER_uninitTimer(void) {
  std::lock_guard lk(gLock);
  // Timers stay registered after this, so their owners can still destroy them.
  for (kitTimer *t : gTimers) t->armed = false;
  return OK;
}

MSTATUS TIMER_createTimer(TIMER_callback callback, kitTimer **ppTimer) {
  if (!ppTimer || !callback) return ERR_NULL_POINTER;
  auto *t = new (std::nothrow) kitTimer;
  if (!t) return ERR_MEM_ALLOC_FAIL;
  t->callback = callback;
  std::lock_guard lk(gLock);
  gTimers.insert(t);
  *ppTimer = t;
  return OK;
}

MSTATUS TIMER_queueTimer(void *cookie, kitTimer *pTimer, ubyte4 seconds, ubyte4 ms) {
  if (!pTimer) return ERR_NULL_POINTER;
  // The cast widens before multiplying; 32-bit arithmetic would wrap above 4,294,967 seconds. At
  // clock 10000, 2 s + 500 ms gives 12500.
  ubyte8 due = KIT_monotonicMS64() + (ubyte8)seconds * 1000u + ms;
  std::lock_guard lk(gLock);
  if (!gTimers.count(pTimer)) return ERR_TIMER_BAD_TIMER;
  pTimer->cookie = cookie;
  pTimer->due = due;
  pTimer->armed = true;
  pTimer->generation++;
  return OK;
}

MSTATUS TIMER_unTimer(void * /*cookie*/, kitTimer *pTimer) {
  if (!pTimer) return ERR_NULL_POINTER;
  std::lock_guard lk(gLock);
  if (!gTimers.count(pTimer)) return ERR_TIMER_BAD_TIMER;
  pTimer->armed = false;
  pTimer->generation++;
  return OK;
}

MSTATUS TIMER_destroyTimer(kitTimer *pTimer) {
  if (!pTimer) return ERR_NULL_POINTER;
  {
    std::lock_guard lk(gLock);
    // Erasing and testing in one step lets a single caller reach the delete below.
    if (!gTimers.erase(pTimer)) return ERR_TIMER_BAD_TIMER;
  }
  delete pTimer;
  return OK;
}

intBoolean TIMER_isQueued(const kitTimer *pTimer) {
  std::lock_guard lk(gLock);
  return pTimer && gTimers.count(const_cast<kitTimer *>(pTimer)) && pTimer->armed;
}

sbyte4 TIMER_processTimers(void) {
  struct Due {
    kitTimer *t;
    // A timer re-armed by an earlier callback has, say, generation 4 against 3 here and waits for
    // a later poll.
    ubyte8 gen;
    ubyte8 due;
  };
  std::vector<Due> due;
  ubyte8 now = KIT_monotonicMS64();
  {
    std::lock_guard lk(gLock);
    for (kitTimer *t : gTimers)
      if (t->armed && t->due <= now) due.push_back({t, t->generation, t->due});
  }
  // The set has no useful order, so sorting makes the longest overdue timer fire first.
  std::sort(due.begin(), due.end(), [](const Due &a, const Due &b) { return a.due < b.due; });
  sbyte4 fired = 0;
  for (const Due &d : due) {
    TIMER_callback cb;
    void *cookie;
    {
      std::lock_guard lk(gLock);
      // An earlier callback may have destroyed, disarmed or re-armed this timer.
      if (!gTimers.count(d.t) || !d.t->armed || d.t->generation != d.gen) continue;
      // Disarming comes before the callback, which may queue this same timer again; done
      // afterwards, it would undo that.
      d.t->armed = false;
      d.t->generation++;
      cb = d.t->callback;
      cookie = d.t->cookie;
    }
    // gLock is not recursive, so it must be free here for callbacks that call back into the timer
    // functions.
    cb(cookie, d.t);
    fired++;
  }
  return fired;
}

sbyte4 TIMER_nextExpiryMS(void) {
  ubyte8 now = KIT_monotonicMS64();
  std::lock_guard lk(gLock);
  bool any = false;
  ubyte8 best = 0;
  for (kitTimer *t : gTimers) {
    if (!t->armed) continue;
    if (!any || t->due < best) best = t->due;
    any = true;
  }
  if (!any) return -1;
  if (best <= now) return 0;
  ubyte8 d = best - now;
  // Thirty days is 2,592,000,000 ms, beyond the signed range; the cap only makes the caller ask
  // again early.
  return d > 0x7FFFFFFF ? 0x7FFFFFFF : (sbyte4)d;
}

} // extern "C"
