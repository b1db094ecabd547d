/*
 * Answers a gateway's CREATE_CHILD_SA request: it either rekeys the IKE SA or builds a new ESP
 * child SA. IKE2_childResponder sorts the payloads, and the first proposal's protocol picks the
 * path. IKE2_childAnswer fills the child in an exchange slot of the ikeSa and writes the reply
 * into the Writer. IKE2_childInstall must come later with that same slot, because answering
 * derives the keys but does not hand them to IPsec. Refusals the gateway should hear about become
 * notifies with return value 0, while negative values are errors for the caller.
 */
#include "ike2/childsa/ike2_child_responder.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "ike/core/ike.h"
#include "ike/core/ike_crypto.h"
#include "ike2/childsa/ike2_childsa.h"
#include "ike2/engine/ike2_xchg.h"
#include "ike2/upkeep/ike2_ike_rekey.h"

using namespace ike2;

namespace {

constexpr uint16_t N_REKEY_SA = 16393;

// The payloads of a gateway's CREATE_CHILD_SA request: one SA, which must come, and a Nonce
// (the last Nonce and KE count), TSi with its TSr.
constexpr PayloadRule kChildRequest[] = {
    {NP_SA, ERR_IKE_PAYLOAD_ORDER, ERR_IKE_NO_SA},
    {NP_NONCE, 0, ERR_IKE_NO_NONCE},
    {NP_KE, 0, 0},
    {NP_TSI, 0, 0},
    {NP_TSR, 0, 0},
    {NP_NOTIFY, 0, 0},
};

// ESP transforms this client takes: AES-CBC or 3DES with HMAC, or AES-GCM-16; ESN off.
bool takeEsp(const Proposal &p, ipsecProto &pr, uint16_t *dh) {
  uint16_t encr = 0, keyBits = 0, integ = 0;
  bool esnOff = false;
  *dh = 0;
  for (const auto &t : p.transforms) {
    switch (t.type) {
    case T_ENCR:
      // The first encryption transform the algorithm table knows wins, so the gateway's order
      // decides. The table is asked in bytes: 256 key bits are looked up as 32.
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
      // An offer listing ESN both on and off still passes; one without the off value (id 0) is
      // refused below.
      esnOff = esnOff || t.id == 0;
      break;
    case T_DH:
      // Group id 0 means no DH, so it never counts as a choice.
      if (!*dh && t.id && IKE_dhGroup(t.id))
        *dh = t.id;
      break;
    default:
      break;
    }
  }
  // GCM authenticates by itself, so such a proposal needs no integrity transform, and one sent
  // anyway is dropped below.
  bool aead = encr >= ENCR_AES_GCM_8 && encr <= ENCR_AES_GCM_16;
  if (!encr || !esnOff || (!aead && !integ))
    return false;
  // Written only on success, so a refused proposal leaves the caller's struct untouched while it
  // tries the next one.
  std::memset(&pr, 0, sizeof pr);
  pr.proposalNum = p.num;
  pr.protocol = 3;
  pr.cipher = static_cast<uint8_t>(encr);
  // 3DES has a fixed key size and needs no key length attribute, hence the constant 24 bytes; AES
  // with 256 bits gives 32.
  pr.keyLen = encr == ENCR_3DES ? 24 : static_cast<uint16_t>(keyBits / 8);
  pr.integAlg = aead ? 0 : integ;
  pr.encapMode = 1;
  return true;
}

// The gateway rekeys the IKE SA: it becomes the initiator of the successor, which takes over
// the child SAs; the old SA stays until the gateway deletes it (its end is then reported with
// STATUS_IKE_REKEY).
int32_t rekeyIkeSa(ikeSa *sa, const std::vector<Proposal> &props, const Payload *nonce, const Payload *ke, Writer &w) {
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
  // The KE body starts with a two-byte group and two reserved bytes. Without them the reply names
  // the current SA's group.
  if (!ke || ke->len < 4) {
    uint8_t g[2];
    wr16(g, st.dhGroup);
    w.notify(N_INVALID_KE_PAYLOAD, g, 2);
    return 0;
  }
  uint16_t keGroup = rd16(ke->body);
  const Proposal *chosen = nullptr;
  for (const auto &p : props) {
    if (p.protocol != 1 || p.spi.size() != 8 || IKE_isEmptyCky(p.spi.data()))
      continue;
    // The successor must keep the current encryption, PRF and integrity algorithms; only the DH
    // group may change. That is why the key lengths can be copied from the old SA further down.
    const Transform want = encrTransform(st.encrId, st.encrKeyLen);
    bool encr = false, prf = false, integ = false, dh = false;
    for (const auto &t : p.transforms) {
      encr = encr || (t.type == T_ENCR && t.id == want.id && t.keyBits == want.keyBits);
      prf = prf || (t.type == T_PRF && t.id == st.prfId);
      integ = integ || (t.type == T_INTEG && t.id == st.integId);
      // The group must be the one the KE was computed for, since the shared secret is made from
      // that KE.
      dh = dh || (t.type == T_DH && t.id == keGroup);
    }
    if (encr && prf && integ && dh) {
      chosen = &p;
      break;
    }
  }
  if (!chosen) {
    w.notify(N_NO_PROPOSAL_CHOSEN);
    return 0;
  }
  SaState ks;
  int32_t s = keMake(ks, keGroup);
  if (s == 0)
    s = keShared(ks, ke->body + 4, ke->len - 4, IKE_ikeSettings()->keOptions);
  if (s < 0) {
    keFree(ks);
    uint8_t g[2];
    wr16(g, st.dhGroup);
    w.notify(N_INVALID_KE_PAYLOAD, g, 2);
    return 0;
  }
  uint8_t ourSpi[8];
  do {
    RAND_bytes(ourSpi, 8);
  } while (IKE_isEmptyCky(ourSpi));
  Bytes ni(nonce->body, nonce->body + nonce->len), nr(kNonceLen);
  RAND_bytes(nr.data(), static_cast<int>(nr.size()));
  Bytes skeyseed;
  // The new seed mixes the old SA's SK_d with the fresh DH secret and both nonces, which ties the
  // successor to the authenticated old SA.
  s = IKE2_rekeySkeyseed(st.prfId, st.keys.d(), st.keys.prfLen, ks.shared, ni, nr, skeyseed);
  IkeKeys keys;
  if (s == 0) {
    // Seed order is Ni, Nr, initiator SPI, responder SPI. The gateway started this rekey, so its
    // SPI comes first; swapping them would give keys that don't match the gateway's.
    Bytes seed(ni);
    seed.insert(seed.end(), nr.begin(), nr.end());
    seed.insert(seed.end(), chosen->spi.begin(), chosen->spi.end());
    seed.insert(seed.end(), ourSpi, ourSpi + 8);
    keys.prfLen = st.keys.prfLen;
    keys.integLen = st.keys.integLen;
    keys.encLen = st.keys.encLen;
    // Three PRF-sized keys plus an integrity and an encryption key per direction: with 32 bytes
    // for all three lengths that is 96 + 64 + 64 = 224 bytes.
    s = prfPlus(st.prfId, skeyseed, seed, 3 * keys.prfLen + 2 * keys.integLen + 2 * keys.encLen, keys.material);
  }
  wipe(skeyseed);
  // Our public value is still needed for the reply, so it is copied before keFree.
  Bytes ownKe = ks.ownKe;
  keFree(ks);
  ikeSa *nsa = s < 0 ? nullptr : IKE2_makeSuccessor(sa, chosen->spi.data(), ourSpi, false, std::move(keys), ni, nr);
  if (!nsa) {
    wipe(keys.material);
    w.notify(N_NO_ADDITIONAL_SAS);
    return 0;
  }
  if (SaState *ns = state(nsa))
    ns->dhGroup = keGroup;
  nsa->dhGroup = keGroup;
  Bytes body;
  writeSa(body, {ikeSaProposal(st, chosen->num, ourSpi, keGroup)});
  w.add(NP_SA, body);
  w.add(NP_NONCE, nr);
  Bytes kb(4, 0);
  wr16(kb.data(), keGroup);
  kb.insert(kb.end(), ownKe.begin(), ownKe.end());
  w.add(NP_KE, kb);
  nsa->flags |= IKE_SA_FLAG_CONFIRMED;
  IKE_status(IKE_STATUS_CAT_IKESA, 1, nsa->id, nsa, nullptr);
  return 0;
}

}  // namespace

