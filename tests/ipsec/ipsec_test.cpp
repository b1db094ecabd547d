// ESP data path: known answers, cross-checks against independent readers and writers
// (tshark, python3-cryptography), replay and tamper handling, policies and upcalls.
#include <gtest/gtest.h>

#include "kit/crypto/fips_status.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "kit/ipsec/esp_suite.h"
#include "kit/ipsec/ipsec.h"
#include "kit/ipsec/policy.h"
#include "kit/ipsec/replay_window.h"
#include "ipsec/test_util.h"

using namespace kova::test;
using kova::kit::ipsec::EspSuite;
using kova::kit::ipsec::EspSuiteParams;
using kova::kit::ipsec::ReplayWindow;

namespace {

struct SuiteCase {
  const char *name;
  uint8_t cipher;
  uint32_t encKeyLen;
  uint8_t icv;
  uint8_t auth;
  uint32_t authKeyLen;
  const char *py;      // esp_ref.py suite, or null
  const char *wsEnc;   // tshark names
  const char *wsAuth;
};

const SuiteCase kSuites[] = {
    {"gcm16_128", 6, 20, 16, 0, 0, "gcm16", "AES-GCM with 16 octet ICV [RFC4106]", "NULL"},
    {"gcm16_256", 6, 36, 16, 0, 0, "gcm16", "AES-GCM with 16 octet ICV [RFC4106]", "NULL"},
    {"gcm12_128", 6, 20, 12, 0, 0, "gcm12", "AES-GCM with 12 octet ICV [RFC4106]", "NULL"},
    {"gcm8_256", 6, 36, 8, 0, 0, "gcm8", "AES-GCM with 8 octet ICV [RFC4106]", "NULL"},
    {"cbc128_sha1", 4, 16, 0, 2, 20, "cbc-sha1", "AES-CBC [RFC3602]", "HMAC-SHA-1-96 [RFC2404]"},
    {"cbc256_sha256", 4, 32, 0, 4, 32, "cbc-sha256", "AES-CBC [RFC3602]", "HMAC-SHA-256-128 [RFC4868]"},
    {"3des_sha1", 2, 24, 0, 2, 20, "3des-sha1", "TripleDES-CBC [RFC2451]", "HMAC-SHA-1-96 [RFC2404]"},
    {"3des_sha256", 2, 24, 0, 4, 32, "3des-sha256", "TripleDES-CBC [RFC2451]", "HMAC-SHA-256-128 [RFC4868]"},
};

uint32_t getBe32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Test names and failure messages show the suite's name, not its bytes.
void PrintTo(const SuiteCase &s, std::ostream *os) { *os << s.name; }

// Recorded upcalls.
struct Recorder {
  int acquires = 0, expSoft = 0, expHard = 0, informConnected = 0, informDeleted = 0;
  ipsecPolicyInfo lastPolicy{};
  vsk_ipaddr lastDst{}, lastSrc{};
};
Recorder g_rec;

int32_t recAcquire(const vsk_ipaddr *dst, const vsk_ipaddr *src, uint8_t, uint16_t, uint16_t,
                   const ipsecPolicyInfo *p) {
  ++g_rec.acquires;
  g_rec.lastPolicy = *p;
  g_rec.lastDst = *dst;
  g_rec.lastSrc = *src;
  return 0;
}
int32_t recAcqExp(const ipsecSaInfo *, int type) {
  (type == IPSEC_EXP_SOFT ? g_rec.expSoft : g_rec.expHard)++;
  return 0;
}
int32_t recInform(const vsk_ipaddr *, const vsk_ipaddr *, uint16_t, uint32_t, uint8_t, uint32_t, uint32_t, int type) {
  (type == IPSEC_INFORM_CONNECTED ? g_rec.informConnected : g_rec.informDeleted)++;
  return 0;
}

class Esp : public ::testing::Test {
protected:
  void SetUp() override {
    g_rec = Recorder{};
    const ipsecUpcalls up{recAcquire, recAcqExp, recInform};
    ASSERT_EQ(IPSEC_init(&up), 0);
  }
  void TearDown() override { IPSEC_shutdown(); }

  // Any-to-any tunnel policy between 192.0.2.1 (us) and 192.0.2.2 (gateway).
  void addTunnelPolicy() {
    ASSERT_EQ(IPSEC_ParseScript("{ laddr 0.0.0.0 raddr 0.0.0.0 } ipsec { tladdr 192.0.2.1 traddr 192.0.2.2 "
                                "encr_algs any encr_auth_algs any }",
                                nullptr),
              0);
  }

  // `edit` changes the request last (selectors, lifetimes).
  int32_t install(const SuiteCase &s, bool inbound, uint32_t spi, const Bytes &ek, const Bytes &ak,
                  uint32_t lifeKBytes = 0, const std::function<void(ipsecKeyReq &)> &edit = {}) {
    ipsecKeyReq r{};
    r.flags = inbound ? uint32_t{IPSEC_KEY_INBOUND} : 0u;
    r.ipProto = 50;
    r.mode = IPSEC_MODE_TUNNEL;
    r.spi = spi;
    r.src = inbound ? v4("192.0.2.2") : v4("192.0.2.1");
    r.dst = inbound ? v4("192.0.2.1") : v4("192.0.2.2");
    r.cipher = s.cipher;
    r.encKey = ek.data();
    r.encKeyLen = static_cast<uint32_t>(ek.size());
    r.icvLen = s.icv;
    r.auth = s.auth;
    r.authKey = ak.empty() ? nullptr : ak.data();
    r.authKeyLen = static_cast<uint32_t>(ak.size());
    r.lifeKBytes = lifeKBytes;
    r.localEncapPort = 4500;
    if (edit) edit(r);
    return IPSEC_keyAddEx(&r);
  }

  Bytes encap(const Bytes &inner) {
    Bytes buf(inner.size() + IPSEC_MAX_OVERHEAD);
    std::memcpy(buf.data(), inner.data(), inner.size());
    uint32_t len = static_cast<uint32_t>(inner.size());
    const int32_t rc = IPSEC_applyEx(buf.data(), static_cast<uint32_t>(buf.size()), &len, nullptr, nullptr);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return {};
    buf.resize(len);
    return buf;
  }

  int32_t decap(Bytes pkt, Bytes *inner = nullptr) {
    uint32_t len = static_cast<uint32_t>(pkt.size());
    const int32_t rc = IPSEC_permitEx(pkt.data(), &len, nullptr, nullptr);
    if (rc == 0 && inner) *inner = Bytes(pkt.begin(), pkt.begin() + len);
    return rc;
  }
};

ipsecStats stats() {
  ipsecStats s{};
  IPSEC_getStats(&s);
  return s;
}

} // namespace

TEST(ReplayWindowTest, FollowsTheSlidingWindow) {
  struct Step { uint32_t seq; bool commit; bool expectCheck; };
  const Step steps[] = {
      {0, false, false},   // zero is never valid
      {1, true, true},     {1, false, false},  // duplicate
      {3, true, true},     {2, true, true},    // late but inside
      {2, false, false},   {66, true, true},   // window now covers 3..66
      {2, false, false},   // fell out (66 - 2 >= 64)
      {3, false, false},   // still remembered, and also at the edge
      {4, true, true},     {200, true, true},
      {137, true, true},   // 200 - 137 = 63: the oldest slot
      {136, false, false}, // 64 behind: too old
  };
  ReplayWindow w;
  int i = 0;
  for (const auto &s : steps) {
    EXPECT_EQ(w.check(s.seq), s.expectCheck) << "step " << i << " seq " << s.seq;
    if (s.commit) {
      EXPECT_TRUE(w.commit(s.seq));
    }
    ++i;
  }
  // A check alone never moves the window.
  ReplayWindow fresh;
  EXPECT_TRUE(fresh.check(500));
  EXPECT_TRUE(fresh.check(1));
}

