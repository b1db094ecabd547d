// The crypto module's status word. While it is not zero every gated entry point refuses
// work: status-returning calls return the stored status, context-creating calls return
// no context. The bare kit starts at 0; the crypto module's load-time self test clears
// it and stores its own outcome.
#pragma once

#include "kit/common/types.h"

#ifdef __cplusplus
extern "C" {
#endif

MSTATUS FIPS_getModuleStatus(void);
void FIPS_setModuleStatus(MSTATUS status);

#ifdef __cplusplus
}
#endif

// Early exit for gated entry points.
#define FIPS_GATE_STATUS()                        \
  do {                                            \
    MSTATUS fipsStatus_ = FIPS_getModuleStatus(); \
    if (fipsStatus_ != 0) return fipsStatus_;     \
  } while (0)
#define FIPS_GATE_NULL()                            \
  do {                                              \
    if (FIPS_getModuleStatus() != 0) return NULL;   \
  } while (0)
