// Packets read from a TUN device whose offloads are on: the virtio-net header in front says
// whether the transport checksum is still to be completed and whether the packet is a train of
// TCP or UDP segments (TSO/USO) that we cut into wire-sized packets ourselves before sealing.
// Plain functions over caller buffers; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/uio.h>

namespace kova::tunnel::datapath {

inline constexpr size_t kVnetHdrLen = 10;

enum : uint8_t { kVnetNeedsCsum = 1 };
enum : uint8_t { kGsoNone = 0, kGsoTcpV4 = 1, kGsoTcpV6 = 4, kGsoUdpL4 = 5, kGsoEcn = 0x80 };

// struct virtio_net_hdr in the host's byte order (the TUN default).
struct VnetHeader {
  uint8_t flags = 0;
  uint8_t gsoType = kGsoNone;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;
};
VnetHeader readVnetHeader(const uint8_t *p);
void writeVnetHeader(const VnetHeader &h, uint8_t *p);

// Where the segments go: room() gives a buffer for a packet of up to `len` bytes (null: no
// room, the rest is dropped), done() hands the finished packet back.
class SegmentSink {
public:
  virtual ~SegmentSink() = default;
  virtual uint8_t *room(size_t len) = 0;
  virtual void done(uint8_t *packet, size_t len) = 0;
};

// Emits the packet as complete IP packets: one when it is not a segment train (its checksum
// completed when the header asks for it), else one per segment with its own IP length, IPv4
// identification and header checksum, TCP sequence number and flags, and transport checksum.
// Segments before `firstSegment` are skipped (they went in an earlier call, whose sink ran out
// of room). Returns the number of packets emitted, or -1 for a malformed packet (nothing emitted).
int segmentPacket(const VnetHeader &h, const uint8_t *pkt, size_t len, SegmentSink &sink, int firstSegment = 0);
// How many packets segmentPacket emits for this packet given room for all; -1 when malformed.
int segmentCount(const VnetHeader &h, const uint8_t *pkt, size_t len);

// Where finished packets go, each one frame in pieces (as writev takes them): the first piece
// starts with a virtio-net header of kVnetHdrLen bytes, the packet follows.
class TunWriter {
public:
  virtual ~TunWriter() = default;
  virtual void write(const iovec *pieces, int count) = 0;
};

// Joins consecutive TCP segments of one flow (same addresses, ports, acknowledgement, options,
// each following the last in sequence, equal sizes but the last, only ACK and a final PSH set,
// checksums valid, the IPv4 header's too) into one packet whose virtio-net header describes the
// train, so the kernel takes it in one write and its TCP stack in one pass. With `udp` (a kernel
// that takes UDP segment trains) UDP datagrams of one flow with equal sizes but the last join
// the same way (the same DF; without it, each with the identification after the last's).
// Cut again as the kernel cuts it, a train gives back the packets that joined it.
// Anything else is written as it comes, the train before it first. Not thread-safe: one per
// writer thread.
class TrainCoalescer {
public:
  explicit TrainCoalescer(TunWriter &out, bool udp = false) : out_(out), udpTrains_(udp) {}
  // `pkt` has kVnetHdrLen writable bytes in front of it. A train refers to its packets'
  // payloads where they lie (only the first's headers are copied), so they must stay as they
  // are until the next flush().
  void add(uint8_t *pkt, size_t len);
  // Writes the train being built, if any.
  void flush();
  uint64_t joined() const { return joined_; }  // segments that travelled inside a train

private:
  // Writes the train being built, then starts a new one with this packet.
  void startTrain(const uint8_t *pkt, size_t len, bool udp, bool v4, uint32_t ipLen, uint32_t l4Len, uint32_t payload);

  static constexpr size_t kMaxTrain = 65535;
  // Segments per train: UDP trains join at most 64 datagrams, as the kernel's own receive offload
  // does; TCP segments of 1 KB or more fill the 64 KB first.
  static constexpr int kMaxSegments = 64;
  static constexpr size_t kMaxHeaders = 120;  // IPv4 and TCP with all their options (4-bit lengths)
  TunWriter &out_;
  bool udpTrains_;
  bool udp_ = false;        // the train is UDP
  // The virtio-net header and the first packet's headers, which become the train's; the pieces
  // after the first are the segments' payloads, in their packets.
  alignas(64) uint8_t head_[kVnetHdrLen + kMaxHeaders];
  iovec pieces_[1 + kMaxSegments];
  size_t len_ = 0;          // train bytes behind the virtio-net header
  int count_ = 0;
  bool v4_ = false;
  bool closed_ = false;     // a short or PSH segment ended it
  uint32_t ipLen_ = 0, tcpLen_ = 0, gso_ = 0, nextSeq_ = 0;
  uint64_t joined_ = 0;
};

// Lowers the MSS option of a TCP SYN (IPv4 without fragments, or IPv6) to `mss` when it offers
// more, and completes the TCP checksum again, so neither side of a connection sends segments
// larger than the path carries. True when the packet changed; anything else stays as it is.
bool clampTcpMss(uint8_t *pkt, size_t len, uint16_t mss);

// One's-complement sum of 16-bit words in memory order (RFC 1071), added to `acc`; fold and
// complement with foldChecksum to get the value as it is stored in a header.
uint64_t addChecksumWords(const uint8_t *data, size_t len, uint64_t acc);
uint16_t foldChecksum(uint64_t acc);

// The TCP or UDP checksum of an IPv4 or IPv6 packet (pseudo-header included), in the byte
// order it is stored in; the packet's own checksum field is read as zero. 0 when the packet is
// neither. Exposed for tests.
uint16_t transportChecksum(const uint8_t *pkt, size_t len);

} // namespace kova::tunnel::datapath
