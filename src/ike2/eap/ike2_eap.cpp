// The IKE side of EAP: method table, the EAP record's session and pending message, and the
// EAP payload input of IKE_AUTH responses.
#include "ike2/eap/ike2_eap.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kit/platform/debug_console.h"
#include "kit/platform/memory.h"

namespace {

// Guards g_inst and its start and stop. It is not recursive, so a callback that asks for the
// instance while it is held would deadlock.
std::mutex g_instMu;
eapInstanceId g_inst = 0;

// A method brings its own receive and indication functions; the other four callbacks are the same
// for all rows.
constexpr eapMethodDef methodDef(const char *name,
                                 MSTATUS (*rx)(void *, ubyte, ubyte, ubyte, const ubyte *, ubyte4),
                                 MSTATUS (*ind)(void *, ubyte4)) {
  return {name, rx, ind, IKE_eapVerifyMIC, IKE_eapGetMethodState, IKE_eapGetDecision, IKE_eapTransmitPktCallback};
}

// A null release marks a method whose state is plain calloc memory, which IKE_eapRelease wipes and
// frees itself. TLS keeps an object made with new, so it needs a release of its own.
const ikeEapSuite kSuites[] = {
    {EAP_TYPE_MSCHAPV2, "IKE_EAP_MSCHAPv2_PEER", EAP_MSCHAPv2_PeerInitFunc, nullptr,
     methodDef("IKE_EAP_MSCHAPv2_PEER", EAP_MSCHAPv2_PeerReceivePktCallback, IKE_eapReceiveIndication)},
    {EAP_TYPE_TLS, "IKE_EAP_TLS_PEER", EAP_TLS_PeerInitFunc, EAP_TLS_PeerDelFunc,
     methodDef("IKE_EAP_TLS_PEER", EAP_TLS_PeerReceivePktCallback, EAP_TLS_PeerReceiveIndication)},
    {EAP_TYPE_GTC, "IKE_EAP_GTC_PEER", EAP_GTC_PeerInitFunc, nullptr,
     methodDef("IKE_EAP_GTC_PEER", EAP_GTC_PeerReceivePktCallback, IKE_eapReceiveIndication)},
};
const ikeEapSuite kEmptySuite = {0, nullptr, nullptr, nullptr, {}};

// Wiped before the free because a pending message can hold credentials, such as a GTC response.
void freePending(ikeEapRecord *rec) {
  if (rec->pending) {
    VSK_memwipe(rec->pending, rec->pendingLen);
    std::free(rec->pending);
  }
  rec->pending = nullptr;
  rec->pendingLen = 0;
}

void trace(const char *text, int32_t status) { DEBUG_CONSOLE_printError(DEBUG_EAP, text, status); }

} // namespace

// The peer side is looked up by EAP type; a type without a row gives ERR_EAP and a null *suite.
// The responder side gets status 0 and the empty row, which has no callbacks.
int32_t IKE_eapSuite(uint32_t method, int32_t peerSide, const void **suite) {
  if (suite) *suite = nullptr;
  if (!peerSide) {
    if (suite) *suite = &kEmptySuite;
    return 0;
  }
  for (const ikeEapSuite &s : kSuites)
    if (s.type == method) {
      if (suite) *suite = &s;
      return 0;
    }
  return ERR_EAP;
}

// A call while an instance exists changes nothing. If EAP_initInstance fails, EAP_init is undone,
// so a later call starts from the beginning.
int32_t IKE_eapStartInstance(void) {
  std::lock_guard<std::mutex> l(g_instMu);
  if (g_inst) return 0;
  MSTATUS s = EAP_init();
  if (s < 0) return s;
  s = EAP_initInstance(&g_inst);
  if (s < 0) {
    EAP_shutdown();
    g_inst = 0;
  }
  return s;
}

void IKE_eapStopInstance(void) {
  std::lock_guard<std::mutex> l(g_instMu);
  if (!g_inst) return;
  EAP_deleteInstance(g_inst);
  EAP_shutdown();
  g_inst = 0;
}

eapInstanceId IKE_eapInstance(void) {
  std::lock_guard<std::mutex> l(g_instMu);
  return g_inst;
}

