// EAP-GTC peer: the response is the token or password text, as given.
#pragma once

#include "kit/common/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Copies the response into out (no terminating zero).
MSTATUS EAP_GTC_buildResponse(const ubyte *response, ubyte4 len, ubyte *out, ubyte4 outSize, ubyte4 *pOutLen);

#ifdef __cplusplus
}
#endif
