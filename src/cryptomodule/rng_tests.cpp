// Random-generator tests: FIPS 186-2 generator text files, ACVP ctrDRBG, CTR_DRBG text
// health files. The Dual_EC generator is not offered.
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cryptomodule/harness.h"
#include "cryptomodule/qvcrypto.h"
#include "kit/acvp/fips186_rng.h"
#include "kit/crypto/random.h"

using namespace kova::cryptomodule;
namespace kc = kova::acvp;

namespace {

// These two codes are returned by KitDrbg's own length checks, before the kit is called, and
// drbgErrorName turns them into the names the health output prints.
constexpr int32_t kErrBadPersoLen = -17212;
constexpr int32_t kErrBadEntropyLen = -17210;
// The most one CTR_DRBG request returns (SP 800-90A, table 3).
constexpr long kMaxReturnedBits = 1L << 19;

// The kit's CTR_DRBG for one case: without derivation function (AES or TDEA), or with it (AES).
class KitDrbg {
 public:
  // Sizes are in bytes. No context exists until instantiate is called, so construction cannot
  // fail.
  KitDrbg(size_t keyLen, size_t blockLen, bool df = false) : keyLen_(keyLen), blockLen_(blockLen), df_(df) {}
  // The object owns its context. One made with the derivation function is released through the
  // NIST_HASHDRBG call, a plain one through the NIST_CTRDRBG call, the same split that reseed and
  // generate use.
  ~KitDrbg() {
    if (ctx_) df_ ? NIST_HASHDRBG_deleteContext(&ctx_) : NIST_CTRDRBG_deleteContext(&ctx_);
  }
  // Without a derivation function the entropy fills key and counter block directly, so its length
  // must be their sum: 16 + 16 = 32 bytes for AES-128, 21 + 8 = 29 for 3KeyTDEA.
  size_t seedLen() const { return keyLen_ + blockLen_; }
  // Must come first, and once per object, since reseed and generate need the context it makes. The
  // nonce is used only with the derivation function; the plain path ignores it.
  int32_t instantiate(const Bytes &entropy, const Bytes &perso, const Bytes &nonce = {}) {
    // A non-zero status from the gate is returned as it is and no context is made.
    if (int32_t s = kc::gate()) return s;
    if (df_)
      return NIST_CTRDRBG_newDFContext(&ctx_, static_cast<ubyte4>(keyLen_), data(entropy),
                                       static_cast<ubyte4>(entropy.size()), data(nonce),
                                       static_cast<ubyte4>(nonce.size()), data(perso), static_cast<ubyte4>(perso.size()));
    // Entropy must match the seed length exactly, while the personalization string may be shorter
    // or empty but not longer. For AES-256 that means 48 bytes of entropy and 0 to 48 of
    // personalization.
    if (entropy.size() != seedLen()) return kErrBadEntropyLen;
    if (perso.size() > seedLen()) return kErrBadPersoLen;
    return NIST_CTRDRBG_newContext(&ctx_, entropy.data(), static_cast<ubyte4>(entropy.size()),
                                   static_cast<ubyte4>(keyLen_), static_cast<ubyte4>(blockLen_), data(perso),
                                   static_cast<ubyte4>(perso.size()), nullptr);
  }
  int32_t reseed(const Bytes &entropy, const Bytes &add) {
    // With no context, a gate failure is reported in preference to the bad-argument status, so the
    // caller sees the underlying cause.
    if (!ctx_) return kc::gate() ? kc::gate() : kc::kErrBadArg;
    if (df_)
      return NIST_HASHDRBG_reseed(ctx_, data(entropy), static_cast<ubyte4>(entropy.size()), add.empty() ? nullptr : add.data(),
                                  static_cast<ubyte4>(add.size()));
    if (entropy.size() != seedLen()) return kErrBadEntropyLen;
    return NIST_CTRDRBG_reseed(ctx_, entropy.data(), static_cast<ubyte4>(entropy.size()), data(add),
                               static_cast<ubyte4>(add.size()), nullptr);
  }
  // The length is taken in bytes. The plain CTR call receives it in bits, hence the factor of 8
  // there, while the derivation-function call receives bytes. Mixing the two up would change how
  // much of the buffer gets filled.
  int32_t generate(const Bytes &add, uint8_t *out, size_t len) {
    if (!ctx_) return kc::gate() ? kc::gate() : kc::kErrBadArg;
    if (df_)
      return NIST_HASHDRBG_generate(ctx_, add.empty() ? nullptr : add.data(), static_cast<ubyte4>(add.size()), out,
                                    static_cast<ubyte4>(len));
    return NIST_CTRDRBG_generate(ctx_, add.empty() ? nullptr : add.data(), static_cast<ubyte4>(add.size()), out,
                                 static_cast<ubyte4>(len * 8), nullptr);
  }
  // Health tests force the counter the kit keeps after the context's type word.
  void forceReseedCounter(uint64_t v) {
    // Overwrites the counter in place, so it has to follow instantiate and any reseed that should
    // come first; the next generate then runs with the forced value. Without a context it does
    // nothing.
    if (ctx_) reinterpret_cast<NIST_DRBG_header *>(ctx_)->reseedCounter = v;
  }

