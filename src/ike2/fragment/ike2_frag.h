// IKEv2 fragments in the gateways' own format: a protected message cut into pieces after
// encryption, each sent as one datagram with a fragment payload (type 132). The pieces carry no
// protection of their own, so the receiving store is bounded and never lets an unauthenticated
// copy of a piece decide what the reassembled message is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "ike/core/ike_constants.h"
#include "kit/platform/ipaddr.h"

struct ikeSa;

constexpr uint8_t IKE2_NP_FRAGMENT = 132;
constexpr uint8_t IKE2_NP_SK = 46;
constexpr uint32_t kIke2HdrLen = 28;
constexpr uint32_t kIke2FragHdrLen = 36;        // IKE header + fragment payload header
constexpr uint32_t kIke2FragMaxDatagram = 1264; // largest fragment datagram we build
constexpr uint8_t kIke2FragLastFlag = 0x01;
constexpr uint8_t kIke2HdrResponseFlag = 0x20;

// How a datagram of `datagramLen` octets (marker included when `marked`) is cut with fragment
// size F: `count` fragments, pieces of `piece` octets and a last piece of `lastPiece`.
struct ike2FragPlan {
  uint32_t count;
  uint32_t piece;
  uint32_t lastPiece;
  uint32_t fullDatagram;  // datagram size of fragments 1 .. count-1 (marker included)
  uint32_t lastDatagram;  // datagram size of the last fragment (marker included)
};

// False when the message is not to be fragmented (shorter than F) or cannot be (F too small,
// more than 255 pieces).
bool IKE2_fragPlan(uint32_t fragSize, uint32_t datagramLen, int marked, ike2FragPlan *out);

// Builds fragment `number` of the datagram at `msgStart` (marker first when `marked`): header
// copied with next payload 132 and the length of this fragment, then the fragment payload
// carrying `piece`. `fragId` goes into fragment 1 only. `datagramSize` includes the marker.
// -8957 on bad arguments or a datagram above 1264 octets.
int32_t IKE2_fragCreate(const uint8_t *msgStart, int marked, uint8_t number, uint16_t fragId,
                        const uint8_t *piece, uint32_t pieceLen, int last, uint32_t datagramSize,
                        std::vector<uint8_t> &out);

// Cuts a whole datagram into its fragment datagrams. `fragIdCounter` is the SA's counter; it is
// incremented once for the message. Returns 0 or a negative status.
int32_t IKE2_fragSplit(const uint8_t *datagram, uint32_t len, int marked, uint32_t fragSize,
                       uint16_t *fragIdCounter, std::vector<std::vector<uint8_t>> &out);

// Checks that a message (no marker) is a well-formed fragment message: first payload 132,
// fragment payload length + 28 equal to the message length, payload of at least 8 octets.
// Returns 1 for a fragment, 0 when the first payload is not 132, -8955 when malformed.
int32_t IKE2_fragCheck(const uint8_t *msg, uint32_t len);

// Reassembly of the peer's fragments for one IKE SA.
//
// Only pieces of a message the SA waits for are stored (the answer to its request in flight,
// or the peer's next request): any other is dropped unstored, and pieces of a message no longer
// awaited go. Every stored piece is keyed by (message ID, fragment number). An identical copy
// of a stored piece is dropped. A different piece under the same key is kept beside the first
// (a few at most; the oldest gives way to a newer one), because only the reassembled message is
// authenticated: when a set is complete, the combinations are tried against the verifier until
// one authenticates. A store that is full starts the message's set again with the new piece. So
// pieces injected before or among the real ones delay the message by one retransmission at most.
class Ike2FragStore {
 public:
  struct Limits {
    uint32_t maxPieces = 64;          // stored pieces, alternates included
    uint32_t maxBytes = kIkeReassembledMax;  // stored data octets, alternates included
    uint32_t maxCopies = 3;           // different pieces kept under one key
    uint32_t maxTries = 32;           // combinations tried per completion
    uint64_t lifetimeMs = kIkeFragReassemblyMs;
  };
  // Whole reassembled message (header first, no marker) -> true when it authenticates.
  using Verify = std::function<bool(const uint8_t *, size_t)>;
  // Message ID and Response flag of a piece -> true when the SA waits for that message.
  using Wanted = std::function<bool(uint32_t msgId, bool response)>;

  Ike2FragStore() = default;
  explicit Ike2FragStore(const Limits &l) : limits_(l) {}

  // Stores one fragment message (no marker; checked as IKE2_fragCheck does). When it
  // completes a set that `verify` accepts (any set when `verify` is empty), `complete` is set,
  // `out` holds the reassembled message and the set is released. Status 0 for a stored,
  // duplicate or not yet verifiable piece; -8955 malformed or fragment number 0; -8953 for a
  // piece of a message `wanted` refuses (every message when `wanted` is empty is awaited) or
  // one that alone exceeds the store.
  int32_t add(const uint8_t *msg, uint32_t len, uint64_t nowMs, const Verify &verify,
              std::vector<uint8_t> &out, bool &complete, const Wanted &wanted = {});
  // Drops everything once the set has been collecting for the lifetime.
  bool expire(uint64_t nowMs);
  void clear();

  bool collecting() const { return !pieces_.empty(); }
  uint64_t deadlineMs() const { return pieces_.empty() ? 0 : firstMs_ + limits_.lifetimeMs; }
  size_t pieces() const { return pieces_.size(); }
  uint32_t bytes() const { return bytes_; }

 private:
  struct Piece {
    uint32_t msgId;
    bool response;
    uint8_t number;
    bool last;
    uint8_t hdr[kIke2HdrLen];
    std::vector<uint8_t> data;
  };
  bool tryComplete(uint32_t msgId, bool response, const Verify &verify, std::vector<uint8_t> &out);
  void release(uint32_t msgId, bool response);
  void releaseUnwanted(const Wanted &wanted);

  Limits limits_;
  std::vector<Piece> pieces_;
  uint32_t bytes_ = 0;
  uint64_t firstMs_ = 0;
};

// The store of an IKE SA, kept in its record (ike2_int.h) and null for an SA the record lookup
// refuses; cleared when the record is released. These two and IKE2_fragRecv are compiled into
// the engine (ike2_frag_sa.cpp).
Ike2FragStore *IKE2_fragStore(const ikeSa *sa);
void IKE2_fragRelease(const ikeSa *sa);

// Accepts one fragment datagram for an SA whose keys are established: the SA must be in a
// usable state (-8953) and the peer must have announced fragmentation (-8956); `wanted` names
// the messages the SA waits for. A stored fragment marks the peer as fragmenting, so our own
// large messages are cut from then on.
int32_t IKE2_fragRecv(ikeSa *sa, const uint8_t *msg, uint32_t len, uint64_t nowMs,
                      const Ike2FragStore::Verify &verify, std::vector<uint8_t> &out,
                      bool &complete, const Ike2FragStore::Wanted &wanted = {});

// Sends a datagram (marker first when `marked`) to the SA's peer: whole, or cut into fragments
// of at most `fragSize` octets when the peer fragments too and the datagram reaches that size.
// Returns the send hook's result (the last one when fragmented) or a negative status.
using ike2FragSendFn = int32_t (*)(const vsk_ipaddr *peer, uint16_t port, const uint8_t *data, uint32_t len,
                                   uint32_t serverInst, uint8_t marker);
int32_t IKE2_fragOut(ikeSa *sa, const uint8_t *datagram, uint32_t len, int marked, uint32_t fragSize,
                     ike2FragSendFn send);
