// The kit's clock: one 64-bit monotonic millisecond counter (CLOCK_BOOTTIME); the
// 32-bit views the engines read are derived from it and wrap after ~49.7 days, so
// callers take unsigned differences.
#pragma once

#include "kit/common/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// A stamp of the monotonic clock.
typedef struct kitTime {
  ubyte8 ms;
} kitTime;

// Milliseconds on the monotonic clock (64-bit, never wraps in practice).
ubyte8 KIT_monotonicMS64(void);

// Stores now in *pTime and returns its low 32 bits.
ubyte4 OSX_timerStart(kitTime *pTime);
ubyte4 RTOS_timerStart(kitTime *pTime);

// Milliseconds since *pOrigin (32-bit view). With pCurrent, now is also stored there.
// A NULL origin counts from 0.
ubyte4 OSX_deltaMS(const kitTime *pOrigin, kitTime *pCurrent);
ubyte4 RTOS_deltaMS(const kitTime *pOrigin, kitTime *pCurrent);

// Milliseconds since the kit's first clock read in this process (32-bit view).
ubyte4 RTOS_getUpTimeInMS(void);

// Wall-clock seconds since the epoch.
ubyte8 KIT_wallClockSeconds(void);

void RTOS_sleepMS(ubyte4 ms);

#ifdef __cplusplus
}
#endif
