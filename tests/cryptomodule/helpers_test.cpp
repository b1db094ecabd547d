// Vector-file helpers: hex and number conversions, the ACVP accessors, the line parser.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cryptomodule/acvp_json.h"
#include "cryptomodule/fipstest_helper.h"

namespace {

std::string hex(const uint8_t *b, int n) {
  std::string s;
  char t[3];
  for (int i = 0; i < n; ++i) {
    snprintf(t, sizeof t, "%02x", b[i]);
    s += t;
  }
  return s;
}

TEST(HexHelpers, Hex2binTable) {
  struct {
    const char *in;
    int count;
    const char *bytes;
  } cases[] = {{"abc", 2, "0abc"}, {"ab\n", 1, "ab"}, {"AbCd", 2, "abcd"}, {"a1g", -1, ""}, {"", 0, ""}};
  for (auto &c : cases) {
    uint8_t out[8] = {0};
    int n = hex2bin(c.in, out);
    EXPECT_EQ(n, c.count) << c.in;
    if (n > 0) {
      EXPECT_EQ(hex(out, n), c.bytes) << c.in;
    }
  }
  // Starts at a value that is not a possible answer, so the 0 below must have been written by the
  // call. Empty input still returns a buffer, which the caller has to free.
  long count = -2;
  uint8_t *buf = hex2bin_m("", &count);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(count, 0);
  free(buf);
}

TEST(HexHelpers, FromHexStrTable) {
  struct {
    int size;
    const char *text;
    int ok;
    const char *bytes;
  } cases[] = {{4, "1", 1, "00000001"}, {1, "00ff", 1, "ff"}, {1, "01ff", 0, ""}, {2, "x123", 1, "0123"}, {2, "zz", 0, ""}};
  for (auto &c : cases) {
    uint8_t out[8];
    EXPECT_EQ(from_hex_str(out, c.size, c.text), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(hex(out, c.size), c.bytes) << c.text;
    }
  }
}

TEST(HexHelpers, Bin2hexNeedsRoomForTerminator) {
  const uint8_t b[2] = {0xab, 0x01};
  char out[5];
  // Two bytes take four digits plus the terminator, so a size of 4 is one short.
  EXPECT_EQ(bin2hex(b, 2, out, 4), nullptr);
  ASSERT_NE(bin2hex(b, 2, out, 5), nullptr);
  EXPECT_STREQ(out, "AB01");
  char low[5];
  to_hex_str(low, b, 2);
  EXPECT_STREQ(low, "ab01");
}

TEST(HexHelpers, ParseLineSplitsNameAndValue) {
  char work[64];
  char *name = nullptr, *value = nullptr;
  // Blanks around both the name and the value are trimmed. A line without an equals sign returns
  // 0.
  ASSERT_EQ(parse_line(&name, &value, work, "  Key = 00ff  "), 1);
  EXPECT_STREQ(name, "Key");
  EXPECT_STREQ(value, "00ff");
  EXPECT_EQ(parse_line(&name, &value, work, "no equals here\n"), 0);
}

TEST(HexHelpers, ShaCalcMdKnowsOnlyFourLengths) {
  uint8_t out[64];
  EXPECT_EQ(sha_calcMD(out, 32, reinterpret_cast<const uint8_t *>("abc"), 3), 0);
  EXPECT_EQ(hex(out, 4), "ba7816bf");
  // 28 bytes is the SHA-224 length, yet it is refused.
  EXPECT_EQ(sha_calcMD(out, 28, reinterpret_cast<const uint8_t *>("abc"), 3), -6000);
}

TEST(AcvpJson, VersionCheck) {
  struct {
    const char *doc;
    // 1 means the version matches, and "1.0.1" counts as 1.0. 0 means another version. -1 means
    // the document has the wrong shape: one element only, no version member, or not an array.
    int want;
  } cases[] = {{R"([{"acvVersion":"1.0.1"},{}])", 1},
               {R"([{"acvVersion":"2.0"},{}])", 0},
               {R"([{"acvVersion":"1.0"}])", -1},
               {R"([{"noVersion":"1.0"},{}])", -1},
               {R"({"acvVersion":"1.0"})", -1}};
  for (auto &c : cases) {
    cJSON *doc = cJSON_Parse(c.doc);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(verify_acvp_version(doc, "1.0"), c.want) << c.doc;
    cJSON_Delete(doc);
  }
}

TEST(AcvpJson, PutThenGet) {
  cJSON *obj = cJSON_CreateObject();
  ASSERT_EQ(put_string("name", "value", obj), 0);
  ASSERT_EQ(put_integer("n", -7, obj), 0);
  cJSON *it = nullptr;
  ASSERT_EQ(get_string_object(&it, obj, "name"), 0);
  EXPECT_STREQ(it->valuestring, "value");
  ASSERT_EQ(get_integer_object(&it, obj, "n"), 0);
  EXPECT_EQ(it->valueint, -7);
  EXPECT_EQ(get_object(&it, obj, "Name"), -1);  // exact names only
  EXPECT_EQ(get_object(&it, nullptr, "name"), -1);
  cJSON *arr = cJSON_CreateArray();
  // An array parent is accepted too and gains an element.
  EXPECT_EQ(put_string("ignored", "x", arr), 0);
  EXPECT_EQ(cJSON_GetArraySize(arr), 1);
  EXPECT_EQ(put_string("x", "y", nullptr), -1);
  cJSON_Delete(arr);
  // Deleting the parent also frees the members that were added to it.
  cJSON_Delete(obj);
}

TEST(AcvpJson, InitOutputCopiesVersion) {
  cJSON *doc = cJSON_Parse(R"([{"acvVersion":"1.0"},{"vsId":1}])");
  cJSON *out = init_output(doc);
  ASSERT_NE(out, nullptr);
  char *text = cJSON_PrintUnformatted(out);
  // Only the version object is carried over, not the vector set.
  EXPECT_STREQ(text, R"([{"acvVersion":"1.0"}])");
  free(text);
  // Both trees are deleted, so the output must hold its own copy of the version and share no node
  // with the request.
  cJSON_Delete(out);
  cJSON_Delete(doc);
}

}  // namespace
