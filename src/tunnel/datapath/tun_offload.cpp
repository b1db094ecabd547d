#include "tunnel/datapath/tun_offload.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstring>

namespace kova::tunnel::datapath {

namespace {

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t *p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }
void putBe16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void putBe32(uint8_t *p, uint32_t v) {
  putBe16(p, static_cast<uint16_t>(v >> 16));
  putBe16(p + 2, static_cast<uint16_t>(v));
}

// What segmentation needs to know of the packet; false when it cannot be read.
struct Layout {
  bool v4 = false;
  uint32_t ipLen = 0;     // IP header
  uint32_t total = 0;     // IP packet without trailing bytes
  uint8_t proto = 0;
  uint32_t l4Len = 0;     // TCP header (with options) or UDP header
};

bool readLayout(const uint8_t *p, size_t len, Layout &l) {
  if (len < 20) return false;
  if ((p[0] >> 4) == 4) {
    l.v4 = true;
    l.ipLen = (p[0] & 0x0f) * 4u;
    l.total = be16(p + 2);
    l.proto = p[9];
    if (l.ipLen < 20 || l.total < l.ipLen || l.total > len) return false;
  } else if ((p[0] >> 4) == 6) {
    if (len < 40) return false;
    l.ipLen = 40;
    l.total = 40u + be16(p + 4);
    l.proto = p[6];  // extension headers are not offloaded to us
    if (l.total > len) return false;
  } else {
    return false;
  }
  if (l.proto == 6) {
    if (l.total < l.ipLen + 20) return false;
    l.l4Len = (p[l.ipLen + 12] >> 4) * 4u;
    if (l.l4Len < 20 || l.ipLen + l.l4Len > l.total) return false;
  } else if (l.proto == 17) {
    if (l.total < l.ipLen + 8) return false;
    l.l4Len = 8;
  } else {
    return false;
  }
  return true;
}

// The transport checksum of a packet whose layout is known; the checksum field counts as zero.
uint16_t l4Checksum(const uint8_t *p, const Layout &l) {
  const uint8_t *l4 = p + l.ipLen;
  const uint32_t l4Total = l.total - l.ipLen;
  const uint32_t field = l.proto == 6 ? 16 : 6;
  uint64_t acc = l.v4 ? addChecksumWords(p + 12, 8, 0) : addChecksumWords(p + 8, 32, 0);
  uint8_t tail[8] = {0, 0, 0, 0, 0, 0, 0, l.proto};
  putBe32(tail, l4Total);
  acc = addChecksumWords(tail, 8, acc);  // length and protocol, as IPv4 and IPv6 both sum them
  acc = addChecksumWords(l4, field, acc);
  acc = addChecksumWords(l4 + field + 2, l4Total - field - 2, acc);
  uint16_t c = foldChecksum(acc);
  if (c == 0 && l.proto == 17) c = 0xffff;  // zero means "no checksum" for UDP
  return c;
}

void setIpLength(uint8_t *p, const Layout &l, uint32_t total) {
  if (l.v4) putBe16(p + 2, static_cast<uint16_t>(total));
  else putBe16(p + 4, static_cast<uint16_t>(total - 40));
}

void finishIpv4Header(uint8_t *p, const Layout &l) {
  p[10] = p[11] = 0;
  const uint16_t c = foldChecksum(addChecksumWords(p, l.ipLen, 0));
  std::memcpy(p + 10, &c, 2);
}

#if defined(__x86_64__)
// Sums the 32-bit words of n bytes (a multiple of 64) into 64-bit lanes, eight at a time: no
// carries to wrap, as a lane cannot overflow within any packet (2^32 words would be needed).
// 2^32 is 1 modulo 0xffff as well, so the sum is congruent to that of the 16-bit words.
__attribute__((target("avx2"))) uint64_t sumWordsAvx2(const uint8_t *data, size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i even = zero, odd = zero;
  for (size_t i = 0; i < n; i += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(data + i + 32));
    even = _mm256_add_epi64(even, _mm256_add_epi64(_mm256_unpacklo_epi32(a, zero), _mm256_unpacklo_epi32(b, zero)));
    odd = _mm256_add_epi64(odd, _mm256_add_epi64(_mm256_unpackhi_epi32(a, zero), _mm256_unpackhi_epi32(b, zero)));
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), _mm256_add_epi64(even, odd));
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}
bool hasAvx2() {
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return has;
}
#endif

} // namespace

