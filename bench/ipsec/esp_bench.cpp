// ESP encapsulation and decapsulation of 1400-byte packets on one core, beside raw OpenSSL
// AES-GCM over the same buffers, in one run. The summary line compares the data path with the
// raw cipher (the target is at least 80%).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kit/ipsec/ipsec.h"

namespace {

constexpr size_t kInner = 1400;
constexpr uint32_t kHeadroom = 64;
constexpr size_t kBatch = 4096;

std::vector<uint8_t> innerPacket() {
  std::vector<uint8_t> p(kInner, 0x5a);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(kInner >> 8);
  p[3] = static_cast<uint8_t>(kInner);
  p[8] = 64;
  p[9] = 17;
  const uint8_t src[4] = {10, 0, 0, 2}, dst[4] = {10, 1, 1, 1};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  return p;
}

vsk_ipaddr v4(uint32_t a) {
  vsk_ipaddr r{};
  r.family = VSK_AF_INET;
  r.addr.v4 = a;
  return r;
}

const uint8_t kKey[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0xa, 0xb, 0xc, 0xd};

void installSa(bool inbound) {
  ipsecKeyReq r{};
  r.flags = inbound ? uint32_t{IPSEC_KEY_INBOUND} : 0u;
  r.ipProto = 50;
  r.mode = IPSEC_MODE_TUNNEL;
  r.spi = 0x1000;
  r.src = v4(inbound ? 0xc0000202 : 0xc0000201);
  r.dst = v4(inbound ? 0xc0000201 : 0xc0000202);
  r.cipher = 6;
  r.encKey = kKey;
  r.encKeyLen = sizeof kKey;
  r.icvLen = 16;
  IPSEC_keyAddEx(&r);
}

void setUp() {
  IPSEC_init(nullptr);
  IPSEC_ParseScript("{ laddr 0.0.0.0 raddr 0.0.0.0 } ipsec { tladdr 192.0.2.1 traddr 192.0.2.2 encr_algs gcm  }",
                    nullptr);
  installSa(false);
  installSa(true);
}

void resetInbound() {
  ipsecKeyDel d{};
  d.ipProto = 50;
  d.spi = 0x1000;
  d.dst = v4(0xc0000201);
  IPSEC_keyDelete(&d);
  installSa(false);
  installSa(true);
}

void BM_EspEncap(benchmark::State &state) {
  setUp();
  const auto inner = innerPacket();
  std::vector<uint8_t> buf(kHeadroom + kInner + 64);
  for (auto _ : state) {
    std::memcpy(buf.data() + kHeadroom, inner.data(), kInner);
    uint32_t len = kInner, off = 0;
    if (IPSEC_applyHeadroom(buf.data(), static_cast<uint32_t>(buf.size()), kHeadroom, &len, &off) != 0) {
      state.SkipWithError("encap failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInner));
}

void BM_EspDecap(benchmark::State &state) {
  setUp();
  const auto inner = innerPacket();
  std::vector<std::vector<uint8_t>> pkts(kBatch);
  auto fill = [&]() {
    for (auto &p : pkts) {
      p.assign(kHeadroom + kInner + 64, 0);
      std::memcpy(p.data() + kHeadroom, inner.data(), kInner);
      uint32_t len = kInner, off = 0;
      IPSEC_applyHeadroom(p.data(), static_cast<uint32_t>(p.size()), kHeadroom, &len, &off);
      p.erase(p.begin(), p.begin() + off);
      p.resize(len);
    }
  };
  fill();
  std::vector<uint8_t> work(kHeadroom + kInner + 64);
  size_t i = 0;
  for (auto _ : state) {
    if (i == kBatch) {
      // The batch starts over: a fresh inbound SA forgets the sequence numbers it saw
      // (a few microseconds per 4096 packets, counted).
      resetInbound();
      i = 0;
    }
    const auto &p = pkts[i++];
    std::memcpy(work.data(), p.data(), p.size());
    uint32_t len = static_cast<uint32_t>(p.size());
    if (IPSEC_permitEx(work.data(), &len, nullptr, nullptr) != 0) {
      state.SkipWithError("decap failed");
      break;
    }
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInner));
}

// The reference: one AES-128-GCM seal of the same ESP payload (1400 bytes plus trailer) with an
// 8-byte AAD, keyed once, IV set per packet.
void BM_RawGcmSeal(benchmark::State &state) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, kKey, nullptr);
  const auto inner = innerPacket();
  std::vector<uint8_t> buf(kHeadroom + kInner + 64);
  uint8_t nonce[12] = {0xa, 0xb, 0xc, 0xd}, aad[8] = {0, 0, 0x10, 0}, tag[16];
  uint64_t seq = 0;
  const int plen = static_cast<int>(kInner + 2 + 2);
  for (auto _ : state) {
    std::memcpy(buf.data() + kHeadroom, inner.data(), kInner);
    ++seq;
    std::memcpy(nonce + 4, &seq, 8);
    int outl = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(ctx, nullptr, &outl, aad, 8);
    EVP_EncryptUpdate(ctx, buf.data() + kHeadroom, &outl, buf.data() + kHeadroom, plen);
    EVP_EncryptFinal_ex(ctx, buf.data() + kHeadroom + outl, &outl);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInner));
}

