// AES-GCM-16 and AES-CBC + HMAC-SHA-256-128 per packet, kit against raw EVP, at 64, 1400
// and 16384 bytes. Both sides key once and reuse their contexts, as the data path does. The ESP
// suite's AES-GCM and AES-CBC + HMAC-SHA-256 (their own routines where the CPU has the
// instructions) run beside the same raw EVP calls.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "kit/crypto/aead.h"
#include "kit/ipsec/esp_suite.h"

using namespace kova::kit;

namespace {

std::vector<std::uint8_t> fill(size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }

void BM_KitGcm(benchmark::State &st) {
  size_t n = (size_t)st.range(0);
  auto km = fill(20, 7);
  auto a = Aead::create({EncrAlg::AesGcm, IntegAlg::None, 16, 16}, km);
  auto buf = fill(n, 1), iv = fill(8, 2), aad = fill(8, 3);
  std::uint8_t icv[16];
  for (auto _ : st) {
    a->seal(iv, aad, buf.data(), n, buf.data(), icv);
    benchmark::DoNotOptimize(icv);
    iv[7]++;
  }
  st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)n);
}

void BM_EvpGcm(benchmark::State &st) {
  size_t n = (size_t)st.range(0);
  const size_t keyLen = (size_t)st.range(1) / 8;
  auto key = fill(keyLen, 7), buf = fill(n, 1), aad = fill(8, 3);
  std::uint8_t nonce[12] = {7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2}, tag[16];
  EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, keyLen == 16 ? "AES-128-GCM" : "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, c, key.data(), nullptr, nullptr);
  for (auto _ : st) {
    int outl;
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr);
    EVP_EncryptUpdate(ctx, nullptr, &outl, aad.data(), 8);
    EVP_EncryptUpdate(ctx, buf.data(), &outl, buf.data(), (int)n);
    EVP_EncryptFinal_ex(ctx, tag, &outl);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(tag);
    nonce[11]++;
  }
  st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)n);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
}

// CBC payloads are padded to whole blocks, as ESP does.
size_t cbcLen(size_t n) { return (n + 15) & ~size_t(15); }

void BM_KitCbcHmacSha256(benchmark::State &st) {
  size_t n = cbcLen((size_t)st.range(0));
  auto km = fill(48, 7);
  auto a = Aead::create({EncrAlg::AesCbc, IntegAlg::HmacSha256_128, 16, 16}, km);
  auto buf = fill(n, 1), iv = fill(16, 2), aad = fill(8, 3);
  std::uint8_t icv[16];
  for (auto _ : st) {
    a->seal(iv, aad, buf.data(), n, buf.data(), icv);
    benchmark::DoNotOptimize(icv);
    iv[15]++;
  }
  st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)n);
}

void BM_EvpCbcHmacSha256(benchmark::State &st) {
  size_t n = cbcLen((size_t)st.range(0));
  auto key = fill(16, 7), mk = fill(32, 7), buf = fill(n, 1), iv = fill(16, 2), aad = fill(8, 3);
  EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, c, key.data(), nullptr, nullptr);
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX *m = EVP_MAC_CTX_new(mac);
  OSSL_PARAM p[2] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>("SHA2-256"), 0),
                     OSSL_PARAM_construct_end()};
  EVP_MAC_init(m, mk.data(), 32, p);
  std::uint8_t out[64];
  for (auto _ : st) {
    int outl;
    size_t ml;
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv.data(), nullptr);
    EVP_EncryptUpdate(ctx, buf.data(), &outl, buf.data(), (int)n);
    EVP_MAC_init(m, nullptr, 0, nullptr);
    EVP_MAC_update(m, aad.data(), 8);
    EVP_MAC_update(m, iv.data(), 16);
    EVP_MAC_update(m, buf.data(), n);
    EVP_MAC_final(m, out, &ml, sizeof out);
    benchmark::DoNotOptimize(out);
    iv[15]++;
  }
  st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)n);
  EVP_MAC_CTX_free(m);
  EVP_MAC_free(mac);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
}

// The ESP suite sealing one packet again and again: header (8 bytes), IV and n bytes of data
// in one buffer, as the packet path lays them out, the IV's last byte moved on per packet.
void sealWithSuite(benchmark::State &st, const kova::kit::ipsec::EspSuiteParams &p, size_t ivLen, size_t n) {
  auto suite = kova::kit::ipsec::EspSuite::create(p, true);
  auto msg = fill(8 + ivLen + n, 1);
  std::uint8_t icv[16];
  for (auto _ : st) {
    suite->seal(msg.data(), 8, msg.data() + 8, msg.data() + 8 + ivLen, (std::uint32_t)n, icv);
    benchmark::DoNotOptimize(icv);
    msg[8 + ivLen - 1]++;
  }
  st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)n);
}

