// IKEv1 fragmentation: splitting arithmetic, building one fragment, collecting and
// reassembling the peer's fragments per SA.
#include <cstdlib>
#include <cstring>

#include "ike/core/ike.h"
#include "ike/core/ike_bytes.h"
#include "kit/ipsec/ipsec.h"

namespace {

using ike_bytes::rd16;
using ike_bytes::rd32;
using ike_bytes::wr16;
using ike_bytes::wr32;

// Causes of the limited trace lines below (positive, apart from the statuses and from IKEv2's):
// a forger can make one per datagram.
constexpr int32_t kTraceSetGivesWay = 101, kTracePieceReplaced = 102, kTraceFragmentIn = 103, kTraceRepeat = 104;

} // namespace

bool IKE_fragPlan(uint32_t F, uint32_t L, int marked, ikeFragPlan *out) {
  if (F <= kIkeFragHeaderLen || L < F)
    return false;
  uint32_t overhead = kIsakmpHeaderLen + (marked ? 4 : 0);
  if (L <= overhead)
    return false;
  uint32_t P = L - overhead;
  uint32_t chunk = F - kIkeFragHeaderLen;
  uint32_t n = P / chunk, rest = P % chunk;
  if (rest)
    ++n;
  if (n > 255)
    return false;  // fragment numbers are one byte
  out->count = n;
  out->chunk = chunk;
  out->lastChunk = rest ? rest : chunk;
  return true;
}

uint32_t IKE_fragSizeFor(const ikeSa *sa, uint32_t fragmentSize) {
  uint32_t F = fragmentSize && fragmentSize < kIkeFragMaxSize ? fragmentSize : kIkeFragMaxSize;
  if (!sa)
    return F;
  const uint32_t ipUdp = kova::kit::ipsec::outerHeaderLen(sa->peerAddr.family);
  const uint32_t marker = (sa->natFlags & IKE_NAT_PORT_4500) ? 4 : 0;
  const uint32_t fit = kIkePathMtuFloor - ipUdp - marker;
  return F < fit ? F : fit;
}

int32_t IKE_fragCreate(ikeMsgContext *ctx, uint8_t number, const uint8_t *whole, const uint8_t *data,
                       uint32_t dataLen, int last, uint32_t fragSize) {
  if (!ctx || !ctx->sa || !whole || !data || fragSize > kIkeFragMaxSize ||
      fragSize != dataLen + kIkeFragHeaderLen)
    return ERR_IKE_FRAG_ARG;
  ikeSa *sa = ctx->sa;
  bool natt = (sa->natFlags & IKE_NAT_PORT_4500) != 0;
  uint32_t total = fragSize + (natt ? 4 : 0);
  uint8_t *buf = static_cast<uint8_t *>(std::calloc(1, total));
  if (!buf)
    return ERR_MEM_ALLOC_FAIL;
  uint8_t *h = buf + (natt ? 4 : 0);
  if (number == 1)
    sa->fragOwnId = static_cast<uint16_t>(sa->fragOwnId + 1);
  std::memcpy(h, whole, 16);
  h[16] = ISAKMP_NP_FRAGMENT;
  h[17] = whole[17];
  h[18] = whole[18];
  h[19] = whole[19];
  std::memcpy(h + 20, whole + 20, 4);
  wr32(h + 24, fragSize);
  h[28] = number == 1 ? whole[16] : 0;
  h[29] = 0;
  wr16(h + 30, static_cast<uint16_t>(fragSize - kIsakmpHeaderLen));
  wr16(h + 32, sa->fragOwnId);
  h[34] = number;
  h[35] = last ? 0x01 : 0x00;
  std::memcpy(h + kIkeFragHeaderLen, data, dataLen);
  IKE_trace("Created fragment, size = %u", dataLen);
  ctx->buf = buf;
  ctx->msgLen = total;
  ctx->ownsBuf = 1;
  return 0;
}

