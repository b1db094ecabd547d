// Mutexes of the kit's platform layer. Plain (non-recursive) by default.
#pragma once

#include "kit/common/types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void *RTOS_MUTEX;

enum { MUTEX_PLAIN = 0, MUTEX_RECURSIVE = 1 };

MSTATUS RTOS_mutexCreate(RTOS_MUTEX *pMutex, sbyte4 mutexType, sbyte4 mutexCount);
MSTATUS RTOS_mutexWait(RTOS_MUTEX mutex);
MSTATUS RTOS_mutexRelease(RTOS_MUTEX mutex);
MSTATUS RTOS_mutexFree(RTOS_MUTEX *pMutex);  // clears the handle

// The same service under the Linux platform's own names (the engine calls these).
MSTATUS OSX_mutexCreate(RTOS_MUTEX *pMutex, sbyte4 mutexType, sbyte4 mutexCount);
MSTATUS OSX_mutexWait(RTOS_MUTEX mutex);
MSTATUS OSX_mutexRelease(RTOS_MUTEX mutex);
MSTATUS OSX_mutexFree(RTOS_MUTEX *pMutex);

#ifdef __cplusplus
}
#endif