// NIST CAVP AES-GCM vectors (96-bit IV split into salt and explicit IV, as RFC 4106 does).
TEST(EspSuiteTest, GcmMatchesNistVectors) {
  const std::string dir = "/usr/lib/python3/dist-packages/cryptography_vectors/ciphers/AES/GCM/";
  int checked = 0;
  for (const char *file : {"gcmEncryptExtIV128.rsp", "gcmEncryptExtIV256.rsp"}) {
    const bool read = forEachCavpCase(dir + file, [&](const CavpFields &section, const CavpFields &v) {
      const int ivBits = std::atoi(cavpField(section, "IVlen").c_str());
      const int tagBits = std::atoi(cavpField(section, "Taglen").c_str());
      if (ivBits != 96 || (tagBits != 128 && tagBits != 96 && tagBits != 64) || !v.count("Tag")) return;
      const Bytes key = fromHex(cavpField(v, "Key")), iv = fromHex(cavpField(v, "IV"));
      const Bytes pt = fromHex(cavpField(v, "PT")), aad = fromHex(cavpField(v, "AAD"));
      const Bytes ct = fromHex(cavpField(v, "CT")), tag = fromHex(cavpField(v, "Tag"));
      Bytes k = key;
      k.insert(k.end(), iv.begin(), iv.begin() + 4);  // salt
      EspSuiteParams p;
      p.cipher = 6;
      p.encKey = k.data();
      p.encKeyLen = static_cast<uint32_t>(k.size());
      p.icvLen = static_cast<uint8_t>(tagBits / 8);
      auto enc = EspSuite::create(p, true);
      auto dec = EspSuite::create(p, false);
      ASSERT_TRUE(enc && dec);
      Bytes data = pt, icv(p.icvLen);
      ASSERT_TRUE(enc->seal(aad.data(), static_cast<uint32_t>(aad.size()), iv.data() + 4, data.data(),
                            static_cast<uint32_t>(data.size()), icv.data()));
      EXPECT_EQ(toHex(data), toHex(ct));
      EXPECT_EQ(toHex(icv), toHex(tag));
      ASSERT_TRUE(dec->open(aad.data(), static_cast<uint32_t>(aad.size()), iv.data() + 4, data.data(),
                            static_cast<uint32_t>(data.size()), icv.data()));
      EXPECT_EQ(toHex(data), toHex(pt));
      icv[0] ^= 1;
      EXPECT_FALSE(dec->open(aad.data(), static_cast<uint32_t>(aad.size()), iv.data() + 4, data.data(),
                             static_cast<uint32_t>(data.size()), icv.data()));
      ++checked;
    });
    if (!read) GTEST_SKIP() << "python3-cryptography-vectors not installed";
  }
  EXPECT_GT(checked, 100);
}

TEST(EspSuiteTest, RefusesBadParameters) {
  const Bytes k = keyBytes(64, 1);
  struct Case { uint8_t cipher; uint32_t encLen; uint8_t icv; uint8_t auth; uint32_t authLen; };
  const Case bad[] = {
      {6, 16, 16, 0, 0},   // GCM without salt
      {6, 20, 10, 0, 0},   // ICV size not offered
      {6, 20, 16, 2, 20},  // GCM plus HMAC
      {4, 20, 0, 2, 20},   // AES key size
      {2, 16, 0, 2, 20},   // 3DES key size
      {4, 16, 0, 0, 0},    // CBC without integrity
      {0, 0, 0, 2, 20},    // no encryption
      {9, 16, 0, 2, 20},   // unknown cipher
  };
  for (const auto &c : bad) {
    EspSuiteParams p;
    p.cipher = c.cipher;
    p.encKey = k.data();
    p.encKeyLen = c.encLen;
    p.icvLen = c.icv;
    p.auth = c.auth;
    p.authKey = k.data();
    p.authKeyLen = c.authLen;
    EXPECT_EQ(EspSuite::create(p, true), nullptr) << int(c.cipher) << "/" << c.encLen;
  }
}

class EspSuites : public Esp, public ::testing::WithParamInterface<SuiteCase> {};

// Our ESP read back by tshark given the SA keys: every packet decrypts to the inner packet and,
// for HMAC suites, the ICV checks out.
TEST_P(EspSuites, TsharkDecryptsWhatWeSend) {
  if (!haveTool("tshark")) GTEST_SKIP() << "tshark missing";
  const SuiteCase s = GetParam();
  const Bytes ek = keyBytes(s.encKeyLen, 3), ak = keyBytes(s.authKeyLen, 9);
  addTunnelPolicy();
  ASSERT_EQ(install(s, false, 0x1234abcd, ek, ak), 0);
  std::vector<Bytes> inners, outers;
  for (size_t size : {1u, 17u, 100u, 1372u}) {
    inners.push_back(innerUdp("10.0.0.2", "10.1.1.1", size));
    outers.push_back(encap(inners.back()));
    ASSERT_FALSE(outers.back().empty());
  }
  TempDir tmp;
  writePcap(tmp.path + "/esp.pcap", outers);
  std::string sa = "\"IPv4\",\"192.0.2.1\",\"192.0.2.2\",\"0x1234abcd\",\"" + std::string(s.wsEnc) + "\",\"0x" +
                   toHex(ek) + "\",\"" + s.wsAuth + "\",\"" + (ak.empty() ? "" : "0x" + toHex(ak)) + "\"";
  const std::string out =
      run("tshark -r " + tmp.path + "/esp.pcap -o esp.enable_encryption_decode:TRUE -o "
          "esp.enable_authentication_check:TRUE -o 'uat:esp_sa:" + sa +
          "' -T fields -E separator=, -e esp.contained_data -e esp.icv_good 2>/dev/null");
  // One line per frame: the inner packet as tshark decrypted it, then whether the ICV checked.
  std::istringstream lines(out);
  std::string line;
  size_t frame = 0;
  while (std::getline(lines, line) && frame < inners.size()) {
    const std::string expect = toHex(inners[frame]) + ",1";
    EXPECT_TRUE(line == expect) << s.name << " frame " << frame << " got " << line.substr(0, 80);
    ++frame;
  }
  EXPECT_EQ(frame, inners.size()) << out;
}

