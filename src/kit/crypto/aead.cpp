/*
 * Encrypts and authenticates packets, and reverses that, through OpenSSL contexts that are keyed
 * once and given a new iv for each packet. Aead::create checks the parameters and the exact key
 * material length, then builds either the GCM/GMAC object or one that pairs a cipher with a
 * separate MAC. The init methods slice the key material by offset and rely on that length check.
 * After that, seal works on the encryption context and open on the decryption context. The
 * contexts carry the state of the packet in progress, so calls that share one must not overlap.
 */
#include "kit/crypto/aead.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>

#include "kit/crypto/evp_cache.h"
#include "kit/crypto/fips_status.h"
#include "kit/crypto/hash.h"
#include "kit/platform/memory.h"

namespace kova::kit {

namespace {

using detail::aesCipher;

// Owns one OpenSSL context and frees it on scope exit, including when a half-finished init returns
// early. Freeing a null pointer is a no-op, so an unused instance needs no special case. Do not
// copy one, since both copies would free the same context.
struct CipherCtx {
  EVP_CIPHER_CTX *c = nullptr;
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

// Only a CBC decryption context needs padding off (it would hold back the last block);
// elsewhere the flag is left alone because OpenSSL re-applies it on every iv change.
bool keyCtx(CipherCtx &cc, const EVP_CIPHER *cipher, const std::uint8_t *key, int enc, bool noPadding = false) {
  cc.c = EVP_CIPHER_CTX_new();
  // The iv is left null here: the key schedule is set up once, and seal and open supply an iv for
  // each packet.
  return cc.c && cipher && EVP_CipherInit_ex2(cc.c, cipher, key, nullptr, enc, nullptr) == 1 &&
         (!noPadding || EVP_CIPHER_CTX_set_padding(cc.c, 0) == 1);
}

// ---- GCM and GMAC (RFC 4106 / RFC 4543) ----------------------------------------------

class GcmAead final : public Aead {
public:
  bool init(const AeadSpec &params, std::span<const std::uint8_t> km) {
    gmac_ = params.encr == EncrAlg::AesGmac;
    icv_ = params.icvLen;
    // The tag may be cut to 8 or 12 bytes for GCM, while the next line holds GMAC to the full 16.
    if (icv_ != 8 && icv_ != 12 && icv_ != 16) return false;
    if (gmac_ && icv_ != 16) return false;
    const EVP_CIPHER *cipher = aesCipher("GCM", params.encrKeyLen);
    // The salt sits directly behind the cipher key: with a 16-byte key it is bytes 16 to 19 of 20.
    // Aead::create has already checked the total length, so this read stays in bounds.
    std::memcpy(salt_, km.data() + params.encrKeyLen, 4);
    return cipher && keyCtx(enc_, cipher, km.data(), 1) && keyCtx(dec_, cipher, km.data(), 0);
  }
  std::size_t ivLen() const override { return 8; }
  std::size_t icvLen() const override { return icv_; }
  std::size_t blockSize() const override { return 4; }

  MSTATUS seal(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> aad, const std::uint8_t *in,
               std::size_t n, std::uint8_t *out, std::uint8_t *icv) override {
    FIPS_GATE_STATUS();
    if (iv.size() != 8) return ERR_AEAD_BAD_IV;
    std::uint8_t nonce[12];
    // The 12-byte GCM nonce is the fixed 4-byte salt followed by the packet's 8-byte iv. An iv
    // must not repeat under one key, because GCM loses both secrecy and integrity when a nonce is
    // reused.
    std::memcpy(nonce, salt_, 4);
    std::memcpy(nonce + 4, iv.data(), 8);
    EVP_CIPHER_CTX *c = enc_.c;
    int outl = 0;
    // Passing only the nonce keeps the key schedule and starts a new message, dropping any state
    // left by the previous packet.
    if (EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce, nullptr) != 1) return ERR_CRYPTO;
    if (!aad.empty() && EVP_EncryptUpdate(c, nullptr, &outl, aad.data(), (int)aad.size()) != 1) return ERR_CRYPTO;
    if (gmac_) {
      // GMAC authenticates iv and payload as associated data; the payload is not encrypted.
      if (EVP_EncryptUpdate(c, nullptr, &outl, iv.data(), 8) != 1) return ERR_CRYPTO;
      if (n && EVP_EncryptUpdate(c, nullptr, &outl, in, (int)n) != 1) return ERR_CRYPTO;
      // The payload still has to reach out in clear; memmove allows the two buffers to overlap.
      if (out != in && n) std::memmove(out, in, n);
    } else if (n && EVP_EncryptUpdate(c, out, &outl, in, (int)n) != 1) {
      return ERR_CRYPTO;
    }
    std::uint8_t tag[16];
    // The tag exists only after the final call. All 16 bytes are fetched and the copy below keeps
    // the leading icv_ bytes, so a 12-byte icv is the first 12 bytes of the tag.
    if (EVP_EncryptFinal_ex(c, tag, &outl) != 1 || EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag) != 1)
      return ERR_CRYPTO;
    std::memcpy(icv, tag, icv_);
    return OK;
  }

