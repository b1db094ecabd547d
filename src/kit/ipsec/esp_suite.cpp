#include "kit/ipsec/esp_suite.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>

namespace kova::kit::ipsec {

void secureWipe(void *p, size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

namespace {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX *c) const { EVP_MAC_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;

void putBe64(uint8_t *p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// AES-GCM with an explicit 8-byte IV and a 4-byte salt (RFC 4106).
class GcmSuite final : public EspSuite {
public:
  bool init(const EspSuiteParams &p, bool encrypt) {
    if (p.encKey == nullptr) return false;
    if (p.icvLen != 8 && p.icvLen != 12 && p.icvLen != 16) return false;
    const EVP_CIPHER *c = nullptr;
    switch (p.encKeyLen) {
      case 20: c = EVP_aes_128_gcm(); break;
      case 28: c = EVP_aes_192_gcm(); break;
      case 36: c = EVP_aes_256_gcm(); break;
      default: return false;
    }
    encrypt_ = encrypt;
    icv_ = p.icvLen;
    std::memcpy(salt_, p.encKey + p.encKeyLen - 4, 4);
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (!ctx_) return false;
    return EVP_CipherInit_ex(ctx_.get(), c, nullptr, p.encKey, nullptr, encrypt ? 1 : 0) == 1;
  }
  ~GcmSuite() override { secureWipe(salt_, sizeof salt_); }

  uint32_t ivLen() const override { return 8; }
  uint32_t padAlign() const override { return 4; }
  uint32_t icvLen() const override { return icv_; }
  bool makeIv(uint64_t seq, uint8_t *iv) override {
    putBe64(iv, seq);
    return true;
  }

  bool seal(const uint8_t *aad, uint32_t aadLen, const uint8_t *iv, uint8_t *data, uint32_t len,
            uint8_t *icv) override {
    if (!encrypt_ || !start(iv)) return false;
    int outl = 0;
    if (EVP_EncryptUpdate(ctx_.get(), nullptr, &outl, aad, static_cast<int>(aadLen)) != 1) return false;
    if (EVP_EncryptUpdate(ctx_.get(), data, &outl, data, static_cast<int>(len)) != 1) return false;
    if (EVP_EncryptFinal_ex(ctx_.get(), data + outl, &outl) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(icv_), icv) == 1;
  }

  bool open(const uint8_t *aad, uint32_t aadLen, const uint8_t *iv, uint8_t *data, uint32_t len,
            const uint8_t *icv) override {
    if (encrypt_ || !start(iv)) return false;
    int outl = 0;
    if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(icv_),
                            const_cast<uint8_t *>(icv)) != 1)
      return false;
    if (EVP_DecryptUpdate(ctx_.get(), nullptr, &outl, aad, static_cast<int>(aadLen)) != 1) return false;
    if (EVP_DecryptUpdate(ctx_.get(), data, &outl, data, static_cast<int>(len)) != 1) return false;
    // Final checks the tag; on a mismatch the caller drops the packet (plaintext is not used).
    return EVP_DecryptFinal_ex(ctx_.get(), data + outl, &outl) == 1;
  }

private:
  bool start(const uint8_t *iv) {
    uint8_t nonce[12];
    std::memcpy(nonce, salt_, 4);
    std::memcpy(nonce + 4, iv, 8);
    return EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce, -1) == 1;
  }

  CipherCtx ctx_;
  uint8_t salt_[4] = {};
  uint32_t icv_ = 16;
  bool encrypt_ = true;
};

// A block or counter cipher with an HMAC over SPI | sequence | IV | ciphertext (encrypt-then-MAC).
class CipherHmacSuite final : public EspSuite {
public:
  bool init(const EspSuiteParams &p, bool encrypt) {
    encrypt_ = encrypt;
    const EVP_CIPHER *c = nullptr;
    uint32_t keyLen = p.encKeyLen;
    switch (p.cipher) {
      case kCipherTripleDes:
        if (keyLen != 24) return false;
        c = EVP_des_ede3_cbc();
        iv_ = 8;
        align_ = 8;
        break;
      case kCipherAesCbc:
        c = keyLen == 16 ? EVP_aes_128_cbc() : keyLen == 24 ? EVP_aes_192_cbc() : keyLen == 32 ? EVP_aes_256_cbc() : nullptr;
        if (c == nullptr) return false;
        iv_ = 16;
        align_ = 16;
        break;
      case kCipherAesCtr:
        if (keyLen < 4) return false;
        keyLen -= 4;
        c = keyLen == 16 ? EVP_aes_128_ctr() : keyLen == 24 ? EVP_aes_192_ctr() : keyLen == 32 ? EVP_aes_256_ctr() : nullptr;
        if (c == nullptr) return false;
        std::memcpy(salt_, p.encKey + keyLen, 4);
        ctr_ = true;
        iv_ = 8;
        align_ = 4;
        break;
      default:
        return false;
    }
    const char *digest = nullptr;
    switch (p.auth) {
      case kAuthHmacMd5: digest = "MD5"; icv_ = 12; break;
      case kAuthHmacSha1: digest = "SHA1"; icv_ = 12; break;
      case kAuthHmacSha256: digest = "SHA256"; icv_ = 16; break;
      case kAuthHmacSha384: digest = "SHA384"; icv_ = 24; break;
      case kAuthHmacSha512: digest = "SHA512"; icv_ = 32; break;
      default: return false;  // ESP without integrity is not offered
    }
    if (p.authKey == nullptr || p.authKeyLen == 0) return false;
    if (c != nullptr) {
      if (p.encKey == nullptr) return false;
      cipher_.reset(EVP_CIPHER_CTX_new());
      if (!cipher_ || EVP_CipherInit_ex(cipher_.get(), c, nullptr, p.encKey, nullptr, encrypt ? 1 : 0) != 1)
        return false;
      EVP_CIPHER_CTX_set_padding(cipher_.get(), 0);
    }
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return false;
    mac_.reset(EVP_MAC_CTX_new(mac));
    EVP_MAC_free(mac);
    if (!mac_) return false;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(digest), 0),
        OSSL_PARAM_construct_end()};
    return EVP_MAC_init(mac_.get(), p.authKey, p.authKeyLen, params) == 1;
  }
  ~CipherHmacSuite() override { secureWipe(salt_, sizeof salt_); }

  uint32_t ivLen() const override { return iv_; }
  uint32_t padAlign() const override { return align_; }
  uint32_t icvLen() const override { return icv_; }

  bool makeIv(uint64_t seq, uint8_t *iv) override {
    if (iv_ == 0) return true;
    if (ctr_) {
      putBe64(iv, seq);
      return true;
    }
    return RAND_bytes(iv, static_cast<int>(iv_)) == 1;
  }

  bool seal(const uint8_t *aad, uint32_t aadLen, const uint8_t *iv, uint8_t *data, uint32_t len,
            uint8_t *icv) override {
    if (!encrypt_ || !crypt(iv, data, len)) return false;
    return mac(aad, aadLen, iv, data, len, icv);
  }

  bool open(const uint8_t *aad, uint32_t aadLen, const uint8_t *iv, uint8_t *data, uint32_t len,
            const uint8_t *icv) override {
    if (encrypt_) return false;
    uint8_t expect[EVP_MAX_MD_SIZE];
    if (!mac(aad, aadLen, iv, data, len, expect)) return false;
    const bool ok = CRYPTO_memcmp(expect, icv, icv_) == 0;
    if (!ok) return false;
    return crypt(iv, data, len);
  }