// AES-128-CBC with HMAC-SHA-256 over the given keys (16 and 32 bytes, which the caller keeps).
kova::kit::ipsec::EspSuiteParams cbcSha256Params(const std::vector<std::uint8_t> &key, const std::vector<std::uint8_t> &mk) {
  kova::kit::ipsec::EspSuiteParams p;
  p.cipher = kova::kit::ipsec::kCipherAesCbc;
  p.encKey = key.data();
  p.encKeyLen = 16;
  p.auth = kova::kit::ipsec::kAuthHmacSha256;
  p.authKey = mk.data();
  p.authKeyLen = 32;
  return p;
}

void BM_EspSuiteCbcHmacSha256(benchmark::State &st) {
  auto key = fill(16, 7), mk = fill(32, 7);
  sealWithSuite(st, cbcSha256Params(key, mk), 16, cbcLen((size_t)st.range(0)));
}

// Opening: a packet sealed once is copied into place and opened, again and again; the ESP suite
// (one pass where the CPU has the instructions) beside the library's two (HMAC, then CBC).
struct SealedCbc {
  std::vector<std::uint8_t> key = fill(16, 7), mk = fill(32, 7), sealed, work;
  std::uint8_t icv[16] = {};
  kova::kit::ipsec::EspSuiteParams params(size_t) const { return cbcSha256Params(key, mk); }
  explicit SealedCbc(size_t n) : sealed(fill(8 + 16 + n, 1)), work(sealed.size()) {
    auto out = kova::kit::ipsec::EspSuite::create(params(n), true);
    out->seal(sealed.data(), 8, sealed.data() + 8, sealed.data() + 24, (std::uint32_t)n, icv);
  }
};

void BM_EspSuiteCbcHmacSha256Open(benchmark::State &st) {
  const size_t n = cbcLen((size_t)st.range(0));
  SealedCbc s(n);
  auto in = kova::kit::ipsec::EspSuite::create(s.params(n), false);
  for (auto _ : st) {
    std::memcpy(s.work.data(), s.sealed.data(), s.sealed.size());
    if (!in->open(s.work.data(), 8, s.work.data() + 8, s.work.data() + 24, (std::uint32_t)n, s.icv)) {
      st.SkipWithError("refused");
      break;
    }
  }
  st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)n);
}

void BM_EvpCbcHmacSha256Open(benchmark::State &st) {
  const size_t n = cbcLen((size_t)st.range(0));
  SealedCbc s(n);
  EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex2(ctx, c, s.key.data(), nullptr, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX *m = EVP_MAC_CTX_new(mac);
  OSSL_PARAM p[2] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>("SHA2-256"), 0),
                     OSSL_PARAM_construct_end()};
  EVP_MAC_init(m, s.mk.data(), 32, p);
  std::uint8_t out[64];
  for (auto _ : st) {
    std::memcpy(s.work.data(), s.sealed.data(), s.sealed.size());
    std::uint8_t *w = s.work.data();
    int outl;
    size_t ml;
    EVP_MAC_init(m, nullptr, 0, nullptr);
    EVP_MAC_update(m, w, 8 + 16 + n);
    EVP_MAC_final(m, out, &ml, sizeof out);
    if (CRYPTO_memcmp(out, s.icv, 16) != 0) {
      st.SkipWithError("refused");
      break;
    }
    EVP_DecryptInit_ex2(ctx, nullptr, nullptr, w + 8, nullptr);
    EVP_DecryptUpdate(ctx, w + 24, &outl, w + 24, (int)n);
    benchmark::DoNotOptimize(w);
  }
  st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)n);
  EVP_MAC_CTX_free(m);
  EVP_MAC_free(mac);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(c);
}

// The ESP suite's AES-GCM-16 (sixteen blocks at a time where the CPU has the instructions)
// beside the same raw EVP calls, at both key sizes.
void BM_EspSuiteGcm(benchmark::State &st) {
  auto key = fill((size_t)st.range(1) / 8 + 4, 7);
  kova::kit::ipsec::EspSuiteParams p;
  p.cipher = kova::kit::ipsec::kCipherAesGcm;
  p.encKey = key.data();
  p.encKeyLen = (std::uint32_t)key.size();
  p.icvLen = 16;
  sealWithSuite(st, p, 8, (size_t)st.range(0));
}

} // namespace

BENCHMARK(BM_KitGcm)->Arg(64)->Arg(1400)->Arg(16384);
BENCHMARK(BM_EvpGcm)->ArgsProduct({{64, 1400, 16384}, {128, 256}});
BENCHMARK(BM_EspSuiteGcm)->ArgsProduct({{64, 1400, 16384}, {128, 256}});
BENCHMARK(BM_KitCbcHmacSha256)->Arg(64)->Arg(1400)->Arg(16384);
BENCHMARK(BM_EvpCbcHmacSha256)->Arg(64)->Arg(1400)->Arg(16384);
BENCHMARK(BM_EspSuiteCbcHmacSha256)->Arg(64)->Arg(1400)->Arg(16384);
BENCHMARK(BM_EvpCbcHmacSha256Open)->Arg(64)->Arg(1400)->Arg(16384);
BENCHMARK(BM_EspSuiteCbcHmacSha256Open)->Arg(64)->Arg(1400)->Arg(16384);

BENCHMARK_MAIN();
