// ESP encapsulation and decapsulation of 1400-byte packets on one core, beside raw OpenSSL
// AES-GCM over the same buffers, in one run. The summary line compares the data path with the
// raw cipher (the target is at least 80%): the verdict is the paired summary at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kit/ipsec/ipsec.h"

namespace {

constexpr size_t kInner = 1400;
constexpr uint32_t kHeadroom = 64;
constexpr size_t kBatch = 4096;
constexpr size_t kRxAlign = 48;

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

// One packet of work per call, the same for the Google Benchmark runs and the paired summary.
struct Encap {
  std::vector<uint8_t> inner = innerPacket(), buf = std::vector<uint8_t>(kHeadroom + kInner + 64);
  Encap() { setUp(); }
  bool one() {
    std::memcpy(buf.data() + kHeadroom, inner.data(), kInner);
    uint32_t len = kInner, off = 0;
    const bool ok = IPSEC_applyHeadroom(buf.data(), static_cast<uint32_t>(buf.size()), kHeadroom, &len, &off) == 0;
    benchmark::DoNotOptimize(buf.data());
    return ok;
  }
};

// inPlace: IPSEC_permitInPlace, the call the provider's receive path makes (the inner packet
// stays where it was decrypted); otherwise IPSEC_permitEx, which moves it to the buffer's start.
struct Decap {
  bool inPlace;
  std::vector<std::vector<uint8_t>> pkts = std::vector<std::vector<uint8_t>>(kBatch);
  std::vector<uint8_t> work = std::vector<uint8_t>(kHeadroom + kInner + 64);
  size_t i = 0;
  explicit Decap(bool inPlace_) : inPlace(inPlace_) {
    setUp();
    const auto inner = innerPacket();
    for (auto &p : pkts) {
      p.assign(kHeadroom + kInner + 64, 0);
      std::memcpy(p.data() + kHeadroom, inner.data(), kInner);
      uint32_t len = kInner, off = 0;
      IPSEC_applyHeadroom(p.data(), static_cast<uint32_t>(p.size()), kHeadroom, &len, &off);
      p.erase(p.begin(), p.begin() + off);
      p.resize(len);
    }
  }
  bool one() {
    if (i == kBatch) {
      // The batch starts over: a fresh inbound SA forgets the sequence numbers it saw
      // (a few microseconds per 4096 packets, counted).
      resetInbound();
      i = 0;
    }
    const auto &p = pkts[i++];
    // The outer packet sits where the provider's receive buffer puts it: the datagram (ESP
    // header) on a 16-byte boundary, the 28 bytes of IPv4 and UDP header before it.
    uint8_t *pkt = work.data() + kRxAlign - 28;
    std::memcpy(pkt, p.data(), p.size());
    uint32_t len = static_cast<uint32_t>(p.size()), off = 0;
    const int32_t rc = inPlace ? IPSEC_permitInPlace(pkt, &len, &off)
                               : IPSEC_permitEx(pkt, &len, nullptr, nullptr);
    benchmark::DoNotOptimize(pkt + off);
    return rc == 0;
  }
};

// The reference: one AES-128-GCM seal of the same ESP payload (1400 bytes plus trailer) with an
// 8-byte AAD, keyed once, IV set per packet.
struct RawSeal {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> inner = innerPacket(), buf = std::vector<uint8_t>(kHeadroom + kInner + 64);
  uint8_t nonce[12] = {0xa, 0xb, 0xc, 0xd}, aad[8] = {0, 0, 0x10, 0}, tag[16] = {};
  uint64_t seq = 0;
  RawSeal() { EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, kKey, nullptr); }
  ~RawSeal() { EVP_CIPHER_CTX_free(ctx); }
  bool one() {
    const int plen = static_cast<int>(kInner + 2 + 2);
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
    return true;
  }
};

// The reference for decapsulation reads from a batch of sealed packets of the same size as the
// ESP batch, so both pay the same memory traffic.
struct RawOpen {
  struct Sealed { std::vector<uint8_t> data; uint8_t nonce[12]; uint8_t tag[16]; };
  static constexpr int kPlen = static_cast<int>(kInner + 4);
  EVP_CIPHER_CTX *dec = EVP_CIPHER_CTX_new();
  std::vector<Sealed> batch = std::vector<Sealed>(kBatch);
  std::vector<uint8_t> work = std::vector<uint8_t>(kHeadroom + kInner + 64);
  uint8_t aad[8] = {0, 0, 0x10, 0};
  size_t i = 0;
  RawOpen() {
    EVP_CIPHER_CTX *enc = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, kKey, nullptr);
    EVP_DecryptInit_ex(dec, EVP_aes_128_gcm(), nullptr, kKey, nullptr);
    const auto inner = innerPacket();
    uint64_t seq = 0;
    for (auto &b : batch) {
      b.data.assign(kPlen + 64, 0);
      std::memcpy(b.data.data(), inner.data(), kInner);
      const uint8_t salt[4] = {0xa, 0xb, 0xc, 0xd};
      std::memcpy(b.nonce, salt, 4);
      ++seq;
      std::memcpy(b.nonce + 4, &seq, 8);
      int outl = 0;
      EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, b.nonce);
      EVP_EncryptUpdate(enc, nullptr, &outl, aad, 8);
      EVP_EncryptUpdate(enc, b.data.data(), &outl, b.data.data(), kPlen);
      EVP_EncryptFinal_ex(enc, b.data.data() + outl, &outl);
      EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, b.tag);
    }
    EVP_CIPHER_CTX_free(enc);
  }
  ~RawOpen() { EVP_CIPHER_CTX_free(dec); }
  bool one() {
    Sealed &b = batch[i];
    i = (i + 1) % kBatch;
    std::memcpy(work.data(), b.data.data(), kPlen + 44);  // about the ESP packet's size
    int outl = 0;
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, b.nonce);
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, b.tag);
    EVP_DecryptUpdate(dec, nullptr, &outl, aad, 8);
    EVP_DecryptUpdate(dec, work.data(), &outl, work.data(), kPlen);
    const int ok = EVP_DecryptFinal_ex(dec, work.data() + outl, &outl);
    benchmark::DoNotOptimize(ok);
    return ok == 1;
  }
};

