// Family behaviours that the fixtures and CAVP runs do not show: the mended faults and the
// edge cases of the text formats.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <string>

#include "cryptomodule/harness.h"
#include "cryptomodule/qvcrypto.h"
#include "kit/acvp/acvp_crypto.h"
#include "kit/acvp/rsa_fips.h"
#include "kit/crypto/random.h"
#include "kit/crypto/rsa.h"
#include "test_util.h"

namespace {

using kova::cmtest::readFile;
using kova::cmtest::TempDir;
using kova::cmtest::writeFile;
namespace kc = kova::acvp;

// Builds the two-element request array: the version object, then one vector set. `extra` is pasted
// in unchanged ahead of "revision", so it must carry its own trailing comma, as in
// "mode":"keyGen", below. `groups` may hold several objects if they are comma-separated.
std::string vs(const std::string &algorithm, const std::string &groups, const std::string &extra = "") {
  return R"([{"acvVersion":"1.0"},{"vsId":1,"algorithm":")" + algorithm + "\"," + extra +
         R"("revision":"1.0","testGroups":[)" + groups + "]}]";
}

// Owns the parsed response. Pointers got through testCase belong to `doc`, so they last only until
// the next go() or the end of the harness. `dir` must stay declared before `in` and `out`, whose
// initialisers call it.
struct Harness {
  TempDir dir;
  std::string in = dir.file("in.json"), out = dir.file("out.json");
  cJSON *doc = nullptr;
  ~Harness() { cJSON_Delete(doc); }
  // Runs one request and hands back the status of the function under test; checking it is left to
  // the caller. The previous response is freed before the new one is parsed. Empty or malformed
  // output leaves `doc` null, and the accessors then report missing values instead of crashing.
  int32_t go(int32_t (*fn)(const char *, const char *), const std::string &req) {
    writeFile(in, req);
    int32_t st = fn(in.c_str(), out.c_str());
    cJSON_Delete(doc);
    doc = cJSON_Parse(readFile(out).c_str());
    return st;
  }
  // `g` and `c` are zero-based positions, not tgId and tcId. Element 1 is the vector set, since
  // element 0 holds the version. The cJSON getters return null for a null parent, so a missing
  // level comes out as a null case.
  cJSON *testCase(int g, int c) {
    cJSON *groups = cJSON_GetObjectItem(cJSON_GetArrayItem(doc, 1), "testGroups");
    return cJSON_GetArrayItem(cJSON_GetObjectItem(cJSON_GetArrayItem(groups, g), "tests"), c);
  }
  // An absent member, a non-string and an empty string all come back as "", so compare against a
  // real value to prove that a member exists.
  std::string str(int g, int c, const char *k) {
    cJSON *it = cJSON_GetObjectItem(testCase(g, c), k);
    return cJSON_IsString(it) ? it->valuestring : "";
  }
  // Has three answers: 1 for true, 0 for false, and -1 when the member is absent or not a boolean.
  // The last one lets a test tell "failed" from "no verdict given".
  int boolean(int g, int c, const char *k) {
    cJSON *it = cJSON_GetObjectItem(testCase(g, c), k);
    return cJSON_IsBool(it) ? cJSON_IsTrue(it) : -1;
  }
};

