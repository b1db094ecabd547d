/*
 * Implements the mutex calls as heap-allocated pthread mutexes behind an opaque handle. Create
 * makes the handle, wait and release use it, and free destroys it and clears the caller's pointer;
 * the OSX names forward to the RTOS ones.
 */
#include "kit/platform/mutex.h"

#include <pthread.h>

#include <cstdlib>

extern "C" {

MSTATUS RTOS_mutexCreate(RTOS_MUTEX *pMutex, sbyte4 mutexType, sbyte4 /*mutexCount*/) {
  if (!pMutex) return ERR_NULL_POINTER;
  *pMutex = nullptr;
  auto *m = static_cast<pthread_mutex_t *>(std::malloc(sizeof(pthread_mutex_t)));
  if (!m) return ERR_MEM_ALLOC_FAIL;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Types other than MUTEX_RECURSIVE become normal mutexes, which deadlock if the owner locks
  // again.
  pthread_mutexattr_settype(&attr, mutexType == MUTEX_RECURSIVE ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL);
  int rc = pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    // The handle was cleared on entry, so the caller sees null after a failure.
    std::free(m);
    return ERR_RTOS_MUTEX_CREATE;
  }
  *pMutex = m;
  return OK;
}

MSTATUS RTOS_mutexWait(RTOS_MUTEX mutex) {
  if (!mutex) return ERR_NULL_POINTER;
  // Blocks without a timeout until the mutex is free.
  return pthread_mutex_lock(static_cast<pthread_mutex_t *>(mutex)) == 0 ? OK : ERR_RTOS_MUTEX_WAIT;
}

MSTATUS RTOS_mutexRelease(RTOS_MUTEX mutex) {
  if (!mutex) return ERR_NULL_POINTER;
  return pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mutex)) == 0 ? OK : ERR_RTOS_MUTEX_RELEASE;
}

MSTATUS RTOS_mutexFree(RTOS_MUTEX *pMutex) {
  if (!pMutex) return ERR_NULL_POINTER;
  // A null handle is accepted, so freeing twice through the same variable is harmless. The mutex
  // must be unlocked by then.
  if (*pMutex) {
    pthread_mutex_destroy(static_cast<pthread_mutex_t *>(*pMutex));
    std::free(*pMutex);
    *pMutex = nullptr;
  }
  return OK;
}

MSTATUS OSX_mutexCreate(RTOS_MUTEX *pMutex, sbyte4 mutexType, sbyte4 mutexCount) {
  return RTOS_mutexCreate(pMutex, mutexType, mutexCount);
}
MSTATUS OSX_mutexWait(RTOS_MUTEX mutex) { return RTOS_mutexWait(mutex); }
MSTATUS OSX_mutexRelease(RTOS_MUTEX mutex) { return RTOS_mutexRelease(mutex); }
MSTATUS OSX_mutexFree(RTOS_MUTEX *pMutex) { return RTOS_mutexFree(pMutex); }

} // extern "C"