 private:
  // An empty vector's data() may be null, so empty input is passed as a valid pointer to one
  // static byte together with a length of 0.
  static const ubyte *data(const Bytes &b) {
    static const ubyte kEmpty = 0;
    return b.empty() ? &kEmpty : b.data();
  }
  size_t keyLen_, blockLen_;
  bool df_;
  // Null until instantiate has made a context; the other methods test it before use.
  randomContext *ctx_ = nullptr;
};

// Copies the request file to the output line by line and adds an X line after each XSeed. State
// builds up over a case: COUNT resets it, b sets the value length, XKey is stored, and XSeed
// starts the generator, so XSeed has to come last.
int32_t rngText(const char *inPath, const char *outPath, size_t bufLen, int calls) {
  TextFiles f;
  if (int32_t s = f.open(inPath, outPath)) return s;
  size_t b = 0;
  Bytes xkey(bufLen, 0), xseed(bufLen, 0);
  char line[256];
  while (fgets(line, sizeof line, f.in)) {
    if (isCommentLine(line) || line[0] == '[') {
      fputs(line, f.out);
    } else if (startsWith(line, "COUNT")) {
      // Resetting both buffers keeps a shorter value from inheriting tail bytes of the previous
      // case. The length is reset as well, so b must follow COUNT.
      b = 0;
      std::fill(xkey.begin(), xkey.end(), 0);
      std::fill(xseed.begin(), xseed.end(), 0);
      fputs(line, f.out);
    } else if (line[0] == 'b') {
      long v = strtol(valueAfter(line, "b"), nullptr, 10);
      // Only whole bytes from 160 to 512 bits are accepted; b = 160 becomes 20 bytes.
      if (v < 160 || v > 512 || v % 8) return stop("Unsupported b %ld\n", v);
      b = static_cast<size_t>(v / 8);
      fputs(line, f.out);
    } else if (startsWith(line, "XKey") || startsWith(line, "XSeed")) {
      bool isKey = line[1] == 'K';
      Bytes v = hexPrefix(valueAfter(line, isKey ? "XKey" : "XSeed"));
      // Once b is known the value must have exactly that length. The limit of bufLen applies
      // either way and keeps the copy below inside the buffer.
      if ((b && v.size() != b) || v.size() > bufLen) return stop("Value is not b bits long\n");
      Bytes &dst = isKey ? xkey : xseed;
      std::copy(v.begin(), v.end(), dst.begin());
      fputs(line, f.out);
      // The key is only stored; generation waits for the seed line.
      if (isKey) continue;
      // The seed is handed over with the full buffer length, not b. With b = 160 under rng_vst
      // that is 20 bytes of value followed by 108 zero bytes.
      kc::Fips186Rng rng(b, xkey.data(), xseed.data(), xseed.size());
      if (int32_t s = rng.valid()) return s;
      uint8_t out[40];
      // Each call overwrites the same 40 bytes, so only the last output is written: the first one
      // for rng_vst, the 10000th for rng_mct.
      for (int i = 0; i < calls; ++i)
        if (int32_t s = rng.generate(out, sizeof out)) return s;
      fprintf(f.out, "X = %s\n", hexLower(Bytes(out, out + 40)).c_str());
    }
  }
  return 0;
}

// Matches by prefix, so it takes both a JSON mode string and the rest of a section line after its
// bracket. Sizes are in bytes; the TDEA key counts 21, three 56-bit keys without parity bits. On
// an unknown mode the outputs keep their old values.
bool modeSizes(const char *mode, size_t &keyLen, size_t &blockLen) {
  if (startsWith(mode, "AES-128")) keyLen = 16, blockLen = 16;
  else if (startsWith(mode, "AES-192")) keyLen = 24, blockLen = 16;
  else if (startsWith(mode, "AES-256")) keyLen = 32, blockLen = 16;
  else if (startsWith(mode, "3KeyTDEA")) keyLen = 21, blockLen = 8;
  else return false;
  return true;
}

// Returns null for a status without a name here, and the caller then prints the number.
const char *drbgErrorName(int32_t s) {
  switch (s) {
    case kErrBadPersoLen: return "ERR_NIST_RNG_CTR_BAD_PERSO_STR_LEN";
    case kErrBadEntropyLen: return "ERR_NIST_RNG_CTR_BAD_ENTROPY_INPUT_LEN";
    case ERR_NIST_RNG_DBRG_RESEED_NEEDED: return "ERR_NIST_RNG_DBRG_RESEED_NEEDED";
    default: return nullptr;
  }
}

}  // namespace

