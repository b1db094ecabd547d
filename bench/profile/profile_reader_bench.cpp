// The profile XML build (KovaProfile::fromConfigData) against document size, beside
// libxml2 parsing the same bytes into a tree. Time per build and peak heap per
// document byte for each size; then the growth from 200 KB to 2 MB, which must stay
// under 12 (10 is linear) for both time and heap, or the run fails.
//
// Heap is counted by wrapping the allocator of this process (glibc's __libc_* entry
// points), only while a measurement runs.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <malloc.h>

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

#include "profile/model/kova_profile.h"
#include "profile/model/profile_parser.h"
#include "profile/model/profile_services.h"
#include "support/log/logger.h"

// ---- heap accounting -----------------------------------------------------------

extern "C" {
void *__libc_malloc(size_t);
void __libc_free(void *);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
}

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void added(void *p) {
  if (!p || !g_counting.load(std::memory_order_relaxed))
    return;
  const long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                        static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void removed(void *p) {
  if (p && g_counting.load(std::memory_order_relaxed))
    g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}
} // namespace

extern "C" {
void *malloc(size_t n) {
  void *p = __libc_malloc(n);
  added(p);
  return p;
}
void free(void *p) {
  removed(p);
  __libc_free(p);
}
void *calloc(size_t n, size_t size) {
  void *p = __libc_calloc(n, size);
  added(p);
  return p;
}
void *realloc(void *old, size_t n) {
  const long long oldSize = old ? static_cast<long long>(malloc_usable_size(old)) : 0;
  void *p = __libc_realloc(old, n);
  if (p || n == 0) { // moved, grown or freed; on failure the old block stays as it was
    if (old && g_counting.load(std::memory_order_relaxed))
      g_live.fetch_sub(oldSize);
    added(p);
  }
  return p;
}
void *memalign(size_t align, size_t n) {
  void *p = __libc_memalign(align, n);
  added(p);
  return p;
}
void *aligned_alloc(size_t align, size_t n) { return memalign(align, n); }
int posix_memalign(void **out, size_t align, size_t n) {
  void *p = memalign(align, n);
  if (!p)
    return ENOMEM;
  *out = p;
  return 0;
}
}

namespace {

// Peak heap (bytes above what was live before) while `work` runs.
long long peakHeapOf(const std::function<void()> &work) {
  g_live = 0;
  g_peak = 0;
  g_counting = true;
  work();
  g_counting = false;
  return g_peak.load();
}

// ---- documents -------------------------------------------------------------------

const char kHead[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<kova_profile>
  <name>Bench profile</name>
  <user>alice</user>
  <enablefips>FALSE</enablefips>
  <support_email_address>help@example.com</support_email_address>
  <dns_suffix_list>corp.example.com,lab.example.com</dns_suffix_list>
  <minimized>0</minimized>
  <kova_enable_ikev2>TRUE</kova_enable_ikev2>
  <kova_banner_message>Authorised use only &amp; monitored</kova_banner_message>
  <profile_download_time>1765000000.500000</profile_download_time>
  <kova_mtu>1400</kova_mtu>
  <login>
    <kova_max_reconnect_attempts>3</kova_max_reconnect_attempts>
    <kova_client_logging>0</kova_client_logging>
    <kova_save_passwords>0</kova_save_passwords>
  </login>
  <ike>
    <priority>1</priority>
    <ike_version>2</ike_version>
    <encryption>AES_CBC</encryption>
    <hash>SHA2_256</hash>
    <authentication>PRE_SHARED</authentication>
    <group>MODP_2048</group>
    <lifetime_units>seconds</lifetime_units>
    <lifetime>28800</lifetime>
    <keylen>32</keylen>
    <psk_encrypted>9f8e7d6c5b4a</psk_encrypted>
    <ak_psk_encrypted>0a1b2c3d4e5f</ak_psk_encrypted>
    <ishex_psk>TRUE</ishex_psk>
  </ike>
)";

const char kIpsec[] = R"(  <ipsec>
    <mapname>corp-map</mapname>
    <map_number>10</map_number>
    <group_type>MODP_2048</group_type>
    <lifetime_units>seconds</lifetime_units>
    <lifetime>3600</lifetime>
    <num_transforms>2</num_transforms>
    <transform_sets>
      <transform_set><name>ts-aes256</name><encryption>esp-aes256</encryption><hash>esp-sha-hmac</hash></transform_set>
      <transform_set><name>ts-gcm</name><encryption>esp-aes256-gcm</encryption><hash>esp-aes-gcm</hash></transform_set>
    </transform_sets>
  </ipsec>
)";

