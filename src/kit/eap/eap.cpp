#include "kit/eap/eap.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "kit/platform/clock.h"
#include "kit/platform/debug_console.h"
#include "kit/platform/memory.h"

namespace {

struct Session {
  eapSessionId id = 0;
  void *appCtx = nullptr;
  eapSessionConfig cfg{};
  eapMethodDef method{};
  bool enabled = false;
  bool done = false;
  eapSessionStatus st{};
  int curReqId = -1;     // identifier of the request being handled, -1 outside a request
  bool answered = false;
  std::vector<ubyte> lastResp;  // header and data, for duplicate requests
  ubyte8 lastActivityMs = 0;
};
using SessionPtr = std::shared_ptr<Session>;

struct Instance {
  std::mutex mu;
  std::map<eapSessionId, SessionPtr> sessions;
  eapSessionId nextSession = 1;
};
using InstancePtr = std::shared_ptr<Instance>;

std::mutex g_mu;
std::map<eapInstanceId, InstancePtr> g_instances;
eapInstanceId g_nextInstance = 1;
int g_initCount = 0;

InstancePtr findInstance(eapInstanceId id) {
  std::lock_guard<std::mutex> l(g_mu);
  auto it = g_instances.find(id);
  return it == g_instances.end() ? nullptr : it->second;
}

SessionPtr findSession(const InstancePtr &in, eapSessionId id) {
  std::lock_guard<std::mutex> l(in->mu);
  auto it = in->sessions.find(id);
  return it == in->sessions.end() ? nullptr : it->second;
}

void trace(const char *text, sbyte4 status) { DEBUG_CONSOLE_printError(DEBUG_EAP, text, status); }

void indicate(const SessionPtr &s, ubyte4 ind) {
  if (s->method.funcPtrReceiveIndication) s->method.funcPtrReceiveIndication(s->appCtx, ind);
}

// Hands a finished packet to the session's transmit callback.
MSTATUS transmit(const SessionPtr &s, const std::vector<ubyte> &pkt) {
  if (!s->method.funcPtrTransmitPkt) return ERR_EAP_BAD_STATE;
  return s->method.funcPtrTransmitPkt(s->appCtx, pkt.data(), pkt.data() + EAP_HEADER_LEN,
                                      (ubyte4)(pkt.size() - EAP_HEADER_LEN));
}

MSTATUS buildAndSend(const InstancePtr &in, const SessionPtr &s, ubyte code, ubyte type, const ubyte *data,
                     ubyte4 len, ubyte4 decision, ubyte4 methodState, bool recordDecision) {
  ubyte4 total = EAP_HEADER_LEN + 1 + len;
  std::vector<ubyte> pkt;
  {
    std::lock_guard<std::mutex> l(in->mu);
    if (s->curReqId < 0 || s->done) return ERR_EAP_BAD_STATE;
    if (total > EAP_MAX_PACKET || (s->cfg.mtu && total > s->cfg.mtu)) return ERR_EAP_TOO_BIG;
    pkt.resize(total);
    pkt[0] = code;
    pkt[1] = (ubyte)s->curReqId;
    pkt[2] = (ubyte)(total >> 8);
    pkt[3] = (ubyte)total;
    pkt[4] = type;
    if (len) std::memcpy(pkt.data() + 5, data, len);
  }
  MSTATUS st = transmit(s, pkt);
  if (st < 0) {
    VSK_memwipe(pkt.data(), pkt.size());
    return st;
  }
  std::lock_guard<std::mutex> l(in->mu);
  if (!s->lastResp.empty()) VSK_memwipe(s->lastResp.data(), s->lastResp.size());
  s->lastResp = std::move(pkt);
  s->answered = true;
  if (recordDecision) {
    s->st.decision = decision;
    s->st.methodState = methodState;
  }
  return OK;
}

MSTATUS handleRequest(const InstancePtr &in, const SessionPtr &s, const ubyte *pkt, ubyte4 len) {
  ubyte id = pkt[1];
  if (len < EAP_HEADER_LEN + 1) return ERR_EAP_BAD_LENGTH;
  ubyte type = pkt[4];
  std::vector<ubyte> resend;
  {
    std::lock_guard<std::mutex> l(in->mu);
    s->lastActivityMs = KIT_monotonicMS64();
    // A duplicate request is answered with the response already sent (RFC 3748 4.1).
    if (s->st.lastId == (sbyte4)id && !s->lastResp.empty()) {
      resend = s->lastResp;
      s->st.retransmits++;
    } else {
      s->curReqId = id;
      s->answered = false;
    }
  }
  if (!resend.empty()) {
    MSTATUS st = transmit(s, resend);
    VSK_memwipe(resend.data(), resend.size());
    return st;
  }
  MSTATUS st;
  if (type == EAP_TYPE_NOTIFICATION) {
    // The layer answers Notifications itself with an empty Notification response.
    st = buildAndSend(in, s, EAP_CODE_RESPONSE, EAP_TYPE_NOTIFICATION, nullptr, 0, 0, 0, false);
  } else if (!s->method.funcPtrReceivePkt) {
    st = ERR_EAP_BAD_STATE;
  } else {
    {
      std::lock_guard<std::mutex> l(in->mu);
      s->st.requests++;
    }
    st = s->method.funcPtrReceivePkt(s->appCtx, type, EAP_CODE_REQUEST, id, pkt + 5, len - 5);
  }
  std::lock_guard<std::mutex> l(in->mu);
  s->curReqId = -1;
  if (st < 0) return st;
  if (!s->answered) return ERR_EAP_NO_REPLY;
  s->st.lastId = id;
  return OK;
}

} // namespace

