/*
 * Drives a validation test from a JSON request file to a JSON response file, and holds the small
 * readers and writers the tests share. runAcvp parses the request, builds the response tree beside
 * it and calls back for the vector set, then for each group and its cases, so a callback can rely
 * on what an earlier one stored. A non-zero status travels straight up, and the response is then
 * dropped instead of printed. Objects are hooked into the response tree before they are filled, so
 * deleting its root also frees a half-built answer. Text request files have separate helpers for
 * opening files and scanning lines.
 */
#include "cryptomodule/harness.h"

#include <cctype>
#include <cstring>

#include "cryptomodule/fipstest_helper.h"

namespace kova::cryptomodule {

int32_t stop(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  return kHarnessError;
}

// The string gets its full size first because the digits are written in place, two per byte:
// {0x0A, 0xFF} gives "0AFF".
std::string hexUpper(const Bytes &b) {
  std::string s(2 * b.size(), '0');
  for (size_t i = 0; i < b.size(); ++i) byteval_to_hex(b[i], &s[2 * i], 'A');
  return s;
}
std::string hexLower(const Bytes &b) {
  std::string s(2 * b.size(), '0');
  for (size_t i = 0; i < b.size(); ++i) byteval_to_hex(b[i], &s[2 * i], 'a');
  return s;
}

// The buffer is sized before the conversion, with room to spare: five digits reserve 5 / 2 + 2 = 4
// bytes. The count from hex2bin then cuts it to what was filled. On null or bad text, out ends up
// empty rather than half converted.
bool hexBytes(const char *text, Bytes &out) {
  out.clear();
  if (!text) return false;
  out.resize(strlen(text) / 2 + 2);
  int n = hex2bin(text, out.data());
  if (n < 0) {
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(n));
  return true;
}

// The text returned still belongs to the parsed document: do not free it or keep it beyond the
// walk.
const char *jstr(const cJSON *obj, const char *name) {
  cJSON *it = nullptr;
  if (get_string_object(&it, obj, name) != 0 || !cJSON_IsString(it)) return nullptr;
  return it->valuestring;
}
// out changes only on success, so an earlier value survives a missing member.
bool jint(const cJSON *obj, const char *name, int &out) {
  cJSON *it = nullptr;
  if (get_integer_object(&it, obj, name) != 0 || !cJSON_IsNumber(it)) return false;
  out = it->valueint;
  return true;
}
// A missing member and bad hex both give false, so the callers' "Missing ..." messages cover
// either case.
bool jhex(const cJSON *obj, const char *name, Bytes &out) {
  const char *s = jstr(obj, name);
  return s && hexBytes(s, out);
}

int32_t addStr(cJSON *obj, const char *name, const std::string &v) {
  return put_string(name, v.c_str(), obj) == 0 ? 0 : stop("Unable to allocate %s output for JSON\n", name);
}
int32_t addHex(cJSON *obj, const char *name, const Bytes &v) { return addStr(obj, name, hexUpper(v)); }
int32_t addInt(cJSON *obj, const char *name, int v) {
  return put_integer(name, v, obj) == 0 ? 0 : stop("Unable to allocate %s output for JSON\n", name);
}
int32_t addBool(cJSON *obj, const char *name, bool v) {
  return put_bool(name, v ? 1 : 0, obj) == 0 ? 0 : stop("Unable to allocate %s output for JSON\n", name);
}

// The array belongs to caseOut once it has been added. Until then it is freed here, and results is
// reset so that the caller holds no dangling pointer. cJSON_Delete accepts null, which covers a
// failed creation.
int32_t addMctResults(cJSON *caseOut, int tgId, cJSON *&results) {
  results = cJSON_CreateArray();
  if (!results || put_object("resultsArray", results, caseOut)) {
    cJSON_Delete(results);
    results = nullptr;
    return stop("Unable to allocate resultsArray for MCT in test group %d\n", tgId);
  }
  return 0;
}

// The object is added while still empty; iteration is a borrowed pointer through which the caller
// fills it.
int32_t addMctIteration(cJSON *results, cJSON *&iteration) {
  iteration = cJSON_CreateObject();
  if (!iteration || put_array_item(iteration, results)) {
    cJSON_Delete(iteration);
    iteration = nullptr;
    return stop("Unable to allocate MCT iteration in output JSON node\n");
  }
  return 0;
}

// Whole names are compared because one can begin another: "SHA2-512/256" must not end up as
// SHA2-512.
acvp::Hash hashByName(const char *name) {
  using acvp::Hash;
  if (!name) return Hash::None;
  static const struct {
    const char *n;
    Hash h;
  } kNames[] = {{"SHA-1", Hash::Sha1},           {"SHA2-224", Hash::Sha224},
                {"SHA2-256", Hash::Sha256},       {"SHA2-384", Hash::Sha384},
                {"SHA2-512", Hash::Sha512},       {"SHA2-512/224", Hash::Sha512_224},
                {"SHA2-512/256", Hash::Sha512_256}};
  for (auto &e : kNames)
    if (strcmp(name, e.n) == 0) return e.h;
  return Hash::None;
}

int32_t runAcvp(const char *inPath, const char *outPath, const FrameLayout &layout, const VsFn &vsFn,
                const GroupFn &groupFn, const CaseFn &caseFn, const GroupEndFn &endFn) {
  FILE *in = fopen(inPath, "r");
  if (!in) {
    printf("Error could not open %s", inPath);
    return kHarnessError;
  }
  FILE *out = fopen(outPath, "w");
  if (!out) {
    printf("Error could not open %s", outPath);
    fclose(in);
    return kHarnessError;
  }
  cJSON *doc = read_fd_as_json(in);
  cJSON *resp = nullptr;
  int32_t status = 0;
  // As a lambda, the walk can return early from any depth and still reach the single cleanup block
  // below, which frees both trees and closes both files.
  auto walk = [&]() -> int32_t {
    if (!doc) return stop("Cannot parse JSON file\n");
    if (verify_acvp_version(doc, "1.0") != 1) return stop("ACVP version number is not expected.");
    resp = init_output(doc);
    if (!resp) return kHarnessError;
    Frame fr;
    // The vector set is the second element of the top-level array. The object check also turns
    // down the null that a shorter array gives.
    fr.vectorSet = cJSON_GetArrayItem(doc, 1);
    if (!cJSON_IsObject(fr.vectorSet)) return stop("Vector set missing in JSON\n");
    fr.outVectorSet = cJSON_CreateObject();
    if (!fr.outVectorSet || put_array_item(fr.outVectorSet, resp) != 0) {
      cJSON_Delete(fr.outVectorSet);
      return stop("Unable to add response body to JSON\n");
    }
    // An absent isSample counts as false and is still written to the response.
    bool sample = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(fr.vectorSet, "isSample"));
    auto addSample = [&]() -> int32_t {
      if (sample && layout.traceIsSample) printf("isSample:true\n");
      return put_bool("isSample", sample, fr.outVectorSet) == 0 ? 0 : stop("Unable to add isSample to output JSON\n");
    };
    // The order of vsKeys becomes the member order of the response. With isSampleBeforeRevision
    // set, "revision" must be in the list, since isSample is added only on reaching that key.
    for (const char *key : layout.vsKeys) {
      if (layout.isSampleBeforeRevision && strcmp(key, "revision") == 0)
        if (int32_t s = addSample()) return s;
      cJSON *it = cJSON_GetObjectItemCaseSensitive(fr.vectorSet, key);
      if (strcmp(key, "vsId") == 0) {
        if (!cJSON_IsNumber(it)) return stop("vsId missing in JSON\n");
        if (put_integer("vsId", it->valueint, fr.outVectorSet)) return stop("Unable to add vsId to output JSON\n");
        continue;
      }
      if (!cJSON_IsString(it)) {
        if (strcmp(key, "algorithm") == 0) return stop("Algorithm identifier missing in JSON\n");
        if (strcmp(key, "revision") == 0) return stop("%s", layout.revisionMissing);
        if (strcmp(key, "mode") == 0) return stop("mode identifier missing in JSON\n");
        return stop("%s missing in JSON\n", key);
      }
      if (put_string(key, it->valuestring, fr.outVectorSet))
        return stop("Unable to add %s to output JSON\n", key);
    }
    if (!layout.isSampleBeforeRevision)
      if (int32_t s = addSample()) return s;
    cJSON *outGroups = cJSON_CreateArray();
    if (!outGroups || put_object("testGroups", outGroups, fr.outVectorSet)) {
      cJSON_Delete(outGroups);
      return stop("Unable to add testGroups to output JSON\n");
    }
    if (vsFn)
      if (int32_t s = vsFn(fr)) return s;
    cJSON *groups = cJSON_GetObjectItemCaseSensitive(fr.vectorSet, "testGroups");
    if (!cJSON_IsArray(groups)) return stop("Missing 'testGroups' in input JSON\n");
    cJSON *g = nullptr;
    cJSON_ArrayForEach(g, groups) {
      cJSON *og = cJSON_CreateObject();
      if (!og || put_array_item(og, outGroups)) {
        cJSON_Delete(og);
        return stop("Unable to append test group to output\n");
      }
      int tgId = 0;
      if (!jint(g, "tgId", tgId)) return stop("Missing test group id!\n");
      if (put_integer("tgId", tgId, og)) return stop("Unable to add tgId to test group %d\n", tgId);
      // Runs before the group's cases are read, since the case callbacks depend on the hash,
      // lengths or mode captured here.
      if (int32_t s = groupFn(g, og, tgId)) return s;
      cJSON *tests = cJSON_GetObjectItemCaseSensitive(g, "tests");
      if (!cJSON_IsArray(tests)) return stop("Missing test cases in test group %d\n", tgId);
      cJSON *outTests = cJSON_CreateArray();
      if (!outTests || put_object("tests", outTests, og)) {
        cJSON_Delete(outTests);
        return stop("Unable to add tests array to output JSON for test group %d\n", tgId);
      }
      cJSON *c = nullptr;
      cJSON_ArrayForEach(c, tests) {
        cJSON *oc = cJSON_CreateObject();
        if (!oc || put_array_item(oc, outTests)) {
          cJSON_Delete(oc);
          return stop("Unable to append test case to test case array for group %d in JSON output\n", tgId);
        }
        int tcId = 0;
        if (!jint(c, "tcId", tcId)) return stop("Missing test case id in test group %d!\n", tgId);
        // A family that turns addTcId off places the id itself, so a case it skips stays an empty
        // object.
        if (layout.addTcId && put_integer("tcId", tcId, oc))
          return stop("Unable to provide tcId to test case %d in test group %d in JSON output\n", tcId, tgId);
        if (layout.traceTcId) printf("tcID %d\n", tcId);
        if (int32_t s = caseFn(c, oc, tcId, tgId)) return s;
      }
      if (endFn)
        if (int32_t s = endFn(og, tgId)) return s;
    }
    return 0;
  };
  status = walk();
  // Only a completed walk is printed. After a failure the response file stays empty, because
  // opening it for writing has already cleared it.
  if (status == 0) {
    char *text = cJSON_Print(resp);
    if (text) {
      fprintf(out, "%s\n", text);
      free(text);
    } else {
      status = stop("Unable to print the response\n");
    }
  }
  cJSON_Delete(resp);
  cJSON_Delete(doc);
  fclose(in);
  fclose(out);
  return status;
}

