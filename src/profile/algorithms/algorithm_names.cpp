/*
 * Turns algorithm names from a profile into numbers, through constant tables searched by one
 * linear helper. The functions that look a name up put their own fallback in the result first, so
 * a name missing from the table gives that number and no failure. The ESP mask takes two steps:
 * names become a hash code plus an encryption code with key length, then these are matched against
 * g_sup_saInfo to collect bits. Table lookups compare whole names, case included; the proposal
 * walk also accepts a name that merely begins with a row's name. No state is kept between calls.
 */
#include "profile/algorithms/algorithm_names.h"

#include <string>

#include "support/log/logger.h"

namespace kova::profile {

namespace {

constexpr std::int32_t kModule = kLogModuleProduct;

template <typename T> struct Named {
  std::string_view name;
  T value;
};

// The first equal name wins. On a miss `out` stays untouched, and callers depend on that: several
// ignore the returned flag and simply return what they had put in `out` before the call.
template <typename T, std::size_t N>
bool lookup(const Named<T> (&table)[N], std::string_view name, T &out) {
  for (const auto &row : table) {
    if (row.name == name) {
      out = row.value;
      return true;
    }
  }
  return false;
}

std::string str(std::string_view v) { return std::string(v); }

// Integer value of a text the way the profile reads numbers: leading blanks, an
// optional sign, then digits; anything else stops the number (no digits: 0).
long long leadingInteger(std::string_view s) {
  // " 32 bytes" gives 32 and "-16" gives -16, while "0x20" gives 0 because the x ends the number.
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                          s[i] == '\v' || s[i] == '\f'))
    ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  long long v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before the multiplication, so v is at most 100000000000 when scaled and can end no
    // higher than 1000000000009.
    if (v > 100000000000LL)
      break; // large enough for every comparison made here; never overflows
    v = v * 10 + (s[i] - '0');
  }
  return negative ? -v : v;
}

constexpr Named<int> kIkev1Hash[] = {{"MD5", 1},      {"SHA", 2},      {"SHA1", 2},
                                     {"TIGER", 3},    {"SHA2_256", 4}, {"SHA2_384", 5},
                                     {"SHA2_512", 6}};
// Not interchangeable with the IKEv1 table: SHA and SHA1 are different numbers here, 7 and 2, and
// SHA2_256 is 12 where IKEv1 has 4.
constexpr Named<int> kIkev2Hash[] = {{"MD5", 1},       {"SHA", 7},       {"SHA1", 2},
                                     {"SHA2_256", 12}, {"SHA2_384", 13}, {"SHA2_512", 14}};
constexpr Named<int> kIkeAuth[] = {{"ECDSA_256", 9},  {"ECDSA_384", 10}, {"RSA", 1},
                                   {"RSA_SIG", 1},    {"PRE_SHARED", 2}, {"ECDSA_521", 11}};
constexpr Named<int> kDhGroup[] = {
    {"MODP_768", 1},   {"MODP_1024", 2},  {"GP_155", 3},     {"GP_185", 4},     {"MODP_1536", 5},
    {"GF_163_1", 6},   {"GF_163_2", 7},   {"GF_283_3", 8},   {"GF_283_4", 9},   {"GF_409_5", 10},
    {"GF_409_6", 11},  {"GF_571_7", 12},  {"GF_571_8", 13},  {"MODP_2048", 14}, {"MODP_3072", 15},
    {"MODP_4096", 16}, {"MODP_6144", 17}, {"MODP_8192", 18}, {"ECN_256", 19},   {"ECN_384", 20},
    {"ECN_521", 21},   {"ECN_192", 25},   {"ECN_224", 26}};
constexpr Named<int> kIkeEncryption[] = {{"DES_CBC", 1},  {"IDEA_CBC", 2},        {"BLOWFISH_CBC", 3},
                                         {"RC5_R16_B64_CBC", 4}, {"3DES_CBC", 5}, {"CAST_CBC", 6},
                                         {"AES_CBC", 7},  {"CAMELLIA_CBC", 8}};
