// TDES family: CBC known-answer and multi-block text files, ACVP TDES-CBC with Monte Carlo.
#include <cstring>
#include <vector>

#include "cryptomodule/cbc_family.h"
#include "cryptomodule/harness.h"
#include "cryptomodule/qvcrypto.h"

using namespace kova::cryptomodule;
namespace kc = kova::acvp;

extern "C" {

// Makes the number of one bits odd by flipping the low bit when the count is even: 0x03 becomes
// 0x02 and 0x00 becomes 0x01, while 0x01 stays. DES uses the low bit of a key byte for parity, so
// the effective key does not change.
uint8_t odd_parity(uint8_t b) {
  int ones = __builtin_popcount(b);
  return (ones % 2 == 0) ? static_cast<uint8_t>(b ^ 1) : b;
}

// Works in place on the 24-byte key. out1 is the newest output and out3 the oldest, so
// tdea_mct_case passes its outputs in the order 9997, 9998, 9999.
void tdea_mct_next_keys(uint8_t *key, const uint8_t *out3, const uint8_t *out2,
                        const uint8_t *out1, int distinctKeys) {
  // The first key must be updated before the other two, because they copy the new key[i] when they
  // are not distinct. With distinctKeys 2 the third key equals the new first key; with a value
  // other than 2 or 3 all three become equal.
  for (int i = 0; i < 8; ++i) key[i] ^= out1[i];
  for (int i = 0; i < 8; ++i)
    key[8 + i] = (distinctKeys == 2 || distinctKeys == 3) ? key[8 + i] ^ out2[i] : key[i];
  for (int i = 0; i < 8; ++i) key[16 + i] = distinctKeys == 3 ? key[16 + i] ^ out3[i] : key[i];
  // Parity comes last, since the XOR with cipher output disturbs it in the bytes just mixed.
  for (int i = 0; i < 24; ++i) key[i] = odd_parity(key[i]);
}

// One CBC pass over a caller's buffer with a 24-byte key. Only the key is tested here; the lambda
// binds it to the cipher so that cbcCheckedPass can work with the 8-byte block size and the buffer
// arguments alone.
int32_t tdeaCBC_crypt_buf(int encrypt, const uint8_t *key, uint8_t *iv, uint8_t *out,
                          int32_t *outLen, int32_t outCap, const uint8_t *in, int32_t inLen) {
  if (!key) return kc::kErrCheck;
  const CbcPass pass = [&](bool enc, uint8_t *v, uint8_t *data, size_t len) {
    return kc::tdesCbc(enc, key, v, data, len);
  };
  return cbcCheckedPass(pass, 8, encrypt != 0, iv, out, outLen, outCap, in, inLen);
}

// The three callbacks share key and threeKeyLayout by reference: keyLine fills the key, newCase
// zeroes it and crypt uses whatever it holds then. keyLine returns false for a line that is no key
// line, and true for one it has dealt with.
int32_t tdea_kat_mmt(const char *inPath, const char *outPath) {
  TextFiles f;
  if (int32_t s = f.open(inPath, outPath)) return s;
  bool threeKeyLayout = false;
  uint8_t key[24] = {0};
  CbcRequestFile file;
  file.blockLen = 8;
  file.echoOtherLines = false;
  file.keyLine = [&](const char *line, FILE *out, int32_t &status) {
    if (startsWith(line, "NumKeys")) {
      const char *v = valueAfter(line, "NumKeys");
      // A NumKeys label with nothing after it does not count. Once set, the flag holds for the
      // rest of the file.
      if (*v && *v != '\r' && *v != '\n') threeKeyLayout = true;
    } else if (startsWith(line, "KEYs")) {
      // Returning here skips the fputs below, so in this layout a KEYs line is neither used nor
      // echoed.
      if (threeKeyLayout) return true;
      Bytes k = hexPrefix(valueAfter(line, "KEYs"));
      if (k.size() != 8) {
        status = stop("Bad key length\n");
        return true;
      }
      // A single 8-byte key fills all three positions, which makes triple DES equal to single DES.
      for (int i = 0; i < 3; ++i) memcpy(key + 8 * i, k.data(), 8);
    } else if (startsWith(line, "KEY1") || startsWith(line, "KEY2") || startsWith(line, "KEY3")) {
      // Three-key files without a NumKeys line still carry their keys here.
      Bytes k = hexPrefix(valueAfter(line, "KEY1"));
      if (k.size() != 8) {
        status = stop("Bad key length\n");
        return true;
      }
      // The digit in the label picks the position: KEY2 gives '2' - '1' = 1, so its bytes go to
      // offset 8.
      memcpy(key + 8 * (line[3] - '1'), k.data(), 8);
    } else {
      return false;
    }
    fputs(line, out);
    return true;
  };
  // Without the reset, a case that gives only some of its keys would run with the rest from the
  // case before.
  file.newCase = [&] { memset(key, 0, sizeof key); };
  file.crypt = [&](bool encrypt, uint8_t *iv, uint8_t *out, int32_t *outLen, int32_t outCap,
                   const uint8_t *in, int32_t inLen) {
    return tdeaCBC_crypt_buf(encrypt, key, iv, out, outLen, outCap, in, inLen);
  };
  return runCbcRequestFile(f.in, f.out, file);
}

// One Monte Carlo case: 400 outer iterations of 10,000 single-block CBC steps.
static int32_t tdea_mct_case(uint8_t key[24], int distinct, bool encrypt, Bytes input, uint8_t iv[8],
                             cJSON *results) {
  for (int i = 0; i < 400; ++i) {
    cJSON *obj = nullptr;
    if (int32_t s = addMctIteration(results, obj)) return s;
    if (int32_t s = addHex(obj, "iv", Bytes(iv, iv + 8))) return s;
    if (int32_t s = addHex(obj, encrypt ? "pt" : "ct", input)) return s;
    // These snapshots are the keys this iteration ran with, and they are what its record reports.
    Bytes k1(key, key + 8), k2(key + 8, key + 16), k3(key + 16, key + 24);
    uint8_t iv0[8], out[8] = {0}, prevOut[8] = {0}, o9997[8] = {0}, o9998[8] = {0}, in[8];
    // The step below moves iv on, but encryption still needs the starting value as its second
    // input.
    memcpy(iv0, iv, 8);
    memcpy(in, input.data(), 8);
    // Built anew in each outer iteration because tdea_mct_next_keys changes the key at the end of
    // the last one; within the 10,000 steps the key is fixed.
    kc::CbcCipher cipher(key, 24, 8);
    for (int j = 0; j < 10000; ++j) {
      uint8_t block[8];
      if (int32_t s = cbcCheckedStep(cipher, 8, encrypt, iv, in, block)) {
        printf(encrypt ? "Error tdeaCBC_crypt_buf ENCRYPT\n" : "Error tdeaCBC_crypt_buf DECRYPT\n");
        return s;
      }
      // Leaving here ends the whole case with success. The record then holds the iv and the input
      // but no output and no keys.
      if (input.size() != 8) return 0;  // a longer input gets one partial record
      // Steps count from 0, so these are the third-last and second-last outputs; out ends up with
      // the last one, from step 9999.
      if (j == 9997) memcpy(o9997, block, 8);
      if (j == 9998) memcpy(o9998, block, 8);
      if (encrypt) {
        // next input: IV0 after the first step, else the output of the step before
        memcpy(in, j == 0 ? iv0 : prevOut, 8);
        // Must follow the load of the next input, which needs the older output. The inputs run:
        // step 0 the given text, step 1 IV0, step 2 output 0, step 3 output 1.
        memcpy(prevOut, block, 8);
      } else {
        memcpy(in, block, 8);  // the IV already holds this step's input block
      }
      memcpy(out, block, 8);
    }
    if (int32_t s = addHex(obj, encrypt ? "ct" : "pt", Bytes(out, out + 8))) return s;
    if (int32_t s = addHex(obj, "key1", k1)) return s;
    if (int32_t s = addHex(obj, "key2", k2)) return s;
    if (int32_t s = addHex(obj, "key3", k3)) return s;
    tdea_mct_next_keys(key, o9997, o9998, out, distinct);
    // When decrypting, iv already holds output 9998, the block fed to the last step, so the newest
    // output becomes the next input.
    if (encrypt) input.assign(o9998, o9998 + 8);  // iv holds output 9999
    else input.assign(out, out + 8);
  }
  return 0;
}

// The group callback stores direction, test type and keying in variables that the test callback
// reads, so a group has to be read before its tests.
int32_t tdea_mct_cbc_test(const char *inPath, const char *outPath) {
  bool encrypt = false, mct = false;
  int distinct = 3;
  FrameLayout layout;
  layout.traceIsSample = false;
  return runAcvp(
      inPath, outPath, layout, nullptr,
      [&](cJSON *g, cJSON *, int) -> int32_t {
        SymGroup sg;
        if (int32_t s = readSymGroup(g, sg, false, "keyingOption")) return s;
        mct = sg.type == 1;
        encrypt = sg.encrypt;
        // Anything but 2 is run as three distinct keys.
        distinct = sg.keyValue == 2 ? 2 : 3;
        return 0;
      },
      [&](cJSON *c, cJSON *oc, int tcId, int tgId) -> int32_t {
        Bytes iv, k1, k2, k3, input;
        if (!jhex(c, "iv", iv) || iv.size() != 8)
          return stop("Missing iv in test case %d in test group %d\n", tcId, tgId);
        if (!jhex(c, "key1", k1) || !jhex(c, "key2", k2) || !jhex(c, "key3", k3) ||
            k1.size() != 8 || k2.size() != 8 || k3.size() != 8)
          return stop("Missing key in test %d in test group %d\n", tcId, tgId);
        // A Monte Carlo case copies eight bytes from the input without looking at its size, so
        // shorter input has to be refused here.
        if (!jhex(c, encrypt ? "pt" : "ct", input) || input.empty() || (mct && input.size() < 8))
          return encrypt ? stop("Missing plainText in test %d in test group %d\n", tcId, tgId)
                         : stop("Missing ciphertext in test %d in test group %d\n", tcId, tgId);
        uint8_t key[24];
        memcpy(key, k1.data(), 8);
        memcpy(key + 8, k2.data(), 8);
        memcpy(key + 16, k3.data(), 8);
        if (!mct) {
          std::vector<uint8_t> out(input.size());
          int32_t outLen = 0;
          if (int32_t s = tdeaCBC_crypt_buf(encrypt, key, iv.data(), out.data(), &outLen,
                                            static_cast<int32_t>(out.size()), input.data(),
                                            static_cast<int32_t>(input.size()))) {
            printf(encrypt ? "Error tdeaCBC_crypt_buf ENCRYPT\n" : "Error tdeaCBC_crypt_buf DECRYPT\n");
            return s;
          }
          return addHex(oc, encrypt ? "ct" : "pt", out);
        }
        cJSON *results = nullptr;
        if (int32_t s = addMctResults(oc, tgId, results)) return s;
        return tdea_mct_case(key, distinct, encrypt, input, iv.data(), results);
      });
}
}