uint64_t addChecksumWords(const uint8_t *data, size_t len, uint64_t acc) {
  // 64 bits at a time with the carry wrapped round: the same one's-complement sum as 16-bit
  // words, since 2^16 is 1 modulo 0xffff.
  auto add = [](uint64_t a, uint64_t b) {
    const uint64_t r = a + b;
    return r + (r < b ? 1 : 0);
  };
  size_t i = 0;
#if defined(__x86_64__)
  if (len >= 64 && hasAvx2()) {
    i = len & ~size_t{63};
    acc = add(acc, sumWordsAvx2(data, i));
  }
#endif
  for (; i + 32 <= len; i += 32) {
    uint64_t w[4];
    std::memcpy(w, data + i, 32);
    acc = add(add(acc, w[0]), w[1]);
    acc = add(add(acc, w[2]), w[3]);
  }
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, 8);
    acc = add(acc, w);
  }
  for (; i + 1 < len; i += 2) {
    uint16_t w;
    std::memcpy(&w, data + i, 2);
    acc = add(acc, w);
  }
  if (len & 1) {
    uint16_t w = 0;
    std::memcpy(&w, data + len - 1, 1);
    acc = add(acc, w);
  }
  return acc;
}

uint16_t foldChecksum(uint64_t acc) {
  acc = (acc & 0xffffffffu) + (acc >> 32);
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(~acc);
}

VnetHeader readVnetHeader(const uint8_t *p) {
  VnetHeader h;
  h.flags = p[0];
  h.gsoType = p[1];
  std::memcpy(&h.hdrLen, p + 2, 2);
  std::memcpy(&h.gsoSize, p + 4, 2);
  std::memcpy(&h.csumStart, p + 6, 2);
  std::memcpy(&h.csumOffset, p + 8, 2);
  return h;
}

void writeVnetHeader(const VnetHeader &h, uint8_t *p) {
  p[0] = h.flags;
  p[1] = h.gsoType;
  std::memcpy(p + 2, &h.hdrLen, 2);
  std::memcpy(p + 4, &h.gsoSize, 2);
  std::memcpy(p + 6, &h.csumStart, 2);
  std::memcpy(p + 8, &h.csumOffset, 2);
}

uint16_t transportChecksum(const uint8_t *pkt, size_t len) {
  Layout l;
  if (pkt == nullptr || !readLayout(pkt, len, l)) return 0;
  return l4Checksum(pkt, l);
}

bool clampTcpMss(uint8_t *pkt, size_t len, uint16_t mss) {
  Layout l;
  if (pkt == nullptr || mss == 0 || !readLayout(pkt, len, l) || l.proto != 6) return false;
  if (l.v4 && ((pkt[6] & 0x3f) | pkt[7]) != 0) return false;  // a fragment
  uint8_t *tcp = pkt + l.ipLen;
  if ((tcp[13] & 0x02) == 0) return false;  // not a SYN
  for (uint32_t o = 20; o < l.l4Len;) {
    const uint8_t kind = tcp[o];
    if (kind == 0) break;  // end of options
    if (kind == 1) {       // no-operation
      ++o;
      continue;
    }
    if (o + 1 >= l.l4Len || tcp[o + 1] < 2 || o + tcp[o + 1] > l.l4Len) return false;
    if (kind == 2 && tcp[o + 1] == 4) {
      if (be16(tcp + o + 2) <= mss) return false;
      putBe16(tcp + o + 2, mss);
      const uint16_t c = l4Checksum(pkt, l);
      std::memcpy(tcp + 16, &c, 2);
      return true;
    }
    o += tcp[o + 1];
  }
  return false;
}