// The proposal walk of IKEEncryptionAlgorithmValue, in this order.
constexpr Named<int> kIkeEncryptionWalk[] = {{"3DES", 5}, {"AES_CBC", 7}};
// Separate numbering from the lists used for the transform mask: esp-aes-gcm is 3 here but 0 in
// kEspHashList, so codes of the two families must not be mixed.
constexpr Named<int> kEspHashVendor[] = {
    {"esp-md5-hmac", 1}, {"esp-sha-hmac", 2}, {"esp-aes-gcm", 3}};
constexpr Named<int> kEspEncryptionVendor[] = {{"esp-3des", 1},       {"esp-aes128", 2},
                                               {"esp-aes256", 3},     {"esp-aes192", 4},
                                               {"esp-aes128-gcm", 5}, {"esp-aes256-gcm", 6}};
// GCM brings its own integrity check, so its hash code is 0 and it pairs with the g_sup_saInfo
// rows whose espHash is 0.
constexpr Named<std::uint16_t> kEspHashList[] = {
    {"esp-md5-hmac", 1}, {"esp-sha-hmac", 2}, {"esp-aes-gcm", 0}, {"esp-sha2-256-hmac", 4}};
// Each value is a code and a key length in bytes. The length tells apart names that share a code:
// esp-aes128, esp-aes192 and esp-aes256 are all code 4, with 16, 24 and 32 bytes.
constexpr Named<EspEncryptionCode> kEspEncryptionList[] = {
    {"esp-3des", {2, 0}},        {"esp-aes128-gcm", {6, 16}}, {"esp-aes256-gcm", {6, 32}},
    {"esp-aes128", {4, 16}},     {"esp-aes192", {4, 24}},     {"esp-aes256", {4, 32}}};

} // namespace

// The hash and encryption columns use the codes of kEspHashList and kEspEncryptionList. Rows
// 0x0204, 0x0404 and 0x0804 carry two bits, the 0x0004 of the row without a key length and one of
// their own, so a row's value has to be ORed in whole.
const SupSaInfo g_sup_saInfo[kSupSaInfoCount] = {
    {0x0000, 0, 0, 0},  {0x0001, 1, 2, 0},  {0x0008, 2, 2, 0},  {0x0010, 0, 6, 16},
    {0x0020, 0, 6, 32}, {0x0002, 2, 4, 0},  {0x0040, 2, 4, 16}, {0x0080, 2, 4, 24},
    {0x0100, 2, 4, 32}, {0x0004, 1, 4, 0},  {0x0204, 1, 4, 16}, {0x0404, 1, 4, 24},
    {0x0804, 1, 4, 32}, {0x1000, 4, 4, 0},  {0x2000, 4, 4, 16}, {0x4000, 4, 4, 24},
    {0x8000, 4, 4, 32},
};

std::uint16_t espHashListCode(std::string_view name) {
  std::uint16_t code = 0;
  lookup(kEspHashList, name, code);
  return code;
}

EspEncryptionCode espEncryptionListCode(std::string_view name) {
  EspEncryptionCode code{0, 0};
  lookup(kEspEncryptionList, name, code);
  return code;
}

int getIKEv1HashAlgorithmValue(std::string_view hash) {
  int v = 0;
  if (lookup(kIkev1Hash, hash, v))
    return v;
  QVLOG(kLogError, kModule, "getIKEv1HashAlgorithmValue: Wrong ike hash algorithm value %s",
        str(hash).c_str());
  return 2;
}

int getIKEv2HashAlgorithmValue(std::string_view hash) {
  int v = 0;
  if (lookup(kIkev2Hash, hash, v))
    return v;
  QVLOG(kLogError, kModule, "Wrong ikeve hash algorithm %s", str(hash).c_str());
  return 2;
}

// The version picks the table, so one name can give two numbers: SHA2_256 is 4 for version 1 and
// 12 for version 2.
int getIKEHashAlgorithmValue(std::string_view hash, int ikeVersion) {
  if (ikeVersion == 1)
    return getIKEv1HashAlgorithmValue(hash);
  if (ikeVersion == 2)
    return getIKEv2HashAlgorithmValue(hash);
  QVLOG(kLogError, kModule,
        "getIKEHashAlgorithmValue: Wrong ike algorithm hash value - %s ikeversion - %d",
        str(hash).c_str(), ikeVersion);
  return 2;
}

