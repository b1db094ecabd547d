// The algorithm-test runner: one control file of test lines, one log beside it.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cryptomodule/qvcrypto.h"

extern "C" {

// Splits a control line at the separator into an argv-like array and returns it only if the last
// two fields look like an existing input file and an output file. On success the caller owns the
// array and releases it with free_argv and the returned count; on failure it gets null and a count
// of zero. Only the first character of `delim` is used.
char **create_argv(const char *line, const char *delim, int *count) {
  if (count) *count = 0;
  if (!line || !delim || !*delim || !count) return nullptr;
  char sep = delim[0];
  size_t end = strcspn(line, "\r\n");
  int seps = 0;
  for (size_t i = 0; i < end; ++i)
    if (line[i] == sep) ++seps;
  if (seps == 0) {
    printf("Error no args found. The delmimter %s was not found in the input line %s \r\n", delim, line);
    return nullptr;
  }
  // N separators make N + 1 fields, plus an empty slot at each end. For
  // "rsa;siggen;in.json;out.json" that is 3 + 3 = 6 slots: the fields sit in 1 to 4, and 0 and 5
  // stay null.
  int slots = seps + 3;
  char **argv = static_cast<char **>(calloc(static_cast<size_t>(slots), sizeof(char *)));
  if (!argv) return nullptr;
  *count = slots;
  std::string text(line, end);
  int fields = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t next = text.find(sep, pos);
    if (next == std::string::npos) next = text.size();
    // Empty fields are not stored, so ";;" or a trailing separator leaves fewer fields than
    // expected and the count check below rejects the line.
    if (next > pos) {
      argv[1 + fields] = strdup(text.substr(pos, next - pos).c_str());
      ++fields;
    }
    pos = next + 1;
  }
  auto fail = [&]() {
    free_argv(argv, slots);
    *count = 0;
    return static_cast<char **>(nullptr);
  };
  if (fields != seps + 1) {
    printf("Error did parse args correctly %s \r\n", line);
    return fail();
  }
  // Counting from the end finds the two files whatever number of options precedes them: with 6
  // slots they are argv[3] and argv[4].
  const char *input = argv[slots - 3];
  const char *output = argv[slots - 2];
  if (!strstr(input, ".json")) {
    printf("ERROR expected <algname>.req file not %s\r\n", input);
    return fail();
  }
  struct stat st {};
  // Only the input must already exist as a regular file. The output is checked by name alone,
  // since the test may be about to create it.
  if (stat(input, &st) != 0 || !S_ISREG(st.st_mode)) {
    printf("ERROR %s does not exist\r\n", input);
    return fail();
  }
  if (!strstr(output, ".json")) {
    printf("ERROR expected <algname>.req file not %s\r\n", output);
    return fail();
  }
  return argv;
}

// `count` is the number of slots, not of fields. Unused slots are null from calloc, and free
// accepts null.
void free_argv(char **argv, int count) {
  if (!argv) return;
  for (int i = 0; i < count; ++i) free(argv[i]);
  free(argv);
}