// Takes two digits at a time, so an odd last digit is dropped: "abc" gives the single byte ab. A
// pair such as "zz" makes std::stoi throw.
kc::Bytes unhex(const std::string &h) {
  kc::Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

TEST(AesGcm, InternalIvIsGeneratedAndReturned) {
  // Both cases share the key and the plaintext, so nothing but the generated IV can set them
  // apart. GCM must not use an IV twice under one key.
  Harness r;
  std::string g = R"({"tgId":1,"testType":"AFT","direction":"encrypt","keyLen":128,"ivLen":96,"ivGen":"internal",
    "ivGenMode":"8.2.2","payloadLen":128,"aadLen":0,"tagLen":128,"tests":[
    {"tcId":1,"key":"000102030405060708090a0b0c0d0e0f","aad":"","pt":"00112233445566778899aabbccddeeff"},
    {"tcId":2,"key":"000102030405060708090a0b0c0d0e0f","aad":"","pt":"00112233445566778899aabbccddeeff"}]})";
  ASSERT_EQ(r.go(aes_gcm_gev_test, vs("ACVP-AES-GCM", g)), 0);
  std::string iv1 = r.str(0, 0, "iv"), iv2 = r.str(0, 1, "iv");
  // 96 bits are 12 bytes, hence 24 hex digits.
  EXPECT_EQ(iv1.size(), 24u);
  EXPECT_NE(iv1, iv2);
  // the returned IV, ciphertext and tag decrypt back to the plaintext
  kc::Bytes data = unhex(r.str(0, 0, "ct"));
  uint8_t tag[16];
  // Decrypts `data` in place. `tag` goes in uninitialised and comes out as the computed tag, so a
  // zero status alone does not show that it matches; the comparison with the response's tag below
  // does that.
  ASSERT_EQ(kc::aesGcm(false, unhex("000102030405060708090a0b0c0d0e0f"), unhex(iv1), {}, data, tag), 0);
  EXPECT_EQ(data, unhex("00112233445566778899aabbccddeeff"));
  EXPECT_EQ(kc::Bytes(tag, tag + 16), unhex(r.str(0, 0, "tag")));
}

TEST(Sha, NamesAreMatchedExactly) {
  Harness r;
  std::string g = R"({"tgId":1,"testType":"AFT","tests":[{"tcId":1,"msg":"616263","len":24}]})";
  ASSERT_EQ(r.go(sha_test, vs("SHA2-512/224", g)), 0);
  // Digests are written in upper case and this comparison is case-sensitive. 56 digits are the 28
  // bytes of the truncated hash.
  EXPECT_EQ(r.str(0, 0, "md"), "4634270F707B6A54DAAE7530460842E20E37ED265CEEE9A43E8924AA");
  EXPECT_NE(r.go(sha_test, vs("SHA2-2567", g)), 0);  // not taken as SHA2-256
  // The first run wrote its answer to this same path, so an empty read shows that a refused
  // request does not leave the earlier answer behind.
  EXPECT_EQ(readFile(r.out), "");
}

TEST(Hmac, MacLenTruncatesAndWholeBytesSuffice) {
  Harness r;
  // 25-byte message: a whole number of bytes is enough
  std::string g = R"({"tgId":1,"testType":"AFT","keyLen":160,"msgLen":200,"macLen":96,"tests":[
    {"tcId":1,"key":"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b","msg":"00112233445566778899aabbccddeeff0011223344556677ff"}]})";
  ASSERT_EQ(r.go(hmac_test, vs("HMAC-SHA2-256", g)), 0);
  // macLen is in bits: 96 / 8 = 12 bytes, or 24 digits of the 32-byte SHA-256 result.
  EXPECT_EQ(r.str(0, 0, "mac").size(), 24u);
  // 512 bits would ask for 64 bytes from a MAC that has only 32, so the request is refused, not
  // padded.
  std::string tooLong = R"({"tgId":1,"testType":"AFT","keyLen":8,"msgLen":8,"macLen":512,"tests":[{"tcId":1,"key":"00","msg":"00"}]})";
  EXPECT_NE(r.go(hmac_test, vs("HMAC-SHA2-256", tooLong)), 0);
}

TEST(Rsa, PrimeSearchNeverGoesBelowItsStart) {
  struct {
    // From 14 the odd candidates are 15, then 17. 13 is prime already and is returned itself. From
    // 24 the search passes 25 and 27 to reach 29. An even start moves up to an odd number first,
    // so 2 gives 3 although 2 is prime.
    unsigned long start, prime;
  } cases[] = {{14, 17}, {13, 13}, {24, 29}, {2, 3}};
  for (auto &c : cases) {
    kc::BigNum p;
    ASSERT_EQ(kc::incrementalPrimeFind(kc::BigNum(c.start), p), 0);
    EXPECT_EQ(p.cmp(kc::BigNum(c.prime)), 0) << c.start;
  }
}

