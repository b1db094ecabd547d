#include "kit/ipsec/cbc_sha256_seal.h"

#include "kit/ipsec/aes_ni.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define KOVA_CBC_SHA256_X86 1
#endif

namespace kova::kit::ipsec {

#if KOVA_CBC_SHA256_X86

#define KOVA_SEAL_TARGET __attribute__((target("aes,sha,sse4.1,ssse3")))

struct CbcSha256Sealer::Keys {
  __m128i round[15];
  __m128i inverse[15];  // the decryption schedule
  int rounds = 0;
  // SHA-256 states after the HMAC key's inner and outer pad blocks, in the instructions'
  // (ABEF, CDGH) register order.
  __m128i inner[2];
  __m128i outer[2];
};

namespace {

alignas(16) constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t kSha256Init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

bool cpuHasInstructions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool aes = (c & bit_AES) != 0, sse41 = (c & bit_SSE4_1) != 0, ssse3 = (c & bit_SSSE3) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return aes && sse41 && ssse3 && (b & bit_SHA) != 0;
}

// Eight state words a..h into the (ABEF, CDGH) pair the SHA instructions work on, and back.
KOVA_SEAL_TARGET void toLanes(const uint32_t h[8], __m128i s[2]) {
  __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h));
  __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h + 4));
  abcd = _mm_shuffle_epi32(abcd, 0xB1);  // b a d c
  efgh = _mm_shuffle_epi32(efgh, 0x1B);  // h g f e
  s[0] = _mm_alignr_epi8(abcd, efgh, 8); // a b e f, high lane first
  s[1] = _mm_blend_epi16(efgh, abcd, 0xF0);
}

KOVA_SEAL_TARGET void digestBytes(const __m128i s[2], uint8_t out[32]) {
  const __m128i feba = _mm_shuffle_epi32(s[0], 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(s[1], 0xB1);
  const __m128i abcd = _mm_blend_epi16(feba, dchg, 0xF0);
  const __m128i efgh = _mm_alignr_epi8(dchg, feba, 8);
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_shuffle_epi8(abcd, bswap));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16), _mm_shuffle_epi8(efgh, bswap));
}

// One 64-byte block into the state.
KOVA_SEAL_TARGET inline __attribute__((always_inline)) void compress(__m128i &abef, __m128i &cdgh,
                                                                     const uint8_t *block) {
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  const __m128i abefIn = abef, cdghIn = cdgh;
  __m128i w[4];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) {
    __m128i wi;
    if (i < 4) {
      wi = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * i)), bswap);
    } else {
      // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four words at a time.
      const __m128i x = _mm_add_epi32(_mm_sha256msg1_epu32(w[i & 3], w[(i + 1) & 3]),
                                      _mm_alignr_epi8(w[(i + 3) & 3], w[(i + 2) & 3], 4));
      wi = _mm_sha256msg2_epu32(x, w[(i + 3) & 3]);
    }
    w[i & 3] = wi;
    __m128i k = _mm_add_epi32(wi, _mm_load_si128(reinterpret_cast<const __m128i *>(kSha256K + 4 * i)));
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
    k = _mm_shuffle_epi32(k, 0x0E);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, k);
  }
  abef = _mm_add_epi32(abef, abefIn);
  cdgh = _mm_add_epi32(cdgh, cdghIn);
}

