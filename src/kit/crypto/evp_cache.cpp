/*
 * Fetches OpenSSL digests, ciphers and the HMAC algorithm by name on first use and hands out the
 * same pointers from then on. The digests sit in a file-level table filled under a once flag,
 * while the ciphers and the MAC live in function-local statics. Callers borrow the results;
 * nothing here frees them. A failed fetch is stored as null and is not retried.
 */
#include "kit/crypto/evp_cache.h"

#include <openssl/provider.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "kit/crypto/hash.h"

namespace kova::kit::detail {

namespace {
struct MdEntry {
  ubyte4 id;
  const char *name;
};
constexpr MdEntry kMds[] = {
    {ht_md5, "MD5"},           {ht_sha1, "SHA1"},         {ht_sha224, "SHA2-224"},
    {ht_sha256, "SHA2-256"},   {ht_sha384, "SHA2-384"},   {ht_sha512, "SHA2-512"},
    {ht_sha512_224, "SHA2-512/224"}, {ht_sha512_256, "SHA2-512/256"},
};
constexpr size_t kNumMds = sizeof(kMds) / sizeof(kMds[0]);

// Runs parallel to kMds: gMds[i] is the fetched form of kMds[i], or null when that fetch failed.
EVP_MD *gMds[kNumMds];
std::once_flag gMdOnce;

void fetchMds() {
  for (size_t i = 0; i < kNumMds; i++) gMds[i] = EVP_MD_fetch(nullptr, kMds[i].name, nullptr);
}
} // namespace

const char *mdName(ubyte4 hashId) {
  for (const auto &m : kMds)
    if (m.id == hashId) return m.name;
  return nullptr;
}

const EVP_MD *md(ubyte4 hashId) {
  std::call_once(gMdOnce, fetchMds);
  for (size_t i = 0; i < kNumMds; i++)
    if (kMds[i].id == hashId) return gMds[i];
  return nullptr;
}

EVP_MAC *hmacMac() {
  static EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

const EVP_CIPHER *aesCipher(const char *mode, size_t keyLen) {
  static const char *modes[] = {"ECB", "CBC", "CTR", "GCM", "CCM"};
  static EVP_CIPHER *table[5][3];
  static std::once_flag once;
  std::call_once(once, [] {
    const int bits[3] = {128, 192, 256};
    for (int m = 0; m < 5; m++)
      for (int k = 0; k < 3; k++) {
        char name[32];
        std::snprintf(name, sizeof name, "AES-%d-%s", bits[k], modes[m]);
        table[m][k] = EVP_CIPHER_fetch(nullptr, name, nullptr);
      }
  });
  // The key length in bytes picks the column: 24 gives k = 1, the AES-192 entries. Lengths other
  // than 16, 24 and 32 give -1 and so a null cipher.
  int k = keyLen == 16 ? 0 : keyLen == 24 ? 1 : keyLen == 32 ? 2 : -1;
  if (k < 0) return nullptr;
  for (int m = 0; m < 5; m++)
    if (std::strcmp(mode, modes[m]) == 0) return table[m][k];
  return nullptr;
}

const EVP_CIPHER *desEde3(const char *mode) {
  static EVP_CIPHER *ecb = EVP_CIPHER_fetch(nullptr, "DES-EDE3-ECB", nullptr);
  static EVP_CIPHER *cbc = EVP_CIPHER_fetch(nullptr, "DES-EDE3-CBC", nullptr);
  return std::strcmp(mode, "CBC") == 0 ? cbc : ecb;
}

const EVP_CIPHER *desCbcLegacy() {
  static EVP_CIPHER *c = [] {
    // Single DES lives only in the legacy provider; keep the default one loaded beside it.
    OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
    return EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr);
  }();
  return c;
}

} // namespace kova::kit::detail