  MSTATUS open(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> aad, const std::uint8_t *in,
               std::size_t n, std::uint8_t *out, const std::uint8_t *icv) override {
    FIPS_GATE_STATUS();
    if (iv.size() != 8) return ERR_AEAD_BAD_IV;
    std::uint8_t nonce[12];
    std::memcpy(nonce, salt_, 4);
    std::memcpy(nonce + 4, iv.data(), 8);
    EVP_CIPHER_CTX *c = dec_.c;
    int outl = 0;
    // Mirrors seal step by step: the same nonce, then aad, then for GMAC the iv and payload as
    // associated data. Any difference in order or content would make the tag check fail.
    if (EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce, nullptr) != 1) return ERR_CRYPTO;
    if (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &outl, aad.data(), (int)aad.size()) != 1) return ERR_CRYPTO;
    if (gmac_) {
      if (EVP_DecryptUpdate(c, nullptr, &outl, iv.data(), 8) != 1) return ERR_CRYPTO;
      if (n && EVP_DecryptUpdate(c, nullptr, &outl, in, (int)n) != 1) return ERR_CRYPTO;
    } else if (n && EVP_DecryptUpdate(c, out, &outl, in, (int)n) != 1) {
      return ERR_CRYPTO;
    }
    // The expected tag must be in place before the final call, which does the comparison over icv_
    // bytes. The cast is needed because the control call takes a non-const pointer, though setting
    // a tag only reads it.
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, (int)icv_, const_cast<std::uint8_t *>(icv)) != 1)
      return ERR_CRYPTO;
    std::uint8_t dummy[16];
    if (EVP_DecryptFinal_ex(c, dummy, &outl) != 1) {
      // Nothing of a forged packet is released.
      if (!gmac_ && n) VSK_memwipe(out, n);
      return ERR_AEAD_AUTH_FAILED;
    }
    // The GMAC payload is copied only after its tag has verified, so a rejected packet leaves out
    // unchanged.
    if (gmac_ && out != in && n) std::memmove(out, in, n);
    return OK;
  }

private:
  CipherCtx enc_, dec_;
  std::uint8_t salt_[4] = {};
  std::size_t icv_ = 16;
  bool gmac_ = false;
};

// ---- integrity algorithms -------------------------------------------------------------

class Mac {
public:
  virtual ~Mac() = default;
  // Starts a new message under the key already set. The order is begin, any number of updates,
  // then finish, and begin again for the next packet.
  virtual bool begin() = 0;
  virtual bool update(const std::uint8_t *p, std::size_t n) = 0;
  // The buffer must hold 64 bytes whatever the algorithm, since HMAC-SHA-512 fills it all. The
  // caller cuts the result to the icv length.
  virtual bool finish(std::uint8_t out[64]) = 0;
  virtual std::size_t keyLen() const = 0;
};

class HmacMac final : public Mac {
public:
  ~HmacMac() override { EVP_MAC_CTX_free(ctx_); }
  bool init(ubyte4 hashId, std::size_t keyLen, const std::uint8_t *key) {
    keyLen_ = keyLen;
    const char *name = detail::mdName(hashId);
    ctx_ = detail::hmacMac() ? EVP_MAC_CTX_new(detail::hmacMac()) : nullptr;
    if (!ctx_ || !name) return false;
    // A length of 0 tells OpenSSL to measure the digest name as a terminated string.
    OSSL_PARAM p[2] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(name), 0),
                       OSSL_PARAM_construct_end()};
    return EVP_MAC_init(ctx_, key, keyLen, p) == 1;
  }
  // Restarting with no key reuses the prepared inner and outer states.
  bool begin() override { return EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1; }
  // Empty input is skipped because an empty span may carry a null pointer.
  bool update(const std::uint8_t *p, std::size_t n) override { return n == 0 || EVP_MAC_update(ctx_, p, n) == 1; }
  bool finish(std::uint8_t out[64]) override {
    size_t l = 0;
    return EVP_MAC_final(ctx_, out, &l, 64) == 1;
  }
  std::size_t keyLen() const override { return keyLen_; }