extern "C" {

MSTATUS EAP_init(void) {
  std::lock_guard<std::mutex> l(g_mu);
  ++g_initCount;
  return OK;
}

MSTATUS EAP_shutdown(void) {
  std::lock_guard<std::mutex> l(g_mu);
  if (g_initCount > 0 && --g_initCount == 0) g_instances.clear();
  return OK;
}

MSTATUS EAP_initInstance(eapInstanceId *pInstance) {
  if (!pInstance) return ERR_NULL_POINTER;
  auto in = std::shared_ptr<Instance>(new (std::nothrow) Instance);
  if (!in) return ERR_MEM_ALLOC_FAIL;
  std::lock_guard<std::mutex> l(g_mu);
  eapInstanceId id = g_nextInstance++;
  if (id == 0) id = g_nextInstance++;
  g_instances[id] = std::move(in);
  *pInstance = id;
  return OK;
}

MSTATUS EAP_deleteInstance(eapInstanceId instance) {
  std::lock_guard<std::mutex> l(g_mu);
  return g_instances.erase(instance) ? (MSTATUS)OK : (MSTATUS)ERR_EAP_NO_INSTANCE;
}

MSTATUS EAP_sessionCreate(eapInstanceId instance, void *appCtx, const eapSessionConfig *cfg, eapSessionId *pSession) {
  if (!cfg || !cfg->method || !pSession) return ERR_NULL_POINTER;
  if (cfg->sessionType != EAP_SESSION_PEER) return ERR_INVALID_ARG;
  if (cfg->mtu && cfg->mtu < EAP_HEADER_LEN + 1) return ERR_INVALID_ARG;
  InstancePtr in = findInstance(instance);
  if (!in) return ERR_EAP_NO_INSTANCE;
  auto s = std::shared_ptr<Session>(new (std::nothrow) Session);
  if (!s) return ERR_MEM_ALLOC_FAIL;
  s->appCtx = appCtx;
  s->cfg = *cfg;
  s->method = *cfg->method;
  s->cfg.method = &s->method;
  // RFC 4137 initial state: nothing decided, so a Success cannot be accepted yet.
  s->st.decision = EAP_DECISION_FAIL;
  s->st.methodState = EAP_METHOD_INIT;
  s->st.lastId = -1;
  std::lock_guard<std::mutex> l(in->mu);
  eapSessionId id = in->nextSession++;
  if (id == 0) id = in->nextSession++;
  s->id = id;
  in->sessions[id] = s;
  *pSession = id;
  return OK;
}

MSTATUS EAP_sessionEnable(eapInstanceId instance, eapSessionId session) {
  InstancePtr in = findInstance(instance);
  if (!in) return ERR_EAP_NO_INSTANCE;
  SessionPtr s = findSession(in, session);
  if (!s) return ERR_EAP_NO_SESSION;
  std::lock_guard<std::mutex> l(in->mu);
  s->enabled = true;
  s->lastActivityMs = KIT_monotonicMS64();
  return OK;
}

MSTATUS EAP_sessionDelete(eapInstanceId instance, eapSessionId session) {
  InstancePtr in = findInstance(instance);
  if (!in) return ERR_EAP_NO_INSTANCE;
  std::lock_guard<std::mutex> l(in->mu);
  auto it = in->sessions.find(session);
  if (it == in->sessions.end()) return ERR_EAP_NO_SESSION;
  SessionPtr s = it->second;
  if (!s->lastResp.empty()) VSK_memwipe(s->lastResp.data(), s->lastResp.size());
  s->lastResp.clear();
  s->done = true;
  in->sessions.erase(it);
  return OK;
}

MSTATUS EAP_sessionStatus(eapInstanceId instance, eapSessionId session, eapSessionStatus *out) {
  if (!out) return ERR_NULL_POINTER;
  InstancePtr in = findInstance(instance);
  if (!in) return ERR_EAP_NO_INSTANCE;
  SessionPtr s = findSession(in, session);
  if (!s) return ERR_EAP_NO_SESSION;
  std::lock_guard<std::mutex> l(in->mu);
  *out = s->st;
  return OK;
}

MSTATUS EAP_llReceivePacket(eapInstanceId instance, eapSessionId session, const ubyte *pkt, ubyte4 len) {
  if (!pkt) return ERR_NULL_POINTER;
  InstancePtr in = findInstance(instance);
  if (!in) return ERR_EAP_NO_INSTANCE;
  SessionPtr s = findSession(in, session);
  if (!s) return ERR_EAP_NO_SESSION;
  if (len < EAP_HEADER_LEN) return ERR_EAP_BAD_LENGTH;
  ubyte4 eapLen = (ubyte4)pkt[2] << 8 | pkt[3];
  if (eapLen < EAP_HEADER_LEN || eapLen > len) return ERR_EAP_BAD_LENGTH;
  {
    std::lock_guard<std::mutex> l(in->mu);
    if (!s->enabled || s->done) return ERR_EAP_BAD_STATE;
  }
  switch (pkt[0]) {
  case EAP_CODE_REQUEST: {
    MSTATUS st = handleRequest(in, s, pkt, eapLen);
    if (st < 0) trace("EAP request not answered", st);
    return st;
  }
  case EAP_CODE_SUCCESS: {
    MSTATUS st = OK;
    {
      std::lock_guard<std::mutex> l(in->mu);
      // RFC 4137: Success counts only for the last request answered and a decision other than FAIL.
      if (s->st.lastId < 0 || s->st.lastId != (sbyte4)pkt[1])
        st = ERR_EAP_BAD_IDENTIFIER;
      else if (s->st.decision != EAP_DECISION_COND_SUCC && s->st.decision != EAP_DECISION_UNCOND_SUCC)
        st = ERR_EAP_SUCCESS_NOT_ALLOWED;
      s->done = true;
      if (st >= 0) s->st.success = TRUE;
      else s->st.failure = TRUE;
    }
    if (st < 0) trace("EAP Success refused", st);
    indicate(s, st >= 0 ? EAP_IND_SUCCESS : EAP_IND_FAILURE);
    return st;
  }
  case EAP_CODE_FAILURE: {
    {
      std::lock_guard<std::mutex> l(in->mu);
      s->done = true;
      s->st.failure = TRUE;
    }
    indicate(s, EAP_IND_FAILURE);
    return ERR_EAP;
  }
  default:
    return ERR_EAP_INVALID_CODE;
  }
}

MSTATUS EAP_ulTransmit(eapInstanceId instance, eapSessionId session, ubyte type, ubyte code, const ubyte *data,
                       ubyte4 len, ubyte4 decision, ubyte4 methodState) {
  if (!data && len) return ERR_NULL_POINTER;
  if (code != EAP_CODE_RESPONSE) return ERR_EAP_INVALID_CODE;
  if (decision > EAP_DECISION_UNCOND_SUCC || methodState > EAP_METHOD_DONE) return ERR_INVALID_ARG;
  InstancePtr in = findInstance(instance);
  if (!in) return ERR_EAP_NO_INSTANCE;
  SessionPtr s = findSession(in, session);
  if (!s) return ERR_EAP_NO_SESSION;
  return buildAndSend(in, s, code, type, data, len, decision, methodState, true);
}

MSTATUS EAP_sendNak(eapInstanceId instance, eapSessionId session, const ubyte *types, ubyte4 count) {
  if (!types && count) return ERR_NULL_POINTER;
  ubyte none = 0;
  return EAP_ulTransmit(instance, session, EAP_TYPE_NAK, EAP_CODE_RESPONSE, count ? types : &none, count ? count : 1,
                        EAP_DECISION_FAIL, EAP_METHOD_INIT);
}

MSTATUS EAP_timerCheck(eapInstanceId instance) {
  InstancePtr in = findInstance(instance);
  if (!in) return ERR_EAP_NO_INSTANCE;
  std::vector<SessionPtr> expired;
  {
    std::lock_guard<std::mutex> l(in->mu);
    ubyte8 now = KIT_monotonicMS64();
    for (auto &[id, s] : in->sessions) {
      if (!s->enabled || s->done || !s->cfg.peerTimeout) continue;
      if (now - s->lastActivityMs >= (ubyte8)s->cfg.peerTimeout * 1000) {
        s->done = true;
        s->st.failure = TRUE;
        expired.push_back(s);
      }
    }
  }
  for (auto &s : expired) {
    trace("EAP peer session timed out", ERR_EAP_TIMEOUT);
    indicate(s, EAP_IND_TIMEOUT);
  }
  return OK;
}

} // extern "C"
