#include "kit/ipsec/esp_suite.h"

#include "kit/ipsec/cbc_sha256_seal.h"
#include "kit/ipsec/gcm_wide.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace kova::kit::ipsec {

void secureWipe(void *p, size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

namespace {

// This thread's held-back sealing: the jobs in the order given, and for each run of them under
// one sealer that sealer (kept alive here, as the SA may go while the batch is open) and the
// run's length.
struct SealBatch {
  bool open = false;
  std::vector<CbcSha256Sealer::Job> jobs;
  std::vector<std::pair<std::shared_ptr<const CbcSha256Sealer>, size_t>> runs;
};
thread_local SealBatch tlsBatch;

} // namespace

void beginSealBatch() { tlsBatch.open = true; }

void endSealBatch() {
  SealBatch &b = tlsBatch;
  b.open = false;
  size_t at = 0;
  for (const auto &[sealer, count] : b.runs) {
    sealer->sealAll(b.jobs.data() + at, count);
    at += count;
  }
  b.jobs.clear();
  b.runs.clear();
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

// Threads that seal or open at the same time, each with contexts of its own; a thread beyond
// these shares the suite's keyed contexts under a lock.
constexpr int kThreadSlots = 32;

// Small numbers for the live threads that use suites. A thread takes one on its first packet
// and hands it back when it ends, so the next thread reuses the number and the contexts every
// suite keeps under it: at any time one live thread at most holds a number.
class ThreadSlots {
public:
  int take() {
    std::lock_guard g(mu_);
    for (int i = 0; i < kThreadSlots; ++i)
      if ((used_ & (uint64_t{1} << i)) == 0) {
        used_ |= uint64_t{1} << i;
        return i;
      }
    return -1;
  }
  void give(int i) {
    std::lock_guard g(mu_);
    used_ &= ~(uint64_t{1} << i);
  }

private:
  std::mutex mu_;
  uint64_t used_ = 0;
};

ThreadSlots &threadSlots() {
  static ThreadSlots slots;  // process-wide, like the threads it numbers
  return slots;
}

int threadSlot() {
  struct Holder {
    int slot = threadSlots().take();
    ~Holder() {
      if (slot >= 0) threadSlots().give(slot);
    }
  };
  thread_local Holder holder;
  return holder.slot;
}

// The keyed contexts one packet needs; a suite uses the members it has.
struct Contexts {
  CipherCtx cipher;
  CipherCtx ivCipher;  // CBC: enciphers sequence numbers into IVs
  MacCtx mac;
};

// The suite's keyed contexts and one copy of them per thread slot, made on the slot's first use.
class ContextCopies {
public:
  ContextCopies() = default;
  ContextCopies(const ContextCopies &) = delete;
  ContextCopies &operator=(const ContextCopies &) = delete;
  ~ContextCopies() {
    for (auto &s : slots_) delete s.load(std::memory_order_relaxed);  // the contexts wipe their keys
  }

  Contexts &keyed() { return keyed_; }

  // Runs fn(Contexts &) with contexts no other thread uses meanwhile.
  template <class Fn>
  bool with(Fn &&fn) const {
    const int slot = threadSlot();
    if (slot >= 0) {
      Contexts *c = slots_[slot].load(std::memory_order_relaxed);
      if (c == nullptr) {
        c = copyKeyed();
        slots_[slot].store(c, std::memory_order_relaxed);
      }
      if (c != nullptr) return fn(*c);
    }
    std::lock_guard g(sharedMu_);
    return fn(keyed_);
  }

private:
  Contexts *copyKeyed() const {
    std::lock_guard g(sharedMu_);  // keyed_ may be in use by a thread without a slot
    auto c = std::make_unique<Contexts>();
    for (auto [from, to] : {std::pair{&keyed_.cipher, &c->cipher}, std::pair{&keyed_.ivCipher, &c->ivCipher}}) {
      if (!*from) continue;
      to->reset(EVP_CIPHER_CTX_new());
      if (!*to || EVP_CIPHER_CTX_copy(to->get(), from->get()) != 1) return nullptr;
    }
    if (keyed_.mac) {
      c->mac.reset(EVP_MAC_CTX_dup(keyed_.mac.get()));
      if (!c->mac) return nullptr;
    }
    return c.release();
  }

  mutable Contexts keyed_;
  mutable std::atomic<Contexts *> slots_[kThreadSlots] = {};
  mutable std::mutex sharedMu_;
};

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
    wide_ = GcmWide::create(p.encKey, p.encKeyLen - 4);
    if (wide_) return true;
    CipherCtx &ctx = ctxs_.keyed().cipher;
    ctx.reset(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    return EVP_CipherInit_ex(ctx.get(), c, nullptr, p.encKey, nullptr, encrypt ? 1 : 0) == 1;
  }
  ~GcmSuite() override { secureWipe(salt_, sizeof salt_); }

  uint32_t ivLen() const override { return 8; }
  uint32_t padAlign() const override { return 4; }
  uint32_t icvLen() const override { return icv_; }
  bool makeIv(uint64_t seq, uint8_t *iv) const override {
    putBe64(iv, seq);
    return true;
  }

  bool seal(const uint8_t *aad, uint32_t aadLen, const uint8_t *iv, uint8_t *data, uint32_t len,
            uint8_t *icv) const override {
    if (!encrypt_) return false;
    if (wide_) {
      uint8_t nonce[12];
      makeNonce(iv, nonce);
      wide_->seal(nonce, aad, aadLen, data, len, icv, icv_);
      return true;
    }
    return ctxs_.with([&](Contexts &c) {
      EVP_CIPHER_CTX *x = c.cipher.get();
      int outl = 0;
      if (!start(x, iv)) return false;
      if (EVP_EncryptUpdate(x, nullptr, &outl, aad, static_cast<int>(aadLen)) != 1) return false;
      if (EVP_EncryptUpdate(x, data, &outl, data, static_cast<int>(len)) != 1) return false;
      if (EVP_EncryptFinal_ex(x, data + outl, &outl) != 1) return false;
      return EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_GET_TAG, static_cast<int>(icv_), icv) == 1;
    });
  }

  bool open(const uint8_t *aad, uint32_t aadLen, const uint8_t *iv, uint8_t *data, uint32_t len,
            const uint8_t *icv) const override {
    if (encrypt_) return false;
    if (wide_) {
      uint8_t nonce[12];
      makeNonce(iv, nonce);
      return wide_->open(nonce, aad, aadLen, data, len, icv, icv_);
    }
    return ctxs_.with([&](Contexts &c) {
      EVP_CIPHER_CTX *x = c.cipher.get();
      int outl = 0;
      if (!start(x, iv)) return false;
      if (EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_GCM_SET_TAG, static_cast<int>(icv_), const_cast<uint8_t *>(icv)) != 1)
        return false;
      if (EVP_DecryptUpdate(x, nullptr, &outl, aad, static_cast<int>(aadLen)) != 1) return false;
      if (EVP_DecryptUpdate(x, data, &outl, data, static_cast<int>(len)) != 1) return false;
      // Final checks the tag; on a mismatch the caller drops the packet (plaintext is not used).
      return EVP_DecryptFinal_ex(x, data + outl, &outl) == 1;
    });
  }