// ESP built by python3-cryptography is accepted, and python reads ours.
TEST_P(EspSuites, InteroperatesWithPythonCryptography) {
  const SuiteCase s = GetParam();
  if (s.py == nullptr) GTEST_SKIP() << "no independent writer for this ICV size";
  if (!haveTool("python3")) GTEST_SKIP() << "python3 missing";
  const Bytes ek = keyBytes(s.encKeyLen, 5), ak = keyBytes(s.authKeyLen, 11);
  addTunnelPolicy();
  ASSERT_EQ(install(s, true, 0x5000, ek, ak), 0);
  ASSERT_EQ(install(s, false, 0x6000, ek, ak), 0);
  const std::string ref = "python3 " + sourceDir() + "/tests/ipsec/esp_ref.py";
  const std::string keys = " --suite " + std::string(s.py) + " --enckey " + toHex(ek) +
                           (ak.empty() ? "" : " --authkey " + toHex(ak));
  for (uint32_t seq : {1u, 2u, 70u}) {
    const Bytes inner = innerUdp("10.1.1.1", "10.0.0.2", 40 + seq);
    int rc = 0;
    const Bytes pkt = fromHex(run(ref + " encap" + keys + " --spi 0x5000 --seq " + std::to_string(seq) +
                                  " --src 192.0.2.2 --dst 192.0.2.1 --inner " + toHex(inner), &rc));
    ASSERT_EQ(rc, 0);
    Bytes got;
    ASSERT_EQ(decap(pkt, &got), 0) << "seq " << seq;
    EXPECT_EQ(toHex(got), toHex(inner));
  }
  const Bytes inner = innerUdp("10.0.0.2", "10.1.1.1", 333);
  const Bytes ours = encap(inner);
  int rc = 0;
  const std::string back = run(ref + " decap" + keys + " --packet " + toHex(ours), &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(back, toHex(inner) + "\n");
}

INSTANTIATE_TEST_SUITE_P(AllSuites, EspSuites, ::testing::ValuesIn(kSuites),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Esp, ReplayedAndTamperedPacketsAreDroppedAndCounted) {
  const SuiteCase &s = kSuites[4];  // AES-CBC + HMAC-SHA-1-96
  const Bytes ek = keyBytes(s.encKeyLen, 1), ak = keyBytes(s.authKeyLen, 2);
  addTunnelPolicy();
  ASSERT_EQ(install(s, false, 0x7000, ek, ak), 0);
  ASSERT_EQ(install(s, true, 0x7000, ek, ak), 0);  // our own output comes back in
  std::vector<Bytes> pkts;
  for (int i = 0; i < 70; ++i) pkts.push_back(encap(innerUdp("10.1.1.1", "10.0.0.2", 64)));

  // A tampered copy of packet 1 (any byte behind the ESP header) fails the ICV and does not
  // move the window: the genuine packet 1 is still accepted afterwards.
  for (size_t off : {28u + 2u, 28u + 8u, 28u + 30u}) {  // SPI-adjacent sequence, IV, ciphertext
    Bytes t = pkts[0];
    t[off + 4 - 4] ^= 0x40;
    const int32_t rc = decap(t);
    EXPECT_TRUE(rc == ERR_IPSEC_AUTH || rc == ERR_IPSEC_REPLAY || rc == ERR_IPSEC_NO_SA) << off << " " << rc;
  }
  Bytes icvFlip = pkts[0];
  icvFlip.back() ^= 1;
  EXPECT_EQ(decap(icvFlip), ERR_IPSEC_AUTH);
  EXPECT_EQ(decap(pkts[0]), 0);
  EXPECT_EQ(decap(pkts[0]), ERR_IPSEC_REPLAY);
  // Out of order inside the window is fine; 64 behind the top is not.
  EXPECT_EQ(decap(pkts[69]), 0);
  EXPECT_EQ(decap(pkts[10]), 0);
  EXPECT_EQ(decap(pkts[4]), ERR_IPSEC_REPLAY);  // seq 5, top 70
  EXPECT_EQ(decap(pkts[69]), ERR_IPSEC_REPLAY);
  const ipsecStats st = stats();
  EXPECT_EQ(st.dropReplay, 3u);
  EXPECT_GE(st.dropAuth, 2u);
  EXPECT_EQ(st.inPackets, 3u);
  EXPECT_EQ(g_rec.informConnected, 1);  // first traffic on the SA, reported once
}

// Several threads seal on one SA at once: single packets and held runs (a segment train's
// numbers) never share a number, a held run is consecutive, and every packet opens again.
TEST_F(Esp, ThreadsSealingOneSaGetUniqueNumbersAndHeldRunsStayConsecutive) {
  for (const SuiteCase *s : {&kSuites[1], &kSuites[5]}) {  // AES-256-GCM; AES-CBC + HMAC-SHA-256
    SCOPED_TRACE(s->name);
    IPSEC_initSpd();
    const Bytes ek = keyBytes(s->encKeyLen, 3), ak = keyBytes(s->authKeyLen, 4);
    addTunnelPolicy();
    ASSERT_EQ(install(*s, false, 0x7100, ek, ak), 0);
    ASSERT_EQ(install(*s, true, 0x7100, ek, ak), 0);
    constexpr int kThreads = 4, kRounds = 50, kRun = 5;
    std::vector<std::vector<Bytes>> sealed(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        const Bytes inner = innerUdp("10.1.1.1", "10.0.0.2", 100 + t);
        for (int r = 0; r < kRounds; ++r) {
          sealed[t].push_back(encap(inner));
          ipsecOutHold hold;
          ASSERT_EQ(IPSEC_outboundHold(inner.data(), static_cast<uint32_t>(inner.size()), kRun, &hold), 0);
          uint32_t first = 0;
          for (int i = 0; i < kRun; ++i) {
            Bytes buf(64 + inner.size() + IPSEC_MAX_OVERHEAD);
            std::memcpy(buf.data() + 64, inner.data(), inner.size());
            uint32_t len = static_cast<uint32_t>(inner.size()), off = 0;
            ASSERT_EQ(IPSEC_applyHeld(&hold, buf.data(), static_cast<uint32_t>(buf.size()), 64, &len, &off), 0);
            const Bytes pkt(buf.begin() + off, buf.begin() + off + len);
            const uint32_t seq = getBe32(pkt.data() + 32);
            if (i == 0) first = seq;
            EXPECT_EQ(seq, first + static_cast<uint32_t>(i));
            sealed[t].push_back(pkt);
          }
          uint32_t len = static_cast<uint32_t>(inner.size()), off = 0;
          Bytes spare(inner.size() + IPSEC_MAX_OVERHEAD + 64);
          std::memcpy(spare.data() + 64, inner.data(), inner.size());
          EXPECT_EQ(IPSEC_applyHeld(&hold, spare.data(), static_cast<uint32_t>(spare.size()), 64, &len, &off),
                    ERR_IPSEC_BAD_ARG);  // the run is used up
          IPSEC_outboundRelease(&hold);
        }
      });
    for (auto &t : threads) t.join();
    std::set<uint32_t> seqs;
    size_t total = 0;
    for (const auto &v : sealed)
      for (const Bytes &p : v) {
        ++total;
        EXPECT_TRUE(seqs.insert(getBe32(p.data() + 32)).second) << "number used twice";
      }
    ASSERT_EQ(total, size_t{kThreads} * kRounds * (kRun + 1));
    EXPECT_EQ(*seqs.rbegin(), total);  // none skipped
    // Opened in number order: every one is authentic and delivered.
    std::map<uint32_t, const Bytes *> byNumber;
    for (const auto &v : sealed)
      for (const Bytes &p : v) byNumber[getBe32(p.data() + 32)] = &p;
    int delivered = 0;
    for (const auto &[seq, p] : byNumber) delivered += decap(*p) == 0;
    EXPECT_EQ(delivered, static_cast<int>(total));
  }
}

// The outer end points of a sealed packet: source, destination and the peer's UDP port.
struct OuterEnds {
  Bytes src, dst;
  uint16_t peerPort = 0;
  bool operator==(const OuterEnds &) const = default;
};

OuterEnds outerEnds(const Bytes &pkt) {
  OuterEnds e;
  const bool six = (pkt[0] >> 4) == 6;
  const size_t at = six ? 8 : 12, n = six ? 16 : 4, udp = six ? 40 : 20;
  e.src.assign(pkt.begin() + at, pkt.begin() + at + n);
  e.dst.assign(pkt.begin() + at + n, pkt.begin() + at + 2 * n);
  e.peerPort = static_cast<uint16_t>(pkt[udp + 2] << 8 | pkt[udp + 3]);
  return e;
}

// Roaming while the packet path seals: threads seal (one by one and in held runs) while another
// moves the SAs between two sets of end points, over and over. Every packet leaves whole toward
// one set, never with the new local address and the old peer, and the receiver opens it.
TEST_F(Esp, AddressUpdateWhileSealingSendsEveryPacketToOneWholeEndpointSet) {
  struct Move {
    const char *name;
    vsk_ipaddr local, peer;
    uint16_t port;
    OuterEnds seen;
  };
  const Move homes[] = {
      {"v4", v4("192.0.2.1"), v4("192.0.2.2"), 4500, {fromHex("c0000201"), fromHex("c0000202"), 4500}},
      {"v4 behind NAT", v4("198.51.100.7"), v4("203.0.113.9"), 61000,
       {fromHex("c6336407"), fromHex("cb007109"), 61000}},
      {"v6", v6("2001:db8:7::1"), v6("2001:db8:9::2"), 4501, {fromHex("20010db8000700000000000000000001"), fromHex("20010db8000900000000000000000002"), 4501}},
  };
  // Each pair: the SA starts at the first set and is moved back and forth to the second.
  for (auto [from, to] : {std::pair{0, 1}, std::pair{0, 2}}) {
    SCOPED_TRACE(homes[to].name);
    IPSEC_initSpd();
    addTunnelPolicy();
    const SuiteCase &s = kSuites[1];
    const Bytes ek = keyBytes(s.encKeyLen, 9);
    auto ofIkeSa = [](ipsecKeyReq &r) { r.ikeSaId = 7; };
    ASSERT_EQ(install(s, false, 0x7300, ek, {}, 0, ofIkeSa), 0);
    ASSERT_EQ(install(s, true, 0x7300, ek, {}, 0, ofIkeSa), 0);

    constexpr int kThreads = 3, kRun = 4, kMinPackets = 3000, kMinMoves = 300;
    std::atomic<bool> moving{true};
    std::atomic<int> sealedCount{0};
    std::atomic<bool> seen[2] = {false, false};
    std::vector<std::vector<Bytes>> sealed(kThreads);
    std::vector<std::thread> threads;
    const Bytes inner = innerUdp("10.1.1.1", "10.0.0.2", 60);
    auto keep = [&](std::vector<Bytes> &into, Bytes pkt) {
      const OuterEnds e = outerEnds(pkt);
      if (e == homes[from].seen) seen[0] = true;
      else if (e == homes[to].seen) seen[1] = true;
      into.push_back(std::move(pkt));
      sealedCount.fetch_add(1, std::memory_order_relaxed);
    };
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        while (moving.load()) {
          Bytes buf(inner.size() + IPSEC_MAX_OVERHEAD);
          std::memcpy(buf.data(), inner.data(), inner.size());
          uint32_t len = static_cast<uint32_t>(inner.size());
          ASSERT_EQ(IPSEC_applyEx(buf.data(), static_cast<uint32_t>(buf.size()), &len, nullptr, nullptr), 0);
          buf.resize(len);
          keep(sealed[t], std::move(buf));
          ipsecOutHold hold;
          ASSERT_EQ(IPSEC_outboundHold(inner.data(), static_cast<uint32_t>(inner.size()), kRun, &hold), 0);
          for (int i = 0; i < kRun; ++i) {
            Bytes held(64 + inner.size() + IPSEC_MAX_OVERHEAD);
            std::memcpy(held.data() + 64, inner.data(), inner.size());
            uint32_t n = static_cast<uint32_t>(inner.size()), off = 0;
            ASSERT_EQ(IPSEC_applyHeld(&hold, held.data(), static_cast<uint32_t>(held.size()), 64, &n, &off), 0);
            keep(sealed[t], Bytes(held.begin() + off, held.begin() + off + n));
          }
          IPSEC_outboundRelease(&hold);
        }
      });
    // Moves until both sets went out and enough packets were sealed across the moves (bounded
    // generously: a slow sanitizer build still gets there in well under a second).
    int moves = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((moves < kMinMoves || sealedCount.load() < kMinPackets || !seen[0] || !seen[1]) &&
           std::chrono::steady_clock::now() < giveUp) {
      const Move &m = homes[moves % 2 ? from : to];
      ASSERT_EQ(IPSEC_keyUpdate(7, &m.local, &m.peer, m.port), 0);
      ++moves;
    }
    moving = false;
    for (auto &t : threads) t.join();
    EXPECT_TRUE(seen[0] && seen[1]) << "the sealing threads saw only one set in 60 s";

    std::map<uint32_t, const Bytes *> byNumber;
    for (const auto &v : sealed)
      for (const Bytes &p : v) {
        const OuterEnds e = outerEnds(p);
        ASSERT_TRUE(e == homes[from].seen || e == homes[to].seen) << "torn end points: " << toHex(p.data(), 48);
        if ((p[0] >> 4) == 4) {
          EXPECT_EQ(csum(p.data(), 20), 0);
        }
        byNumber[getBe32(p.data() + ((p[0] >> 4) == 6 ? 52 : 32))] = &p;
      }
    // Whole packets: the receiver (which does not look at the outer addresses) opens each one.
    int delivered = 0;
    for (const auto &[seq, p] : byNumber) delivered += decap(*p) == 0;
    EXPECT_EQ(delivered, static_cast<int>(byNumber.size()));
  }
}