namespace {

// What segmentPacket checks before it emits anything: 0 for a packet that goes as it is, else
// the number of segments (l filled); -1 when malformed.
int64_t segmentPlan(const VnetHeader &h, const uint8_t *pkt, size_t len, Layout &l) {
  if (pkt == nullptr || len == 0) return -1;
  const uint8_t type = h.gsoType & static_cast<uint8_t>(~kGsoEcn);
  if (type == kGsoNone) {
    const bool needsCsum = (h.flags & kVnetNeedsCsum) != 0;
    if (needsCsum && (h.csumStart >= len || size_t{h.csumStart} + h.csumOffset + 2 > len)) return -1;
    return 0;
  }
  if (!readLayout(pkt, len, l) || h.gsoSize == 0) return -1;
  const bool tcp = type == kGsoTcpV4 || type == kGsoTcpV6;
  if (!tcp && type != kGsoUdpL4) return -1;
  if (tcp != (l.proto == 6) || (type == kGsoTcpV4 && !l.v4) || (type == kGsoTcpV6 && l.v4)) return -1;
  if (l.v4 && ((pkt[6] & 0x3f) | pkt[7]) != 0) return -1;  // a fragment is never a segment train
  const uint32_t payload = l.total - l.ipLen - l.l4Len;
  return payload == 0 ? 1 : (payload + h.gsoSize - 1) / h.gsoSize;
}

} // namespace

int segmentCount(const VnetHeader &h, const uint8_t *pkt, size_t len) {
  Layout l;
  const int64_t n = segmentPlan(h, pkt, len, l);
  return n < 0 ? -1 : n == 0 ? 1 : static_cast<int>(n);
}

int segmentPacket(const VnetHeader &h, const uint8_t *pkt, size_t len, SegmentSink &sink, int firstSegment) {
  Layout l;
  const int64_t plan = segmentPlan(h, pkt, len, l);
  if (plan < 0) return -1;
  if (firstSegment < 0 || firstSegment >= (plan == 0 ? 1 : plan)) return 0;
  const uint8_t type = h.gsoType & static_cast<uint8_t>(~kGsoEcn);
  if (plan == 0) {
    const bool needsCsum = (h.flags & kVnetNeedsCsum) != 0;
    uint8_t *out = sink.room(len);
    if (out == nullptr) return 0;
    std::memcpy(out, pkt, len);
    if (needsCsum) {
      // The field holds the pseudo-header's sum; the rest of the packet completes it.
      uint8_t *field = out + h.csumStart + h.csumOffset;
      uint16_t c = foldChecksum(addChecksumWords(out + h.csumStart, len - h.csumStart, 0));
      if (c == 0 && h.csumOffset == 6) c = 0xffff;  // a UDP checksum field
      std::memcpy(field, &c, 2);
    }
    sink.done(out, len);
    return 1;
  }
  const bool tcp = type == kGsoTcpV4 || type == kGsoTcpV6;
  const uint32_t hdr = l.ipLen + l.l4Len;
  const uint32_t payload = l.total - hdr;
  const uint32_t segs = static_cast<uint32_t>(plan);
  const uint16_t id0 = l.v4 ? be16(pkt + 4) : 0;
  const uint32_t seq0 = tcp ? be32(pkt + l.ipLen + 4) : 0;
  const uint8_t flags0 = tcp ? pkt[l.ipLen + 13] : 0;
  int emitted = 0;
  for (uint32_t i = static_cast<uint32_t>(firstSegment); i < segs; ++i) {
    const uint32_t off = i * h.gsoSize;
    const uint32_t chunk = payload - off < h.gsoSize ? payload - off : h.gsoSize;
    const uint32_t segLen = hdr + chunk;
    uint8_t *out = sink.room(segLen);
    if (out == nullptr) break;
    std::memcpy(out, pkt, hdr);
    std::memcpy(out + hdr, pkt + hdr + off, chunk);
    Layout s = l;
    s.total = segLen;
    setIpLength(out, l, segLen);
    if (l.v4) {
      putBe16(out + 4, static_cast<uint16_t>(id0 + i));
      finishIpv4Header(out, l);
    }
    uint8_t *l4 = out + l.ipLen;
    if (tcp) {
      putBe32(l4 + 4, seq0 + off);
      uint8_t f = flags0;
      if (i > 0) f &= static_cast<uint8_t>(~0x80);           // CWR on the first segment only
      if (i + 1 < segs) f &= static_cast<uint8_t>(~0x09);    // FIN and PSH on the last only
      l4[13] = f;
      const uint16_t c = l4Checksum(out, s);
      std::memcpy(l4 + 16, &c, 2);
    } else {
      putBe16(l4 + 4, static_cast<uint16_t>(8 + chunk));
      const uint16_t c = l4Checksum(out, s);
      std::memcpy(l4 + 6, &c, 2);
    }
    sink.done(out, segLen);
    ++emitted;
  }
  return emitted;
}

