// The pace of the outbound ESP. Sealing is faster than many gateways read (one datagram at a
// time, into a socket buffer of a few hundred kilobytes), so what piles up in the TUN queue
// while a worker waits for the CPU must not leave at memory speed: after such a stall it would
// arrive at the gateway as one burst larger than the gateway's socket takes, which drops the
// rest, and TCP inside the tunnel retransmits it.
//
// The pacer follows the rate the tunnel has been sending at (its peak over the last few tens of
// milliseconds, which fades when the traffic falls) and lets datagrams leave at kGain times
// that, but never slower than kFloorBitsPerSecond. The link's own rate does not cap it: a real
// network card cannot be overrun (its queue holds what it has not sent), and a virtual one's
// nominal rate is no limit (a veth that tells 10 Gbit/s carried 12 of our four streams). A send
// of at most kBurstBytes beyond the pace goes at once, so one segment train (the kernel's UDP
// GSO takes up to 64 KB) leaves whole; at a pace fast enough that this is less than
// kLeastBurstNs of it, kLeastBurstNs of it. A wait that ends late loses what it waited for
// beyond that window, and a pace that loses time measures a lower rate and slows itself: it
// holds while a wake-up comes less than (kGain - 1) * kLeastBurstNs late (measured: 0.5 ms held
// one stream to half its rate on a busy host). A larger gain would forgive later wake-ups but
// lets a backlog reach a slow gateway faster (four times: TCP at 200 Mbit/s through the lab
// gateway retransmitted 9,108 segments a minute against twice's 0-37). A flow that speeds up is
// not held back: its pace grows kGain times every slot (10 ms) it fills.
//
// Not thread-safe: the transmit workers' finishing step, which sends one worker at a time in
// ticket order, is its only caller. Times are the caller's (nanoseconds of a steady clock), so
// tests drive it without waiting.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kova::tunnel::datapath {

class SendPacer {
public:
  static constexpr uint64_t kFloorBitsPerSecond = 100'000'000;
  static constexpr size_t kBurstBytes = 64 * 1024;
  static constexpr int64_t kLeastBurstNs = 1'000'000;
  static constexpr int64_t kSlotNs = 10'000'000;
  static constexpr int64_t kFadeHalfLifeNs = 100'000'000;  // the peak rate halves this often
  static constexpr int kGain = 2;
  static constexpr int64_t kMostWaitNs = 20'000'000;  // one wait never longer than this


  // How long (ns) to wait before sending `bytes` at nowNs; the bytes count as sent then.
  int64_t reserve(size_t bytes, int64_t nowNs);

  // The pace datagrams may leave at now, bits per second.
  uint64_t paceBitsPerSecond() const;

private:
  void closeSlot(int64_t nowNs);

  double peak_ = 0;          // bytes per second: the recent sending rate's faded peak
  int64_t slotStart_ = -1;   // the current slot's start, -1 before the first send
  uint64_t slotBytes_ = 0;   // bytes reserved in it
  int64_t due_ = 0;          // when the bytes reserved so far have left at the pace
};

// Socket buffer bytes for a link of this rate: room for kBufferTimeMs of its traffic (so a
// receive worker kept off the CPU that long loses nothing, and a send that fills the queue
// waits rather than drops), within [kLeastBufferBytes, kMostBufferBytes];
// kUnknownRateBufferBytes when the rate is unknown.
inline constexpr int kBufferTimeMs = 8;
inline constexpr int kLeastBufferBytes = 1 << 20;
inline constexpr int kMostBufferBytes = 16 << 20;
inline constexpr int kUnknownRateBufferBytes = 4 << 20;
int socketBufferBytes(uint64_t linkBitsPerSecond);

// The rate of the link the connected or bound socket sends through, as the driver of its local
// address's interface reports it; 0 when the socket is bound to any address or the interface
// does not tell (loopback, most wireless devices).
uint64_t linkRateOf(int udpFd);

} // namespace kova::tunnel::datapath