private:
  EVP_MAC_CTX *ctx_ = nullptr;
  std::size_t keyLen_ = 0;
};

// AES-XCBC-MAC (RFC 3566) with the subkeys kept.
class XcbcMac final : public Mac {
public:
  ~XcbcMac() override {
    VSK_memwipe(k2_, sizeof k2_);
    VSK_memwipe(k3_, sizeof k3_);
  }
  // Derives three subkeys by encrypting blocks filled with 1, 2 and 3 under the given key. The
  // first keys the chaining cipher and is then wiped; the other two are kept for the last block in
  // finish.
  bool init(const std::uint8_t key[16]) {
    CipherCtx k;
    if (!keyCtx(k, aesCipher("ECB", 16), key, 1)) return false;
    std::uint8_t c[16], k1[16];
    int outl;
    std::memset(c, 1, 16);
    bool ok = EVP_EncryptUpdate(k.c, k1, &outl, c, 16) == 1;
    std::memset(c, 2, 16);
    ok = ok && EVP_EncryptUpdate(k.c, k2_, &outl, c, 16) == 1;
    std::memset(c, 3, 16);
    ok = ok && EVP_EncryptUpdate(k.c, k3_, &outl, c, 16) == 1;
    ok = ok && keyCtx(k1ctx_, aesCipher("ECB", 16), k1, 1);
    VSK_memwipe(k1, sizeof k1);
    return ok;
  }
  bool begin() override {
    std::memset(e_, 0, 16);
    pendingLen_ = 0;
    return true;
  }
  bool update(const std::uint8_t *p, std::size_t n) override {
    while (n > 0) {
      // A full block is encrypted only once more data arrives, because the last block needs
      // different treatment in finish. A 32-byte message therefore ends with 16 bytes still
      // pending, and a 20-byte one with 4.
      if (pendingLen_ == 16) {
        for (int i = 0; i < 16; i++) e_[i] ^= pending_[i];
        if (!enc(e_)) return false;
        pendingLen_ = 0;
      }
      std::size_t take = std::min<std::size_t>(16 - pendingLen_, n);
      std::memcpy(pending_ + pendingLen_, p, take);
      pendingLen_ += take;
      p += take;
      n -= take;
    }
    return true;
  }
  bool finish(std::uint8_t out[64]) override {
    const std::uint8_t *k = k2_;
    // A short or empty last block is padded with 0x80 and zeros and uses k3_, while a full one
    // uses k2_ unpadded. With 4 bytes pending, 0x80 goes to index 4 and zeros fill the 11 bytes
    // from 5 to 15.
    if (pendingLen_ < 16) {
      pending_[pendingLen_] = 0x80;
      std::memset(pending_ + pendingLen_ + 1, 0, 15 - pendingLen_);
      k = k3_;
    }
    for (int i = 0; i < 16; i++) e_[i] ^= pending_[i] ^ k[i];
    if (!enc(e_)) return false;
    std::memcpy(out, e_, 16);
    return true;
  }
  std::size_t keyLen() const override { return 16; }

private:
  bool enc(std::uint8_t b[16]) {
    int outl;
    return EVP_EncryptUpdate(k1ctx_.c, b, &outl, b, 16) == 1;
  }
  CipherCtx k1ctx_;
  std::uint8_t k2_[16] = {}, k3_[16] = {}, e_[16] = {}, pending_[16] = {};
  std::size_t pendingLen_ = 0;
};

struct IntegInfo {
  ubyte4 hashId;   // 0: XCBC
  std::size_t keyLen, icvLen;
};

// Gives key length and truncated icv length in bytes; HMAC-SHA-1, for example, makes 20 bytes of
// which 12 are sent. For None it returns false and leaves out untouched, which aeadKeyMaterialLen
// uses to add nothing.
bool integInfo(IntegAlg a, IntegInfo &out) {
  switch (a) {
  case IntegAlg::HmacMd5_96: out = {ht_md5, 16, 12}; return true;
  case IntegAlg::HmacSha1_96: out = {ht_sha1, 20, 12}; return true;
  case IntegAlg::HmacSha256_128: out = {ht_sha256, 32, 16}; return true;
  case IntegAlg::HmacSha384_192: out = {ht_sha384, 48, 24}; return true;
  case IntegAlg::HmacSha512_256: out = {ht_sha512, 64, 32}; return true;
  case IntegAlg::AesXcbc96: out = {0, 16, 12}; return true;
  default: return false;
  }
}