private:
  void makeNonce(const uint8_t *iv, uint8_t nonce[12]) const {
    std::memcpy(nonce, salt_, 4);
    std::memcpy(nonce + 4, iv, 8);
  }
  bool start(EVP_CIPHER_CTX *x, const uint8_t *iv) const {
    uint8_t nonce[12];
    makeNonce(iv, nonce);
    return EVP_CipherInit_ex(x, nullptr, nullptr, nullptr, nonce, -1) == 1;
  }

  std::unique_ptr<GcmWide> wide_;  // null: the library's GCM
  ContextCopies ctxs_;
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
    if (p.cipher == kCipherAesCbc && p.auth == kAuthHmacSha256)
      sealer_ = CbcSha256Sealer::create(p.encKey, keyLen, p.authKey, p.authKeyLen);
    Contexts &k = ctxs_.keyed();
    if (c != nullptr) {
      if (p.encKey == nullptr) return false;
      k.cipher.reset(EVP_CIPHER_CTX_new());
      if (!k.cipher || EVP_CipherInit_ex(k.cipher.get(), c, nullptr, p.encKey, nullptr, encrypt ? 1 : 0) != 1)
        return false;
      EVP_CIPHER_CTX_set_padding(k.cipher.get(), 0);
    }
    if (encrypt && !ctr_) {
      // CBC IVs must be unpredictable: each is the sequence number enciphered under a random
      // key of this suite's own (a block cipher over a nonce), which costs one block instead of
      // a draw from the random generator per packet.
      uint8_t ivKey[16];
      if (RAND_bytes(ivKey, sizeof ivKey) != 1) return false;
      k.ivCipher.reset(EVP_CIPHER_CTX_new());
      const bool ok = k.ivCipher && EVP_EncryptInit_ex(k.ivCipher.get(), EVP_aes_128_ecb(), nullptr, ivKey, nullptr) == 1;
      secureWipe(ivKey, sizeof ivKey);
      if (!ok) return false;
      EVP_CIPHER_CTX_set_padding(k.ivCipher.get(), 0);
    }
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return false;
    k.mac.reset(EVP_MAC_CTX_new(mac));
    EVP_MAC_free(mac);
    if (!k.mac) return false;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(digest), 0),
        OSSL_PARAM_construct_end()};
    return EVP_MAC_init(k.mac.get(), p.authKey, p.authKeyLen, params) == 1;
  }
  ~CipherHmacSuite() override { secureWipe(salt_, sizeof salt_); }

  uint32_t ivLen() const override { return iv_; }
  uint32_t padAlign() const override { return align_; }
  uint32_t icvLen() const override { return icv_; }

  bool makeIv(uint64_t seq, uint8_t *iv) const override {
    if (iv_ == 0) return true;
    if (ctr_) {
      putBe64(iv, seq);
      return true;
    }
    return ctxs_.with([&](Contexts &c) {
      if (!c.ivCipher) return false;
      uint8_t block[16] = {}, out[16];
      putBe64(block, seq);
      int outl = 0;
      if (EVP_EncryptUpdate(c.ivCipher.get(), out, &outl, block, sizeof block) != 1 || outl != 16) return false;
      std::memcpy(iv, out, iv_);
      return true;
    });
  }

  bool seal(const uint8_t *aad, uint32_t aadLen, const uint8_t *iv, uint8_t *data, uint32_t len,
            uint8_t *icv) const override {
    if (!encrypt_) return false;
    if (sealer_ && iv == aad + aadLen && data == iv + iv_ && len % 16 == 0) {
      if (SealBatch &b = tlsBatch; b.open) {
        if (b.runs.empty() || b.runs.back().first != sealer_) b.runs.emplace_back(sealer_, 0);
        ++b.runs.back().second;
        b.jobs.push_back({aad, aadLen, data, len, icv, icv_});
      } else {
        sealer_->seal(aad, aadLen, data, len, icv, icv_);
      }
      return true;
    }
    return ctxs_.with([&](Contexts &c) { return crypt(c, iv, data, len) && mac(c, aad, aadLen, iv, data, len, icv); });
  }

  bool open(const uint8_t *aad, uint32_t aadLen, const uint8_t *iv, uint8_t *data, uint32_t len,
            const uint8_t *icv) const override {
    if (encrypt_) return false;
    if (sealer_ && iv == aad + aadLen && data == iv + iv_ && len % 16 == 0)
      return sealer_->open(aad, aadLen, data, len, icv, icv_);
    return ctxs_.with([&](Contexts &c) {
      uint8_t expect[EVP_MAX_MD_SIZE];
      if (!mac(c, aad, aadLen, iv, data, len, expect)) return false;
      if (CRYPTO_memcmp(expect, icv, icv_) != 0) return false;
      return crypt(c, iv, data, len);
    });
  }