// The end points the key manager hears with an SA's first packet, as a thread opens first
// packets while another moves the SAs: always one whole set.
struct InformSeen {
  std::mutex mu;
  std::vector<std::tuple<vsk_ipaddr, vsk_ipaddr, uint16_t>> connected;
};
InformSeen g_informSeen;

TEST_F(Esp, AddressUpdateWhileOpeningFirstPacketsTellsWholeEndpoints) {
  const ipsecUpcalls up{recAcquire, recAcqExp,
                        [](const vsk_ipaddr *dst, const vsk_ipaddr *src, uint16_t port, uint32_t, uint8_t, uint32_t,
                           uint32_t, int type) -> int32_t {
                          std::lock_guard g(g_informSeen.mu);
                          if (type == IPSEC_INFORM_CONNECTED) g_informSeen.connected.emplace_back(*dst, *src, port);
                          return 0;
                        }};
  ASSERT_EQ(IPSEC_init(&up), 0);
  g_informSeen.connected.clear();
  addTunnelPolicy();
  const SuiteCase &s = kSuites[0];
  const Bytes ek = keyBytes(s.encKeyLen, 11);
  constexpr uint32_t kSas = 300;
  // One first packet per SA: sealed on an outbound SA of the same SPI that is gone again.
  std::vector<Bytes> firsts;
  for (uint32_t spi = 0x8000; spi < 0x8000 + kSas; ++spi) {
    ASSERT_EQ(install(s, false, spi, ek, {}), 0);
    firsts.push_back(encap(innerUdp("10.1.1.1", "10.0.0.2", 30)));
    ipsecKeyDel d{};
    d.ipProto = 50;
    d.spi = spi;
    ASSERT_EQ(IPSEC_keyDelete(&d), 0);
  }
  for (uint32_t spi = 0x8000; spi < 0x8000 + kSas; ++spi)
    ASSERT_EQ(install(s, true, spi, ek, {}, 0, [](ipsecKeyReq &r) { r.ikeSaId = 7; }), 0);
  const vsk_ipaddr homeLocal = v4("192.0.2.1"), homePeer = v4("192.0.2.2");
  const vsk_ipaddr awayLocal = v4("198.51.100.7"), awayPeer = v4("203.0.113.9");
  std::atomic<bool> opening{true};
  std::thread opener([&] {
    for (Bytes &p : firsts) EXPECT_EQ(decap(p), 0);
    opening = false;
  });
  for (int i = 0; opening.load(); ++i) {
    const bool away = i % 2 == 0;
    if (IPSEC_keyUpdate(7, away ? &awayLocal : &homeLocal, away ? &awayPeer : &homePeer, away ? 61000 : 4500) != 0) {
      ADD_FAILURE() << "move " << i << " refused";
      break;
    }
  }
  opener.join();
  std::lock_guard g(g_informSeen.mu);
  ASSERT_EQ(g_informSeen.connected.size(), kSas);
  for (const auto &[dst, src, port] : g_informSeen.connected) {
    // Inbound: dst is our address, src the gateway's.
    const bool home = kova::kit::ipsec::addrEqual(dst, homeLocal) && kova::kit::ipsec::addrEqual(src, homePeer) && port == 4500;
    const bool awayAll = kova::kit::ipsec::addrEqual(dst, awayLocal) && kova::kit::ipsec::addrEqual(src, awayPeer) && port == 61000;
    EXPECT_TRUE(home || awayAll) << std::hex << dst.addr.v4 << " " << src.addr.v4 << " " << std::dec << port;
  }
}

// Copies of the same packets opened on several threads at once: each is delivered once, every
// other copy is a replay. Opened out of order on several threads but committed in arrival
// order, a run longer than the window loses nothing.
TEST_F(Esp, ConcurrentOpeningDeliversEachPacketOnceAndOrderedCommitsKeepTheWindow) {
  const SuiteCase &s = kSuites[1];
  const Bytes ek = keyBytes(s.encKeyLen, 5);
  addTunnelPolicy();
  ASSERT_EQ(install(s, false, 0x7200, ek, {}), 0);
  ASSERT_EQ(install(s, true, 0x7200, ek, {}), 0);
  constexpr int kThreads = 4, kPackets = 200;  // more than three windows
  std::vector<Bytes> pkts;
  for (int i = 0; i < kPackets; ++i) pkts.push_back(encap(innerUdp("10.1.1.1", "10.0.0.2", 80)));

  std::atomic<int> delivered{0}, replays{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 64; ++i) {
        const int32_t rc = decap(pkts[i]);
        (rc == 0 ? delivered : replays)++;
        EXPECT_TRUE(rc == 0 || rc == ERR_IPSEC_REPLAY) << rc;
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(delivered.load(), 64);
  EXPECT_EQ(replays.load(), (kThreads - 1) * 64);
  EXPECT_EQ(stats().dropReplay, uint64_t{(kThreads - 1) * 64});

  // The rest: opened by four threads, each taking every fourth packet, then committed in order.
  std::vector<Bytes> bufs(pkts.begin() + 64, pkts.end());
  std::vector<ipsecInHold> holds(bufs.size());
  std::vector<uint32_t> offsets(bufs.size());
  threads.clear();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (size_t i = t; i < bufs.size(); i += kThreads) {
        Bytes &b = bufs[i];
        ASSERT_EQ(IPSEC_permitOpen(b.data() + 28, static_cast<uint32_t>(b.size() - 28), &offsets[i], &holds[i]), 0);
      }
    });
  for (auto &t : threads) t.join();
  for (size_t i = 0; i < bufs.size(); ++i) {
    uint32_t len = 0;
    ASSERT_EQ(IPSEC_permitCommit(&holds[i], &len), 0) << i;
    EXPECT_EQ(Bytes(bufs[i].begin() + 28 + offsets[i], bufs[i].begin() + 28 + offsets[i] + len),
              innerUdp("10.1.1.1", "10.0.0.2", 80)) << i;
  }
  // A held copy of a packet that was committed meanwhile is a replay at its commit.
  Bytes again = pkts.back();
  ipsecInHold hold;
  uint32_t off = 0, len = 0;
  EXPECT_EQ(IPSEC_permitOpen(again.data() + 28, static_cast<uint32_t>(again.size() - 28), &off, &hold),
            ERR_IPSEC_REPLAY);  // checked before the work of opening
  Bytes late = encap(innerUdp("10.1.1.1", "10.0.0.2", 80));
  Bytes lateCopy = late;
  ASSERT_EQ(IPSEC_permitOpen(late.data() + 28, static_cast<uint32_t>(late.size() - 28), &off, &hold), 0);
  EXPECT_EQ(decap(lateCopy), 0);
  EXPECT_EQ(IPSEC_permitCommit(&hold, &len), ERR_IPSEC_REPLAY);
  EXPECT_EQ(stats().inPackets, uint64_t{kPackets} + 1);
}

