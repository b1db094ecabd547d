#include "kit/acvp/module_status.h"

#include "kit/crypto/fips_status.h"

// The harness's primitives share the kit's status word, so one self test gates both.
extern "C" {
int32_t acvp_moduleStatus(void) { return FIPS_getModuleStatus(); }
void acvp_setModuleStatus(int32_t status) { FIPS_setModuleStatus(status); }
}