namespace {

enum : uint8_t { kTcpPsh = 0x08, kTcpAck = 0x10 };

// An IPv4 header a train may carry: no options, not a fragment, no flag but DF, and a checksum
// that holds (a train gets a new header, so a packet the kernel would drop for its header must
// not join one).
bool plainIpv4(const uint8_t *p, const Layout &l) {
  return l.ipLen == 20 && (p[6] & 0xbf) == 0 && p[7] == 0 && foldChecksum(addChecksumWords(p, 20, 0)) == 0;
}

// A TCP segment that may travel in a train: plain IPv4 with DF or IPv6 without extension
// headers, ACK with at most PSH besides, payload present, checksum valid.
bool trainable(const uint8_t *p, size_t len, Layout &l) {
  if (!readLayout(p, len, l) || l.proto != 6 || l.total != len) return false;
  if (l.v4 && (!plainIpv4(p, l) || (p[6] & 0x40) == 0)) return false;
  const uint8_t *t = p + l.ipLen;
  if ((t[13] & static_cast<uint8_t>(~kTcpPsh)) != kTcpAck) return false;
  if (l.total == l.ipLen + l.l4Len) return false;  // a bare ACK
  uint16_t stored;
  std::memcpy(&stored, t + 16, 2);
  return stored == l4Checksum(p, l);
}

// A UDP datagram that may travel in a train: plain IPv4 or IPv6 without extension headers,
// payload present, checksum valid or absent (IPv4).
bool udpTrainable(const uint8_t *p, size_t len, Layout &l) {
  if (!readLayout(p, len, l) || l.proto != 17 || l.total != len || l.total == l.ipLen + 8) return false;
  if (l.v4 && !plainIpv4(p, l)) return false;
  const uint8_t *u = p + l.ipLen;
  if (be16(u + 4) != l.total - l.ipLen) return false;
  uint16_t stored;
  std::memcpy(&stored, u + 6, 2);
  return (stored == 0 && l.v4) || stored == l4Checksum(p, l);
}

// Same addresses and (IPv4) TOS, TTL and DF, or (IPv6) class, flow label and hop limit.
bool sameIpHeader(const uint8_t *a, const uint8_t *b, bool v4) {
  if (v4) return a[1] == b[1] && a[8] == b[8] && ((a[6] ^ b[6]) & 0x40) == 0 && std::memcmp(a + 12, b + 12, 8) == 0;
  return std::memcmp(a, b, 4) == 0 && a[7] == b[7] && std::memcmp(a + 8, b + 8, 32) == 0;
}

// An IPv4 datagram that a router may still fragment (DF clear) keeps its identification, which
// fragments are put together by: cut again, the train numbers its segments from the first's,
// so only the next number may join.
bool keepsIdentification(const uint8_t *pkt, const uint8_t *train, bool v4, int count) {
  return !v4 || (pkt[6] & 0x40) != 0 || be16(pkt + 4) == static_cast<uint16_t>(be16(train + 4) + count);
}

} // namespace