static bool eq(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

// Maps the family in argv[1] and usually a mode in argv[2] to one test function, and passes on its
// status. An unknown family or mode, or a missing file name, gives -6000.
int32_t runAlgTest(int argc, char **argv) {
  if (!argv || argc < 4) return -6000;
  const char *fam = argv[1], *mode = argv[2];
  // Tokens past the last one are empty slots; reading them gives nothing.
  auto tok = [&](int i) -> const char * { return i < argc ? argv[i] : nullptr; };
  // The two indexes say where the file names sit, which depends on how many words the family puts
  // before them: 3 and 4 after a family and a mode, 4 and 5 when one more field follows the mode.
  auto call2 = [&](int32_t (*fn)(const char *, const char *), int in, int out) -> int32_t {
    if (!tok(in) || !tok(out)) return -6000;
    return fn(tok(in), tok(out));
  };
  if (eq(fam, "tdea")) {
    if (eq(mode, "kat") || eq(mode, "mmt")) return call2(tdea_kat_mmt, 4, 5);
    if (eq(mode, "mct")) return call2(tdea_mct_cbc_test, 4, 5);
  } else if (eq(fam, "aes")) {
    if (eq(mode, "kat") || eq(mode, "mmt")) return call2(aes_kat_mmt, 4, 5);
    if (eq(mode, "mct")) return call2(aes_cbc_mct_test, 4, 5);
    if (eq(mode, "ctr")) return call2(aes_ctr_test, 4, 5);
    if (eq(mode, "gcme") || eq(mode, "gcmd")) return call2(aes_gcm_gev_test, 4, 5);
    if (eq(mode, "ccm")) return call2(aes_ccm, 3, 4);
  } else if (eq(fam, "sha")) {
    // This family has no mode word, so argv[2] is already the input file.
    return call2(sha_test, 2, 3);
  } else if (eq(fam, "hmac")) {
    return call2(hmac_test, 2, 3);
  } else if (eq(fam, "rsa")) {
    if (eq(mode, "siggen")) return call2(rsa_siggen_test, 3, 4);
    if (eq(mode, "sigver")) return call2(rsa_sigver_test, 3, 4);
    if (eq(mode, "keypair")) return call2(rsa_keygen_test, 3, 4);
    if (eq(mode, "siggencomp")) return call2(rsa_siggen_comp_test, 3, 4);
    if (eq(mode, "sp1")) return call2(rsa_sp1_test, 3, 4);
  } else if (eq(fam, "ecdsa")) {
    if (eq(mode, "keypair")) return call2(ecdsa_keypair_test, 3, 4);
    if (eq(mode, "siggen")) return call2(ecdsa_siggen_test, 3, 4);
    if (eq(mode, "sigver")) return call2(ecdsa_sigver_test, 3, 4);
    if (eq(mode, "pkv")) return call2(ecdsa_pkv_test, 3, 4);
  } else if (eq(fam, "rng")) {
    if (eq(mode, "vst")) return call2(rng_vst, 3, 4);
    if (eq(mode, "mct")) return call2(rng_mct, 3, 4);
  } else if (eq(fam, "kdf")) {
    if (eq(mode, "ikev1dsa")) return call2(ikev1_dsa_psk_test, 3, 4);
    if (eq(mode, "ikev2")) return call2(ikev2_test, 3, 4);
  } else if (eq(fam, "drbg")) {
    if (eq(mode, "ctr")) return call2(drbg_ctr, 3, 4);
    if (eq(mode, "ecc")) return call2(drbg_ecc, 3, 4);
    if (eq(mode, "ctr_health")) return call2(drbg_ctr_health, 3, 4);
  } else if (eq(fam, "dhvs") || eq(fam, "ecdhvs")) {
    // The optional "-exout" takes the place of the mode here and shifts both file names by one:
    // "dhvs;-exout;in.json;out.json" reads them from argv[3] and argv[4].
    int x = eq(argv[2], "-exout") ? 1 : 0;
    if (eq(fam, "ecdhvs") && x) printf("reading exout\n");
    printf("argv[2]=%s, argv[3]=%s\n", tok(2) ? tok(2) : "", tok(3) ? tok(3) : "");
    const char *in = tok(2 + x), *out = tok(3 + x);
    printf("argv[2+exout]=%s, argv[3+exout]=%s\n", in ? in : "", out ? out : "");
    if (!in || !out) return -6000;
    return eq(fam, "dhvs") ? kas_dh_ssc_test(in, out, x) : kas_ecdh_ssc_test(in, out, x);
  } else if (eq(fam, "dssvs")) {
    // In this family the mode comes first, so the option is looked for one place later than in the
    // branch above.
    int x = eq(tok(3), "-exout") ? 1 : 0;
    const char *in = tok(3 + x), *out = tok(4 + x);
    if (!in || !out) return -6000;
    if (eq(mode, "pqg")) return dsa_pqg_test(in, out, x);
    if (eq(mode, "keypair")) return dsa_keypair_test(in, out, x);
  }
  return -6000;
}

// Runs the control file named in argv[2] line by line and keeps going after a failure, so one bad
// line does not hide the results of the rest. The return value is the status of the last line that
// failed, or zero.
int32_t processFipsAlgFile(int argc, char **argv) {
  if (!argv || argc < 3 || !argv[2]) return -6000;
  const char *path = argv[2];
  FILE *ctl = fopen(path, "r");
  if (!ctl) {
    printf("Error opening file: %s %s\r\n", path, strerror(errno));
    return -6000;
  }
  std::string logPath = std::string(path) + ".log";
  FILE *log = fopen(logPath.c_str(), "w");
  if (!log) {
    printf("Error could create test log file: %s %s\r\n", logPath.c_str(), strerror(errno));
    fclose(ctl);
    return -6000;
  }
  int32_t status = 0;
  char line[512];
  while (fgets(line, sizeof line, ctl)) {
    // Comment and blank lines go to the log unchanged, so it mirrors the control file, but they
    // are not run.
    if (line[0] == '#' || line[0] == '\n' || line[0] == '\r') {
      fputs(line, log);
      continue;
    }
    printf("%s", line);
    fputs(line, log);
    int count = 0;
    char **args = create_argv(line, ";", &count);
    if (!args) {
      status = -6000;
      fputs("-- ERROR parsing args\r\n", log);
    } else {
      int32_t r = runAlgTest(count, args);
      if (r != 0) {
        status = r;
        fputs("-- ERROR running test", log);
        printf("Error running tests %d \r\n", r);
      } else {
        // args[count - 2] is the output file, since the last slot is the empty one.
        printf("-- success %s\r\n", args[count - 2]);
        fprintf(log, " -- success %s", args[count - 2]);
      }
      free_argv(args, count);
    }
    fputs("\r\n", log);
    // Pushes out the progress text of this line before the next test starts, which helps when a
    // long test follows.
    fflush(stdout);
  }
  fclose(ctl);
  fclose(log);
  if (status != 0) printf("There were errors running the Algorithm Tests see log file\r\n");
  return status;
}
}