// ---- cipher + MAC, encrypt-then-MAC -------------------------------------------------

class ComposedAead final : public Aead {
public:
  bool init(const AeadSpec &params, std::span<const std::uint8_t> km) {
    IntegInfo ii{};
    if (!integInfo(params.integ, ii)) return false;
    icv_ = ii.icvLen;
    std::size_t saltLen = params.encr == EncrAlg::AesCtr ? 4 : 0;
    const EVP_CIPHER *cipher = nullptr;
    switch (params.encr) {
    case EncrAlg::AesCbc: cipher = aesCipher("CBC", params.encrKeyLen); ivLen_ = 16; block_ = 16; break;
    case EncrAlg::AesCtr: cipher = aesCipher("CTR", params.encrKeyLen); ivLen_ = 8; block_ = 4; ctr_ = true; break;
    case EncrAlg::TripleDesCbc:
      if (params.encrKeyLen != 24) return false;
      cipher = detail::desEde3("CBC"); ivLen_ = 8; block_ = 8; break;
    case EncrAlg::None: ivLen_ = 0; block_ = 4; break;
    default: return false;
    }
    if (params.encr != EncrAlg::None) {
      // Padding is switched off only for CBC decryption, hence the !ctr_ argument. With no
      // encryption both contexts stay null, which seal and open later test.
      if (!keyCtx(enc_, cipher, km.data(), 1) || !keyCtx(dec_, cipher, km.data(), 0, !ctr_)) return false;
      if (ctr_) std::memcpy(salt_, km.data() + params.encrKeyLen, 4);
    }
    // Finds the integrity key behind the cipher key and salt. AES-CTR with a 16-byte key and
    // HMAC-SHA-256 puts it at offset 16 + 4 = 20, and it runs to byte 52.
    const std::uint8_t *ik = km.data() + (params.encr == EncrAlg::None ? 0 : params.encrKeyLen) + saltLen;
    if (ii.hashId == 0) {
      auto x = std::make_unique<XcbcMac>();
      if (!x->init(ik)) return false;
      mac_ = std::move(x);
    } else {
      auto h = std::make_unique<HmacMac>();
      if (!h->init(ii.hashId, ii.keyLen, ik)) return false;
      mac_ = std::move(h);
    }
    return true;
  }
  std::size_t ivLen() const override { return ivLen_; }
  std::size_t icvLen() const override { return icv_; }
  std::size_t blockSize() const override { return block_; }

  MSTATUS seal(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> aad, const std::uint8_t *in,
               std::size_t n, std::uint8_t *out, std::uint8_t *icv) override {
    FIPS_GATE_STATUS();
    if (iv.size() != ivLen_) return ERR_AEAD_BAD_IV;
    // CBC input must be whole blocks, so 20 bytes are refused for AES. CTR and the no-encryption
    // case skip this test and accept any length.
    if (!ctr_ && block_ > 4 && n % block_) return ERR_BAD_LENGTH;
    if (enc_.c) {
      if (!cipherRun(enc_.c, iv.data(), in, n, out)) return ERR_CRYPTO;
    } else if (out != in && n) {
      std::memmove(out, in, n);
    }
    std::uint8_t m[64];
    // The MAC covers out, which holds the ciphertext by now, so this must follow the cipher step
    // even when working in place.
    if (!mac(aad, iv, out, n, m)) return ERR_CRYPTO;
    std::memcpy(icv, m, icv_);
    VSK_memwipe(m, sizeof m);
    return OK;
  }