void TrainCoalescer::add(uint8_t *pkt, size_t len) {
  Layout l;
  uint8_t *train = head_ + kVnetHdrLen;  // the train's first packet, headers only
  if (udpTrains_ && udpTrainable(pkt, len, l)) {
    const uint32_t payload = l.total - l.ipLen - 8;
    const bool joins = count_ > 0 && udp_ && !closed_ && l.v4 == v4_ && count_ < kMaxSegments &&
                       payload <= gso_ && len_ + payload <= kMaxTrain && sameIpHeader(pkt, train, l.v4) &&
                       std::memcmp(pkt + l.ipLen, train + ipLen_, 4) == 0 && keepsIdentification(pkt, train, l.v4, count_);
    if (!joins) {
      startTrain(pkt, len, true, l.v4, l.ipLen, l.l4Len, payload);
      return;
    }
    pieces_[++count_] = {pkt + l.ipLen + 8, payload};
    len_ += payload;
    if (payload < gso_) closed_ = true;
    return;
  }
  if (!trainable(pkt, len, l)) {
    flush();
    std::memset(pkt - kVnetHdrLen, 0, kVnetHdrLen);
    const iovec whole{pkt - kVnetHdrLen, len + kVnetHdrLen};
    out_.write(&whole, 1);
    return;
  }
  const uint8_t *t = pkt + l.ipLen;
  const uint32_t payload = l.total - l.ipLen - l.l4Len;
  const uint32_t seq = be32(t + 4);
  bool joins = count_ > 0 && !udp_ && !closed_ && l.v4 == v4_ && l.ipLen == ipLen_ && l.l4Len == tcpLen_ &&
               count_ < kMaxSegments && seq == nextSeq_ && payload <= gso_ && len_ + payload <= kMaxTrain;
  if (joins) {
    // Cut again, every segment takes its header from the first but for the sequence number,
    // PSH and the checksum: all else must be the same.
    joins = sameIpHeader(pkt, train, l.v4);
    const uint8_t *tt = train + ipLen_;
    joins = joins && std::memcmp(t, tt, 4) == 0 &&        // ports
            std::memcmp(t + 8, tt + 8, 5) == 0 &&          // acknowledgement, header length, reserved bits
            std::memcmp(t + 14, tt + 14, 2) == 0 &&        // window
            std::memcmp(t + 18, tt + 18, 2) == 0 &&        // urgent pointer
            std::memcmp(t + 20, tt + 20, tcpLen_ - 20) == 0;  // options
  }
  if (!joins) {
    startTrain(pkt, len, false, l.v4, l.ipLen, l.l4Len, payload);
    nextSeq_ = seq + payload;
    closed_ = (t[13] & kTcpPsh) != 0;
    return;
  }
  pieces_[++count_] = {pkt + l.ipLen + l.l4Len, payload};
  len_ += payload;
  nextSeq_ = seq + payload;
  if (t[13] & kTcpPsh) {
    train[ipLen_ + 13] |= kTcpPsh;
    closed_ = true;
  }
  if (payload < gso_) closed_ = true;
}

void TrainCoalescer::startTrain(const uint8_t *pkt, size_t len, bool udp, bool v4, uint32_t ipLen, uint32_t l4Len,
                                uint32_t payload) {
  flush();
  const size_t headers = ipLen + l4Len;
  std::memcpy(head_ + kVnetHdrLen, pkt, headers);
  pieces_[0] = {head_, kVnetHdrLen + headers};
  pieces_[1] = {const_cast<uint8_t *>(pkt) + headers, len - headers};
  len_ = len;
  count_ = 1;
  udp_ = udp;
  v4_ = v4;
  ipLen_ = ipLen;
  tcpLen_ = l4Len;
  gso_ = payload;
  closed_ = false;
}

void TrainCoalescer::flush() {
  if (count_ == 0) return;
  uint8_t *train = head_ + kVnetHdrLen;
  VnetHeader h;
  if (count_ > 1) {
    joined_ += static_cast<uint64_t>(count_);
    Layout l;
    l.v4 = v4_;
    l.ipLen = ipLen_;
    l.total = static_cast<uint32_t>(len_);
    l.proto = udp_ ? 17 : 6;
    l.l4Len = tcpLen_;
    setIpLength(train, l, l.total);
    if (v4_) finishIpv4Header(train, l);
    if (udp_) putBe16(train + ipLen_ + 4, static_cast<uint16_t>(l.total - ipLen_));
    // The checksum field carries the pseudo-header's sum; the kernel completes it per segment.
    uint64_t acc = v4_ ? addChecksumWords(train + 12, 8, 0) : addChecksumWords(train + 8, 32, 0);
    uint8_t tail[8] = {0, 0, 0, 0, 0, 0, 0, l.proto};
    putBe32(tail, l.total - ipLen_);
    acc = addChecksumWords(tail, 8, acc);
    const uint16_t partial = static_cast<uint16_t>(~foldChecksum(acc));
    const uint16_t field = udp_ ? 6 : 16;
    std::memcpy(train + ipLen_ + field, &partial, 2);
    h.flags = kVnetNeedsCsum;
    h.gsoType = udp_ ? kGsoUdpL4 : v4_ ? kGsoTcpV4 : kGsoTcpV6;
    h.hdrLen = static_cast<uint16_t>(ipLen_ + tcpLen_);
    h.gsoSize = static_cast<uint16_t>(gso_);
    h.csumStart = static_cast<uint16_t>(ipLen_);
    h.csumOffset = field;
  }
  writeVnetHeader(h, head_);
  out_.write(pieces_, count_ + 1);
  count_ = 0;
  len_ = 0;
}

} // namespace kova::tunnel::datapath
