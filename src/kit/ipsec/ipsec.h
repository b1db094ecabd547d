// The kit's IPsec layer: a security-policy database fed by a small text policy language, the SA
// database, and ESP (RFC 4303) in UDP (RFC 3948), tunnel mode. C-style calls, one process-wide
// instance; every call is safe from any thread. The tables sit under one lock and the packet
// path reads an immutable copy of them, refreshed per thread when they change; sealing takes
// no lock (sequence numbers are reserved atomically, cipher contexts are per thread), opening
// takes the SA's lock only to check and then move its replay window.
//
// Policy scripts: "{ <selector> } <action> { <parameters> }"
//   selector   laddr A[/n]  raddr A[/n]  (local and remote inner side, both directions)
//              saddr A[/n]  daddr A[/n]  dir in|out|in_mirrored|out_mirrored  (direction-bound)
//              proto N  lport N  rport N
//              An all-zero address without a prefix ("0.0.0.0", "::0") matches any address.
//   action     ipsec | drop | bypass
//   parameters tladdr A  traddr A  (tunnel end points)
//              encr_algs any|gcm|aes|aes-ctr|3des  encr_auth_algs any|sha1|sha256|sha384|sha512|md5
//              life_secs N  life_kbytes N
// Policies match in the order they were added; the first match decides.
#pragma once

#include <cstdint>

#include "kit/ipsec/vsk_ipaddr.h"

// Status codes: 0 success, negative failure.
enum : int32_t {
  IPSEC_OK = 0,
  ERR_IPSEC_BAD_ARG = -6001,
  ERR_IPSEC_NO_MEMORY = -6101,
  STATUS_IPSEC_BYPASS = -8810,   // no policy protects this packet
  ERR_IPSEC_DROP = -8820,        // a drop policy matched
  ERR_IPSEC_NO_SA = -8821,       // policy needs an SA that is not there yet (acquire raised)
  ERR_IPSEC_REPLAY = -8822,      // sequence number seen before or too old
  ERR_IPSEC_AUTH = -8823,        // ICV did not verify
  ERR_IPSEC_MALFORMED = -8824,   // bad lengths, padding or headers
  ERR_IPSEC_EXPIRED = -8825,     // SA reached a hard limit
  ERR_IPSEC_NO_ROOM = -8826,     // buffer too small for the encapsulation
  ERR_IPSEC_NO_POLICY = -8827,   // no policy for the SA or the decapsulated packet
  ERR_IPSEC_SCRIPT = -8829,      // policy script not understood
  ERR_IPSEC_UNSUPPORTED = -8830, // algorithm, mode or protocol not offered
  ERR_IPSEC_NOT_IN_POLICY = -8855,
};

// Bytes the outbound path adds at most: outer IPv6 + UDP + ESP header + IV(16) + pad(15) + 2 + ICV(32).
enum : uint32_t { IPSEC_MAX_OVERHEAD = 40 + 8 + 8 + 16 + 15 + 2 + 32 };

namespace kova::kit::ipsec {
// Bytes ahead of the ESP header on the wire toward an address of `family`: outer IP and UDP.
constexpr uint32_t outerHeaderLen(uint16_t family) { return (family == VSK_AF_INET6 ? 40u : 20u) + 8u; }

// The largest inner packet whose datagram toward an address of `family` fits `pathMtu` under
// every suite offered (a rekey may change the suite). The worst is AES-CBC with HMAC-SHA-512: a
// 16-byte IV, a 32-byte ICV, and padding that takes the packet and its 2-byte trailer to a
// whole 16-byte block, so the fit is a block boundary less the trailer. 0 when no block fits.
constexpr uint32_t innerPacketFit(uint32_t pathMtu, uint16_t family) {
  const uint32_t most = outerHeaderLen(family) + 8u + 16u + 32u;  // outer headers, ESP header, IV, ICV
  return pathMtu < most + 16u ? 0u : (pathMtu - most) / 16u * 16u - 2u;
}
} // namespace kova::kit::ipsec

// Key-add request flags.
enum : uint32_t {
  IPSEC_KEY_INBOUND = 0x4,
  IPSEC_KEY_INITIATOR = 0x8,
  IPSEC_KEY_COMMIT = 0x10,
  IPSEC_KEY_IKEV2 = 0x400,
  IPSEC_KEY_UDPENC = 0x1000,
  IPSEC_KEY_SPD_PASS1 = 0x2000,
};

enum : uint8_t { IPSEC_MODE_TRANSPORT = 1, IPSEC_MODE_TUNNEL = 2 };

// One protocol entry of a policy: kind 0 AH, 1 ESP combined mode, 2 ESP with integrity,
// 3 ESP without encryption; 0 in an algorithm field means any.
struct ipsecProtoSpec {
  uint8_t kind;
  uint8_t auth;
  uint8_t cipher;
  uint8_t keyLen;
  uint32_t constraint;
};