  MSTATUS open(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> aad, const std::uint8_t *in,
               std::size_t n, std::uint8_t *out, const std::uint8_t *icv) override {
    FIPS_GATE_STATUS();
    if (iv.size() != ivLen_) return ERR_AEAD_BAD_IV;
    if (!ctr_ && block_ > 4 && n % block_) return ERR_BAD_LENGTH;
    std::uint8_t m[64];
    if (!mac(aad, iv, in, n, m)) return ERR_CRYPTO;
    // The integrity check comes first, in constant time; a forged packet is never decrypted.
    bool good = VSK_ctEqual(m, icv, icv_) != 0;
    VSK_memwipe(m, sizeof m);
    if (!good) return ERR_AEAD_AUTH_FAILED;
    if (dec_.c) {
      if (!cipherRun(dec_.c, iv.data(), in, n, out)) return ERR_CRYPTO;
    } else if (out != in && n) {
      std::memmove(out, in, n);
    }
    return OK;
  }

private:
  // Passing -1 keeps the direction chosen at keying. No final call is made: CBC input is whole
  // blocks and CTR is a stream, so the update yields every byte and no padding block is added.
  bool cipherRun(EVP_CIPHER_CTX *c, const std::uint8_t *iv, const std::uint8_t *in, std::size_t n, std::uint8_t *out) {
    std::uint8_t block[16];
    const std::uint8_t *civ = iv;
    if (ctr_) {
      // RFC 3686 counter block: nonce (salt) || iv || 1
      std::memcpy(block, salt_, 4);
      std::memcpy(block + 4, iv, 8);
      block[12] = block[13] = block[14] = 0;
      block[15] = 1;
      civ = block;
    }
    int outl = 0;
    if (EVP_CipherInit_ex2(c, nullptr, nullptr, civ, -1, nullptr) != 1) return false;
    return n == 0 || EVP_CipherUpdate(c, out, &outl, in, (int)n) == 1;
  }
  // The order aad, iv, ciphertext is part of the packet format, and seal and open share it through
  // this method.
  bool mac(std::span<const std::uint8_t> aad, std::span<const std::uint8_t> iv, const std::uint8_t *ct, std::size_t n,
           std::uint8_t out[64]) {
    return mac_->begin() && mac_->update(aad.data(), aad.size()) && mac_->update(iv.data(), iv.size()) &&
           mac_->update(ct, n) && mac_->finish(out);
  }

  CipherCtx enc_, dec_;
  // Used by both seal and open, so those two must not run at the same time on one object.
  std::unique_ptr<Mac> mac_;
  std::uint8_t salt_[4] = {};
  std::size_t ivLen_ = 16, icv_ = 12, block_ = 16;
  bool ctr_ = false;
};

bool aesKeyOk(std::size_t n) { return n == 16 || n == 24 || n == 32; }

} // namespace

// Sums cipher key, salt and integrity key. AES-CTR with a 32-byte key and HMAC-SHA-256 needs 32 +
// 4 + 32 = 68 bytes; AES-GCM with a 16-byte key needs 20.
std::size_t aeadKeyMaterialLen(const AeadSpec &params) {
  std::size_t n = params.encr == EncrAlg::None ? 0 : params.encrKeyLen;
  if (params.encr == EncrAlg::AesGcm || params.encr == EncrAlg::AesGmac || params.encr == EncrAlg::AesCtr) n += 4;
  IntegInfo ii{};
  if (integInfo(params.integ, ii)) n += ii.keyLen;
  return n;
}

std::unique_ptr<Aead> Aead::create(const AeadSpec &params, std::span<const std::uint8_t> keyMaterial, MSTATUS *status) {
  auto fail = [&](MSTATUS s) -> std::unique_ptr<Aead> {
    if (status) *status = s;
    return nullptr;
  };
  if (MSTATUS g = FIPS_getModuleStatus(); g != 0) return fail(g);
  if (params.encr == EncrAlg::AesGcm || params.encr == EncrAlg::AesGmac) {
    if (params.integ != IntegAlg::None || !aesKeyOk(params.encrKeyLen)) return fail(ERR_INVALID_ARG);
    if (keyMaterial.size() != aeadKeyMaterialLen(params)) return fail(ERR_BAD_LENGTH);
    auto a = std::make_unique<GcmAead>();
    if (!a->init(params, keyMaterial)) return fail(ERR_INVALID_ARG);
    if (status) *status = OK;
    return a;
  }
  // A cipher without an integrity algorithm is refused here, and so is the pairing of None with
  // None.
  if (params.integ == IntegAlg::None) return fail(ERR_INVALID_ARG);
  if ((params.encr == EncrAlg::AesCbc || params.encr == EncrAlg::AesCtr) && !aesKeyOk(params.encrKeyLen))
    return fail(ERR_AES_BAD_KEY_LENGTH);
  if (keyMaterial.size() != aeadKeyMaterialLen(params)) return fail(ERR_BAD_LENGTH);
  auto a = std::make_unique<ComposedAead>();
  // A Triple DES key length other than 24 is caught inside init, so it is reported as
  // ERR_INVALID_ARG rather than as a length error.
  if (!a->init(params, keyMaterial)) return fail(ERR_INVALID_ARG);
  if (status) *status = OK;
  return a;
}

} // namespace kova::kit
