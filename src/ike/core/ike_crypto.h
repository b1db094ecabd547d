// The engine's algorithm vocabulary: tables mapping IKEv1 / IKEv2 numbers to algorithms, the
// per-role switches that admit or exclude them, and a few one-shot MAC routines.
#pragma once

#include <cstdint>

// Switch word indexes.
enum : int { IKE_SW_V1_I = 0, IKE_SW_V1_R = 1, IKE_SW_V2_I = 2, IKE_SW_V2_R = 3 };

// One-shot digest: out receives `digestLen` bytes.
using ikeDigestFn = int32_t (*)(const uint8_t *data, uint32_t len, uint8_t *out);

struct ikeHashSuite {
  uint16_t v1Hash;  // 0xFFFF = none
  uint16_t v2Prf;
  const char *name;
  uint32_t digestLen;
  uint32_t blockLen;
  ikeDigestFn digest;  // null for the XCBC PRF row
  uint32_t sw[4];      // non-zero excludes for that version/role
};

// In-place CBC on whole blocks; encrypt = 1 / decrypt = 0. The IV is updated to the last block.
using ikeCipherFn = int32_t (*)(const uint8_t *key, uint32_t keyLen, uint8_t *iv, uint8_t *data,
                                uint32_t len, int encrypt);

struct ikeCipherSuite {
  uint16_t v1Encr;
  uint16_t v2Encr;
  uint32_t blockLen;
  uint32_t keyMin;
  uint32_t keyMax;
  bool fixedKey;
  ikeCipherFn process;
  uint32_t sw[4];
};

using ikeMacFn = int32_t (*)(const uint8_t *key, uint32_t keyLen, const uint8_t *data, uint32_t len,
                             uint8_t *out);

struct ikeMacSuite {
  uint16_t v2Integ;
  uint32_t outLen;
  uint32_t keyLen;
  ikeMacFn mac;
  uint32_t sw[2];
};

struct ikeDhGroup {
  uint16_t group;
  const char *name;
  bool ecp;
  uint32_t sw[4];
};

struct ikeAuthMtd {
  uint16_t v1Method;
  uint16_t v2Method;
  const char *curve;
  const ikeHashSuite *hash;
  uint32_t sw[2];  // non-zero admits (initiator, responder)
};

struct ikeSigHashId {
  uint8_t alg;
  const uint8_t *prefix;
  uint32_t prefixLen;
  const ikeHashSuite *hash;
};

struct childEncrAlgo {
  const char *name;
  uint16_t v1Id;
  uint16_t v2Id;
  uint8_t kitCipher;
  uint32_t keyMin;
  uint32_t keyMax;
  bool fixedKey;
  uint32_t saltLen;
  uint32_t icvLen;
  bool integrityOnly;
};

struct childAuthAlgo {
  const char *name;
  uint16_t v1Auth;
  uint16_t v1AhTransform;
  uint16_t v2Integ;
  uint8_t kitAlg;
  uint32_t keyLen;
};

int32_t IKE_cryptoInit(void);
void IKE_cryptoUninit(void);
// Restores every switch word to its start value.
void IKE_cryptoResetSwitches(void);

const ikeHashSuite *IKE_hashSuite(uint16_t v1Hash, uint16_t v2Prf);
const ikeCipherSuite *IKE_cipherSuite(uint16_t v1Encr, uint16_t v2Encr, uint32_t keyBytes,
                                      uint32_t *keyBytesOut);
const ikeMacSuite *IKE_macSuite(uint16_t v2Integ);
const ikeDhGroup *IKE_dhGroup(uint16_t group);
const ikeAuthMtd *IKE_authMtd(uint16_t v1Method, uint16_t v2Method);
const ikeHashSuite *IKE_getHashSuite(int idx);
const ikeCipherSuite *IKE_getCipherSuite(int idx);
const ikeMacSuite *IKE_getMacSuite(int idx);
const ikeDhGroup *IKE_getDhGroup(int idx);
const ikeAuthMtd *IKE_getAuthMtd(int idx);
const childEncrAlgo *CHILDSA_getEncrAlgo(int idx);
const childAuthAlgo *CHILDSA_getAuthAlgo(int idx);
const childEncrAlgo *CHILDSA_findAeadAlgo(uint16_t v1Id, uint16_t v2Id, uint8_t kitCipher,
                                          int32_t icvConstraint, uint32_t keyBytes,
                                          uint32_t *keyBytesOut);
const childAuthAlgo *CHILDSA_findAuthAlgo(uint16_t v1Auth, uint16_t v1Ah, uint16_t v2Integ,
                                          uint8_t kitAlg);
int32_t IKE_getSigHashAlgo(uint8_t alg, const uint8_t **prefix, uint32_t *prefixLen,
                           const ikeHashSuite **hash);
int32_t IKE_getHashAlgoByInfo(const uint8_t *info, uint32_t len, uint32_t *prefixLen,
                              const ikeHashSuite **hash);

int32_t IKE_initProp(uint16_t type, uint16_t value, uint32_t keyBytes, int role, int enable);
int32_t IKE2_initProp(uint16_t type, uint16_t value, uint32_t keyBytes, int role, int enable);
// Whether the group may be used by this version/role (switch words clear).
bool IKE_groupUsable(uint16_t group, int version, int initiator);
// Whether a pre-shared key / host chain (with its method) is loaded; set by the engine front.
void IKE_cryptoSetCredentials(bool havePsk, uint16_t chainMethod);

int32_t AES_XCBC_MAC_96(const uint8_t *key, uint32_t keyLen, const uint8_t *data, uint32_t len,
                        uint8_t *out);
int32_t HMAC_SHA256_quick(const uint8_t *key, uint32_t keyLen, const uint8_t *data, uint32_t len,
                          uint8_t *out);
int32_t HMAC_SHA384_quick(const uint8_t *key, uint32_t keyLen, const uint8_t *data, uint32_t len,
                          uint8_t *out);
int32_t HMAC_SHA512_quick(const uint8_t *key, uint32_t keyLen, const uint8_t *data, uint32_t len,
                          uint8_t *out);

// Logs a warning when a weak algorithm (group 1 or 2, MD5, triple-DES) was negotiated.
void IKE_warnWeakAlgorithms(uint16_t group, uint16_t v1Hash, uint16_t v1Encr);