TEST(Rsa, FailedPrimeEndsTheCaseWithAnError) {
  Harness r;
  // xP at the top of its range leaves no room for a prime below 2^bits(xP)
  std::string x(256, 'f');
  std::string g = R"({"tgId":1,"modulo":2048,"primeTest":"tblC2","testType":"AFT","tests":[{"tcId":1,"e":"010001",
    "xP":")" + x + R"(","xQ":")" + x + R"(","xP1":"1000000000000000000000000000000000001","xP2":"1000000000000000000000000000000000001",
    "xQ1":"1000000000000000000000000000000000001","xQ2":"1000000000000000000000000000000000001"}]})";
  // The failure of one case fails the whole call, and no partial response is left in the output
  // file.
  EXPECT_NE(r.go(rsa_keygen_test, vs("RSA", g, R"("mode":"keyGen",)")), 0);
  EXPECT_EQ(readFile(r.out), "");
}

TEST(Rsa, Sp1TextAnswers) {
  TempDir d;
  // The modulus is 15 and the exponent 3. EM = 10 is hexadecimal 16, not below the modulus, so it
  // answers FAIL. The second case brings no n or d and uses those of the first: 1^3 mod 15 = 1.
  writeFile(d.file("in.json"), "[mod = 1024]\n\nCOUNT = 0\nn = 0f\nd = 03\nEM = 10\n\nCOUNT = 1\nEM = 01\n");
  // A FAIL answer belongs to the response text, so the call still returns 0.
  ASSERT_EQ(rsa_sp1_test(d.file("in.json").c_str(), d.file("out.json").c_str()), 0);
  std::string out = readFile(d.file("out.json"));
  EXPECT_NE(out.find("EM = 10\nS = FAIL\n"), std::string::npos) << out;
  EXPECT_NE(out.find("EM = 01\nS = 01\n"), std::string::npos) << out;
}

TEST(Rsa, PairwiseCheckOfAKitKey) {
  randomContext *rng = nullptr;
  RSAKey *key = nullptr;
  ASSERT_EQ(RANDOM_acquireContext(&rng), 0);
  ASSERT_EQ(RSA_createKey(&key), 0);
  // The key is freshly generated on each run, so the check is not tied to one stored vector.
  ASSERT_EQ(RSA_generateKey(rng, key, 2048, nullptr), 0);
  EXPECT_EQ(myRSA_generateKey_FIPS_consistancy_test(key), 0);
  RSA_freeKey(&key, nullptr);
  RANDOM_releaseContext(&rng);
}

TEST(Rsa, ComponentTextGivesAKeyPerSectionAndRawSignatures) {
  TempDir d;
  writeFile(d.file("in.json"), "[mod = 1024]\nCOUNT = 0\nSHAAlg = SHA256\nMsg = 05\n[mod = 1024]\nMsg = 01\n");
  ASSERT_EQ(rsa_siggen_comp_test(d.file("in.json").c_str(), d.file("out.json").c_str()), 0);
  std::string out = readFile(d.file("out.json"));
  // The leading newline ties the match to the start of a line. If no modulus is found, n1 is npos
  // and n1 + 1 wraps to 0; the second search then fails as well, so the assertion on n2 covers
  // both.
  size_t n1 = out.find("\nn = "), n2 = out.find("\nn = ", n1 + 1);
  ASSERT_NE(n2, std::string::npos) << out;
  // Five of the 40 characters are the "\nn = " prefix, which leaves 35 leading digits of each
  // modulus to compare.
  EXPECT_NE(out.substr(n1, 40), out.substr(n2, 40));  // a new key for the second section
  EXPECT_NE(out.find("e = 010001\n"), std::string::npos);
  EXPECT_NE(out.find("Msg = 01\nS = 01\n"), std::string::npos) << out;  // 1^d = 1
  writeFile(d.file("in.json"), "[mod = 8192]\n");
  EXPECT_NE(rsa_siggen_comp_test(d.file("in.json").c_str(), d.file("out.json").c_str()), 0);
  // The refusal is also written to the response, and this line ends in CRLF, unlike the answer
  // lines matched above.
  EXPECT_NE(readFile(d.file("out.json")).find("ERROR: modulus greater than test maximum\r\n"), std::string::npos);
}

