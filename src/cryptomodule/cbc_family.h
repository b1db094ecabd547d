// What the AES and TDES CBC families share: one CBC pass checked by its inverse, one checked
// Monte Carlo step, and the walk of a CAVS known-answer / multi-block request file. Internal to
// the algorithm-test runner; single-threaded like the rest of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

#include <cjson/cJSON.h>

#include "kit/acvp/acvp_crypto.h"

namespace kova::cryptomodule {

// A symmetric-cipher ACVP group: its direction and test type.
struct SymGroup {
  bool encrypt = false;
  int type = 0;      // 0 AFT (or CTR), 1 MCT
  int keyValue = 0;  // the key field's value: "keyLen" (AES) or "keyingOption" (TDES)
};
// Reads testType, direction and the key field in that order; a missing key field is reported as
// a missing `keyLen' for either cipher. allowCtr: the counter-mode family (CTR instead of MCT).
int32_t readSymGroup(const cJSON *g, SymGroup &sg, bool allowCtr, const char *keyField);

// One CBC pass in place over whole blocks; iv is advanced as the cipher leaves it.
using CbcPass = std::function<int32_t(bool encrypt, uint8_t *iv, uint8_t *data, size_t len)>;

// `in` into `out` by one pass (out holds outCap bytes, zero past the input), then checked: the
// result run the other way from the starting IV must give `in` back, else kErrCheck.
// blockLen is 8 or 16.
int32_t cbcCheckedPass(const CbcPass &pass, size_t blockLen, bool encrypt, uint8_t *iv, uint8_t *out,
                       int32_t *outLen, int32_t outCap, const uint8_t *in, int32_t inLen);

// One Monte Carlo step of one block on a kept key schedule, checked the same way.
int32_t cbcCheckedStep(acvp::CbcCipher &cipher, size_t blockLen, bool encrypt, uint8_t *iv,
                       const uint8_t *in, uint8_t *out);

// A CAVS CBC request file: comment and blank lines, sections ([ENCRYPT] / [DECRYPT]), COUNT, IV
// and the PLAINTEXT or CIPHERTEXT lines are walked here, the answer written after each message
// line; the cipher's own key lines go to keyLine. The walk ends at the first message line of the
// other direction, or at the end of the file.
struct CbcRequestFile {
  size_t blockLen = 16;
  // True when the line was a key line; it echoes what it keeps. A non-zero status stops the walk.
  std::function<bool(const char *line, FILE *out, int32_t &status)> keyLine;
  std::function<void()> newCase;  // at COUNT: the key is forgotten
  std::function<int32_t(bool encrypt, uint8_t *iv, uint8_t *out, int32_t *outLen, int32_t outCap,
                        const uint8_t *in, int32_t inLen)>
      crypt;
  bool echoOtherLines = true;  // false: a line of no known kind is left out of the answer
};
int32_t runCbcRequestFile(FILE *in, FILE *out, const CbcRequestFile &file);

}  // namespace kova::cryptomodule