TEST_F(Esp, MalformedInputNeverCrashesAndIsCounted) {
  const SuiteCase &s = kSuites[0];
  const Bytes ek = keyBytes(s.encKeyLen, 1);
  addTunnelPolicy();
  ASSERT_EQ(install(s, false, 0x100, ek, {}), 0);
  ASSERT_EQ(install(s, true, 0x100, ek, {}), 0);
  const Bytes good = encap(innerUdp("10.1.1.1", "10.0.0.2", 100));
  std::vector<Bytes> bad;
  for (size_t n : {0u, 1u, 19u, 27u, 36u, 40u, 60u}) bad.emplace_back(good.begin(), good.begin() + std::min(n, good.size()));
  Bytes b = good; b[3] = 0xff; bad.push_back(b);                  // IP total length past the data
  b = good; b[25] = 0xff; bad.push_back(b);                       // UDP length past the data
  b = good; b[24] = 0; b[25] = 9; bad.push_back(b);               // UDP length leaves no ESP
  b = good; b[9] = 6; bad.push_back(b);                           // not UDP
  b = good; b[0] = 0x75; bad.push_back(b);                        // version 7
  b = good; std::memset(&b[28], 0, 4); bad.push_back(b);          // non-ESP marker
  b = good; b[31] ^= 0x55; bad.push_back(b);                      // unknown SPI
  for (const auto &p : bad) {
    Bytes copy = p;
    uint32_t len = static_cast<uint32_t>(copy.size());
    EXPECT_NE(IPSEC_permitEx(copy.empty() ? nullptr : copy.data(), &len, nullptr, nullptr), 0);
  }
  EXPECT_EQ(decap(good), 0);
}

// A decrypted packet whose padding or next header is wrong is authentic but unusable.
TEST_F(Esp, BadPaddingAndNextHeaderAreRejected) {
  const SuiteCase &s = kSuites[0];
  const Bytes ek = keyBytes(s.encKeyLen, 4);
  addTunnelPolicy();
  ASSERT_EQ(install(s, true, 0x300, ek, {}), 0);
  auto seal = [&](const Bytes &plain, uint32_t seq) {
    EspSuiteParams p;
    p.cipher = 6;
    p.encKey = ek.data();
    p.encKeyLen = static_cast<uint32_t>(ek.size());
    p.icvLen = 16;
    auto enc = EspSuite::create(p, true);
    Bytes esp(8 + 8 + plain.size() + 16);
    esp[2] = 0x03; esp[3] = 0x00;  // SPI 0x300
    esp[7] = static_cast<uint8_t>(seq);
    enc->makeIv(seq, &esp[8]);
    std::memcpy(&esp[16], plain.data(), plain.size());
    enc->seal(esp.data(), 8, &esp[8], &esp[16], static_cast<uint32_t>(plain.size()), &esp[16 + plain.size()]);
    Bytes udp = {0x11, 0x94, 0x11, 0x94, static_cast<uint8_t>((8 + esp.size()) >> 8), static_cast<uint8_t>(8 + esp.size()), 0, 0};
    udp.insert(udp.end(), esp.begin(), esp.end());
    Bytes ip = innerUdp("192.0.2.2", "192.0.2.1", 0);
    ip.resize(20);
    ip[2] = static_cast<uint8_t>((20 + udp.size()) >> 8);
    ip[3] = static_cast<uint8_t>(20 + udp.size());
    ip.insert(ip.end(), udp.begin(), udp.end());
    return ip;
  };
  const Bytes inner = innerUdp("10.1.1.1", "10.0.0.2", 6);  // 34 bytes
  auto plain = [&](std::vector<uint8_t> pad, uint8_t padLen, uint8_t next) {
    Bytes p = inner;
    p.insert(p.end(), pad.begin(), pad.end());
    p.push_back(padLen);
    p.push_back(next);
    return p;
  };
  EXPECT_EQ(decap(seal(plain({1, 2, 3, 4}, 4, 4), 1)), 0);
  EXPECT_EQ(decap(seal(plain({1, 2, 9, 4}, 4, 4), 2)), ERR_IPSEC_MALFORMED);   // pad bytes not 1..n
  EXPECT_EQ(decap(seal(plain({1, 2, 3, 4}, 200, 4), 3)), ERR_IPSEC_MALFORMED); // pad length past the data
  EXPECT_EQ(decap(seal(plain({1, 2, 3, 4}, 4, 6), 4)), ERR_IPSEC_MALFORMED);   // not an IP packet
  EXPECT_EQ(decap(seal(plain({1, 2, 3, 4}, 4, 41), 5)), ERR_IPSEC_MALFORMED);  // says IPv6, holds IPv4
  // Authentic packets move the window even when unusable.
  EXPECT_EQ(decap(seal(plain({1, 2, 3, 4}, 4, 4), 2)), ERR_IPSEC_REPLAY);
}

TEST_F(Esp, EncapsulationNeverWritesPastTheBuffer) {
  const SuiteCase &s = kSuites[5];
  const Bytes ek = keyBytes(s.encKeyLen, 1), ak = keyBytes(s.authKeyLen, 2);
  addTunnelPolicy();
  ASSERT_EQ(install(s, false, 0x900, ek, ak), 0);
  const Bytes inner = innerUdp("10.0.0.2", "10.1.1.1", 1000);
  // 28 outer + 8 ESP + 16 IV + pad to 16 + 16 ICV
  const uint32_t need = 28 + 8 + 16 + ((1028 + 2 + 15) / 16 * 16) + 16;
  for (uint32_t space : {need - 1, need}) {
    auto buf = std::make_unique<uint8_t[]>(space);  // exact size: ASan catches any overrun
    std::memcpy(buf.get(), inner.data(), inner.size());
    uint32_t len = static_cast<uint32_t>(inner.size());
    const int32_t rc = IPSEC_applyEx(buf.get(), space, &len, nullptr, nullptr);
    EXPECT_EQ(rc, space == need ? 0 : ERR_IPSEC_NO_ROOM);
    if (rc == 0) {
      EXPECT_EQ(len, need);
    }
  }
}

// The inner packet the path fits is sealed within the path under every suite offered, the
// largest-overhead ones included, and one byte more is not under the worst (AES-CBC with
// HMAC-SHA-512), so the fit gives away nothing.
TEST_F(Esp, InnerPacketFitIsTheLargestWhoseDatagramFitsThePathUnderEverySuite) {
  std::vector<SuiteCase> suites(std::begin(kSuites), std::end(kSuites));
  suites.push_back({"cbc256_sha384", 4, 32, 0, 5, 48, nullptr, nullptr, nullptr});
  suites.push_back({"cbc256_sha512", 4, 32, 0, 6, 64, nullptr, nullptr, nullptr});
  suites.push_back({"ctr256_sha512", 5, 36, 0, 6, 64, nullptr, nullptr, nullptr});
  using kova::kit::ipsec::innerPacketFit;
  EXPECT_EQ(innerPacketFit(1500, VSK_AF_INET), 1406u);
  EXPECT_EQ(innerPacketFit(1280, VSK_AF_INET), 1182u);
  EXPECT_EQ(innerPacketFit(1280, VSK_AF_INET6), 1166u);
  EXPECT_EQ(innerPacketFit(99, VSK_AF_INET), 0u);  // not one block after the headers
  for (const SuiteCase &s : suites) {
    SCOPED_TRACE(s.name);
    IPSEC_shutdown();
    const ipsecUpcalls up{recAcquire, recAcqExp, recInform};
    ASSERT_EQ(IPSEC_init(&up), 0);
    addTunnelPolicy();
    const Bytes ek = keyBytes(s.encKeyLen, 1), ak = keyBytes(s.authKeyLen, 2);
    ASSERT_EQ(install(s, false, 0x910, ek, ak), 0);
    for (uint32_t mtu : {576u, 1279u, 1280u, 1281u, 1287u, 1400u, 1500u}) {
      SCOPED_TRACE(mtu);
      const uint32_t fit = innerPacketFit(mtu, VSK_AF_INET);
      EXPECT_LE(encap(innerUdp("10.0.0.2", "10.1.1.1", fit - 28)).size(), mtu);
      if (s.auth == 6 && s.cipher == 4) {
        EXPECT_GT(encap(innerUdp("10.0.0.2", "10.1.1.1", fit - 27)).size(), mtu);
      }
    }
  }
}