// Returns a negative error, 0 when the reply holds a refusal or an IKE SA rekey, or the slot of a
// finished child for IKE2_childInstall.
int32_t IKE2_childResponder(ikeSa *sa, const std::vector<Payload> &pl, Writer &w) {
  const Payload *saP = nullptr, *nonce = nullptr, *ke = nullptr, *tsi = nullptr, *tsr = nullptr;
  PayloadCount count(kChildRequest);
  int32_t walk = count.each(pl, [&](size_t &i) -> int32_t {
    const Payload &p = pl[i];
    switch (p.type) {
    case NP_SA:
      saP = &p;
      break;
    case NP_NONCE:
      nonce = &p;
      break;
    case NP_KE:
      ke = &p;
      break;
    case NP_TSI:
    case NP_TSR:
      if (takeTsPair(pl, i, tsi, tsr) < 0)
        return ERR_IKE_PAYLOAD_ORDER;
      break;
    case NP_NOTIFY:
      // The notify is only traced: the replacement is built like any new child, and the old one is
      // not touched here.
      if (notifyType(p) == N_REKEY_SA)
        IKE_trace("  gateway rekeys a child SA");
      break;
    }
    return 0;
  });
  if (walk < 0)
    return walk;
  // IKEv2 limits nonces to 16 through 256 bytes. The pointer is set here because the rules make
  // the Nonce mandatory.
  if (nonce->len < 16 || nonce->len > 256)
    return ERR_IKE_NO_NONCE;
  std::vector<Proposal> props;
  int32_t s = readSa(saP->body, saP->len, props);
  if (s < 0)
    return s;
  if (props.empty())
    return ERR_IKE_NO_SA;
  if (props[0].protocol == 1) {
    if (sa->flags & IKE_SA_FLAG_REPLACED) {
      w.notify(N_NO_ADDITIONAL_SAS);  // already replaced (a rekey collision): the other one stands
      return 0;
    }
    return rekeyIkeSa(sa, props, nonce, ke, w);
  }
  if (!tsi) {
    w.notify(N_TS_UNACCEPTABLE);
    return 0;
  }
  int32_t slot = freeChildSlot(sa);
  if (slot < 0) {
    w.notify(N_NO_ADDITIONAL_SAS);
    return 0;
  }
  Bytes ni(nonce->body, nonce->body + nonce->len), nr(kNonceLen);
  RAND_bytes(nr.data(), static_cast<int>(nr.size()));
  s = IKE2_childAnswer(sa, slot, props, tsi, tsr, ke, ni, nr, true, w);
  return s < 0 ? s : s > 0 ? slot : 0;
}