template <class W, class... A>
void runBench(benchmark::State &state, A... args) {
  W w(args...);
  for (auto _ : state)
    if (!w.one()) {
      state.SkipWithError("packet refused");
      break;
    }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kInner));
}

void BM_EspEncap(benchmark::State &state) { runBench<Encap>(state); }
void BM_EspDecap(benchmark::State &state) { runBench<Decap>(state, true); }
void BM_EspDecapMove(benchmark::State &state) { runBench<Decap>(state, false); }
void BM_RawGcmSeal(benchmark::State &state) { runBench<RawSeal>(state); }
void BM_RawGcmOpen(benchmark::State &state) { runBench<RawOpen>(state); }

// Each repetition is a separate run and the runner shuffles them (random interleaving, set in
// main). Informative; the verdict comes from the paired summary below.
constexpr int kRepetitions = 5;
BENCHMARK(BM_RawGcmSeal)->Repetitions(kRepetitions);
BENCHMARK(BM_EspEncap)->Repetitions(kRepetitions);
BENCHMARK(BM_RawGcmOpen)->Repetitions(kRepetitions);
BENCHMARK(BM_EspDecap)->Repetitions(kRepetitions);
BENCHMARK(BM_EspDecapMove)->Repetitions(kRepetitions);

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Ours and the reference in short alternating slices (the order flips each round), each slice
// timed in this thread's CPU time. A burst of load on the shared machine, a frequency change or
// a noisy neighbour on the sibling core then lands on both sides of a pair; the verdict is the
// median of the per-pair ratios, with the quartiles and the ratio of the best slices beside it.
template <class Ours, class Raw, class... A>
void paired(const char *name, A... oursArgs) {
  constexpr int kRounds = 301;
  constexpr int kSlice = 512;  // packets, about half a millisecond
  Ours ours(oursArgs...);
  Raw raw;
  auto slice = [](auto &w) {
    const double t0 = threadCpuSeconds();
    for (int k = 0; k < kSlice; ++k)
      if (!w.one()) return -1.0;
    return threadCpuSeconds() - t0;
  };
  for (int k = 0; k < 20; ++k) { slice(ours); slice(raw); }  // warm caches and clocks
  std::vector<double> ratios;
  double bestOurs = 1e9, bestRaw = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    double to = 0, tr = 0;
    if (r % 2 == 0) { to = slice(ours); tr = slice(raw); }
    else { tr = slice(raw); to = slice(ours); }
    if (to <= 0 || tr <= 0) {
      std::printf("%s: packet refused or clock failed\n", name);
      return;
    }
    ratios.push_back(tr / to);  // our throughput over the reference's
    bestOurs = std::min(bestOurs, to);
    bestRaw = std::min(bestRaw, tr);
  }
  std::sort(ratios.begin(), ratios.end());
  const double med = ratios[ratios.size() / 2];
  std::printf("%s: median %.1f%% of raw (quartiles %.1f%%..%.1f%%, best slices %.1f%%; %d pairs of %d packets) %s\n",
              name, med * 100.0, ratios[ratios.size() / 4] * 100.0, ratios[ratios.size() * 3 / 4] * 100.0,
              bestRaw / bestOurs * 100.0, kRounds, kSlice,
              med >= 0.8 ? "(meets the 80% target)" : "(BELOW the 80% target)");
}

// Keeps every repetition's throughput so the summary can show them.
class Collect : public benchmark::ConsoleReporter {
public:
  std::map<std::string, std::vector<double>> rates;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      rates[r.run_name.function_name].push_back(it->second);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  static double best(const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); }
};

} // namespace

int main(int argc, char **argv) {
  // Shuffled repetitions unless the command line says otherwise (later flags win).
  std::vector<char *> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char minTime[] = "--benchmark_min_time=0.2";
  args.insert(args.begin() + 1, {interleave, minTime});
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto ratio = [&](const char *ours, const char *raw) {
    if (rep.rates[ours].empty() || rep.rates[raw].empty()) return;
    const double med = Collect::median(rep.rates[ours]) / Collect::median(rep.rates[raw]);
    const double top = Collect::best(rep.rates[ours]) / Collect::best(rep.rates[raw]);
    std::printf("%s / %s: median %.1f%%, best %.1f%% (%zu+%zu runs) %s\n", ours, raw, med * 100.0, top * 100.0,
                rep.rates[ours].size(), rep.rates[raw].size(),
                med >= 0.8 ? "(at least 80%)" : "(below 80%)");
  };
  std::printf("Shuffled Google Benchmark runs (informative):\n");
  ratio("BM_EspEncap", "BM_RawGcmSeal");
  ratio("BM_EspDecap", "BM_RawGcmOpen");
  ratio("BM_EspDecapMove", "BM_RawGcmOpen");
  std::printf("Paired slices (the verdict):\n");
  paired<Encap, RawSeal>("encap (IPSEC_applyHeadroom) / seal");
  paired<Decap, RawOpen>("decap (IPSEC_permitInPlace) / open", true);
  paired<Decap, RawOpen>("decap (IPSEC_permitEx) / open", false);
  IPSEC_shutdown();
  benchmark::Shutdown();
  return 0;
}