TEST_F(Esp, OuterHeaderCarriesTunnelEndpointsPortsAndTos) {
  const SuiteCase &s = kSuites[0];
  const Bytes ek = keyBytes(s.encKeyLen, 1);
  addTunnelPolicy();
  ASSERT_EQ(install(s, false, 0xabc, ek, {}), 0);
  const Bytes out = encap(innerUdp("10.0.0.2", "10.1.1.1", 50, 0xb8));
  ASSERT_GE(out.size(), 36u);
  EXPECT_EQ(out[0], 0x45);
  EXPECT_EQ(out[1], 0xb8);
  EXPECT_EQ(out[9], 17);
  EXPECT_EQ(csum(out.data(), 20), 0);
  EXPECT_EQ(toHex(&out[12], 8), "c0000201c0000202");
  EXPECT_EQ(toHex(&out[20], 4), "11941194");
  EXPECT_EQ((out[24] << 8 | out[25]), static_cast<int>(out.size() - 20));
  EXPECT_EQ(toHex(&out[28], 8), "00000abc00000001");
}

TEST_F(Esp, MissingSaRaisesOneAcquireAndKeyInitiateNamesThePolicy) {
  ASSERT_EQ(IPSEC_ParseScript("{ laddr 10.0.0.2 } ipsec { tladdr 192.0.2.1 traddr 192.0.2.2 encr_algs gcm  }", nullptr), 0);
  Bytes inner = innerUdp("10.0.0.2", "10.9.9.9", 10);
  for (int i = 0; i < 5; ++i) {
    Bytes buf(inner.size() + IPSEC_MAX_OVERHEAD);
    std::memcpy(buf.data(), inner.data(), inner.size());
    uint32_t len = static_cast<uint32_t>(inner.size());
    EXPECT_EQ(IPSEC_applyEx(buf.data(), static_cast<uint32_t>(buf.size()), &len, nullptr, nullptr), ERR_IPSEC_NO_SA);
  }
  EXPECT_EQ(g_rec.acquires, 1);  // held off while the key manager works
  EXPECT_EQ(stats().dropNoSa, 5u);
  EXPECT_EQ(g_rec.lastPolicy.protos[0].cipher, 6);
  EXPECT_EQ(g_rec.lastPolicy.protos[0].kind, 1);
  EXPECT_EQ(g_rec.lastPolicy.tunnelRemote.addr.v4, v4("192.0.2.2").addr.v4);

  EXPECT_EQ(IPSEC_keyInitiate(&(const vsk_ipaddr &)v4("10.0.0.2"), &(const vsk_ipaddr &)v4("192.0.2.2"), 4500, 40000), 0);
  EXPECT_EQ(g_rec.acquires, 2);
  EXPECT_EQ(g_rec.lastDst.addr.v4, v4("192.0.2.2").addr.v4);
  EXPECT_EQ(g_rec.lastPolicy.spdRef >> 16, 1u);
  // Traffic from an address no policy covers cannot initiate anything.
  EXPECT_EQ(IPSEC_keyInitiate(&(const vsk_ipaddr &)v4("10.0.0.3"), &(const vsk_ipaddr &)v4("192.0.2.2"), 4500, 1), ERR_IPSEC_NO_POLICY);
}

// An SA the gateway narrowed carries only its own traffic: a packet beyond it asks for a
// child SA between the packet's two hosts (every protocol), while an SA without selectors
// still carries all of its policy's traffic.
TEST_F(Esp, NarrowedSaCarriesOnlyItsSelectorsAndOtherTrafficAsksForAChild) {
  addTunnelPolicy();
  const SuiteCase &s = kSuites[0];
  const Bytes ek = keyBytes(s.encKeyLen, 3);
  auto selectors = [](const char *remoteLo, const char *remoteHi) {
    return [=](ipsecKeyReq &r) {
      r.srcSelStart = r.srcSelEnd = v4("10.30.0.5");
      r.dstSelStart = v4(remoteLo);
      r.dstSelEnd = v4(remoteHi);
    };
  };
  ASSERT_EQ(install(s, false, 0x1001, ek, {}, 0, selectors("10.20.0.0", "10.20.0.255")), 0);
  auto send = [](const char *src, const char *dst) {
    Bytes inner = innerUdp(src, dst, 10);
    Bytes buf(inner.size() + IPSEC_MAX_OVERHEAD);
    std::memcpy(buf.data(), inner.data(), inner.size());
    uint32_t len = static_cast<uint32_t>(inner.size());
    return IPSEC_applyEx(buf.data(), static_cast<uint32_t>(buf.size()), &len, nullptr, nullptr);
  };
  EXPECT_EQ(send("10.30.0.5", "10.20.0.2"), 0);
  EXPECT_EQ(g_rec.acquires, 0);
  EXPECT_EQ(send("10.30.0.5", "10.20.1.1"), ERR_IPSEC_NO_SA);
  ASSERT_EQ(g_rec.acquires, 1);
  EXPECT_EQ(g_rec.lastDst.addr.v4, v4("10.20.1.1").addr.v4);
  EXPECT_EQ(g_rec.lastSrc.addr.v4, v4("10.30.0.5").addr.v4);
  EXPECT_EQ(g_rec.lastPolicy.fromPacket, 1);

  // The second child, once there, carries that traffic.
  ASSERT_EQ(install(s, false, 0x1002, ek, {}, 0, selectors("10.20.1.1", "10.20.1.1")), 0);
  EXPECT_EQ(send("10.30.0.5", "10.20.1.1"), 0);
  EXPECT_EQ(send("10.30.0.5", "10.20.0.2"), 0);

  // Without selectors an SA carries everything its policy takes.
  ASSERT_EQ(install(s, false, 0x1003, ek, {}), 0);
  EXPECT_EQ(send("10.30.0.5", "10.99.0.1"), 0);
  EXPECT_EQ(g_rec.acquires, 1);
}

TEST_F(Esp, ByteLifetimeRaisesSoftThenHardExpiry) {
  const SuiteCase &s = kSuites[0];
  const Bytes ek = keyBytes(s.encKeyLen, 1);
  addTunnelPolicy();
  ASSERT_EQ(install(s, false, 0x42, ek, {}, 2), 0);  // 2 KiB
  const Bytes inner = innerUdp("10.0.0.2", "10.1.1.1", 472);  // 500 bytes each
  int ok = 0;
  for (int i = 0; i < 6; ++i) {
    Bytes buf(inner.size() + IPSEC_MAX_OVERHEAD);
    std::memcpy(buf.data(), inner.data(), inner.size());
    uint32_t len = static_cast<uint32_t>(inner.size());
    if (IPSEC_applyEx(buf.data(), static_cast<uint32_t>(buf.size()), &len, nullptr, nullptr) == 0) ++ok;
  }
  EXPECT_EQ(g_rec.expSoft, 1);
  EXPECT_EQ(g_rec.expHard, 1);
  EXPECT_EQ(ok, 5);  // the packet that crosses the hard limit still goes; then the SA is gone
  EXPECT_EQ(IPSEC_saCount(), 0u);
}

