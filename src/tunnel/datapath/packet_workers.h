// The UDP transport's packets on threads of their own. Transmit workers read the TUN device
// (segment trains cut into packets here when the device offloads), seal each with the kit's
// IPsec layer and send them in UDP GSO batches; receive workers drain the socket (recvmmsg
// batches of datagrams or of GRO reads), open the ESP and write the inner packets to the TUN
// device. Every offload falls back to plain calls when the kernel refuses it.
//
// Each direction runs on its workers (`threads`, `rxThreads`) as a pipeline in three steps: one worker at a time
// takes a batch (reads it, and on the way out holds its sequence numbers) and gets the next
// ticket; the workers then seal or open their batches at the same time; and they finish them
// (send, or move the replay window) one at a time in ticket order. So the wire carries
// sequence numbers in the order they were given, within any peer's replay window, while the
// cipher work of one flow spreads over several cores.
// A worker whose batch left more queued hands the reading on at once, so the next batch is taken
// while this one is sealed or opened. With `multiQueue`, several transmit workers on a
// multi-queue device each read a queue of their own (the kernel keeps a flow on one queue)
// outside the take step, which then only holds the numbers.
// With several receive workers the writes to the device (where the kernel's receive path runs)
// leave the ordered step: each inner flow has a lane, and a lane's packets are written one
// batch at a time in ticket order, so each flow reaches the device in the order it arrived
// while different flows are written at the same time.
// A receive worker whose batch of a steady stream came out small (a peer that sends datagram by
// datagram) waits 200 µs once for more, so the device and the application see longer trains
// and the worker wakes less often.
// The finishing step of the transmit side paces what it sends (send_pacer.h), so a backlog that
// piled up in the TUN queue while the workers were off the CPU leaves at a multiple of the
// tunnel's recent rate rather than as one burst a gateway's socket cannot take.
// A worker idle for a second (or waiting that long for its turn to read) hands its packet
// buffers back to the system, so a tunnel at rest stays small after it carried traffic.
//
// Threading: construct, start and stop on the event loop. The workers never touch the
// connection record: IKE datagrams and "counters changed" leave through the hooks (called on
// a worker; they must only post to the loop), and the loop takes the counters with
// takeCounters(). The descriptors stay the caller's; stop() joins both workers and switches the
// device's offloads off again, so the loop can use the descriptors as before.
//
// Senders: ESP counts only from the gateway's address. A connected socket gets nothing else
// from the kernel, so a gateway that moved (its MOBIKE address update comes from its new
// address) would never be heard: while connected, a second, unconnected socket on the same port
// (SO_REUSEPORT, which the caller's socket must carry from its bind) takes what comes from
// elsewhere, on a thread of its own, and hands on only what ikeFromElsewhere admits.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/ipsec/vsk_ipaddr.h"
#include "platform/netext/utun.h"
#include "tunnel/datapath/send_pacer.h"

