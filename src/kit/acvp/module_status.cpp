#include "kit/acvp/module_status.h"

#include <atomic>

namespace {
std::atomic<int32_t> g_status{kAcvpStatusNotTested};
}

extern "C" {
int32_t acvp_moduleStatus(void) { return g_status.load(std::memory_order_acquire); }
void acvp_setModuleStatus(int32_t status) { g_status.store(status, std::memory_order_release); }
}
