// The IKEv2 engine: datagram intake and dispatch, message output and retransmission, the SA
// lifecycle, IKE_SA_INIT, IKE_AUTH with a preshared key, the configuration payload, traffic
// selectors and the first child SA. The client always initiates; requests of the gateway are
// answered only on an SA it already has with it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "ike/cert/ike_cert.h"
#include "ike/core/ike.h"
#include "ike/core/ike_crypto.h"
#include "ike/core/ike_custom.h"
#include "ike/core/ike2_port.h"
#include "ike2/eap/ike2_eap_sa.h"
#include "ike2/engine/ike2_int.h"
#include "ike2/childsa/ike2_child_responder.h"
#include "ike2/fragment/ike2_frag.h"
#include "ike2/info/ike2_info.h"
#include "ike2/ppk/ike2_ppk_sa.h"
#include "ike2/rules/ike2_rules.h"
#include "ike2/upkeep/ike2_addr_update.h"
#include "ike2/upkeep/ike2_ike_rekey.h"
#include "kit/crypto/dh.h"
#include "kit/crypto/ec.h"
#include "kit/ipsec/ipsec.h"

using namespace ike2;

namespace ike2 {

namespace {
SaState g_states[kIkeSaSlots];
}

SaState &state(ikeSa *sa) { return g_states[sa->slot >= 0 && sa->slot < kIkeSaSlots ? sa->slot : 0]; }

void resetState(ikeSa *sa) {
  SaState &st = state(sa);
  IKE2_eapSaRelease(sa);
  IKE2_ppkRelease(sa);
  IKE2_fragRelease(sa);
  IKE2_rekeyRelease(sa);
  IKE2_addrUpdateRelease(sa);
  keFree(st);
  wipe(st.shared);
  wipe(st.keys.material);
  st = SaState{};
}

}  // namespace ike2

