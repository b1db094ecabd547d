#include "kit/eap/eap_gtc.h"

#include <cstring>

extern "C" MSTATUS EAP_GTC_buildResponse(const ubyte *response, ubyte4 len, ubyte *out, ubyte4 outSize,
                                         ubyte4 *pOutLen) {
  if ((!response && len) || !pOutLen || (!out && outSize)) return ERR_NULL_POINTER;
  if (len > outSize) return ERR_BUFFER_OVERFLOW;
  if (len) std::memcpy(out, response, len);
  *pOutLen = len;
  return OK;
}