// The message's last bytes (fewer than 64) with SHA-256's padding for `total` bytes hashed.
KOVA_SEAL_TARGET void finish(__m128i &abef, __m128i &cdgh, const uint8_t *tail, size_t tailLen, uint64_t total) {
  alignas(16) uint8_t last[128] = {};
  std::memcpy(last, tail, tailLen);
  last[tailLen] = 0x80;
  const size_t blocks = tailLen + 9 <= 64 ? 1 : 2;
  const uint64_t bits = total * 8;
  for (int i = 0; i < 8; ++i) last[blocks * 64 - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  compress(abef, cdgh, last);
  if (blocks == 2) compress(abef, cdgh, last + 64);
  OPENSSL_cleanse(last, sizeof last);
}

// The HMAC key's pad block (key XOR pad byte) hashed from SHA-256's initial state.
KOVA_SEAL_TARGET void padState(const uint8_t key[64], uint8_t pad, __m128i s[2]) {
  alignas(16) uint8_t block[64];
  for (int i = 0; i < 64; ++i) block[i] = static_cast<uint8_t>(key[i] ^ pad);
  toLanes(kSha256Init, s);
  compress(s[0], s[1], block);
  OPENSSL_cleanse(block, sizeof block);
}

// SHA-256 of a short key (an HMAC key longer than the block is replaced by its hash).
KOVA_SEAL_TARGET void hashKey(const uint8_t *key, uint32_t len, uint8_t out[32]) {
  __m128i s[2];
  toLanes(kSha256Init, s);
  uint32_t at = 0;
  for (; at + 64 <= len; at += 64) compress(s[0], s[1], key + at);
  finish(s[0], s[1], key + at, len - at, len);
  digestBytes(s, out);
}

// Lanes packets of one length under one key at once (one, or a set of lanes). In each packet
// the hash trails the cipher: four blocks of cipher, then the hash of a 64-byte piece complete
// before them, work that does not wait for the blocks just started, so the core runs it while
// the cipher chain goes on. The packets' chains and hashes are independent of each other, so
// several packets keep the core busier still.
template <int Rounds, int Lanes>
KOVA_SEAL_TARGET void sealLanes(const CbcSha256Sealer::Keys &k, const CbcSha256Sealer::Job *jobs) {
  const uint32_t aadLen = jobs[0].aadLen, len = jobs[0].len;
  const size_t total = size_t{aadLen} + 16 + len;
  const __m128i *rk = k.round;
  __m128i chain[Lanes], abef[Lanes], cdgh[Lanes];
  for (int l = 0; l < Lanes; ++l) {
    chain[l] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(jobs[l].aad + aadLen));
    abef[l] = k.inner[0];
    cdgh[l] = k.inner[1];
  }
  size_t hashed = 0;
  uint32_t at = 0;
  for (; at + 64 <= len; at += 64) {
    const size_t ready = aadLen + 16 + size_t{at};
    for (int b = 0; b < 4; ++b)
#pragma GCC unroll 8
      for (int l = 0; l < Lanes; ++l) {
        __m128i *block = reinterpret_cast<__m128i *>(jobs[l].data + at + 16 * b);
        chain[l] = aesni::encryptBlock<Rounds>(_mm_xor_si128(_mm_loadu_si128(block), chain[l]), rk);
        _mm_storeu_si128(block, chain[l]);
      }
    if (hashed + 64 <= ready) {
#pragma GCC unroll 8
      for (int l = 0; l < Lanes; ++l) compress(abef[l], cdgh[l], jobs[l].aad + hashed);
      hashed += 64;
    }
  }
  for (; at < len; at += 16)
    for (int l = 0; l < Lanes; ++l) {
      __m128i *block = reinterpret_cast<__m128i *>(jobs[l].data + at);
      chain[l] = aesni::encryptBlock<Rounds>(_mm_xor_si128(_mm_loadu_si128(block), chain[l]), rk);
      _mm_storeu_si128(block, chain[l]);
    }
  for (; hashed + 64 <= total; hashed += 64)
    for (int l = 0; l < Lanes; ++l) compress(abef[l], cdgh[l], jobs[l].aad + hashed);
  for (int l = 0; l < Lanes; ++l) {
    finish(abef[l], cdgh[l], jobs[l].aad + hashed, total - hashed, total + 64);
    alignas(16) uint8_t inner[32], outer[32];
    __m128i st[2] = {abef[l], cdgh[l]};
    digestBytes(st, inner);
    st[0] = k.outer[0];
    st[1] = k.outer[1];
    finish(st[0], st[1], inner, sizeof inner, 64 + sizeof inner);
    digestBytes(st, outer);
    std::memcpy(jobs[l].icv, outer, std::min<uint32_t>(jobs[l].icvLen, 32));
    OPENSSL_cleanse(inner, sizeof inner);
    OPENSSL_cleanse(outer, sizeof outer);
  }
}

// The HMAC's outer hash over the inner digest, written in full (32 bytes).
KOVA_SEAL_TARGET void outerDigest(const CbcSha256Sealer::Keys &k, __m128i abef, __m128i cdgh, uint8_t out[32]) {
  alignas(16) uint8_t inner[32];
  __m128i st[2] = {abef, cdgh};
  digestBytes(st, inner);
  st[0] = k.outer[0];
  st[1] = k.outer[1];
  finish(st[0], st[1], inner, sizeof inner, 64 + sizeof inner);
  digestBytes(st, out);
  OPENSSL_cleanse(inner, sizeof inner);
}