int32_t IKE_fragCheckFragment(const uint8_t *msg, uint32_t len, int *isFragment) {
  IKE_traceRefused(kTraceFragmentIn, "IKE_fragCheckFragment");
  if (!isFragment) {
    IKE_trace("Error IKE Fragmenation is NULL");
    return ERR_IKE_FRAG_NULL;
  }
  *isFragment = 0;
  if (!msg || len < kIsakmpHeaderLen) {
    IKE_trace("Error IKE Buffer is NULL");
    return ERR_IKE_FRAG_NULL;
  }
  if (msg[16] != ISAKMP_NP_FRAGMENT) {
    IKE_trace("Next Fragment is %u", msg[16]);
    return 0;
  }
  // The fragment payload header must be there and fill the message exactly as declared.
  if (len < kIkeFragHeaderLen || static_cast<uint32_t>(rd16(msg + 30)) + kIsakmpHeaderLen < rd32(msg + 24) ||
      rd16(msg + 30) < 8 || static_cast<uint32_t>(rd16(msg + 30)) + kIsakmpHeaderLen > len) {
    IKE_trace("Bad Fragment Length ");
    return ERR_IKE_FRAG_LENGTH;
  }
  *isFragment = 1;
  return 0;
}

void IKE_fragRefused(ikeSa *sa) {
  if (!sa)
    return;
  // Its set was already released; the sets of other ids are other messages and stay.
  sa->fragDone = 0;
}

// The earliest deadline of the sets still being collected.
static void updateDeadline(ikeSa *sa) {
  uint64_t first = 0;
  for (const ikeFragSet &set : sa->fragSets)
    if (set.used && (first == 0 || set.startMs + kIkeFragReassemblyMs < first))
      first = set.startMs + kIkeFragReassemblyMs;
  sa->fragDeadlineMs = first;
}

static void releaseSet(ikeSa *sa, ikeFragSet *set) {
  for (auto &head : set->lists) {
    while (head) {
      ikeFragNode *n = head;
      head = n->next;
      std::free(n->data);
      std::free(n);
    }
  }
  sa->fragBytes -= set->bytes;
  sa->fragCount -= set->count;
  *set = ikeFragSet{};
}

int32_t IKE_flushFragReassemble(ikeSa *sa) {
  if (!sa)
    return ERR_IKE_FRAG_ARG;
  for (ikeFragSet &set : sa->fragSets)
    releaseSet(sa, &set);
  sa->fragBytes = 0;
  sa->fragCount = 0;
  sa->fragDeadlineMs = 0;
  return 0;
}

void IKE_fragReassemblyTimerExpiry(ikeSa *sa) {
  if (!sa)
    return;
  const uint64_t now = IKE_nowMs();
  for (ikeFragSet &set : sa->fragSets)
    if (set.used && now - set.startMs >= kIkeFragReassemblyMs)
      releaseSet(sa, &set);
  updateDeadline(sa);
}

static ikeFragSet *findSet(ikeSa *sa, uint16_t id) {
  for (ikeFragSet &set : sa->fragSets)
    if (set.used && set.id == id)
      return &set;
  return nullptr;
}

// The set that has waited longest for a piece, other than `keep`.
static ikeFragSet *leastRecent(ikeSa *sa, const ikeFragSet *keep) {
  ikeFragSet *pick = nullptr;
  for (ikeFragSet &set : sa->fragSets)
    if (set.used && &set != keep && (!pick || set.touched < pick->touched))
      pick = &set;
  return pick;
}

// A set for a new id: a free place, or the place of the set that has waited longest.
static ikeFragSet *openSet(ikeSa *sa, uint16_t id) {
  ikeFragSet *free = nullptr;
  for (ikeFragSet &set : sa->fragSets)
    if (!set.used) {
      free = &set;
      break;
    }
  if (!free) {
    free = leastRecent(sa, nullptr);
    IKE_traceRefused(kTraceSetGivesWay, "  fragments of id %u give way to id %u", free->id, id);
    releaseSet(sa, free);
  }
  free->used = 1;
  free->id = id;
  free->startMs = IKE_nowMs();
  updateDeadline(sa);
  return free;
}

