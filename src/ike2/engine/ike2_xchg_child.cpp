// CREATE_CHILD_SA pieces of the engine: the gateway's choice of our ESP proposals,
// child keys and records, the selectors a key event names.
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
#include "ike2/engine/ike2_xchg.h"

using namespace ike2;

// Checks the gateway's answer to an ESP proposal, turns it into a child SA record with keys, and
// handles the traffic selectors on both sides of that exchange. readChildChoice parses the SA
// payload and hands it to childChoice, which fills an ipsecProto only once every check has passed.
// childKeymat then needs the cipher, key length and integrity algorithm from that record to size
// and split the key material. eventSelectors builds selector ranges from a key event, and
// readChildSelectors holds the gateway's ranges against ours. Failures come back as negative
// codes.
int32_t ike2::childKeymat(ikeSa *sa, ipsecProto &pr, const Bytes &gir, const Bytes &ni, const Bytes &nr) {
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
  uint32_t keyOut = 0;
  const childEncrAlgo *ea = CHILDSA_findAeadAlgo(0, pr.cipher, 0, 0, pr.keyLen, &keyOut);
  if (!ea)
    return ERR_IKE_NO_CIPHER;
  // Some ciphers take a salt from the key material along with the key: a 32-byte key with a 4-byte
  // salt needs 36 bytes.
  uint32_t encLen = keyOut + ea->saltLen;
  uint32_t intLen = 0;
  if (pr.integAlg) {
    const childAuthAlgo *aa = CHILDSA_findAuthAlgo(0, 0, pr.integAlg, 0);
    if (!aa)
      return ERR_IKE_NO_INTEG;
    intLen = aa->keyLen;
  }
  uint32_t half = encLen + intLen;
  // Must precede the copies below, which write this many bytes into fixed arrays.
  if (half > sizeof pr.keyI)
    return ERR_IKE_BAD_KEY_SIZE;
  Bytes km;
  int32_t s = deriveChildKeys(st.prfId, st.keys.d(), st.keys.prfLen, gir, ni, nr, 2 * half, km);
  if (s < 0)
    return s;
  // The first half protects traffic towards the responder, the second traffic towards the
  // initiator; swapping them would leave the peers with mismatched keys.
  std::memcpy(pr.keyR, km.data(), half);
  std::memcpy(pr.keyI, km.data() + half, half);
  wipe(km);
  return 0;
}

// Slot 0 is never handed out, and a deleted record counts as free even while its used flag is
// still set. The slot is not reserved here; -1 means none is free.
int32_t ike2::freeChildSlot(const ikeSa *sa) {
  for (int32_t i = 1; i < kIkeXchgSlots; ++i) {
    const ipsecSa &c = sa->xchg[i].child;
    if (!(c.flags & IPSEC_SA_USED) || (c.flags & IPSEC_SA_DELETED))
      return i;
  }
  return -1;
}

int32_t ike2::childChoice(const std::vector<Proposal> &offered, const std::vector<Proposal> &props, uint16_t pfsGroup,
                          bool udpEncap, ipsecProto &pr) {
  if (props.size() != 1)
    return ERR_IKE_BAD_PROPOSAL_NUM;
  const Proposal &p = props[0];
  if (p.protocol != 3)
    return ERR_IKE_BAD_PROTOCOL;
  if (p.spi.size() != 4)
    return ERR_IKE_BAD_SPI_SIZE;
  const Proposal *mine = nullptr;
  for (const auto &o : offered)
    if (o.num == p.num)
      mine = &o;
  if (!mine)
    return ERR_IKE_NO_PROPOSAL_CHOSEN;
  uint16_t encr = 0, keyBits = 0, integ = 0, dh = 0;
  bool esn = false;
  for (const auto &t : p.transforms) {
    // The gateway may only pick from the proposal whose number it returned, not mix in transforms
    // from another one.
    if (!holdsTransform(*mine, t))
      return t.type == T_ENCR ? ERR_IKE_NO_CIPHER : t.type == T_INTEG ? ERR_IKE_NO_INTEG : ERR_IKE_NO_PROPOSAL_CHOSEN;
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
  // AEAD ciphers authenticate by themselves, so only the others need an integrity transform.
  bool aead = encr >= ENCR_AES_GCM_8 && encr <= ENCR_AES_GCM_16;
  if (!aead && !integ)
    return ERR_IKE_NO_INTEG;
  if (!esn)
    return ERR_IKE_NO_PROPOSAL_CHOSEN;
  // Without a DH transform dh stays 0, so a pfsGroup of 0 accepts only an answer without one.
  if (dh != pfsGroup)
    return ERR_IKE_NO_GROUP;
  ikeSettings *set = IKE_ikeSettings();
  // Clears the whole record, so our own SPI and the keys have to be filled in after this call.
  std::memset(&pr, 0, sizeof pr);
  pr.proposalNum = p.num;
  pr.protocol = 3;
  pr.cipher = static_cast<uint8_t>(encr);
  // 3DES has a fixed 24-byte key; otherwise the negotiated bits are converted, 256 giving 32.
  pr.keyLen = encr == ENCR_3DES ? 24 : static_cast<uint16_t>(keyBits / 8);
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

int32_t ike2::readChildChoice(ikeSa *sa, const Payload &saP, const std::vector<Proposal> &offered, uint16_t pfsGroup,
                              ipsecProto &pr) {
  std::vector<Proposal> props;
  int32_t s = readSa(saP.body, saP.len, props);
  if (s < 0)
    return s;
  // Encapsulation follows the SA's port 4500 flag, so NAT detection must be settled by now.
  return childChoice(offered, props, pfsGroup, (sa->natFlags & IKE_NAT_PORT_4500) != 0, pr);
}

int32_t ike2::readChildSelectors(const Payload &tsi, const Payload &tsr, const TsRange &ourTsi, const TsRange &ourTsr,
                                 TsRange &gi, TsRange &gr) {
  int32_t s = readTs(tsi.body, tsi.len, gi);
  if (s == 0)
    s = readTs(tsr.body, tsr.len, gr);
  // The gateway may narrow what we asked for, never widen it.
  if (s == 0 && (!tsWithin(gi, ourTsi) || !tsWithin(gr, ourTsr)))
    s = ERR_IKE_BAD_TS;
  // On an error gi and gr may already be overwritten; use them only after 0.
  return s;
}

void ike2::eventSelectors(const ikeEvt &e, TsRange &tsi, TsRange &tsr) {
  auto range = [](const vsk_ipaddr &a, const vsk_ipaddr &b, TsRange &t) {
    t.family = a.family == VSK_AF_INET6 ? VSK_AF_INET6 : VSK_AF_INET;
    t.start = a;
    t.end = b;
    // The copies above brought their own family values, so both ends are set to the normalised
    // one.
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
  // Protocol 0 covers every protocol, so this overrides the event's ports set above.
  if (e.selProto == 0) {
    tsi.startPort = tsr.startPort = 0;
    tsi.endPort = tsr.endPort = 65535;
  }
}