TEST(Dsa, LegacyKeyPairsInGroup14) {
  TempDir d;
  // Two numbers are called N here. The one in the section header is a size in bits; the one on its
  // own line is how many pairs to make, and its stray bracket does not stop it from being read as
  // 2.
  writeFile(d.file("in.json"), "# legacy\n[mod = L=2048, N=256]\nN = 2]\n");
  ASSERT_EQ(dsa_keypair_test_legacy(d.file("in.json").c_str(), d.file("out.json").c_str(), 0), 0);
  std::string out = readFile(d.file("out.json"));
  EXPECT_NE(out.find("G = 02\r\n"), std::string::npos);
  size_t x = 0, count = 0;
  while ((x = out.find("X = ", x)) != std::string::npos) ++count, ++x;
  // Stepping x past each hit lets the search move on. Two private values mean that two pairs were
  // written.
  EXPECT_EQ(count, 2u);
}

TEST(Tdes, MonteCarloKeyingOptionTwoAndLongInput) {
  Harness r;
  // keyingOption 2 keeps key 3 equal to key 1; a longer input gets one record and the test goes on
  std::string g = R"({"tgId":1,"testType":"MCT","direction":"decrypt","keyingOption":2,"tests":[
    {"tcId":1,"key1":"0123456789abcdef","key2":"23456789abcdef01","key3":"0123456789abcdef","iv":"0000000000000000",
     "ct":"00112233445566778899aabbccddeeff"},
    {"tcId":2,"key1":"0123456789abcdef","key2":"23456789abcdef01","key3":"0123456789abcdef","iv":"1111111111111111",
     "ct":"0011223344556677"}]})";
  ASSERT_EQ(r.go(tdea_mct_cbc_test, vs("ACVP-TDES-CBC", g)), 0);
  cJSON *first = cJSON_GetObjectItem(r.testCase(0, 0), "resultsArray");
  // 16 bytes of ciphertext are two blocks, so this case yields one record, while the single-block
  // case after it runs the full 400.
  ASSERT_EQ(cJSON_GetArraySize(first), 1);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetArrayItem(first, 0)), 2);  // iv and ct only
  cJSON *res = cJSON_GetObjectItem(r.testCase(0, 1), "resultsArray");
  ASSERT_EQ(cJSON_GetArraySize(res), 400);
  // The keys change from record to record, so the key relation and the parity are checked in every
  // one and not just at the end.
  for (int i = 0; i < 400; ++i) {
    cJSON *o = cJSON_GetArrayItem(res, i);
    std::string k1 = cJSON_GetObjectItem(o, "key1")->valuestring, k3 = cJSON_GetObjectItem(o, "key3")->valuestring;
    ASSERT_EQ(k1, k3) << i;
    // DES keys use the low bit of each byte to make the number of one bits odd: 0x23 has three,
    // 0x45 has three.
    for (uint8_t b : unhex(k1)) ASSERT_EQ(__builtin_popcount(b) % 2, 1) << i;  // odd parity
  }
}

