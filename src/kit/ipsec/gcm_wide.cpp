#include "kit/ipsec/gcm_wide.h"

#include "kit/ipsec/aes_ni.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define KOVA_GCM_WIDE_X86 1
#endif

namespace kova::kit::ipsec {

#if KOVA_GCM_WIDE_X86

// GCC 12's 512-bit broadcasts and extracts start from an "undefined" register that its own
// uninitialised-use warning then reports, inside the compiler's header.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define KOVA_GCM_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,vaes,vpclmulqdq,aes,pclmul,sse4.1,ssse3")))
#define KOVA_GCM_INLINE KOVA_GCM_TARGET inline __attribute__((always_inline))

struct alignas(64) GcmWide::Keys {
  __m512i wideRound[15];  // each round key in all four lanes
  __m128i round[15];
  // The hash key's powers H^16 .. H^1, in the byte-reversed form the multiplication works on:
  // a run of n blocks takes its factors from powers[16 - n] on, the first block the highest.
  __m128i powers[16];
  int rounds = 0;
};

namespace {

constexpr size_t kChunk = 256;  // sixteen blocks: four registers of four

bool cpuHasInstructions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool base = (c & bit_AES) != 0 && (c & bit_PCLMUL) != 0 && (c & bit_SSE4_1) != 0 && (c & bit_SSSE3) != 0;
  if (!base || (c & bit_OSXSAVE) == 0) return false;
  // The system must save the vector and mask registers across switches (XMM, YMM, opmask and
  // both halves of the ZMM state).
  unsigned lo = 0, hi = 0;
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 0xE6) != 0xE6) return false;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return (b & bit_AVX512F) != 0 && (b & bit_AVX512BW) != 0 && (b & bit_AVX512VL) != 0 && (c & bit_VAES) != 0 &&
         (c & bit_VPCLMULQDQ) != 0;
}

KOVA_GCM_INLINE __m128i reverseMask() { return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }
KOVA_GCM_INLINE __m512i reverseMaskWide() { return _mm512_broadcast_i32x4(reverseMask()); }

// The 256-bit carry-less products summed so far, their middle terms kept apart.
struct Product {
  __m512i lo, hi, mid;
};

KOVA_GCM_INLINE void multiplyAdd(Product &p, __m512i a, __m512i b) {
  p.lo = _mm512_xor_si512(p.lo, _mm512_clmulepi64_epi128(a, b, 0x00));
  p.hi = _mm512_xor_si512(p.hi, _mm512_clmulepi64_epi128(a, b, 0x11));
  p.mid = _mm512_xor_si512(p.mid, _mm512_xor_si512(_mm512_clmulepi64_epi128(a, b, 0x01),
                                                   _mm512_clmulepi64_epi128(a, b, 0x10)));
}

KOVA_GCM_INLINE __m128i foldLanes(__m512i z) {
  const __m256i y = _mm256_xor_si256(_mm512_castsi512_si256(z), _mm512_extracti64x4_epi64(z, 1));
  return _mm_xor_si128(_mm256_castsi256_si128(y), _mm256_extracti128_si256(y, 1));
}

// The sum of the four lanes' products reduced modulo the field polynomial x^128 + x^7 + x^2 +
// x + 1 (the byte-reversed form: the product shifted left by one, then reduced).
KOVA_GCM_INLINE __m128i reduce(const Product &p) {
  const __m128i mid = foldLanes(p.mid);
  __m128i lo = _mm_xor_si128(foldLanes(p.lo), _mm_slli_si128(mid, 8));
  __m128i hi = _mm_xor_si128(foldLanes(p.hi), _mm_srli_si128(mid, 8));
  __m128i carryLo = _mm_srli_epi32(lo, 31), carryHi = _mm_srli_epi32(hi, 31);
  lo = _mm_slli_epi32(lo, 1);
  hi = _mm_slli_epi32(hi, 1);
  const __m128i across = _mm_srli_si128(carryLo, 12);
  carryHi = _mm_slli_si128(carryHi, 4);
  carryLo = _mm_slli_si128(carryLo, 4);
  lo = _mm_or_si128(lo, carryLo);
  hi = _mm_or_si128(_mm_or_si128(hi, carryHi), across);
  __m128i t = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
  const __m128i spill = _mm_srli_si128(t, 4);
  lo = _mm_xor_si128(lo, _mm_slli_si128(t, 12));
  t = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
  lo = _mm_xor_si128(lo, _mm_xor_si128(t, spill));
  return _mm_xor_si128(hi, lo);
}

KOVA_GCM_INLINE Product zeroProduct() { return {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()}; }

