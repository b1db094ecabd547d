// IKE_AUTH of this client: our identity and AUTH (preshared key, certificate signature, EAP
// rounds), the gateway's AUTH, the configuration reply and the first child SA; and the
// responder side for an IKE SA the gateway started. Certificates are in ike2_certs.cpp.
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

namespace {

// The payloads of the gateway's IKE_AUTH response: IDr and CP once each, the first AUTH, the
// last SA, TSi with its TSr; EAP is read before them. IDr must come unless EAP has finished,
// which the reading decides.
constexpr PayloadRule kAuthResponse[] = {
    {NP_IDR, ERR_IKE_BAD_ID, 0},
    {NP_CERT, 0, 0},
    {NP_AUTH, 0, 0},
    {NP_CP, ERR_IKE_BAD_CFG, 0},
    {NP_SA, 0, 0},
    {NP_TSI, 0, 0},
    {NP_TSR, 0, 0},
    {NP_NOTIFY, 0, 0},
    {NP_EAP, 0, 0},
};

Bytes ownIdPayload(ikeSa *sa) {
  SaState *stp = state(sa);
  if (!stp)
    return {};
  SaState &st = *stp;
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

// The peer's ID payload, kept whole (generic header included) for its AUTH.
int32_t takePeerId(SaState &st, const Payload &id) {
  if (id.len < 4)
    return ERR_IKE_BAD_LENGTH;
  uint8_t idType = id.body[0];
  if ((idType == ID_IPV4 && id.len != 8) || (idType == ID_IPV6 && id.len != 20))
    return ERR_IKE_BAD_LENGTH;
  if (idType != ID_IPV4 && idType != ID_IPV6 && idType != ID_FQDN && idType != ID_RFC822 && idType != ID_DN &&
      idType != ID_GN && idType != ID_KEY)
    return ERR_IKE_BAD_ID;
  st.peerId.assign(4, 0);
  wr16(&st.peerId[2], static_cast<uint16_t>(id.len + 4));
  st.peerId.insert(st.peerId.end(), id.body, id.body + id.len);
  return 0;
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

// Our AUTH over our IKE_SA_INIT message, the peer's nonce and prf(SK_p, our ID) (SK_pi and Nr
// as initiator, SK_pr and Ni as responder): a signature with the host's certificate key
// (`sign`), else prf-keyed with `key`; the PPK in use follows it.
int32_t addOwnAuth(ikeSa *sa, Writer &w, const Bytes &id, bool sign, uint8_t method, const uint8_t *key,
                   uint32_t keyLen) {
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
  Bytes octets, auth;
  const bool i = initiator(sa);
  int32_t s = authOctets(st.prfId, i ? st.initMsg[0] : st.initMsg[1], i ? st.nr : st.ni,
                         i ? st.keys.pi() : st.keys.pr(), id, octets);
  if (s == 0)
    s = sign ? signOctets(method, octets, auth) : pskAuth(st.prfId, key, keyLen, octets, auth);
  wipe(octets);
  if (s < 0)
    return s;
  return addAuthAndPpk(sa, w, method, auth);
}

// Our AUTH from this side's credentials, as either role: signed with the host's certificate key
// when `cert` (its chain went into the message), else keyed with the shared key.
int32_t addCredentialAuth(ikeSa *sa, Writer &w, const Bytes &id, bool cert) {
  const uint8_t *psk = nullptr;
  uint32_t pskLen = 0;
  int32_t s = cert ? 0 : IKE_getPsk(&psk, &pskLen);
  if (s >= 0)
    s = addOwnAuth(sa, w, id, cert, cert ? ownCertMethod() : uint8_t(AUTH_PSK), psk, pskLen);
  return s;
}

// The IKE SA is up as of now, in `state` (either role); its times start here. Returns now.
uint64_t markEstablished(ikeSa *sa, IkeV1State state) {
  const uint64_t now = IKE_nowMs();
  sa->lastActivityMs = now;
  sa->establishedMs = now;
  sa->reauthBaseMs = now;
  sa->flags |= IKE_SA_FLAG_CONFIRMED;
  sa->state = state;
  return now;
}

}  // namespace

namespace ike2 {

int32_t sendAuthRequest(ikeSa *sa) {
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
  Writer w;
  Bytes id = ownIdPayload(sa);
  w.add(NP_IDI, id.data() + 4, id.size() - 4);
  // A fresh start toward the gateway repeats our vendor IDs with INITIAL_CONTACT.
  addInitialContact(sa, w);
  bool cert = addOwnCertsIfAny(sa, w);
  // CERTREQ so the gateway sends its certificate when it signs.
  addCertRequest(w);
  // With EAP the first request carries no AUTH (RFC 7296 2.16).
  if (!(sa->flags & IKE2_SA_FLAG_EAP)) {
    if (int32_t s = addCredentialAuth(sa, w, id, cert); s < 0)
      return s;
  }
  // Configuration request from the host.
  if (int32_t cs = addConfigRequest(sa, w); cs < 0)
    return cs;
  Bytes body;
  writeSa(body, childProposals(st.child.spi));
  w.add(NP_SA, body);
  writeTs(body, st.child.tsi);
  w.add(NP_TSI, body);
  writeTs(body, st.child.tsr);
  w.add(NP_TSR, body);
  addMobike(w);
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
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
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
    return ERR_EAP;
  }
  IKE_trace("  I --> IKE_AUTH %s", IKE2_eapFinished(sa) ? "AUTH after EAP" : "EAP");
  return sendRequest(sa, XCHG_AUTH, w);
}

}  // namespace ike2

namespace {

int32_t verifyPeerAuth(ikeSa *sa, const Payload &authP) {
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
  if (authP.len < 4)
    return ERR_IKE_BAD_LENGTH;
  uint8_t method = authP.body[0];
  if (method != AUTH_PSK && method != AUTH_RSA && method != AUTH_ECDSA256 && method != AUTH_ECDSA384)
    return ERR_IKE_NO_AUTH_METHOD;
  // The peer signs its own IKE_SA_INIT message, our nonce and prf(SK_p, its ID).
  const bool i = initiator(sa);
  Bytes octets;
  int32_t s = authOctets(st.prfId, i ? st.initMsg[1] : st.initMsg[0], i ? st.ni : st.nr,
                         i ? st.keys.pr() : st.keys.pi(), st.peerId, octets);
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
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
  int32_t s = IKE2_eapResponse(sa, eapP.body, eapP.len, st.peerId.data(), static_cast<uint32_t>(st.peerId.size()));
  if (s == ERR_EAP) {
    int16_t before = sa->sessionLimitMark;
    for (size_t i = 0; i + 1 < pl.size(); ++i)
      if (&pl[i] == &eapP && pl[i + 1].type == NP_VID)
        IKE2_vidRules(sa, pl[i + 1].body, static_cast<uint16_t>(pl[i + 1].len));
    if (sa->sessionLimitMark == 31) {
      sa->sessionLimitMark = before;
      return STATUS_IKE2_SESSION_LIMIT;
    }
  }
  if (s < 0)
    IKE_trace("  EAP failed (%d)", s);
  return s < 0 ? s : 1;
}

}  // namespace

namespace {

// The first child SA from the gateway's IKE_AUTH answer (its SA, TSi and TSr), keyed from the
// IKE SA's nonces; without an SA payload, or refused, the child record keeps why (the IKE SA is
// up either way).
void takeFirstChild(ikeSa *sa, ipsecSa &child, const Payload *saP, const Payload *tsi, const Payload *tsr,
                    uint16_t childError) {
  SaState *stp = state(sa);
  if (!stp)
    return;
  SaState &st = *stp;
  if (!saP) {
    child.merror = childError == N_NO_PROPOSAL_CHOSEN ? ERR_IKE_NO_PROPOSAL_CHOSEN : ERR_IKE_NOTIFY_ERROR;
    IKE_trace("  no child SA (notification %u)", childError);
    if (childError == N_NO_PROPOSAL_CHOSEN)
      IKE_trace("  the gateway accepted none of the child SA proposals");
    return;
  }
  ipsecProto &pr = child.protos[0];
  int32_t s = readChildChoice(sa, *saP, childProposals(st.child.spi), 0, pr);
  if (s == 0) {
    pr.spiI = st.child.spi;
    child.numProtos = 1;
    child.numProposals = 1;
  }
  if (s == 0 && !tsi)
    s = ERR_IKE_BAD_TS;
  TsRange gi, gr;
  if (s == 0)
    s = readChildSelectors(*tsi, *tsr, st.child.tsi, st.child.tsr, gi, gr);
  if (s == 0) {
    child.selProto = gi.proto;
    child.selStart[0] = gi.start;
    child.selEnd[0] = gi.end;
    child.selStart[1] = gr.start;
    child.selEnd[1] = gr.end;
    s = childKeymat(sa, pr, Bytes(), st.ni, st.nr);
  }
  if (s < 0) {
    child.merror = s;
    IKE_trace("  child SA refused (%d)", s);
    return;
  }
  child.state = CHILD_I_DONE;
  child.flags |= IPSEC_SA_DONE;
}

}  // namespace

namespace ike2 {

// The gateway's IKE_AUTH response.
int32_t authI_in(ikeSa *sa, const std::vector<Payload> &pl) {
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
  // Error notifications decide before anything else.
  for (const auto &p : pl) {
    if (p.type != NP_NOTIFY || p.len < 4)
      continue;
    uint16_t nt = rd16(p.body + 2);
    if (nt != 0 && nt < 16384 && nt != N_TS_UNACCEPTABLE && nt != N_NO_PROPOSAL_CHOSEN) {
      IKE_trace("  IKE_AUTH refused with notification %u", nt);
      // AUTHENTICATION_FAILED (a wrong key, a rejected identity, a refused PPK) is reported as
      // the refusal it is, not as the generic failed exchange.
      int32_t s = sa->sessionLimitMark == 31 ? STATUS_IKE2_SESSION_LIMIT
                  : nt == N_AUTHENTICATION_FAILED  ? ERR_IKE_AUTH_REFUSED
                                                   : ERR_IKE_NOTIFY_ERROR;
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
        return ERR_IKE_PAYLOAD_ORDER;
      return eapStep(sa, *eapP, pl);
    }
  }
  const bool eapDone = eapInUse && IKE2_eapFinished(sa);
  const Payload *idr = nullptr, *auth = nullptr, *cp = nullptr, *saP = nullptr, *tsi = nullptr, *tsr = nullptr;
  uint16_t childError = 0;
  st.certs.clear();
  PayloadCount count(kAuthResponse);
  int32_t walk = count.each(pl, [&](size_t &i) -> int32_t {
    const Payload &p = pl[i];
    switch (p.type) {
    case NP_CERT:
      if (int32_t e = takeGatewayCert(st, p); e < 0)
        return e;
      break;
    case NP_IDR:
      idr = &p;
      break;
    case NP_AUTH:
      if (!auth)
        auth = &p;
      break;
    case NP_CP:
      cp = &p;
      break;
    case NP_SA:
      saP = &p;
      break;
    case NP_TSI:
    case NP_TSR:
      if (takeTsPair(pl, i, tsi, tsr) < 0)
        return ERR_IKE_PAYLOAD_ORDER;
      break;
    case NP_NOTIFY:
      if (p.len >= 4 && notifyType(p) < 16384)
        childError = notifyType(p);
      if (notifyType(p) == N_MOBIKE_SUPPORTED)
        takeMobike(sa);
      if (notifyType(p) == IKE2_N_AUTH_LIFETIME)
        IKE2_authLifetimeNotify(sa, p.body, p.len);
      break;
    }
    return 0;
  });
  if (walk < 0)
    return walk;
  // The final response after EAP carries no IDr.
  if (!idr && !eapDone)
    return ERR_IKE_BAD_ID;
  if (idr) {
    if (int32_t is = takePeerId(st, *idr); is < 0)
      return is;
  }
  if (!auth)
    return ERR_IKE_AUTH_REFUSED;
  int32_t s = verifyPeerAuth(sa, *auth);
  if (s < 0) {
    IKE_trace("  gateway AUTH does not verify (%d)", s);
    st.peerAuthFailed = true;
    return s;
  }
  if (eapInUse && !eapDone) {
    // The gateway's first EAP request follows its AUTH; CP, SA and TS come with the final response.
    if (!eapP)
      return ERR_IKE_PAYLOAD_ORDER;
    return eapStep(sa, *eapP, pl);
  }
  if (eapDone)
    sa->flags &= ~IKE2_SA_FLAG_EAP;
  ikeXchg &x = sa->xchg[0];
  if (cp) {
    if (s = takeConfigReply(sa, *cp); s < 0)
      return s;
  }
  // The IKE SA is established from here on, whatever becomes of the child SA.
  markEstablished(sa, ST_I_DONE);
  st.peerNextMsgId = 0;
  takeFirstChild(sa, x.child, saP, tsi, tsr, childError);
  return 0;
}

void completeAuth(ikeSa *sa) {
  ikeXchg &x = sa->xchg[0];
  // The exchange is over before anyone hears of it: a Delete asked for from a report goes at once.
  SaState *stp = state(sa);
  if (!stp)
    return;
  SaState &st = *stp;
  st.ix.used = false;
  st.ix.saved.clear();
  IKE2_finalizeSa(sa, sa->establishedMs, 0);
  if (isChildEstablished(x.child)) {
    ikeMsgContext c = IKE_msgContext(sa, &x);
    IKE_addIPsecKey(&c);
  } else if (x.child.merror) {
    // Reported once: the record is done with, so the SA's end reports it no second time.
    IKE_delIPsecSa(&x.child, sa);
  }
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

}  // namespace ike2

// ---- Responder: the gateway's IKE_AUTH request on an IKE SA it started ------------------------

namespace {

// The payloads of the gateway's IKE_AUTH request: IDi and AUTH must come (no EAP toward a
// client), IDr, SA and CP at most once, TSi with its TSr.
constexpr PayloadRule kAuthRequest[] = {
    {NP_IDI, ERR_IKE_BAD_ID, ERR_IKE_BAD_ID},
    {NP_AUTH, ERR_IKE_PAYLOAD_ORDER, ERR_IKE_AUTH_REFUSED},
    {NP_IDR, ERR_IKE_BAD_ID, 0},
    {NP_CERT, 0, 0},
    {NP_CERTREQ, 0, 0},
    {NP_SA, ERR_IKE_PAYLOAD_ORDER, 0},
    {NP_TSI, 0, 0},
    {NP_TSR, 0, 0},
    {NP_NOTIFY, 0, 0},
    {NP_CP, ERR_IKE_BAD_CFG, 0},
    {NP_VID, 0, 0},
};

// Our answer to the gateway's IKE_AUTH request, kept for its retransmissions.
int32_t answerAuth(ikeSa *sa, uint32_t msgId, const Writer &w) {
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  return sendProtected(sa, beginAnswer(*stp, XCHG_AUTH, msgId), XCHG_AUTH, true, msgId, w);
}

// `DoSa2_R`: the first child SA from the request's SA, TSi and TSr, in the record of slot 0,
// keyed from the IKE SA's nonces. A refusal answers with its notification instead and leaves
// the IKE SA to come up without a child.
void DoSa2_R(ikeSa *sa, const Payload *saP, const Payload *tsi, const Payload *tsr, Writer &w) {
  SaState *stp = state(sa);
  if (!stp)
    return;
  SaState &st = *stp;
  ikeXchg &x = sa->xchg[0];
  std::memset(&x.child, 0, sizeof x.child);
  x.flags = IKE_XCHG_USED;
  x.startMs = IKE_nowMs();
  std::vector<Proposal> props;
  if (readSa(saP->body, saP->len, props) < 0 || props.empty()) {
    w.notify(N_NO_PROPOSAL_CHOSEN);
    return;
  }
  if (IKE2_childAnswer(sa, 0, props, tsi, tsr, nullptr, st.ni, st.nr, false, w) <= 0)
    IKE_trace("  gateway's child SA refused");
}

// `authR_out`: IDr, our certificates, our AUTH, the child SA (or its refusal), MOBIKE_SUPPORTED
// when the gateway announced it.
int32_t authR_out(ikeSa *sa, bool mobike, const Payload *saP, const Payload *tsi, const Payload *tsr, Writer &w) {
  Bytes id = ownIdPayload(sa);
  w.add(NP_IDR, id.data() + 4, id.size() - 4);
  bool cert = addOwnCertsIfAny(sa, w);
  if (int32_t s = addCredentialAuth(sa, w, id, cert); s < 0)
    return s;
  if (saP)
    DoSa2_R(sa, saP, tsi, tsr, w);
  if (mobike)
    addMobike(w);
  return 0;
}

}  // namespace

namespace ike2 {

// `authR_in`.
int32_t authR_in(ikeSa *sa, uint32_t msgId, const std::vector<Payload> &pl) {
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
  IKE_trace("  --> R IKE_AUTH");
  if ((sa->natFlags & (IKE_NAT_LOCAL_BEHIND | IKE_NAT_PEER_BEHIND)) && !(sa->natFlags & IKE_NAT_PORT_4500)) {
    IKE2_delSa(sa, 0, ERR_IKE_BAD_PORT);
    return ERR_IKE_BAD_PORT;
  }
  const Payload *idi = nullptr, *auth = nullptr, *saP = nullptr, *tsi = nullptr, *tsr = nullptr;
  bool mobike = false;
  st.certs.clear();
  PayloadCount count(kAuthRequest);
  int32_t s = count.each(pl, [&](size_t &i) -> int32_t {
    const Payload &p = pl[i];
    switch (p.type) {
    case NP_IDI:
      idi = &p;
      return 0;
    case NP_AUTH:
      auth = &p;
      return 0;
    case NP_CERT:
      return takeGatewayCert(st, p);
    case NP_SA:
      saP = &p;
      return 0;
    case NP_TSI:
    case NP_TSR:
      return takeTsPair(pl, i, tsi, tsr) < 0 ? ERR_IKE_PAYLOAD_ORDER : 0;
    case NP_NOTIFY:
      mobike = mobike || notifyType(p) == N_MOBIKE_SUPPORTED;
      if (notifyType(p) == N_INITIAL_CONTACT)
        takeInitialContact(sa);
      return 0;
    case NP_VID:
      readVendorId(sa, p);
      return 0;
    default:
      return 0;
    }
  });
  // Anything that keeps the gateway from being authenticated is AUTHENTICATION_FAILED; a
  // request we cannot read is INVALID_SYNTAX. Either way the SA ends here.
  uint16_t refusal = N_INVALID_SYNTAX;
  if (s == 0)
    s = takePeerId(st, *idi);
  if (s == 0) {
    refusal = N_AUTHENTICATION_FAILED;
    s = verifyPeerAuth(sa, *auth);
    if (s < 0)
      IKE_trace("  gateway AUTH does not verify (%d)", s);
  } else if (s == ERR_IKE_AUTH_REFUSED || s == ERR_IKE_BAD_CERT || s == ERR_IKE_CERT_ENCODING) {
    refusal = N_AUTHENTICATION_FAILED;
  }
  Writer w;
  if (s == 0) {
    s = authR_out(sa, mobike, saP, tsi, tsr, w);
    if (s < 0) {
      IKE_trace("  our AUTH could not be made (%d)", s);
      refusal = N_AUTHENTICATION_FAILED;
      w = Writer{};
    }
  }
  if (s < 0) {
    w.notify(refusal);
    IKE_trace("  <-- R IKE_AUTH refused with notification %u", refusal);
    answerAuth(sa, msgId, w);
    IKE2_delSa(sa, 0, s);
    return s;
  }
  IKE_trace("  <-- R IKE_AUTH");
  s = answerAuth(sa, msgId, w);
  if (s < 0) {
    IKE2_delSa(sa, 0, s);
    return s;
  }
  if (mobike)
    takeMobike(sa);
  IKE2_finalizeSa(sa, markEstablished(sa, ST_R_DONE), 0);
  ikeXchg &x = sa->xchg[0];
  if ((x.child.flags & IPSEC_SA_USED) && x.child.state == CHILD_R_DONE) {
    ikeMsgContext c = IKE_msgContext(sa, &x);
    IKE_addIPsecKey(&c);
  }
  return 0;
}

}  // namespace ike2