TEST(Tdes, TextFileKeysAndSections) {
  TempDir d;
  // single-key EDE is single DES: the NIST DES vector for key 0101010101010101
  writeFile(d.file("in.json"),
            "[ENCRYPT]\n\nCOUNT = 0\nKEYs = 0101010101010101\nIV = 0000000000000000\nPLAINTEXT = 8000000000000000\n"
            "CIPHERTEXT = 00\nCOUNT = 1\n");
  ASSERT_EQ(tdea_kat_mmt(d.file("in.json").c_str(), d.file("out.json").c_str()), 0);
  std::string out = readFile(d.file("out.json"));
  // The CIPHERTEXT = 00 of the request is not echoed; the computed value stands in its place, in
  // lower-case hex. With all three keys equal, the decrypt step undoes the first encrypt step and
  // one DES encryption remains.
  EXPECT_NE(out.find("PLAINTEXT = 8000000000000000\nCIPHERTEXT = 95f8a5e5dd31d900\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("COUNT = 1"), std::string::npos);  // response ends before the stray line
  // after NumKeys, a KEYs line is dropped and the key stays cleared
  writeFile(d.file("in.json"), "NumKeys = 1\n[ENCRYPT]\nCOUNT = 0\nKEYs = 0101010101010101\nIV = 0000000000000000\n");
  ASSERT_EQ(tdea_kat_mmt(d.file("in.json").c_str(), d.file("out.json").c_str()), 0);
  EXPECT_EQ(readFile(d.file("out.json")).find("KEYs"), std::string::npos);
}

TEST(AesCcm, InconsistentLengthsReturnAnErrorAndTheProcessLives) {
  TempDir d;
  // The key is 14 bytes long, which is no AES key size (16, 24 or 32).
  writeFile(d.file("in.json"), "Plen = 0\nNlen = 7\nTlen = 4\n[Alen = 0]\nKey = 0011223344556677889900112233\n");
  EXPECT_EQ(aes_ccm(d.file("in.json").c_str(), d.file("out.json").c_str()), -6000);
  // Plen 24 plus Tlen 16 calls for 40 bytes of CT, but the line gives 2. Reading on by the
  // declared lengths would run past the input.
  writeFile(d.file("in.json"), "[Alen = 0, Plen = 24, Nlen = 7, Tlen = 16]\nKey = 00112233445566778899001122334455\n"
                               "Nonce = 00112233445566\nAdata = 00\nCT = 0011\n");
  EXPECT_EQ(aes_ccm(d.file("in.json").c_str(), d.file("out.json").c_str()), -6000);
  // Plen is 2^63 - 1, so adding Tlen would overflow a signed 64-bit integer. The length has to be
  // refused without relying on that sum.
  writeFile(d.file("in.json"), "[Alen = 0, Plen = 9223372036854775807, Nlen = 7, Tlen = 4]\nCT = 00\n");
  EXPECT_EQ(aes_ccm(d.file("in.json").c_str(), d.file("out.json").c_str()), -6000);
}

TEST(Drbg, HealthIterationForcesReseedError) {
  TempDir d;
  // 64 hex digits are 256 bits, agreeing with the EntropyInputLen given below.
  std::string ent(64, '1'), add(64, '2');
  std::string c = "EntropyInput = " + ent + "\nNonce = \nPersonalizationString = \nEntropyInputReseed = " + ent +
                  "\nAdditionalInputReseed = \nAdditionalInput = " + add + "\nAdditionalInput = " + add + "\n";
  // Both counts receive the same inputs, so the forced error in one and the normal answer in the
  // other cannot come from the data.
  writeFile(d.file("in.json"), "[AES-128 no df]\n[PredictionResistance = False]\n[EntropyInputLen = 256]\n"
                               "[ReturnedBitsLen = 512]\n[Iteration = 49]\n\nCOUNT = 0\n" + c + "\nCOUNT = 1\n" + c);
  // The status is not examined here; the response text alone decides the test.
  drbg_ctr_health(d.file("in.json").c_str(), d.file("out.json").c_str());
  std::string out = readFile(d.file("out.json"));
  EXPECT_NE(out.find("Error = ERR_NIST_RNG_DBRG_RESEED_NEEDED\n"), std::string::npos) << out;
  size_t bits = out.find("ReturnedBits = ");
  ASSERT_NE(bits, std::string::npos) << out;  // the case after a failure runs normally
  // "ReturnedBits = " has 15 characters, so what is left up to the line end is the value: 512
  // bits, or 128 digits.
  EXPECT_EQ(out.find('\n', bits) - bits - 15, 128u);  // ReturnedBitsLen honoured
}

// A returned length beyond what one request may give (2^19 bits) is refused before any buffer
// is sized by it: a length that does not fit in memory once ended the process.
TEST(Drbg, ReturnedLengthsBeyondOneRequestAreRefused) {
  TempDir d;
  // The first value does not fit in 64 bits. 524296 is 2^19 + 8, the first whole-byte length above
  // the limit. -8 is negative and 13 is not a whole number of bytes.
  for (const char *len : {"22222222222222222222", "524296", "-8", "13"}) {
    SCOPED_TRACE(len);
    writeFile(d.file("in.json"), std::string("[AES-128 no df]\n[PredictionResistance = False]\n[ReturnedBitsLen = ") +
                                     len + "]\n\nCOUNT = 0\nEntropyInput = " + std::string(64, '1') +
                                     "\nAdditionalInput = \nAdditionalInput = \n");
    // Refused by the reader (not by the generator once a buffer has been sized).
    EXPECT_EQ(drbg_ctr_health(d.file("in.json").c_str(), d.file("out.json").c_str()),
              kova::cryptomodule::kHarnessError);
    // The space before the equals sign matters: an echoed ReturnedBitsLen header does not match
    // this text.
    EXPECT_EQ(readFile(d.file("out.json")).find("ReturnedBits ="), std::string::npos);
  }
  std::string req = readFile(kova::cmtest::sourceDir() + "/tests/cryptomodule/fixtures/drbg_ctr.req.json");
  size_t at = req.find("\"returnedBitsLen\": 512");
  ASSERT_NE(at, std::string::npos);
  Harness h;
  // 22 is the length of the text being replaced, from the opening quote through 512. Only the
  // first group that has it is changed, and the rest of the fixture stays valid.
  EXPECT_EQ(h.go(drbg_ctr, req.replace(at, 22, "\"returnedBitsLen\": 524296")), kova::cryptomodule::kHarnessError);
}

TEST(Drbg, DualEcIsRefused) {
  TempDir d;
  writeFile(d.file("in.json"), "[SHA-256]\n");
  EXPECT_NE(drbg_ecc(d.file("in.json").c_str(), d.file("out.json").c_str()), 0);
}

TEST(Rng, BadKeySizeStopsBeforeTheLine) {
  TempDir d;
  // 170 bits are not a whole number of bytes. The COUNT line has been echoed by then, so it stays
  // in the output, while the b line does not.
  writeFile(d.file("in.json"), "COUNT = 0\nb = 170\nXKey = 00\n");
  EXPECT_NE(rng_vst(d.file("in.json").c_str(), d.file("out.json").c_str()), 0);
  EXPECT_EQ(readFile(d.file("out.json")), "COUNT = 0\n");
  writeFile(d.file("in.json"), "COUNT = 0\nXSeed = 00\n");  // no b after COUNT
  EXPECT_NE(rng_vst(d.file("in.json").c_str(), d.file("out.json").c_str()), 0);
  // 120 bytes without a b line: more than the Monte Carlo test's 64-byte buffer
  writeFile(d.file("in.json"), "COUNT = 0\nXKey = " + std::string(240, 'a') + "\n");
  EXPECT_NE(rng_mct(d.file("in.json").c_str(), d.file("out.json").c_str()), 0);
}

TEST(Ecdsa, UnsupportedCurveStopsWithAnError) {
  Harness r;
  EXPECT_NE(r.go(ecdsa_keypair_test, vs("ECDSA", R"({"tgId":1,"curve":"P-521","tests":[{"tcId":1}]})", R"("mode":"keyGen",)")), 0);
  // The curve is refused before any response is written, so the file reads as empty.
  EXPECT_EQ(readFile(r.out), "");
}

TEST(Dsa, OnlyL2048N256KeyPairs) {
  TempDir d;
  // 3072/256 is a standard DSA size pair, so the refusal marks a limit of this harness and not a
  // malformed request. Unlike the legacy entry point, this one takes JSON.
  writeFile(d.file("in.json"), vs("DSA", R"({"tgId":1,"l":3072,"n":256,"tests":[{"tcId":1}]})"));
  EXPECT_NE(dsa_keypair_test(d.file("in.json").c_str(), d.file("out.json").c_str(), 0), 0);
  EXPECT_EQ(readFile(d.file("out.json")), "");
}

// The P-256 base point, which is also the public key for private key 1. The tests below use it
// wherever they need a point that is on the curve.
const char kP256Gx[] = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
const char kP256Gy[] = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";

TEST(Ecdsa, KeyValidationNeedsFullCoordinatesBelowThePrime) {
  const std::string p = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
  std::string gx = kP256Gx, gy = kP256Gy;
  auto tc = [](int id, const std::string &x, const std::string &y) {
    return R"({"tcId":)" + std::to_string(id) + R"(,"qx":")" + x + R"(","qy":")" + y + "\"}";
  };
  // Case 2 drops the leading byte 6b of x. Case 3 uses the prime itself, which would reduce to 0
  // and so is not a valid field element. Case 4 has no y.
  std::string g = R"({"tgId":1,"curve":"P-256","tests":[)" + tc(1, gx, gy) + "," + tc(2, gx.substr(2), gy) + "," +
                  tc(3, p, gy) + "," + R"({"tcId":4,"qx":")" + gx + "\"}]}";
  Harness r;
  ASSERT_EQ(r.go(ecdsa_pkv_test, vs("ECDSA", g, R"("mode":"keyVer",)")), 0);
  EXPECT_EQ(r.boolean(0, 0, "testPassed"), 1);
  EXPECT_EQ(r.boolean(0, 1, "testPassed"), 0);   // 31-byte x
  EXPECT_EQ(r.boolean(0, 2, "testPassed"), 0);   // x equal to the field prime
  EXPECT_EQ(r.boolean(0, 3, "testPassed"), -1);  // no y: no verdict
}

