// Hooks the engine calls by name when it builds proposals, vendor IDs and signatures. The
// tunnel engine provides them; the core carries weak defaults so it also runs on its own.
#pragma once

#include <cstdint>

extern "C" {
int32_t IKE_CUSTOM_getEapProto(uint32_t *method);
int32_t IKE_CUSTOM_getVid(uint8_t *out, uint16_t outSize, uint16_t *len, int32_t index);
// `count` holds the list capacity on entry and the number of groups written on return.
int32_t IKE_CUSTOM_getDHGroupP1(uint16_t *groups, int32_t *count);
int32_t IKE_CUSTOM_getDHGroupP2(uint16_t *groups, int32_t *count);
uint16_t IKE_CUSTOM_getTranform(uint8_t version, uint8_t phase, uint16_t type, uint16_t proposed,
                                uint16_t *keyLen);
uint32_t IKE_CUSTOM_getSignatureLength(void);
// Signs the hash into a buffer of `outSize` bytes; the signature length goes to `sigLen`.
int32_t IKE_CUSTOM_getSignature(const uint8_t *hash, uint32_t hashLen, uint8_t *out, uint32_t outSize,
                                uint32_t *sigLen);
}