KOVA_GCM_TARGET __m128i multiply(__m128i a, __m128i b) {
  Product p = zeroProduct();
  multiplyAdd(p, _mm512_zextsi128_si512(a), _mm512_zextsi128_si512(b));
  return reduce(p);
}

// The byte mask of a group's bytes (of four blocks, 64 bytes) that lie before `end`.
KOVA_GCM_INLINE __mmask64 groupBytes(size_t at, size_t end) {
  if (at >= end) return 0;
  const size_t n = end - at;
  return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
}

// Multiplies a run of up to sixteen blocks (byte-reversed, the running hash already added to
// the first) by the powers of H that end at H^1, and adds the products.
KOVA_GCM_INLINE void hashGroups(Product &p, const GcmWide::Keys &k, const __m512i *blocks, size_t n) {
  const __m128i *from = k.powers + (16 - n);
  for (size_t q = 0; q * 4 < n; ++q) {
    const size_t lanes = std::min<size_t>(4, n - 4 * q);
    const __mmask8 valid = static_cast<__mmask8>((1u << (2 * lanes)) - 1);
    multiplyAdd(p, blocks[q], _mm512_maskz_loadu_epi64(valid, from + 4 * q));
  }
}

// A full run of sixteen blocks: the same as hashGroups with n = 16, all lanes loaded whole.
KOVA_GCM_INLINE void hashChunk(Product &p, const GcmWide::Keys &k, const __m512i *blocks) {
#pragma GCC unroll 4
  for (int q = 0; q < 4; ++q) multiplyAdd(p, blocks[q], _mm512_loadu_si512(k.powers + 4 * q));
}

// The hash over n bytes (zero-padded to whole blocks) and then, when given, the 16-byte block
// `last`, up to sixteen blocks per reduction (the last rides with the data's final blocks).
KOVA_GCM_TARGET __m128i hashBytes(const GcmWide::Keys &k, __m128i x, const uint8_t *data, size_t n,
                                  const uint8_t *last = nullptr) {
  const __m512i rev = reverseMaskWide();
  size_t at = 0;
  bool lastDue = last != nullptr;
  while (at < n || lastDue) {
    const size_t m = std::min(kChunk, n - at);
    size_t count = (m + 15) / 16;
    __m512i blocks[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                         _mm512_setzero_si512()};
    for (size_t q = 0; q * 64 < m; ++q)
      blocks[q] = _mm512_shuffle_epi8(_mm512_maskz_loadu_epi8(groupBytes(64 * q, m), data + at + 64 * q), rev);
    if (lastDue && at + m == n && count < 16) {
      const __m512i b = _mm512_broadcast_i32x4(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(last)), reverseMask()));
      blocks[count / 4] = _mm512_mask_blend_epi64(static_cast<__mmask8>(3u << (2 * (count % 4))), blocks[count / 4], b);
      ++count;
      lastDue = false;
    }
    blocks[0] = _mm512_xor_si512(blocks[0], _mm512_zextsi128_si512(x));
    Product p = zeroProduct();
    hashGroups(p, k, blocks, count);
    x = reduce(p);
    at += m;
  }
  return x;
}

template <int Rounds>
KOVA_GCM_INLINE void encryptWide(__m512i *x, int count, const __m512i *rk) {
#pragma GCC unroll 4
  for (int q = 0; q < count; ++q) x[q] = _mm512_xor_si512(x[q], rk[0]);
#pragma GCC unroll 14
  for (int r = 1; r < Rounds; ++r)
#pragma GCC unroll 4
    for (int q = 0; q < count; ++q) x[q] = _mm512_aesenc_epi128(x[q], rk[r]);
#pragma GCC unroll 4
  for (int q = 0; q < count; ++q) x[q] = _mm512_aesenclast_epi128(x[q], rk[Rounds]);
}

// The next `count` groups of four counter blocks, the counters in byte-reversed form (the 32-bit
// counter is then each lane's low word, which wraps as GCM's increment does).
KOVA_GCM_INLINE void counterBlocks(__m512i &counter, __m512i *out, int count) {
  const __m512i four = _mm512_set_epi32(0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4);
  const __m512i rev = reverseMaskWide();
#pragma GCC unroll 4
  for (int q = 0; q < count; ++q) {
    out[q] = _mm512_shuffle_epi8(counter, rev);
    counter = _mm512_add_epi32(counter, four);
  }
}