static void touch(ikeSa *sa, ikeFragSet *set) {
  uint32_t latest = 0;
  for (const ikeFragSet &s : sa->fragSets)
    if (s.used && s.touched > latest)
      latest = s.touched;
  set->touched = latest + 1;
}

static ikeFragNode *findNode(ikeFragSet *set, uint32_t number) {
  for (ikeFragNode *n = set->lists[number % 5]; n; n = n->next)
    if (n->number == number)
      return n;
  return nullptr;
}

// Takes one collected piece out of its set.
static void dropNode(ikeSa *sa, ikeFragSet *set, ikeFragNode *node) {
  for (ikeFragNode **at = &set->lists[node->number % 5]; *at; at = &(*at)->next) {
    if (*at != node)
      continue;
    *at = node->next;
    set->bytes -= node->len;
    set->count--;
    sa->fragBytes -= node->len;
    sa->fragCount--;
    if (node->last)
      set->last = 0;
    if (node->number == 1)
      set->firstNp = 0;
    std::free(node->data);
    std::free(node);
    return;
  }
}

static int32_t reassemble(ikeMsgContext *ctx, ikeFragSet *set) {
  ikeSa *sa = ctx->sa;
  bool marked = ctx->marked != 0;
  uint32_t off = marked ? 4 : 0;
  uint32_t total = set->bytes + kIsakmpHeaderLen + off;
  uint8_t header[kIsakmpHeaderLen];
  std::memcpy(header, ctx->buf, kIsakmpHeaderLen);
  uint8_t *out = static_cast<uint8_t *>(std::calloc(1, total));
  if (!out)
    return ERR_MEM_ALLOC_FAIL;
  uint32_t pos = 0;
  uint8_t *dst = out + off + kIsakmpHeaderLen;
  for (uint32_t k = 1; pos < set->bytes; ++k) {
    ikeFragNode *n = findNode(set, k);
    if (!n) {
      std::free(out);
      return ERR_IKE_FRAG_MISSING;
    }
    std::memcpy(dst + pos, n->data, n->len);
    pos += n->len;
  }
  const uint32_t bytes = set->bytes;
  const uint8_t firstNp = set->firstNp;
  releaseSet(sa, set);
  updateDeadline(sa);
  // Peers that leave the first payload type 0 may fragment the whole message, its own header
  // (same cookies, its length the bytes collected) included: that message is the result.
  if (firstNp == 0 && bytes >= kIsakmpHeaderLen && std::memcmp(dst, header, 16) == 0 && rd32(dst + 24) == bytes) {
    std::memmove(out + off, dst, bytes);
    sa->fragWhole = 1;  // and our own fragments toward it take the same form
    ctx->buf = out;
    ctx->msgLen = total - kIsakmpHeaderLen;
    ctx->ownsBuf = 1;
    return 0;
  }
  std::memcpy(out + off, header, kIsakmpHeaderLen);
  wr32(out + off + 24, bytes + kIsakmpHeaderLen);
  // The first payload type travels in fragment 1; fall back to ID for peers that leave it 0.
  out[off + 16] = firstNp ? firstNp : ISAKMP_NP_ID;
  ctx->buf = out;
  ctx->msgLen = total;
  ctx->ownsBuf = 1;
  return 0;
}