// A profile of about `bytes`, shaped like a large real one: sections grow with the
// size up to their limits, the rest is split-tunnel and blocked-destination entries.
QByteArray profileOfSize(qsizetype bytes) {
  using kova::profile::ProfileSectionLimits;
  QByteArray d(kHead);
  d.reserve(bytes + 4096);
  const int ipsec = std::clamp<int>(static_cast<int>(bytes / 32768), 1, ProfileSectionLimits::kIpsec);
  for (int i = 0; i < ipsec; ++i)
    d += kIpsec;
  const int gateways = std::clamp<int>(static_cast<int>(bytes / 16384), 1, ProfileSectionLimits::kControllers);
  d += "  <num_controllers>" + QByteArray::number(gateways) + "</num_controllers>\n  <controllers>\n";
  for (int i = 0; i < gateways; ++i)
    d += "    <controller><address>gw" + QByteArray::number(i) + ".example.com</address><internal_ip>10.0." +
         QByteArray::number(i / 250) + "." + QByteArray::number(i % 250 + 1) +
         "</internal_ip><description>Site</description></controller>\n";
  d += "  </controllers>\n";
  const QByteArray splitEntry = "    <split_tunnel><address>10.1.2.0</address><netmask>255.255.255.0</netmask></split_tunnel>\n";
  const QByteArray blockEntry =
      "    <dst_traffic><block_address>198.51.100.0</block_address><block_mask>255.255.255.0</block_mask></dst_traffic>\n";
  const qsizetype left = std::max<qsizetype>(0, bytes - d.size() - 200);
  const int pairs = std::min<int>(static_cast<int>(left / (splitEntry.size() + blockEntry.size())),
                                  ProfileSectionLimits::kSplitTunnels);
  d += "  <num_split_tunnels>" + QByteArray::number(pairs) + "</num_split_tunnels>\n  <split_tunnels>\n";
  for (int i = 0; i < pairs; ++i)
    d += splitEntry;
  d += "  </split_tunnels>\n  <num_dst_traffic_block_selectors>" + QByteArray::number(pairs) +
       "</num_dst_traffic_block_selectors>\n  <dst_traffic_block>\n";
  for (int i = 0; i < pairs; ++i)
    d += blockEntry;
  d += "  </dst_traffic_block>\n</kova_profile>\n";
  return d;
}

// Hostile shapes: nothing but one kind of section, as many as fit in `bytes`. The
// reader refuses them (past the section limits) after a linear look.
QByteArray sectionsOfSize(qsizetype bytes, const QByteArray &section) {
  QByteArray d = "<kova_profile><num_controllers>1</num_controllers><controllers><controller>"
                 "<address>gw</address></controller></controllers><ike/>\n";
  d.reserve(bytes + section.size());
  while (d.size() + section.size() < bytes - 16)
    d += section;
  return d + "</kova_profile>\n";
}

enum Shape { kRealistic, kIpsecSections, kIkeSections };
const char *const kShapeNames[] = {"realistic profile", "ipsec sections only", "empty ike sections only"};

QByteArray documentOf(qsizetype bytes, int shape) {
  switch (shape) {
  case kIpsecSections:
    return sectionsOfSize(bytes, kIpsec);
  case kIkeSections:
    return sectionsOfSize(bytes, "<ike/>\n");
  default:
    return profileOfSize(bytes);
  }
}

bool buildProfile(const QByteArray &xml) {
  const kova::profile::KovaProfile p = kova::profile::KovaProfile::fromConfigData(xml);
  return p.isInititalized();
}

void parseTree(const QByteArray &xml) {
  xmlDocPtr doc = xmlReadMemory(xml.constData(), static_cast<int>(xml.size()), "profile.xml", nullptr,
                                XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                                    XML_PARSE_NOCDATA | XML_PARSE_COMPACT);
  benchmark::DoNotOptimize(doc);
  xmlFreeDoc(doc);
}