// Returns 1 when the child is ready, 0 when a notify refuses it, negative on error. With withNonce
// false, nr still enters the key derivation but is not written to the reply.
int32_t IKE2_childAnswer(ikeSa *sa, int32_t slot, const std::vector<Proposal> &props, const Payload *tsi,
                         const Payload *tsr, const Payload *ke, const Bytes &ni, const Bytes &nr, bool withNonce,
                         Writer &w) {
  if (!tsi || !tsr) {
    w.notify(N_TS_UNACCEPTABLE);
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
  int32_t s = 0;
  if (ke) {
    // If group 19 was chosen but the KE carries 14, the notify names 19 so the gateway can retry
    // with it.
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
      return ERR_IKE_BAD_KE;
    }
    gir = ks.shared;
    ownKe = ks.ownKe;
  } else {
    // Clearing the group keeps the stored child and the reply consistent: no PFS group and no KE
    // payload.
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
  // ESP SPIs 0 to 255 are reserved, so draw again until the value is outside that range.
  do {
    RAND_bytes(reinterpret_cast<uint8_t *>(&ourSpi), 4);
  } while (ourSpi < 256);

  ikeXchg &x = sa->xchg[slot];
  std::memset(&x.child, 0, sizeof x.child);
  ipsecSa &c = x.child;
  c.flags = IPSEC_SA_USED | IPSEC_SA_IKEV2;
  c.createdMs = IKE_nowMs();
  c.state = CHILD_R_NEW;
  c.id = sa->id;
  ikeSettings *set = IKE_ikeSettings();
  pr.udpEncap = (sa->natFlags & IKE_NAT_PORT_4500) ? 1 : 0;
  // A configured lifetime of 0 falls back to the maximum setting, and the result is then capped.
  uint32_t life = set->ipsecLifetime ? set->ipsecLifetime : set->ipsecLifetimeMax;
  pr.lifeSecs = life > kIkeLifetimeCapSecs ? kIkeLifetimeCapSecs : life;
  pr.lifeKBytes = set->ipsecLifetimeKBytes ? set->ipsecLifetimeKBytes : set->ipsecLifetimeKBytesMax;
  pr.spiI = rd32(chosen->spi.data());
  pr.spiR = ourSpi;
  c.protos[0] = pr;
  c.numProtos = 1;
  c.numProposals = 1;
  c.pfsGroup = dh;
  setChildSelectors(c, gi, gr);
  // Keys are derived for the stored copy in the slot; the local pr serves only to write the reply.
  // gir is empty without PFS.
  s = childKeymat(sa, c.protos[0], gir, ni, nr);
  keFree(ks);
  wipe(gir);
  // Clearing the child also drops its USED flag, so a failed derivation leaves no half-built SA in
  // the slot.
  if (s < 0) {
    std::memset(&x.child, 0, sizeof x.child);
    w.notify(N_NO_ADDITIONAL_SAS);
    return 0;
  }
  c.state = CHILD_R_DONE;
  c.flags |= IPSEC_SA_DONE;

  Bytes body;
  writeSa(body, {espProposal(chosen->num, pr, ourSpi, dh)});
  w.add(NP_SA, body);
  if (withNonce)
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
  return 1;
}

// Slot 0 is refused, which also keeps a 0 result from IKE2_childResponder from being installed as
// a child.
int32_t IKE2_childInstall(ikeSa *sa, int32_t slot) {
  if (!sa || slot < 1 || slot >= kIkeXchgSlots)
    return ERR_IKE_BAD_ARG;
  ikeMsgContext ctx = IKE_msgContext(sa, &sa->xchg[slot]);
  return IKE_addIPsecKey(&ctx);
}
