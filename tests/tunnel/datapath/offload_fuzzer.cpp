// Arbitrary inner packets (what a gateway's ESP carries to the device) through the train
// coalescer, and arbitrary offloaded frames (what the device hands us) through segmentation.
// The coalescer's frames, cut again as the kernel cuts them, must give back every packet that
// went in, in order; segmentation never writes past the room it was given, and cuts a train
// into whole packets (lengths, checksums) that carry its payload in order.
//
// Input: one byte of options (bit 0: UDP trains), then records of a control byte and a 16-bit
// length followed by that many bytes. Control bits: 0x01 set the IP lengths, 0x02 complete the
// IPv4 header checksum, 0x04 complete the transport checksum, 0x08 continue the previous packet
// (its headers, the TCP sequence moved on by its payload, these bytes as the payload), 0x10 the
// bytes are an offloaded frame (virtio-net header first) for segmentation instead.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "tunnel/datapath/packet_reference.h"
#include "tunnel/datapath/tun_offload.h"

using namespace kova::tunnel::datapath;
using namespace kova::test::packet;

namespace {

// Says which property broke, and where, before the fuzzer takes the crash.
[[noreturn]] void fail(const char *what, size_t index = 0) {
  std::fprintf(stderr, "offload_fuzzer: %s (packet %zu)\n", what, index);
  std::abort();
}

void putBe16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void fixUp(Bytes &p, uint8_t ctl) {
  if (!v4(p) && !v6(p)) return;
  const uint32_t ip = ipLen(p);
  if (ip > p.size()) return;
  if (ctl & 0x01) {
    if (v4(p)) putBe16(&p[2], static_cast<uint32_t>(p.size()));
    else putBe16(&p[4], static_cast<uint32_t>(p.size() - 40));
    if (proto(p) == 17 && ip + 8 <= p.size()) putBe16(&p[ip + 4], static_cast<uint32_t>(p.size() - ip));
  }
  if (ctl & 0x02) setIpv4HeaderChecksum(p);
  if (ctl & 0x04) {
    const uint32_t field = proto(p) == 6 ? 16 : proto(p) == 17 ? 6 : 0;
    if (field == 0 || ip + field + 2 > p.size()) return;
    const uint16_t c = transportChecksum(p.data(), p.size());
    if (c != 0 || proto(p) == 6) std::memcpy(&p[ip + field], &c, 2);
  }
}

// The previous packet's headers, its TCP sequence moved on by its payload, `payload` behind them.
Bytes continueFrom(const Bytes &prev, const uint8_t *payload, size_t n) {
  if (!v4(prev) && !v6(prev)) return Bytes(payload, payload + n);
  const uint32_t ip = ipLen(prev);
  uint32_t l4 = 8;
  if (proto(prev) == 6 && ip + 20 <= prev.size()) l4 = (prev[ip + 12] >> 4) * 4u;
  const size_t hdr = std::min<size_t>(ip + l4, prev.size());
  Bytes p(prev.begin(), prev.begin() + static_cast<std::ptrdiff_t>(hdr));
  if (proto(prev) == 6 && ip + 8 <= hdr) {
    const uint32_t next = be32(&p[ip + 4]) + static_cast<uint32_t>(prev.size() - hdr);
    for (int i = 0; i < 4; ++i) p[ip + 4 + i] = static_cast<uint8_t>(next >> (24 - 8 * i));
  }
  p.insert(p.end(), payload, payload + n);
  return p;
}

struct Frames : TunWriter {
  std::vector<std::pair<VnetHeader, Bytes>> out;
  void write(const iovec *pieces, int count) override {
    Bytes f;
    for (int i = 0; i < count; ++i) {
      const auto *b = static_cast<const uint8_t *>(pieces[i].iov_base);
      f.insert(f.end(), b, b + pieces[i].iov_len);
    }
    const size_t n = f.size();
    if (n < kVnetHdrLen || n > kVnetHdrLen + 65535) fail("a frame of impossible length", n);
    out.emplace_back(readVnetHeader(f.data()), Bytes(f.begin() + kVnetHdrLen, f.end()));
  }
};

// Hands out buffers of the size asked for, up to a count, and checks nothing longer comes back.
struct Segments : SegmentSink {
  std::vector<Bytes> out;
  size_t limit = 1u << 20;
  size_t asked = 0;
  Bytes room_;
  uint8_t *room(size_t len) override {
    if (out.size() >= limit) return nullptr;
    asked = len;
    room_.assign(len, 0);
    return room_.data();
  }
  void done(uint8_t *p, size_t n) override {
    if (p != room_.data() || n > asked) fail("a segment longer than its room", n);
    out.emplace_back(p, p + n);
  }
};

// The packet as the kernel has it after cutting the coalescer's frame: equal to what went in but
// for what a train carries once for all its segments (a DF datagram's IPv4 identification and
// so its header checksum, an IPv4 UDP datagram's absent checksum filled in).
bool sameAfterJoin(const Bytes &in, const Bytes &out) {
  if (in.size() != out.size()) return false;
  if (in == out) return true;
  if (!v4(in) || !ipv4HeaderValid(in)) return false;  // only a valid packet may have joined
  Bytes a = in, b = out;
  if (in[6] & 0x40) a[4] = a[5] = a[10] = a[11] = b[4] = b[5] = b[10] = b[11] = 0;
  const uint32_t ip = ipLen(in);
  if (proto(in) == 17 && ip + 8 <= in.size() && in[ip + 6] == 0 && in[ip + 7] == 0) b[ip + 6] = b[ip + 7] = 0;
  return a == b;
}

void checkCoalescer(const std::vector<Bytes> &offered, bool udpTrains) {
  Frames frames;
  auto co = std::make_unique<TrainCoalescer>(frames, udpTrains);
  std::deque<Bytes> held;  // a train refers to its packets' payloads until it is written
  for (const Bytes &p : offered) {
    Bytes &b = held.emplace_back(kVnetHdrLen, 0xee);
    b.insert(b.end(), p.begin(), p.end());
    co->add(b.data() + kVnetHdrLen, p.size());
  }
  co->flush();
  std::vector<Bytes> back;
  for (const auto &[h, pkt] : frames.out) {
    if (h.gsoType == kGsoNone) {
      if (h.flags != 0) fail("a lone packet with header flags", back.size());
      back.push_back(pkt);
      continue;
    }
    Segments s;
    if (segmentPacket(h, pkt.data(), pkt.size(), s) != segmentCount(h, pkt.data(), pkt.size()))
      fail("a train that does not cut into its own count", back.size());
    for (Bytes &seg : s.out) back.push_back(std::move(seg));
  }
  if (back.size() != offered.size()) fail("packets lost or added", back.size());
  for (size_t i = 0; i < back.size(); ++i)
    if (!sameAfterJoin(offered[i], back[i])) fail("a packet changed on its way through a train", i);
}

void checkSegmentation(const uint8_t *data, size_t n, size_t limit) {
  if (n < kVnetHdrLen) return;
  const VnetHeader h = readVnetHeader(data);
  const uint8_t *pkt = data + kVnetHdrLen;
  const size_t len = n - kVnetHdrLen;
  Segments s;
  s.limit = limit;
  const int count = segmentCount(h, pkt, len);
  const int emitted = segmentPacket(h, pkt, len, s);
  if (count < 0 ? emitted != -1 : emitted != std::min<int>(count, static_cast<int>(limit)))
    fail("segments emitted other than counted", static_cast<size_t>(emitted));
  // The rest, after a sink that ran out of room, continues where it stopped.
  Segments all;
  if (count > 0 && emitted < count) {
    if (segmentPacket(h, pkt, len, all, emitted) != count - emitted) fail("the rest of a cut train went astray");
    all.out.insert(all.out.begin(), s.out.begin(), s.out.end());
  } else {
    all.out = std::move(s.out);
  }
  if (count <= 0 || (h.gsoType & ~kGsoEcn) == kGsoNone) return;
  // A train's segments: each a whole packet with its own lengths and valid checksums, their
  // payloads the train's in order.
  const Bytes frame(pkt, pkt + len);
  const uint32_t ip = ipLen(frame);
  const uint32_t total = ipTotal(frame);
  const uint32_t hdr = ip + (proto(frame) == 6 ? (pkt[ip + 12] >> 4) * 4u : 8u);
  Bytes payload;
  for (const Bytes &seg : all.out) {
    if (seg.size() < hdr) fail("a segment shorter than its headers");
    if (ipTotal(seg) != seg.size() || (v4(seg) && !ipv4HeaderValid(seg))) fail("a segment with a wrong IP header");
    if (!l4ChecksumValid(seg)) fail("a segment with a wrong transport checksum");
    payload.insert(payload.end(), seg.begin() + hdr, seg.end());
  }
  if (payload != Bytes(pkt + hdr, pkt + total)) fail("segments that do not carry the train's payload");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const bool udpTrains = (data[0] & 1) != 0;
  std::vector<Bytes> offered;
  size_t at = 1;
  while (at + 3 <= size && offered.size() < 256) {
    const uint8_t ctl = data[at];
    const size_t len = std::min<size_t>(be16(data + at + 1), size - at - 3);
    const uint8_t *bytes = data + at + 3;
    at += 3 + len;
    if (ctl & 0x10) {
      checkSegmentation(bytes, len, ctl >> 5);
      continue;
    }
    Bytes p = (ctl & 0x08) && !offered.empty() ? continueFrom(offered.back(), bytes, len) : Bytes(bytes, bytes + len);
    if (p.size() > 65535) p.resize(65535);
    fixUp(p, ctl);
    offered.push_back(std::move(p));
  }
  checkCoalescer(offered, udpTrains);
  return 0;
}