namespace {

using funcPtrIkeRespCfg_t = int32_t (*)(const uint8_t *attrs, uint16_t len, uint16_t transId, uint32_t saId,
                                        ikeSa *sa);
// The host's answer to a configuration request of the gateway; *reply goes back through the
// release hook.
using funcPtrIkeGetCfg_t = int32_t (*)(uint8_t **reply, uint16_t *replyLen, const uint8_t *attrs, uint16_t len,
                                       const uint8_t *peerId, uint16_t peerIdLen, uint8_t peerIdType, void *unused,
                                       int32_t zero, const vsk_ipaddr *peer, uint16_t nattPort, uint32_t serverInst,
                                       ikeSa *sa);

bool isV2(const ikeSa *sa) { return (sa->id & IKE2_SA_ID_BIT) != 0; }
bool live(const ikeSa *sa) { return (sa->flags & IKE_SA_FLAG_USED) && !(sa->flags & IKE_SA_FLAG_DELETED); }
bool initiator(const ikeSa *sa) { return (sa->flags & IKE_SA_FLAG_INITIATOR) != 0; }
bool keysReady(const ikeSa *sa) {
  return initiator(sa) ? sa->state > ST_I_NEW : sa->state > ST_R_NEW;
}
bool established(const ikeSa *sa) { return sa->state == ST_I_DONE || sa->state == ST_R_DONE; }

SkParams outParams(ikeSa *sa) {
  SaState &st = state(sa);
  bool i = initiator(sa);
  return {st.encrId, i ? st.keys.ei() : st.keys.er(), st.keys.encLen,
          st.integId, i ? st.keys.ai() : st.keys.ar(), st.keys.integLen};
}
SkParams inParams(ikeSa *sa) {
  SaState &st = state(sa);
  bool i = initiator(sa);
  return {st.encrId, i ? st.keys.er() : st.keys.ei(), st.keys.encLen,
          st.integId, i ? st.keys.ar() : st.keys.ai(), st.keys.integLen};
}

void makeHeader(ikeSa *sa, uint8_t type, bool response, uint32_t msgId, uint8_t hdr[kHdrLen]) {
  std::memset(hdr, 0, kHdrLen);
  std::memcpy(hdr, sa->icky, 8);
  std::memcpy(hdr + 8, sa->rcky, 8);
  hdr[17] = 0x20;
  hdr[18] = type;
  hdr[19] = static_cast<uint8_t>((initiator(sa) ? HDR_INITIATOR : 0) | (response ? HDR_RESPONSE : 0));
  wr32(hdr + 20, msgId);
}

std::string addrText(const vsk_ipaddr &a) {
  char b[64];
  if (a.family == VSK_AF_INET6) {
    std::snprintf(b, sizeof b, "%x:%x:...", a.addr.v6[0] << 8 | a.addr.v6[1], a.addr.v6[2] << 8 | a.addr.v6[3]);
  } else {
    uint32_t v = a.addr.v4;
    std::snprintf(b, sizeof b, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
  }
  return b;
}

// Sends a whole message (header first) for an exchange; the datagram, marker included, is kept
// for retransmission.
int32_t sendMessage(ikeSa *sa, Exchange &x, const Bytes &msg) {
  ikeSettings *set = IKE_ikeSettings();
  if (!set->funcPtrIkeXchgSend)
    return ERR_IKE_NO_CALLBACK;
  bool marker = (sa->natFlags & IKE_NAT_PORT_4500) != 0;
  x.saved.clear();
  if (marker)
    x.saved.assign(4, 0);
  x.saved.insert(x.saved.end(), msg.begin(), msg.end());
  IKE_trace("SEND %zu bytes to %s[%u]", x.saved.size(), addrText(sa->peerAddr).c_str(), sa->peerPort);
  int32_t r = IKE2_fragOut(sa, x.saved.data(), static_cast<uint32_t>(x.saved.size()), marker ? 1 : 0,
                           set->fragmentSize, set->funcPtrIkeXchgSend);
  ++x.sends;
  if (r >= 0) {
    x.lastSentMs = IKE_nowMs();
    sa->lastActivityMs = x.lastSentMs;
  }
  return 0;
}

int32_t resend(ikeSa *sa, Exchange &x) {
  ikeSettings *set = IKE_ikeSettings();
  if (!set->funcPtrIkeXchgSend || x.saved.empty())
    return ERR_IKE_NO_CALLBACK;
  bool marker = (sa->natFlags & IKE_NAT_PORT_4500) != 0;
  IKE_trace("SEND %zu bytes to %s[%u] (retransmit)", x.saved.size(), addrText(sa->peerAddr).c_str(),
            sa->peerPort);
  int32_t r = IKE2_fragOut(sa, x.saved.data(), static_cast<uint32_t>(x.saved.size()), marker ? 1 : 0,
                           set->fragmentSize, set->funcPtrIkeXchgSend);
  ++x.sends;
  if (r >= 0)
    x.lastSentMs = IKE_nowMs();
  return 0;
}

// One protected message of this SA: header, SK payload, the size limit; counted as traffic.
int32_t protectMessage(ikeSa *sa, uint8_t type, bool response, uint32_t msgId, const Writer &w, Bytes &msg) {
  uint8_t hdr[kHdrLen];
  makeHeader(sa, type, response, msgId, hdr);
  int32_t s = skProtect(hdr, w.first, w.buf, outParams(sa), msg);
  if (s < 0)
    return s;
  if (msg.size() > IKE_ikeSettings()->maxMessageSize)
    return ERR_IKE_BUFFER_TOO_SMALL;
  IKE_countBytes(sa, static_cast<uint32_t>(msg.size()));
  return 0;
}

// Where answers to the gateway request being handled go: its source address and port (on a
// MOBIKE SA they may differ from the SA's gateway address). Set for the handling of one request.
struct AnswerTo {
  static const vsk_ipaddr *addr;
  static uint16_t port;
  AnswerTo(const vsk_ipaddr *a, uint16_t p) {
    addr = a;
    port = p;
  }
  ~AnswerTo() { addr = nullptr; }
  AnswerTo(const AnswerTo &) = delete;
  AnswerTo &operator=(const AnswerTo &) = delete;
};
const vsk_ipaddr *AnswerTo::addr = nullptr;
uint16_t AnswerTo::port = 0;

// Runs `send` with the SA's peer set to where answers go, then puts the SA's own peer back.
template <typename F>
int32_t towardAsker(ikeSa *sa, F send) {
  if (!AnswerTo::addr)
    return send();
  const vsk_ipaddr own = sa->peerAddr;
  const uint16_t ownPort = sa->peerPort;
  sa->peerAddr = *AnswerTo::addr;
  sa->peerPort = AnswerTo::port;
  int32_t s = send();
  sa->peerAddr = own;
  sa->peerPort = ownPort;
  return s;
}

int32_t resendAnswer(ikeSa *sa, Exchange &x) {
  return towardAsker(sa, [&] { return resend(sa, x); });
}

// Protects inner payloads and sends them in an exchange of this SA.
int32_t sendProtected(ikeSa *sa, Exchange &x, uint8_t type, bool response, uint32_t msgId, const Writer &w) {
  Bytes msg;
  int32_t s = protectMessage(sa, type, response, msgId, w, msg);
  if (s < 0)
    return s;
  if (response)
    return towardAsker(sa, [&] { return sendMessage(sa, x, msg); });
  return sendMessage(sa, x, msg);
}

// ---- NAT detection ----------------------------------------------------------------------------

void natHash(const uint8_t *spiI, const uint8_t *spiR, const vsk_ipaddr &a, uint16_t port, uint8_t out[20]) {
  uint8_t buf[8 + 8 + 16 + 2];
  size_t n = 16;
  std::memcpy(buf, spiI, 8);
  std::memcpy(buf + 8, spiR, 8);
  if (a.family == VSK_AF_INET6) {
    std::memcpy(buf + n, a.addr.v6, 16);
    n += 16;
  } else {
    wr32(buf + n, a.addr.v4);
    n += 4;
  }
  wr16(buf + n, port);
  n += 2;
  unsigned int len = 0;
  EVP_Digest(buf, n, out, &len, EVP_sha1(), nullptr);
}

// ---- Proposals ---------------------------------------------------------------------------------

bool groupSupported(uint16_t g) { return EC_curveForGroup(g) != nullptr || DH_primeByteLength(g) != 0; }

std::vector<uint16_t> offerGroups(ikeSa *sa) {
  std::vector<uint16_t> out;
  for (int32_t i = 0; i < sa->numGroups; ++i) {
    uint16_t g = sa->groups[i];
    if (g && groupSupported(g) && std::find(out.begin(), out.end(), g) == out.end())
      out.push_back(g);
  }
  if (out.empty()) {
    ikeSettings *set = IKE_ikeSettings();
    for (int i = 0; const ikeDhGroup *d = IKE_getDhGroup(i); ++i) {
      if (d->group == 0)
        break;
      if (d->group >= 15 && d->group <= 18)
        continue;  // offered only on request
      uint16_t kl = 0;
      if (groupSupported(d->group) && IKE_CUSTOM_getTranform(2, 1, T_DH, d->group, &kl) == d->group) {
        out.push_back(d->group);
        set->phase1DhGroup = d->group;
      }
    }
  }
  return out;
}

Proposal ikeProposal(ikeSa *sa) {
  Proposal p;
  p.num = 1;
  p.protocol = 1;
  // 3DES first, then AES with each key length, as the suite table orders them.
  struct EncrCand {
    uint16_t v1, v2, key;
    bool fixed;
  };
  static const EncrCand encr[] = {{5, 3, 24, true}, {7, 12, 16, false}, {7, 12, 24, false}, {7, 12, 32, false}};
  for (const auto &c : encr) {
    uint16_t kl = c.key;
    if (IKE_CUSTOM_getTranform(2, 1, T_ENCR, c.v1, &kl) == c.v1)
      p.transforms.push_back({T_ENCR, c.v2, c.fixed ? uint16_t(0) : uint16_t(kl * 8)});
  }
  static const uint16_t prfs[] = {2, 1, 5, 6, 7};
  for (uint16_t id : prfs) {
    uint16_t kl = 0;
    uint16_t a = IKE_CUSTOM_getTranform(2, 1, T_PRF, id, &kl);
    if (a && prfLen(a))
      p.transforms.push_back({T_PRF, a, 0});
  }
  static const uint16_t integs[] = {2, 7, 1, 5, 12, 13, 14};
  for (uint16_t id : integs) {
    uint16_t kl = 0;
    if (IKE_CUSTOM_getTranform(2, 1, T_INTEG, id, &kl) == id)
      p.transforms.push_back({T_INTEG, id, 0});
  }
  SaState &st = state(sa);
  st.offeredGroups = offerGroups(sa);
  // The group of the key exchange goes first so the gateway picks it when it can.
  if (st.dhGroup)
    p.transforms.push_back({T_DH, st.dhGroup, 0});
  for (uint16_t g : st.offeredGroups)
    if (g != st.dhGroup)
      p.transforms.push_back({T_DH, g, 0});
  return p;
}

struct ChildCand {
  uint16_t hook, v2, key;
  bool aead;
};

}  // namespace

int32_t ike2::sendRequest(ikeSa *sa, uint8_t type, const Writer &w) {
  if (!IKE_ikeSettings()->funcPtrIkeXchgSend)
    return ERR_IKE_NO_CALLBACK;
  SaState &st = state(sa);
  uint32_t msgId = st.nextMsgId++;
  Bytes msg;
  int32_t s = protectMessage(sa, type, false, msgId, w, msg);
  if (s < 0)
    return s;
  st.ix = Exchange{};
  st.ix.used = true;
  st.ix.type = type;
  st.ix.msgId = msgId;
  st.ix.createdMs = IKE_nowMs();
  return sendMessage(sa, st.ix, msg);
}

int32_t ike2::childKeymat(ikeSa *sa, ipsecProto &pr, const Bytes &gir, const Bytes &ni, const Bytes &nr) {
  SaState &st = state(sa);
  uint32_t keyOut = 0;
  const childEncrAlgo *ea = CHILDSA_findAeadAlgo(0, pr.cipher, 0, 0, pr.keyLen, &keyOut);
  if (!ea)
    return ERR_IKE_NO_CIPHER;
  uint32_t encLen = keyOut + ea->saltLen;
  uint32_t intLen = 0;
  if (pr.integAlg) {
    const childAuthAlgo *aa = CHILDSA_findAuthAlgo(0, 0, pr.integAlg, 0);
    if (!aa)
      return ERR_IKE_NO_INTEG;
    intLen = aa->keyLen;
  }
  uint32_t half = encLen + intLen;
  if (half > sizeof pr.keyI)
    return ERR_IKE_BAD_KEY_SIZE;
  Bytes km;
  int32_t s = deriveChildKeys(st.prfId, st.keys.d(), st.keys.prfLen, gir, ni, nr, 2 * half, km);
  if (s < 0)
    return s;
  std::memcpy(pr.keyR, km.data(), half);
  std::memcpy(pr.keyI, km.data() + half, half);
  wipe(km);
  return 0;
}

int32_t ike2::freeChildSlot(const ikeSa *sa) {
  for (int32_t i = 1; i < kIkeXchgSlots; ++i) {
    const ipsecSa &c = sa->xchg[i].child;
    if (!(c.flags & IPSEC_SA_USED) || (c.flags & IPSEC_SA_DELETED))
      return i;
  }
  return -1;
}

void ike2::addOwnNatDetection(ikeSa *sa, Writer &w) {
  // Our hashes are deliberately off by one bit: the gateway then always sees a NAT and moves
  // ESP into UDP on port 4500, which the user-space data path needs.
  uint8_t h[20];
  natHash(sa->icky, sa->rcky, sa->hostAddr, sa->localPort, h);
  h[0] ^= 1;
  w.notify(N_NAT_D_SRC, h, 20);
  natHash(sa->icky, sa->rcky, sa->peerAddr, sa->peerPort, h);
  h[0] ^= 1;
  w.notify(N_NAT_D_DST, h, 20);
}

std::vector<Proposal> ike2::childProposals(uint32_t spi, uint16_t pfsGroup) {
  static const ChildCand encr[] = {{4, 12, 32, false}, {4, 12, 24, false}, {4, 12, 16, false}, {2, 3, 24, false},
                                   {6, 20, 32, true},  {6, 20, 24, true},  {6, 20, 16, true}};
  static const uint16_t integHook[] = {4, 5, 6, 2, 1, 3};
  static const uint16_t integV2[] = {12, 13, 14, 2, 1, 5};
  Proposal plain, aead;
  plain.num = 1;
  plain.protocol = 3;
  plain.spi.resize(4);
  wr32(plain.spi.data(), spi);
  aead = plain;
  aead.num = 2;
  for (const auto &c : encr) {
    uint16_t kl = c.key;
    if (IKE_CUSTOM_getTranform(2, 2, T_ENCR, c.hook, &kl) != c.hook)
      continue;
    Transform t{T_ENCR, c.v2, c.v2 == 3 ? uint16_t(0) : uint16_t(c.key * 8)};
    (c.aead ? aead : plain).transforms.push_back(t);
  }
  if (!plain.transforms.empty()) {
    bool any = false;
    for (size_t i = 0; i < sizeof integHook / sizeof integHook[0]; ++i) {
      uint16_t kl = 0;
      if (IKE_CUSTOM_getTranform(2, 2, T_INTEG, integHook[i], &kl) == integHook[i]) {
        plain.transforms.push_back({T_INTEG, integV2[i], 0});
        any = true;
      }
    }
    if (!any)
      plain.transforms.clear();
  }
  std::vector<Proposal> out;
  for (Proposal *p : {&plain, &aead}) {
    if (p->transforms.empty())
      continue;
    if (pfsGroup)
      p->transforms.push_back({T_DH, pfsGroup, 0});
    p->transforms.push_back({T_ESN, 0, 0});
    p->num = static_cast<uint8_t>(out.size() + 1);
    out.push_back(*p);
  }
  return out;
}

int32_t ike2::childChoice(const std::vector<Proposal> &offered, const std::vector<Proposal> &props, uint16_t pfsGroup,
                          bool udpEncap, ipsecProto &pr) {
  if (props.size() != 1)
    return E_PROPOSAL_NUM;
  const Proposal &p = props[0];
  if (p.protocol != 3)
    return E_PROTOCOL;
  if (p.spi.size() != 4)
    return E_SPI_SIZE;
  const Proposal *mine = nullptr;
  for (const auto &o : offered)
    if (o.num == p.num)
      mine = &o;
  if (!mine)
    return E_NO_PROPOSAL;
  uint16_t encr = 0, keyBits = 0, integ = 0, dh = 0;
  bool esn = false;
  for (const auto &t : p.transforms) {
    bool ok = false;
    for (const auto &o : mine->transforms)
      ok = ok || (o.type == t.type && o.id == t.id && o.keyBits == t.keyBits);
    if (!ok)
      return t.type == T_ENCR ? ERR_IKE_NO_CIPHER : t.type == T_INTEG ? ERR_IKE_NO_INTEG : E_NO_PROPOSAL;
    if (t.type == T_ENCR) {
      encr = t.id;
      keyBits = t.keyBits;
    } else if (t.type == T_INTEG) {
      integ = t.id;
    } else if (t.type == T_ESN) {
      esn = true;
    } else if (t.type == T_DH) {
      dh = t.id;
    }
  }
  if (!encr)
    return ERR_IKE_NO_CIPHER;
  bool aead = encr >= 18 && encr <= 20;
  if (!aead && !integ)
    return ERR_IKE_NO_INTEG;
  if (!esn)
    return E_NO_PROPOSAL;
  if (dh != pfsGroup)
    return ERR_IKE_NO_GROUP;
  ikeSettings *set = IKE_ikeSettings();
  std::memset(&pr, 0, sizeof pr);
  pr.proposalNum = p.num;
  pr.protocol = 3;
  pr.cipher = static_cast<uint8_t>(encr);
  pr.keyLen = encr == 3 ? 24 : static_cast<uint16_t>(keyBits / 8);
  pr.integAlg = integ;
  pr.encapMode = 1;
  // The engine's NAT detection always makes the gateway encapsulate ESP in UDP on port 4500.
  pr.udpEncap = udpEncap ? 1 : 0;
  uint32_t life = set->ipsecLifetime ? set->ipsecLifetime : set->ipsecLifetimeMax;
  pr.lifeSecs = life > kIkeLifetimeCapSecs ? kIkeLifetimeCapSecs : life;
  pr.lifeKBytes = set->ipsecLifetimeKBytes ? set->ipsecLifetimeKBytes : set->ipsecLifetimeKBytesMax;
  pr.spiR = rd32(p.spi.data());
  return 0;
}

void ike2::eventSelectors(const ikeEvt &e, TsRange &tsi, TsRange &tsr) {
  auto range = [](const vsk_ipaddr &a, const vsk_ipaddr &b, TsRange &t) {
    t.family = a.family == VSK_AF_INET6 ? VSK_AF_INET6 : VSK_AF_INET;
    t.start = a;
    t.end = b;
    t.start.family = t.end.family = t.family;
    if (t.family == VSK_AF_INET && t.start.addr.v4 == 0 && t.end.addr.v4 == 0)
      t.end.addr.v4 = 0xFFFFFFFFu;
  };
  range(e.srcSelStart, e.srcSelEnd, tsi);
  range(e.dstSelStart, e.dstSelEnd, tsr);
  tsi.proto = tsr.proto = e.selProto;
  // A port of 0 stands for every port.
  tsi.startPort = e.srcPort;
  tsi.endPort = e.srcPort ? e.srcPort : 65535;
  tsr.startPort = e.dstPort;
  tsr.endPort = e.dstPort ? e.dstPort : 65535;
  if (e.selProto == 0) {
    tsi.startPort = tsr.startPort = 0;
    tsi.endPort = tsr.endPort = 65535;
  }
}

namespace {

// Checks the gateway's choice for the IKE SA against what was offered and records it.
int32_t takeIkeChoice(ikeSa *sa, const std::vector<Proposal> &props) {
  if (props.size() != 1)
    return E_PROPOSAL_NUM;
  const Proposal &p = props[0];
  if (p.protocol != 1)
    return E_PROTOCOL;
  if (IKE_ikeSettings()->funcPtrCancelFallback)
    IKE_ikeSettings()->funcPtrCancelFallback();
  SaState &st = state(sa);
  Proposal offered = ikeProposal(sa);
  auto wasOffered = [&](const Transform &t) {
    for (const auto &o : offered.transforms)
      if (o.type == t.type && o.id == t.id && o.keyBits == t.keyBits)
        return true;
    return false;
  };
  uint16_t encr = 0, encrKey = 0, prfId = 0, integ = 0, dh = 0;
  for (const auto &t : p.transforms) {
    switch (t.type) {
    case T_ENCR:
      if (t.id == 12 && t.keyBits == 0)
        return ERR_IKE_BAD_KEY_SIZE;
      if (!wasOffered(t) || encr)
        return ERR_IKE_NO_CIPHER;
      encr = t.id;
      encrKey = t.keyBits ? t.keyBits / 8 : 24;
      break;
    case T_PRF:
      if (!wasOffered(t) || prfId)
        return ERR_IKE2_NO_PRF;
      prfId = t.id;
      break;
    case T_INTEG:
      if (!wasOffered(t) || integ)
        return ERR_IKE_NO_INTEG;
      integ = t.id;
      break;
    case T_DH:
      if (t.id != st.dhGroup || dh)
        return ERR_IKE_NO_GROUP;
      dh = t.id;
      break;
    default:
      return ERR_IKE2_BAD_TRANSFORM_TYPE;
    }
  }
  if (!encr)
    return ERR_IKE_NO_CIPHER;
  if (!prfId)
    return ERR_IKE2_NO_PRF;
  if (!integ)
    return ERR_IKE_NO_INTEG;
  if (!dh)
    return ERR_IKE_NO_GROUP;
  st.encrId = encr;
  st.encrKeyLen = encrKey;
  st.prfId = prfId;
  st.integId = integ;
  st.integKeyLen = static_cast<uint16_t>(integInfo(integ)->keyLen);
  return 0;
}

// Checks the gateway's choice for the child SA and fills the child record.
int32_t takeChildChoice(ikeSa *sa, ipsecSa *child, const std::vector<Proposal> &props) {
  SaState &st = state(sa);
  ipsecProto &pr = child->protos[0];
  int32_t s = childChoice(childProposals(st.child.spi), props, 0, (sa->natFlags & IKE_NAT_PORT_4500) != 0, pr);
  if (s < 0)
    return s;
  pr.spiI = st.child.spi;
  child->numProtos = 1;
  child->numProposals = 1;
  return 0;
}

// KEYMAT for the child SA: initiator-to-responder half into keyR, the other into keyI.
// ---- IKE_SA_INIT --------------------------------------------------------------------------------

// The host's vendor IDs, one payload per non-empty entry until the host has no more.
void writeVendorIds(Writer &w) {
  for (int32_t i = 0; i < 16; ++i) {
    uint8_t vid[256];
    uint16_t len = 0;
    if (IKE_CUSTOM_getVid(vid, sizeof vid, &len, i) < 0)
      break;
    if (len)
      w.add(NP_VID, vid, len);
  }
}

int32_t sendInitRequest(ikeSa *sa) {
  SaState &st = state(sa);
  if (!st.dhGroup)
    return ERR_IKE_NO_GROUP;
  if (st.ownKe.empty()) {
    int32_t s = keMake(st, st.dhGroup);
    if (s < 0)
      return s;
  }
  int32_t ps = IKE2_ppkPrepare(sa, IKE_ikeSettings());
  if (ps < 0)
    return ps;
  Writer w;
  if (!st.cookie.empty())
    w.notify(N_COOKIE, st.cookie.data(), st.cookie.size());
  Bytes body;
  writeSa(body, {ikeProposal(sa)});
  w.add(NP_SA, body);
  Bytes ke(4, 0);
  wr16(ke.data(), st.dhGroup);
  ke.insert(ke.end(), st.ownKe.begin(), st.ownKe.end());
  w.add(NP_KE, ke);
  w.add(NP_NONCE, st.ni);
  addOwnNatDetection(sa, w);
  writeVendorIds(w);
  if (IKE2_ppkAnnounce(sa))
    w.notify(IKE2_N_USE_PPK);
  uint8_t hdr[kHdrLen];
  makeHeader(sa, XCHG_SA_INIT, false, 0, hdr);
  hdr[16] = w.first;
  Bytes msg(hdr, hdr + kHdrLen);
  msg.insert(msg.end(), w.buf.begin(), w.buf.end());
  wr32(&msg[24], static_cast<uint32_t>(msg.size()));
  // The signed copy is the message itself, never the marker in front of it.
  st.initMsg[0] = msg;
  st.ix.used = true;
  st.ix.type = XCHG_SA_INIT;
  st.ix.msgId = 0;
  st.ix.createdMs = IKE_nowMs();
  st.ix.sends = 0;
  IKE_trace("  I --> IKE_SA_INIT group %u", st.dhGroup);
  return sendMessage(sa, st.ix, msg);
}

int32_t sendAuthRequest(ikeSa *sa);

// The gateway's IKE_SA_INIT response (or its COOKIE / INVALID_KE_PAYLOAD demand).
int32_t initI_in(ikeSa *sa, const uint8_t *msg, size_t len, uint16_t srcPort) {
  SaState &st = state(sa);
  std::vector<Payload> pl;
  int32_t s = splitPayloads(msg[16], msg + kHdrLen, len - kHdrLen, pl);
  if (s < 0)
    return s;
  // Demands first: they come alone and restart the exchange.
  for (const auto &p : pl) {
    if (p.type != NP_NOTIFY || p.len < 4)
      continue;
    uint16_t nt = rd16(p.body + 2);
    uint8_t spiLen = p.body[1];
    if (4u + spiLen > p.len)
      return ERR_IKE_BAD_LENGTH;
    const uint8_t *data = p.body + 4 + spiLen;
    uint32_t dlen = p.len - 4 - spiLen;
    if (nt == N_COOKIE) {
      if (IKE_ikeSettings()->funcPtrCancelFallback)
        IKE_ikeSettings()->funcPtrCancelFallback();
      if (dlen < 1 || dlen > 64 || ++st.cookieRestarts > 3)
        return E_BAD_COOKIE;
      st.cookie.assign(data, data + dlen);
      IKE_trace("  COOKIE received, IKE_SA_INIT again");
      std::memset(sa->rcky, 0, 8);
      return sendInitRequest(sa);
    }
    if (nt == N_INVALID_KE_PAYLOAD) {
      if (dlen != 2)
        return ERR_IKE_BAD_LENGTH;
      uint16_t g = rd16(data);
      bool ok = std::find(st.offeredGroups.begin(), st.offeredGroups.end(), g) != st.offeredGroups.end();
      if (!ok || g == st.dhGroup || ++st.keRestarts > 2) {
        IKE_trace("  INVALID_KE_PAYLOAD asks for group %u, not offered", g);
        return E_BAD_KE;
      }
      IKE_trace("  INVALID_KE_PAYLOAD: IKE_SA_INIT again with group %u", g);
      st.dhGroup = g;
      sa->dhGroup = g;
      s = keMake(st, g);
      if (s < 0)
        return s;
      std::memset(sa->rcky, 0, 8);
      return sendInitRequest(sa);
    }
    if (nt < 16384) {
      IKE_trace("  IKE_SA_INIT refused with notification %u", nt);
      sa->sessionLimitMark = static_cast<int16_t>(nt);
      if (nt == N_NO_PROPOSAL_CHOSEN) {
        IKE_trace("  the gateway accepted none of the proposals");
        return E_NO_PROPOSAL;
      }
      return E_NOTIFY_ERROR;
    }
  }
  if (IKE_isEmptyCky(msg + 8))
    return ERR_IKE_BAD_COOKIE;
  std::memcpy(sa->rcky, msg + 8, 8);
  bool haveSa = false, haveKe = false, haveNonce = false;
  for (const auto &p : pl) {
    switch (p.type) {
    case NP_SA: {
      if (haveSa)
        return E_PAYLOAD_ORDER;
      std::vector<Proposal> props;
      s = readSa(p.body, p.len, props);
      if (s == 0)
        s = takeIkeChoice(sa, props);
      if (s < 0)
        return s;
      haveSa = true;
      break;
    }
    case NP_KE: {
      if (haveKe || p.len < 4)
        return E_BAD_KE;
      uint16_t g = rd16(p.body);
      if (g != st.dhGroup || g == 0)
        return E_BAD_KE;
      s = keShared(st, p.body + 4, p.len - 4, IKE_ikeSettings()->keOptions);
      if (s < 0)
        return E_BAD_KE;
      haveKe = true;
      break;
    }
    case NP_NONCE:
      if (haveNonce)
        return E_NO_NONCE;
      if (p.len < 16 || p.len > 256)
        return ERR_IKE_BAD_LENGTH;
      st.nr.assign(p.body, p.body + p.len);
      haveNonce = true;
      break;
    case NP_NOTIFY: {
      if (p.len < 4)
        return ERR_IKE_BAD_LENGTH;
      uint16_t nt = rd16(p.body + 2);
      const uint8_t *data = p.body + 4 + p.body[1];
      uint32_t dlen = p.len - 4 - p.body[1];
      if (nt == IKE2_N_USE_PPK || nt == IKE2_N_PPK_IDENTITY || nt == IKE2_N_NO_PPK_AUTH)
        IKE2_ppkNotify(sa, nt, data, dlen);
      // Our fragments are the maker's own format; a gateway that offers the standard one cannot
      // join them, so a large IKE_AUTH then depends on IP fragments reaching it.
      if (nt == N_FRAGMENTATION_SUPPORTED)
        IKE_trace("  gateway supports IKEv2 fragmentation (RFC 7383); this client fragments in its own "
                  "format, so a large IKE_AUTH needs a path that passes IP fragments");
      // The gateway starts afresh itself: our IKE_AUTH then carries no INITIAL_CONTACT.
      if (nt == N_INITIAL_CONTACT)
        sa->flags |= IKE_SA_FLAG_INITIAL_CONTACT;
      if ((nt == N_NAT_D_SRC || nt == N_NAT_D_DST) && dlen == 20) {
        uint8_t h[20];
        sa->natFlags |= IKE_NAT_D_RECEIVED;
        if (nt == N_NAT_D_SRC) {
          natHash(msg, msg + 8, sa->peerAddr, srcPort, h);
          if (CRYPTO_memcmp(h, data, 20) == 0)
            sa->natFlags &= static_cast<uint8_t>(~IKE_NAT_PEER_BEHIND);
          else
            IKE_trace("   NAT_D (peer/NAT):");
        } else {
          natHash(msg, msg + 8, sa->hostAddr, sa->localPort, h);
          if (CRYPTO_memcmp(h, data, 20) != 0) {
            IKE_trace("   NAT_D (us/NAT):");
            sa->natFlags |= IKE_NAT_LOCAL_BEHIND;
          }
        }
      }
      break;
    }
    case NP_CERTREQ:
      st.certRequested = true;
      break;
    case NP_VID:
      IKE_trace("   VID: %u bytes", p.len);
      IKE2_vidRules(sa, p.body, static_cast<uint16_t>(p.len));
      break;
    default:
      break;
    }
  }
  if (!haveSa)
    return E_PAYLOAD_ORDER;
  if (!haveKe)
    return E_BAD_KE;
  if (!haveNonce)
    return E_NO_NONCE;
  st.initMsg[1].assign(msg, msg + len);
  s = deriveIkeKeys(st.prfId, st.integKeyLen, st.encrKeyLen, st.shared, st.ni, st.nr, sa->icky, sa->rcky,
                    st.keys);
  if (s < 0)
    return s;
  {
    // A post-quantum preshared key replaces SK_d, SK_pi and SK_pr before AUTH is computed.
    uint8_t *k = st.keys.material.data();
    const IkeKeys &ks = st.keys;
    s = IKE2_ppkAfterKeys(sa, (sa->flags & IKE2_SA_FLAG_EAP) != 0, st.prfId, k, k + (ks.pi() - ks.d()),
                          k + (ks.pr() - ks.d()), ks.prfLen);
    if (s < 0)
      return s;
  }
  sa->state = ST_I_AUTH;
  if (!(sa->natFlags & IKE_NAT_PORT_4500) && (sa->natFlags & (IKE_NAT_D_RECEIVED | 0x06))) {
    sa->natFlags |= IKE_NAT_PORT_4500;
    sa->peerPort = kIkeNattPort;
    sa->localPort = kIkeNattPort;
  }
  return sendAuthRequest(sa);
}

// ---- IKE_AUTH ---------------------------------------------------------------------------------

// The host's own certificate chain, when it is set and usable for this SA.
bool ownCert(ikeSa *sa) {
  if (g_ikeCertChainLen <= 0)
    return false;
  ikeMsgContext c;
  std::memset(&c, 0, sizeof c);
  c.sa = sa;
  return IKE_useCert(&c, 0) == 0;
}

uint8_t ownCertMethod() {
  const ikeCertEntry &e = g_ikeCertChain[0];
  return e.authMethod == 8 ? e.authSubMethod : static_cast<uint8_t>(AUTH_RSA);
}

const EVP_MD *sigHash(uint8_t method) {
  return method == AUTH_ECDSA256 ? EVP_sha256() : method == AUTH_ECDSA384 ? EVP_sha384() : EVP_sha1();
}

// DigestInfo prefixes (RFC 8017 9.2) of the hashes an RSA AUTH may carry, SHA-1 first.
struct DigestPrefix {
  const EVP_MD *(*md)();
  uint8_t len;
  uint8_t bytes[19];
};
const DigestPrefix kDigestInfos[] = {
    {EVP_sha1, 15, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
    {EVP_sha256, 19, {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20}},
    {EVP_sha384, 19, {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30}},
    {EVP_sha512, 19, {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40}},
};

// What a signature covers: the digest, behind its DigestInfo for RSA.
Bytes signedDigest(uint8_t method, const Bytes &octets, const DigestPrefix *rsa) {
  const EVP_MD *md = method == AUTH_RSA ? rsa->md() : sigHash(method);
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(octets.data(), octets.size(), d, &n, md, nullptr);
  Bytes out;
  if (method == AUTH_RSA)
    out.assign(rsa->bytes, rsa->bytes + rsa->len);
  out.insert(out.end(), d, d + n);
  return out;
}

// Signs with the host's key (own key or the keychain / card through the host). A failure is
// the AUTH's failure: there is no other key to fall back to.
int32_t signOctets(uint8_t method, const Bytes &octets, Bytes &sig) {
  Bytes in = signedDigest(method, octets, &kDigestInfos[0]);
  sig.assign(1024, 0);
  int32_t n = IKE_certSign(in.data(), static_cast<uint32_t>(in.size()), sig.data(), static_cast<uint32_t>(sig.size()));
  if (n <= 0) {
    IKE_trace("  signing AUTH failed (%d)", n);
    sig.clear();
    return n < 0 ? n : ERR_IKE_NO_CERT_CHAIN;
  }
  sig.resize(static_cast<size_t>(n));
  return 0;
}

// The gateway's signature AUTH: its chain validated by the host's hooks, its identity against
// the leaf, then the signature over the octets.
int32_t verifyPeerSignature(ikeSa *sa, uint8_t method, const Bytes &octets, const uint8_t *sig, uint32_t sigLen) {
  SaState &st = state(sa);
  ikeMsgContext c;
  std::memset(&c, 0, sizeof c);
  c.sa = sa;
  for (const auto &cert : st.certs)
    c.certs[c.numCerts++] = {cert.first, cert.second};
  std::free(sa->peerIdPayload);
  sa->peerIdPayload = static_cast<uint8_t *>(std::malloc(st.peerId.size()));
  if (!sa->peerIdPayload)
    return ERR_MEM_ALLOC_FAIL;
  std::memcpy(sa->peerIdPayload, st.peerId.data(), st.peerId.size());
  int32_t s = E_SIGNATURE;
  if (method == AUTH_ECDSA256 || method == AUTH_ECDSA384) {
    Bytes d = signedDigest(method, octets, nullptr);
    s = IKE_certCheckSig(&c, method, d.data(), static_cast<uint32_t>(d.size()), sig, sigLen);
  } else {
    for (const auto &di : kDigestInfos) {
      Bytes d = signedDigest(AUTH_RSA, octets, &di);
      s = IKE_certCheckSig(&c, 3, d.data(), static_cast<uint32_t>(d.size()), sig, sigLen);
      if (s != E_SIGNATURE)
        break;
    }
  }
  // A chain the trust store or the host's checks refuse reports the certificate layer's own
  // code; the SA fails as a certificate failure so the user sees that reason. A revoked
  // certificate (the host's revocation check, -100) keeps its reason: it has its own message.
  constexpr int32_t kHostRevoked = -100;
  if (s < 0 && s != kHostRevoked && (s > -8800 || s < -8999)) {
    IKE_trace("  gateway certificate refused (%d)", s);
    s = E_CERT;
  }
  return s;
}

Bytes ownIdPayload(ikeSa *sa) {
  SaState &st = state(sa);
  if (!st.ownId.empty())
    return st.ownId;
  Bytes p(4, 0);
  if (ownCert(sa) && g_ikeCertChain[0].subject && g_ikeCertChain[0].subjectLen) {
    p.push_back(ID_DN);
    p.insert(p.end(), 3, 0);
    p.insert(p.end(), g_ikeCertChain[0].subject, g_ikeCertChain[0].subject + g_ikeCertChain[0].subjectLen);
  } else if (sa->hostAddr.family == VSK_AF_INET6) {
    p.push_back(ID_IPV6);
    p.insert(p.end(), 3, 0);
    p.insert(p.end(), sa->hostAddr.addr.v6, sa->hostAddr.addr.v6 + 16);
  } else {
    p.push_back(ID_IPV4);
    p.insert(p.end(), 3, 0);
    uint8_t a[4];
    wr32(a, sa->hostAddr.addr.v4);
    p.insert(p.end(), a, a + 4);
  }
  wr16(&p[2], static_cast<uint16_t>(p.size()));
  st.ownId = p;
  return p;
}

// Our AUTH payload (the value is wiped once copied), then the PPK in use named right after it.
int32_t addAuthAndPpk(ikeSa *sa, Writer &w, uint8_t method, Bytes &auth) {
  Bytes ab(4, 0);
  ab[0] = method;
  ab.insert(ab.end(), auth.begin(), auth.end());
  w.add(NP_AUTH, ab);
  wipe(auth);
  Bytes ppkId;
  int32_t s = IKE2_ppkIdentityPayload(sa, ppkId);
  if (s < 0)
    return s;
  if (s > 0)
    w.add(NP_NOTIFY, ppkId);
  return 0;
}

// Our AUTH over our IKE_SA_INIT request, Nr and prf(SK_pi, IDi): a signature with the host's
// certificate key (`sign`), else prf-keyed with `key`; the PPK in use follows it.
int32_t addOwnAuth(ikeSa *sa, Writer &w, const Bytes &id, bool sign, uint8_t method, const uint8_t *key,
                   uint32_t keyLen) {
  SaState &st = state(sa);
  Bytes octets, auth;
  int32_t s = authOctets(st.prfId, st.initMsg[0], st.nr, st.keys.pi(), id, octets);
  if (s == 0)
    s = sign ? signOctets(method, octets, auth) : pskAuth(st.prfId, key, keyLen, octets, auth);
  wipe(octets);
  if (s < 0)
    return s;
  return addAuthAndPpk(sa, w, method, auth);
}

int32_t sendAuthRequest(ikeSa *sa) {
  SaState &st = state(sa);
  Writer w;
  Bytes id = ownIdPayload(sa);
  w.add(NP_IDI, id.data() + 4, id.size() - 4);
  // A fresh start toward the gateway repeats our vendor IDs with INITIAL_CONTACT.
  if ((sa->flags & IKE_SA_FLAG_SEND_INITIAL_CONTACT) && !(sa->flags & IKE_SA_FLAG_INITIAL_CONTACT)) {
    w.notify(N_INITIAL_CONTACT);
    writeVendorIds(w);
  }
  bool cert = ownCert(sa);
  if (cert) {
    for (int32_t i = 0; i < g_ikeCertChainLen; ++i) {
      const ikeCertEntry &e = g_ikeCertChain[i];
      if (!e.cert || !e.certLen)
        continue;
      Bytes cp(1, 4);
      cp.insert(cp.end(), e.cert, e.cert + e.certLen);
      w.add(NP_CERT, cp);
    }
    for (int32_t i = 0; i < IKE_certIntermediateCount(); ++i) {
      const certDescriptor *d = IKE_certIntermediate(i);
      if (!d || !d->pCertificate || !d->certLength)
        continue;
      Bytes cp(1, 4);
      cp.insert(cp.end(), d->pCertificate, d->pCertificate + d->certLength);
      w.add(NP_CERT, cp);
    }
  }
  // CERTREQ so the gateway sends its certificate when it signs.
  Bytes cr(21, 0);
  cr[0] = 4;
  w.add(NP_CERTREQ, cr);
  // With EAP the first request carries no AUTH (RFC 7296 2.16).
  if (!(sa->flags & IKE2_SA_FLAG_EAP)) {
    // Signed with the host's certificate key, else keyed with the shared key.
    const uint8_t *psk = nullptr;
    uint32_t pskLen = 0;
    int32_t s = cert ? 0 : IKE_getPsk(&psk, &pskLen);
    if (s >= 0)
      s = addOwnAuth(sa, w, id, cert, cert ? ownCertMethod() : uint8_t(AUTH_PSK), psk, pskLen);
    if (s < 0)
      return s;
  }
  // Configuration request from the host.
  ikeSettings *set = IKE_ikeSettings();
  ikeXchg &x = sa->xchg[0];
  if ((x.child.flags & IPSEC_SA_IKEV2) && set->funcPtrIkeInitCfg) {
    uint8_t *buf = nullptr;
    uint16_t blen = 0;
    uint8_t type = 0;
    int32_t cs = set->funcPtrIkeInitCfg(&buf, &blen, &type, 0, sa->id, sa);
    if (cs >= 0 && buf && blen) {
      if (type != 1) {
        if (set->funcPtrIkeReleaseCfg)
          set->funcPtrIkeReleaseCfg(buf);
        return ERR_IKE_NO_CALLBACK;
      }
      Bytes cp(4, 0);
      cp[0] = 1;
      cp.insert(cp.end(), buf, buf + blen);
      w.add(NP_CP, cp);
      std::free(x.attrs);
      x.attrs = static_cast<uint8_t *>(std::malloc(blen));
      if (x.attrs) {
        std::memcpy(x.attrs, buf, blen);
        x.attrsLen = blen;
        x.cfgType = 1;
      }
    }
    if (buf && set->funcPtrIkeReleaseCfg)
      set->funcPtrIkeReleaseCfg(buf);
  }
  Bytes body;
  writeSa(body, childProposals(st.child.spi));
  w.add(NP_SA, body);
  writeTs(body, st.child.tsi);
  w.add(NP_TSI, body);
  writeTs(body, st.child.tsr);
  w.add(NP_TSR, body);
  w.notify(N_MOBIKE_SUPPORTED);
  if (!(sa->natFlags & IKE_NAT_D_RECEIVED)) {
    Bytes d;
    auto put = [&](const vsk_ipaddr &a) {
      if (a.family == VSK_AF_INET6) {
        d.insert(d.end(), a.addr.v6, a.addr.v6 + 16);
      } else {
        uint8_t b[4];
        wr32(b, a.addr.v4);
        d.insert(d.end(), b, b + 4);
      }
    };
    put(sa->hostAddr);
    put(sa->peerAddr);
    uint8_t pp[4];
    wr16(pp, sa->localPort);
    wr16(pp + 2, sa->peerPort);
    d.insert(d.end(), pp, pp + 4);
    w.notify(N_NO_NATS_ALLOWED, d.data(), d.size());
  }
  st.nextMsgId = 1;  // IKE_SA_INIT took 0
  IKE_trace("  I --> IKE_AUTH");
  return sendRequest(sa, XCHG_AUTH, w);
}

// The next IKE_AUTH request of an EAP round: the pending EAP response, or, once the gateway's
// EAP Success has been accepted, the final AUTH keyed with the MSK (SK_pi when the method has
// none). Each request takes the next message ID on the same exchange. Without either there is
// nothing to send: the round fails rather than repeating an old request.
int32_t sendEapAuthRequest(ikeSa *sa) {
  SaState &st = state(sa);
  Writer w;
  const uint8_t *m = nullptr;
  uint32_t mlen = 0;
  if (IKE2_eapFinished(sa)) {
    uint32_t klen = 0;
    const uint8_t *key = IKE2_eapAuthKey(sa, &klen);
    if (!key) {
      key = st.keys.pi();
      klen = st.keys.prfLen;
    }
    int32_t s = addOwnAuth(sa, w, ownIdPayload(sa), false, AUTH_PSK, key, klen);
    if (s < 0)
      return s;
  } else if (IKE2_eapPending(sa, &m, &mlen)) {
    w.add(NP_EAP, m, mlen);
  } else {
    return IKE_EAP_FAILED;
  }
  IKE_trace("  I --> IKE_AUTH %s", IKE2_eapFinished(sa) ? "AUTH after EAP" : "EAP");
  return sendRequest(sa, XCHG_AUTH, w);
}

int32_t verifyPeerAuth(ikeSa *sa, const Payload &authP) {
  SaState &st = state(sa);
  if (authP.len < 4)
    return ERR_IKE_BAD_LENGTH;
  uint8_t method = authP.body[0];
  if (method != AUTH_PSK && method != AUTH_RSA && method != AUTH_ECDSA256 && method != AUTH_ECDSA384)
    return ERR_IKE_NO_AUTH_METHOD;
  Bytes octets;
  int32_t s = authOctets(st.prfId, st.initMsg[1], st.ni, st.keys.pr(), st.peerId, octets);
  if (s < 0)
    return s;
  if (method != AUTH_PSK) {
    s = verifyPeerSignature(sa, method, octets, authP.body + 4, authP.len - 4);
    wipe(octets);
    return s;
  }
  uint32_t h = prfLen(st.prfId);
  if (authP.len - 4 != h) {
    wipe(octets);
    return ERR_IKE_BAD_LENGTH;
  }
  const uint8_t *psk = nullptr;
  uint32_t pskLen = 0;
  Bytes want;
  if (IKE2_eapFinished(sa)) {
    // After EAP the gateway keys its AUTH with the MSK, or SK_pr when the method has none.
    psk = IKE2_eapAuthKey(sa, &pskLen);
    if (!psk) {
      psk = st.keys.pr();
      pskLen = st.keys.prfLen;
    }
  } else {
    s = IKE_getPsk(&psk, &pskLen);
  }
  if (s >= 0)
    s = pskAuth(st.prfId, psk, pskLen, octets, want);
  wipe(octets);
  if (s < 0)
    return s;
  bool ok = CRYPTO_memcmp(want.data(), authP.body + 4, h) == 0;
  wipe(want);
  return ok ? 0 : ERR_IKE_BAD_HASH;
}

// One EAP message of the gateway. 1: another IKE_AUTH request follows (an EAP response, or
// the final AUTH after Success). An EAP Failure followed by the gateway's session-limit vendor
// ID is reported as the session limit.
int32_t eapStep(ikeSa *sa, const Payload &eapP, const std::vector<Payload> &pl) {
  SaState &st = state(sa);
  int32_t s = IKE2_eapResponse(sa, eapP.body, eapP.len, st.peerId.data(), static_cast<uint32_t>(st.peerId.size()));
  if (s == IKE_EAP_FAILED) {
    int16_t before = sa->sessionLimitMark;
    for (size_t i = 0; i + 1 < pl.size(); ++i)
      if (&pl[i] == &eapP && pl[i + 1].type == NP_VID)
        IKE2_vidRules(sa, pl[i + 1].body, static_cast<uint16_t>(pl[i + 1].len));
    if (sa->sessionLimitMark == 31) {
      sa->sessionLimitMark = before;
      return E_SESSION_LIMIT;
    }
  }
  if (s < 0)
    IKE_trace("  EAP failed (%d)", s);
  return s < 0 ? s : 1;
}

// The gateway's IKE_AUTH response.
int32_t authI_in(ikeSa *sa, const std::vector<Payload> &pl) {
  SaState &st = state(sa);
  // Error notifications decide before anything else.
  for (const auto &p : pl) {
    if (p.type != NP_NOTIFY || p.len < 4)
      continue;
    uint16_t nt = rd16(p.body + 2);
    if (nt != 0 && nt < 16384 && nt != N_TS_UNACCEPTABLE && nt != N_NO_PROPOSAL_CHOSEN) {
      IKE_trace("  IKE_AUTH refused with notification %u", nt);
      // AUTHENTICATION_FAILED (a wrong key, a rejected identity, a refused PPK) is reported as
      // the refusal it is, not as the generic failed exchange.
      int32_t s = sa->sessionLimitMark == 31 ? E_SESSION_LIMIT
                  : nt == N_AUTHENTICATION_FAILED  ? E_BAD_AUTH
                                                   : E_NOTIFY_ERROR;
      sa->sessionLimitMark = static_cast<int16_t>(nt == 0 ? 0 : nt);
      return s;
    }
  }
  const bool eapInUse = (sa->flags & IKE2_SA_FLAG_EAP) != 0;
  const Payload *eapP = nullptr;
  for (const auto &p : pl)
    if (p.type == NP_EAP && !eapP)
      eapP = &p;
  {
    const uint8_t *m = nullptr;
    uint32_t ml = 0;
    if (eapInUse && IKE2_eapPending(sa, &m, &ml)) {
      // The gateway owes the next EAP message; nothing else is read.
      if (!eapP)
        return E_PAYLOAD_ORDER;
      return eapStep(sa, *eapP, pl);
    }
  }
  const bool eapDone = eapInUse && IKE2_eapFinished(sa);
  const Payload *idr = nullptr, *auth = nullptr, *cp = nullptr, *saP = nullptr, *tsi = nullptr, *tsr = nullptr;
  uint16_t childError = 0;
  st.certs.clear();
  for (size_t i = 0; i < pl.size(); ++i) {
    const Payload &p = pl[i];
    switch (p.type) {
    case NP_CERT:
      if (p.len < 1)
        return ERR_IKE_BAD_LENGTH;
      if (p.body[0] != 4)
        return E_CERT_ENCODING;
      if (st.certs.size() >= 8)
        return E_CERT;
      st.certs.emplace_back(p.body + 1, p.len - 1);
      break;
    case NP_IDR:
      if (idr)
        return E_BAD_ID;
      idr = &p;
      break;
    case NP_AUTH:
      if (!auth)
        auth = &p;
      break;
    case NP_CP:
      if (cp)
        return E_BAD_CFG;
      cp = &p;
      break;
    case NP_SA:
      saP = &p;
      break;
    case NP_TSI:
    case NP_TSR:
      if (takeTsPair(pl, i, tsi, tsr) < 0)
        return E_PAYLOAD_ORDER;
      break;
    case NP_NOTIFY:
      if (p.len >= 4 && rd16(p.body + 2) < 16384)
        childError = rd16(p.body + 2);
      if (p.len >= 4 && rd16(p.body + 2) == N_MOBIKE_SUPPORTED)
        sa->flags |= IKE2_SA_FLAG_MOBIKE;
      if (p.len >= 4 && rd16(p.body + 2) == IKE2_N_AUTH_LIFETIME)
        IKE2_authLifetimeNotify(sa, p.body, p.len);
      break;
    default:
      break;
    }
  }
  // The final response after EAP carries no IDr.
  if (!idr && !eapDone)
    return E_BAD_ID;
  if (idr) {
    if (idr->len < 4)
      return ERR_IKE_BAD_LENGTH;
    uint8_t idType = idr->body[0];
    if ((idType == ID_IPV4 && idr->len != 8) || (idType == ID_IPV6 && idr->len != 20))
      return ERR_IKE_BAD_LENGTH;
    if (idType != ID_IPV4 && idType != ID_IPV6 && idType != ID_FQDN && idType != ID_RFC822 && idType != ID_DN &&
        idType != ID_GN && idType != ID_KEY)
      return E_BAD_ID;
    st.peerId.assign(4, 0);
    wr16(&st.peerId[2], static_cast<uint16_t>(idr->len + 4));
    st.peerId.insert(st.peerId.end(), idr->body, idr->body + idr->len);
  }
  if (!auth)
    return E_BAD_AUTH;
  int32_t s = verifyPeerAuth(sa, *auth);
  if (s < 0) {
    IKE_trace("  gateway AUTH does not verify (%d)", s);
    st.peerAuthFailed = true;
    return s;
  }
  if (eapInUse && !eapDone) {
    // The gateway's first EAP request follows its AUTH; CP, SA and TS come with the final response.
    if (!eapP)
      return E_PAYLOAD_ORDER;
    return eapStep(sa, *eapP, pl);
  }
  if (eapDone)
    sa->flags &= ~IKE2_SA_FLAG_EAP;
  ikeSettings *set = IKE_ikeSettings();
  ikeXchg &x = sa->xchg[0];
  if (cp) {
    if (cp->len < 4)
      return ERR_IKE_BAD_LENGTH;
    if (x.cfgType == 1 && set->funcPtrIkeRespCfg) {
      if (cp->body[0] != 2)
        return E_BAD_CFG;
      s = checkCfgAttrs(cp->body + 4, cp->len - 4);
      if (s < 0)
        return s;
      auto fn = reinterpret_cast<funcPtrIkeRespCfg_t>(set->funcPtrIkeRespCfg);
      int32_t r = fn(cp->body + 4, static_cast<uint16_t>(cp->len - 4), 0, sa->id, sa);
      if (r < 0)
        IKE_trace("  configuration reply not applied (%d)", r);
    }
  }
  // The IKE SA is established from here on, whatever becomes of the child SA.
  uint64_t now = IKE_nowMs();
  sa->lastActivityMs = now;
  sa->establishedMs = now;
  sa->reauthBaseMs = now;
  sa->flags |= IKE_SA_FLAG_CONFIRMED;
  sa->state = ST_I_DONE;
  st.peerNextMsgId = 0;
  ipsecSa *child = &x.child;
  if (!saP) {
    child->merror = childError == N_NO_PROPOSAL_CHOSEN ? E_NO_PROPOSAL : E_NOTIFY_ERROR;
    IKE_trace("  no child SA (notification %u)", childError);
    if (childError == N_NO_PROPOSAL_CHOSEN)
      IKE_trace("  the gateway accepted none of the child SA proposals");
    return 0;
  }
  std::vector<Proposal> props;
  s = readSa(saP->body, saP->len, props);
  if (s == 0)
    s = takeChildChoice(sa, child, props);
  if (s == 0 && !tsi)
    s = E_BAD_TS;
  TsRange gi, gr;
  if (s == 0)
    s = readTs(tsi->body, tsi->len, gi);
  if (s == 0)
    s = readTs(tsr->body, tsr->len, gr);
  if (s == 0 && (!tsWithin(gi, st.child.tsi) || !tsWithin(gr, st.child.tsr)))
    s = E_BAD_TS;
  if (s == 0) {
    child->selProto = gi.proto;
    child->selStart[0] = gi.start;
    child->selEnd[0] = gi.end;
    child->selStart[1] = gr.start;
    child->selEnd[1] = gr.end;
    s = childKeymat(sa, child->protos[0], Bytes(), st.ni, st.nr);
  }
  if (s < 0) {
    child->merror = s;
    IKE_trace("  child SA refused (%d)", s);
    return 0;
  }
  child->state = 13;
  child->flags |= IPSEC_SA_DONE;
  return 0;
}

// ---- Requests of the gateway ----------------------------------------------------------------------

// The gateway deletes child SAs: only the named children of this IKE SA go, both directions,
// and the answer carries the paired Delete with our inbound SPIs.
void deleteChildren(ikeSa *sa, const ike2Delete &del, Writer &w) {
  std::vector<ike2ChildSpis> own;
  std::vector<ipsecSa *> recs;
  for (int i = 0; i < kIkeXchgSlots; ++i) {
    ipsecSa *c = &sa->xchg[i].child;
    if (!(c->flags & IPSEC_SA_USED) || (c->flags & IPSEC_SA_DELETED) || (c->state != 13 && c->state != 16))
      continue;
    for (uint8_t k = 0; k < c->numProtos && k < 2; ++k) {
      const ipsecProto &pr = c->protos[k];
      bool ours = (c->flags & IPSEC_SA_INITIATOR) != 0;
      own.push_back({pr.protocol, ours ? pr.spiI : pr.spiR, ours ? pr.spiR : pr.spiI});
      recs.push_back(c);
    }
  }
  std::vector<size_t> remove;
  std::vector<uint32_t> reply;
  IKE2_planChildDelete(del, own, remove, reply);
  for (size_t idx : remove) {
    for (uint32_t spi : {own[idx].outSpi, own[idx].inSpi}) {
      ipsecKeyDel kd;
      std::memset(&kd, 0, sizeof kd);
      kd.ipProto = own[idx].proto == IKE2_PROTO_AH ? 51 : 50;
      kd.spi = spi;
      kd.dst = sa->peerAddr;
      kd.peerPort = (sa->natFlags & IKE_NAT_PORT_4500) ? sa->peerPort : 0;
      IPSEC_keyDelete(&kd);
    }
    ipsecSa *c = recs[idx];
    if (!(c->flags & IPSEC_SA_DELETED))
      IKE_delIPsecSa(c, sa);
    IKE_trace("  gateway deleted child SA %08x/%08x", own[idx].inSpi, own[idx].outSpi);
  }
  if (!reply.empty())
    w.add(NP_DELETE, IKE2_deleteBody(del.proto, reply));
}

// A gateway request we cannot read, though its ICV verified: its message ID is used up and it
// is answered with INVALID_SYNTAX alone, so the gateway neither retransmits it nor gives up
// on the SA. `why` is returned.
int32_t answerInvalidSyntax(ikeSa *sa, uint8_t type, uint32_t msgId, int32_t why) {
  SaState &st = state(sa);
  st.rx = Exchange{};
  st.rx.used = true;
  st.rx.type = type;
  st.rx.msgId = msgId;
  st.peerNextMsgId = msgId + 1;
  IKE_trace("  malformed request %u of exchange %u (%d): INVALID_SYNTAX", msgId, type, why);
  Writer err;
  err.notify(N_INVALID_SYNTAX);
  sendProtected(sa, st.rx, type, true, msgId, err);
  return why;
}

// The CFG_REPLY to a gateway's CFG_REQUEST (the body of `cp`), from the host's hook: each of its
// attributes must pass the attribute table (else the request fails); octets that make no whole
// attribute are dropped. No hook, or no reply, leaves `body` empty.
int32_t configReply(ikeSa *sa, const Payload &cp, Bytes &body) {
  ikeSettings *set = IKE_ikeSettings();
  auto fn = reinterpret_cast<funcPtrIkeGetCfg_t>(set->funcPtrIkeGetCfg);
  if (!fn)
    return 0;
  SaState &st = state(sa);
  const bool haveId = st.peerId.size() > 8;
  uint8_t *reply = nullptr;
  uint16_t replyLen = 0;
  int32_t s = fn(&reply, &replyLen, cp.body + 4, static_cast<uint16_t>(cp.len - 4), haveId ? st.peerId.data() + 8 : nullptr,
                 haveId ? static_cast<uint16_t>(st.peerId.size() - 8) : 0, haveId ? st.peerId[4] : 0, nullptr, 0,
                 &sa->peerAddr, (sa->natFlags & IKE_NAT_PEER_BEHIND) ? sa->peerPort : 0, sa->serverInst, sa);
  if (s >= 0 && reply && replyLen) {
    body = {2, 0, 0, 0};
    uint32_t met = 0;
    size_t off = 0;
    while (s >= 0 && replyLen - off > 4) {
      uint16_t alen = rd16(reply + off + 2);
      if (alen > replyLen - off - 4)
        break;  // bytes that make no whole attribute are dropped
      s = checkCfgAttr(rd16(reply + off) & 0x7FFF, alen, met);
      if (s >= 0)
        body.insert(body.end(), reply + off, reply + off + 4 + alen);
      off += 4 + alen;
    }
  }
  if (reply && set->funcPtrIkeReleaseCfg)
    set->funcPtrIkeReleaseCfg(reply);
  if (s < 0)
    body.clear();
  return s < 0 ? s : 0;
}

// `moved` is set when the gateway moved the SA to the request's source (UPDATE_SA_ADDRESSES).
int32_t answerPeer(ikeSa *sa, uint8_t type, uint32_t msgId, const std::vector<Payload> &pl, bool *moved) {
  SaState &st = state(sa);
  Writer w;
  bool deleteIke = false;
  bool update = false;
  int32_t childSlot = 0;
  int32_t malformed = 0;
  const Payload *cfgRequest = nullptr;
  if (type == XCHG_INFO) {
    for (const auto &p : pl) {
      if (p.type == NP_CP) {
        // One CFG_REQUEST with attributes the table allows.
        malformed = cfgRequest ? E_BAD_CFG : p.len < 4 ? ERR_IKE_BAD_LENGTH : p.body[0] != 1 ? E_BAD_CFG : 0;
        if (malformed == 0)
          malformed = checkCfgAttrs(p.body + 4, p.len - 4);
        if (malformed < 0)
          break;
        cfgRequest = &p;
        continue;
      }
      if (p.type == NP_NOTIFY) {
        ike2Notify n;
        int32_t ns = IKE2_readNotify(p.body, p.len, n);
        Bytes echo;
        if (ns == 0 && n.type == IKE2_N_R_U_THERE) {
          ns = IKE2_rUThereAck(n, echo);
          if (ns == 0)
            IKE_trace("  R-U-THERE %u answered", rd32(n.data));
        } else if (ns == 0 && n.type == IKE2_N_UPDATE_SA_ADDRESSES && (sa->flags & IKE2_SA_FLAG_MOBIKE)) {
          update = true;
        } else if (ns == 0 && n.type == IKE2_N_AUTH_LIFETIME) {
          // The gateway may set the lifetime in any exchange; it counts from now.
          ns = IKE2_authLifetimeNotify(sa, p.body, p.len, IKE_nowMs() - sa->reauthBaseMs);
        } else if (ns == 0 && n.type == IKE2_N_COOKIE2 && (sa->flags & IKE2_SA_FLAG_MOBIKE)) {
          // Echoed unchanged so the gateway knows the answer comes from where it asked.
          if (n.dataLen < 8 || n.dataLen > 64)
            ns = ERR_IKE_BAD_COOKIE2;
          else
            echo = IKE2_notifyBody(IKE2_N_COOKIE2, 0, 0, n.data, n.dataLen);
        }
        if (ns < 0) {
          malformed = ns;
          break;
        }
        if (!echo.empty())
          w.add(NP_NOTIFY, echo);
        continue;
      }
      if (p.type != NP_DELETE)
        continue;
      ike2Delete del;
      int32_t ds = IKE2_readDelete(p.body, p.len, del);
      if (ds < 0) {
        malformed = ds;
        break;
      }
      if (del.proto == IKE2_PROTO_IKE)
        deleteIke = true;
      else
        deleteChildren(sa, del, w);
    }
  } else if (type == XCHG_CHILD) {
    childSlot = IKE2_childResponder(sa, pl, w);
    if (childSlot < 0)
      return answerInvalidSyntax(sa, type, msgId, childSlot);
  } else {
    // IKE_AUTH on an established SA, IKE_SA_INIT inside it, or a type we do not know.
    return answerInvalidSyntax(sa, type, msgId, ERR_IKE_UNSUPPORTED_EXCHANGE);
  }
  if (malformed == 0 && cfgRequest) {
    Bytes reply;
    malformed = configReply(sa, *cfgRequest, reply);
    if (!reply.empty())
      w.add(NP_CP, reply);
  }
  if (malformed < 0)
    return answerInvalidSyntax(sa, type, msgId, malformed);
  st.rx.used = true;
  st.rx.type = type;
  st.rx.msgId = msgId;
  st.peerNextMsgId = msgId + 1;
  IKE_trace("  <-- R %s", type == XCHG_INFO ? "INFORMATIONAL" : "CREATE_CHILD_SA");
  int32_t s = sendProtected(sa, st.rx, type, true, msgId, w);
  // The request's source, where the answer went, is the SA's gateway address from now on.
  *moved = update;
  if (childSlot > 0)
    IKE2_childInstall(sa, childSlot);
  if (deleteIke) {
    IKE_trace("  gateway deleted the IKE SA");
    IKE2_delSa(sa, 0, E_DELETED_BY_PEER);
  }
  return s;
}

void completeAuth(ikeSa *sa) {
  ikeXchg &x = sa->xchg[0];
  // The exchange is over before anyone hears of it: a Delete asked for from a report goes at once.
  SaState &st = state(sa);
  st.ix.used = false;
  st.ix.saved.clear();
  IKE2_finalizeSa(sa, sa->establishedMs, 0);
  if (x.child.state == 13 || x.child.state == 16) {
    ikeMsgContext c;
    std::memset(&c, 0, sizeof c);
    c.sa = sa;
    c.xchg = &x;
    IKE_addIPsecKey(&c);
  } else if (x.child.merror) {
    // Reported once: the record is done with, so the SA's end reports it no second time.
    IKE_delIPsecSa(&x.child, sa);
  }
}

// A Delete that waited for our request in flight goes once that request has ended.
void sendQueuedDelete(ikeSa *sa) {
  if (!live(sa))
    return;
  SaState &st = state(sa);
  if (!st.deleteQueued || st.ix.used)
    return;
  st.deleteQueued = false;
  IKE2_delSa(sa, 1, 0);
}

// The gateway's AUTH or certificate did not verify, but the gateway already holds the SA as
// established: it learns of the failure (and of the SA's end) before we stop.
void tellAuthFailed(ikeSa *sa) {
  Writer w;
  w.notify(N_AUTHENTICATION_FAILED);
  uint8_t del[4] = {1, 0, 0, 0};
  w.add(NP_DELETE, del, 4);
  IKE_trace("  I --> INFORMATIONAL AUTHENTICATION_FAILED, Delete (id=0x%x)", sa->id);
  sendRequest(sa, XCHG_INFO, w);
}

int32_t recvLocked(const vsk_ipaddr *from, uint16_t fromPort, uint8_t *data, uint32_t len, uint32_t serverInst,
                   int32_t marked);

// An established SA whose gateway supports MOBIKE takes messages from any address of the SA's
// family and any port: the ICV decides, and only the gateway's UPDATE_SA_ADDRESSES moves it.
bool roaming(const ikeSa *sa) { return established(sa) && (sa->flags & IKE2_SA_FLAG_MOBIKE); }

// A message of an SA comes from its gateway's address and port, with the marker once the SA
// uses the NAT traversal port.
int32_t checkSender(const ikeSa *sa, const vsk_ipaddr *from, uint16_t fromPort, int32_t marked) {
  const bool anywhere = roaming(sa) && from->family == sa->peerAddr.family;
  if (!IKE_addrEqual(from, &sa->peerAddr) && !anywhere)
    return ERR_IKE_BAD_EXCHANGE;
  if (!marked && (sa->natFlags & IKE_NAT_PORT_4500))
    return ERR_IKE_BAD_PORT;
  if (fromPort != sa->peerPort && !anywhere)
    return ERR_IKE_BAD_PORT;
  return 0;
}

// A fragment datagram: checked like a whole message, stored, and once a set joins into a message
// whose ICV verifies, that message goes through the intake like any other.
int32_t fragIn(const vsk_ipaddr *from, uint16_t fromPort, const uint8_t *msg, uint32_t n, uint32_t serverInst,
               int32_t marked) {
  if (IKE2_fragCheck(msg, n) <= 0)
    return ERR_IKE_FRAG_LENGTH;
  if ((msg[17] >> 4) != 2)
    return ERR_IKE_BAD_VERSION;
  if (IKE_isEmptyCky(msg))
    return ERR_IKE_BAD_COOKIE;
  ikeSa *sa = nullptr;
  int32_t s = IKE_getSa(msg, msg + 8, (msg[19] & HDR_INITIATOR) ? 2 : 1, from, &sa, serverInst);
  if (s < 0)
    return s;
  if (!sa || !isV2(sa))
    return ERR_IKE_BAD_COOKIE;
  s = checkSender(sa, from, fromPort, marked);
  if (s < 0)
    return s;
  if (IKE_isEmptyCky(msg + 8))
    return ERR_IKE_BAD_COOKIE;
  if (!keysReady(sa))
    return 0;  // fragments before the keys exist are ignored
  SkParams in = inParams(sa);
  auto verify = [&in](const uint8_t *m, size_t len) {
    Bytes inner;
    uint8_t first = 0;
    bool ok = skOpen(m, len, in, inner, &first) == 0;
    wipe(inner);
    return ok;
  };
  Bytes whole;
  bool complete = false;
  s = IKE2_fragRecv(sa, msg, n, IKE_nowMs(), verify, whole, complete);
  if (s < 0 || !complete)
    return s;
  Bytes dg;
  if (marked)
    dg.assign(4, 0);
  dg.insert(dg.end(), whole.begin(), whole.end());
  return recvLocked(from, fromPort, dg.data(), static_cast<uint32_t>(dg.size()), serverInst, marked);
}

int32_t recvLocked(const vsk_ipaddr *from, uint16_t fromPort, uint8_t *data, uint32_t len, uint32_t serverInst,
                   int32_t marked) {
  {
    vsk_ipaddr local{};
    ikeSettings *set = IKE_ikeSettings();
    bool have = set->funcPtrIkeGetHostAddr && set->funcPtrIkeGetHostAddr(&local, serverInst) >= 0;
    IKE_trace("RECV %u bytes from %s[%u] at %s", len, addrText(*from).c_str(), fromPort,
              have ? addrText(local).c_str() : std::to_string(serverInst).c_str());
  }
  if (marked && fromPort == kIkePort)
    return ERR_IKE_BAD_PORT;
  if (!marked && fromPort == kIkeNattPort)
    return ERR_IKE_BAD_PORT;
  uint8_t *msg = data;
  size_t n = len;
  if (marked) {
    if (n < 4)
      return ERR_IKE_BAD_LENGTH;
    if (rd32(msg) != 0)
      return ERR_IKE_ESP_ON_IKE_PORT;
    msg += 4;
    n -= 4;
  }
  if (n < kHdrLen)
    return ERR_IKE_BAD_LENGTH;
  uint8_t np = msg[16], type = msg[18], flags = msg[19];
  if (np == NP_FRAG)
    return fragIn(from, fromPort, msg, static_cast<uint32_t>(n), serverInst, marked);
  uint32_t hlen = rd32(msg + 24);
  if (hlen < kHdrLen || hlen > n)
    return ERR_IKE_BAD_LENGTH;
  n = hlen;
  if ((msg[17] >> 4) != 2)
    return ERR_IKE_BAD_VERSION;
  if (IKE_isEmptyCky(msg))
    return ERR_IKE_BAD_COOKIE;
  bool response = (flags & HDR_RESPONSE) != 0;
  uint32_t msgId = rd32(msg + 20);
  ikeSa *sa = nullptr;
  int32_t s = IKE_getSa(msg, msg + 8, (flags & HDR_INITIATOR) ? 2 : 1, from, &sa, serverInst);
  if (s < 0)
    return s;
  if (!sa || !isV2(sa)) {
    // No responder role: an IKE_SA_INIT request, from the gateway or anyone else, never
    // creates or replaces an SA here.
    IKE_trace("  no IKE SA for this message: dropped");
    return ERR_IKE_BAD_COOKIE;
  }
  s = checkSender(sa, from, fromPort, marked);
  if (s < 0)
    return s;
  SaState &st = state(sa);
  if (!keysReady(sa)) {
    // Only the IKE_SA_INIT response is possible here.
    if (!response || type != XCHG_SA_INIT || msgId != 0 || !st.ix.used || st.ix.type != XCHG_SA_INIT)
      return ERR_IKE_UNSUPPORTED_EXCHANGE;
    sa->lastActivityMs = IKE_nowMs();
    s = initI_in(sa, msg, n, fromPort);
    if (s < 0) {
      IKE_trace("  IKE_SA_INIT failed (%d)", s);
      IKE2_delSa(sa, 0, s);
    }
    return s;
  }
  if (np != NP_SK)
    return ERR_IKE_BAD_EXCHANGE;
  Bytes inner;
  uint8_t first = 0;
  s = skOpen(msg, n, inParams(sa), inner, &first);
  if (s < 0) {
    IKE_trace("  protected message refused (%d)", s);
    return s;
  }
  std::vector<Payload> pl;
  s = splitPayloads(first, inner.data(), inner.size(), pl);
  if (s < 0) {
    // A gateway request in its turn still gets an answer; a response that does not split
    // fails like any bad response.
    if (response || !established(sa))
      return s;
    AnswerTo to(from, fromPort);
    if (st.rx.used && msgId == st.rx.msgId && !st.rx.saved.empty())
      return resendAnswer(sa, st.rx);
    if (msgId != st.peerNextMsgId)
      return ERR_IKE_BAD_MSGID;
    return answerInvalidSyntax(sa, type, msgId, s);
  }
  sa->lastActivityMs = IKE_nowMs();
  sa->flags &= ~IKE_SA_FLAG_DPD_FAILED;
  IKE_countBytes(sa, static_cast<uint32_t>(n));
  if (response) {
    if (!st.ix.used || msgId != st.ix.msgId || type != st.ix.type)
      return ERR_IKE_BAD_MSGID;
    if (type == XCHG_AUTH) {
      s = authI_in(sa, pl);
      if (s > 0)
        s = sendEapAuthRequest(sa);  // the EAP round goes on
      else if (s == 0)
        completeAuth(sa);
      if (s < 0) {
        if (st.peerAuthFailed)
          tellAuthFailed(sa);
        IKE2_delSa(sa, 0, s);
        return s;
      }
      if (sa->xchg[0].child.merror == E_NO_PROPOSAL) {
        // The gateway took none of our child proposals: a second child request would meet the
        // same refusal, so the SA ends now and the gateway hears of it.
        IKE2_delSa(sa, 1, E_NO_PROPOSAL);
      }
      return 0;
    }
    if (type == XCHG_CHILD) {
      s = IKE2_rekeyAnswer(sa, pl);
      sendQueuedDelete(sa);
      return s;
    }
    int32_t us = 0;
    if (type == XCHG_INFO && IKE2_addrUpdateAnswer(sa, pl, &us)) {
      st.ix.used = false;
      st.ix.saved.clear();
      sendQueuedDelete(sa);
      return us;
    }
    // Answers to our INFORMATIONAL (the Delete) end the exchange.
    st.ix.used = false;
    st.ix.saved.clear();
    if (type == XCHG_INFO && (sa->flags & IKE2_SA_FLAG_SECOND_DELETE)) {
      sa->flags &= ~IKE2_SA_FLAG_SECOND_DELETE;
      IKE2_delSa(sa, 0, 0);
    }
    sendQueuedDelete(sa);
    return 0;
  }
  if (!established(sa))
    return ERR_IKE_UNSUPPORTED_EXCHANGE;
  // On a MOBIKE SA a request from elsewhere is answered where it came from; the SA keeps its
  // gateway address unless the request moves it.
  AnswerTo to(from, fromPort);
  if (st.rx.used && msgId == st.rx.msgId && !st.rx.saved.empty()) {
    IKE_trace("  retransmitted request %u: answer again", msgId);
    return resendAnswer(sa, st.rx);
  }
  if (msgId != st.peerNextMsgId)
    return ERR_IKE_BAD_MSGID;
  bool moved = false;
  s = answerPeer(sa, type, msgId, pl, &moved);
  if (moved) {
    sa->peerAddr = *from;
    sa->peerPort = fromPort;
    IKE_trace("  gateway moved the SA to %s[%u]", addrText(sa->peerAddr).c_str(), sa->peerPort);
    IKE2_doUpdateSa(sa);
  }
  return s;
}

}  // namespace

// ---- Interface the core calls ----------------------------------------------------------------------

int32_t IKE2_msgRecv(const vsk_ipaddr *from, uint16_t fromPort, uint8_t *data, uint32_t len, uint32_t serverInst,
                     int32_t marked) {
  if (!from || !data)
    return ERR_IKE_BAD_ARG;
  // Engine events come only through the in-process queue; a datagram is always a datagram.
  if (!IKE_addrUsableV4(from) || fromPort == 0)
    return ERR_IKE_BAD_ARG;
  if (marked && len == 1 && data[0] == 0xFF)
    return 0;  // NAT keepalive
  IKE_lock();
  int32_t s = recvLocked(from, fromPort, data, len, serverInst, marked);
  IKE_unlock();
  return s;
}

ikeSa *IKE2_newSa(const vsk_ipaddr *peer, uint16_t peerPort, const uint8_t *spiI, ikeSa *pred, int32_t natt,
                  uint32_t serverInst) {
  if (spiI)
    return nullptr;  // the client never answers an IKE_SA_INIT
  ikeSa *sa = nullptr;
  int32_t s = IKE_allocSa(peer, peerPort, nullptr, &sa, pred, natt, serverInst);
  if (s < 0 || !sa) {
    IKE_trace("IKE_allocSa() returns error %d", s);
    return nullptr;
  }
  resetState(sa);
  SaState &st = state(sa);
  st.used = true;
  sa->state = ST_I_NEW;
  if (!pred)
    sa->id |= IKE2_SA_ID_BIT;
  sa->flags |= IKE_SA_FLAG_INITIATOR | IKE2_SA_FLAG_AUTHENTICATED;
  ikeSettings *set = IKE_ikeSettings();
  st.offeredGroups = offerGroups(sa);
  uint16_t g = sa->numGroups > 0 ? sa->groups[0] : 0;
  if (!g || !groupSupported(g))
    g = st.offeredGroups.empty() ? 0 : st.offeredGroups.front();
  st.dhGroup = g;
  sa->dhGroup = g;
  uint32_t life = set->ikeLifetime ? set->ikeLifetime : set->ikeLifetimeMax;
  sa->lifeSecs = life > kIkeLifetimeCapSecs ? kIkeLifetimeCapSecs : life;
  sa->lifeKBytes = set->ikeLifetimeKBytes ? set->ikeLifetimeKBytes : set->ikeLifetimeKBytesMax;
  st.ni.resize(kNonceLen);
  RAND_bytes(st.ni.data(), static_cast<int>(kNonceLen));
  // EAP when the connection's method (the host's hook, else the settings) has a row.
  uint32_t eapMethod = 0;
  if (IKE_CUSTOM_getEapProto(&eapMethod) < 0)
    eapMethod = set->eapMethod;
  IKE2_eapSaInit(sa, eapMethod, pred, set);
  return sa;
}

int32_t IKE2_evtInit(ikeEvtEntry *e, ikeSa *old, ikeSa **out) {
  ikeEvtStart at;
  int32_t s = IKE_evtStartOf(e, old, out, &at);
  if (s < 0)
    return s;
  ikeSa *sa = IKE2_newSa(&at.peer, at.port, nullptr, nullptr, at.natt, at.inst);
  if (!sa)
    return ERR_IKE_NO_SLOT;
  if (e->evt.evtFlags & IKE_EVT_FLAG_INITIAL_CONTACT)
    sa->flags |= IKE_SA_FLAG_SEND_INITIAL_CONTACT;
  SaState &st = state(sa);
  // The first child SA: asks for the configuration and covers what the event names.
  ikeXchg &x = sa->xchg[0];
  std::memset(&x.child, 0, sizeof x.child);
  x.flags = IKE_XCHG_USED | IKE_XCHG_INITIATOR;
  x.startMs = IKE_nowMs();
  x.child.flags = IPSEC_SA_USED | IPSEC_SA_INITIATOR | IPSEC_SA_IKEV2;
  x.child.createdMs = x.startMs;
  x.child.state = 10;
  x.child.id = sa->id;
  uint32_t spi = 0;
  do {
    RAND_bytes(reinterpret_cast<uint8_t *>(&spi), 4);
  } while (spi < 256);
  st.child.spi = spi;
  eventSelectors(e->evt, st.child.tsi, st.child.tsr);
  s = sendInitRequest(sa);
  if (s < 0) {
    IKE2_delSa(sa, 0, s);
    return s;
  }
  *out = sa;
  return 0;
}

int32_t IKE2_evtQuick(ikeSa *sa, ikeEvtEntry *e) {
  if (!sa || !e || !live(sa))
    return ERR_IKE_BAD_ARG;
  return IKE2_childForEvent(sa, e);
}

int32_t IKE2_evtInfo(ikeSa *sa, ikeEvtEntry *) {
  if (!sa || !live(sa))
    return 0;
  return IKE2_delSa(sa, 1, 0);
}

int32_t IKE2_delSa(ikeSa *sa, int32_t notify, int32_t reason) {
  if (!sa || !live(sa))
    return 0;
  if (reason != 0 && sa->merror == 0)
    sa->merror = reason;
  SaState &st = state(sa);
  bool wasEstablished = established(sa);
  if (wasEstablished && notify && !(sa->flags & IKE2_SA_FLAG_SECOND_DELETE) && st.ix.used) {
    // One request at a time: a Delete sent beside an unanswered request is one the gateway
    // drops. It goes once that request is answered or has timed out.
    if (!st.deleteQueued)
      IKE_trace("  Delete waits for the answer to request %u (id=0x%x)", st.ix.msgId, sa->id);
    st.deleteQueued = true;
    return 0;
  }
  if (wasEstablished && notify && !(sa->flags & IKE2_SA_FLAG_SECOND_DELETE)) {
    // Tell the gateway. The SA stays, delete-pending, while the Delete is retransmitted like
    // any request; its answer or its time-out ends the SA, as does a second call.
    Writer w;
    uint8_t del[4] = {1, 0, 0, 0};
    w.add(NP_DELETE, del, 4);
    IKE_trace("  I --> INFORMATIONAL Delete (id=0x%x)", sa->id);
    if (sendRequest(sa, XCHG_INFO, w) == 0) {
      sa->flags |= IKE2_SA_FLAG_SECOND_DELETE;
      return 0;
    }
  }
  IKE_status(IKE_STATUS_CAT_IKESA, wasEstablished ? 2 : 0, sa->id, sa, nullptr);
  ipsecSa *child = &sa->xchg[0].child;
  if (child->flags & IPSEC_SA_USED) {
    if (child->merror == 0 && child->state != 13 && child->state != 16)
      child->merror = sa->merror;
    IKE_delIPsecSa(child, sa);
    std::free(sa->xchg[0].attrs);
    sa->xchg[0].attrs = nullptr;
    std::memset(&sa->xchg[0].child, 0, sizeof(ipsecSa));
  }
  std::free(sa->peerIdPayload);
  sa->peerIdPayload = nullptr;
  IKE_certReleaseSa(sa);
  resetState(sa);
  sa->flags &= ~IKE2_SA_FLAG_SECOND_DELETE;
  sa->flags |= IKE_SA_FLAG_DELETED;
  return 0;
}

int32_t IKE2_finalizeSa(ikeSa *sa, uint64_t time, int32_t) {
  if (!sa || !live(sa))
    return 0;
  // Older SAs toward the same gateway give way to the new one.
  for (int i = 0; i < m_ikeSaNum; ++i) {
    ikeSa *o = &m_ikeSa[i];
    if (o == sa || !live(o) || !isV2(o) || o->serverInst != sa->serverInst ||
        !IKE_addrEqual(&o->peerAddr, &sa->peerAddr))
      continue;
    if (!established(o) || o->establishedMs > sa->establishedMs)
      continue;
    if (o->flags & IKE2_SA_FLAG_REAUTH_WANTED) {
      // Replaced by its reauthentication: it goes on the next tick, once its own request (if
      // any) has ended, with the reauthentication's reason.
      o->flags |= IKE_SA_FLAG_REAUTH;
      IKE_trace("  IKE SA 0x%x replaced by reauthentication (id=0x%x)", o->id, sa->id);
      continue;
    }
    if (!(o->flags & (IKE_SA_FLAG_REPLACED | IKE2_SA_FLAG_SECOND_DELETE)))
      IKE2_delSa(o, 1, STATUS_IKE_REKEY);
  }
  sa->flags |= IKE_SA_FLAG_CONFIRMED;
  if (time)
    sa->establishedMs = time;
  IKE_trace("IKE SA established (id=0x%x)", sa->id);
  IKE_status(IKE_STATUS_CAT_IKESA, 1, sa->id, sa, nullptr);
  return 0;
}

int32_t IKE2_updateSadb(void) {
  ikeSettings *set = IKE_ikeSettings();
  uint64_t now = IKE_nowMs();
  uint64_t timeout = static_cast<uint64_t>(set->exchangeTimeout ? set->exchangeTimeout : 20) * 1000;
  uint64_t interval = set->retransmitInterval ? set->retransmitInterval : 3800;
  // One keepalive pass per period, over every SA whose client side is behind a NAT.
  static uint64_t lastKeepaliveMs = 0;
  bool keepaliveRound = false;
  if (set->natKeepaliveMinutes != 0 &&
      now - lastKeepaliveMs > static_cast<uint64_t>(set->natKeepaliveMinutes) * 60000) {
    keepaliveRound = true;
    lastKeepaliveMs = now;
  }
  for (int i = 0; i < m_ikeSaNum; ++i) {
    ikeSa *sa = &m_ikeSa[i];
    if (!live(sa) || !isV2(sa))
      continue;
    if (keepaliveRound && (sa->natFlags & IKE_NAT_LOCAL_BEHIND) && set->funcPtrIkeXchgSend) {
      uint8_t ka = 0xFF;
      set->funcPtrIkeXchgSend(&sa->peerAddr, sa->peerPort, &ka, 1, sa->serverInst, 1);
    }
    SaState &st = state(sa);
    if (st.ix.used) {
      if (now - st.ix.createdMs >= timeout) {
        IKE_trace("  exchange timed out (id=0x%x)", sa->id);
        if (st.deleteQueued) {
          // The waiting Delete still goes, with the reason it was asked for; the answer to it
          // is no answer to the request that timed out.
          st.ix.used = false;
          st.ix.saved.clear();
          IKE2_addrUpdateRelease(sa);
          sendQueuedDelete(sa);
          continue;
        }
        // An unanswered Delete ends the SA for the reason it was asked for.
        IKE2_delSa(sa, 0, (sa->flags & IKE2_SA_FLAG_SECOND_DELETE) ? 0 : ERR_IKE_TIMEOUT);
        continue;
      }
      if (now - st.ix.lastSentMs >= interval)
        resend(sa, st.ix);
    }
    if ((sa->flags & IKE_SA_FLAG_REAUTH) && !(sa->flags & IKE2_SA_FLAG_SECOND_DELETE) && !st.ix.used &&
        (initiator(sa) || now - sa->lastActivityMs > timeout)) {
      IKE2_delSa(sa, 1, STATUS_IKE_LIFETIME_REAUTH);
      continue;
    }
    if (!st.ix.used && established(sa))
      IKE2_upkeepEstablished(sa, now);
    if (!(sa->flags & IKE2_SA_FLAG_SECOND_DELETE) && IKE_checkExpSa(now, sa))
      IKE2_delSa(sa, established(sa) ? 1 : 0, sa->merror ? sa->merror : STATUS_IKE_LIFETIME_SECS);
  }
  return 0;
}

// IKE2_keyUpdate: ike2/upkeep/ike2_addr_update.cpp.

int32_t IKE_checkGroup(uint16_t group, int32_t peerAsked, ikeSa *, ikeSa *negotiated, ipsecSa *child) {
  if (negotiated && negotiated->numGroups > 0) {
    for (int32_t i = 0; i < negotiated->numGroups; ++i)
      if (negotiated->groups[i] == group)
        return 0;
    return 3;
  }
  if (child && child->numGroups > 0) {
    for (int32_t i = 0; i < child->numGroups; ++i)
      if (child->groups[i] == group)
        return 0;
    return 4;
  }
  if (group == 0)
    return negotiated ? 2 : 0;
  if (!IKE_dhGroup(group))
    return 1;
  if (peerAsked && group >= 15 && group <= 18)
    return 1;
  return 0;
}
