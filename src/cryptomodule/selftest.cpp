// Power-up self test of the crypto module: known-answer tests of every algorithm, then the
// pairwise-consistency tests, run once when the library is loaded. A force-fail file in the
// user's Documents folder can make one chosen test fail.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "cryptomodule/force_fail_keywords.h"
#include "cryptomodule/qvcrypto.h"
#include "kit/acvp/acvp_crypto.h"
#include "kit/acvp/fips186_rng.h"
#include "kit/acvp/module_status.h"
#include "kit/crypto/random.h"
#include "kit/platform/debug_console.h"

namespace kc = kova::acvp;
using kc::BigNum;
using kc::Bytes;

namespace {

#include "cryptomodule/selftest_vectors.inc"

// Keyword order matters: the first whose characters begin the line wins.
enum Test {
  // These values are also indexes into the keyword table and offsets in the failure status, and
  // the hash and HMAC groups are indexed by their distance from the first member. Keep those
  // groups contiguous and in the same order as their tables.
  kRng, kCrng, kSha1, kSha256, kSha384, kSha512, kHmacSha1, kHmacSha256, kHmacSha384,
  kHmacSha512, kAesEnc, kAesDec, kTdesEnc, kTdesDec, kEcdsa, kEcdsaPwc, kRsa, kRsaPwc, kDh,
  kEcdhP256, kEcdhP384, kRsaWrapper, kCtrDrbg, kCtrDrbgEntropy, kTestCount, kNone = -1
};
const auto &kKeywords = kova::cryptomodule::kForceFailKeywords;
// Compares just the number of entries. The order of the keywords has to match the enum by hand, or
// a line would force a different test than it names.
static_assert(std::size(kova::cryptomodule::kForceFailKeywords) == kTestCount, "one keyword per test");

// The one test to be made to fail, or kNone. It is set from the file and then read by the tests,
// so it must be loaded before a run begins.
int g_forced = kNone;

// Status of a failed test: distinct per test so a log names which one failed.
int32_t failStatus(int test) { return -17500 - test; }

Bytes B(const uint8_t *p, size_t n) { return Bytes(p, p + n); }
// Needs a real array: with a pointer, sizeof would give the pointer's size and the bytes would be
// cut short.
#define BV(a) B(a, sizeof a)

// Forcing corrupts what a test computes, so the comparison that guards it fails.
void corrupt(int test, Bytes &v) {
  // One flipped bit is enough to break an equality or signature check. An empty buffer is left
  // alone, since it has no first byte.
  if (g_forced == test && !v.empty()) v[0] ^= 0x01;
}

// Matches the longest keyword too, so a line naming a longer keyword is not taken as its
// shorter prefix (RSA_PWC before RSA, CTRDRBG_ENTROPY before CTRDRBG).
int keywordOf(const char *line) {
  int best = kNone;
  size_t bestLen = 0;
  for (int i = 0; i < kTestCount; ++i) {
    size_t n = strlen(kKeywords[i]);
    // Only the start of the line is compared, so text after the keyword does not prevent a match.
    // Lengths decide between candidates: a line RSA_PWC matches both RSA with 3 characters and
    // RSA_PWC with 7, and the second wins.
    if (strncmp(line, kKeywords[i], n) == 0 && n > bestLen) best = i, bestLen = n;
  }
  return best;
}

// Tries the environment's documents folder, then HOME, then the password database entry of the
// effective user. A variable that is set but empty counts as absent.
std::string documentsDir() {
  if (const char *d = getenv("XDG_DOCUMENTS_DIR"); d && *d) return d;
  const char *home = getenv("HOME");
  if (!home || !*home) {
    struct passwd *pw = getpwuid(geteuid());
    home = pw ? pw->pw_dir : nullptr;
  }
  return home ? std::string(home) + "/Documents" : std::string();
}

void setForceFailFromFile() {
  // Cleared first, so each early return below leaves no test forced, even if an earlier call had
  // set one.
  g_forced = kNone;
  std::string path = documentsDir() + "/qvcrypto.fft";
  // O_NOFOLLOW makes the open fail if the file itself is a symbolic link, and O_CLOEXEC keeps the
  // descriptor out of programs started by the host process.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    DEBUG_CONSOLE_printString(DEBUG_SELFTEST, "FIPS_SetForceFailFromFile: fopen failed. Error - ");
    DEBUG_CONSOLE_printNewLine(DEBUG_SELFTEST, strerror(err));
    fprintf(stderr, "FIPS_SetForceFailFromFile: %s\n", strerror(err));
    return;
  }
  // Only a file the user owns and nobody else may change can force a failure.
  struct stat st {};
  // The checks use the open descriptor rather than the path, so they describe the same file that
  // is read below even if the name is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH))) {
    DEBUG_CONSOLE_printNewLine(DEBUG_SELFTEST, "FIPS_SetForceFailFromFile: file not owned by the user or writable by others; ignored");
    close(fd);
    return;
  }
  char line[256] = {0};
  // One byte is held back for the terminator, so at most 255 bytes are read.
  ssize_t n = read(fd, line, sizeof line - 1);
  close(fd);
  if (n <= 0) {
    DEBUG_CONSOLE_printNewLine(DEBUG_SELFTEST, "Invalid FF value");
    return;
  }
  line[n] = '\0';
  // Cuts at the first line end, so that only the first line of the file is considered.
  line[strcspn(line, "\r\n")] = '\0';
  g_forced = keywordOf(line);
  if (g_forced == kNone) DEBUG_CONSOLE_printNewLine(DEBUG_SELFTEST, "Invalid FF value");
}