int32_t IKE_fragRecv(ikeMsgContext *ctx, int *complete) {
  if (!ctx || !ctx->buf || !ctx->sa || !complete)
    return ERR_IKE_FRAG_NULL;
  *complete = 0;
  ikeSa *sa = ctx->sa;
  if (sa->fragDone && ctx->msgLen >= kIkeFragHeaderLen && rd16(ctx->buf + 32) == sa->fragRecvId) {
    IKE_traceRefused(kTraceRepeat, " ignoring Duplicate fragments because Re-assembly is done");
    return 0;
  }
  if (!inPhase1(sa))
    return ERR_IKE_FRAG_STATE;
  if (!sa->fragAllowed)
    return ERR_IKE_FRAG_NOT_ALLOWED;
  const uint8_t *h = ctx->buf;
  if (ctx->msgLen < kIkeFragHeaderLen)
    return ERR_IKE_FRAG_LENGTH;
  uint16_t payloadLen = rd16(h + 30);
  uint16_t fragId = rd16(h + 32);
  uint8_t number = h[34];
  bool last = (h[35] & 0x01) != 0;
  if (payloadLen < 8 || static_cast<uint32_t>(payloadLen) + kIsakmpHeaderLen > ctx->msgLen)
    return ERR_IKE_FRAG_LENGTH;
  if (number == 0)
    return ERR_IKE_FRAG_ARG;
  uint32_t dataLen = payloadLen - 8u;
  if (dataLen + kIsakmpHeaderLen > kIkeReassembledMax)
    return ERR_IKE_FRAG_LENGTH;
  // Each fragment id is a message of its own: a piece under another id is collected beside
  // the set in progress, never in its place, so forged pieces cannot keep restarting it.
  ikeFragSet *set = findSet(sa, fragId);
  // Fragments carry no protection of their own: another copy of a stored number takes its
  // place, so a piece injected before the genuine one is replaced by it, and one injected after
  // it spoils only this set (the message it makes is refused and the set collected afresh).
  if (set) {
    if (ikeFragNode *same = findNode(set, number)) {
      if (same->len == dataLen && (same->last != 0) == last &&
          std::memcmp(same->data, h + kIkeFragHeaderLen, dataLen) == 0)
        return 0;  // the same piece again
      IKE_traceRefused(kTracePieceReplaced, "  another copy of fragment %u replaces the one collected", number);
      dropNode(sa, set, same);
    }
    if (set->last && number > set->last)
      return ERR_IKE_FRAG_ARG;
    if (last && set->count > 0) {
      for (uint32_t k = number + 1; k <= 255; ++k)
        if (findNode(set, k))
          return ERR_IKE_FRAG_ARG;
    }
    if (set->bytes + dataLen + kIsakmpHeaderLen > kIkeReassembledMax)
      return ERR_IKE_FRAG_LENGTH;
  }
  if (!set) {
    sa->fragOwn = 1;
    set = openSet(sa, fragId);
  }
  // All sets together stay within their bound: the sets that have waited longest give way.
  while (sa->fragBytes + dataLen > kIkeFragSetsBytes) {
    ikeFragSet *old = leastRecent(sa, set);
    if (!old)
      return ERR_IKE_FRAG_LENGTH;
    releaseSet(sa, old);
    updateDeadline(sa);
  }
  ikeFragNode *node = static_cast<ikeFragNode *>(std::calloc(1, sizeof(ikeFragNode)));
  uint8_t *data = static_cast<uint8_t *>(std::malloc(dataLen ? dataLen : 1));
  if (!node || !data) {
    std::free(node);
    std::free(data);
    if (set->count == 0) {
      releaseSet(sa, set);
      updateDeadline(sa);
    }
    return ERR_MEM_ALLOC_FAIL;
  }
  std::memcpy(data, h + kIkeFragHeaderLen, dataLen);
  node->fragId = fragId;
  node->number = number;
  node->last = last ? 1 : 0;
  node->len = dataLen;
  node->data = data;
  ikeFragNode **tail = &set->lists[number % 5];
  while (*tail)
    tail = &(*tail)->next;
  *tail = node;
  if (last)
    set->last = number;
  if (number == 1)
    set->firstNp = h[28];
  set->bytes += dataLen;
  set->count++;
  sa->fragBytes += dataLen;
  sa->fragCount++;
  touch(sa, set);
  if (set->last != 0 && set->count == set->last) {
    int32_t s = reassemble(ctx, set);
    if (s < 0)
      return s;
    *complete = 1;
    sa->fragDone = 1;
    sa->fragRecvId = fragId;
  }
  return 0;
}
