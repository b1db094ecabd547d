// The crypto module's status word: not zero until the power-up self test has passed.
// Every gated entry refuses work while it is not zero.
#pragma once

#include <cstdint>

extern "C" {
int32_t acvp_moduleStatus(void);
void acvp_setModuleStatus(int32_t status);
}

// Status before the self test has run.
constexpr int32_t kAcvpStatusNotTested = -17000;