namespace kova::tunnel::datapath {

// ESP's most on top of the inner packet: header (8), IV (up to 16), padding and trailer (up to
// 17), ICV (up to 32).
inline constexpr int kEspMostOverhead = 73;

// A TUN device made with a shorter queue than the provider's own (kTunQueuePackets says why)
// is lengthened to it when the workers start.
inline constexpr int kDeviceQueuePackets = kova::netext::kTunQueuePackets;

// An IKE datagram (non-ESP marker included) from an address other than the gateway's: only an
// IKEv2 message of an SA that exists (both SPIs set, not IKE_SA_INIT) goes on to the IKE
// engine, whose sender check and ICV decide. Anything else from a stranger is dropped.
bool ikeFromElsewhere(const uint8_t *datagram, size_t len);

struct PacketWorkerConfig {
  int tunFd = -1;
  bool tunVnetHdr = false;      // the device carries a virtio-net header
  int udpFd = -1;               // IKE/ESP socket, bound to localPort
  vsk_ipaddr local{};           // outer addresses and ports, for the inbound path's checks
  uint16_t localPort = 0;
  vsk_ipaddr gateway{};
  uint16_t gatewayPort = 4500;  // ESP in UDP goes here
  int fixedTos = -1;            // outer TOS byte; -1: the inner packet's
  bool connectSocket = true;    // connect the socket to the gateway's ESP port
  bool offloads = true;         // false: plain calls only, as on a kernel without any offload
  int threads = 2;              // transmit workers (1 to 8, at most half the cores)
  int rxThreads = 2;            // receive workers (1 to 8, at most half the cores)
  // A TUN queue per transmit worker: the kernel then keeps each flow on one worker. Off, all
  // workers read the one queue in turn and a single flow's batches spread over them, which
  // measured faster for one stream and for four (bench/datapath/iperf-datapath, MULTI_QUEUE=1).
  bool multiQueue = false;
  // The path MTU toward the gateway learnt before the start (0: none): the kernel keeps it on
  // the route it was learnt through, which the pinned host route to the gateway is not.
  int knownPathMtu = 0;
  // Datagrams (with GRO: reads) one receive batch takes, 1 to 64. Against a peer that sends
  // datagram by datagram (bench/datapath/iperf-datapath, RX_BATCH=, PEER_ARGS="--offloads 0")
  // 64 cost the least CPU; 16 and 32 more than one read per datagram into batches of up to 46.
  int rxBatch = 64;
  // The rate of the link toward the gateway, bits per second, which sizes the socket buffers
  // (send_pacer.h); 0: read from the interface the socket sends through.
  uint64_t linkBitsPerSecond = 0;
  bool pacing = true;  // false: datagrams leave as fast as they are sealed (benches' A/B)
};

struct PacketWorkerHooks {
  // An IKE datagram (non-ESP marker included) from the gateway, or one ikeFromElsewhere admits
  // from another address (`from`).
  std::function<void(const vsk_ipaddr &from, uint16_t port, std::vector<uint8_t> datagram)> ike;
  // New counts to take; called at most once until takeCounters() runs, and at most every
  // kCounterNoteMs while traffic flows.
  std::function<void()> countersChanged;
};

// What the kernel granted; the rest runs on the fallbacks.
struct PacketWorkerFeatures {
  bool tunOffload = false;  // TSO/checksum offload on the TUN device
  bool udpOffload = false;  // USO as well
  bool udpGso = false;
  bool udpGro = false;
  bool connected = false;
  bool elsewhere = false;  // the unconnected side socket for other senders' IKE (while connected)
  int tunQueues = 1;  // device queues read by the transmit workers (one each when more than one)
};

class PacketWorkers {
public:
  static constexpr int kCounterNoteMs = 200;

  PacketWorkers(const PacketWorkerConfig &config, PacketWorkerHooks hooks);
  ~PacketWorkers();
  PacketWorkers(const PacketWorkers &) = delete;
  PacketWorkers &operator=(const PacketWorkers &) = delete;

  // Sets the offloads and starts the workers; false (nothing running) when a thread or the
  // wake-up descriptor cannot be made.
  bool start();
  void stop();
  bool running() const { return stopFd_ >= 0; }
  PacketWorkerFeatures features() const { return features_; }
  // The workers start() runs (the configuration's counts after its bounds).
  int threadsPerDirection() const { return threads_; }  // transmit workers
  int receiveThreads() const { return rxThreads_; }

  struct Counters {
    uint64_t sent = 0;       // datagrams sent since the last take
    uint64_t received = 0;   // inner packets delivered since the last take
    int64_t lastRxMs = 0;    // clock of the last delivery (IKE_nowMs), 0 when none
  };
  Counters takeCounters();

