// Random numbers: our CTR_DRBG (no derivation function) checked against OpenSSL's
// EVP_RAND implementation fed the same entropy, reseed-counter enforcement, the
// Hash/HMAC DRBG wrappers and the default context.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <set>

#include "kit/crypto/hash.h"
#include "kit/crypto/random.h"
#include "kit/platform/kit_init.h"
#include "vectors.h"

using namespace kittest;

namespace {

// Reference: OpenSSL CTR-DRBG without df over a TEST-RAND parent.
Bytes referenceCtrDrbg(const char *cipher, const Bytes &entropy, const Bytes &pers, const Bytes &reseedEntropy,
                       const Bytes &add, size_t outLen) {
  EVP_RAND *t = EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
  EVP_RAND *d = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr);
  EVP_RAND_CTX *parent = EVP_RAND_CTX_new(t, nullptr);
  unsigned strength = 256;
  OSSL_PARAM sp[2] = {OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength), OSSL_PARAM_construct_end()};
  // The parent has to offer at least the strength the CTR-DRBG asks for, 256 bits with AES-256, or
  // instantiating the child fails.
  EVP_RAND_instantiate(parent, strength, 0, nullptr, 0, sp);
  // Loaded before the child is instantiated, because the child pulls its seed from the parent at
  // that moment.
  OSSL_PARAM ep[2] = {OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, const_cast<ubyte *>(entropy.data()),
                                                        entropy.size()),
                      OSSL_PARAM_construct_end()};
  EVP_RAND_CTX_set_params(parent, ep);
  EVP_RAND_CTX *drbg = EVP_RAND_CTX_new(d, parent);
  // With the derivation function off, entropy goes in as it is, so its length must equal the seed
  // length: key plus block.
  int df = 0;
  OSSL_PARAM dp[3] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, const_cast<char *>(cipher), 0),
                      OSSL_PARAM_construct_int(OSSL_DRBG_PARAM_USE_DF, &df), OSSL_PARAM_construct_end()};
  EVP_RAND_CTX_set_params(drbg, dp);
  EVP_RAND_instantiate(drbg, 0, 0, pers.data(), pers.size(), nullptr);
  OSSL_PARAM rp[2] = {OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY,
                                                        const_cast<ubyte *>(reseedEntropy.data()), reseedEntropy.size()),
                      OSSL_PARAM_construct_end()};
  // Swapped after the child took its first seed, so that the reseed below draws these bytes;
  // setting them earlier would change the initial state.
  EVP_RAND_CTX_set_params(parent, rp);
  EVP_RAND_reseed(drbg, 0, nullptr, 0, nullptr, 0);
  Bytes out(outLen);
  // Both calls fill the same buffer, so the second block is what is returned. It depends on the
  // state update after the first generate, which a single call would not show.
  EVP_RAND_generate(drbg, out.data(), outLen, 0, 0, add.data(), add.size());
  EVP_RAND_generate(drbg, out.data(), outLen, 0, 0, add.data(), add.size());
  EVP_RAND_CTX_free(drbg);
  EVP_RAND_CTX_free(parent);
  EVP_RAND_free(t);
  EVP_RAND_free(d);
  return out;
}

// Repeatable filler: each byte is (seed * 31 + i * 13) mod 256, so seed 1 gives 31, 44, 57.
// Different seeds keep the inputs distinct, so mixing up two of them shows in the output.
Bytes pattern(size_t n, ubyte seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = (ubyte)(seed * 31 + i * 13);
  return b;
}

} // namespace

TEST(KitDrbg, CtrDrbgNoDfAgreesWithOpenSsl) {
  struct C {
    ubyte4 keyLen;
    const char *cipher;
  } cases[] = {{16, "AES-128-CTR"}, {24, "AES-192-CTR"}, {32, "AES-256-CTR"}};
  for (const auto &c : cases) {
    // Key plus the 16-byte AES block: 32, 40 and 48 bytes for the three key sizes. All four inputs
    // have exactly this length.
    ubyte4 seedLen = c.keyLen + 16;
    Bytes entropy = pattern(seedLen, 1), pers = pattern(seedLen, 2), reseed = pattern(seedLen, 3),
          add = pattern(seedLen, 4);
    Bytes want = referenceCtrDrbg(c.cipher, entropy, pers, reseed, add, 64);
    randomContext *ctx = nullptr;
    ASSERT_EQ(OK, NIST_CTRDRBG_newContext(&ctx, entropy.data(), seedLen, c.keyLen, 16, pers.data(), seedLen, nullptr));
    ASSERT_EQ(OK, NIST_CTRDRBG_reseed(ctx, reseed.data(), seedLen, nullptr, 0, nullptr));
    Bytes out(64);
    // The output length is passed in bits, so 64 bytes become 512, while the input lengths are in
    // bytes. Two calls are made because the reference returns its second block.
    ASSERT_EQ(OK, NIST_CTRDRBG_generate(ctx, add.data(), seedLen, out.data(), 64 * 8, nullptr));
    ASSERT_EQ(OK, NIST_CTRDRBG_generate(ctx, add.data(), seedLen, out.data(), 64 * 8, nullptr));
    EXPECT_EQ(toHex(want), toHex(out)) << c.cipher;
    NIST_CTRDRBG_deleteContext(&ctx);
    EXPECT_EQ(nullptr, ctx);
  }
}