extern "C" {

int32_t rng_vst(const char *in, const char *out) { return rngText(in, out, 128, 1); }
int32_t rng_mct(const char *in, const char *out) { return rngText(in, out, 64, 10000); }

int32_t drbg_ctr(const char *inPath, const char *outPath) {
  // These variables carry the settings from the group callback to the case callback, so a group
  // has to be read before its cases.
  bool pr = false, df = false;
  int retBits = 0;
  size_t keyLen = 0, blockLen = 0;
  FrameLayout layout;
  return runAcvp(
      inPath, outPath, layout, nullptr,
      [&](cJSON *g, cJSON *, int) -> int32_t {
        int v = 0;
        // The fields up to additionalInputLen are only required to be present. Their values are
        // dropped, because the actual lengths come from the decoded hex of each case.
        if (!jstr(g, "testType")) return stop("Missing `testType' in input JSON\n");
        if (!jint(g, "entropyInputLen", v)) return stop("Missing `entropyInputLen' in input JSON\n");
        if (!jint(g, "nonceLen", v)) return stop("Missing `nonceLen' in input JSON\n");
        if (!jint(g, "persoStringLen", v)) return stop("Missing `persoStringLen' in input JSON\n");
        if (!jint(g, "additionalInputLen", v)) return stop("Missing `additionalInputLen' in input JSON\n");
        if (!jint(g, "returnedBitsLen", retBits)) return stop("Missing `returnedBitsLen' in input JSON\n");
        const char *mode = jstr(g, "mode");
        if (!mode) return stop("Missing `mode' in input JSON\n");
        if (!modeSizes(mode, keyLen, blockLen)) return stop("Unknown mode->valuestring `%s'\n", mode);
        // The derivation function is offered for AES only.
        df = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(g, "derFunc"));
        if (df && blockLen != 16) return stop("Derivation function not supported for `%s'\n", mode);
        pr = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(g, "predResistance"));
        // Checked per group because the case callback sizes its buffer from it: 512 bits give 64
        // bytes, and the maximum of 524288 gives 65536.
        if (retBits <= 0 || retBits > kMaxReturnedBits || retBits % 8)
          return stop("Unsupported returnedBitsLen %d\n", retBits);
        return 0;
      },
      [&](cJSON *c, cJSON *oc, int tcId, int tgId) -> int32_t {
        Bytes entropy, nonce, perso;
        if (!jhex(c, "entropyInput", entropy))
          return stop("Missing entropyInput in test case %d in test group %d\n", tcId, tgId);
        if (!jhex(c, "nonce", nonce)) return stop("Missing nonce in test case %d in test group %d\n", tcId, tgId);
        if (!jhex(c, "persoString", perso))
          return stop("Missing persoString in test case %d in test group %d\n", tcId, tgId);
        cJSON *other = cJSON_GetObjectItemCaseSensitive(c, "otherInput");
        if (!cJSON_IsArray(other)) return stop("Missing otherInput cases in test case %d\n", tcId);
        Bytes reAdd, reEnt, add[2], ent[2];
        bool haveReseed = false;
        int gens = 0;
        cJSON *o = nullptr;
        // A reSeed entry fills its own pair of buffers, and any other intendedUse counts as a
        // generate entry, stored in order of appearance.
        cJSON_ArrayForEach(o, other) {
          const char *use = jstr(o, "intendedUse");
          if (!use) return stop("Missing intendedUse in tasecase %d\n", tcId);
          if (strcmp(use, "reSeed") == 0) {
            if (!jhex(o, "additionalInput", reAdd)) return stop("Missing additionalInputReseed in tasecase %d\n", tcId);
            if (!jhex(o, "entropyInput", reEnt)) return stop("Missing entropyInputReseed in tasecase %d\n", tcId);
            haveReseed = true;
          } else {
            // Guards the two-element arrays, as gens is their index.
            if (gens >= 2) return stop("Too many generate entries in tasecase %d\n", tcId);
            if (!jhex(o, "additionalInput", add[gens]))
              return stop(gens ? "Missing additionalInputPR2 in tasecase %d\n" : "Missing additionalInputPR1 in tasecase %d\n", tcId);
            if (!jhex(o, "entropyInput", ent[gens]))
              return stop(gens ? "Missing entropyInput2 in tasecase %d\n" : "Missing entropyInput1 in tasecase %d\n", tcId);
            ++gens;
          }
        }
        // Both generate calls below need their input, so fewer than two entries ends the case
        // before a generator is made.
        if (gens != 2) return stop("Missing otherInput cases in test case %d\n", tcId);
        KitDrbg drbg(keyLen, blockLen, df);
        Bytes out(static_cast<size_t>(retBits / 8));
        static const Bytes kNone;
        int32_t s = drbg.instantiate(entropy, perso, nonce);
        // With prediction resistance, fresh entropy is mixed in before each output. The additional
        // input is consumed by that reseed, so generate gets none. Both outputs share one buffer,
        // and only the second is reported.
        if (pr) {
          if (!s) s = drbg.reseed(ent[0], add[0]);
          if (!s) s = drbg.generate(kNone, out.data(), out.size());
          if (!s) s = drbg.reseed(ent[1], add[1]);
          if (!s) s = drbg.generate(kNone, out.data(), out.size());
        } else {
          // The reseed is optional here and happens once, before the first output.
          if (!s && haveReseed) s = drbg.reseed(reEnt, reAdd);
          if (!s) s = drbg.generate(add[0], out.data(), out.size());
          if (!s) s = drbg.generate(add[1], out.data(), out.size());
        }
        if (s) return s;
        return addHex(oc, "returnedBits", out);
      });
}