// If the second open fails, in stays set and the destructor closes it.
int32_t TextFiles::open(const char *inPath, const char *outPath) {
  in = fopen(inPath, "r");
  if (!in) {
    printf("Error could not open %s", inPath);
    return kHarnessError;
  }
  out = fopen(outPath, "w");
  if (!out) {
    printf("Error could not open %s", outPath);
    return kHarnessError;
  }
  return 0;
}
TextFiles::~TextFiles() {
  if (in) fclose(in);
  if (out) fclose(out);
}

bool startsWith(const char *s, const char *prefix) {
  return s && strncmp(s, prefix, strlen(prefix)) == 0;
}

bool isCommentLine(const char *line) { return line[0] == '#' || line[0] == '\n' || line[0] == '\r'; }

// The line must already be known to begin with keyword, for instance through startsWith, because
// its length is skipped without a look. "Len = 16" with "Len" gives "16", plus whatever follows on
// the line.
const char *valueAfter(const char *line, const char *keyword) {
  const char *p = line + strlen(keyword);
  while (*p == ' ' || *p == '\t' || *p == '=') ++p;
  return p;
}

// Works in pairs, so a lone last digit is dropped: "12345" gives 0x12 and 0x34. Both characters
// are tested before converting, which keeps the read inside the string.
Bytes hexPrefix(const char *text) {
  Bytes out;
  uint8_t b;
  while (text[0] && text[1] && hex_to_byteval(text, &b) == 0) {
    out.push_back(b);
    text += 2;
  }
  return out;
}

}  // namespace kova::cryptomodule
