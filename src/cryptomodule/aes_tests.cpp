// AES family: CBC known-answer/multi-block text files, ACVP CBC (with Monte Carlo), CTR and
// GCM, and CCM text files.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cryptomodule/cbc_family.h"
#include "cryptomodule/fipstest_helper.h"
#include "cryptomodule/harness.h"
#include "cryptomodule/qvcrypto.h"

using namespace kova::cryptomodule;
namespace kc = kova::acvp;

extern "C" {

// Binds the key to a pass that takes only direction, IV and data, the form cbcCheckedPass works
// with. The key length is not checked here but handed on to aesCbc as it is.
int32_t aesCBC_crypt_buf(int encrypt, const uint8_t *key, int32_t keyLen, uint8_t *iv,
                         uint8_t *out, int32_t *outLen, int32_t outCap, const uint8_t *in,
                         int32_t inLen) {
  if (!key) return kc::kErrCheck;
  const size_t kl = static_cast<size_t>(keyLen);
  const CbcPass pass = [&](bool enc, uint8_t *v, uint8_t *data, size_t len) {
    return kc::aesCbc(enc, key, kl, v, data, len);
  };
  return cbcCheckedPass(pass, 16, encrypt != 0, iv, out, outLen, outCap, in, inLen);
}

// Derives the key of the next Monte Carlo iteration by XORing the old key with the last keyLen
// bytes of prev followed by last, the two final 16-byte outputs. A 16-byte key uses last alone.
// Any other length than 16, 24 or 32 leaves the key as it was.
void aes_mct_next_key(uint8_t *key, int32_t keyLen, const uint8_t *prev, const uint8_t *last) {
  switch (keyLen) {
    case 16:
      for (int i = 0; i < 16; ++i) key[i] ^= last[i];
      break;
    case 24:
      // 24 key bytes need 8 bytes more than last holds: prev[8..15] goes into key[0..7], and
      // last[0..15] into key[8..23].
      for (int i = 0; i < 8; ++i) key[i] ^= prev[8 + i];
      for (int i = 0; i < 16; ++i) key[8 + i] ^= last[i];
      break;
    case 32:
      for (int i = 0; i < 16; ++i) key[i] ^= prev[i];
      for (int i = 0; i < 16; ++i) key[16 + i] ^= last[i];
      break;
    default:
      break;
  }
}

// Supplies the AES parts of a CBC request file as three callbacks that share key: keyLine fills
// it, crypt uses it and newCase empties it, so that no case runs with the key of the one before.
// The callbacks hold references to locals, which is sound because runCbcRequestFile is done with
// them before this function returns.
int32_t aes_kat_mmt(const char *inPath, const char *outPath) {
  TextFiles f;
  // A harness error from opening the files is reported as kErrCheck; other codes pass through
  // unchanged.
  if (int32_t s = f.open(inPath, outPath)) return s == kHarnessError ? kc::kErrCheck : s;
  Bytes key;
  CbcRequestFile file;
  file.blockLen = 16;
  file.keyLine = [&](const char *line, FILE *out, int32_t &) {
    // False tells the reader that this is not a key line; a key line is copied to the output and
    // answered with true.
    if (!startsWith(line, "KEY")) return false;
    key = hexPrefix(valueAfter(line, "KEY"));
    fputs(line, out);
    return true;
  };
  file.newCase = [&] { key.clear(); };
  file.crypt = [&](bool encrypt, uint8_t *iv, uint8_t *out, int32_t *outLen, int32_t outCap,
                   const uint8_t *in, int32_t inLen) {
    return aesCBC_crypt_buf(encrypt, key.data(), static_cast<int32_t>(key.size()), iv, out, outLen,
                            outCap, in, inLen);
  };
  return runCbcRequestFile(f.in, f.out, file);
}

namespace {
// Reads the three inputs that the CBC and CTR cases share. The payload is "pt" when encrypting and
// "ct" when decrypting. Lengths are not checked, so callers must test the IV size before they copy
// 16 bytes from it.
int32_t readKeyIvInput(cJSON *c, bool encrypt, int tcId, int tgId, Bytes &key, Bytes &iv,
                       Bytes &input) {
  if (!jhex(c, "iv", iv)) return stop("Missing iv in test case %d in test group %d\n", tcId, tgId);
  if (!jhex(c, "key", key)) return stop("Missing key in test %d in test group %d\n", tcId, tgId);
  if (!jhex(c, encrypt ? "pt" : "ct", input))
    return encrypt ? stop("Missing plainText in test %d in test group %d\n", tcId, tgId)
                   : stop("Missing ciphertext in test %d in test group %d\n", tcId, tgId);
  return 0;
}
}  // namespace

// The group callback fills sg and the case callback reads it, so a case depends on its group
// having been read first. Type 0 is a single pass over the whole input; the other types run the
// Monte Carlo chain of 100 iterations with 1000 steps each, where every iteration starts from the
// results of the one before.
int32_t aes_cbc_mct_test(const char *inPath, const char *outPath) {
  SymGroup sg;
  FrameLayout layout;
  return runAcvp(
      inPath, outPath, layout, nullptr,
      [&](cJSON *g, cJSON *, int) { return readSymGroup(g, sg, false, "keyLen"); },
      [&](cJSON *c, cJSON *oc, int tcId, int tgId) -> int32_t {
        Bytes key, ivb, input;
        if (int32_t s = readKeyIvInput(c, sg.encrypt, tcId, tgId, key, ivb, input)) return s;
        if (ivb.size() != 16) return stop("Missing iv in test case %d in test group %d\n", tcId, tgId);
        uint8_t iv[16];
        memcpy(iv, ivb.data(), 16);
        if (sg.type == 0) {
          // The buffer has one block more than the input; outLen then says how much of it is
          // output, and the rest is cut off.
          std::vector<uint8_t> out(input.size() + 16);
          int32_t outLen = 0;
          if (int32_t s = aesCBC_crypt_buf(sg.encrypt, key.data(), static_cast<int32_t>(key.size()),
                                           iv, out.data(), &outLen, static_cast<int32_t>(out.size()),
                                           input.data(), static_cast<int32_t>(input.size())))
            return s;
          out.resize(static_cast<size_t>(outLen));
          return addHex(oc, sg.encrypt ? "ct" : "pt", out);
        }
        // The chain copies exactly 16 bytes out of input, so any other size has to stop here.
        if (input.size() != 16) return stop("Monte Carlo input must be one block\n");
        cJSON *results = nullptr;
        if (int32_t s = addMctResults(oc, tgId, results)) return s;
        // Key and IV are recorded at the top of each iteration, before the steps below change
        // them, so an entry shows its own starting values and its final output.
        for (int i = 0; i < 100; ++i) {
          cJSON *obj = nullptr;
          if (int32_t s = addMctIteration(results, obj)) return s;
          if (int32_t s = addHex(obj, "key", key)) return s;
          if (int32_t s = addHex(obj, "iv", Bytes(iv, iv + 16))) return s;
          if (sg.encrypt)
            if (int32_t s = addHex(obj, "pt", input)) return s;
          Bytes startInput = input;
          uint8_t prev[16], last[16], in[16];
          // The IV counts as the output before step 0, which is why it becomes the input of step
          // 1.
          memcpy(prev, iv, 16);
          memcpy(in, input.data(), 16);
          // The key changes after each iteration, so the cipher has to be set up again each time,
          // but it serves all 1000 steps.
          kc::CbcCipher cipher(key.data(), key.size(), 16);
          for (int j = 0; j < 1000; ++j) {
            uint8_t outb[16];
            if (int32_t s = cbcCheckedStep(cipher, 16, sg.encrypt, iv, in, outb)) return s;
            // next input: the IV after the first step, else the output of the step before
            memcpy(in, prev, 16);
            // Must follow the copy into in, which needs the older output. Step 0 leaves in = IV
            // and prev = output 0; step 1 leaves in = output 0 and prev = output 1; step 999
            // leaves in = output 998 and prev = output 999.
            memcpy(prev, outb, 16);
            memcpy(last, outb, 16);
          }
          // prev holds output 999 (== last); in holds output 998
          if (int32_t s = addHex(obj, sg.encrypt ? "ct" : "pt", Bytes(last, last + 16))) return s;
          // When decrypting, the input is written after the output, so both directions list key,
          // iv, pt, ct in that order.
          if (!sg.encrypt)
            if (int32_t s = addHex(obj, "ct", startInput)) return s;
          // Takes outputs 998 and 999 in this order; swapped, they would give a wrong key for each
          // key length.
          aes_mct_next_key(key.data(), static_cast<int32_t>(key.size()), in, last);
          // The next iteration starts with output 999 as its IV and output 998 as its input.
          memcpy(iv, last, 16);
          input.assign(in, in + 16);
        }
        return 0;
      });
}

// Handles each case as one pass over the whole input and proves it by a second pass. Counter mode
// XORs the data with a key stream, so the same call encrypts and decrypts, and running it again
// from the same counter must bring the input back. Only a result that passes this check is
// written.
int32_t aes_ctr_test(const char *inPath, const char *outPath) {
  SymGroup sg;
  FrameLayout layout;
  return runAcvp(
      inPath, outPath, layout, nullptr,
      [&](cJSON *g, cJSON *, int) { return readSymGroup(g, sg, true, "keyLen"); },
      [&](cJSON *c, cJSON *oc, int tcId, int tgId) -> int32_t {
        Bytes key, iv, input;
        if (int32_t s = readKeyIvInput(c, sg.encrypt, tcId, tgId, key, iv, input)) return s;
        if (iv.size() != 16) return stop("Missing iv in test case %d in test group %d\n", tcId, tgId);
        Bytes out = input;
        uint8_t ctr[16];
        memcpy(ctr, iv.data(), 16);
        if (int32_t s = kc::aesCtr(key.data(), key.size(), ctr, out.data(), out.size())) {
          if (sg.encrypt) printf("ctr failed");
          return s;
        }
        Bytes back = out;
        // Loads the start counter again, so that the second pass uses the same key stream whatever
        // the first one left in ctr.
        memcpy(ctr, iv.data(), 16);
        if (int32_t s = kc::aesCtr(key.data(), key.size(), ctr, back.data(), back.size())) return s;
        if (back != input) return kc::kErrCheck;
        return addHex(oc, sg.encrypt ? "ct" : "pt", out);
      });
}

// The group callback checks the parameters and leaves direction, IV source, tag length and IV
// length in the locals above it, where the case callback picks them up. Encryption cases answer
// with iv, ct and a tag cut to the group's length; decryption cases answer with the plaintext or
// testPassed false, and the iv.
int32_t aes_gcm_gev_test(const char *inPath, const char *outPath) {
  bool encrypt = false, internalIv = false;
  int tagLen = 0, ivLenBits = 0;
  FrameLayout layout;
  layout.revisionMissing = "Revision identifier missing in JSON\n";
  return runAcvp(
      inPath, outPath, layout, nullptr,
      [&](cJSON *g, cJSON *, int) -> int32_t {
        const char *tt = jstr(g, "testType");
        if (!tt) return stop("Missing `testType' in input JSON\n");
        const char *dir = jstr(g, "direction");
        if (!dir) return stop("Missing `direction' in input JSON\n");
        int v = 0;
        // keyLen, payloadLen and aadLen only have to be present: v is overwritten each time, and
        // the real sizes come from the hex values of each case.
        if (!jint(g, "keyLen", v)) return stop("Missing `keyLen' in input JSON\n");
        if (!jint(g, "ivLen", ivLenBits)) return stop("Missing `ivLen' in input JSON\n");
        if (!jint(g, "payloadLen", v)) return stop("Missing `payloadLen' in input JSON\n");
        if (!jint(g, "aadLen", v)) return stop("Missing `aadLen' in input JSON\n");
        if (!jint(g, "tagLen", tagLen)) return stop("Missing `tagLen' in input JSON\n");
        if (strncmp(tt, "AFT", 3) != 0) return stop("Unsupported testType `%s'\n", tt);
        encrypt = strncmp(dir, "encrypt", 7) == 0;
        // The tag is cut in whole bytes from a 16-byte buffer, so 96 bits is accepted and gives 12
        // bytes, while 100 is refused.
        if (tagLen <= 0 || tagLen > 128 || tagLen % 8) return stop("Unsupported tagLen %d\n", tagLen);
        // "external": the case gives the IV; "internal": the module makes it and returns it.
        const char *gen = jstr(g, "ivGen");
        // The flag outlives the group, so without this reset a decryption group after an
        // internal-IV group would make up IVs instead of reading them.
        internalIv = false;
        if (encrypt) {
          if (!gen) return stop("Missing `ivGen' in input JSON\n");
          if (strncmp(gen, "internal", 8) == 0) {
            const char *mode = jstr(g, "ivGenMode");
            if (!mode) return stop("Missing `ivGenMode' in input JSON\n");
            if (strncmp(mode, "8.2.2", 5) != 0) return stop("Unsupported ivGenMode `%s'\n", mode);
            // The IV length is checked just for IVs made here, where it sets the buffer size: 96
            // bits gives 12 bytes.
            if (ivLenBits <= 0 || ivLenBits % 8 || ivLenBits > 1024) return stop("Unsupported ivLen %d\n", ivLenBits);
            internalIv = true;
          } else if (strncmp(gen, "external", 8) != 0) {
            return stop("Unsupported ivGen `%s'\n", gen);
          }
        }
        return 0;
      },
      [&](cJSON *c, cJSON *oc, int tcId, int tgId) -> int32_t {
        Bytes key, iv, aad, data, tag;
        if (!jhex(c, "key", key)) return stop("Missing key in test %d in test group %d\n", tcId, tgId);
        if (internalIv) {
          iv.assign(static_cast<size_t>(ivLenBits / 8), 0);
          if (int32_t s = kc::randomBytes(iv.data(), iv.size())) return s;
        } else if (!jhex(c, "iv", iv)) {
          return stop("Missing iv in test case %d in test group %d\n", tcId, tgId);
        }
        if (!jhex(c, "aad", aad)) return stop("Missing aad in test case %d in test group %d\n", tcId, tgId);
        if (encrypt) {
          if (!jhex(c, "pt", data)) return stop("Missing plainText in test %d in test group %d\n", tcId, tgId);
        } else {
          if (!jhex(c, "ct", data)) return stop("Missing ciphertext in test %d in test group %d\n", tcId, tgId);
          // The comparison below reads as many bytes from full as the tag has, so more than 16
          // would run past its end, and an empty tag would compare nothing.
          if (!jhex(c, "tag", tag) || tag.empty() || tag.size() > 16)
            return stop("Missing tag in test case %d in test group %d\n", tcId, tgId);
        }
        uint8_t full[16];
        // Works on data in place and puts the computed 16-byte tag in full, for decryption too,
        // where comparing it is left to the code below.
        if (int32_t s = kc::aesGcm(encrypt, key, iv, aad, data, full)) return s;
        if (encrypt) {
          if (int32_t s = addHex(oc, "iv", iv)) return s;
          if (int32_t s = addHex(oc, "ct", data)) return s;
          return addHex(oc, "tag", Bytes(full, full + tagLen / 8));
        }
        // A tag that does not match is a regular answer and not an error: the case reports
        // testPassed false, withholds the decrypted data, and the run goes on.
        if (kc::constEq(full, tag.data(), tag.size())) {
          if (int32_t s = addHex(oc, "pt", data)) return s;
        } else if (int32_t s = addBool(oc, "testPassed", false)) {
          return s;
        }
        return addHex(oc, "iv", iv);
      });
}

// Works through a text file of name = value entries, keeping lengths, key, nonce and associated
// data until a later line replaces them. A Payload line starts an encryption and a CT line a
// decryption, so the other values of a case must stand before it. Which of the two applies depends
// on dvpt. Values that contradict the stated lengths end the run with kHarnessError.
int32_t aes_ccm(const char *inPath, const char *outPath) {
  TextFiles f;
  if (int32_t s = f.open(inPath, outPath)) return s;
  // -1 means not given yet: a nonce can never have that size, and the other branches refuse a
  // negative length they depend on.
  long Plen = -1, Nlen = -1, Tlen = -1, Alen = -1;
  Bytes key, nonce, adata;
  bool dvpt = false;
  std::vector<char> buf(200048);
  while (fgets(buf.data(), static_cast<int>(buf.size()), f.in)) {
    // Each line is copied out before it is handled, so a result appears right below the line that
    // caused it.
    fputs(buf.data(), f.out);
    std::string rest(buf.data());
    // Takes one entry per turn, since a bracketed line can hold several. "[Alen = 0, Plen = 8]"
    // gives Alen with " 0" and leaves " Plen = 8" in rest; the next turn reads Plen, and rest is
    // then empty.
    while (!rest.empty()) {
      size_t eq = rest.find('=');
      if (eq == std::string::npos) break;
      std::string name = rest.substr(0, eq), value = rest.substr(eq + 1), more;
      auto trim = [](std::string &s) {
        size_t a = s.find_first_not_of(" \t\r\n");
        size_t b = s.find_last_not_of(" \t\r\n");
        s = a == std::string::npos ? "" : s.substr(a, b - a + 1);
      };
      trim(name);
      if (!name.empty() && name[0] == '[') name.erase(0, 1);
      trim(name);
      size_t br = value.find(']');
      if (br != std::string::npos) value.erase(br);
      size_t comma = value.find(',');
      if (comma != std::string::npos) {
        more = value.substr(comma + 1);
        value.erase(comma);
        // A comma in a value marks the file as a decryption file from here to its end: CT lines
        // are then processed and Payload lines are merely copied.
        dvpt = true;
      }
      trim(value);
      rest = more;
      // lengths beyond any line this reader takes are refused, which also keeps sums in range
      auto num = [&](long &dst) {
        // Text without digits reads as 0 and is accepted; a negative number is refused.
        dst = strtol(value.c_str(), nullptr, 10);
        return dst >= 0 && dst <= 1000000;
      };
      bool lenOk = true;
      if (name == "Plen") lenOk = num(Plen);
      else if (name == "Nlen") lenOk = num(Nlen);
      else if (name == "Tlen") lenOk = num(Tlen);
      else if (name == "Alen") lenOk = num(Alen);
      if (!lenOk) {
        fprintf(stderr, "Inconsistent %s value\n", name.c_str());
        return kHarnessError;
      }
      if (name == "Key") {
        key = hexPrefix(value.c_str());
        if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
          fprintf(stderr, "Inconsistent Key length\n");
          return kHarnessError;
        }
      } else if (name == "Nonce") {
        nonce = hexPrefix(value.c_str());
        if (static_cast<long>(nonce.size()) != Nlen) {
          fprintf(stderr, "Inconsistent nonce length\n");
          return kHarnessError;
        }
      } else if (name == "Adata") {
        adata = hexPrefix(value.c_str());
        // With Alen = 0 the line may still carry a filler byte: "00" is read as one byte, passes
        // this test and is cut to none by the resize below.
        if (Alen < 0 || (Alen != 0 && static_cast<long>(adata.size()) != Alen)) {
          fprintf(stderr, "Inconsistent Adata length\n");
          return kHarnessError;
        }
        adata.resize(static_cast<size_t>(Alen));
      } else if (name == "Payload" && !dvpt) {
        Bytes p = hexPrefix(value.c_str());
        // Plen = 0 allows a filler byte in the same way. Tlen has to be known as well, because it
        // sets the size of the tag to make.
        if (Plen < 0 || Tlen < 0 || (Plen != 0 && static_cast<long>(p.size()) != Plen)) {
          fprintf(stderr, "Inconsistent Payload length\n");
          return kHarnessError;
        }
        p.resize(static_cast<size_t>(Plen));
        Bytes tag;
        if (kc::aesCcmEncrypt(static_cast<size_t>(Tlen), key, nonce, adata, p, tag) != 0) {
          fputs("Result = Fail\r\n", f.out);
          return 0;
        }
        fputs("Result = Pass\r\n", f.out);
        // The tag goes directly behind the ciphertext, so Plen = 24 and Tlen = 16 print a CT of 40
        // bytes.
        p.insert(p.end(), tag.begin(), tag.end());
        OutputValue("CT", p.data(), static_cast<int>(p.size()), f.out, 0);
      } else if (name == "CT" && dvpt) {
        Bytes ct = hexPrefix(value.c_str());
        // The exact size makes the split below stay inside ct: Plen = 24 and Tlen = 16 need 40
        // bytes, the first 24 being data and the last 16 the tag.
        if (Plen < 0 || Tlen < 0 || static_cast<long>(ct.size()) != Plen + Tlen) {
          fprintf(stderr, "Inconsistent CT length\n");
          return kHarnessError;
        }
        Bytes data(ct.begin(), ct.begin() + Plen), tag(ct.begin() + Plen, ct.end());
        // A failed decryption is a possible outcome of a case, so it is written as the result and
        // reading goes on.
        if (kc::aesCcmDecrypt(static_cast<size_t>(Tlen), key, nonce, adata, data, tag) != 0) {
          fputs("Result = Fail\r\n", f.out);
        } else {
          fputs("Result = Pass\r\n", f.out);
          OutputValue("Payload", data.data(), static_cast<int>(data.size()), f.out, 0);
        }
      }
    }
  }
  return 0;
}
}
