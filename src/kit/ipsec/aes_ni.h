// AES-128 and AES-256 key schedules with the AES-NI key-generation assist, the decryption
// schedule derived from them, and one block's encryption and decryption, for the one-pass ESP
// routines (x86_64 only; callers check the CPU first).
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

namespace kova::kit::ipsec::aesni {

#define KOVA_AESNI_TARGET __attribute__((target("aes,sse4.1")))

// One round key from the one before: the assist word (lane 3 for the rounds that take the round
// constant, lane 2 for AES-256's in-between ones) spread over the running XOR of its words.
template <int Lane>
KOVA_AESNI_TARGET inline __m128i expandKey(__m128i key, __m128i assist) {
  assist = _mm_shuffle_epi32(assist, Lane * 0x55);
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

KOVA_AESNI_TARGET inline void expand128(const uint8_t *key, __m128i rk[15]) {
  constexpr auto even = expandKey<3>;
  rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key));
  rk[1] = even(rk[0], _mm_aeskeygenassist_si128(rk[0], 0x01));
  rk[2] = even(rk[1], _mm_aeskeygenassist_si128(rk[1], 0x02));
  rk[3] = even(rk[2], _mm_aeskeygenassist_si128(rk[2], 0x04));
  rk[4] = even(rk[3], _mm_aeskeygenassist_si128(rk[3], 0x08));
  rk[5] = even(rk[4], _mm_aeskeygenassist_si128(rk[4], 0x10));
  rk[6] = even(rk[5], _mm_aeskeygenassist_si128(rk[5], 0x20));
  rk[7] = even(rk[6], _mm_aeskeygenassist_si128(rk[6], 0x40));
  rk[8] = even(rk[7], _mm_aeskeygenassist_si128(rk[7], 0x80));
  rk[9] = even(rk[8], _mm_aeskeygenassist_si128(rk[8], 0x1B));
  rk[10] = even(rk[9], _mm_aeskeygenassist_si128(rk[9], 0x36));
}

KOVA_AESNI_TARGET inline void expand256(const uint8_t *key, __m128i rk[15]) {
  constexpr auto even = expandKey<3>;
  constexpr auto odd = expandKey<2>;
  rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key));
  rk[1] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key + 16));
  rk[2] = even(rk[0], _mm_aeskeygenassist_si128(rk[1], 0x01));
  rk[3] = odd(rk[1], _mm_aeskeygenassist_si128(rk[2], 0x00));
  rk[4] = even(rk[2], _mm_aeskeygenassist_si128(rk[3], 0x02));
  rk[5] = odd(rk[3], _mm_aeskeygenassist_si128(rk[4], 0x00));
  rk[6] = even(rk[4], _mm_aeskeygenassist_si128(rk[5], 0x04));
  rk[7] = odd(rk[5], _mm_aeskeygenassist_si128(rk[6], 0x00));
  rk[8] = even(rk[6], _mm_aeskeygenassist_si128(rk[7], 0x08));
  rk[9] = odd(rk[7], _mm_aeskeygenassist_si128(rk[8], 0x00));
  rk[10] = even(rk[8], _mm_aeskeygenassist_si128(rk[9], 0x10));
  rk[11] = odd(rk[9], _mm_aeskeygenassist_si128(rk[10], 0x00));
  rk[12] = even(rk[10], _mm_aeskeygenassist_si128(rk[11], 0x20));
  rk[13] = odd(rk[11], _mm_aeskeygenassist_si128(rk[12], 0x00));
  rk[14] = even(rk[12], _mm_aeskeygenassist_si128(rk[13], 0x40));
}

// The schedule for a 128- or 256-bit key; the number of rounds (10 or 14).
KOVA_AESNI_TARGET inline int expandKeySchedule(const uint8_t *key, uint32_t keyLen, __m128i rk[15]) {
  if (keyLen == 16) {
    expand128(key, rk);
    return 10;
  }
  expand256(key, rk);
  return 14;
}

// The equivalent inverse cipher's schedule from an encryption schedule of `rounds` rounds: the
// round keys in reverse order, the inner ones through InvMixColumns.
KOVA_AESNI_TARGET inline void decryptSchedule(const __m128i enc[15], int rounds, __m128i dec[15]) {
  dec[0] = enc[rounds];
  for (int r = 1; r < rounds; ++r) dec[r] = _mm_aesimc_si128(enc[rounds - r]);
  dec[rounds] = enc[0];
}

// One block under a schedule of Rounds rounds (10 or 14).
template <int Rounds>
KOVA_AESNI_TARGET inline __attribute__((always_inline)) __m128i encryptBlock(__m128i x, const __m128i *rk) {
  x = _mm_xor_si128(x, rk[0]);
#pragma GCC unroll 14
  for (int r = 1; r < Rounds; ++r) x = _mm_aesenc_si128(x, rk[r]);
  return _mm_aesenclast_si128(x, rk[Rounds]);
}

// One block under a decryption schedule (decryptSchedule) of Rounds rounds.
template <int Rounds>
KOVA_AESNI_TARGET inline __attribute__((always_inline)) __m128i decryptBlock(__m128i x, const __m128i *dk) {
  x = _mm_xor_si128(x, dk[0]);
#pragma GCC unroll 14
  for (int r = 1; r < Rounds; ++r) x = _mm_aesdec_si128(x, dk[r]);
  return _mm_aesdeclast_si128(x, dk[Rounds]);
}

} // namespace kova::kit::ipsec::aesni
#endif
