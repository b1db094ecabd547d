/*
 * Checks a CBC result by running it back in the opposite direction from a saved copy of the
 * starting IV and comparing that with the input. runCbcRequestFile keeps the direction and IV set
 * by earlier lines, so section, COUNT, key and IV lines must come before the message they apply
 * to. It reaches its cipher through the callbacks in CbcRequestFile and does not itself call the
 * checked functions. All three CBC functions refuse a block longer than kMaxBlock, because that
 * constant sizes their stack buffers.
 */
#include "cryptomodule/cbc_family.h"

#include <cstring>
#include <vector>

#include "cryptomodule/harness.h"

namespace kova::cryptomodule {

namespace kc = kova::acvp;

namespace {
constexpr size_t kMaxBlock = 16;
}  // namespace

// sg is filled as the fields are read, so after an error it may hold a new keyValue beside the old
// type and direction.
int32_t readSymGroup(const cJSON *g, SymGroup &sg, bool allowCtr, const char *keyField) {
  const char *tt = jstr(g, "testType");
  if (!tt) return stop("Missing `testType' in input JSON\n");
  const char *dir = jstr(g, "direction");
  if (!dir) return stop("Missing `direction' in input JSON\n");
  if (!jint(g, keyField, sg.keyValue)) return stop("Missing `keyLen' in input JSON\n");
  // Only the first three characters count, so a longer testType beginning with AFT is accepted
  // too.
  if (strncmp(tt, "AFT", 3) == 0) sg.type = 0;
  else if (!allowCtr && strncmp(tt, "MCT", 3) == 0) sg.type = 1;
  else if (allowCtr && strncmp(tt, "CTR", 3) == 0) sg.type = 0;
  else return stop("Unsupported testType `%s'\n", tt);
  sg.encrypt = strncmp(dir, "encrypt", 7) == 0;
  return 0;
}

// `in` must not overlap `out`: `out` is zeroed before `in` is copied, and `in` is read again for
// the final comparison.
int32_t cbcCheckedPass(const CbcPass &pass, size_t blockLen, bool encrypt, uint8_t *iv, uint8_t *out,
                       int32_t *outLen, int32_t outCap, const uint8_t *in, int32_t inLen) {
  if (!iv || !out || !outLen || !in || inLen < 0 || inLen > outCap || blockLen > kMaxBlock)
    return kc::kErrCheck;
  uint8_t savedIv[kMaxBlock];
  // pass moves iv on, so the inverse run needs its own copy of the starting value.
  memcpy(savedIv, iv, blockLen);
  memset(out, 0, static_cast<size_t>(outCap));
  memcpy(out, in, static_cast<size_t>(inLen));
  *outLen = inLen;
  if (int32_t s = pass(encrypt, iv, out, static_cast<size_t>(inLen))) return s;
  // The inverse works on a copy, which leaves the answer in out intact.
  std::vector<uint8_t> back(out, out + inLen);
  if (int32_t s = pass(!encrypt, savedIv, back.data(), back.size())) return s;
  return memcmp(back.data(), in, static_cast<size_t>(inLen)) == 0 ? 0 : kc::kErrCheck;
}

int32_t cbcCheckedStep(kc::CbcCipher &cipher, size_t blockLen, bool encrypt, uint8_t *iv,
                       const uint8_t *in, uint8_t *out) {
  if (blockLen > kMaxBlock) return kc::kErrBadArg;
  uint8_t back[kMaxBlock], ivSaved[kMaxBlock];
  memcpy(ivSaved, iv, blockLen);
  memcpy(out, in, blockLen);
  int32_t s = cipher.run(encrypt, iv, out, blockLen);
  if (!s) {
    memcpy(back, out, blockLen);
    s = cipher.run(!encrypt, ivSaved, back, blockLen);
    if (!s && memcmp(back, in, blockLen) != 0) s = kc::kErrCheck;
  }
  return s;
}

int32_t runCbcRequestFile(FILE *in, FILE *out, const CbcRequestFile &file) {
  const size_t bs = file.blockLen;
  if (bs > kMaxBlock) return kc::kErrBadArg;
  bool encrypt = false;
  uint8_t iv[kMaxBlock] = {0};
  int32_t status = 0;
  static char line[8192];
  while (fgets(line, sizeof line, in)) {
    if (isCommentLine(line)) {
      fputs(line, out);
    } else if (line[0] == '[') {
      encrypt = startsWith(line + 1, "ENCRYPT");
      fputs(line, out);
    } else if (startsWith(line, "COUNT")) {
      if (file.newCase) file.newCase();
      // A case without an IV line runs from a zero IV, not from the previous case's.
      memset(iv, 0, sizeof iv);
      fputs(line, out);
    } else if (int32_t keyStatus = 0; file.keyLine(line, out, keyStatus)) {
      // keyLine sees a line before the IV and message tests below, so it must return false for
      // those lines or they are never handled.
      if (keyStatus) return keyStatus;
    } else if (startsWith(line, "IV")) {
      Bytes v = hexPrefix(valueAfter(line, "IV"));
      if (v.size() < bs) return stop("Bad IV length\n");
      // Extra bytes after the first bs are ignored.
      memcpy(iv, v.data(), bs);
      fputs(line, out);
    } else if (startsWith(line, "PLAINTEXT") || startsWith(line, "CIPHERTEXT")) {
      bool isPt = line[0] == 'P';
      // status is still 0 here, since a failed crypt returns at once; a CIPHERTEXT line under
      // [ENCRYPT] therefore ends the walk as a success.
      if (isPt != encrypt) return status;
      Bytes msg = hexPrefix(valueAfter(line, isPt ? "PLAINTEXT" : "CIPHERTEXT"));
      // Leaves one spare block, so a 32-byte message with 16-byte blocks gets a capacity of 48;
      // resultLen later trims the answer to its real length.
      std::vector<uint8_t> result(msg.size() + bs);
      int32_t resultLen = 0;
      status = file.crypt(encrypt, iv, result.data(), &resultLen, static_cast<int32_t>(result.size()),
                          msg.data(), static_cast<int32_t>(msg.size()));
      if (status) return status;
      fputs(line, out);
      result.resize(static_cast<size_t>(resultLen));
      fprintf(out, "%s%s\n", encrypt ? "CIPHERTEXT = " : "PLAINTEXT = ", hexLower(result).c_str());
    } else if (file.echoOtherLines) {
      fputs(line, out);
    }
  }
  return status;
}

}  // namespace kova::cryptomodule
