#include "kit/platform/clock.h"

#include <time.h>

#include <atomic>

namespace {
std::atomic<ubyte8> gFirstRead{0};

// CLOCK_BOOTTIME keeps counting while the machine sleeps, so SA lifetimes and peer
// timeouts see the real time that passed; it never steps backwards.
ubyte8 nowMs() {
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) clock_gettime(CLOCK_MONOTONIC, &ts);
  return (ubyte8)ts.tv_sec * 1000u + (ubyte8)ts.tv_nsec / 1000000u;
}
} // namespace

extern "C" {

ubyte8 KIT_monotonicMS64(void) {
  ubyte8 now = nowMs();
  ubyte8 expected = 0;
  gFirstRead.compare_exchange_strong(expected, now);
  return now;
}

ubyte4 OSX_timerStart(kitTime *pTime) {
  ubyte8 now = KIT_monotonicMS64();
  if (pTime) pTime->ms = now;
  return (ubyte4)now;
}
ubyte4 RTOS_timerStart(kitTime *pTime) { return OSX_timerStart(pTime); }

ubyte4 OSX_deltaMS(const kitTime *pOrigin, kitTime *pCurrent) {
  ubyte8 now = KIT_monotonicMS64();
  if (pCurrent) pCurrent->ms = now;
  ubyte8 origin = pOrigin ? pOrigin->ms : 0;
  // Unsigned 64-bit difference, then the 32-bit view.
  return (ubyte4)(now - origin);
}
ubyte4 RTOS_deltaMS(const kitTime *pOrigin, kitTime *pCurrent) { return OSX_deltaMS(pOrigin, pCurrent); }

ubyte4 RTOS_getUpTimeInMS(void) {
  ubyte8 now = KIT_monotonicMS64();
  return (ubyte4)(now - gFirstRead.load());
}

ubyte8 KIT_wallClockSeconds(void) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return (ubyte8)ts.tv_sec;
}

void RTOS_sleepMS(ubyte4 ms) {
  timespec ts{(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

} // extern "C"
