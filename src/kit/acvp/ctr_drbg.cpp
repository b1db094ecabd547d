/*
 * Produces deterministic random bytes by encrypting a counter that is stepped before each block,
 * and replaces key and counter after each request. The three public calls first ask gate(), and
 * reseed and generate also refuse work until instantiate has succeeded. Each of them passes its
 * input through update, which draws the next key_ and v_ from the cipher itself. Entropy is XORed
 * into that state without being condensed, so it must be exactly seedLen() bytes long.
 */
#include "kit/acvp/ctr_drbg.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace kova::acvp {

CtrDrbg::CtrDrbg(size_t keyLen, size_t blockLen) : keyLen_(keyLen), blockLen_(blockLen) {}
CtrDrbg::~CtrDrbg() {
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(v_.data(), v_.size());
}

int32_t CtrDrbg::encrypt(const uint8_t *in, uint8_t *out) {
  if (blockLen_ == 16) return aesEcbBlock(key_.data(), keyLen_, in, out);
  if (blockLen_ != 8 || keyLen_ != 21) return kErrBadArg;
  // 168 key bits spread over 24 DES key bytes, seven bits each; the parity bit is unused.
  uint8_t k[24];
  for (int i = 0; i < 24; ++i) {
    // Each DES key byte takes the next seven bits, most significant first. For i = 1 these are
    // bits 7 to 13: the last bit of key_[0] and the top six of key_[1].
    int bit = i * 7;
    unsigned v = 0;
    for (int b = 0; b < 7; ++b) {
      int pos = bit + b;
      v = (v << 1) | ((key_[static_cast<size_t>(pos / 8)] >> (7 - pos % 8)) & 1u);
    }
    k[i] = static_cast<uint8_t>(v << 1);
  }
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int outl = 0;
  // The chain stops at the first failure, so a null context is never used, and the cleanup below
  // runs either way. With padding off, 8 bytes in give exactly 8 out.
  int ok = ctx && EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, k, nullptr) &&
           EVP_CIPHER_CTX_set_padding(ctx, 0) && EVP_EncryptUpdate(ctx, out, &outl, in, 8);
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(k, sizeof k);
  return ok ? 0 : kErrCrypto;
}

// Collects cipher blocks until they cover a new key and counter, then XORs in the provided bytes.
// With a 24-byte key and 16-byte blocks, seedlen is 40, so three blocks give 48 bytes and the last
// 8 are dropped.
int32_t CtrDrbg::update(const Bytes &provided) {
  size_t seedlen = seedLen();
  Bytes temp;
  uint8_t block[16];
  while (temp.size() < seedlen) {
    // Big-endian increment: the carry moves left only while a byte wraps to zero, so an ending of
    // 00 FF becomes 01 00.
    for (size_t i = blockLen_; i-- > 0;)
      if (++v_[i] != 0) break;
    if (int32_t s = encrypt(v_.data(), block)) return s;
    temp.insert(temp.end(), block, block + blockLen_);
  }
  temp.resize(seedlen);
  for (size_t i = 0; i < seedlen && i < provided.size(); ++i) temp[i] ^= provided[i];
  key_.assign(temp.begin(), temp.begin() + static_cast<long>(keyLen_));
  v_.assign(temp.begin() + static_cast<long>(keyLen_), temp.end());
  OPENSSL_cleanse(temp.data(), temp.size());
  return 0;
}

int32_t CtrDrbg::instantiate(const Bytes &entropy, const Bytes &perso) {
  if (int32_t s = gate()) return s;
  if (!((blockLen_ == 16 && (keyLen_ == 16 || keyLen_ == 24 || keyLen_ == 32)) ||
        (blockLen_ == 8 && keyLen_ == 21)))
    return kErrBadArg;
  if (entropy.size() != seedLen()) return kErrDrbgBadEntropyLen;
  if (perso.size() > seedLen()) return kErrDrbgBadPersoLen;
  Bytes seed(seedLen(), 0);
  for (size_t i = 0; i < seed.size(); ++i)
    seed[i] = entropy[i] ^ (i < perso.size() ? perso[i] : 0);
  key_.assign(keyLen_, 0);
  v_.assign(blockLen_, 0);
  if (int32_t s = update(seed)) return s;
  reseedCounter = 1;
  ready_ = true;
  return 0;
}

int32_t CtrDrbg::reseed(const Bytes &entropy, const Bytes &additional) {
  if (int32_t s = gate()) return s;
  if (!ready_) return kErrBadArg;
  if (entropy.size() != seedLen()) return kErrDrbgBadEntropyLen;
  if (additional.size() > seedLen()) return kErrDrbgBadPersoLen;
  Bytes seed(seedLen(), 0);
  for (size_t i = 0; i < seed.size(); ++i)
    seed[i] = entropy[i] ^ (i < additional.size() ? additional[i] : 0);
  if (int32_t s = update(seed)) return s;
  reseedCounter = 1;
  return 0;
}

int32_t CtrDrbg::generate(const Bytes &additional, uint8_t *out, size_t len) {
  if (int32_t s = gate()) return s;
  if (!ready_) return kErrBadArg;
  // Requests allowed between reseeds: 2^48 - 1 for AES, 2^32 - 1 for TDEA.
  uint64_t limit = blockLen_ == 16 ? (1ull << 48) - 1 : (1ull << 32) - 1;
  // The counter starts at 1 and grows after a successful request, so exactly limit requests pass
  // before a reseed is required.
  if (reseedCounter > limit) return kErrDrbgReseedNeeded;
  if (additional.size() > seedLen()) return kErrBadArg;
  Bytes add(seedLen(), 0);
  std::copy(additional.begin(), additional.end(), add.begin());
  if (!additional.empty())
    if (int32_t s = update(add)) return s;
  uint8_t block[16];
  size_t done = 0;
  while (done < len) {
    for (size_t i = blockLen_; i-- > 0;)
      if (++v_[i] != 0) break;
    if (int32_t s = encrypt(v_.data(), block)) return s;
    // The last block may be used in part: for len 20 and 16-byte blocks, the second round copies 4
    // bytes.
    size_t n = len - done < blockLen_ ? len - done : blockLen_;
    memcpy(out + done, block, n);
    done += n;
  }
  OPENSSL_cleanse(block, sizeof block);
  // Runs even without additional input, then with zeros, so that the state left behind no longer
  // holds the key that made this output.
  if (int32_t s = update(add)) return s;
  ++reseedCounter;
  return 0;
}

}  // namespace kova::acvp
