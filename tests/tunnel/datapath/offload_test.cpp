// Cutting offloaded segment trains from the TUN device into wire packets, completing partial
// checksums, and joining received TCP segments back into trains, checked against a plain
// RFC 1071 reference of our own (packet_reference.h).
#include <gtest/gtest.h>

#include <deque>

#include <cstring>
#include <random>
#include <vector>

#include "tunnel/datapath/packet_reference.h"
#include "tunnel/datapath/tun_offload.h"

using namespace kova::tunnel::datapath;
using namespace kova::test::packet;

namespace {

// A TCP or UDP packet over IPv4 or IPv6 with `payload` bytes; TCP carries 12 bytes of options.
Bytes makePacket(bool ipv4, bool tcp, size_t payload, uint8_t tcpFlags = 0x18, uint32_t seq = 1000, uint8_t seed = 1) {
  const uint32_t ip = ipv4 ? 20 : 40, l4 = tcp ? 32 : 8;
  Bytes p(ip + l4 + payload, 0);
  const size_t total = p.size();
  if (ipv4) {
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[4] = 0x12, p[5] = 0x34;
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = tcp ? 6 : 17;
    const uint8_t a[8] = {10, 201, 0, 2, 10, 201, 0, 1};
    std::memcpy(&p[12], a, 8);
    setIpv4HeaderChecksum(p);
  } else {
    p[0] = 0x60;
    p[4] = static_cast<uint8_t>((total - 40) >> 8);
    p[5] = static_cast<uint8_t>(total - 40);
    p[6] = tcp ? 6 : 17;
    p[7] = 64;
    p[8] = 0xfd, p[23] = 2, p[24] = 0xfd, p[39] = 1;
  }
  uint8_t *t = &p[ip];
  t[0] = 0x9c, t[1] = 0x40, t[2] = 0x14, t[3] = 0x51;
  if (tcp) {
    t[4] = static_cast<uint8_t>(seq >> 24), t[5] = static_cast<uint8_t>(seq >> 16);
    t[6] = static_cast<uint8_t>(seq >> 8), t[7] = static_cast<uint8_t>(seq);
    t[8] = 0, t[9] = 0, t[10] = 0x30, t[11] = 0x39;  // acknowledgement
    t[12] = 0x80;                                     // 32-byte header
    t[13] = tcpFlags;
    t[14] = 0x01, t[15] = 0xf5;
    const uint8_t opts[12] = {1, 1, 8, 10, 0, 0, 0, 7, 0, 0, 0, 9};
    std::memcpy(t + 20, opts, 12);
  } else {
    t[4] = static_cast<uint8_t>((8 + payload) >> 8);
    t[5] = static_cast<uint8_t>(8 + payload);
  }
  for (size_t i = 0; i < payload; ++i) p[ip + l4 + i] = static_cast<uint8_t>(i * 7 + seed);
  const uint16_t c = transportChecksum(p.data(), p.size());
  std::memcpy(t + (tcp ? 16 : 6), &c, 2);
  return p;
}

struct Collect : SegmentSink {
  std::vector<Bytes> out;
  size_t limit = 1000;
  uint8_t scratch[70000];
  uint8_t *room(size_t) override { return out.size() < limit ? scratch : nullptr; }
  void done(uint8_t *p, size_t n) override { out.emplace_back(p, p + n); }
};

struct Frames : TunWriter {
  std::vector<std::pair<VnetHeader, Bytes>> out;
  void write(const iovec *pieces, int count) override {
    Bytes f;
    for (int i = 0; i < count; ++i) {
      const auto *b = static_cast<const uint8_t *>(pieces[i].iov_base);
      f.insert(f.end(), b, b + pieces[i].iov_len);
    }
    ASSERT_GE(f.size(), kVnetHdrLen);
    out.emplace_back(readVnetHeader(f.data()), Bytes(f.begin() + kVnetHdrLen, f.end()));
  }
};

// Hands packets to the coalescer from buffers with the header room in front, kept until the
// coalescer is done with them (a train refers to its packets' payloads where they lie).
struct Offer {
  TrainCoalescer &co;
  std::deque<Bytes> held;
  void operator()(const Bytes &p) {
    Bytes &b = held.emplace_back(kVnetHdrLen, 0xee);
    b.insert(b.end(), p.begin(), p.end());
    co.add(b.data() + kVnetHdrLen, p.size());
  }
};

} // namespace

