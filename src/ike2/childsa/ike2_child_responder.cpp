#include "ike2/childsa/ike2_child_responder.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "ike/core/ike.h"
#include "ike/core/ike_crypto.h"
#include "ike2/childsa/ike2_childsa.h"

using namespace ike2;

namespace {

constexpr uint16_t N_REKEY_SA = 16393;

// ESP transforms this client takes: AES-CBC or 3DES with HMAC, or AES-GCM-16; ESN off.
bool takeEsp(const Proposal &p, ipsecProto &pr, uint16_t *dh) {
  uint16_t encr = 0, keyBits = 0, integ = 0;
  bool esnOff = false;
  *dh = 0;
  for (const auto &t : p.transforms) {
    switch (t.type) {
    case T_ENCR:
      if (!encr && CHILDSA_findAeadAlgo(0, t.id, 0, 0, t.keyBits / 8, nullptr)) {
        encr = t.id;
        keyBits = t.keyBits;
      }
      break;
    case T_INTEG:
      if (!integ && CHILDSA_findAuthAlgo(0, 0, t.id, 0))
        integ = t.id;
      break;
    case T_ESN:
      esnOff = esnOff || t.id == 0;
      break;
    case T_DH:
      if (!*dh && t.id && IKE_dhGroup(t.id))
        *dh = t.id;
      break;
    default:
      break;
    }
  }
  bool aead = encr >= 18 && encr <= 20;
  if (!encr || !esnOff || (!aead && !integ))
    return false;
  std::memset(&pr, 0, sizeof pr);
  pr.proposalNum = p.num;
  pr.protocol = 3;
  pr.cipher = static_cast<uint8_t>(encr);
  pr.keyLen = encr == 3 ? 24 : static_cast<uint16_t>(keyBits / 8);
  pr.integAlg = aead ? 0 : integ;
  pr.encapMode = 1;
  return true;
}

Proposal echo(const Proposal &p, const ipsecProto &pr, uint32_t ourSpi, uint16_t dh) {
  Proposal o;
  o.num = p.num;
  o.protocol = 3;
  o.spi.resize(4);
  wr32(o.spi.data(), ourSpi);
  o.transforms.push_back({T_ENCR, pr.cipher, pr.cipher == 3 ? uint16_t(0) : uint16_t(pr.keyLen * 8)});
  if (pr.integAlg)
    o.transforms.push_back({T_INTEG, pr.integAlg, 0});
  if (dh)
    o.transforms.push_back({T_DH, dh, 0});
  o.transforms.push_back({T_ESN, 0, 0});
  return o;
}

int32_t freeSlot(ikeSa *sa) {
  for (int32_t i = 1; i < kIkeXchgSlots; ++i) {
    const ipsecSa &c = sa->xchg[i].child;
    if (!(c.flags & IPSEC_SA_USED) || (c.flags & IPSEC_SA_DELETED))
      return i;
  }
  // Every slot holds a live child: the oldest one beyond the first gives way.
  return -1;
}

}  // namespace