// What a policy says, handed to the acquire and expire upcalls.
struct ipsecPolicyInfo {
  uint32_t spdRef;            // policy number << 16 | sub-index
  uint8_t action;             // 0 ipsec, 1 drop, 2 bypass
  uint8_t mode;               // IPSEC_MODE_TUNNEL
  uint8_t selProto;           // 0 any
  uint8_t fromPacket;         // 1: selectors are taken from the packet
  vsk_ipaddr tunnelLocal, tunnelRemote;
  vsk_ipaddr localStart, localEnd, remoteStart, remoteEnd;
  uint16_t localPort, remotePort;  // 0 any
  uint8_t numProtos;
  ipsecProtoSpec protos[2];
  uint32_t lifeSecs;
  uint64_t lifeBytes;
};

// Request to install one SA (one direction). Keys are borrowed for the call only.
struct ipsecKeyReq {
  uint32_t flags;
  uint8_t ipProto;            // 50 ESP (51 AH is not offered)
  uint8_t mode;
  uint8_t selProto;
  uint32_t spi;               // host byte order: the SPI of this SA
  uint32_t peerSpi;
  vsk_ipaddr dst, src;        // outer end points of this SA
  uint16_t dstPort, srcPort;  // selector ports
  vsk_ipaddr dstSelStart, dstSelEnd, srcSelStart, srcSelEnd;
  uint8_t cipher;             // kit cipher number
  const uint8_t *encKey;
  uint32_t encKeyLen;         // salt included
  uint8_t icvLen;
  uint8_t auth;               // kit integrity number
  const uint8_t *authKey;
  uint32_t authKeyLen;
  uint32_t spdRef;            // in: policy reference (0 = find by end points); out: the one bound
  uint32_t protoIndex;
  uint32_t lifeSecs;
  uint32_t lifeKBytes;
  uint16_t encapPort;         // peer's UDP encapsulation port (0 = 4500)
  uint16_t localEncapPort;    // our port (0 = the one given to IPSEC_keyInitiate, else 4500)
  uint32_t ikeSaId, ikeSaSlot;
  uint32_t ageMs;
};

// Deletion: every SA with this protocol and SPI (spi != 0) toward dst, or every SA between
// dst and src (spi == 0; src may be zeroed), restricted to peerPort when non-zero.
struct ipsecKeyDel {
  uint8_t ipProto;
  uint32_t spi;
  vsk_ipaddr dst, src;
  uint16_t peerPort;
};

// Upcalls toward the key manager. Called without the layer's lock held, on the thread that
// made the IPsec call; they must not block.
enum : int { IPSEC_EXP_SOFT = 1, IPSEC_EXP_HARD = 2 };  // event types 1 Acquire (rekey), 2 Suspend
enum : int { IPSEC_INFORM_DELETED = 3, IPSEC_INFORM_CONNECTED = 4 };

struct ipsecSaInfo {
  uint32_t spi;
  uint8_t ipProto, mode, selProto, inbound;
  vsk_ipaddr dst, src;
  uint16_t dstPort, srcPort, encapPort;
  vsk_ipaddr dstSelStart, dstSelEnd, srcSelStart, srcSelEnd;
  uint32_t ikeSaId, ikeSaSlot;
  const ipsecPolicyInfo *policy;  // null when the policy is gone
};

struct ipsecUpcalls {
  int32_t (*acquire)(const vsk_ipaddr *dst, const vsk_ipaddr *src, uint8_t proto, uint16_t dstPort,
                     uint16_t srcPort, const ipsecPolicyInfo *policy);
  int32_t (*acqExp)(const ipsecSaInfo *sa, int type);
  int32_t (*inform)(const vsk_ipaddr *dst, const vsk_ipaddr *src, uint16_t peerPort, uint32_t spi,
                    uint8_t proto, uint32_t ikeSaId, uint32_t slot, int type);
};

// Counters of the data path (monotonic since IPSEC_init).
struct ipsecStats {
  uint64_t outPackets, outBytes, inPackets, inBytes;
  uint64_t dropReplay, dropAuth, dropMalformed, dropNoSa, dropPolicy;
};

int32_t IPSEC_init(const ipsecUpcalls *upcalls);
void IPSEC_shutdown(void);
// Empties the policy database and every SA (a new connection starts clean).
int32_t IPSEC_initSpd(void);
// Adds one policy; *spdRef (optional) receives its reference.
int32_t IPSEC_ParseScript(const char *script, uint32_t *spdRef);
// Asks the key manager for the SA of the policy that covers src (an acquire upcall).
int32_t IPSEC_keyInitiate(const vsk_ipaddr *src, const vsk_ipaddr *dst, uint16_t dstPort, uint16_t srcPort);
// Would local policy admit this SA (its peer, algorithms, and selectors within the policy's)?
// Fills the policy's reference and lifetimes; ERR_IPSEC_NOT_IN_POLICY if not.
int32_t IPSEC_keyReady(ipsecKeyReq *req);
int32_t IPSEC_keyAddEx(ipsecKeyReq *req);
int32_t IPSEC_keyDelete(const ipsecKeyDel *del);
// Moves the SAs of one IKE SA to new outer end points (address change); newPeer (optional, zero
// keeps it) and newPeerPort (0 keeps it) move the gateway's end. Packets sealed meanwhile go out
// toward the old end points or the new ones, never a mix. ERR_IPSEC_BAD_ARG, and nothing moves,
// when an SA would be left between an IPv4 and an IPv6 address; ERR_IPSEC_NO_SA when none is
// of that IKE SA.
int32_t IPSEC_keyUpdate(uint32_t ikeSaId, const vsk_ipaddr *newLocal, const vsk_ipaddr *newPeer, uint16_t newPeerPort);
// Time-based lifetimes; call now and then (the engine's idle tick).
void IPSEC_tick(void);

