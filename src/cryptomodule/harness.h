// Internal frame shared by the validation tests: the ACVP walk over groups and cases, field
// readers that print the expected messages, and hex helpers.
#pragma once

#include <cjson/cJSON.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cryptomodule/acvp_json.h"
#include "kit/acvp/acvp_crypto.h"

namespace kova::cryptomodule {

using acvp::Bytes;
constexpr int32_t kHarnessError = -6000;

// Prints the message on standard output and returns the harness's general failure, so a test
// that stops early never reports success.
int32_t stop(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

std::string hexUpper(const Bytes &b);
std::string hexLower(const Bytes &b);
// Hex text to bytes; false on a character that is not a hex digit. Odd length: leading nibble.
bool hexBytes(const char *text, Bytes &out);

// Member readers: nullptr / false when absent or of the wrong type.
const char *jstr(const cJSON *obj, const char *name);
bool jint(const cJSON *obj, const char *name, int &out);
bool jhex(const cJSON *obj, const char *name, Bytes &out);

int32_t addStr(cJSON *obj, const char *name, const std::string &v);
int32_t addHex(cJSON *obj, const char *name, const Bytes &v);  // upper case
int32_t addInt(cJSON *obj, const char *name, int v);
int32_t addBool(cJSON *obj, const char *name, bool v);

// A Monte Carlo case's answer: the array "resultsArray" added to the case object, and one new
// object at the array's end per iteration. 0, or the harness failure once the message is printed.
int32_t addMctResults(cJSON *caseOut, int tgId, cJSON *&results);
int32_t addMctIteration(cJSON *results, cJSON *&iteration);

// Hash names matched exactly; None for anything else.
acvp::Hash hashByName(const char *name);

struct FrameLayout {
  std::vector<const char *> vsKeys{"vsId", "algorithm", "revision"};  // copied in this order
  bool isSampleBeforeRevision = false;  // KAS layout: vsId, algorithm, isSample, revision
  bool traceIsSample = true;
  bool traceTcId = true;
  bool addTcId = true;  // false: the family adds "tcId" itself
  const char *revisionMissing = "revision identifier missing in JSON\n";
};

struct Frame {
  cJSON *vectorSet = nullptr;
  cJSON *outVectorSet = nullptr;
};

using VsFn = std::function<int32_t(Frame &)>;
using GroupFn = std::function<int32_t(cJSON *in, cJSON *out, int tgId)>;
using CaseFn = std::function<int32_t(cJSON *in, cJSON *out, int tcId, int tgId)>;
// Group end: called after the group's cases.
using GroupEndFn = std::function<int32_t(cJSON *out, int tgId)>;

// Runs one ACVP vector file. A callback returning non-zero stops the walk with that status and
// nothing is written. vsFn runs after the response vector set is built, before the groups.
int32_t runAcvp(const char *inPath, const char *outPath, const FrameLayout &layout, const VsFn &vsFn,
                const GroupFn &groupFn, const CaseFn &caseFn, const GroupEndFn &endFn = nullptr);

// Text request files: opens both or reports "Error could not open %s".
struct TextFiles {
  FILE *in = nullptr;
  FILE *out = nullptr;
  int32_t open(const char *inPath, const char *outPath);
  ~TextFiles();
};

// Value after the keyword, blanks and "=" (the text of a CAVS value line).
const char *valueAfter(const char *line, const char *keyword);
// Hex digits at the start of text into bytes (pairs while the next character is a digit).
Bytes hexPrefix(const char *text);
bool startsWith(const char *s, const char *prefix);
// A comment or blank line of a request file: copied to the answer as it stands.
bool isCommentLine(const char *line);

}  // namespace kova::cryptomodule