// Sections set the cipher, mode and output length for the cases after them, and value lines fill
// one case. There is no end marker: the case runs as soon as its second EntropyInputPR or second
// AdditionalInput line is read, depending on prediction resistance, so its other values must come
// earlier.
int32_t drbg_ctr_health(const char *inPath, const char *outPath) {
  TextFiles f;
  if (int32_t s = f.open(inPath, outPath)) return s;
  if (int32_t s = kc::gate()) return s;
  size_t keyLen = 0, blockLen = 0;
  bool pr = false;
  long retBits = 0;
  // Counter value to force before a case's second output. Iteration sections shift it left, and a
  // failing case sets it back to 1.
  uint64_t forced = 1;
  Bytes entropy, perso, nonce, reEnt, reAdd, add[2], entPr[2];
  int nAdd = 0, nEntPr = 0;
  int32_t last = 0;
  std::string line;
  std::vector<char> buf(2000);
  // Clears only the per-case values; section settings stay in force. It runs at COUNT and after
  // each case, so a value missing from the next case is empty rather than left over.
  auto clearCase = [&]() {
    entropy.clear(), perso.clear(), nonce.clear(), reEnt.clear(), reAdd.clear();
    add[0].clear(), add[1].clear(), entPr[0].clear(), entPr[1].clear();
    nAdd = nEntPr = 0;
  };
  auto runCase = [&]() {
    KitDrbg drbg(keyLen, blockLen);
    // Without a ReturnedBitsLen section the output is one cipher block, 16 bytes for AES or 8 for
    // TDEA.
    size_t outLen = retBits > 0 ? static_cast<size_t>(retBits / 8) : blockLen;
    Bytes out(outLen);
    static const Bytes kNone;
    int32_t s = drbg.instantiate(entropy, perso);
    if (pr) {
      if (!s) s = drbg.reseed(entPr[0], add[0]);
      if (!s) s = drbg.generate(kNone, out.data(), out.size());
      if (!s) s = drbg.reseed(entPr[1], add[1]);
      // Set after the reseed, directly before the second generate, so that this call is the one to
      // meet the forced counter.
      if (!s) drbg.forceReseedCounter(forced);
      if (!s) s = drbg.generate(kNone, out.data(), out.size());
    } else {
      if (!s) s = drbg.reseed(reEnt, reAdd);
      if (!s) s = drbg.generate(add[0], out.data(), out.size());
      if (!s) drbg.forceReseedCounter(forced);
      if (!s) s = drbg.generate(add[1], out.data(), out.size());
    }
    // A failing case does not stop the file: it becomes an Error line and reading goes on.
    last = s;
    if (s == 0) {
      fprintf(f.out, "ReturnedBits = %s\n", hexLower(out).c_str());
    } else {
      forced = 1;
      const char *name = drbgErrorName(s);
      if (name) fprintf(f.out, "Error = %s\n", name);
      else fprintf(f.out, "Error = %d\n", s);
    }
    clearCase();
  };
  while (fgets(buf.data(), static_cast<int>(buf.size()), f.in)) {
    const char *l = buf.data();
    if (l[0] == '#' || l[0] == '\n' || l[0] == '\r') {
      fputs(l, f.out);
      continue;
    }
    if (l[0] == '[') {
      fputs(l, f.out);
      int v = 0;
      if (startsWith(l, "[AES-") || startsWith(l, "[3KeyTDEA")) {
        if (!modeSizes(l + 1, keyLen, blockLen)) return stop("Unknown cipher section %s", l);
        if (strstr(l, "use df")) return stop("Derivation function not supported\n");
      } else if (startsWith(l, "[PredictionResistance")) {
        // Any value not starting with False switches prediction resistance on.
        pr = !startsWith(valueAfter(l, "[PredictionResistance"), "False");
      } else if (startsWith(l, "[ReturnedBitsLen")) {
        retBits = strtol(valueAfter(l, "[ReturnedBitsLen"), nullptr, 10);
        // More than one request may return is refused before any buffer is sized by it.
        if (retBits < 0 || retBits > kMaxReturnedBits || retBits % 8) return stop("Bad section %s", l);
      } else if (startsWith(l, "[Iteration")) {
        if (sscanf(l, "[Iteration = %d]", &v) != 1 || v < 0 || v > 63) return stop("Bad section %s", l);
        // The shift applies to the value already held, so sections add up: 3 and then 4 give 1
        // shifted by 7, or 128. The bound of 63 above keeps the shift defined for a 64-bit type.
        forced <<= v;
      } else if (startsWith(l, "[EntropyInputLen") || startsWith(l, "[NonceLen") ||
                 startsWith(l, "[PersonalizationStringLen") || startsWith(l, "[AdditionalInputLen")) {
        // Only checks that a number is present; the lengths used come from the hex values
        // themselves.
        if (!strchr(l, '=') || sscanf(strchr(l, '=') + 1, " %d", &v) != 1) return stop("Bad section %s", l);
      }
      continue;
    }
    if (startsWith(l, "COUNT")) {
      clearCase();
      fputs(l, f.out);
      continue;
    }
    // These longer keywords are tried first because EntropyInput and AdditionalInput are prefixes
    // of two of them. In the other order a reseed value would be stored as the initial entropy or
    // as a generate input.
    struct {
      const char *kw;
      Bytes *dst;
    } fixed[] = {{"EntropyInputReseed", &reEnt}, {"AdditionalInputReseed", &reAdd},
                 {"PersonalizationString", &perso}, {"Nonce", &nonce}};
    bool done = false;
    for (auto &fx : fixed)
      if (startsWith(l, fx.kw)) {
        *fx.dst = hexPrefix(valueAfter(l, fx.kw));
        fputs(l, f.out);
        done = true;
        break;
      }
    if (done) continue;
    // Tested before plain EntropyInput for the same prefix reason.
    if (startsWith(l, "EntropyInputPR")) {
      if (nEntPr < 2) entPr[nEntPr++] = hexPrefix(valueAfter(l, "EntropyInputPR"));
      fputs(l, f.out);
      if (pr && nEntPr == 2) runCase();
    } else if (startsWith(l, "EntropyInput")) {
      entropy = hexPrefix(valueAfter(l, "EntropyInput"));
      fputs(l, f.out);
    } else if (startsWith(l, "AdditionalInput")) {
      if (nAdd < 2) add[nAdd++] = hexPrefix(valueAfter(l, "AdditionalInput"));
      fputs(l, f.out);
      // In prediction-resistance mode this line only stores its value, so both AdditionalInput
      // lines must precede the second EntropyInputPR.
      if (!pr && nAdd == 2) runCase();
    }
  }
  return last;
}

// The files are opened first, so a failure to open them is returned with its own status instead of
// the refusal.
int32_t drbg_ecc(const char *inPath, const char *outPath) {
  TextFiles f;
  if (int32_t s = f.open(inPath, outPath)) return s;
  // Dual_EC_DRBG was withdrawn from SP 800-90A; the module does not carry it.
  return stop("Dual_EC_DRBG is not supported by this module\n");
}
}