  // Drop counters since start (tests, diagnostics).
  uint64_t foreignDrops() const { return foreignDrops_.load(std::memory_order_relaxed); }
  uint64_t sendDrops() const { return sendDrops_.load(std::memory_order_relaxed); }
  // Receive calls on the socket that returned datagrams, since start (tests, diagnostics).
  uint64_t receiveCalls() const { return receiveCalls_.load(std::memory_order_relaxed); }
  // The path MTU toward the gateway as the kernel last reported it (0: unknown, the socket is
  // not connected), and the largest inner packet whose datagram fits it.
  int pathMtu() const { return pathMtu_.load(std::memory_order_relaxed); }
  int innerFit() const { return innerFit_.load(std::memory_order_relaxed); }
  // The link rate start() found (0: unknown) and the socket buffers it asked for.
  uint64_t linkBitsPerSecond() const { return link_; }
  int socketBuffer() const { return socketBuffer_; }
  // Sends that waited for the pace, since start (tests, diagnostics).
  uint64_t pacedWaits() const { return pacedWaits_.load(std::memory_order_relaxed); }
  // Receive batches that waited for more datagrams of a steady stream, since start (tests,
  // diagnostics).
  uint64_t gatherWaits() const { return gatherWaits_.load(std::memory_order_relaxed); }
  // Bytes of the workers' packet buffers in memory now: a worker idle for a second hands its
  // buffers back (tests, diagnostics).
  size_t residentBufferBytes() const;

private:
  struct Tx;
  struct Rx;
  struct Scratch;
  class ScratchListing;
  // Ticket order of one direction's finishing step.
  struct Turns {
    uint32_t next = 0;              // next ticket, given under the direction's take lock
    std::atomic<uint32_t> turn{0};  // ticket whose batch finishes now
    void await(uint32_t ticket) const;
    void pass();
  };
  struct Lane;
  void txLoop(int index);
  void rxLoop();
  bool openElsewhere();
  void elsewhereLoop();
  void drainElsewhere();
  bool readTx(Tx &tx, int fd, bool *drained);
  void holdTx(Tx &tx);
  bool takeTx(Tx &tx, const Scratch &scratch, uint32_t *ticket, bool *drained);
  bool takeRx(Rx &rx, const Scratch &scratch, uint32_t *ticket, bool *drained);
  bool readBatch(Rx &rx, int *slot, int want, bool *drained);
  void openRx(Rx &rx);
  struct Delivery;
  void finishRx(Rx &rx, uint32_t *laneTickets);
  void deliverLanes(Rx &rx, const uint32_t *laneTickets);
  void deliver(Delivery &out, uint8_t *pkt, uint32_t inner);
  void finishDelivery(Delivery &out);
  void noteCounters(bool force);
  bool waitReadable(int fd, const Scratch &scratch);
  void lockSoon(std::unique_lock<std::timed_mutex> &take, const Scratch &scratch);
  void refreshPathMtu(size_t refused);
  void fitDeviceMtu(int fit);
  void lengthenDeviceQueue();
  void clampSyn(uint8_t *pkt, size_t len) const;
  void noteDrops(uint64_t n, int err);

  PacketWorkerConfig cfg_;
  PacketWorkerHooks hooks_;
  PacketWorkerFeatures features_;
  sockaddr_storage to_{};
  socklen_t toLen_ = 0;
  int stopFd_ = -1;
  int elsewhereFd_ = -1;  // the side socket while the main one is connected
  std::atomic<bool> stopping_{false};
  int threads_ = 1, rxThreads_ = 1, rxBatch_ = 1;
  std::vector<std::thread> workers_;
  std::timed_mutex txTake_, rxTake_;  // held by the worker that takes batches (and waits for one)
  Turns txTurns_, rxTurns_;
  std::atomic<bool> gso_{false};
  SendPacer pacer_;  // the transmit side's finishing step only
  uint64_t link_ = 0;
  int socketBuffer_ = 0;
  std::atomic<uint64_t> pacedWaits_{0};  // cleared for good when the kernel refuses segmentation offload
  std::unique_ptr<Delivery> delivery_;  // the receive side's finishing step only
  std::vector<int> queues_;             // device queues attached for the transmit workers 1..n-1
  std::vector<std::unique_ptr<Lane>> lanes_;  // delivery by flow, with several receive workers
  std::atomic<uint64_t> sent_{0}, received_{0};
  std::atomic<int64_t> lastRxMs_{0}, lastNoteMs_{0};
  std::atomic<bool> notePending_{false};
  std::atomic<uint64_t> foreignDrops_{0}, sendDrops_{0}, receiveCalls_{0}, gatherWaits_{0};
  // Datagrams larger than the path MTU go without segmentation offload (the kernel fragments
  // them), and TCP SYNs through the tunnel get an MSS whose segments fit it.
  std::atomic<int> pathMtu_{0}, innerFit_{0};
  std::atomic<int64_t> mtuCheckedMs_{0}, dropLoggedMs_{0};
  std::mutex mtuMu_;
  int loggedMtu_ = 0;            // under mtuMu_
  int loggedDeviceMtu_ = 0;      // under mtuMu_
  int deviceMtuSet_ = 0;         // under mtuMu_: the TUN device's MTU as fitDeviceMtu last set it
  int deviceMtuTop_ = 0;         // under mtuMu_: ...and as the tunnel's settings gave it
  int64_t refusedLoggedMs_ = 0;  // under mtuMu_
  mutable std::mutex scratchMu_;
  std::vector<const Scratch *> scratches_;  // the running workers' buffers
};

} // namespace kova::tunnel::datapath
