// Fragment arithmetic, building fragment datagrams and the bounded reassembly store.
#include "ike2/fragment/ike2_frag.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "ike/core/ike_types.h"
#include "ike/core/ike_bytes.h"

namespace {

using ike_bytes::rd16;
using ike_bytes::rd32;
using ike_bytes::wr16;
using ike_bytes::wr32;

} // namespace

// Each fragment spends 36 octets on headers plus 4 for a marker, and the rest carries message data
// after the 28-octet IKE header. For F = 1264 with a marker, piece = 1224; a 3000-octet datagram
// has 3000 - 4 - 28 = 2968 data octets, giving 3 fragments with 520 octets in the last, a datagram
// of 560.
bool IKE2_fragPlan(uint32_t fragSize, uint32_t datagramLen, int marked, ike2FragPlan *out) {
  uint32_t marker = marked ? 4 : 0;
  if (!out || fragSize > kIke2FragMaxDatagram || fragSize <= kIke2FragHdrLen + marker)
    return false;
  if (datagramLen < fragSize || datagramLen < kIke2HdrLen + marker)
    return false;
  uint32_t piece = fragSize - kIke2FragHdrLen - marker;
  uint32_t c = datagramLen - marker - kIke2HdrLen;
  if (c == 0)
    return false;
  // Rounds up, so the last piece holds between 1 and `piece` octets and is never empty.
  uint32_t n = (c + piece - 1) / piece;
  if (n > 255)
    return false;  // fragment numbers are one octet
  out->count = n;
  out->piece = piece;
  out->lastPiece = c - (n - 1) * piece;
  out->fullDatagram = fragSize;
  out->lastDatagram = out->lastPiece + kIke2FragHdrLen + marker;
  return true;
}

int32_t IKE2_fragCreate(const uint8_t *msgStart, int marked, uint8_t number, uint16_t fragId,
                        const uint8_t *piece, uint32_t pieceLen, int last, uint32_t datagramSize,
                        std::vector<uint8_t> &out) {
  uint32_t marker = marked ? 4 : 0;
  if (!msgStart || !piece || number == 0 || datagramSize > kIke2FragMaxDatagram ||
      datagramSize != pieceLen + kIke2FragHdrLen + marker)
    return ERR_IKE_FRAG_ARG;
  out.assign(datagramSize, 0);
  // With the marker the first 28 octets are the marker and 24 header octets; the length
  // field that follows is written here anyway.
  std::memcpy(out.data(), msgStart, kIke2HdrLen);
  uint8_t *h = out.data() + marker;
  // The IKE length leaves the marker out, because IKE2_fragCheck compares it with a message that
  // has none.
  wr32(h + 24, datagramSize - marker);
  // Octet 16 of the header is about to become 132, so the original first payload type travels in
  // the fragment payload's next-payload octet, where the store reads it back.
  uint8_t noted = msgStart[marker + 16];
  h[16] = IKE2_NP_FRAGMENT;
  uint8_t *f = h + kIke2HdrLen;
  f[0] = noted;
  f[1] = 0;
  // The payload length counts its own 8-octet header; IKE2_fragCheck relies on this when it adds
  // 28 and expects the message length.
  wr16(f + 2, static_cast<uint16_t>(pieceLen + 8));
  wr16(f + 4, number == 1 ? fragId : 0);
  f[6] = number;
  f[7] = last ? kIke2FragLastFlag : 0;
  std::memcpy(f + 8, piece, pieceLen);
  return 0;
}

int32_t IKE2_fragSplit(const uint8_t *datagram, uint32_t len, int marked, uint32_t fragSize,
                       uint16_t *fragIdCounter, std::vector<std::vector<uint8_t>> &out) {
  out.clear();
  ike2FragPlan plan;
  if (!datagram || !fragIdCounter || !IKE2_fragPlan(fragSize, len, marked, &plan))
    return ERR_IKE_FRAG_ARG;
  uint32_t marker = marked ? 4 : 0;
  uint16_t id = static_cast<uint16_t>(*fragIdCounter + 1);
  const uint8_t *data = datagram + marker + kIke2HdrLen;
  out.resize(plan.count);
  for (uint32_t i = 0; i < plan.count; ++i) {
    bool last = i + 1 == plan.count;
    uint32_t n = last ? plan.lastPiece : plan.piece;
    int32_t s = IKE2_fragCreate(datagram, marked, static_cast<uint8_t>(i + 1), id, data + i * plan.piece, n,
                                last, last ? plan.lastDatagram : plan.fullDatagram, out[i]);
    if (s < 0) {
      out.clear();
      return s;
    }
  }
  *fragIdCounter = id;
  return 0;
}

