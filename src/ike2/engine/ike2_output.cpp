// Message output of the engine: headers, SK protection, sending (cut into fragments when the
// gateway fragments), retransmission, our answers toward where a request came from, and this
// side's requests.
#include <cstdio>
#include <cstring>
#include <string>

#include "ike/core/ike.h"
#include "ike2/engine/ike2_xchg.h"
#include "ike2/fragment/ike2_frag.h"
#include "kit/ipsec/ipsec.h"
#include "support/log/logger.h"

namespace ike2 {

SkParams outParams(ikeSa *sa) {
  SaState *stp = state(sa);
  if (!stp)
    return {};
  SaState &st = *stp;
  bool i = initiator(sa);
  return {st.encrId, i ? st.keys.ei() : st.keys.er(), st.keys.encLen,
          st.integId, i ? st.keys.ai() : st.keys.ar(), st.keys.integLen};
}
SkParams inParams(ikeSa *sa) {
  SaState *stp = state(sa);
  if (!stp)
    return {};
  SaState &st = *stp;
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

// An IKE_AUTH whose datagram exceeds what every path carries goes out in IP fragments when the
// gateway takes none of our fragments; a path that drops IP fragments loses it, and the log
// says so once, so that the time-out that follows has a stated cause.
void tellPathTooSmall(ikeSa *sa, const Bytes &datagram) {
  SaState *st = state(sa);
  if (!st || st->pathTold || sa->fragAllowed || datagram.size() < 4 + kHdrLen)
    return;
  const size_t at = (sa->natFlags & IKE_NAT_PORT_4500) ? 4 : 0;
  if (datagram[at + 18] != XCHG_AUTH)
    return;
  const size_t ipUdp = kova::kit::ipsec::outerHeaderLen(sa->peerAddr.family);
  if (datagram.size() + ipUdp <= kIkePathMtuFloor)
    return;
  st->pathTold = true;
  QVLOG(kLogInfo, kLogModuleTunnel,
        "IKE_AUTH of %zu octets exceeds the %u-octet path and the gateway offers no fragment format this "
        "client speaks: it leaves in IP fragments, which a path that drops them loses",
        datagram.size() + ipUdp, kIkePathMtuFloor);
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
  x.savedTo = sa->peerAddr;
  x.savedToPort = sa->peerPort;
  tellPathTooSmall(sa, x.saved);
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

}  // namespace ike2

namespace {

using ike2::AnswerTo;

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

}  // namespace

namespace ike2 {

int32_t resendAnswer(ikeSa *sa, Exchange &x) {
  // A retransmitted request draws the saved answer only from where the SA is bound or where
  // the answer first went: anyone can capture a request and resend it from elsewhere, and we
  // would send our answer to an address of their choice.
  if (const vsk_ipaddr *asker = AnswerTo::addr) {
    const bool bound = IKE_addrEqual(asker, &sa->peerAddr) && AnswerTo::port == sa->peerPort;
    const bool first = IKE_addrEqual(asker, &x.savedTo) && AnswerTo::port == x.savedToPort;
    if (!bound && !first) {
      IKE_trace("  retransmitted request %u from %s[%u], where its answer never went: dropped", x.msgId,
                addrText(*asker).c_str(), AnswerTo::port);
      return ERR_IKE_BAD_EXCHANGE;
    }
  }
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

Exchange &beginAnswer(SaState &st, uint8_t type, uint32_t msgId) {
  st.rx = Exchange{};
  st.rx.used = true;
  st.rx.type = type;
  st.rx.msgId = msgId;
  st.rx.createdMs = IKE_nowMs();
  st.peerNextMsgId = msgId + 1;
  return st.rx;
}

// A gateway request we cannot read, though its ICV verified: its message ID is used up and it
// is answered with INVALID_SYNTAX alone, so the gateway neither retransmits it nor gives up
// on the SA. `why` is returned.
int32_t answerInvalidSyntax(ikeSa *sa, uint8_t type, uint32_t msgId, int32_t why) {
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  Exchange &rx = beginAnswer(*stp, type, msgId);
  IKE_trace("  malformed request %u of exchange %u (%d): INVALID_SYNTAX", msgId, type, why);
  Writer err;
  err.notify(N_INVALID_SYNTAX);
  sendProtected(sa, rx, type, true, msgId, err);
  return why;
}

}  // namespace ike2

namespace ike2 {

const vsk_ipaddr *AnswerTo::addr = nullptr;
uint16_t AnswerTo::port = 0;

}  // namespace ike2

int32_t ike2::sendRequest(ikeSa *sa, uint8_t type, const Writer &w) {
  if (!IKE_ikeSettings()->funcPtrIkeXchgSend)
    return ERR_IKE_NO_CALLBACK;
  SaState *stp = state(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  SaState &st = *stp;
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