constexpr qsizetype kSizes[] = {20 * 1024, 200 * 1024, 500 * 1024, 1024 * 1024, 2 * 1024 * 1024};

void BM_ProfileBuild(benchmark::State &state) {
  const QByteArray xml = documentOf(state.range(0), static_cast<int>(state.range(1)));
  if (state.range(1) == kRealistic && !buildProfile(xml)) {
    state.SkipWithError("the generated profile does not build");
    return;
  }
  state.SetLabel(kShapeNames[state.range(1)]);
  for (auto _ : state)
    benchmark::DoNotOptimize(buildProfile(xml));
  state.SetBytesProcessed(state.iterations() * xml.size());
  state.counters["heap_per_byte"] =
      static_cast<double>(peakHeapOf([&] { buildProfile(xml); })) / static_cast<double>(xml.size());
}

void BM_LibxmlTree(benchmark::State &state) {
  const QByteArray xml = documentOf(state.range(0), static_cast<int>(state.range(1)));
  state.SetLabel(kShapeNames[state.range(1)]);
  for (auto _ : state)
    parseTree(xml);
  state.SetBytesProcessed(state.iterations() * xml.size());
  state.counters["heap_per_byte"] =
      static_cast<double>(peakHeapOf([&] { parseTree(xml); })) / static_cast<double>(xml.size());
}

void sizes(benchmark::internal::Benchmark *b) {
  for (int shape : {kRealistic, kIpsecSections})
    for (qsizetype s : kSizes)
      b->Args({s, shape});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ProfileBuild)->Apply(sizes);
BENCHMARK(BM_LibxmlTree)->Apply(sizes);

// CPU seconds of this thread for one build.
double cpuTimeOf(const QByteArray &xml) {
  timespec t0{}, t1{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  buildProfile(xml);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
  return static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
}

// large / small: the median CPU time of each, over alternating runs of back-to-back
// builds (each document's steady state, as the benchmark above measures it). The
// median, because on a shared machine the fastest small build is an outlier that
// fits a quiet moment, and the fastest large one cannot be.
double timeRatioOf(const QByteArray &small, const QByteArray &large, int rounds) {
  std::vector<double> smallTimes, largeTimes;
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 20; ++i)
      smallTimes.push_back(cpuTimeOf(small));
    for (int i = 0; i < 2; ++i)
      largeTimes.push_back(cpuTimeOf(large));
  }
  const auto median = [](std::vector<double> &v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double s = median(smallTimes), l = median(largeTimes);
  std::printf("  median build %.2f ms against %.2f ms\n", l * 1e3, s * 1e3);
  return l / s;
}

} // namespace

int main(int argc, char **argv) {
  // Keep freed memory in the process: every run then finds its heap as a long-running
  // application would, instead of paying fresh page faults that depend on the size.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  set_log_status(0);
  kova::profile::ProfileServices services;
  // No dropped files are read and nothing is written.
  services.appSupportDirectory = QStringLiteral("/nonexistent/kova-bench");
  services.profileDirectory = services.appSupportDirectory;
  kova::profile::installProfileServices(services);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  bool ok = true;
  for (int shape : {kRealistic, kIpsecSections, kIkeSections}) {
    const QByteArray small = documentOf(200 * 1024, shape), large = documentOf(2 * 1024 * 1024, shape);
    if (shape == kRealistic && (!buildProfile(small) || !buildProfile(large))) {
      std::fprintf(stderr, "profile reader: the generated profiles do not build\n");
      return 1;
    }
    const double sizeRatio = static_cast<double>(large.size()) / static_cast<double>(small.size());
    const double timeRatio = timeRatioOf(small, large, 10);
    const double heapRatio = static_cast<double>(peakHeapOf([&] { buildProfile(large); })) /
                             static_cast<double>(peakHeapOf([&] { buildProfile(small); }));
    const bool shapeOk = timeRatio < 12.0 && heapRatio < 12.0;
    ok = ok && shapeOk;
    std::printf("profile reader, %s, 2 MB against 200 KB (size x%.1f): time x%.2f, peak heap x%.2f "
                "(limit x12): %s\n",
                kShapeNames[shape], sizeRatio, timeRatio, heapRatio, shapeOk ? "ok" : "TOO STEEP");
  }
  return ok ? 0 : 1;
}