TEST(TunOffloadTest, ChecksumSumsMatchTheTextbookFormAtEveryLengthAndSplit) {
  std::mt19937 rng(7);
  Bytes d(300);
  for (auto &b : d) b = static_cast<uint8_t>(rng());
  for (size_t n = 0; n <= d.size(); ++n) {
    const uint16_t want = static_cast<uint16_t>(~refFold(refSum(d.data(), n)));
    const uint16_t got = foldChecksum(addChecksumWords(d.data(), n, 0));
    uint8_t stored[2];  // the value as a header stores it
    std::memcpy(stored, &got, 2);
    ASSERT_EQ(be16(stored), want) << n;
    // Summed in two parts (split on an even offset) it is the same.
    const size_t half = (n / 2) & ~size_t{1};
    ASSERT_EQ(foldChecksum(addChecksumWords(d.data() + half, n - half, addChecksumWords(d.data(), half, 0))), got) << n;
  }
  // Long runs where every word carries (all ones) or none does (all zero), and random ones, up to
  // the largest packet: the wide sums must neither overflow nor lose a carry.
  for (const size_t n : {size_t{64}, size_t{1348}, size_t{9000}, size_t{65535}}) {
    for (const int fill : {0x00, 0xff, -1}) {
      Bytes b(n);
      for (auto &x : b) x = static_cast<uint8_t>(fill < 0 ? rng() : static_cast<unsigned>(fill));
      const uint16_t want = static_cast<uint16_t>(~refFold(refSum(b.data(), n)));
      uint8_t stored[2];
      const uint16_t got = foldChecksum(addChecksumWords(b.data(), n, 0));
      std::memcpy(stored, &got, 2);
      ASSERT_EQ(be16(stored), want) << n << " bytes of " << fill;
    }
  }
  // A run of 0xff bytes carries on every word: the 64-bit wrap must fold it back.
  Bytes ones(4096, 0xff);
  EXPECT_EQ(foldChecksum(addChecksumWords(ones.data(), ones.size(), 0)), 0);
}

struct TrainCase {
  const char *name;
  bool ipv4, tcp;
  uint8_t gsoType;
};
class SegmentTrains : public ::testing::TestWithParam<TrainCase> {};

