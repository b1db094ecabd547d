// The IPsec layer's upcalls turned into key events, and the key-add / key-delete requests of
// the engine turned into the IPsec layer's calls.
#include <cstring>
#include <utility>

#include "ike/core/ike.h"
#include "kit/ipsec/ipsec.h"

namespace {

bool hasAddr(const vsk_ipaddr &a) {
  if (a.family == 0)
    return false;
  if (a.family == VSK_AF_INET)
    return a.addr.v4 != 0;
  for (uint8_t b : a.addr.v6)
    if (b)
      return true;
  return false;
}

// Hands the event to the registered callback as raw struct bytes, which is why the callers zero
// the whole ikeEvt before filling it. Without a callback the event is dropped with
// ERR_IKE_NO_CALLBACK; otherwise the callback's own result goes back to the IPsec layer.
int32_t post(const ikeEvt &evt, const vsk_ipaddr *addr) {
  ikeSettings *s = IKE_ikeSettings();
  if (!s->funcPtrIkeEvtSend) {
    IKE_trace("IKE_ikeSettings()->funcPtrIkeEvtSend not set");
    return ERR_IKE_NO_CALLBACK;
  }
  return s->funcPtrIkeEvtSend(reinterpret_cast<const uint8_t *>(&evt), sizeof evt, addr, 0);
}

void copyProtos(ikeEvt &evt, const ipsecPolicyInfo *p) {
  // At most two protocols are carried over; further ones in the policy are left out of the event.
  evt.numProtos = p->numProtos > 2 ? 2 : p->numProtos;
  for (int i = 0; i < evt.numProtos; ++i) {
    evt.protoSpecs[i].kind = p->protos[i].kind;
    evt.protoSpecs[i].integ = p->protos[i].auth;
    evt.protoSpecs[i].cipher = p->protos[i].cipher;
    evt.protoSpecs[i].keyLen = p->protos[i].keyLen;
    evt.protoSpecs[i].constraint = static_cast<int32_t>(p->protos[i].constraint);
  }
  evt.spdRef = p->spdRef;
  evt.lifeSecs = p->lifeSecs;
  // Rounds up, so a small byte limit does not become 0: 1 byte gives 1 KB, 1024 give 1 and 1025
  // give 2, while 0 stays 0.
  evt.lifeKBytes = static_cast<uint32_t>((p->lifeBytes + 1023) / 1024);
}

} // namespace

int32_t IKE_keyAcquire(const vsk_ipaddr *dst, const vsk_ipaddr *src, uint8_t proto, uint16_t dstPort,
                       uint16_t srcPort, const ipsecPolicyInfo *policy) {
  if (!dst || !src || !policy)
    return ERR_BAD_ARGUMENT;
  ikeEvt evt;
  std::memset(&evt, 0, sizeof evt);
  evt.type = IKE_EVT_ACQUIRE;
  evt.dstAddr = *dst;
  evt.srcAddr = *src;
  // In tunnel mode the negotiation runs between the tunnel ends, not the packet's addresses. An
  // end the policy leaves unset falls back to the packet's address.
  if (policy->mode == IPSEC_MODE_TUNNEL) {
    if (hasAddr(policy->tunnelRemote))
      evt.dstAddr = policy->tunnelRemote;
    if (hasAddr(policy->tunnelLocal))
      evt.srcAddr = policy->tunnelLocal;
  }
  // Checked after the tunnel ends are put in, so the addresses judged are the ones the event will
  // carry.
  if (!IKE_addrUsableV4(&evt.dstAddr) || !IKE_addrUsableV4(&evt.srcAddr))
    return ERR_IKE_ACQUIRE_ADDR;
  evt.selProto = policy->fromPacket ? proto : policy->selProto;
  // The policy's port wins only if it is set and fromPacket is off: with remotePort 500 the event
  // has 500, with remotePort 0 it has the packet's port.
  evt.dstPort = policy->fromPacket || policy->remotePort == 0 ? dstPort : policy->remotePort;
  evt.srcPort = policy->fromPacket || policy->localPort == 0 ? srcPort : policy->localPort;
  evt.mode = policy->mode;
  if (policy->mode == IPSEC_MODE_TUNNEL) {
    // With fromPacket the selectors shrink to the one address pair of the packet, so start and end
    // are equal. In transport mode they stay zero from the memset.
    if (policy->fromPacket) {
      evt.dstSelStart = evt.dstSelEnd = *dst;
      evt.srcSelStart = evt.srcSelEnd = *src;
    } else {
      evt.dstSelStart = policy->remoteStart;
      evt.dstSelEnd = policy->remoteEnd;
      evt.srcSelStart = policy->localStart;
      evt.srcSelEnd = policy->localEnd;
    }
  }
  copyProtos(evt, policy);
  // The callback gets the packet's source, even where tunnelLocal has replaced it in the event.
  return post(evt, src);
}