TEST_F(Esp, PermitInPlaceLeavesTheInnerPacketWhereItWasDecrypted) {
  addTunnelPolicy();
  uint32_t spi = 0x900;
  for (const SuiteCase *s : {&kSuites[0], &kSuites[4]}) {  // GCM (8-byte IV), CBC + HMAC (16-byte IV)
    const Bytes ek = keyBytes(s->encKeyLen, 3), ak = keyBytes(s->authKeyLen, 4);
    ASSERT_EQ(install(*s, false, ++spi, ek, ak), 0);
    ASSERT_EQ(install(*s, true, spi, ek, ak), 0);
    const Bytes inner = innerUdp("10.1.1.1", "10.0.0.2", 333);
    const Bytes outer = encap(inner);
    ASSERT_FALSE(outer.empty());
    Bytes work = outer;
    uint32_t len = static_cast<uint32_t>(work.size()), off = 0;
    ASSERT_EQ(IPSEC_permitInPlace(work.data(), &len, &off), 0) << s->name;
    const uint32_t ivLen = s->cipher == 6 ? 8 : 16;
    EXPECT_EQ(off, 20u + 8u + 8u + ivLen) << s->name;  // outer IPv4, UDP, ESP header, IV
    ASSERT_EQ(len, inner.size());
    ASSERT_LE(off + len, work.size());
    EXPECT_EQ(Bytes(work.begin() + off, work.begin() + off + len), inner) << s->name;
    // The headers in front are left as they came (the caller may write its own there).
    EXPECT_TRUE(std::equal(outer.begin(), outer.begin() + 28, work.begin()));
    // Same window as IPSEC_permitEx: the packet cannot come in twice by either call.
    work = outer;
    len = static_cast<uint32_t>(work.size());
    EXPECT_EQ(IPSEC_permitInPlace(work.data(), &len, &off), ERR_IPSEC_REPLAY);
    EXPECT_EQ(decap(outer), ERR_IPSEC_REPLAY);
  }
  uint32_t len = 0, off = 0;
  uint8_t byte = 0;
  EXPECT_EQ(IPSEC_permitInPlace(&byte, &len, nullptr), ERR_IPSEC_BAD_ARG);
  EXPECT_EQ(IPSEC_permitInPlace(nullptr, &len, &off), ERR_IPSEC_BAD_ARG);
  EXPECT_EQ(stats().inPackets, 2u);
}

// The inbound path checks decapsulated packets against the policy list each SA holds; a policy
// added after the SA was installed must reach it.
TEST_F(Esp, PolicyAddedAfterTheSaCoversItsInboundPackets) {
  ASSERT_EQ(IPSEC_ParseScript("{ laddr 10.0.0.0/24 raddr 10.1.0.0/16 } ipsec { tladdr 192.0.2.1 traddr 192.0.2.2 "
                              "encr_algs any }",
                              nullptr),
            0);
  const SuiteCase &s = kSuites[0];
  const Bytes ek = keyBytes(s.encKeyLen, 5);
  ASSERT_EQ(install(s, true, 0x66, ek, {}), 0);
  uint32_t wide = 0;
  ASSERT_EQ(IPSEC_ParseScript("{ laddr 0.0.0.0 raddr 0.0.0.0 } ipsec { tladdr 192.0.2.1 traddr 192.0.2.2 "
                              "encr_algs any }",
                              &wide),
            0);
  ipsecKeyReq r{};
  r.ipProto = 50;
  r.mode = IPSEC_MODE_TUNNEL;
  r.spi = 0x66;
  r.src = v4("192.0.2.1");
  r.dst = v4("192.0.2.2");
  r.cipher = s.cipher;
  r.encKey = ek.data();
  r.encKeyLen = static_cast<uint32_t>(ek.size());
  r.icvLen = s.icv;
  r.spdRef = wide;
  r.localEncapPort = 4500;
  ASSERT_EQ(IPSEC_keyAddEx(&r), 0);
  // Inside, 10.2.0.1 -> 10.3.0.1 is covered only by the second policy.
  const Bytes inner = innerUdp("10.2.0.1", "10.3.0.1", 20);
  const Bytes first = encap(inner), second = encap(inner);
  Bytes got;
  EXPECT_EQ(decap(first, &got), 0);
  EXPECT_EQ(got, inner);
  // After the list is emptied (a new connection), the same SPI is gone altogether.
  ASSERT_EQ(IPSEC_initSpd(), 0);
  EXPECT_EQ(decap(second), ERR_IPSEC_NO_SA);
}

TEST_F(Esp, BlockSelectorDropsBothDirections) {
  ASSERT_EQ(IPSEC_ParseScript("{ saddr 10.1.0.0/16 dir in_mirrored } drop { }", nullptr), 0);
  addTunnelPolicy();
  const SuiteCase &s = kSuites[0];
  const Bytes ek = keyBytes(s.encKeyLen, 1);
  ASSERT_EQ(install(s, false, 0x55, ek, {}), 0);
  ASSERT_EQ(install(s, true, 0x55, ek, {}), 0);
  Bytes blocked = innerUdp("10.0.0.2", "10.1.3.4", 10);
  Bytes buf(blocked.size() + IPSEC_MAX_OVERHEAD);
  std::memcpy(buf.data(), blocked.data(), blocked.size());
  uint32_t len = static_cast<uint32_t>(blocked.size());
  EXPECT_EQ(IPSEC_applyEx(buf.data(), static_cast<uint32_t>(buf.size()), &len, nullptr, nullptr), ERR_IPSEC_DROP);
  // Our own output comes back in: inside, 10.1.7.7 is the source, which the block covers inbound.
  EXPECT_EQ(decap(encap(innerUdp("10.1.7.7", "10.0.0.2", 10))), ERR_IPSEC_DROP);
  EXPECT_EQ(decap(encap(innerUdp("10.2.0.1", "10.3.0.1", 10))), 0);
  EXPECT_EQ(stats().dropPolicy, 2u);
}

TEST_F(Esp, DeleteAndAddressUpdate) {
  const SuiteCase &s = kSuites[0];
  const Bytes ek = keyBytes(s.encKeyLen, 1);
  addTunnelPolicy();
  ipsecKeyReq r{};
  ASSERT_EQ(install(s, false, 0x10, ek, {}), 0);
  ASSERT_EQ(install(s, true, 0x20, ek, {}), 0);
  EXPECT_EQ(IPSEC_saCount(), 2u);
  ipsecKeyDel d{};
  d.ipProto = 50;
  d.spi = 0x20;
  EXPECT_EQ(IPSEC_keyDelete(&d), 0);
  EXPECT_EQ(IPSEC_saCount(), 1u);
  EXPECT_EQ(IPSEC_keyDelete(&d), ERR_IPSEC_NO_SA);
  (void)r;
  const vsk_ipaddr moved = v4("198.51.100.7");
  EXPECT_EQ(IPSEC_keyUpdate(0, &moved, nullptr, 0), 0);
  const Bytes out = encap(innerUdp("10.0.0.2", "10.1.1.1", 20));
  EXPECT_EQ(toHex(&out[12], 4), "c6336407");
  // A move that would leave the SA between two address families, or to no address, moves
  // nothing; one of both ends to IPv6 is taken.
  const vsk_ipaddr six = v6("2001:db8::7"), sixPeer = v6("2001:db8::9"), none{};
  EXPECT_EQ(IPSEC_keyUpdate(0, &six, nullptr, 0), ERR_IPSEC_BAD_ARG);
  EXPECT_EQ(IPSEC_keyUpdate(0, &moved, &sixPeer, 0), ERR_IPSEC_BAD_ARG);
  EXPECT_EQ(IPSEC_keyUpdate(0, &none, nullptr, 0), ERR_IPSEC_BAD_ARG);
  EXPECT_EQ(IPSEC_keyUpdate(9, &moved, nullptr, 0), ERR_IPSEC_NO_SA);
  EXPECT_EQ(toHex(encap(innerUdp("10.0.0.2", "10.1.1.1", 20)).data() + 12, 8), "c6336407c0000202");
  EXPECT_EQ(IPSEC_keyUpdate(0, &six, &sixPeer, 4600), 0);
  const Bytes out6 = encap(innerUdp("10.0.0.2", "10.1.1.1", 20));
  ASSERT_GT(out6.size(), 48u);
  EXPECT_EQ(out6[0] >> 4, 6);
  EXPECT_EQ(toHex(&out6[8], 32), "20010db800000000000000000000000720010db8000000000000000000000009");
  EXPECT_EQ(toHex(&out6[40], 4), "119411f8");
  EXPECT_EQ(IPSEC_keyUpdate(0, &moved, &sixPeer, 0), ERR_IPSEC_BAD_ARG);
  const vsk_ipaddr v4Peer = v4("192.0.2.2");
  EXPECT_EQ(IPSEC_keyUpdate(0, &moved, &v4Peer, 4500), 0);
  d = ipsecKeyDel{};
  d.dst = v4("192.0.2.2");
  EXPECT_EQ(IPSEC_keyDelete(&d), 0);  // everything toward the peer
  EXPECT_EQ(IPSEC_saCount(), 0u);
}