TEST(KasEcc, RefusedServerKey) {
  Harness r;
  // Closes the X string early and opens the Y member, leaving the last quote to the surrounding
  // literal. Y = 1 does not belong to this X, so the point is off the curve.
  std::string bad = std::string(kP256Gx) + "\",\"ephemeralPublicServerY\":\"" + std::string(63, '0') + "1";
  std::string val = R"({"tgId":1,"testType":"VAL","scheme":"ephemeralUnified","domainParameterGenerationMode":"P-256",
    "kasRole":"initiator","hashFunctionZ":"SHA2-256","tests":[
    {"tcId":1,"ephemeralPublicServerX":")" + bad + R"(","ephemeralPrivateIut":"01","ephemeralPublicIutX":")" + kP256Gx +
                    R"(","ephemeralPublicIutY":")" + kP256Gy + R"(","hashZ":"00"},
    {"tcId":2,"ephemeralPublicServerX":")" + std::string(kP256Gx) + R"(","ephemeralPublicServerY":")" + kP256Gy +
                    R"(","ephemeralPrivateIut":"01","ephemeralPublicIutX":")" + kP256Gx + R"(","ephemeralPublicIutY":")" +
                    kP256Gy + R"(","hashZ":"00"}]})";
  // a validation case whose server key is refused answers false and the walk goes on
  ASSERT_EQ(r.go([](const char *i, const char *o) { return kas_ecdh_ssc_test(i, o, 0); }, vs("KAS-ECC-SSC", val)), 0);
  EXPECT_EQ(r.boolean(0, 0, "testPassed"), 0);
  // This server key is valid, but hashZ "00" cannot equal a SHA-256 digest, so the answer is false
  // here too. Having an answer at all shows that the second case was reached.
  EXPECT_EQ(r.boolean(0, 1, "testPassed"), 0);
  // a computation case with that key is an error, never a process exit
  std::string aft = R"({"tgId":1,"testType":"AFT","scheme":"ephemeralUnified","domainParameterGenerationMode":"P-256",
    "kasRole":"initiator","hashFunctionZ":"SHA2-256","tests":[{"tcId":1,"ephemeralPublicServerX":")" + bad + R"("}]})";
  EXPECT_NE(r.go([](const char *i, const char *o) { return kas_ecdh_ssc_test(i, o, 1); }, vs("KAS-ECC-SSC", aft)), 0);
}