// Encrypts (Seal) or decrypts data in place and returns the tag's full 16 bytes in `tag`.
template <int Rounds, bool Seal>
KOVA_GCM_TARGET void crypt(const GcmWide::Keys &k, const uint8_t nonce[12], const uint8_t *aad, uint32_t aadLen,
                           uint8_t *data, uint32_t len, uint8_t tag[16]) {
  const __m128i rev = reverseMask();
  const __m512i revWide = reverseMaskWide();
  alignas(16) uint8_t j0[16] = {};
  std::memcpy(j0, nonce, 12);
  j0[15] = 1;
  const __m128i first = _mm_load_si128(reinterpret_cast<const __m128i *>(j0));
  // Block i of the data takes counter 2 + i.
  __m512i counter = _mm512_add_epi32(_mm512_broadcast_i32x4(_mm_shuffle_epi8(first, rev)),
                                     _mm512_set_epi32(0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1));
  __m128i x = hashBytes(k, _mm_setzero_si128(), aad, aadLen);
  size_t at = 0;
  for (; at + kChunk <= len; at += kChunk) {
    __m512i stream[4], hashed[4];
    counterBlocks(counter, stream, 4);
    encryptWide<Rounds>(stream, 4, k.wideRound);
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
      __m512i *p = reinterpret_cast<__m512i *>(data + at + 64 * q);
      const __m512i in = _mm512_loadu_si512(p);
      const __m512i out = _mm512_xor_si512(in, stream[q]);
      _mm512_storeu_si512(p, out);
      hashed[q] = _mm512_shuffle_epi8(Seal ? out : in, revWide);
    }
    hashed[0] = _mm512_xor_si512(hashed[0], _mm512_zextsi128_si512(x));
    Product p = zeroProduct();
    hashChunk(p, k, hashed);
    x = reduce(p);
  }
  // The lengths block closes the hash, taken with the last data blocks (alone when there are
  // none left).
  alignas(16) uint8_t lengths[16];
  const uint64_t aadBits = uint64_t{aadLen} * 8, dataBits = uint64_t{len} * 8;
  for (int i = 0; i < 8; ++i) {
    lengths[i] = static_cast<uint8_t>(aadBits >> (56 - 8 * i));
    lengths[8 + i] = static_cast<uint8_t>(dataBits >> (56 - 8 * i));
  }
  const size_t m = len - at;
  if (!Seal) x = hashBytes(k, x, data + at, m, lengths);  // the ciphertext, before it is overwritten
  if (m != 0) {
    const int groups = static_cast<int>((m + 63) / 64);
    __m512i stream[4];
    counterBlocks(counter, stream, groups);
    encryptWide<Rounds>(stream, groups, k.wideRound);
    for (int q = 0; q < groups; ++q) {
      const __mmask64 bytes = groupBytes(64 * static_cast<size_t>(q), m);
      uint8_t *p = data + at + 64 * q;
      _mm512_mask_storeu_epi8(p, bytes, _mm512_xor_si512(_mm512_maskz_loadu_epi8(bytes, p), stream[q]));
    }
  }
  if (Seal) x = hashBytes(k, x, data + at, m, lengths);
  const __m128i mask = aesni::encryptBlock<Rounds>(first, k.round);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(tag), _mm_xor_si128(_mm_shuffle_epi8(x, rev), mask));
}

// crypt() for the key's number of rounds.
template <bool Seal>
void cryptWithKeys(const GcmWide::Keys &k, const uint8_t nonce[12], const uint8_t *aad, uint32_t aadLen, uint8_t *data,
                   uint32_t len, uint8_t tag[16]) {
  if (k.rounds == 10)
    crypt<10, Seal>(k, nonce, aad, aadLen, data, len, tag);
  else
    crypt<14, Seal>(k, nonce, aad, aadLen, data, len, tag);
}

KOVA_GCM_TARGET void buildKeys(GcmWide::Keys &k, const uint8_t *key, uint32_t keyLen) {
  k.rounds = aesni::expandKeySchedule(key, keyLen, k.round);
  for (int r = 0; r <= k.rounds; ++r) k.wideRound[r] = _mm512_broadcast_i32x4(k.round[r]);
  const __m128i h = k.rounds == 10 ? aesni::encryptBlock<10>(_mm_setzero_si128(), k.round)
                                   : aesni::encryptBlock<14>(_mm_setzero_si128(), k.round);
  const __m128i h1 = _mm_shuffle_epi8(h, reverseMask());
  __m128i power = h1;
  for (int n = 1; n <= 16; ++n) {
    k.powers[16 - n] = power;
    power = multiply(power, h1);
  }
}

