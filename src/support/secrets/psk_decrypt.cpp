/*
 * Decrypts preshared keys given as hex, behind a C interface. The two buffer functions share
 * decryptBuffer, which turns the hex into bytes, sizes a zeroed output and goes through the
 * exported Triple DES or AES function into cbcDecrypt. There the leading IV is split from the
 * ciphertext and the key is loaded from the key material at each call. Decryption happens inside
 * the input buffer, so that buffer holds plain text afterwards and its owner has to wipe it.
 */
#include "support/secrets/psk_decrypt.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "support/secrets/key_material.h"

namespace {

constexpr int32_t kNoContext = -9000;
constexpr int32_t kBadLength = -6001;
constexpr int32_t kCipherFailed = -6000;

// With AES, 48 bytes are a 16-byte IV and 32 of ciphertext, so outSize must be at least 32.
// Lengths are checked before the key material is read, so a bad length is reported even when there
// is no key.
int32_t cbcDecrypt(const EVP_CIPHER *cipher, bool aes, uint8_t *bytes, int32_t length, uint8_t *out, int32_t outSize) {
  const int32_t ivLen = aes ? 16 : 8;
  const int32_t block = ivLen;
  if (!bytes || !out || length < ivLen)
    return kBadLength;
  const int32_t ctLen = length - ivLen;
  if (ctLen % block != 0)
    return kBadLength;
  if (outSize < ctLen)
    return kBadLength;
  auto km = kova::secrets::loadKeyMaterial();
  if (!km)
    return kNoContext;
  const kova::secrets::SecretBytes &key = aes ? km->pskAesKey : km->psk3desKey;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || !cipher)
    return kNoContext;
  uint8_t iv[16];
  std::memcpy(iv, bytes, size_t(ivLen));
  int n1 = 0, n2 = 0;
  int32_t status = 0;
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv) != 1) {
    status = kNoContext;
  } else {
    // With padding off, the final call adds no bytes and the plain text is as long as the
    // ciphertext. An input that is only an IV skips the cipher and succeeds with nothing written.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // Decrypt in place, then copy out, as the caller's buffer only needs the plain bytes.
    if (ctLen > 0 && (EVP_DecryptUpdate(ctx.get(), bytes + ivLen, &n1, bytes + ivLen, ctLen) != 1 ||
                      EVP_DecryptFinal_ex(ctx.get(), bytes + ivLen + n1, &n2) != 1))
      status = kCipherFailed;
    else
      std::memcpy(out, bytes + ivLen, size_t(ctLen));
  }
  OPENSSL_cleanse(iv, sizeof iv);
  return status;
}

char *decryptBuffer(const char *text, bool aes) {
  if (!text)
    return nullptr;
  const size_t n = std::strlen(text);
  // Keeps the int32_t conversions below in range.
  if (n > 0x7ffffff0u)
    return nullptr;
  // The extra byte is for the zero that zarvoStrToByte writes after the data.
  const int32_t areaSize = int32_t(n / 2 + 1);
  uint8_t *area = static_cast<uint8_t *>(std::calloc(size_t(areaSize), 1));
  if (!area)
    return nullptr;
  if (zarvoStrToByte(text, int32_t(n), area, areaSize) != 0) {
    std::free(area);
    return nullptr;
  }
  const int32_t L = int32_t(n / 2);
  const int32_t ivLen = aes ? 16 : 8;
  // Also keeps the Triple DES size below positive: the smallest L, 8, gives 2.
  if (L < ivLen) {
    OPENSSL_cleanse(area, size_t(areaSize));
    std::free(area);
    return nullptr;
  }
  // Both sizes leave room after the plain text, and calloc's zeros there end the string. Triple
  // DES with L = 24 has 16 plain bytes in 18; AES with L = 48 has 32 in 49.
  const int32_t outSize = aes ? L + 1 : L - 6;
  uint8_t *out = static_cast<uint8_t *>(std::calloc(size_t(outSize), 1));
  if (!out) {
    OPENSSL_cleanse(area, size_t(areaSize));
    std::free(area);
    return nullptr;
  }
  int32_t rc = aes ? zarvoAESDecryptVeska(area, L, out, outSize) : zarvoDecryptVeska(area, L, out, outSize);
  // Wiped on success too, because the area now holds the plain text.
  OPENSSL_cleanse(area, size_t(areaSize));
  std::free(area);
  if (rc != 0) {
    OPENSSL_cleanse(out, size_t(outSize));
    std::free(out);
    return nullptr;
  }
  // No length is returned, so a zero byte within the plain text ends it early for the caller.
  return reinterpret_cast<char *>(out);
}

} // namespace

extern "C" {

// An odd last character is lost: its byte lands at out[length / 2] and the final zero replaces it,
// so "abc" gives AB 00. Characters that are not hex raise no error; "zz" gives 0 and "4g" gives 4.
int32_t zarvoStrToByte(const char *text, int32_t length, uint8_t *out, int32_t outSize) {
  if (!text || !out || length < 2 || outSize < length / 2 + 1)
    return -1;
  for (int32_t pos = 0; pos < length; pos += 2) {
    char pair[3] = {text[pos], pos + 1 < length ? text[pos + 1] : '\0', '\0'};
    long v = std::strtol(pair, nullptr, 16);
    out[pos / 2] = uint8_t(v & 0xff);
  }
  out[length / 2] = 0;
  return 0;
}

// Three bytes need outSize 7, two digits each and the final zero. bytes is not tested, so it must
// be readable whenever count is above 0.
int32_t zarvoByteToStr(const uint8_t *bytes, int32_t count, char *out, int32_t outSize) {
  if (!out || count < 0 || outSize < 2 * count + 1)
    return -1;
  static const char digits[] = "0123456789abcdef";
  for (int32_t i = 0; i < count; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  out[2 * count] = '\0';
  return 0;
}

// Overwrites the ciphertext in bytes with the plain text, so pass a writable buffer that may be
// changed.
int32_t zarvoDecryptVeska(uint8_t *bytes, int32_t length, uint8_t *out, int32_t outSize) {
  return cbcDecrypt(EVP_des_ede3_cbc(), false, bytes, length, out, outSize);
}

int32_t zarvoAESDecryptVeska(uint8_t *bytes, int32_t length, uint8_t *out, int32_t outSize) {
  return cbcDecrypt(EVP_aes_256_cbc(), true, bytes, length, out, outSize);
}

char *zarvoDecryptBuffer(const char *protectedText) { return decryptBuffer(protectedText, false); }
char *zarvoAESDecryptBuffer(const char *protectedText) { return decryptBuffer(protectedText, true); }

} // extern "C"