TEST(KasEcc, TagFollowsMacLenAndRefusesLongTags) {
  Harness r;
  auto group = [](int macLen, const char *hash) {
    return R"({"tgId":1,"testType":"AFT","parmSet":"ec","scheme":"ephemeralUnified","curve":"P-256","kasRole":"responder",
      "kasMode":"noKdfNoKc","hashAlg":")" + std::string(hash) + R"(","keyLen":128,"macLen":)" + std::to_string(macLen) +
           R"(,"kdfType":"concatenation","tests":[{"tcId":1,"nonceNoKc":"00112233","ephemeralPublicServerX":")" + kP256Gx +
           R"(","ephemeralPublicServerY":")" + kP256Gy + "\"}]}";
  };
  auto run = [](const char *i, const char *o) { return kas_ecdh_test(i, o, 0); };
  ASSERT_EQ(r.go(run, vs("KAS-ECC", group(64, "SHA2-256"))), 0);
  // macLen 64 is in bits: 8 bytes, 16 digits.
  EXPECT_EQ(r.str(0, 0, "tagIut").size(), 16u);
  EXPECT_EQ(r.str(0, 0, "oi").size(), 94u);
  EXPECT_EQ(r.str(0, 0, "oi").substr(0, 22), "434156536964A1B2C3D4E5");  // responder: server id first
  // SHA-1: the built OtherInfo is zero-filled past the 31 bytes it has
  ASSERT_EQ(r.go(run, vs("KAS-ECC", group(64, "SHA-1"))), 0);
  // 31 bytes fill the first 62 digits; the other 16 bytes of the 47 are zero, giving 32 zero
  // digits.
  EXPECT_EQ(r.str(0, 0, "oi").substr(62), std::string(32, '0'));
  EXPECT_NE(r.go(run, vs("KAS-ECC", group(192, "SHA-1"))), 0);  // 24-byte tag over a 20-byte digest
}