int32_t IKE2_fragCheck(const uint8_t *msg, uint32_t len) {
  if (!msg || len < kIke2HdrLen)
    return ERR_IKE_FRAG_LENGTH;
  if (msg[16] != IKE2_NP_FRAGMENT)
    return 0;
  if (len < kIke2FragHdrLen || rd32(msg + 24) != len)
    return ERR_IKE_FRAG_LENGTH;
  uint16_t plen = rd16(msg + kIke2HdrLen + 2);
  // Both length fields must describe the same message, which lets add() take len - 36 as the data
  // size without reading past the end.
  if (plen < 8 || static_cast<uint32_t>(plen) + kIke2HdrLen != len)
    return ERR_IKE_FRAG_LENGTH;
  return 1;
}

// ---- Reassembly ---------------------------------------------------------------------------------

int32_t Ike2FragStore::add(const uint8_t *msg, uint32_t len, uint64_t nowMs, const Verify &verify,
                           std::vector<uint8_t> &out, bool &complete, const Wanted &wanted) {
  complete = false;
  // Runs before the new piece is looked at, so a set past its lifetime cannot be completed by a
  // late arrival.
  expire(nowMs);
  int32_t s = IKE2_fragCheck(msg, len);
  if (s <= 0)
    return s == 0 ? ERR_IKE_FRAG_LENGTH : s;
  const uint8_t *f = msg + kIke2HdrLen;
  uint8_t number = f[6];
  // Numbers start at 1; tryComplete indexes its slots with number - 1, which 0 would underflow.
  if (number == 0)
    return ERR_IKE_FRAG_LENGTH;
  bool last = (f[7] & kIke2FragLastFlag) != 0;
  uint32_t msgId = rd32(msg + 20);
  bool response = (msg[19] & kIke2HdrResponseFlag) != 0;
  const uint8_t *data = f + 8;
  uint32_t dlen = len - kIke2FragHdrLen;
  if (wanted) {
    releaseUnwanted(wanted);
    if (!wanted(msgId, response))
      return ERR_IKE_FRAG_STATE;  // no message the SA waits for: not stored
  }
  // A piece that passes this fits at least into an emptied store, which the fallback to clear()
  // further down depends on to keep bytes_ within maxBytes.
  if (dlen > limits_.maxBytes)
    return ERR_IKE_FRAG_STATE;

  uint32_t copies = 0;
  auto oldest = pieces_.end();
  // pieces_ stays in arrival order, since pieces are appended and removals keep the order of the
  // rest. The first match under the key is therefore the oldest copy.
  for (auto it = pieces_.begin(); it != pieces_.end(); ++it) {
    const Piece &p = *it;
    if (p.msgId != msgId || p.response != response || p.number != number)
      continue;
    if (p.last == last && p.data.size() == dlen && std::equal(p.data.begin(), p.data.end(), data) &&
        std::memcmp(p.hdr, msg, 16) == 0 && std::memcmp(p.hdr + 17, msg + 17, 7) == 0)
      return 0;  // the same piece again
    if (copies++ == 0)
      oldest = it;
  }
  if (copies >= limits_.maxCopies) {
    // A newer copy takes the place of the oldest: a forged piece cannot hold its key.
    bytes_ -= static_cast<uint32_t>(oldest->data.size());
    pieces_.erase(oldest);
  }
  if (pieces_.size() >= limits_.maxPieces || bytes_ + dlen > limits_.maxBytes) {
    // Full: this message's set starts again with the new piece, then the rest gives way.
    release(msgId, response);
    if (pieces_.size() >= limits_.maxPieces || bytes_ + dlen > limits_.maxBytes)
      clear();
  }
  // Must come after the evictions above and before the push: the lifetime runs from the first
  // piece of an empty store, and later pieces do not extend it.
  if (pieces_.empty())
    firstMs_ = nowMs;
  Piece p;
  p.msgId = msgId;
  p.response = response;
  p.number = number;
  p.last = last;
  std::memcpy(p.hdr, msg, kIke2HdrLen);
  // Puts the original first payload type back in place of 132, so tryComplete can copy the header
  // of fragment 1 as it stands.
  p.hdr[16] = f[0];
  p.data.assign(data, data + dlen);
  pieces_.push_back(std::move(p));
  bytes_ += dlen;
  if (tryComplete(msgId, response, verify, out)) {
    complete = true;
    release(msgId, response);
  }
  return 0;
}