// Outbound: pkt holds the inner IP packet (*len bytes) in a buffer of `space` bytes. On 0 the
// buffer holds the outer IP + UDP + ESP packet and *len its length.
int32_t IPSEC_applyEx(uint8_t *pkt, uint32_t space, uint32_t *len, void *reserved1, void *reserved2);
// Same, with the inner packet already `headroom` bytes into buf (no move): on 0 the outer
// packet starts at buf + *outOffset.
int32_t IPSEC_applyHeadroom(uint8_t *buf, uint32_t space, uint32_t headroom, uint32_t *len, uint32_t *outOffset);
// Sequence numbers held for the packets cut from one inner packet (a segment train), sealed
// later by the caller with IPSEC_applyHeld, so a caller that seals on several threads can send
// in the order the numbers were given. Filled by IPSEC_outboundHold; every hold filled with 0
// ends with IPSEC_outboundRelease. Not shared between threads at once.
struct ipsecOutHold {
  alignas(8) uint8_t ref[16];  // the SA (the layer's own)
  uint64_t next;               // next sequence number to use
  uint32_t left;               // numbers left
  uint8_t held;
};
// Finds the SA of this inner packet as IPSEC_applyHeadroom does (policy, selectors, acquire
// when none) and holds `count` consecutive sequence numbers on it. Statuses as IPSEC_applyHeadroom.
int32_t IPSEC_outboundHold(const uint8_t *inner, uint32_t len, uint32_t count, ipsecOutHold *hold);
// IPSEC_applyHeadroom for a packet cut from the held one (same addresses, protocol and ports:
// the policy is not looked up again), with the hold's next sequence number.
int32_t IPSEC_applyHeld(ipsecOutHold *hold, uint8_t *buf, uint32_t space, uint32_t headroom, uint32_t *len,
                        uint32_t *outOffset);
void IPSEC_outboundRelease(ipsecOutHold *hold);
// Sealing held back on the calling thread between these two calls, so suites that seal several
// packets at once faster than one by one get them together: packets from IPSEC_applyHeld and
// IPSEC_applyHeadroom in between are complete (headers, lengths, counters) but their payload and
// ICV are final only after IPSEC_sealBatchEnd; their buffers must stay in place until then.
void IPSEC_sealBatchBegin(void);
void IPSEC_sealBatchEnd(void);

// Inbound: pkt holds an outer IPv4 or IPv6 packet with UDP and ESP (*len bytes). On 0 the inner
// packet has been moved to pkt[0] and *len is its length.
int32_t IPSEC_permitEx(uint8_t *pkt, uint32_t *len, void *reserved1, void *reserved2);
// Same checks, without the move: on 0 the inner packet is at pkt + *offset (*len bytes), the
// bytes before it (outer headers, ESP header and IV) are free for the caller's own header.
int32_t IPSEC_permitInPlace(uint8_t *pkt, uint32_t *len, uint32_t *offset);

// The same in two steps, for callers that open on several threads, from the ESP part of a UDP
// datagram (SPI to ICV, len bytes; the outer headers are not needed): IPSEC_permitOpen checks
// and decrypts without moving the replay window (a failed check returns its status and holds
// nothing); every 0 it returns is followed by one IPSEC_permitCommit with the hold, whose status
// is the packet's final one (ERR_IPSEC_REPLAY when a copy was committed first). Committing in
// the order the packets arrived keeps the window where a single thread would have it. The
// datagram's buffer stays untouched between the two calls.
struct ipsecInHold {
  alignas(8) uint8_t ref[16];  // the SA (the layer's own)
  uint8_t *payload;            // decrypted payload with its trailer
  uint32_t ctLen;
  uint32_t seq;
  uint8_t held;
};
// On 0 from IPSEC_permitOpen, esp + *offset is where the inner packet will be; on 0 from
// IPSEC_permitCommit it is there, *len bytes (STATUS_IPSEC_BYPASS with *len 0: a dummy packet).
int32_t IPSEC_permitOpen(uint8_t *esp, uint32_t len, uint32_t *offset, ipsecInHold *hold);
int32_t IPSEC_permitCommit(ipsecInHold *hold, uint32_t *len);

void IPSEC_getStats(ipsecStats *out);
// Number of installed SAs (tests, diagnostics).
uint32_t IPSEC_saCount(void);