TEST(KitDrbg, ReseedCounterIsEnforcedAndEntropyLengthChecked) {
  Bytes entropy = pattern(48, 5);
  randomContext *ctx = nullptr;
  // A 32-byte key and a 16-byte block need 48 bytes of entropy, so 40 is refused.
  EXPECT_EQ(ERR_BAD_LENGTH, NIST_CTRDRBG_newContext(&ctx, entropy.data(), 40, 32, 16, nullptr, 0, nullptr));
  ASSERT_EQ(OK, NIST_CTRDRBG_newContext(&ctx, entropy.data(), 48, 32, 16, nullptr, 0, nullptr));
  // Reaches the counter behind the context pointer; this holds only while the context begins with
  // a NIST_DRBG_header.
  auto *hdr = reinterpret_cast<NIST_DRBG_header *>(ctx);
  EXPECT_EQ((ubyte4)NIST_DRBG_TYPE_CTR, hdr->type);
  EXPECT_EQ(1u, hdr->reseedCounter);
  ubyte out[16];
  // Moves the counter just past the limit instead of making that many generate calls.
  hdr->reseedCounter = NIST_CTRDRBG_RESEED_INTERVAL + 1;
  EXPECT_EQ(ERR_NIST_RNG_DBRG_RESEED_NEEDED, NIST_CTRDRBG_generate(ctx, nullptr, 0, out, 128, nullptr));
  ASSERT_EQ(OK, NIST_CTRDRBG_reseed(ctx, entropy.data(), 48, nullptr, 0, nullptr));
  EXPECT_EQ(OK, NIST_CTRDRBG_generate(ctx, nullptr, 0, out, 128, nullptr));
  // The reseed puts the counter back to 1 and the one successful generate raises it to 2.
  EXPECT_EQ(2u, hdr->reseedCounter);
  NIST_CTRDRBG_deleteContext(&ctx);
}

TEST(KitDrbg, TdeaCtrDrbgIsDeterministic) {
  // TDEA: 168-bit key, 64-bit block, seed length 29 bytes.
  Bytes entropy = pattern(29, 7);
  Bytes a(32), b(32);
  for (Bytes *out : {&a, &b}) {
    randomContext *ctx = nullptr;
    ASSERT_EQ(OK, NIST_CTRDRBG_newContext(&ctx, entropy.data(), 29, 21, 8, nullptr, 0, nullptr));
    ASSERT_EQ(OK, NIST_CTRDRBG_generate(ctx, nullptr, 0, out->data(), 256, nullptr));
    NIST_CTRDRBG_deleteContext(&ctx);
  }
  EXPECT_EQ(a, b);
  // Two untouched buffers would also compare equal, so an all-zero result is ruled out.
  EXPECT_NE(Bytes(32, 0), a);
}

TEST(KitDrbg, HashAndHmacDrbgThroughEvpRand) {
  Bytes entropy = pattern(32, 1), nonce = pattern(16, 2);
  for (intBoolean hmac : {FALSE, TRUE}) {
    // 40 bytes exceed one 32-byte SHA-256 output, so a single hash block cannot fill the buffer.
    Bytes a(40), b(40);
    for (Bytes *out : {&a, &b}) {
      randomContext *ctx = nullptr;
      ASSERT_EQ(OK, NIST_HASHDRBG_newContext(&ctx, ht_sha256, hmac, entropy.data(), 32, nonce.data(), 16, nullptr, 0));
      ASSERT_EQ(OK, NIST_HASHDRBG_generate(ctx, nullptr, 0, out->data(), 40));
      ASSERT_EQ(OK, NIST_HASHDRBG_reseed(ctx, entropy.data(), 32, nullptr, 0));
      ASSERT_EQ(OK, NIST_CTRDRBG_deleteContext(&ctx)) << "one delete serves every DRBG kind";
    }
    EXPECT_EQ(a, b) << "same entropy, same output";
  }
}

TEST(KitRandom, DefaultContextAndInit) {
  ASSERT_EQ(OK, VESKA_initVeska());
  ASSERT_NE(nullptr, g_pRandomContext);
  std::set<Bytes> seen;
  for (int i = 0; i < 20; i++) {
    Bytes b(16);
    ASSERT_EQ(OK, RANDOM_numberGenerator(g_pRandomContext, b.data(), 16));
    // The set drops duplicates, so 20 entries at the end mean no block came twice; a chance repeat
    // of 128-bit random values is negligible.
    seen.insert(b);
  }
  EXPECT_EQ(20u, seen.size());
  ubyte x[4];
  EXPECT_EQ(ERR_BAD_LENGTH, RANDOM_numberGenerator(g_pRandomContext, x, -1));
  // Here the length comes before the buffer, the reverse of RANDOM_numberGenerator.
  EXPECT_EQ(OK, RANDOM_rngFun(g_pRandomContext, 4, x));
  ASSERT_EQ(OK, VESKA_freeVeska());
  EXPECT_EQ(nullptr, g_pRandomContext);
}