int32_t IKE_eapTimers(void) {
  // The mutex is free again before the EAP layer runs, so a callback fired by the timer check can
  // call IKE_eapInstance, as the TLS indication does.
  eapInstanceId inst = IKE_eapInstance();
  return inst ? EAP_timerCheck(inst) : 0;
}

// Clears the record without freeing anything, so it must be new or already released, or its
// session and buffers leak. tlsGetServerId is not among the hooks copied and is null after this
// call.
void IKE_eapRecordInit(ikeEapRecord *rec, const ikeSettings *st) {
  if (!rec) return;
  std::memset(rec, 0, sizeof *rec);
  // The instance is made with the engine; an engine that has not made it yet gets it here.
  IKE_eapStartInstance();
  if (!st) return;
  rec->method = 0;
  rec->getMschapv2Id = reinterpret_cast<ikeEapMschapv2GetId_t>(st->funcPtrEapMschapv2GetId);
  rec->getMschapv2Cred = reinterpret_cast<ikeEapMschapv2GetCred_t>(st->funcPtrEapMschapv2GetCred);
  rec->getGtcId = reinterpret_cast<ikeEapGtcGetId_t>(st->funcPtrEapSpare1);
  rec->getGtcResponse = reinterpret_cast<ikeEapGtcGetResponse_t>(st->funcPtrEapSpare2);
  rec->tlsInitStore = reinterpret_cast<ikeEapTlsInitStore_t>(st->funcPtrEapTlsInitStore);
  rec->tlsGetId = reinterpret_cast<ikeEapTlsGetText_t>(st->funcPtrEapTlsGetId);
  rec->tlsGetCn = reinterpret_cast<ikeEapTlsGetText_t>(st->funcPtrEapTlsGetCn);
  rec->tlsGetCertStore = reinterpret_cast<ikeEapTlsGetCertStore_t>(st->funcPtrEapTlsGetCertStore);
  rec->tlsRevocation = reinterpret_cast<ikeEapTlsRevocation_t>(st->funcPtrCertificateOcspCheck);
}

int32_t IKE_eapInput(ikeEapRecord *rec, ikeSa *sa, void *xchg, const uint8_t *body, uint32_t len, bool initiator,
                     uint32_t methodHint) {
  if (!rec || (!body && len)) return ERR_NULL_POINTER;
  // The EAP header's own length, big-endian in bytes 2 and 3, must match exactly: 01 04 means 260,
  // so a len of 259 is refused. The size test comes first so that the header can be read.
  if (len < EAP_HEADER_LEN || (uint32_t)(body[2] << 8 | body[3]) != len) {
    trace("EAP payload length", ERR_IKE_BAD_LENGTH);
    return ERR_IKE_BAD_LENGTH;
  }
  if (!initiator) return 0;
  switch (body[0]) {
  case EAP_CODE_REQUEST:
    return IKE_eapProcess(body, sa, xchg, rec, methodHint);
  case EAP_CODE_SUCCESS: {
    // The EAP layer accepts Success only when the method's decision allows it.
    int32_t s = IKE_eapProcess(body, sa, xchg, rec, methodHint);
    if (s < 0) return s;
    rec->finished = TRUE;
    return 0;
  }
  case EAP_CODE_FAILURE:
    trace("EAP Failure from the gateway", ERR_EAP);
    return ERR_EAP;
  default:
    trace("Invalid EAP Code", ERR_EAP_INVALID_CODE);
    return ERR_EAP_INVALID_CODE;
  }
}

