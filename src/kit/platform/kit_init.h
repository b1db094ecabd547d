// Kit start-up and shutdown: the process-wide random context and the count of
// applications using the kit.
#pragma once

#include "kit/common/types.h"
#include "kit/crypto/random.h"

#ifdef __cplusplus
extern "C" {
#endif

// The module's default random context, valid between VESKA_initVeska and VESKA_freeVeska.
extern randomContext *g_pRandomContext;

MSTATUS VESKA_initVeska(void);   // idempotent: counts nested calls
MSTATUS VESKA_freeVeska(void);

void VESKA_addApplication(void);
void VESKA_removeApplication(void);
sbyte4 VESKA_applicationCount(void);

#ifdef __cplusplus
}
#endif