// CBC decryption in place of data bytes [*done, upTo) (upTo a multiple of the block), four blocks
// through the AES unit at once; *prev is the ciphertext block before *done (at first the IV).
template <int Rounds>
KOVA_SEAL_TARGET inline __attribute__((always_inline)) void decryptRun(const __m128i *dk, uint8_t *data, uint32_t *done,
                                                                       size_t upTo, __m128i *prev) {
  uint32_t at = *done;
  __m128i last = *prev;
  for (; at + 64 <= upTo; at += 64) {
    __m128i *b = reinterpret_cast<__m128i *>(data + at);
    const __m128i c0 = _mm_loadu_si128(b), c1 = _mm_loadu_si128(b + 1), c2 = _mm_loadu_si128(b + 2),
                  c3 = _mm_loadu_si128(b + 3);
    __m128i x0 = _mm_xor_si128(c0, dk[0]), x1 = _mm_xor_si128(c1, dk[0]), x2 = _mm_xor_si128(c2, dk[0]),
            x3 = _mm_xor_si128(c3, dk[0]);
#pragma GCC unroll 14
    for (int r = 1; r < Rounds; ++r) {
      x0 = _mm_aesdec_si128(x0, dk[r]);
      x1 = _mm_aesdec_si128(x1, dk[r]);
      x2 = _mm_aesdec_si128(x2, dk[r]);
      x3 = _mm_aesdec_si128(x3, dk[r]);
    }
    _mm_storeu_si128(b, _mm_xor_si128(_mm_aesdeclast_si128(x0, dk[Rounds]), last));
    _mm_storeu_si128(b + 1, _mm_xor_si128(_mm_aesdeclast_si128(x1, dk[Rounds]), c0));
    _mm_storeu_si128(b + 2, _mm_xor_si128(_mm_aesdeclast_si128(x2, dk[Rounds]), c1));
    _mm_storeu_si128(b + 3, _mm_xor_si128(_mm_aesdeclast_si128(x3, dk[Rounds]), c2));
    last = c3;
  }
  for (; at + 16 <= upTo; at += 16) {
    __m128i *b = reinterpret_cast<__m128i *>(data + at);
    const __m128i c = _mm_loadu_si128(b);
    _mm_storeu_si128(b, _mm_xor_si128(aesni::decryptBlock<Rounds>(c, dk), last));
    last = c;
  }
  *done = at;
  *prev = last;
}

// Opening in one pass: each 64-byte piece of the message is hashed, then the cipher blocks
// already hashed are decrypted in place (CBC decryption does not chain, so four go through the
// AES unit at once while the hash's chain runs). The ICV is compared at the end; on a mismatch
// the data is left decrypted under a key it was not sealed with, which the caller drops.
template <int Rounds>
KOVA_SEAL_TARGET bool openOne(const CbcSha256Sealer::Keys &k, const uint8_t *aad, uint32_t aadLen, uint8_t *data,
                              uint32_t len, const uint8_t *icv, uint32_t icvLen) {
  const size_t total = size_t{aadLen} + 16 + len;
  const uint8_t *msg = aad;
  const __m128i *dk = k.inverse;
  __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i *>(aad + aadLen));  // the IV
  __m128i abef = k.inner[0], cdgh = k.inner[1];
  size_t hashed = 0;
  uint32_t done = 0;  // data bytes decrypted
  const size_t lead = size_t{aadLen} + 16;
  for (; hashed + 64 <= total; hashed += 64) {
    compress(abef, cdgh, msg + hashed);
    // Data blocks wholly inside what is hashed, four at a time while the hash runs ahead.
    if (hashed + 64 > lead) decryptRun<Rounds>(dk, data, &done, std::min<size_t>(len, (hashed + 64 - lead) & ~size_t{63}), &prev);
  }
  finish(abef, cdgh, msg + hashed, total - hashed, total + 64);  // reads the tail before it is decrypted
  decryptRun<Rounds>(dk, data, &done, len, &prev);
  alignas(16) uint8_t expect[32];
  outerDigest(k, abef, cdgh, expect);
  const bool same = CRYPTO_memcmp(expect, icv, std::min<uint32_t>(icvLen, 32)) == 0;
  OPENSSL_cleanse(expect, sizeof expect);
  return same;
}

// The library's two passes over the same message: the one-pass routine must agree with it.
bool librarySeal(const uint8_t *encKey, int encKeyLen, const uint8_t *authKey, int authKeyLen, uint8_t *msg,
                 int aadLen, int len, uint8_t *icv) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int outl = 0;
  const bool encrypted = c != nullptr &&
                         EVP_EncryptInit_ex(c, encKeyLen == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), nullptr,
                                            encKey, msg + aadLen) == 1 &&
                         EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
                         EVP_EncryptUpdate(c, msg + aadLen + 16, &outl, msg + aadLen + 16, len) == 1;
  EVP_CIPHER_CTX_free(c);
  unsigned int mdLen = 32;
  return encrypted && HMAC(EVP_sha256(), authKey, authKeyLen, msg, static_cast<size_t>(aadLen + 16 + len), icv, &mdLen) != nullptr;
}

} // namespace

