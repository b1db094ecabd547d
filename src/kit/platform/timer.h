// The kit's timer service. Timers are owned by the caller, polled on the engine's own
// thread (the idle tick calls TIMER_processTimers), and never fire from another thread,
// so callbacks run under whatever lock the caller already holds.
#pragma once

#include "kit/common/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kitTimer kitTimer;
// Called once when a queued timer expires; cookie is the value given to TIMER_queueTimer.
typedef void (*TIMER_callback)(void *cookie, kitTimer *pTimer);

MSTATUS TIMER_initTimer(void);
MSTATUS TIMER_uninitTimer(void);
MSTATUS TIMER_createTimer(TIMER_callback callback, kitTimer **ppTimer);
// (Re)arms the timer to fire after seconds + ms from now.
MSTATUS TIMER_queueTimer(void *cookie, kitTimer *pTimer, ubyte4 seconds, ubyte4 ms);
// Disarms; harmless when not armed.
MSTATUS TIMER_unTimer(void *cookie, kitTimer *pTimer);
MSTATUS TIMER_destroyTimer(kitTimer *pTimer);
intBoolean TIMER_isQueued(const kitTimer *pTimer);
// Fires every armed timer whose time has come (each once); returns how many fired.
sbyte4 TIMER_processTimers(void);
// Milliseconds until the next armed timer expires, or -1 when none is armed.
sbyte4 TIMER_nextExpiryMS(void);

#ifdef __cplusplus
}
#endif