// The library's GCM over the same message: the routine must agree with it.
bool librarySeal(const uint8_t *key, uint32_t keyLen, const uint8_t nonce[12], const uint8_t *aad, int aadLen,
                 uint8_t *data, int len, uint8_t tag[16]) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int outl = 0;
  const bool ok = c != nullptr &&
                  EVP_EncryptInit_ex(c, keyLen == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
                  EVP_EncryptUpdate(c, nullptr, &outl, aad, aadLen) == 1 &&
                  EVP_EncryptUpdate(c, data, &outl, data, len) == 1 && EVP_EncryptFinal_ex(c, data + outl, &outl) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

} // namespace

// Once per process before first use: both key sizes, header lengths of ESP with and without
// extended numbers and longer, message lengths around the block, group and chunk edges, against
// the library, and an open of each. A CPU or build where they differ uses the library.
bool GcmWide::selfCheck() {
  uint8_t key[32], nonce[12], aad[20], ours[600], theirs[sizeof ours], tagOurs[16], tagTheirs[16];
  for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(0x11 * i + 3);
  for (size_t i = 0; i < sizeof nonce; ++i) nonce[i] = static_cast<uint8_t>(0x2b * i + 5);
  for (size_t i = 0; i < sizeof aad; ++i) aad[i] = static_cast<uint8_t>(0x3d * i + 1);
  for (uint32_t keyLen : {16u, 32u}) {
    const auto gcm = build(key, keyLen);
    for (uint32_t aadLen : {8u, 12u, 20u})
      for (uint32_t len : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 255u, 256u, 257u, 511u, 512u, 600u}) {
        for (size_t i = 0; i < len; ++i) ours[i] = theirs[i] = static_cast<uint8_t>(7 * i + keyLen + aadLen);
        gcm->seal(nonce, aad, aadLen, ours, len, tagOurs, 16);
        if (!librarySeal(key, keyLen, nonce, aad, static_cast<int>(aadLen), theirs, static_cast<int>(len), tagTheirs) ||
            std::memcmp(ours, theirs, len) != 0 || std::memcmp(tagOurs, tagTheirs, 16) != 0 ||
            !gcm->open(nonce, aad, aadLen, ours, len, tagTheirs, 16))
          return false;
        tagTheirs[15] ^= 1;
        if (gcm->open(nonce, aad, aadLen, theirs, len, tagTheirs, 16)) return false;
      }
  }
  return true;
}

std::unique_ptr<GcmWide> GcmWide::create(const uint8_t *key, uint32_t keyLen) {
  static const bool usable = cpuHasInstructions() && selfCheck();
  if (!usable || key == nullptr || (keyLen != 16 && keyLen != 32)) return nullptr;
  return build(key, keyLen);
}

std::unique_ptr<GcmWide> GcmWide::build(const uint8_t *key, uint32_t keyLen) {
  auto k = std::make_unique<Keys>();
  buildKeys(*k, key, keyLen);
  return std::unique_ptr<GcmWide>(new GcmWide(std::move(k)));
}

void GcmWide::seal(const uint8_t nonce[12], const uint8_t *aad, uint32_t aadLen, uint8_t *data, uint32_t len,
                   uint8_t *tag, uint32_t tagLen) const {
  alignas(16) uint8_t full[16];
  cryptWithKeys<true>(*keys_, nonce, aad, aadLen, data, len, full);
  std::memcpy(tag, full, std::min<uint32_t>(tagLen, 16));
}

bool GcmWide::open(const uint8_t nonce[12], const uint8_t *aad, uint32_t aadLen, uint8_t *data, uint32_t len,
                   const uint8_t *tag, uint32_t tagLen) const {
  alignas(16) uint8_t full[16];
  cryptWithKeys<false>(*keys_, nonce, aad, aadLen, data, len, full);
  return tagLen >= 1 && tagLen <= 16 && CRYPTO_memcmp(full, tag, tagLen) == 0;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#else

struct GcmWide::Keys {};
std::unique_ptr<GcmWide> GcmWide::create(const uint8_t *, uint32_t) { return nullptr; }
void GcmWide::seal(const uint8_t *, const uint8_t *, uint32_t, uint8_t *, uint32_t, uint8_t *, uint32_t) const {}
bool GcmWide::open(const uint8_t *, const uint8_t *, uint32_t, uint8_t *, uint32_t, const uint8_t *, uint32_t) const {
  return false;
}

#endif

GcmWide::GcmWide(std::unique_ptr<Keys> keys) : keys_(std::move(keys)) {}

GcmWide::~GcmWide() {
  if (keys_) OPENSSL_cleanse(keys_.get(), sizeof *keys_);
}

} // namespace kova::kit::ipsec