// The length is settled first, because constEq reads n bytes from both sides.
bool same(const Bytes &a, const uint8_t *b, size_t n) {
  return a.size() == n && kc::constEq(a.data(), b, n);
}

// Runs one test by its enum value and returns zero or that test's own failure status. Most cases
// compute a result, let corrupt() alter it if this test is forced, and then compare, so a forced
// failure passes through the same comparison as a real one.
int32_t runTest(int t) {
  static const uint8_t kAbc[] = {'a', 'b', 'c'};
  static const uint8_t kHmacKey[20] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                                       0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};
  static const uint8_t kHiThere[] = {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};
  Bytes out;
  switch (t) {
    case kRng: {
      kc::Fips186Rng rng(20, kKat_rng_xkey, kKat_rng_xseed, sizeof kKat_rng_xseed);
      uint8_t o[40];
      if (rng.generate(o, sizeof o)) return failStatus(t);
      out = BV(o);
      corrupt(t, out);
      return same(out, kKat_rng_out, sizeof kKat_rng_out) ? 0 : failStatus(t);
    }
    case kCrng:
    case kCtrDrbgEntropy: {
      // continuous test: two successive draws from the source must differ
      uint8_t a[32], b[32];
      if (kc::randomBytes(a, sizeof a) || kc::randomBytes(b, sizeof b)) return failStatus(t);
      Bytes second = BV(b);
      // Here equality is the failure, so flipping a bit would not force it. The first draw is
      // copied over the second instead.
      if (g_forced == t) second = BV(a);
      return same(second, a, sizeof a) ? failStatus(t) : 0;
    }
    case kSha1: case kSha256: case kSha384: case kSha512: {
      static const struct {
        kc::Hash h;
        const uint8_t *want;
        size_t n;
      } kSha[] = {{kc::Hash::Sha1, kKat_sha1, sizeof kKat_sha1}, {kc::Hash::Sha256, kKat_sha256, sizeof kKat_sha256},
                  {kc::Hash::Sha384, kKat_sha384, sizeof kKat_sha384}, {kc::Hash::Sha512, kKat_sha512, sizeof kKat_sha512}};
      // The offset from the first hash picks the row: kSha384 - kSha1 is 2, the SHA-384 entry.
      auto &e = kSha[t - kSha1];
      if (kc::digest(e.h, kAbc, sizeof kAbc, out)) return failStatus(t);
      corrupt(t, out);
      return same(out, e.want, e.n) ? 0 : failStatus(t);
    }
    case kHmacSha1: case kHmacSha256: case kHmacSha384: case kHmacSha512: {
      static const struct {
        kc::Hash h;
        const uint8_t *want;
        size_t n;
      } kMac[] = {{kc::Hash::Sha1, kKat_hmac_sha1, sizeof kKat_hmac_sha1},
                  {kc::Hash::Sha256, kKat_hmac_sha256, sizeof kKat_hmac_sha256},
                  {kc::Hash::Sha384, kKat_hmac_sha384, sizeof kKat_hmac_sha384},
                  {kc::Hash::Sha512, kKat_hmac_sha512, sizeof kKat_hmac_sha512}};
      auto &e = kMac[t - kHmacSha1];
      if (kc::hmac(e.h, kHmacKey, sizeof kHmacKey, kHiThere, sizeof kHiThere, out)) return failStatus(t);
      corrupt(t, out);
      return same(out, e.want, e.n) ? 0 : failStatus(t);
    }
    case kAesEnc: case kAesDec: {
      static const uint8_t kPt[16] = {'K', 'o', 'v', 'a', 'S', 'e', 'l', 'f', 'T', 'e', 's', 't', 'B', 'l', 'k', '!'};
      uint8_t key[16], iv[16] = {0};
      for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
      bool enc = t == kAesEnc;
      // The buffer is transformed in place, so it starts as the plaintext or the stored ciphertext
      // depending on direction, and each direction is checked against the other's starting value.
      // With one block and a zero IV, chaining has no effect on the result.
      out = enc ? BV(kPt) : BV(kKat_aes_ct);
      if (kc::aesCbc(enc, key, 16, iv, out.data(), out.size())) return failStatus(t);
      corrupt(t, out);
      return enc ? (same(out, kKat_aes_ct, 16) ? 0 : failStatus(t)) : (same(out, kPt, 16) ? 0 : failStatus(t));
    }
    case kTdesEnc: case kTdesDec: {
      static const uint8_t kPt[8] = {'K', 'o', 'v', 'a', 'T', 'D', 'E', 'S'};
      static const uint8_t kKey[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x23, 0x45, 0x67, 0x89,
                                       0xab, 0xcd, 0xef, 0x01, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23};
      uint8_t iv[8] = {0};
      bool enc = t == kTdesEnc;
      out = enc ? BV(kPt) : BV(kKat_tdes_ct);
      if (kc::tdesCbc(enc, kKey, iv, out.data(), out.size())) return failStatus(t);
      corrupt(t, out);
      return enc ? (same(out, kKat_tdes_ct, 8) ? 0 : failStatus(t)) : (same(out, kPt, 8) ? 0 : failStatus(t));
    }
    case kEcdsa: case kEcdsaPwc: {
      Bytes dg, r = BV(kKat_ecdsa_r), s = BV(kKat_ecdsa_s);
      if (kc::digest(kc::Hash::Sha256, kAbc, sizeof kAbc, dg)) return failStatus(t);
      kc::EcKey key{BV(kKat_ecdsa_d), BV(kKat_ecdsa_qx), BV(kKat_ecdsa_qy)};
      // The plain test verifies the stored r and s. The pairwise test replaces them with a fresh
      // signature first, so it exercises signing and verifying with the same key pair.
      if (t == kEcdsaPwc && kc::ecdsaSign(kc::Curve::P256, key, dg, r, s)) return failStatus(t);
      corrupt(t, r);
      return kc::ecdsaVerify(kc::Curve::P256, key.qx, key.qy, dg, r, s) == 0 ? 0 : failStatus(t);
    }
    case kRsa: case kRsaPwc: case kRsaWrapper: {
      kc::RsaKey key;
      key.n = BigNum(BV(kKat_rsa_n)), key.e = BigNum(BV(kKat_rsa_e)), key.d = BigNum(BV(kKat_rsa_d));
      key.p = BigNum(BV(kKat_rsa_p)), key.q = BigNum(BV(kKat_rsa_q)), key.dP = BigNum(BV(kKat_rsa_dp));
      key.dQ = BigNum(BV(kKat_rsa_dq)), key.qInv = BigNum(BV(kKat_rsa_qinv));
      // This case returns before any hashing or signing. It uses n, e and d only, and so does not
      // exercise the CRT values loaded above.
      if (t == kRsaWrapper) {
        // key transport round: m^e mod n, then back with d
        BigNum m(Bytes(kAbc, kAbc + 3));
        Bytes back = kc::modExp(kc::modExp(m, key.e, key.n), key.d, key.n).bytes();
        corrupt(t, back);
        return back == Bytes(kAbc, kAbc + 3) ? 0 : failStatus(t);
      }
      Bytes dg, sig, rec;
      if (kc::digest(kc::Hash::Sha256, kAbc, sizeof kAbc, dg)) return failStatus(t);
      Bytes data = kc::digestInfoPrefix(kc::Hash::Sha256);
      data.insert(data.end(), dg.begin(), dg.end());
      if (kc::rsaSignRaw(key, data, sig)) return failStatus(t);
      corrupt(t, sig);
      // The same signature serves two checks. The known-answer test compares it with the stored
      // bytes, which works because this signature has no random part; the pairwise test recovers
      // the block with the public key instead.
      if (t == kRsa) return same(sig, kKat_rsa_sig, sizeof kKat_rsa_sig) ? 0 : failStatus(t);
      return kc::rsaRecover(key.n, key.e, sig, rec) == 0 && rec == data ? 0 : failStatus(t);
    }
    case kDh: {
      kc::DsaDomain dom = kc::rfc5114Group23();
      if (kc::ffcZ(dom.p, BigNum(BV(kKat_dh_x)), BigNum(BV(kKat_dh_peer)), out)) return failStatus(t);
      corrupt(t, out);
      return same(out, kKat_dh_z, sizeof kKat_dh_z) ? 0 : failStatus(t);
    }
    case kEcdhP256:
      if (kc::ecdhZ(kc::Curve::P256, BV(kKat_ecdh_p256_d), BV(kKat_ecdh_p256_qx), BV(kKat_ecdh_p256_qy), out))
        return failStatus(t);
      corrupt(t, out);
      return same(out, kKat_ecdh_p256_z, sizeof kKat_ecdh_p256_z) ? 0 : failStatus(t);
    case kEcdhP384:
      if (kc::ecdhZ(kc::Curve::P384, BV(kKat_ecdh_p384_d), BV(kKat_ecdh_p384_qx), BV(kKat_ecdh_p384_qy), out))
        return failStatus(t);
      corrupt(t, out);
      return same(out, kKat_ecdh_p384_z, sizeof kKat_ecdh_p384_z) ? 0 : failStatus(t);
    case kCtrDrbg: {
      // the kit's CTR_DRBG (AES-128, no derivation function)
      randomContext *drbg = nullptr;
      uint8_t o[16];
      // The && chain stops at the first call that fails. Both generate calls write to the same
      // buffer, so the stored answer is compared with the second output, after the state has been
      // advanced once.
      bool ok = NIST_CTRDRBG_newContext(&drbg, kKat_drbg_entropy, sizeof kKat_drbg_entropy, 16, 16, nullptr, 0,
                                        nullptr) == 0 &&
                NIST_CTRDRBG_reseed(drbg, kKat_drbg_entropy2, sizeof kKat_drbg_entropy2, kKat_drbg_add,
                                    sizeof kKat_drbg_add, nullptr) == 0 &&
                NIST_CTRDRBG_generate(drbg, kKat_drbg_add, sizeof kKat_drbg_add, o, 128, nullptr) == 0 &&
                NIST_CTRDRBG_generate(drbg, kKat_drbg_add, sizeof kKat_drbg_add, o, 128, nullptr) == 0;
      // The context is released before the result is examined, so failed runs free it as well.
      if (drbg) NIST_CTRDRBG_deleteContext(&drbg);
      if (!ok) return failStatus(t);
      out = BV(o);
      corrupt(t, out);
      return same(out, kKat_drbg_out, sizeof kKat_drbg_out) ? 0 : failStatus(t);
    }
    default:
      // A value without a case fails rather than passes, so a test added to the enum and the order
      // list but not implemented here stops the power-up run.
      return failStatus(t);
  }
}

