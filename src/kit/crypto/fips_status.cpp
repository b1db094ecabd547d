/*
 * Keeps the module status in one atomic, so threads can set and read it without a lock.
 */
#include "kit/crypto/fips_status.h"

#include <atomic>

namespace {
std::atomic<MSTATUS> gModuleStatus{0};
}

extern "C" {
MSTATUS FIPS_getModuleStatus(void) { return gModuleStatus.load(std::memory_order_acquire); }
void FIPS_setModuleStatus(MSTATUS status) { gModuleStatus.store(status, std::memory_order_release); }
}