// Once per process before first use: both key sizes, a message whose hash padding takes a block
// of its own, against the library. A CPU or build where they differ seals through the library.
bool CbcSha256Sealer::selfCheck() {
  uint8_t key[32], auth[32], ours[8 + 16 + 96], theirs[sizeof ours], icvOurs[32], icvTheirs[32];
  for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(0x11 * i + 3);
  for (size_t i = 0; i < sizeof auth; ++i) auth[i] = static_cast<uint8_t>(0x2b * i + 5);
  for (uint32_t keyLen : {16u, 32u}) {
    for (size_t i = 0; i < sizeof ours; ++i) ours[i] = theirs[i] = static_cast<uint8_t>(7 * i + keyLen);
    const auto sealer = build(key, keyLen, auth, sizeof auth);
    sealer->seal(ours, 8, ours + 24, 96, icvOurs, 32);
    if (!librarySeal(key, static_cast<int>(keyLen), auth, sizeof auth, theirs, 8, 96, icvTheirs) ||
        std::memcmp(ours, theirs, sizeof ours) != 0 || std::memcmp(icvOurs, icvTheirs, 32) != 0)
      return false;
  }
  return true;
}

std::unique_ptr<CbcSha256Sealer> CbcSha256Sealer::create(const uint8_t *encKey, uint32_t encKeyLen,
                                                         const uint8_t *authKey, uint32_t authKeyLen) {
  static const bool usable = cpuHasInstructions() && selfCheck();
  if (!usable || encKey == nullptr || (encKeyLen != 16 && encKeyLen != 32) || (authKey == nullptr && authKeyLen != 0))
    return nullptr;
  return build(encKey, encKeyLen, authKey, authKeyLen);
}

std::unique_ptr<CbcSha256Sealer> CbcSha256Sealer::build(const uint8_t *encKey, uint32_t encKeyLen,
                                                        const uint8_t *authKey, uint32_t authKeyLen) {
  auto k = std::make_unique<Keys>();
  k->rounds = aesni::expandKeySchedule(encKey, encKeyLen, k->round);
  aesni::decryptSchedule(k->round, k->rounds, k->inverse);
  alignas(16) uint8_t key[64] = {};
  if (authKeyLen > 64)
    hashKey(authKey, authKeyLen, key);
  else if (authKeyLen != 0)
    std::memcpy(key, authKey, authKeyLen);
  padState(key, 0x36, k->inner);
  padState(key, 0x5c, k->outer);
  OPENSSL_cleanse(key, sizeof key);
  return std::unique_ptr<CbcSha256Sealer>(new CbcSha256Sealer(std::move(k)));
}

void CbcSha256Sealer::sealAll(const Job *jobs, size_t count) const {
  size_t i = 0;
  while (i < count) {
    const Job &j = jobs[i];
    size_t same = 1;  // jobs from here on of the same lengths, up to a full set of lanes
    while (same < kLanes && i + same < count && jobs[i + same].aadLen == j.aadLen && jobs[i + same].len == j.len)
      ++same;
    if (same == kLanes) {
      if (keys_->rounds == 10)
        sealLanes<10, kLanes>(*keys_, jobs + i);
      else
        sealLanes<14, kLanes>(*keys_, jobs + i);
      i += kLanes;
      continue;
    }
    seal(j.aad, j.aadLen, j.data, j.len, j.icv, j.icvLen);
    ++i;
  }
}

void CbcSha256Sealer::seal(const uint8_t *aad, uint32_t aadLen, uint8_t *data, uint32_t len, uint8_t *icv,
                           uint32_t icvLen) const {
  const Job job{aad, aadLen, data, len, icv, icvLen};
  if (keys_->rounds == 10)
    sealLanes<10, 1>(*keys_, &job);
  else
    sealLanes<14, 1>(*keys_, &job);
}

bool CbcSha256Sealer::open(const uint8_t *aad, uint32_t aadLen, uint8_t *data, uint32_t len, const uint8_t *icv,
                           uint32_t icvLen) const {
  if (keys_->rounds == 10) return openOne<10>(*keys_, aad, aadLen, data, len, icv, icvLen);
  return openOne<14>(*keys_, aad, aadLen, data, len, icv, icvLen);
}

#else

struct CbcSha256Sealer::Keys {};

std::unique_ptr<CbcSha256Sealer> CbcSha256Sealer::create(const uint8_t *, uint32_t, const uint8_t *, uint32_t) {
  return nullptr;
}

void CbcSha256Sealer::seal(const uint8_t *, uint32_t, uint8_t *, uint32_t, uint8_t *, uint32_t) const {}
void CbcSha256Sealer::sealAll(const Job *, size_t) const {}
bool CbcSha256Sealer::open(const uint8_t *, uint32_t, uint8_t *, uint32_t, const uint8_t *, uint32_t) const {
  return false;
}

#endif

CbcSha256Sealer::CbcSha256Sealer(std::unique_ptr<Keys> keys) : keys_(std::move(keys)) {}

CbcSha256Sealer::~CbcSha256Sealer() {
  if (keys_) OPENSSL_cleanse(keys_.get(), sizeof *keys_);
}

} // namespace kova::kit::ipsec