// Known-answer tests first, then the pairwise-consistency tests of the key-pair algorithms.
const int kOrder[] = {kRng, kCrng, kCtrDrbgEntropy, kCtrDrbg, kSha1, kSha256, kSha384, kSha512,
                      kHmacSha1, kHmacSha256, kHmacSha384, kHmacSha512, kAesEnc, kAesDec, kTdesEnc,
                      kTdesDec, kEcdsa, kRsa, kRsaWrapper, kDh, kEcdhP256, kEcdhP384, kEcdsaPwc, kRsaPwc};

int32_t powerupSelfTest() {
  // Tests run with the status cleared; the gate opens for good only if all pass.
  acvp_setModuleStatus(0);
  // Holds the outcome of the latest test. The loop stops at the first failure, so that test's code
  // is what gets stored and returned.
  int32_t status = 0;
  for (int t : kOrder) {
    status = runTest(t);
    if (status) {
      DEBUG_CONSOLE_printError(DEBUG_SELFTEST, "FIPS_powerupSelfTest: self test failed", status);
      break;
    }
  }
  // Stored on both outcomes: zero after a full pass, otherwise the failure code, which stays as
  // the module status until another run replaces it.
  acvp_setModuleStatus(status);
  if (status == 0) DEBUG_CONSOLE_printNewLine(DEBUG_SELFTEST, "FIPS_powerupSelfTest: all self tests passed");
  return status;
}

}  // namespace

extern "C" {

int32_t qvcrypto_selfTestStatus(void) { return acvp_moduleStatus(); }

void FIPS_SetForceFailFromFile(void) { setForceFailFromFile(); }

// Runs with whatever forced test is already loaded; it does not read the file again.
int32_t FIPS_powerupSelfTest(void) { return powerupSelfTest(); }

// Reads the file again before testing, so a keyword added or removed since the library was loaded
// takes effect in this run.
int32_t qvcrypto_runSelfTest(void) {
  FIPS_SetForceFailFromFile();
  return FIPS_powerupSelfTest();
}

// Returns an empty string, not null, when nothing is forced. Otherwise the pointer refers to the
// keyword table, so the caller must not free it.
const char *qvcrypto_forcedTest(void) { return g_forced == kNone ? "" : kKeywords[g_forced]; }

// Runs when the dynamic loader maps the library, before any export can be called.
__attribute__((constructor)) static void qvcryptoDEP(void) {
  // Precedes the two calls below because both write to the debug console.
  qvcrypto_installConsoleHooks();
  FIPS_SetForceFailFromFile();  // first, so a forced failure takes effect in this run
  FIPS_powerupSelfTest();       // records its outcome as the module status
}
}