// The reference for decapsulation reads from a batch of sealed packets of the same size as the
// ESP batch, so both pay the same memory traffic.
void BM_RawGcmOpen(benchmark::State &state) {
  EVP_CIPHER_CTX *enc = EVP_CIPHER_CTX_new(), *dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, kKey, nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_128_gcm(), nullptr, kKey, nullptr);
  const int plen = static_cast<int>(kInner + 4);
  const auto inner = innerPacket();
  struct Sealed { std::vector<uint8_t> data; uint8_t nonce[12]; uint8_t tag[16]; };
  std::vector<Sealed> batch(kBatch);
  uint8_t aad[8] = {0, 0, 0x10, 0};
  uint64_t seq = 0;
  for (auto &b : batch) {
    b.data.assign(plen + 64, 0);
    std::memcpy(b.data.data(), inner.data(), kInner);
    const uint8_t salt[4] = {0xa, 0xb, 0xc, 0xd};
    std::memcpy(b.nonce, salt, 4);
    ++seq;
    std::memcpy(b.nonce + 4, &seq, 8);
    int outl = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, b.nonce);
    EVP_EncryptUpdate(enc, nullptr, &outl, aad, 8);
    EVP_EncryptUpdate(enc, b.data.data(), &outl, b.data.data(), plen);
    EVP_EncryptFinal_ex(enc, b.data.data() + outl, &outl);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, b.tag);
  }
  std::vector<uint8_t> work(kHeadroom + kInner + 64);
  size_t i = 0;
  for (auto _ : state) {
    Sealed &b = batch[i];
    i = (i + 1) % kBatch;
    std::memcpy(work.data(), b.data.data(), plen + 44);  // about the ESP packet's size
    int outl = 0;
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, b.nonce);
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, b.tag);
    EVP_DecryptUpdate(dec, nullptr, &outl, aad, 8);
    EVP_DecryptUpdate(dec, work.data(), &outl, work.data(), plen);
    const int ok = EVP_DecryptFinal_ex(dec, work.data() + outl, &outl);
    benchmark::DoNotOptimize(ok);
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInner));
}

// Repeated and interleaved by the runner; the summary compares the best run of each, which is
// the least disturbed by other work on a shared machine.
BENCHMARK(BM_RawGcmSeal)->Repetitions(5);
BENCHMARK(BM_EspEncap)->Repetitions(5);
BENCHMARK(BM_RawGcmOpen)->Repetitions(5);
BENCHMARK(BM_EspDecap)->Repetitions(5);

// Keeps each run's throughput so the summary can compare them.
class Collect : public benchmark::ConsoleReporter {
public:
  std::map<std::string, double> rate;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      double &best = rate[r.run_name.function_name];
      if (it->second > best) best = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto ratio = [&](const char *ours, const char *raw) {
    if (!rep.rate.count(ours) || !rep.rate.count(raw) || rep.rate[raw] <= 0) return;
    const double r = rep.rate[ours] / rep.rate[raw];
    std::printf("%s / %s = %.1f%% %s\n", ours, raw, r * 100.0, r >= 0.8 ? "(meets the 80% target)" : "(BELOW the 80% target)");
  };
  ratio("BM_EspEncap", "BM_RawGcmSeal");
  ratio("BM_EspDecap", "BM_RawGcmOpen");
  IPSEC_shutdown();
  benchmark::Shutdown();
  return 0;
}