// The peer moves: the tunnel policy toward it follows, so the SAs it makes from its new address
// (a child rekey) are taken; one toward an address nobody moved to is still refused.
TEST_F(Esp, PolicyFollowsThePeersMove) {
  const SuiteCase &s = kSuites[0];
  const Bytes ek = keyBytes(s.encKeyLen, 1);
  addTunnelPolicy();
  ASSERT_EQ(install(s, false, 0x30, ek, {}), 0);
  ASSERT_EQ(install(s, true, 0x31, ek, {}), 0);
  const auto toward = [](const char *peer) {
    return [peer](ipsecKeyReq &r) { ((r.flags & IPSEC_KEY_INBOUND) ? r.src : r.dst) = v4(peer); };
  };
  EXPECT_EQ(install(s, false, 0x32, ek, {}, 0, toward("192.0.2.5")), ERR_IPSEC_NO_POLICY);
  const vsk_ipaddr local = v4("192.0.2.1"), peer = v4("192.0.2.5");
  ASSERT_EQ(IPSEC_keyUpdate(0, &local, &peer, 4500), 0);
  EXPECT_EQ(install(s, false, 0x32, ek, {}, 0, toward("192.0.2.5")), 0);
  EXPECT_EQ(install(s, true, 0x33, ek, {}, 0, toward("192.0.2.5")), 0);
  EXPECT_EQ(install(s, false, 0x34, ek, {}, 0, toward("192.0.2.9")), ERR_IPSEC_NO_POLICY);
}

// The script forms the engine writes, and texts that must be refused.
TEST(PolicyScriptTest, ParsesEngineFormsAndRefusesGarbage) {
  const char *good[] = {
      "{ saddr 10.1.0.0/16 dir in_mirrored } drop { }",
      "{ laddr 10.0.0.5 } ipsec { tladdr 192.0.2.1 traddr 192.0.2.2 encr_algs any encr_auth_algs any }",
      "{ laddr 10.0.0.5 } ipsec { tladdr 192.0.2.1 traddr 192.0.2.2 encr_algs gcm  }",
      "{ laddr 10.0.0.5 } ipsec { tladdr 2001:db8::1 traddr 2001:db8::2 encr_algs gcm  }",
      "{ laddr 0.0.0.0 raddr 0.0.0.0 } ipsec { tladdr 192.0.2.1 traddr 192.0.2.2 encr_algs any encr_auth_algs any }",
      "{ laddr ::0 raddr ::0 } ipsec { tladdr 2001:db8::1 traddr 2001:db8::2 encr_algs gcm  }",
      "{ laddr 10.0.0.5 } ipsec { tladdr 10.0.0.1 traddr 0.0.0.0 encr_algs any encr_auth_algs any }",
  };
  for (const char *s : good) {
    kova::kit::ipsec::Policy p;
    EXPECT_TRUE(kova::kit::ipsec::parsePolicyScript(s, p)) << s;
  }
  const char *bad[] = {
      "", "{", "{ }", "{ } ipsec", "{ laddr } ipsec { }", "{ laddr 10.0.0.300 } ipsec { }",
      "{ laddr 10.0.0.1/33 } drop { }", "{ saddr 10.0.0.1 laddr 10.0.0.2 } drop { }",
      "{ laddr 10.0.0.1 } frobnicate { }", "{ laddr 10.0.0.1 } drop { encr_algs gcm }",
      "{ laddr 10.0.0.1 } ipsec { encr_algs rot13 }", "{ laddr 10.0.0.1 } ipsec { traddr 10.0.0.0/8 }",
      "{ laddr 10.0.0.1 } ipsec { encr_algs gcm encr_auth_algs sha1 }",
      "{ laddr 10.0.0.1 } ipsec { } trailing", "{ dir sideways } drop { }", "{ proto 256 } drop { }",
      "{ laddr 10.0.0.1 } ipsec { tladdr 10.0.0.1 traddr 10.0.0.2 encr_algs any encr_auth_algs any",
  };
  for (const char *s : bad) {
    kova::kit::ipsec::Policy p;
    EXPECT_FALSE(kova::kit::ipsec::parsePolicyScript(s, p)) << s;
    EXPECT_EQ(IPSEC_ParseScript(s, nullptr), ERR_IPSEC_SCRIPT) << s;
  }
  EXPECT_EQ(IPSEC_ParseScript(nullptr, nullptr), ERR_IPSEC_BAD_ARG);
  IPSEC_shutdown();
}

// IPv4 traffic through a tunnel whose end points are IPv6: outer IPv6 + UDP + ESP both ways.
TEST_F(Esp, Ipv6OuterHeadersRoundTrip) {
  ASSERT_EQ(IPSEC_ParseScript("{ laddr 0.0.0.0 raddr 0.0.0.0 } ipsec { tladdr 2001:db8::1 traddr 2001:db8::2 "
                              "encr_algs gcm  }",
                              nullptr),
            0);
  const Bytes ek = keyBytes(20, 7);
  const vsk_ipaddr a = v6("2001:db8::1"), b = v6("2001:db8::2");
  for (bool inbound : {false, true}) {
    ipsecKeyReq r{};
    r.flags = inbound ? uint32_t{IPSEC_KEY_INBOUND} : 0u;
    r.ipProto = 50;
    r.mode = IPSEC_MODE_TUNNEL;
    r.spi = 0x66;
    r.src = inbound ? b : a;
    r.dst = inbound ? a : b;
    r.cipher = 6;
    r.encKey = ek.data();
    r.encKeyLen = 20;
    r.icvLen = 16;
    ASSERT_EQ(IPSEC_keyAddEx(&r), 0);
  }
  const Bytes inner = innerUdp("10.0.0.2", "10.1.1.1", 77);
  const Bytes out = encap(inner);
  ASSERT_GT(out.size(), 48u);
  EXPECT_EQ(out[0] >> 4, 6);
  EXPECT_EQ(out[6], 17);
  EXPECT_EQ(static_cast<size_t>((out[4] << 8) | out[5]), out.size() - 40);
  EXPECT_EQ(std::memcmp(&out[8], a.addr.v6, 16), 0);
  EXPECT_EQ(std::memcmp(&out[24], b.addr.v6, 16), 0);
  Bytes back;
  ASSERT_EQ(decap(out, &back), 0);
  EXPECT_EQ(back, inner);
  // An IPv6 outer header that claims more payload than arrived is refused.
  Bytes cut = out;
  cut.resize(cut.size() - 1);
  EXPECT_EQ(decap(cut), ERR_IPSEC_MALFORMED);
}

// Time lifetimes expire an idle SA on the engine's tick: the key manager hears of it twice
// (expire, then the removal), and the SA is gone.
TEST_F(Esp, TimeLifetimeExpiresOnTheTick) {
  addTunnelPolicy();
  const Bytes ek = keyBytes(20, 3);
  ipsecKeyReq r{};
  r.flags = IPSEC_KEY_INBOUND;
  r.ipProto = 50;
  r.mode = IPSEC_MODE_TUNNEL;
  r.spi = 0x77;
  r.src = v4("192.0.2.2");
  r.dst = v4("192.0.2.1");
  r.cipher = 6;
  r.encKey = ek.data();
  r.encKeyLen = 20;
  r.icvLen = 16;
  r.lifeSecs = 2;
  r.ageMs = 1500;  // negotiated a while ago: one second left
  ASSERT_EQ(IPSEC_keyAddEx(&r), 0);
  IPSEC_tick();
  EXPECT_EQ(g_rec.expHard, 0);
  EXPECT_EQ(IPSEC_saCount(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  IPSEC_tick();
  EXPECT_EQ(g_rec.expHard, 1);
  EXPECT_EQ(g_rec.informDeleted, 1);
  EXPECT_EQ(IPSEC_saCount(), 0u);
}

// A failed crypto self test stops packet work in both directions; clearing it resumes.
TEST_F(Esp, FailedSelfTestStopsPacketWork) {
  const SuiteCase &s = kSuites[4];
  const Bytes ek = keyBytes(s.encKeyLen, 1), ak = keyBytes(s.authKeyLen, 2);
  addTunnelPolicy();
  ASSERT_EQ(install(s, false, 0x7100, ek, ak), 0);
  ASSERT_EQ(install(s, true, 0x7100, ek, ak), 0);
  const Bytes sealed = encap(innerUdp("10.1.1.1", "10.0.0.2", 64));
  ASSERT_FALSE(sealed.empty());

  FIPS_setModuleStatus(-1);
  Bytes refused = sealed;
  EXPECT_NE(decap(refused), 0);
  Bytes inner = innerUdp("10.1.1.1", "10.0.0.2", 64);
  Bytes buf(inner.size() + IPSEC_MAX_OVERHEAD);
  std::memcpy(buf.data(), inner.data(), inner.size());
  uint32_t len = static_cast<uint32_t>(inner.size());
  EXPECT_NE(IPSEC_applyEx(buf.data(), static_cast<uint32_t>(buf.size()), &len, nullptr, nullptr), 0);
  FIPS_setModuleStatus(0);
  EXPECT_EQ(decap(sealed), 0);
}