bool Ike2FragStore::tryComplete(uint32_t msgId, bool response, const Verify &verify, std::vector<uint8_t> &out) {
  // Candidate ends: the numbers some piece of this message flags as last, smallest first.
  std::vector<uint8_t> ends;
  for (const Piece &p : pieces_)
    if (p.msgId == msgId && p.response == response && p.last)
      ends.push_back(p.number);
  std::sort(ends.begin(), ends.end());
  ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
  // Counted across all candidate ends, so several false last flags cannot multiply the verifier
  // calls for one added piece.
  uint32_t tries = 0;
  for (uint8_t end : ends) {
    // Pieces usable at each position: not flagged last before the end, flagged last at it.
    std::vector<std::vector<const Piece *>> slots(end);
    for (const Piece &p : pieces_) {
      if (p.msgId != msgId || p.response != response || p.number > end || p.last != (p.number == end))
        continue;
      // The pointers stay valid because pieces_ is not changed until add() releases the set after
      // this method returns.
      slots[p.number - 1].push_back(&p);
    }
    if (std::any_of(slots.begin(), slots.end(), [](const auto &v) { return v.empty(); }))
      continue;
    // The newest copies first: a retransmission's pieces come after what was injected before.
    for (auto &v : slots)
      std::reverse(v.begin(), v.end());
    std::vector<size_t> pick(end, 0);
    for (;;) {
      if (++tries > limits_.maxTries)
        return false;
      size_t total = 0;
      for (size_t i = 0; i < end; ++i)
        total += slots[i][pick[i]]->data.size();
      out.assign(kIke2HdrLen, 0);
      out.reserve(kIke2HdrLen + total);
      const Piece *first = slots[0][pick[0]];
      std::memcpy(out.data(), first->hdr, kIke2HdrLen);
      // A noted type of 0 names no payload, so the message is then taken to start with an SK
      // payload.
      out[16] = first->hdr[16] ? first->hdr[16] : IKE2_NP_SK;
      wr32(out.data() + 24, static_cast<uint32_t>(kIke2HdrLen + total));
      for (size_t i = 0; i < end; ++i) {
        const auto &d = slots[i][pick[i]]->data;
        out.insert(out.end(), d.begin(), d.end());
      }
      if (!verify || verify(out.data(), out.size()))
        return true;
      // Next combination (mixed radix over the alternates).
      size_t i = 0;
      // Works like an odometer with the first position turning fastest. With 2, 1 and 2 alternates
      // the picks run 000, 100, 001, 101; the next step wraps every position to 0, i reaches end,
      // and the search moves to the next candidate end.
      for (; i < end; ++i) {
        if (++pick[i] < slots[i].size())
          break;
        pick[i] = 0;
      }
      if (i == end)
        break;
    }
  }
  out.clear();
  return false;
}

void Ike2FragStore::releaseUnwanted(const Wanted &wanted) {
  // The size is subtracted inside the predicate, while the piece is still intact; after remove_if
  // the tail elements may have been moved from. remove_if calls the predicate exactly once per
  // piece, so nothing is subtracted twice.
  auto it = std::remove_if(pieces_.begin(), pieces_.end(), [&](const Piece &p) {
    if (wanted(p.msgId, p.response))
      return false;
    bytes_ -= static_cast<uint32_t>(p.data.size());
    return true;
  });
  pieces_.erase(it, pieces_.end());
  if (pieces_.empty()) {
    bytes_ = 0;
    firstMs_ = 0;
  }
}

void Ike2FragStore::release(uint32_t msgId, bool response) {
  // Expressed as the inverse: everything except this message is wanted, so the byte accounting
  // stays in one place.
  releaseUnwanted([&](uint32_t id, bool r) { return id != msgId || r != response; });
}

bool Ike2FragStore::expire(uint64_t nowMs) {
  // nowMs must come from a clock that does not run backwards: the unsigned difference would wrap
  // to a huge value and drop the set at once.
  if (pieces_.empty() || nowMs - firstMs_ < limits_.lifetimeMs)
    return false;
  clear();
  return true;
}

void Ike2FragStore::clear() {
  pieces_.clear();
  // clear() alone keeps the vector's capacity; this asks for that memory back too.
  pieces_.shrink_to_fit();
  bytes_ = 0;
  firstMs_ = 0;
}

int32_t IKE2_fragOut(ikeSa *sa, const uint8_t *datagram, uint32_t len, int marked, uint32_t fragSize,
                     ike2FragSendFn send) {
  if (!sa || !datagram || !send)
    return ERR_IKE_FRAG_NULL;
  if (fragSize == 0 || fragSize > kIke2FragMaxDatagram)
    fragSize = kIke2FragMaxDatagram;
  uint8_t m = marked ? 1 : 0;
  // A datagram of exactly fragSize is cut, not sent whole: at 1264 without a marker it becomes
  // pieces of 1228 and 8 octets.
  if (!sa->fragAllowed || !sa->fragOwn || len < fragSize)
    return send(&sa->peerAddr, sa->peerPort, datagram, len, sa->serverInst, m);
  std::vector<std::vector<uint8_t>> frags;
  // All fragments are built before the first is sent, so a failed split puts nothing on the wire.
  int32_t s = IKE2_fragSplit(datagram, len, marked, fragSize, &sa->fragOwnId, frags);
  if (s < 0)
    return s;
  int32_t r = 0;
  for (const auto &f : frags)
    r = send(&sa->peerAddr, sa->peerPort, f.data(), static_cast<uint32_t>(f.size()), sa->serverInst, m);
  return r;
}