int32_t IKE2_childResponder(ikeSa *sa, const std::vector<Payload> &pl, Writer &w) {
  SaState &st = state(sa);
  const Payload *saP = nullptr, *nonce = nullptr, *ke = nullptr, *tsi = nullptr, *tsr = nullptr;
  for (size_t i = 0; i < pl.size(); ++i) {
    const Payload &p = pl[i];
    switch (p.type) {
    case NP_SA:
      if (saP)
        return E_PAYLOAD_ORDER;
      saP = &p;
      break;
    case NP_NONCE:
      nonce = &p;
      break;
    case NP_KE:
      ke = &p;
      break;
    case NP_TSI:
      if (i + 1 >= pl.size() || pl[i + 1].type != NP_TSR)
        return E_PAYLOAD_ORDER;
      tsi = &p;
      tsr = &pl[i + 1];
      ++i;
      break;
    case NP_TSR:
      return E_PAYLOAD_ORDER;
    case NP_NOTIFY:
      if (p.len >= 4 && rd16(p.body + 2) == N_REKEY_SA)
        IKE_trace("  gateway rekeys a child SA");
      break;
    default:
      break;
    }
  }
  if (!saP)
    return E_NO_SA;
  if (!nonce || nonce->len < 16 || nonce->len > 256)
    return E_NO_NONCE;
  std::vector<Proposal> props;
  int32_t s = readSa(saP->body, saP->len, props);
  if (s < 0)
    return s;
  if (props.empty())
    return E_NO_SA;
  if (props[0].protocol == 1) {
    // Rekeying the IKE SA from the gateway's side is not taken; it reauthenticates instead.
    w.notify(N_NO_ADDITIONAL_SAS);
    return 0;
  }
  if (!tsi) {
    w.notify(N_TS_UNACCEPTABLE);
    return 0;
  }
  int32_t slot = freeSlot(sa);
  if (slot < 0) {
    w.notify(N_NO_ADDITIONAL_SAS);
    return 0;
  }
  const Proposal *chosen = nullptr;
  ipsecProto pr{};
  uint16_t dh = 0;
  for (const auto &p : props) {
    if (p.protocol != 3 || p.spi.size() != 4)
      continue;
    if (takeEsp(p, pr, &dh)) {
      chosen = &p;
      break;
    }
  }
  if (!chosen) {
    w.notify(N_NO_PROPOSAL_CHOSEN);
    return 0;
  }
  // PFS: the KE must carry the group chosen; without a KE the child goes without PFS.
  Bytes gir, ownKe;
  SaState ks;
  if (ke) {
    if (ke->len < 4 || !dh || rd16(ke->body) != dh) {
      uint8_t g[2];
      wr16(g, dh ? dh : 14);
      w.notify(N_INVALID_KE_PAYLOAD, g, 2);
      return 0;
    }
    s = keMake(ks, dh);
    if (s == 0)
      s = keShared(ks, ke->body + 4, ke->len - 4, IKE_ikeSettings()->keOptions);
    if (s < 0) {
      keFree(ks);
      return E_BAD_KE;
    }
    gir = ks.shared;
    ownKe = ks.ownKe;
  } else {
    dh = 0;
  }
  TsRange gi, gr;
  s = readTs(tsi->body, tsi->len, gi);
  if (s == 0)
    s = readTs(tsr->body, tsr->len, gr);
  if (s < 0) {
    keFree(ks);
    w.notify(N_TS_UNACCEPTABLE);
    return 0;
  }
  uint32_t ourSpi = 0;
  do {
    RAND_bytes(reinterpret_cast<uint8_t *>(&ourSpi), 4);
  } while (ourSpi < 256);
  Bytes ni(nonce->body, nonce->body + nonce->len), nr(kNonceLen);
  RAND_bytes(nr.data(), static_cast<int>(nr.size()));

  ikeXchg &x = sa->xchg[slot];
  std::memset(&x.child, 0, sizeof x.child);
  ipsecSa &c = x.child;
  c.flags = IPSEC_SA_USED | IPSEC_SA_IKEV2;
  c.createdMs = IKE_nowMs();
  c.state = 14;
  c.id = sa->id;
  ikeSettings *set = IKE_ikeSettings();
  pr.udpEncap = (sa->natFlags & IKE_NAT_PORT_4500) ? 1 : 0;
  uint32_t life = set->ipsecLifetime ? set->ipsecLifetime : set->ipsecLifetimeMax;
  pr.lifeSecs = life > kIkeLifetimeCapSecs ? kIkeLifetimeCapSecs : life;
  pr.lifeKBytes = set->ipsecLifetimeKBytes ? set->ipsecLifetimeKBytes : set->ipsecLifetimeKBytesMax;
  pr.spiI = rd32(chosen->spi.data());
  pr.spiR = ourSpi;
  c.protos[0] = pr;
  c.numProtos = 1;
  c.numProposals = 1;
  c.pfsGroup = dh;
  c.selProto = gi.proto;
  c.selStart[0] = gi.start;
  c.selEnd[0] = gi.end;
  c.selStart[1] = gr.start;
  c.selEnd[1] = gr.end;
  c.selPorts[0] = gi.startPort;
  c.selPorts[1] = gr.startPort;
  // KEYMAT = prf+(SK_d, [g^ir |] Ni | Nr): initiator-to-responder half first.
  uint32_t keyOut = 0;
  const childEncrAlgo *ea = CHILDSA_findAeadAlgo(0, pr.cipher, 0, 0, pr.keyLen, &keyOut);
  uint32_t intLen = 0;
  if (pr.integAlg) {
    const childAuthAlgo *aa = CHILDSA_findAuthAlgo(0, 0, pr.integAlg, 0);
    intLen = aa ? aa->keyLen : 0;
  }
  uint32_t half = ea ? keyOut + ea->saltLen + intLen : 0;
  Bytes km;
  s = ea && half <= sizeof pr.keyI ? deriveChildKeys(st.prfId, st.keys.d(), st.keys.prfLen, gir, ni, nr, 2 * half, km)
                                   : ERR_IKE_BAD_KEY_SIZE;
  keFree(ks);
  wipe(gir);
  if (s < 0) {
    std::memset(&x.child, 0, sizeof x.child);
    w.notify(N_NO_ADDITIONAL_SAS);
    return 0;
  }
  std::memcpy(c.protos[0].keyR, km.data(), half);
  std::memcpy(c.protos[0].keyI, km.data() + half, half);
  wipe(km);
  c.state = 16;
  c.flags |= IPSEC_SA_DONE;

  Bytes body;
  writeSa(body, {echo(*chosen, pr, ourSpi, dh)});
  w.add(NP_SA, body);
  w.add(NP_NONCE, nr);
  if (dh) {
    Bytes kb(4, 0);
    wr16(kb.data(), dh);
    kb.insert(kb.end(), ownKe.begin(), ownKe.end());
    w.add(NP_KE, kb);
  }
  writeTs(body, gi);
  w.add(NP_TSI, body);
  writeTs(body, gr);
  w.add(NP_TSR, body);
  IKE_trace("  child SA %08x/%08x ready", ourSpi, pr.spiI);
  return slot;
}

int32_t IKE2_childInstall(ikeSa *sa, int32_t slot) {
  if (!sa || slot < 1 || slot >= kIkeXchgSlots)
    return ERR_IKE_BAD_ARG;
  ikeMsgContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.sa = sa;
  ctx.xchg = &sa->xchg[slot];
  return IKE_addIPsecKey(&ctx);
}