TEST(KasFfc, ValidationComparesTheHashAsUpperCaseText) {
  // Z = 0x20^5 mod p = 2^25, as long as the group-14 prime
  kc::Bytes z(256, 0);
  // The array is big-endian, so byte 252 has weight 2^24 and the value 2 there makes 2^25. The
  // leading zero bytes are hashed too, because Z keeps the full length of the prime.
  z[252] = 0x02;
  kc::Bytes d;
  ASSERT_EQ(kc::digest(kc::Hash::Sha256, z.data(), z.size(), d), 0);
  std::string upper;
  for (uint8_t b : d) {
    char t[3];
    snprintf(t, sizeof t, "%02X", b);
    upper += t;
  }
  std::string lower = upper;
  for (auto &c : lower) c = static_cast<char>(tolower(c));
  std::string lastDigit = upper;
  // Picks a digit sure to differ from the present one: 0 becomes 1, and anything else becomes 0.
  lastDigit.back() = lastDigit.back() == '0' ? '1' : '0';
  auto tc = [](int id, const std::string &h) {
    // The key pair is consistent with generator 2: private value 5 gives 2^5 = 0x20.
    return R"({"tcId":)" + std::to_string(id) +
           R"(,"ephemeralPublicServer":"20","ephemeralPrivateIut":"05","ephemeralPublicIut":"20","hashZ":")" + h + "\"}";
  };
  std::string g = R"({"tgId":1,"scheme":"dhEphem","domainParameterGenerationMode":"MODP-2048","testType":"VAL",
    "kasRole":"initiator","hashFunctionZ":"SHA2-256","tests":[)" + tc(1, upper) + "," + tc(2, lower) + "," +
                  tc(3, lastDigit) + "]}";
  Harness r;
  ASSERT_EQ(r.go([](const char *i, const char *o) { return kas_dh_ssc_test(i, o, 0); }, vs("KAS-FFC-SSC", g)), 0);
  EXPECT_EQ(r.boolean(0, 0, "testPassed"), 1);
  // The same digest bytes in lower case are rejected, because the comparison is of text and not of
  // bytes.
  EXPECT_EQ(r.boolean(0, 1, "testPassed"), 0);
  EXPECT_EQ(r.boolean(0, 2, "testPassed"), 0);
}

TEST(KasFfc, RefusedServerValueIsFalseInValidation) {
  Harness r;
  std::string g = R"({"tgId":1,"scheme":"dhEphem","domainParameterGenerationMode":"MODP-2048","testType":"VAL",
    "kasRole":"initiator","hashFunctionZ":"SHA2-256","tests":[
    {"tcId":1,"ephemeralPublicServer":"00","ephemeralPrivateIut":"05","ephemeralPublicIut":"20","hashZ":"00"},
    {"tcId":2,"ephemeralPublicServer":"01","ephemeralPrivateIut":"05","ephemeralPublicIut":"20","hashZ":"00"}]})";
  // A refused value counts as a verdict for its case, so the call as a whole still succeeds.
  ASSERT_EQ(r.go([](const char *i, const char *o) { return kas_dh_ssc_test(i, o, 0); }, vs("KAS-FFC-SSC", g)), 0);
  EXPECT_EQ(r.boolean(0, 0, "testPassed"), 0);
  EXPECT_EQ(r.boolean(0, 1, "testPassed"), 0);
}

}  // namespace
