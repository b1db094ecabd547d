// Hooks the engine calls when it builds proposals, vendor IDs and signatures. Whoever assembles
// the engine (the provider's assembly, a test client) sets every one before IKE_init; a hook
// left unset stops IKE_init, named in the log.
#pragma once

#include <cstdint>

struct IkeCustomHooks {
  // The EAP method the connection asks for; ERR_IKE_NO_EAP when it uses none.
  int32_t (*getEapProto)(uint32_t *method) = nullptr;
  // Copies vendor ID `index`; ERR_EOF after the last one.
  int32_t (*getVid)(uint8_t *out, uint16_t outSize, uint16_t *len, int32_t index) = nullptr;
  // `count` holds the list capacity on entry and the number of groups written on return. Group 0
  // stands for every group of the built-in table, 0xFFFF (phase 2) for the IKE SA's own group.
  int32_t (*getDHGroupP1)(uint16_t *groups, int32_t *count) = nullptr;
  int32_t (*getDHGroupP2)(uint16_t *groups, int32_t *count) = nullptr;
  // The transform of `type` to offer or accept in place of `proposed`; 0 refuses it.
  uint16_t (*getTranform)(uint8_t version, uint8_t phase, uint16_t type, uint16_t proposed,
                          uint16_t *keyLen) = nullptr;
  uint32_t (*getSignatureLength)() = nullptr;
  // Signs the hash into a buffer of `outSize` bytes; the signature length goes to `sigLen`.
  int32_t (*getSignature)(const uint8_t *hash, uint32_t hashLen, uint8_t *out, uint32_t outSize,
                          uint32_t *sigLen) = nullptr;
  // The authentication method of an ECDSA chain (9, 10 or 11).
  int32_t (*getECMethod)() = nullptr;
};

// Installs the hooks (copied); call before IKE_init.
void IKE_setCustomHooks(const IkeCustomHooks &hooks);
// The installed hooks; IKE_init has checked that none is unset.
const IkeCustomHooks &IKE_customHooks();
// The name of the first hook `hooks` leaves unset ("IkeCustomHooks.getTranform"), or null.
const char *IKE_missingCustomHook(const IkeCustomHooks &hooks);