// Builds the event for an SA that is running out. The policy is required because copyProtos reads
// the proposals and lifetimes from it.
int32_t IKE_keyAcqExp(const ipsecSaInfo *sa, int type) {
  if (!sa || !sa->policy)
    return ERR_BAD_ARGUMENT;
  ikeEvt evt;
  std::memset(&evt, 0, sizeof evt);
  evt.type = static_cast<uint8_t>(type);
  evt.dstAddr = sa->dst;
  evt.srcAddr = sa->src;
  evt.dstPort = sa->dstPort;
  evt.srcPort = sa->srcPort;
  evt.selProto = sa->selProto;
  evt.mode = sa->mode;
  if (sa->mode == IPSEC_MODE_TUNNEL) {
    evt.dstSelStart = sa->dstSelStart;
    evt.dstSelEnd = sa->dstSelEnd;
    evt.srcSelStart = sa->srcSelStart;
    evt.srcSelEnd = sa->srcSelEnd;
  }
  if (sa->inbound) {
    // The key event names the outbound direction: an inbound SA's ends and selectors turn round,
    // so the two SAs of one child expire into the same (deduplicated) event.
    std::swap(evt.dstAddr, evt.srcAddr);
    // Ports and selectors must turn together with the addresses. For an inbound SA from gateway G
    // to host H, the event ends up with dst G and src H, as its outbound twin has. In transport
    // mode the selector swaps only exchange zeros.
    std::swap(evt.dstPort, evt.srcPort);
    std::swap(evt.dstSelStart, evt.srcSelStart);
    std::swap(evt.dstSelEnd, evt.srcSelEnd);
  }
  evt.peerPort = sa->encapPort;
  // The SPI lets the key manager tell which of its child SAs is running out.
  evt.spi = sa->spi;
  evt.saId = sa->ikeSaId;
  evt.saSlot = sa->ikeSaSlot;
  copyProtos(evt, sa->policy);
  return post(evt, &sa->src);
}

// Narrows the int type to the uint8_t that IKE_keyInform takes, so that the function fits the
// upcall table.
static int32_t informUpcall(const vsk_ipaddr *dst, const vsk_ipaddr *src, uint16_t peerPort, uint32_t spi,
                            uint8_t proto, uint32_t ikeSaId, uint32_t slot, int type) {
  return IKE_keyInform(dst, src, peerPort, spi, proto, ikeSaId, slot, static_cast<uint8_t>(type));
}

// The table is static, so the returned pointer stays valid for the life of the program.
const ipsecUpcalls *IKE_ipsecUpcalls(void) {
  static const ipsecUpcalls up{IKE_keyAcquire, IKE_keyAcqExp, informUpcall};
  return &up;
}

namespace {
// Zeroed first, so that a field not assigned here reaches the IPsec layer as 0. A field added to
// ikeKeyAddRequest has to be copied here too, or both add and ready calls will miss it.
ipsecKeyReq kitRequest(const ikeKeyAddRequest *r) {
  ipsecKeyReq k;
  std::memset(&k, 0, sizeof k);
  k.flags = r->flags;
  k.ipProto = r->ipProto;
  k.mode = r->mode;
  k.selProto = r->selProto;
  k.spi = r->spi;
  k.peerSpi = r->peerSpi;
  k.dst = r->dst;
  k.src = r->src;
  k.dstPort = r->dstPort;
  k.srcPort = r->srcPort;
  k.dstSelStart = r->dstSelStart;
  k.dstSelEnd = r->dstSelEnd;
  k.srcSelStart = r->srcSelStart;
  k.srcSelEnd = r->srcSelEnd;
  k.cipher = r->cipher;
  k.encKey = r->encKey;
  k.encKeyLen = r->encKeyLen;
  k.icvLen = r->icvLen;
  k.auth = r->integ;
  k.authKey = r->integKey;
  k.authKeyLen = r->integKeyLen;
  k.spdRef = r->spdRef;
  k.protoIndex = r->protoIndex;
  k.lifeSecs = r->lifeSecs;
  k.lifeKBytes = r->lifeKBytes;
  k.encapPort = r->udpEncapPort;
  k.ikeSaId = r->ikeSaId;
  k.ikeSaSlot = static_cast<uint32_t>(r->ikeSaSlot);
  k.ageMs = static_cast<uint32_t>(r->ageMs);
  return k;
}
} // namespace

int32_t IKE_kitKeyAdd(const ikeKeyAddRequest *r, uint32_t *spdRefOut) {
  ipsecKeyReq k = kitRequest(r);
  int32_t s = IPSEC_keyAddEx(&k);
  // The SPD reference is read back from the local request after the call; on failure the caller's
  // value is left untouched.
  if (s >= 0 && spdRefOut)
    *spdRefOut = k.spdRef;
  return s;
}

int32_t IKE_kitKeyReady(ikeKeyAddRequest *r) {
  ipsecKeyReq k = kitRequest(r);
  int32_t s = IPSEC_keyReady(&k);
  // On success the reference and lifetimes are written back into the caller's request, so a later
  // IKE_kitKeyAdd with the same request passes them on.
  if (s >= 0) {
    r->spdRef = k.spdRef;
    r->lifeSecs = k.lifeSecs;
    r->lifeKBytes = k.lifeKBytes;
  }
  return s;
}

int32_t IKE_kitKeyDelete(const vsk_ipaddr *peer, const vsk_ipaddr *host, uint16_t port) {
  ipsecKeyDel d;
  std::memset(&d, 0, sizeof d);
  // IP protocol 50 is ESP. The request names the address pair and port; both pointers are
  // dereferenced unchecked, so they must not be null.
  d.ipProto = 50;
  d.dst = *peer;
  d.src = *host;
  d.peerPort = port;
  return IPSEC_keyDelete(&d);
}
