// The one's-complement sum the segmentation puts in every segment's TCP or UDP header, per
// segment payload size, beside the textbook one-running-sum form of it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tunnel/datapath/tun_offload.h"

namespace {

// Each addition depends on the carry of the one before, so the words are summed strictly one after
// another.
uint64_t oneRunningSum(const uint8_t *data, size_t len, uint64_t acc) {
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, 8);
    const uint64_t r = acc + w;
    // The sum wrapped exactly when r < w, and the carry goes back in at the bottom: all ones plus
    // 2 gives r = 1, then acc = 2.
    acc = r + (r < w ? 1 : 0);
  }
  // Takes the tail in 16-bit words: 1348 bytes leave 4 after the loop above, so two rounds; 64
  // leave none.
  for (; i + 1 < len; i += 2) {
    uint16_t w;
    std::memcpy(&w, data + i, 2);
    const uint64_t r = acc + w;
    acc = r + (r < w ? 1 : 0);
  }
  // Still 64 bits wide, neither folded to 16 nor complemented.
  return acc;
}

std::vector<uint8_t> payload(size_t n) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 31 + 7);
  return d;
}

void BM_ChecksumWords(benchmark::State &st) {
  const auto d = payload(static_cast<size_t>(st.range(0)));
  // The sum is otherwise unused, so DoNotOptimize keeps the compiler from dropping the call.
  for (auto _ : st) benchmark::DoNotOptimize(kova::tunnel::datapath::addChecksumWords(d.data(), d.size(), 0));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void BM_ChecksumOneRunningSum(benchmark::State &st) {
  const auto d = payload(static_cast<size_t>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(oneRunningSum(d.data(), d.size(), 0));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

} // namespace

BENCHMARK(BM_ChecksumWords)->Arg(64)->Arg(1348)->Arg(65535);
BENCHMARK(BM_ChecksumOneRunningSum)->Arg(64)->Arg(1348)->Arg(65535);
BENCHMARK_MAIN();