TEST_P(SegmentTrains, EachSegmentCarriesItsOwnHeadersAndValidChecksums) {
  const TrainCase &k = GetParam();
  constexpr size_t kGso = 1348, kPayload = 3 * kGso + 500;
  // CWR, ACK, PSH and FIN on the train: CWR belongs to the first segment, PSH and FIN to the last.
  Bytes train = makePacket(k.ipv4, k.tcp, kPayload, 0x80 | 0x10 | 0x08 | 0x01, 0xfffff000u);
  const uint32_t hdr = ipLen(train) + l4Len(train);
  train[hdr - (k.tcp ? 16 : 2)] ^= 0x5a;  // the kernel leaves only a partial sum there
  VnetHeader h;
  h.flags = kVnetNeedsCsum;
  h.gsoType = k.gsoType;
  h.gsoSize = kGso;
  h.hdrLen = static_cast<uint16_t>(hdr);
  Collect c;
  // The count the transmit side holds sequence numbers for is what is emitted.
  EXPECT_EQ(segmentCount(h, train.data(), train.size()), 4);
  ASSERT_EQ(segmentPacket(h, train.data(), train.size(), c), 4);
  Bytes joined;
  for (size_t i = 0; i < c.out.size(); ++i) {
    const Bytes &s = c.out[i];
    const size_t chunk = i < 3 ? kGso : 500;
    ASSERT_EQ(s.size(), hdr + chunk) << i;
    EXPECT_TRUE(ipv4HeaderValid(s)) << i;
    EXPECT_TRUE(l4ChecksumValid(s)) << i;
    EXPECT_EQ(ipTotal(s), s.size()) << i;
    if (k.ipv4) {
      EXPECT_EQ(size_t{be16(&s[4])}, 0x1234 + i) << i;
    }
    const uint8_t *t = s.data() + ipLen(s);
    if (k.tcp) {
      EXPECT_EQ(be32(t + 4), 0xfffff000u + static_cast<uint32_t>(i * kGso)) << i;  // wraps past 2^32
      EXPECT_EQ(t[13], i == 0 ? 0x90 : i == 3 ? 0x19 : 0x10) << i;
    } else {
      EXPECT_EQ(size_t{be16(t + 4)}, 8 + chunk) << i;
    }
    joined.insert(joined.end(), s.begin() + hdr, s.end());
  }
  EXPECT_EQ(joined, Bytes(train.begin() + hdr, train.end()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SegmentTrains,
                         ::testing::Values(TrainCase{"tcp4", true, true, kGsoTcpV4},
                                           TrainCase{"tcp6", false, true, kGsoTcpV6},
                                           TrainCase{"udp4", true, false, kGsoUdpL4},
                                           TrainCase{"udp6", false, false, kGsoUdpL4}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(TunOffloadTest, PartialChecksumIsCompletedAndAPlainPacketPassesUnchanged) {
  for (bool tcp : {true, false}) {
    Bytes p = makePacket(true, tcp, 777);
    const Bytes good = p;
    // What the kernel hands over: the field holds the folded pseudo-header sum, not inverted.
    const uint32_t l4 = static_cast<uint32_t>(p.size()) - 20;
    uint8_t pseudo[12] = {10, 201, 0, 2, 10, 201, 0, 1, 0, static_cast<uint8_t>(tcp ? 6 : 17),
                          static_cast<uint8_t>(l4 >> 8), static_cast<uint8_t>(l4)};
    const uint16_t partial = static_cast<uint16_t>(~foldChecksum(addChecksumWords(pseudo, 12, 0)));
    std::memcpy(&p[20 + (tcp ? 16 : 6)], &partial, 2);
    VnetHeader h;
    h.flags = kVnetNeedsCsum;
    h.csumStart = 20;
    h.csumOffset = tcp ? 16 : 6;
    Collect c;
    EXPECT_EQ(segmentCount(h, p.data(), p.size()), 1);
    ASSERT_EQ(segmentPacket(h, p.data(), p.size(), c), 1);
    EXPECT_EQ(c.out[0], good) << tcp;
    Collect plain;
    ASSERT_EQ(segmentPacket(VnetHeader{}, good.data(), good.size(), plain), 1);
    EXPECT_EQ(plain.out[0], good);
  }
}

TEST(TunOffloadTest, MalformedOrUnroomyInputNeverOverrunsAndEmitsNothing) {
  const Bytes tcp4 = makePacket(true, true, 4000);
  auto gso = [](uint8_t type, uint16_t size) {
    VnetHeader h;
    h.gsoType = type;
    h.gsoSize = size;
    return h;
  };
  struct Bad {
    const char *what;
    VnetHeader h;
    Bytes p;
  };
  Bytes truncated(tcp4.begin(), tcp4.begin() + 30);
  Bytes fragment = tcp4;
  fragment[7] = 1;
  Bytes shortIp = tcp4;
  shortIp[2] = 0, shortIp[3] = 10;
  Bytes badOffset = tcp4;
  badOffset[20 + 12] = 0x10;  // a 4-byte TCP header
  VnetHeader csumPastEnd;
  csumPastEnd.flags = kVnetNeedsCsum;
  csumPastEnd.csumStart = static_cast<uint16_t>(tcp4.size() - 1);
  csumPastEnd.csumOffset = 16;
  const Bad cases[] = {
      {"segment size zero", gso(kGsoTcpV4, 0), tcp4},
      {"v6 type on v4", gso(kGsoTcpV6, 1000), tcp4},
      {"udp type on tcp", gso(kGsoUdpL4, 1000), tcp4},
      {"unknown type", gso(9, 1000), tcp4},
      {"truncated", gso(kGsoTcpV4, 1000), truncated},
      {"fragment", gso(kGsoTcpV4, 1000), fragment},
      {"ip length below headers", gso(kGsoTcpV4, 1000), shortIp},
      {"tcp header below 20", gso(kGsoTcpV4, 1000), badOffset},
      {"checksum field past the end", csumPastEnd, tcp4},
      {"empty", VnetHeader{}, Bytes{}},
  };
  for (const auto &b : cases) {
    Collect c;
    EXPECT_EQ(segmentCount(b.h, b.p.data(), b.p.size()), -1) << b.what;
    EXPECT_EQ(segmentPacket(b.h, b.p.data(), b.p.size(), c), -1) << b.what;
    EXPECT_TRUE(c.out.empty()) << b.what;
  }
  // Room for two only: two are emitted, the rest dropped.
  Collect two;
  two.limit = 2;
  EXPECT_EQ(segmentPacket(gso(kGsoTcpV4, 1000), tcp4.data(), tcp4.size(), two), 2);
}

TEST(TunOffloadTest, JoinedTrainSplitsBackIntoTheSameSegments) {
  const TrainCase kinds[] = {{"tcp4", true, true, kGsoTcpV4}, {"tcp6", false, true, kGsoTcpV6},
                             {"udp4", true, false, kGsoUdpL4}, {"udp6", false, false, kGsoUdpL4}};
  for (const auto &k : kinds) {
    const int segments = k.tcp ? 21 : 40;  // a UDP train stays inside 64 segments and 64 KB
    Bytes train = makePacket(k.ipv4, k.tcp, (segments - 1) * 1348 + 77, 0x18, 5000);
    VnetHeader h;
    h.gsoType = k.gsoType;
    h.gsoSize = 1348;
    Collect segs;
    ASSERT_EQ(segmentPacket(h, train.data(), train.size(), segs), segments) << k.name;
    Frames frames;
    TrainCoalescer co(frames, true);
    Offer offer{co, {}};
    for (const auto &s : segs.out) offer(s);
    co.flush();
    ASSERT_EQ(frames.out.size(), 1u) << k.name;
    const auto &[vh, pkt] = frames.out[0];
    EXPECT_EQ(vh.flags, kVnetNeedsCsum);
    EXPECT_EQ(vh.gsoType, h.gsoType);
    EXPECT_EQ(vh.gsoSize, 1348);
    EXPECT_EQ(vh.csumStart, ipLen(pkt));
    EXPECT_EQ(vh.csumOffset, k.tcp ? 16 : 6);
    EXPECT_EQ(co.joined(), uint64_t(segments));
    // What the kernel does with the frame: the same segments again.
    Collect again;
    ASSERT_EQ(segmentPacket(vh, pkt.data(), pkt.size(), again), segments) << k.name;
    EXPECT_EQ(again.out, segs.out) << k.name;
  }
}

TEST(TunOffloadTest, SegmentsThatCannotJoinAreWrittenAloneInOrder) {
  const Bytes a1 = makePacket(true, true, 1000, 0x10, 100), a2 = makePacket(true, true, 1000, 0x10, 1100);
  const Bytes a3 = makePacket(true, true, 1000, 0x10, 2100);
  Bytes otherFlow = makePacket(true, true, 1000, 0x10, 1100);
  otherFlow[20 + 1] ^= 1;  // another source port
  Bytes badSum = a2;
  badSum[60] ^= 1;
  Bytes noDf = a2;
  noDf[6] = 0;
  Bytes badHeaderSum = a2;
  badHeaderSum[10] ^= 1;
  const Bytes gap = makePacket(true, true, 1000, 0x10, 1200), syn = makePacket(true, true, 1000, 0x12, 1100);
  const Bytes bareAck = makePacket(true, true, 0, 0x10, 1100), udp = makePacket(true, false, 1000);
  const Bytes bigger = makePacket(true, true, 1200, 0x10, 1100), push = makePacket(true, true, 1000, 0x18, 1100);
  // A field every segment of a train takes from the first: a segment that differs goes alone.
  auto withTcpByte = [&](size_t at, uint8_t v) {
    Bytes p = a2;
    p[20 + at] = v;
    const uint16_t c = transportChecksum(p.data(), p.size());
    std::memcpy(&p[36], &c, 2);
    return p;
  };
  const Bytes otherWindow = withTcpByte(15, 0xf6), otherAck = withTcpByte(11, 0x3a);
  const Bytes otherUrgent = withTcpByte(19, 0xf6);  // no URG flag, yet the field is carried
  const Bytes otherOption = withTcpByte(31, 0x0a), otherReserved = withTcpByte(12, 0x81);
  struct Case {
    const char *what;
    std::vector<Bytes> in;
    size_t frames;
  };
  const Case cases[] = {
      {"in sequence", {a1, a2, a3}, 1},
      {"another flow between", {a1, otherFlow, a3}, 3},
      {"bad checksum", {a1, badSum, a3}, 3},
      {"no DF", {a1, noDf}, 2},
      {"bad IPv4 header checksum", {a1, badHeaderSum, a3}, 3},
      {"sequence gap", {a1, gap}, 2},
      {"SYN", {a1, syn}, 2},
      {"bare ACK", {a1, bareAck}, 2},
      {"UDP", {a1, udp, a2}, 3},
      {"larger than the first", {a1, bigger}, 2},
      {"PSH ends the train", {a1, push, a3}, 2},
      {"another window", {a1, otherWindow}, 2},
      {"another acknowledgement", {a1, otherAck}, 2},
      {"another urgent pointer", {a1, otherUrgent}, 2},
      {"another timestamp", {a1, otherOption}, 2},
      {"other reserved bits", {a1, otherReserved}, 2},
  };
  for (const auto &k : cases) {
    Frames f;
    TrainCoalescer co(f);
    Offer offer{co, {}};
    for (const auto &p : k.in) offer(p);
    co.flush();
    ASSERT_EQ(f.out.size(), k.frames) << k.what;
    // Every frame is a packet the kernel takes: a lone one unchanged with an empty header.
    size_t next = 0;
    for (const auto &[vh, pkt] : f.out) {
      if (vh.gsoType == kGsoNone) {
        EXPECT_EQ(vh.flags, 0) << k.what;
        EXPECT_EQ(pkt, k.in[next]) << k.what;
        ++next;
      } else {
        Collect segs;
        const int n = segmentPacket(vh, pkt.data(), pkt.size(), segs);
        ASSERT_GT(n, 1) << k.what;
        for (int i = 0; i < n; ++i, ++next) {
          Bytes want = k.in[next];
          if (i + 1 < n) want[20 + 13] &= static_cast<uint8_t>(~0x08);  // PSH stays on the last
          const uint16_t c = transportChecksum(want.data(), want.size());
          std::memcpy(&want[36], &c, 2);
          // Split again, the segments number their IPv4 identification from the first's.
          want[5] = static_cast<uint8_t>(0x34 + i);
          setIpv4HeaderChecksum(want);
          EXPECT_EQ(segs.out[static_cast<size_t>(i)], want) << k.what << " " << i;
        }
      }
    }
    EXPECT_EQ(next, k.in.size()) << k.what;
  }
}

// A UDP datagram that a router may still fragment keeps its identification through a train, and
// never joins one of datagrams that may not be fragmented.
TEST(TunOffloadTest, UdpDatagramsJoinOnlyWithTheSameFragmentationAndNumbering) {
  constexpr uint8_t kDf = 0x40, kReserved = 0x80;
  const auto withIp = [](uint8_t flags, uint16_t id) {
    Bytes p = makePacket(true, false, 1000);
    p[4] = static_cast<uint8_t>(id >> 8), p[5] = static_cast<uint8_t>(id);
    p[6] = flags;
    setIpv4HeaderChecksum(p);
    return p;
  };
  Bytes badHeaderSum = withIp(kDf, 8);
  badHeaderSum[10] ^= 1;
  struct Case {
    const char *what;
    std::vector<Bytes> in;
    size_t frames;
  };
  const Case cases[] = {
      {"DF, any numbers", {withIp(kDf, 7), withIp(kDf, 7), withIp(kDf, 300)}, 1},
      {"DF, then not", {withIp(kDf, 7), withIp(0, 8)}, 2},
      {"no DF, numbered in turn", {withIp(0, 7), withIp(0, 8), withIp(0, 9)}, 1},
      {"no DF, a number skipped", {withIp(0, 7), withIp(0, 9)}, 2},
      {"the reserved flag", {withIp(kDf, 7), withIp(kDf | kReserved, 8), withIp(kDf, 9)}, 3},
      {"bad IPv4 header checksum", {withIp(kDf, 7), badHeaderSum, withIp(kDf, 9)}, 3},
  };
  for (const auto &k : cases) {
    Frames f;
    TrainCoalescer co(f, true);
    Offer offer{co, {}};
    for (const auto &p : k.in) offer(p);
    co.flush();
    EXPECT_EQ(f.out.size(), k.frames) << k.what;
  }
  // Cut again, a train of datagrams without DF gives back the very datagrams that went in.
  Frames f;
  TrainCoalescer co(f, true);
  Offer offer{co, {}};
  const std::vector<Bytes> in = {withIp(0, 0xfffe), withIp(0, 0xffff), withIp(0, 0)};
  for (const auto &p : in) offer(p);
  co.flush();
  ASSERT_EQ(f.out.size(), 1u);
  Collect segs;
  ASSERT_EQ(segmentPacket(f.out[0].first, f.out[0].second.data(), f.out[0].second.size(), segs), 3);
  EXPECT_EQ(segs.out, in);
}

// A UDP checksum that comes out as zero goes on the wire as all ones (zero means "none", which
// an IPv6 receiver drops), and a datagram carrying it that way still joins a train.
TEST(TunOffloadTest, UdpChecksumThatSumsToZeroIsSentAsAllOnes) {
  for (bool ipv4 : {true, false}) {
    Bytes train = makePacket(ipv4, false, 2 * 1000);
    const uint32_t hdr = ipLen(train) + 8;
    // Two payload bytes of the second segment chosen so that its checksum sums to zero.
    Collect segs;
    VnetHeader h;
    h.gsoType = kGsoUdpL4;
    h.gsoSize = 1000;
    bool found = false;
    for (uint32_t v = 0; v <= 0xffff && !found; ++v) {
      train[hdr + 1000] = static_cast<uint8_t>(v >> 8), train[hdr + 1001] = static_cast<uint8_t>(v);
      segs.out.clear();
      ASSERT_EQ(segmentPacket(h, train.data(), train.size(), segs), 2);
      found = l4Sum(segs.out[1], true) == 0xffff;
    }
    ASSERT_TRUE(found) << ipv4;
    const Bytes &second = segs.out[1];
    EXPECT_EQ(second[ipLen(second) + 6], 0xff) << ipv4;
    EXPECT_EQ(second[ipLen(second) + 7], 0xff) << ipv4;
    EXPECT_TRUE(l4ChecksumValid(second)) << ipv4;
    // Back through the coalescer: both join one train again.
    Frames f;
    TrainCoalescer co(f, true);
    Offer offer{co, {}};
    for (const auto &s : segs.out) offer(s);
    co.flush();
    EXPECT_EQ(f.out.size(), 1u) << ipv4;
    EXPECT_EQ(co.joined(), 2u) << ipv4;
  }
}

// SYNs through the tunnel get an MSS whose segments fit the path; the checksum stays valid
// wherever the option sits, and nothing but a SYN's MSS option ever changes.
TEST(TunOffloadTest, MssOfASynIsClampedAndEverythingElsePasses) {
  const uint8_t mssFirst[12] = {2, 4, 0x05, 0xb4, 1, 1, 4, 2, 1, 3, 3, 7};  // MSS 1460 at an even offset
  const uint8_t mssOdd[12] = {1, 2, 4, 0x05, 0xa0, 4, 2, 1, 3, 3, 7, 0};     // MSS 1440 behind a NOP
  const uint8_t mssSmall[12] = {2, 4, 0x03, 0xe8, 1, 1, 4, 2, 1, 3, 3, 7};  // MSS 1000
  const uint8_t noMss[12] = {1, 1, 8, 10, 0, 0, 0, 7, 0, 0, 0, 9};           // timestamps only
  const uint8_t badLen[12] = {1, 3, 0, 2, 4, 0x05, 0xb4, 0, 0, 0, 0, 0};     // an option of length 0 first
  const uint8_t pastEnd[12] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 4};          // MSS cut off by the header's end
  struct Case {
    const char *name;
    bool ipv4, tcp;
    uint8_t flags;
    const uint8_t *options;
    bool fragment;
    int want;  // the MSS after the call; 0: the packet is left as it was
  } cases[] = {
      {"v4 SYN, MSS first", true, true, 0x02, mssFirst, false, 1139},
      {"v4 SYN-ACK, MSS at an odd offset", true, true, 0x12, mssOdd, false, 1139},
      {"v6 SYN", false, true, 0x02, mssFirst, false, 1139},
      {"v4 SYN whose MSS already fits", true, true, 0x02, mssSmall, false, 0},
      {"v4 ACK with MSS bytes", true, true, 0x10, mssFirst, false, 0},
      {"v4 SYN without MSS", true, true, 0x02, noMss, false, 0},
      {"v4 SYN with an option of length 0", true, true, 0x02, badLen, false, 0},
      {"v4 SYN whose MSS runs past the header", true, true, 0x02, pastEnd, false, 0},
      {"v4 SYN in a fragment", true, true, 0x02, mssFirst, true, 0},
      {"v4 UDP", true, false, 0x02, nullptr, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes p = makePacket(c.ipv4, c.tcp, 0, c.flags);
    const uint32_t ip = ipLen(p);
    if (c.tcp) std::memcpy(&p[ip + 20], c.options, 12);
    if (c.fragment) {
      p[6] = 0x20;  // more fragments
      setIpv4HeaderChecksum(p);
    }
    if (c.tcp) {
      const uint16_t sum = transportChecksum(p.data(), p.size());
      std::memcpy(&p[ip + 16], &sum, 2);
    }
    const Bytes before = p;
    EXPECT_EQ(clampTcpMss(p.data(), p.size(), 1139), c.want != 0);
    if (c.want == 0) {
      EXPECT_EQ(p, before);
      continue;
    }
    const size_t at = ip + 20 + (c.options == mssOdd ? 3 : 2);
    EXPECT_EQ(be16(&p[at]), c.want);
    EXPECT_TRUE(l4ChecksumValid(p));
    p[at] = before[at], p[at + 1] = before[at + 1];
    std::memcpy(&p[ip + 16], &before[ip + 16], 2);
    EXPECT_EQ(p, before);  // nothing else moved
  }
}
