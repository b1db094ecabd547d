// The IKEv2 engine: datagram intake and dispatch, the SA lifecycle and the calls the core makes.
// The SA records are in ike2_records.cpp, message output and retransmission in ike2_output.cpp,
// the exchanges beside them (ike2_xchg_*.cpp). The
// client starts its IKE SAs; the configured gateway may start one toward it too, which the
// client answers as responder.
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
#include "support/log/logger.h"
#include "ike2/engine/ike2_xchg.h"

using namespace ike2;



namespace {

int32_t recvLocked(const vsk_ipaddr *from, uint16_t fromPort, uint8_t *data, uint32_t len, uint32_t serverInst,
                   int32_t marked);

// Whether the datagram being handled has had its line (under the engine lock).
bool g_recvTraced = false;

// A gateway request on an established SA, answered by its exchange. `moved` is set when the
// gateway moved the SA to the request's source (UPDATE_SA_ADDRESSES).
int32_t answerPeer(ikeSa *sa, uint8_t type, uint32_t msgId, const std::vector<Payload> &pl,
                   const vsk_ipaddr *from, uint16_t fromPort, bool *moved) {
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
  Writer w;
  InfoRequest info;
  info.from = from;
  info.fromPort = fromPort;
  int32_t childSlot = 0;
  int32_t malformed = 0;
  if (type == XCHG_INFO) {
    malformed = infoR_in(sa, pl, w, info);
  } else if (type == XCHG_CHILD) {
    childSlot = IKE2_childResponder(sa, pl, w);
    if (childSlot < 0)
      return answerInvalidSyntax(sa, type, msgId, childSlot);
  } else {
    // IKE_AUTH on an established SA, IKE_SA_INIT inside it, or a type we do not know.
    return answerInvalidSyntax(sa, type, msgId, ERR_IKE_UNSUPPORTED_EXCHANGE);
  }
  if (malformed < 0)
    return answerInvalidSyntax(sa, type, msgId, malformed);
  Exchange &rx = beginAnswer(st, type, msgId);
  IKE_trace("  <-- R %s", type == XCHG_INFO ? "INFORMATIONAL" : "CREATE_CHILD_SA");
  int32_t s = sendProtected(sa, rx, type, true, msgId, w);
  // The request's source, where the answer went, is the SA's gateway address from now on.
  *moved = info.update;
  if (childSlot > 0)
    IKE2_childInstall(sa, childSlot);
  if (info.deleteIke) {
    IKE_trace("  gateway deleted the IKE SA");
    IKE2_delSa(sa, 0, STATUS_IKE_DELETED_BY_PEER);
  }
  return s;
}

// An established SA whose gateway supports MOBIKE takes messages from any address of the SA's
// family and any port: the ICV decides, and only the gateway's UPDATE_SA_ADDRESSES moves it.
bool roaming(const ikeSa *sa) { return established(sa) && (sa->flags & IKE2_SA_FLAG_MOBIKE); }

// A responder SA whose IKE_SA_INIT came without the marker, when the gateway's first IKE_AUTH
// request comes with it: the gateway moved to the NAT traversal port (its ICV still decides).
bool floatsToNatt(const ikeSa *sa, int32_t marked) {
  return marked && !initiator(sa) && keysReady(sa) && !established(sa) &&
         !(sa->natFlags & (IKE_NAT_PORT_4500 | IKE_NAT_ENCAPSULATED));
}

// A message of an SA comes from its gateway's address and port, with the marker once the SA
// uses the NAT traversal port.
int32_t checkSender(const ikeSa *sa, const vsk_ipaddr *from, uint16_t fromPort, int32_t marked) {
  const bool anywhere = roaming(sa) && from->family == sa->peerAddr.family;
  if (!IKE_addrEqual(from, &sa->peerAddr) && !anywhere)
    return ERR_IKE_BAD_EXCHANGE;
  if (!marked && (sa->natFlags & IKE_NAT_PORT_4500))
    return ERR_IKE_BAD_PORT;
  if (fromPort != sa->peerPort && !anywhere && !floatsToNatt(sa, marked))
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
  if (!findRecord(sa))
    return ERR_IKE_BAD_ARG;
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
  // Only the message the SA waits for next is collected: the answer to our request in flight,
  // the gateway's next request, or a copy of the one we answered (its answer may be lost).
  const SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  const SaState &st = *stp;
  auto wanted = [&st](uint32_t id, bool response) {
    if (response)
      return st.ix.used && id == st.ix.msgId;
    return id == st.peerNextMsgId || answerKept(st, id);
  };
  Bytes whole;
  bool complete = false;
  s = IKE2_fragRecv(sa, msg, n, IKE_nowMs(), verify, whole, complete, wanted);
  if (s < 0) {
    IKE_traceRefused(s, "RECV %u bytes from %s[%u]: fragment of message %u refused (%d): dropped", n,
                     addrText(*from).c_str(), fromPort, rd32(msg + 20), s);
    g_recvTraced = true;
    return s;
  }
  IKE_trace("RECV %u bytes from %s[%u]: fragment %u of message %u", n, addrText(*from).c_str(), fromPort,
            msg[kHdrLen + 6], rd32(msg + 20));
  g_recvTraced = true;
  if (!complete)
    return s;
  Bytes dg;
  if (marked)
    dg.assign(4, 0);
  dg.insert(dg.end(), whole.begin(), whole.end());
  return recvLocked(from, fromPort, dg.data(), static_cast<uint32_t>(dg.size()), serverInst, marked);
}

// A gateway request whose ICV verified but whose payloads do not split still gets an answer in
// its turn: INVALID_SYNTAX (on an SA the gateway started, to its IKE_AUTH request too, and the
// SA then ends). `why` is returned.
int32_t unsplittableRequest(ikeSa *sa, SaState &st, uint8_t type, uint32_t msgId, const vsk_ipaddr *from,
                            uint16_t fromPort, int32_t why) {
  if (!established(sa)) {
    if (initiator(sa) || type != XCHG_AUTH)
      return why;
    if (st.rx.type == XCHG_AUTH && answerKept(st, msgId))
      return resend(sa, st.rx);
    if (msgId != st.peerNextMsgId)
      return ERR_IKE_BAD_MSGID;
    answerInvalidSyntax(sa, type, msgId, why);
    IKE2_delSa(sa, 0, why);
    return why;
  }
  AnswerTo to(from, fromPort);
  if (answerKept(st, msgId))
    return resendAnswer(sa, st.rx);
  if (msgId != st.peerNextMsgId)
    return ERR_IKE_BAD_MSGID;
  return answerInvalidSyntax(sa, type, msgId, why);
}

// The gateway's answer to our request in flight, read by the exchange that asked.
int32_t takeResponse(ikeSa *sa, SaState &st, uint8_t type, uint32_t msgId, const std::vector<Payload> &pl) {
  if (!st.ix.used || msgId != st.ix.msgId || type != st.ix.type)
    return ERR_IKE_BAD_MSGID;
  int32_t s = 0;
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
    if (sa->xchg[0].child.merror == ERR_IKE_NO_PROPOSAL_CHOSEN) {
      // The gateway took none of our child proposals: a second child request would meet the
      // same refusal, so the SA ends now and the gateway hears of it.
      IKE2_delSa(sa, 1, ERR_IKE_NO_PROPOSAL_CHOSEN);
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

// A request of the gateway in its turn (or again: the saved answer goes again).
int32_t takeRequest(ikeSa *sa, SaState &st, uint8_t type, uint32_t msgId, const std::vector<Payload> &pl,
                    const vsk_ipaddr *from, uint16_t fromPort) {
  if (!established(sa)) {
    // A responder SA takes the gateway's IKE_AUTH request, and only that, before it is up.
    if (initiator(sa) || type != XCHG_AUTH)
      return ERR_IKE_UNSUPPORTED_EXCHANGE;
    if (st.rx.type == XCHG_AUTH && answerKept(st, msgId))
      return resend(sa, st.rx);
    if (msgId != st.peerNextMsgId)
      return ERR_IKE_BAD_MSGID;
    return authR_in(sa, msgId, pl);
  }
  // On a MOBIKE SA a request from elsewhere is answered where it came from; the SA keeps its
  // gateway address unless the request moves it.
  AnswerTo to(from, fromPort);
  if (answerKept(st, msgId)) {
    IKE_trace("  retransmitted request %u: answer again", msgId);
    return resendAnswer(sa, st.rx);
  }
  if (msgId != st.peerNextMsgId)
    return ERR_IKE_BAD_MSGID;
  bool moved = false;
  int32_t s = answerPeer(sa, type, msgId, pl, from, fromPort, &moved);
  if (moved) {
    IKE_followGateway(&sa->peerAddr, from);
    sa->peerAddr = *from;
    sa->peerPort = fromPort;
    IKE_trace("  gateway moved the SA to %s[%u]", addrText(sa->peerAddr).c_str(), sa->peerPort);
    IKE2_doUpdateSa(sa);
  }
  return s;
}

int32_t recvLocked(const vsk_ipaddr *from, uint16_t fromPort, uint8_t *data, uint32_t len, uint32_t serverInst,
                   int32_t marked) {
  // The datagram's line is written once it is known to be the gateway's (its SA and sender
  // checked, a protected message verified); one refused before that gets a line limited per
  // cause instead.
  auto traceRecv = [&] {
    vsk_ipaddr local{};
    ikeSettings *set = IKE_ikeSettings();
    bool have = set->funcPtrIkeGetHostAddr && set->funcPtrIkeGetHostAddr(&local, serverInst) >= 0;
    IKE_trace("RECV %u bytes from %s[%u] at %s", len, addrText(*from).c_str(), fromPort,
              have ? addrText(local).c_str() : std::to_string(serverInst).c_str());
    g_recvTraced = true;
  };
  auto refused = [&](int32_t cause, const char *why) {
    IKE_traceRefused(cause, "RECV %u bytes from %s[%u]: %s", len, addrText(*from).c_str(), fromPort, why);
    g_recvTraced = true;
    return cause;
  };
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
  if (!sa) {
    const bool newInit = !response && (flags & HDR_INITIATOR) && type == XCHG_SA_INIT && msgId == 0 &&
                         IKE_isEmptyCky(msg + 8);
    if (!newInit)
      return refused(ERR_IKE_BAD_COOKIE, "no IKE SA for this message: dropped");
    // Only the gateway of the connection may start an IKE SA toward us; anyone else could
    // fill or evict the SA table.
    if (!IKE_isGateway(from))
      return refused(ERR_IKE_BAD_EXCHANGE, "IKE_SA_INIT request from an address that is not the gateway: dropped");
    // Anyone may send one from the gateway's address: its lines are limited until its cookie
    // is right.
    refused(kTraceNewInit, "IKE_SA_INIT request of the gateway");
    return initResponder(from, fromPort, msg, n, serverInst, marked);
  }
  if (!isV2(sa))
    return refused(ERR_IKE_BAD_COOKIE, "no IKE SA for this message: dropped");
  if (!findRecord(sa))
    return ERR_IKE_BAD_ARG;
  s = checkSender(sa, from, fromPort, marked);
  if (s < 0)
    return refused(s, "not from the IKE SA's gateway address and port: dropped");
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
  if (!initiator(sa) && !response && type == XCHG_SA_INIT && msgId == 0 && np != NP_SK) {
    refused(kTraceInitAgain, "IKE_SA_INIT request again");
    return initRetransmit(sa, msg, n);
  }
  if (np != NP_SK)
    traceRecv();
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
  if (s < 0)
    return refused(s, "protected message that does not verify: dropped");
  traceRecv();
  std::vector<Payload> pl;
  s = splitPayloads(first, inner.data(), inner.size(), pl);
  if (s < 0)
    return response ? s : unsplittableRequest(sa, st, type, msgId, from, fromPort, s);
  if (floatsToNatt(sa, marked)) {
    IKE_trace("  gateway moved to the NAT traversal port %u", fromPort);
    sa->natFlags |= IKE_NAT_PORT_4500 | IKE_NAT_ENCAPSULATED;
    sa->localPort = kIkeNattPort;
    sa->peerPort = fromPort;
  }
  sa->lastActivityMs = IKE_nowMs();
  sa->flags &= ~IKE_SA_FLAG_DPD_FAILED;
  IKE_countBytes(sa, static_cast<uint32_t>(n));
  if (response)
    return takeResponse(sa, st, type, msgId, pl);
  return takeRequest(sa, st, type, msgId, pl, from, fromPort);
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
  g_recvTraced = false;
  int32_t s = recvLocked(from, fromPort, data, len, serverInst, marked);
  if (s < 0 && !g_recvTraced)
    IKE_traceRefused(s, "RECV %u bytes from %s[%u]: refused (%d)", len, addrText(*from).c_str(), fromPort, s);
  IKE_unlock();
  return s;
}

ikeSa *IKE2_newSa(const vsk_ipaddr *peer, uint16_t peerPort, const uint8_t *spiI, ikeSa *pred, int32_t natt,
                  uint32_t serverInst) {
  if (spiI && pred)
    return nullptr;  // a successor the gateway asks for is made by its rekey
  ikeSa *sa = nullptr;
  int32_t s = IKE_allocSa(peer, peerPort, spiI, &sa, pred, natt, serverInst);
  if (s < 0 || !sa) {
    IKE_trace("IKE_allocSa() returns error %d", s);
    return nullptr;
  }
  resetState(sa);
  SaState *stp = state(sa);
  if (!stp)
    return nullptr;
  SaState &st = *stp;
  st.used = true;
  ikeSettings *set = IKE_ikeSettings();
  if (spiI) {
    // Responder of an IKE SA the gateway starts: no EAP, no PPK, our message IDs from 0.
    sa->state = ST_R_NEW;
    sa->id |= IKE2_SA_ID_BIT;
    uint32_t life = set->ikeLifetime ? set->ikeLifetime : set->ikeLifetimeMax;
    sa->lifeSecs = life > kIkeLifetimeCapSecs ? kIkeLifetimeCapSecs : life;
    sa->lifeKBytes = set->ikeLifetimeKBytes ? set->ikeLifetimeKBytes : set->ikeLifetimeKBytesMax;
    st.nr.resize(kNonceLen);
    RAND_bytes(st.nr.data(), static_cast<int>(kNonceLen));
    return sa;
  }
  sa->state = ST_I_NEW;
  if (!pred)
    sa->id |= IKE2_SA_ID_BIT;
  sa->flags |= IKE_SA_FLAG_INITIATOR | IKE2_SA_FLAG_AUTHENTICATED;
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
  if (IKE_customHooks().getEapProto(&eapMethod) < 0)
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
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
  // The first child SA: asks for the configuration and covers what the event names.
  ikeXchg &x = sa->xchg[0];
  std::memset(&x.child, 0, sizeof x.child);
  x.flags = IKE_XCHG_USED | IKE_XCHG_INITIATOR;
  x.startMs = IKE_nowMs();
  x.child.flags = IPSEC_SA_USED | IPSEC_SA_INITIATOR | IPSEC_SA_IKEV2;
  x.child.createdMs = x.startMs;
  x.child.state = CHILD_I_NEW;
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
  if (!sa || !e || !live(sa) || !findRecord(sa))
    return ERR_IKE_BAD_ARG;
  return IKE2_childForEvent(sa, e);
}

int32_t IKE2_evtInfo(ikeSa *sa, ikeEvtEntry *) {
  if (!sa || !live(sa))
    return 0;
  if (!findRecord(sa))
    return ERR_IKE_BAD_ARG;
  return IKE2_delSa(sa, 1, 0);
}

int32_t IKE2_deletesUnanswered(void) {
  int32_t n = 0;
  for (int i = 0; i < m_ikeSaNum; ++i) {
    ikeSa *sa = &m_ikeSa[i];
    if ((sa->id & IKE2_SA_ID_BIT) && live(sa) && (sa->flags & IKE2_SA_FLAG_SECOND_DELETE) && state(sa) &&
        state(sa)->ix.used)
      ++n;
  }
  return n;
}

int32_t IKE2_delSa(ikeSa *sa, int32_t notify, int32_t reason) {
  if (!sa || !live(sa))
    return 0;
  if (!findRecord(sa))
    return ERR_IKE_BAD_ARG;
  if (reason != 0 && sa->merror == 0)
    sa->merror = reason;
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
  bool wasEstablished = established(sa);
  if (wasEstablished && notify && !(sa->flags & IKE2_SA_FLAG_SECOND_DELETE) && st.ix.used) {
    if (st.deleteQueued && reason == 0) {
      // Asked again while it waits: the host is closing and will not wait for the answer. The
      // request in flight ends here and the Delete goes now, with the next message ID.
      IKE_trace("  request %u ended for the Delete (id=0x%x)", st.ix.msgId, sa->id);
      st.deleteQueued = false;
      st.ix.used = false;
      st.ix.saved.clear();
      IKE2_addrUpdateRelease(sa);
    } else {
      // One request at a time: a Delete sent beside an unanswered request is one the gateway
      // drops. It goes once that request is answered or has timed out.
      if (!st.deleteQueued)
        IKE_trace("  Delete waits for the answer to request %u (id=0x%x)", st.ix.msgId, sa->id);
      st.deleteQueued = true;
      return 0;
    }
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
    if (child->merror == 0 && !isChildEstablished(*child))
      child->merror = sa->merror;
    IKE_delIPsecSa(child, sa);
    std::free(sa->xchg[0].attrs);
    sa->xchg[0].attrs = nullptr;
    std::memset(&sa->xchg[0].child, 0, sizeof(ipsecSa));
  }
  std::free(sa->peerIdPayload);
  sa->peerIdPayload = nullptr;
  IKE_certReleaseSa(sa);
  releaseRecord(sa);
  sa->flags &= ~IKE2_SA_FLAG_SECOND_DELETE;
  sa->flags |= IKE_SA_FLAG_DELETED;
  return 0;
}

int32_t IKE2_finalizeSa(ikeSa *sa, uint64_t time, int32_t) {
  if (!sa || !live(sa))
    return 0;
  if (!findRecord(sa))
    return ERR_IKE_BAD_ARG;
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
  if (set->natKeepaliveSecs != 0 && now - lastKeepaliveMs >= static_cast<uint64_t>(set->natKeepaliveSecs) * 1000) {
    keepaliveRound = true;
    lastKeepaliveMs = now;
  }
  cookieSecretTick(now);
  for (int i = 0; i < m_ikeSaNum; ++i) {
    ikeSa *sa = &m_ikeSa[i];
    if (!live(sa) || !isV2(sa) || !findRecord(sa))
      continue;
    if (keepaliveRound && (sa->natFlags & IKE_NAT_LOCAL_BEHIND) && set->funcPtrIkeXchgSend) {
      uint8_t ka = 0xFF;
      set->funcPtrIkeXchgSend(&sa->peerAddr, sa->peerPort, &ka, 1, sa->serverInst, 1);
    }
    SaState *stp = state(sa);
    if (!stp)
      continue;
    SaState &st = *stp;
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
        if (st.ix.type == XCHG_SA_INIT && st.initRefusal) {
          // No valid answer came: the error notification we kept is the reason.
          IKE_trace("  IKE_SA_INIT refused with notification %u", st.initRefusalNotify);
          sa->sessionLimitMark = static_cast<int16_t>(st.initRefusalNotify);
          IKE2_delSa(sa, 0, st.initRefusal);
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