// The first request picks the method, makes its state and opens the session; later messages go
// straight to that session. The method's response comes back through IKE_eapTransmitPktCallback
// into rec->pending.
int32_t IKE_eapProcess(const uint8_t *msg, ikeSa *sa, void *xchg, ikeEapRecord *rec, uint32_t methodHint) {
  if (!msg || !rec) return ERR_NULL_POINTER;
  eapInstanceId inst = IKE_eapInstance();
  if (!inst) return ERR_EAP;
  rec->sa = sa;
  rec->xchg = xchg;
  if (!rec->session) {
    // A Success or Failure before any request has no session to judge it, and a session the
    // method has already ended (failure, time-out) is not started again: refuse.
    if (msg[0] != EAP_CODE_REQUEST || rec->suite) return ERR_EAP;
    uint32_t method = rec->method ? rec->method : methodHint;
    const void *row = nullptr;
    int32_t s = IKE_eapSuite(method, 1, &row);
    if (s < 0) return s;
    auto *suite = static_cast<const ikeEapSuite *>(row);
    if (!suite || !suite->method.funcPtrReceivePkt) return ERR_EAP;
    rec->method = method;
    s = suite->init(rec);
    if (s < 0) return s;
    // Set only after init succeeded and kept when the session ends, so a record with a suite but
    // no session is one that must not start again.
    rec->suite = suite;
    eapSessionConfig cfg{&suite->method, EAP_SESSION_PEER, IKE_EAP_MTU, IKE_EAP_PEER_TIMEOUT};
    s = EAP_sessionCreate(inst, rec, &cfg, &rec->session);
    if (s < 0) return s;
    s = EAP_sessionEnable(inst, rec->session);
    if (s < 0) return s;
  } else {
    freePending(rec);  // it has been sent
  }
  // Read from the header, so the caller must have checked it against the buffer, as IKE_eapInput
  // does.
  uint32_t len = (uint32_t)(msg[2] << 8 | msg[3]);
  int32_t s = EAP_llReceivePacket(inst, rec->session, msg, len);
  if (s < 0) {
    trace("EAP layer refused the message", s);
    return s;
  }
  return 0;
}

int32_t IKE_eapTransmitPktCallback(void *ctx, const uint8_t *hdr, const uint8_t *data, uint32_t len) {
  auto *rec = static_cast<ikeEapRecord *>(ctx);
  if (!rec || !hdr || (!data && len)) return ERR_NULL_POINTER;
  auto *buf = static_cast<uint8_t *>(std::malloc(EAP_HEADER_LEN + len));
  if (!buf) return ERR_MEM_ALLOC_FAIL;
  std::memcpy(buf, hdr, EAP_HEADER_LEN);
  if (len) std::memcpy(buf + EAP_HEADER_LEN, data, len);
  // The new copy is complete before the old message goes, so a failed allocation leaves the
  // earlier one in place.
  freePending(rec);
  rec->pending = buf;
  rec->pendingLen = EAP_HEADER_LEN + len;
  return 0;
}

int32_t IKE_eapReceiveIndication(void *, uint32_t) { return 0; }
int32_t IKE_eapVerifyMIC(void *, const uint8_t *, uint32_t) { return 0; }
int32_t IKE_eapGetMethodState(void *, uint32_t *) { return 0; }
int32_t IKE_eapGetDecision(void *, uint32_t *) { return 0; }

// GTC makes no MSK and gives null. MSCHAPv2 and TLS allocate theirs at init, so a non-null result
// does not show that the method succeeded; rec->finished does.
const uint8_t *IKE_eapMsk(const ikeEapRecord *rec, uint32_t *len) {
  if (len) *len = 0;
  if (!rec || !rec->msk || !rec->mskLen) return nullptr;
  if (len) *len = rec->mskLen;
  return rec->msk;
}

void IKE_eapRelease(ikeEapRecord *rec) {
  if (!rec) return;
  // Must come before the plain free below: the TLS release sets methodState to null, which keeps
  // std::free away from an object made with new.
  if (rec->suite && rec->suite->release) rec->suite->release(rec);
  if (rec->session) {
    if (eapInstanceId inst = IKE_eapInstance()) EAP_sessionDelete(inst, rec->session);
    rec->session = 0;
  }
  if (rec->methodState) {
    // Methods without a release function keep plain state of a known size.
    VSK_memwipe(rec->methodState, rec->methodStateLen);
    std::free(rec->methodState);
    rec->methodState = nullptr;
    rec->methodStateLen = 0;
  }
  freePending(rec);
  if (rec->msk) {
    VSK_memwipe(rec->msk, rec->mskLen ? rec->mskLen : 64);
    void *m = rec->msk;
    VSK_free(&m);
  }
  rec->msk = nullptr;
  rec->mskLen = 0;
  rec->sa = nullptr;
  rec->xchg = nullptr;
  // With session and suite cleared the record can start a new EAP run; its method and hooks are
  // kept.
  rec->suite = nullptr;
  rec->finished = FALSE;
}