private:
  bool crypt(const uint8_t *iv, uint8_t *data, uint32_t len) {
    if (!cipher_) return true;
    uint8_t block[16];
    const uint8_t *ivp = iv;
    if (ctr_) {
      std::memcpy(block, salt_, 4);
      std::memcpy(block + 4, iv, 8);
      block[12] = 0; block[13] = 0; block[14] = 0; block[15] = 1;
      ivp = block;
    }
    if (EVP_CipherInit_ex(cipher_.get(), nullptr, nullptr, nullptr, ivp, -1) != 1) return false;
    int outl = 0;
    if (EVP_CipherUpdate(cipher_.get(), data, &outl, data, static_cast<int>(len)) != 1) return false;
    int fin = 0;
    return EVP_CipherFinal_ex(cipher_.get(), data + outl, &fin) == 1 && outl + fin == static_cast<int>(len);
  }

  bool mac(const uint8_t *aad, uint32_t aadLen, const uint8_t *iv, const uint8_t *data, uint32_t len,
           uint8_t *out) {
    uint8_t full[EVP_MAX_MD_SIZE];
    size_t outl = 0;
    // A null key re-keys the context with the key it already holds.
    if (EVP_MAC_init(mac_.get(), nullptr, 0, nullptr) != 1) return false;
    if (EVP_MAC_update(mac_.get(), aad, aadLen) != 1) return false;
    if (iv_ != 0 && EVP_MAC_update(mac_.get(), iv, iv_) != 1) return false;
    if (EVP_MAC_update(mac_.get(), data, len) != 1) return false;
    if (EVP_MAC_final(mac_.get(), full, &outl, sizeof full) != 1 || outl < icv_) return false;
    std::memcpy(out, full, icv_);
    return true;
  }

  CipherCtx cipher_;
  MacCtx mac_;
  uint8_t salt_[4] = {};
  uint32_t iv_ = 0;
  uint32_t align_ = 4;
  uint32_t icv_ = 0;
  bool ctr_ = false;
  bool encrypt_ = true;
};

} // namespace

std::unique_ptr<EspSuite> EspSuite::create(const EspSuiteParams &params, bool encrypt) {
  if (params.cipher == kCipherAesGcm) {
    if (params.auth != kAuthNone) return nullptr;
    auto s = std::make_unique<GcmSuite>();
    if (!s->init(params, encrypt)) return nullptr;
    return s;
  }
  auto s = std::make_unique<CipherHmacSuite>();
  if (!s->init(params, encrypt)) return nullptr;
  return s;
}

} // namespace kova::kit::ipsec
