// Feeds arbitrary request files to the validation tests: the first byte picks the family,
// the rest is the file. Bad input must end in an error status, never a crash.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cryptomodule/qvcrypto.h"

namespace {

int32_t kasFfc(const char *i, const char *o) { return kas_dh_ssc_test(i, o, 1); }
int32_t kasFfcTag(const char *i, const char *o) { return kas_dh_test(i, o, 0); }
int32_t kasEcc(const char *i, const char *o) { return kas_ecdh_ssc_test(i, o, 0); }
int32_t kasEccTag(const char *i, const char *o) { return kas_ecdh_test(i, o, 0); }

// Families whose work per case is small; key generation and the long Monte Carlo loops stay out.
int32_t (*const kTests[])(const char *, const char *) = {
    sha_test,        hmac_test,    aes_gcm_gev_test, aes_ctr_test, ikev1_dsa_psk_test,
    ikev2_test,      drbg_ctr,     rsa_sigver_test,  ecdsa_sigver_test, ecdsa_pkv_test,
    kasFfc,          kasFfcTag,    kasEcc,           kasEccTag,    tdea_kat_mmt,
    aes_kat_mmt,     aes_ccm,      rng_vst,          drbg_ctr_health, rsa_sp1_test,
    rng_mct};

// The files each input goes through, in a private folder that goes again when the run ends.
struct Paths {
  std::string dir, in, out;
  Paths() {
    char tmpl[] = "/tmp/qvcrypto-fuzz-XXXXXX";
    if (mkdtemp(tmpl)) dir = tmpl;
    in = dir + "/in.json";
    out = dir + "/out.json";
  }
  ~Paths() {
    if (dir.empty()) return;
    unlink(in.c_str());
    unlink(out.c_str());
    rmdir(dir.c_str());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Paths p;
  static bool quiet = (qvcrypto_setLogSink([](const char *) {}), freopen("/dev/null", "w", stdout) != nullptr);
  (void)quiet;
  if (size < 1 || size > 4096 || p.dir.empty()) return 0;
  FILE *f = fopen(p.in.c_str(), "wb");
  if (!f) return 0;
  fwrite(data + 1, 1, size - 1, f);
  fclose(f);
  kTests[data[0] % (sizeof kTests / sizeof kTests[0])](p.in.c_str(), p.out.c_str());
  return 0;
}
