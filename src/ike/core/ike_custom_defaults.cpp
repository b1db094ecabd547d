// Defaults of the customisation hooks, used when no host provides its own.
#include "ike/core/ike_constants.h"
#include "ike/core/ike_custom.h"

extern "C" {
__attribute__((weak)) int32_t IKE_CUSTOM_getEapProto(uint32_t *) { return ERR_IKE_NO_EAP; }
__attribute__((weak)) int32_t IKE_CUSTOM_getVid(uint8_t *, uint16_t, uint16_t *len, int32_t) {
  if (len)
    *len = 0;
  return ERR_EOF;
}
// Group 0 stands for every group of the built-in table.
__attribute__((weak)) int32_t IKE_CUSTOM_getDHGroupP1(uint16_t *groups, int32_t *count) {
  if (!groups || !count || *count < 1)
    return ERR_BAD_ARGUMENT;
  groups[0] = 0;
  *count = 1;
  return 0;
}
// 0xFFFF stands for the IKE SA's own group.
__attribute__((weak)) int32_t IKE_CUSTOM_getDHGroupP2(uint16_t *groups, int32_t *count) {
  if (!groups || !count || *count < 1)
    return ERR_BAD_ARGUMENT;
  groups[0] = 0xFFFF;
  *count = 1;
  return 0;
}
__attribute__((weak)) uint16_t IKE_CUSTOM_getTranform(uint8_t, uint8_t, uint16_t, uint16_t proposed,
                                                      uint16_t *) {
  return proposed;
}
__attribute__((weak)) uint32_t IKE_CUSTOM_getSignatureLength(void) { return 0; }
__attribute__((weak)) int32_t IKE_CUSTOM_getSignature(const uint8_t *, uint32_t, uint8_t *, uint32_t,
                                                      uint32_t *sigLen) {
  if (sigLen)
    *sigLen = 0;
  return ERR_BAD_ARGUMENT;
}
}
