/*
 * Counts nested start-ups under a lock, so the first init acquires the random context and the last
 * matching free releases it. The application count is independent of this.
 */
#include "kit/platform/kit_init.h"

#include <atomic>
#include <mutex>

#include "kit/platform/timer.h"

randomContext *g_pRandomContext = nullptr;

namespace {
std::mutex gInitLock;
int gInitCount = 0;
std::atomic<sbyte4> gApps{0};
} // namespace

extern "C" {

MSTATUS VESKA_initVeska(void) {
  std::lock_guard lk(gInitLock);
  if (gInitCount++ > 0) return OK;
  MSTATUS s = RANDOM_acquireContext(&g_pRandomContext);
  if (s < 0) {
    // Undo the count so that a later call tries the acquisition again.
    gInitCount--;
    return s;
  }
  return TIMER_initTimer();
}

MSTATUS VESKA_freeVeska(void) {
  std::lock_guard lk(gInitLock);
  if (gInitCount == 0) return OK;
  if (--gInitCount > 0) return OK;
  return RANDOM_releaseContext(&g_pRandomContext);
}

void VESKA_addApplication(void) { gApps++; }
void VESKA_removeApplication(void) {
  if (gApps.load() > 0) gApps--;
}
sbyte4 VESKA_applicationCount(void) { return gApps.load(); }

} // extern "C"