private:
  bool crypt(Contexts &c, const uint8_t *iv, uint8_t *data, uint32_t len) const {
    if (!c.cipher) return true;
    uint8_t block[16];
    const uint8_t *ivp = iv;
    if (ctr_) {
      std::memcpy(block, salt_, 4);
      std::memcpy(block + 4, iv, 8);
      block[12] = 0; block[13] = 0; block[14] = 0; block[15] = 1;
      ivp = block;
    }
    EVP_CIPHER_CTX *x = c.cipher.get();
    if (EVP_CipherInit_ex(x, nullptr, nullptr, nullptr, ivp, -1) != 1) return false;
    int outl = 0;
    if (EVP_CipherUpdate(x, data, &outl, data, static_cast<int>(len)) != 1) return false;
    int fin = 0;
    return EVP_CipherFinal_ex(x, data + outl, &fin) == 1 && outl + fin == static_cast<int>(len);
  }

  bool mac(Contexts &c, const uint8_t *aad, uint32_t aadLen, const uint8_t *iv, const uint8_t *data, uint32_t len,
           uint8_t *out) const {
    uint8_t full[EVP_MAX_MD_SIZE];
    size_t outl = 0;
    EVP_MAC_CTX *m = c.mac.get();
    // A null key re-keys the context with the key it already holds.
    if (EVP_MAC_init(m, nullptr, 0, nullptr) != 1) return false;
    if (EVP_MAC_update(m, aad, aadLen) != 1) return false;
    if (iv_ != 0 && EVP_MAC_update(m, iv, iv_) != 1) return false;
    if (EVP_MAC_update(m, data, len) != 1) return false;
    if (EVP_MAC_final(m, full, &outl, sizeof full) != 1 || outl < icv_) return false;
    std::memcpy(out, full, icv_);
    return true;
  }

  ContextCopies ctxs_;
  // AES-CBC with HMAC-SHA-256 sealed or opened in one pass, where the CPU has it.
  std::shared_ptr<const CbcSha256Sealer> sealer_;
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