int getIKEAuthenticationValue(std::string_view authentication) {
  int v = 0;
  if (lookup(kIkeAuth, authentication, v))
    return v;
  QVLOG(kLogError, kModule, "getIKEAuthenticationValue: Wrong auht type from controller %s",
        str(authentication).c_str());
  // No row of kIkeAuth holds 0, so this result can't be mistaken for a known method.
  return 0;
}

int getIKEDHGrouphmValue(std::string_view group) {
  int v = -1;
  lookup(kDhGroup, group, v);
  return v;
}

int getIKEEncryptionAlgorithmValue(std::string_view encryption) {
  int v = 7;
  lookup(kIkeEncryption, encryption, v);
  return v;
}

int IKEEncryptionAlgorithmValue(const IkeEncryptionInput *entry, bool isIKEv2, bool isSuitB) {
  if (entry == nullptr)
    return 0;
  int result = 0;
  for (const auto &row : kIkeEncryptionWalk) {
    if (entry->encryption == row.name) {
      if (isIKEv2 && isSuitB && row.value != 7) {
        QVLOG(kLogError, kModule,
              "Invalid configuration, Other than AES is not supported, if ikev2 && suitb is enabled");
        return 0;
      }
      // An exact 3DES match is finished here with 5; only AES goes on to the key length.
      if (row.value != 7)
        return row.value;
      const long long keylen = leadingInteger(entry->keylen);
      // The length is compared in bytes: "32" gives 32, but "256" is none of the three and gives
      // 7.
      result = (keylen == 16 || keylen == 24 || keylen == 32) ? static_cast<int>(keylen) : 7;
    } else if (entry->encryption.starts_with(row.name)) {
      result = row.value;
    }
  }
  return result;
}

int getIPSECHashAlgorithmValue(std::string_view hash) {
  int v = 3;
  lookup(kEspHashVendor, hash, v);
  return v;
}

int getIPSECEncryptionAlgorithmValue(std::string_view encryption) {
  int v = 2;
  lookup(kEspEncryptionVendor, encryption, v);
  return v;
}

// Example from a start of 0: esp-aes256 with esp-sha-hmac becomes code 4, 32 bytes, hash 2 and
// adds 0x0100; a second set of esp-3des with esp-md5-hmac adds 0x0001, for 0x0101 in all.
std::uint32_t getIpSecTransformValue(std::span<const EspTransformNames> sets, bool fipsFlag,
                                     std::uint32_t transform) {
  for (const auto &set : sets) {
    const std::uint16_t hash = espHashListCode(set.hash);
    if (fipsFlag && hash == 1)
      QVLOG(kLogError, kModule, "Invalid configuration, MD5 is not supported in FIPS mode");
    const EspEncryptionCode enc = espEncryptionListCode(set.encryption);
    QVLOG(kLogDebug, kModule, "encryption value %d", enc.code);
    for (const auto &row : g_sup_saInfo) {
      // All three columns must agree. A set with both names unknown resolves to zeros and meets
      // the first row, whose bit is 0, so the mask doesn't change.
      if (row.espEncryption == enc.code && row.keyLength == enc.keyLength && row.espHash == hash) {
        transform |= row.transformBit;
        QVLOG(kLogDebug, kModule, "Compared, encryption %d", enc.code);
      }
    }
    QVLOG(kLogDebug, kModule, "transforms value %u", transform);
  }
  return transform;
}

// The texts are string literals, so the caller must not free them; types not listed give null,
// which has to be checked before printing.
const char *getAuthenticationTypeStringForType(long type) {
  switch (type) {
  case 0:
  case 2:
    return "Certificate";
  case 1:
    return "Password";
  case 13:
    return "EAP TLS";
  case 26:
    return "EAP MSCHAPv2";
  default:
    return nullptr;
  }
}

} // namespace kova::profile
