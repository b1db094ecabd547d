/*
 * Keeps the tables and the packet path's snapshot in step, and turns SA expiry into upcalls. A
 * change made under the layer's lock ends in a fresh snapshot and a higher generation number,
 * which tells a thread that its cached copy is stale. Expiry collects its events while the lock is
 * held, removes the SA at the hard limit and runs the events after unlocking.
 */
#include "kit/ipsec/ipsec_layer.h"

#include <algorithm>

namespace kova::kit::ipsec {

Layer &layer() {
  static Layer l;
  return l;
}

void publish(Layer &l) {
  auto v = std::make_shared<View>();
  v->policies = l.policies;
  v->outbound.reserve(l.outbound.size());
  for (const auto &sa : l.outbound) v->outbound.push_back(OutSa{sa, sa->ends});
  v->inbound = l.inbound;
  l.view = std::move(v);
  l.viewGen.fetch_add(1, std::memory_order_release);
}

const Policy *findPolicyByNumber(const Layer &l, uint32_t number) {
  // Only the number inside the reference is compared: 0x00030001 and 0x00037fff both give 3. The
  // result points into the vector, so it holds only until the policies change.
  for (const auto &p : l.policies)
    if (policyNumber(p.info.spdRef) == number) return &p;
  return nullptr;
}

void runDeferred(const ipsecUpcalls &up, std::vector<Deferred> &todo) {
  for (auto &d : todo) {
    switch (d.kind) {
      case Deferred::Acquire:
        if (up.acquire) up.acquire(&d.dst, &d.src, d.proto, d.dstPort, d.srcPort, &d.policy);
        break;
      case Deferred::AcqExp:
        // Set this late because the pointer aims into the event itself, and events move while the
        // vector is filled.
        d.sa.policy = d.hasPolicy ? &d.policy : nullptr;
        if (up.acqExp) up.acqExp(&d.sa, d.type);
        break;
      case Deferred::Inform:
        if (up.inform) up.inform(&d.dst, &d.src, d.peerPort, d.spi, d.proto, d.ikeSaId, d.slot, d.type);
        break;
    }
  }
}

ipsecSaInfo saInfo(const Sa &s) {
  ipsecSaInfo i{};
  i.spi = s.spi;
  i.ipProto = s.ipProto;
  i.mode = s.mode;
  i.selProto = s.selProto;
  i.inbound = s.inbound ? 1 : 0;
  i.dst = s.ends.dst;
  i.src = s.ends.src;
  i.dstPort = s.dstPort;
  i.srcPort = s.srcPort;
  i.encapPort = s.ends.encapPort;
  i.dstSelStart = s.dstSelStart;
  i.dstSelEnd = s.dstSelEnd;
  i.srcSelStart = s.srcSelStart;
  i.srcSelEnd = s.srcSelEnd;
  i.ikeSaId = s.ikeSaId;
  i.ikeSaSlot = s.ikeSaSlot;
  return i;
}

Deferred expireEvent(const Layer &l, const Sa &s, int type) {
  Deferred d{};
  d.kind = Deferred::AcqExp;
  d.sa = saInfo(s);
  d.type = type;
  if (const Policy *p = findPolicyByNumber(l, policyNumber(s.spdRef))) {
    d.policy = p->info;
    d.hasPolicy = true;
  }
  return d;
}

Deferred informEvent(const Sa &s, int type) {
  Deferred d{};
  d.kind = Deferred::Inform;
  d.dst = s.ends.dst;
  d.src = s.ends.src;
  d.peerPort = s.ends.encapPort;
  d.spi = s.spi;
  d.proto = s.ipProto;
  d.ikeSaId = s.ikeSaId;
  d.slot = s.ikeSaSlot;
  d.type = type;
  return d;
}

// The caller passes a pointer of its own, not a reference to a table slot, which the erasing would
// change or destroy midway.
void removeSaLocked(Layer &l, const std::shared_ptr<Sa> &sa) {
  if (sa->inbound) {
    auto it = l.inbound.find(sa->spi);
    // The SPI may by now belong to another SA, so the entry goes only if it is this very one.
    if (it != l.inbound.end() && it->second == sa) l.inbound.erase(it);
  } else {
    l.outbound.erase(std::remove(l.outbound.begin(), l.outbound.end(), sa), l.outbound.end());
  }
  publish(l);
}

void expireSa(Layer &l, const std::shared_ptr<Sa> &sa, bool soft, bool hard, bool tellDeleted) {
  std::vector<Deferred> todo;
  {
    std::lock_guard g(l.mu);
    if (soft) todo.push_back(expireEvent(l, *sa, IPSEC_EXP_SOFT));
    if (hard) {
      todo.push_back(expireEvent(l, *sa, IPSEC_EXP_HARD));
      removeSaLocked(l, sa);
      if (tellDeleted) todo.push_back(informEvent(*sa, IPSEC_INFORM_DELETED));
    }
  }
  // Outside the lock: the mutex is not recursive, and an upcall may come back into the layer.
  runDeferred(l.up, todo);
}

} // namespace kova::kit::ipsec
