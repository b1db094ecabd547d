// Engine front: start/stop, settings, credentials, connect requests, IKEv1 intake and output.
#include "ike/core/ike.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "ike/core/ike_crypto.h"
#include "ike/core/ike_custom.h"
#include "ike/core/ike_print.h"
#include "ike/core/ike2_port.h"
#include "support/log/logger.h"

namespace {

ikeSettings m_ikeSettings;
std::mutex g_ikeMtx;

uint8_t *g_psk = nullptr;
uint32_t g_pskLen = 0;
ikeHostChainOps g_chainOps{};
int32_t g_hostChainCount = 0;
uint16_t g_hostChainMethod = 0;

const char *methodName(uint16_t m) {
  switch (m) {
  case 3:
    return "RSA-SIG";
  case 8:
    return "ECDSA-SIG";
  case 9:
    return "ECDSA-256";
  case 10:
    return "ECDSA-384";
  case 11:
    return "ECDSA-521";
  default:
    return "unknown";
  }
}

void UninitCertChain() {
  if (g_hostChainCount && g_chainOps.unset)
    g_chainOps.unset();
  g_hostChainCount = 0;
  g_hostChainMethod = 0;
  IKE_initProp(3, 3, 0, 0, 0);
  for (uint16_t m = 8; m <= 11; ++m)
    IKE_initProp(3, m, 0, 0, 0);
}

int32_t InitCertChain(const void *chain, int32_t count) {
  UninitCertChain();
  if (!g_chainOps.set)
    return ERR_IKE_NO_CERT_CHAIN;
  uint16_t method = 0;
  int32_t parsed = 0;
  // Built without key extraction when the host keeps the key (certChainMode set).
  int32_t s = g_chainOps.set(chain, count, 1, m_ikeSettings.certChainMode ? 0 : 1, &method, &parsed);
  if (s < 0 || parsed <= 0)
    return s;
  g_hostChainCount = parsed;
  g_hostChainMethod = method;
  IKE_cryptoSetCredentials(g_psk != nullptr, method);
  IKE_initProp(3, method, 0, 0, 1);
  if (method == 8)
    IKE_trace("Non-standard ECDSA certificate.");
  if (method != 3 && method != 8)
    IKE_initProp(3, 8, 0, 0, 1);
  IKE_trace("IKE_initServer: Host Certificate is set (%s)", methodName(method));
  return s;
}

// Gateway of the current connection: the only sender allowed to start a responder SA.
vsk_ipaddr g_gateway;
bool g_haveGateway = false;

uint64_t defaultClock() {
  static const auto base = std::chrono::steady_clock::now();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - base)
          .count());
}
ikeClockFn g_clock = defaultClock;

void setDefaults(ikeSettings &s) {
  std::memset(&s, 0, sizeof s);
  s.maxMessageSize = 1980;
  s.exchangeTimeout = 20;
  s.eventMargin = 60;
  s.dpdIdleTime = 300;
  s.natKeepaliveSecs = 20;
  s.retransmitInterval = 3800;
  s.ikeVersion = 1;
  s.ikeLifetime = 3600;
  s.ikeLifetimeMax = 86400;
  s.pfsGroup = 0xffff;
  s.ipsecLifetime = 28800;
  s.ipsecLifetimeMax = 86400;
  s.fragmentSize = 1264;
  s.xauthMode = 9;
}

void freePsk() {
  if (g_psk) {
    OPENSSL_cleanse(g_psk, g_pskLen);
    std::free(g_psk);
  }
  g_psk = nullptr;
  g_pskLen = 0;
}

inline uint32_t rd32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void wr32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

} // namespace

const ikeStateInfo *m_StateInfo[kIkeStateCount + 1];
uint8_t g_oSecuProto = 0;

void IKE_setStateInfo(IkeV1State state, const ikeStateInfo *info) {
  if (state < kIkeStateCount)
    m_StateInfo[state] = info;
}

void IKE_setClock(ikeClockFn fn) { g_clock = fn ? fn : defaultClock; }
uint64_t IKE_nowMs(void) { return g_clock(); }
uint32_t IKE_nowMs32(void) { return static_cast<uint32_t>(g_clock()); }

namespace {
ikeRandomFn g_random = nullptr;
}

void IKE_setRandom(ikeRandomFn fn) { g_random = fn; }

int32_t IKE_random(void *buf, uint32_t len) {
  if (g_random)
    return g_random(buf, len);
  return RAND_bytes(static_cast<unsigned char *>(buf), static_cast<int>(len)) == 1 ? 0 : -7100;
}

void IKE_setHostChainOps(const ikeHostChainOps &ops) { g_chainOps = ops; }

int32_t IKE_initCertChain(const void *chain, int32_t count) {
  std::lock_guard<std::mutex> lock(g_ikeMtx);
  return InitCertChain(chain, chain ? (count > kIkeMaxHostChain ? kIkeMaxHostChain : count) : 0);
}

void IKE_lock(void) { g_ikeMtx.lock(); }
void IKE_unlock(void) { g_ikeMtx.unlock(); }

bool IKE_isGateway(const vsk_ipaddr *from) { return from && g_haveGateway && IKE_addrEqual(from, &g_gateway); }

void IKE_followGateway(const vsk_ipaddr *was, const vsk_ipaddr *now) {
  if (was && now && IKE_isGateway(was))
    g_gateway = *now;
}

ikeSettings *IKE_ikeSettings(void) { return &m_ikeSettings; }

void IKE_status(int32_t category, int32_t type, uint32_t id, void *record, void *record2) {
  if (m_ikeSettings.funcPtrIkeStatus)
    m_ikeSettings.funcPtrIkeStatus(category, type, id, record, record2);
}

int32_t IKE_getPsk(const uint8_t **key, uint32_t *len) {
  if (!g_psk || g_pskLen == 0)
    return ERR_IKE_NO_PSK;
  if (key)
    *key = g_psk;
  if (len)
    *len = g_pskLen;
  return 0;
}

int32_t IKE_init(void) {
  if (const char *missing = IKE_missingCustomHook(IKE_customHooks())) {
    QVPrintLogMsgA(kLogError, kLogModuleTunnel, "ike", "IKE", 0,
                   "IKE_init: required hook %s is not set; the engine does not start (%d)", missing,
                   ERR_IKE_NO_CALLBACK);
    return ERR_IKE_NO_CALLBACK;
  }
  setDefaults(m_ikeSettings);
  int32_t s = IKE_cryptoInit();
  if (s < 0)
    return s;
  s = IKE_initSadb();
  if (s < 0)
    return s;
  IKE_clearEvents();
  g_haveGateway = false;
  s = IKE_eapStartInstance();
  if (s < 0)
    return s;
  IKE_trace("IKE_init: completed after %u seconds.", IKE_nowMs32() / 1000);
  return 0;
}

int32_t IKE_shutdown(void) {
  IKE_trace("IKE server shutting down.");
  std::lock_guard<std::mutex> lock(g_ikeMtx);
  UninitCertChain();
  IKE_initProp(3, 1, 0, 0, 0);
  freePsk();
  IKE_cryptoSetCredentials(false, 0);
  IKE_clearEvents();
  IKE_flushSadb();
  IKE_cryptoUninit();
  g_haveGateway = false;
  IKE_eapStopInstance();
  return 0;
}

int32_t IKE_initServer(const void *hostCert, const char *key, int32_t keyLen, int32_t hex) {
  std::lock_guard<std::mutex> lock(g_ikeMtx);
  if (key) {
    IKE_initProp(3, 1, 0, 0, 0);
    freePsk();
    IKE_cryptoSetCredentials(false, g_hostChainMethod);
  }
  if (key && keyLen > 0) {
    uint32_t n = hex ? (static_cast<uint32_t>(keyLen) + 1) / 2 : static_cast<uint32_t>(keyLen);
    // A key that does not fit is refused: a shortened key would fail authentication later
    // with a misleading error.
    if (n > static_cast<uint32_t>(kIkeMaxPskBytes)) {
      IKE_trace("IKE_initServer: PSK longer than %d bytes refused", kIkeMaxPskBytes);
      return ERR_BAD_ARGUMENT;
    }
    g_psk = static_cast<uint8_t *>(std::malloc(n));
    if (!g_psk)
      return ERR_MEM_ALLOC_FAIL;
    g_pskLen = n;
    if (hex)
      IKE_scanHexKey(static_cast<uint32_t>(keyLen), key, n, g_psk);
    else
      std::memcpy(g_psk, key, n);
    IKE_cryptoSetCredentials(true, g_hostChainMethod);
    IKE_initProp(3, 1, 0, 0, 1);
  }
  if (hostCert) {
    int32_t c = InitCertChain(hostCert, 1);
    if (c < 0)
      return c;
  }
  if (!m_ikeSettings.funcPtrIkeGetHostAddr) {
    IKE_trace("IKE_initServer: funcPtrIkeGetHostAddr() not set!");
    return ERR_IKE_NO_CALLBACK;
  }
  return 0;
}

int32_t IKE_keyConnect(const vsk_ipaddr *peer, uint32_t serverInst, uint16_t peerPort,
                       uint32_t callerValue, uint32_t *evtIdOut, int32_t reuse, int32_t reauth) {
  ikeEvt evt;
  std::memset(&evt, 0, sizeof evt);
  evt.type = IKE_EVT_SA_INIT;
  int32_t status;
  if (!m_ikeSettings.funcPtrIkeGetHostAddr) {
    status = ERR_IKE_NO_CALLBACK;
  } else if ((status = m_ikeSettings.funcPtrIkeGetHostAddr(&evt.srcAddr, serverInst)) >= 0) {
    if (!peer || evt.srcAddr.family != peer->family) {
      status = ERR_IKE_BAD_ARG;
    } else {
      evt.dstAddr = *peer;
      evt.peerPort = peerPort;
      evt.selProto = 0;
      evt.saProto = 2;
      evt.srcSelStart.family = evt.dstSelStart.family = VSK_AF_INET;
      evt.srcSelEnd.family = evt.dstSelEnd.family = VSK_AF_INET;
      evt.srcSelEnd.addr.v4 = evt.dstSelEnd.addr.v4 = 0xFFFFFFFFu;
      evt.mode = 1;
      evt.protoSpecs[0].kind = g_oSecuProto;
      evt.evtFlags = IKE_EVT_FLAG_INITIAL_CONTACT;
      if (reuse == 0)
        evt.evtFlags |= IKE_EVT_FLAG_NO_REUSE;
      if (reauth)
        evt.evtFlags |= IKE_EVT_FLAG_REAUTH;
      {
        std::lock_guard<std::mutex> lock(g_ikeMtx);
        g_gateway = *peer;
        g_haveGateway = true;
      }
      status = IKE_evtRecv(&evt, serverInst, static_cast<int32_t>(callerValue));
    }
  }
  if (evtIdOut)
    *evtIdOut = evt.outSaId;
  return status;
}

int32_t IKE_msgIdle(void) {
  int32_t s;
  {
    std::lock_guard<std::mutex> lock(g_ikeMtx);
    IKE_updateSadb();
    IKE2_updateSadb();
    s = IKE_handleEvents();
  }
  IKE_traceRefusedDue();
  // The EAP layer's timers run without the engine mutex.
  if (IKE_eapInstance())
    return IKE_eapTimers();
  return s;
}

// ---- Intake --------------------------------------------------------------------------

namespace {

struct SavedSaState {
  uint32_t flags;
  uint8_t natFlags;
  uint16_t localPort;
  uint16_t peerPort;
};

// Chooses the state whose in handler runs, by exchange type. May create a responder exchange.
int32_t chooseState(ikeSa *sa, uint8_t xtype, uint32_t msgId, bool enc, ikeXchg **xOut,
                    IkeV1State *stateOut, bool *createdX) {
  *xOut = nullptr;
  *createdX = false;
  switch (xtype) {
  case ISAKMP_XCHG_IDPROT:
    if (!inPhase1(sa) || sa->state == IKE_STATE_MAIN_I1)
      return ERR_IKE_UNSUPPORTED_EXCHANGE;
    *stateOut = sa->state;
    return 0;
  case ISAKMP_XCHG_INFO: {
    ikeXchg *x = nullptr;
    if (isPhase1Done(sa) && IKE_getXchg(sa, msgId, &x) == 0 && x) {
      if (!enc)
        return ERR_IKE_ENCRYPTION_FLAG;
      if (x->state != IKE_STATE_QUICK_I2C)
        return ERR_IKE_BAD_MSGID;
      *xOut = x;
      *stateOut = IKE_STATE_QUICK_I2C;
      return 0;
    }
    *stateOut = IKE_STATE_INFO;
    return 0;
  }
  case ISAKMP_XCHG_TRANSACTION: {
    if (!isPhase1Done(sa))
      return ERR_IKE_UNSUPPORTED_EXCHANGE;
    ikeXchg *x = nullptr;
    int32_t s = IKE_getXchg(sa, msgId, &x);
    if (s < 0)
      return s;
    if (x) {
      if (x->state == IKE_STATE_CFG_R1)
        return STATUS_IKE_PENDING;
      if (x->state != IKE_STATE_CFG_R && x->state != IKE_STATE_CFG_I2)
        return ERR_IKE_UNSUPPORTED_EXCHANGE;
      *xOut = x;
      *stateOut = x->state;
      return 0;
    }
    if (sa->flags & IKE_SA_FLAG_REPLACED)
      return ERR_IKE_NO_SLOT;
    s = IKE_newXchg(sa, msgId, &x);
    if (s < 0)
      return s;
    x->state = IKE_STATE_CFG_R1;
    *xOut = x;
    *createdX = true;
    *stateOut = x->state;
    return 0;
  }
  case ISAKMP_XCHG_QUICK: {
    if (!isPhase1Done(sa) || (sa->flags & IKE_SA_FLAG_XAUTH_PENDING))
      return ERR_IKE_UNSUPPORTED_EXCHANGE;
    ikeXchg *x = nullptr;
    int32_t s = IKE_getXchg(sa, msgId, &x);
    if (s < 0)
      return s;
    if (x) {
      IkeV1State st = x->state;
      if (st == IKE_STATE_QUICK_R1 && (x->flags & IKE_XCHG_FINAL))
        return STATUS_IKE_PENDING;
      if (st == IKE_STATE_QUICK_I2 || st == IKE_STATE_QUICK_I2C || st == IKE_STATE_QUICK_I_DONE ||
          st == IKE_STATE_QUICK_R2 || st == IKE_STATE_QUICK_R_DONE) {
        *xOut = x;
        *stateOut = st;
        return 0;
      }
      return ERR_IKE_UNSUPPORTED_EXCHANGE;
    }
    if (sa->flags & IKE_SA_FLAG_REPLACED)
      return ERR_IKE_NO_SLOT;
    s = IKE_newIPsecSa(sa, msgId, &x);
    if (s < 0)
      return s;
    *xOut = x;
    *createdX = true;
    *stateOut = x->state;
    return 0;
  }
  default:
    return ERR_IKE_BAD_EXCHANGE;
  }
  (void)enc;
}

} // namespace

int32_t IKE_evtRecvLocal(const uint8_t *data, uint32_t len, uint32_t serverInst, int32_t callerValue) {
  if (!data || len != kIkeEventLen || data[0] < 1 || data[0] > 6)
    return ERR_IKE_BAD_EVENT;
  ikeEvt evt;
  std::memcpy(&evt, data, sizeof evt);
  return IKE_evtRecv(&evt, serverInst, callerValue);
}

static int32_t msgRecvLocked(const vsk_ipaddr *from, uint16_t fromPort, uint8_t *data, uint32_t len,
                             uint32_t serverInst, int32_t marked, uint8_t **reassembled,
                             uint32_t *reassembledLen, ikeSa **reassembledSa);
// Whether the datagram being handled has had its line (under the engine lock).
static bool g_recvTraced = false;

int32_t IKE_msgRecv(const vsk_ipaddr *from, uint16_t fromPort, uint8_t *data, uint32_t len,
                    uint32_t serverInst, int32_t marked) {
  if (!from || !data)
    return ERR_BAD_ARGUMENT;
  // Key events reach the engine only through IKE_evtRecvLocal: a datagram from the network that
  // looks like one is parsed as an IKE message, so no peer can forge acquire or delete events.
  if (from->family != VSK_AF_INET6 && (from->addr.v4 == 0 || from->addr.v4 >= 0xE0000000u))
    return ERR_IKE_BAD_ARG;
  if (fromPort == 0)
    return ERR_IKE_BAD_ARG;
  uint8_t *whole = nullptr;
  uint32_t wholeLen = 0;
  ikeSa *wholeSa = nullptr;
  uint32_t wholeSaId = 0;
  int32_t s;
  {
    std::lock_guard<std::mutex> lock(g_ikeMtx);
    g_recvTraced = false;
    s = msgRecvLocked(from, fromPort, data, len, serverInst, marked, &whole, &wholeLen, &wholeSa);
    wholeSaId = wholeSa ? wholeSa->id : 0;
    if (s < 0 && !g_recvTraced)
      IKE_traceRefused(s, "IKE_msgRecv: %u bytes from %s[%u] refused (%d)", len, ike_format_ip(*from).c_str(),
                       fromPort, s);
  }
  if (whole) {
    IKE_trace("After Reassembly, total length of PAcket is %u", wholeLen);
    s = IKE_msgRecv(from, fromPort, whole, wholeLen, serverInst, marked);
    std::free(whole);
    if (s < 0) {
      std::lock_guard<std::mutex> lock(g_ikeMtx);
      if ((wholeSa->flags & IKE_SA_FLAG_USED) && wholeSa->id == wholeSaId)
        IKE_fragRefused(wholeSa);
    }
  }
  return s;
}

// Our Quick Mode ends with message 3, which nothing answers: a lost one shows only as the
// gateway sending its message 2 again, and that gets the same message 3 once more. Only a copy
// of message 2 ends in the cipher block message 3 was chained to.
static int32_t answerResentQuick(ikeSa *sa, ikeXchg *x, const uint8_t *msg, uint32_t n) {
  const uint32_t block = sa->cipherSuite ? sa->cipherSuite->blockLen : 0;
  if (!(x->flags & IKE_XCHG_INITIATOR) || block == 0 || block > sizeof x->lastIv ||
      n < kIsakmpHeaderLen + block || std::memcmp(msg + n - block, x->lastIv, block) != 0)
    return ERR_IKE_UNSUPPORTED_EXCHANGE;
  constexpr uint64_t kAnswerGapMs = 1000;  // copies in a burst get one answer
  if (IKE_nowMs() - x->lastSentMs < kAnswerGapMs)
    return 0;
  IKE_trace("  Quick Mode message 2 again: message 3 resent");
  std::memcpy(x->iv, x->lastIv, sizeof x->lastIv);
  x->state = IKE_STATE_QUICK_I2;  // the child keeps its established state
  ikeMsgContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.sa = sa;
  ctx.xchg = x;
  return IKE_xchgOut(&ctx);
}

// A gateway transaction we answered (XAuth, Mode-Config) that arrives again means our answer was
// lost: the copy ends in the cipher block our answer was chained to, and gets the same answer.
// Anything else on the exchange is a new message of the transaction (cfgR_in).
static bool isResentTransaction(const ikeSa *sa, const ikeXchg *x, const uint8_t *msg, uint32_t n) {
  const uint32_t block = sa->cipherSuite ? sa->cipherSuite->blockLen : 0;
  return !(x->flags & IKE_XCHG_INITIATOR) && x->state == IKE_STATE_CFG_R && block != 0 &&
         block <= sizeof x->lastIv && n >= kIsakmpHeaderLen + block &&
         std::memcmp(msg + n - block, x->lastIv, block) == 0;
}

static int32_t answerResentTransaction(ikeSa *sa, ikeXchg *x) {
  constexpr uint64_t kAnswerGapMs = 1000;  // copies in a burst get one answer
  if (IKE_nowMs() - x->lastSentMs < kAnswerGapMs)
    return 0;
  IKE_trace("  transaction #%u again: our answer resent", x->transId);
  std::memcpy(x->iv, x->lastIv, sizeof x->lastIv);
  x->state = IKE_STATE_CFG_R1;
  ikeMsgContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.sa = sa;
  ctx.xchg = x;
  return IKE_xchgOut(&ctx);
}

static int32_t msgRecvLocked(const vsk_ipaddr *from, uint16_t fromPort, uint8_t *data, uint32_t len,
                             uint32_t serverInst, int32_t marked, uint8_t **reassembled,
                             uint32_t *reassembledLen, ikeSa **reassembledSa) {
  // The datagram's line once it is known to come from its SA's peer (or opens the gateway's
  // SA); one refused before that gets a line limited per cause (IKE_msgRecv).
  auto traceRecv = [&] {
    vsk_ipaddr local{};
    std::string where = m_ikeSettings.funcPtrIkeGetHostAddr &&
                                m_ikeSettings.funcPtrIkeGetHostAddr(&local, serverInst) >= 0
                            ? ike_format_ip(local)
                            : "instance " + std::to_string(serverInst);
    IKE_trace("IKE_msgRecv: %u bytes from %s[%u] to %s%s", len, ike_format_ip(*from).c_str(), fromPort,
              where.c_str(), marked ? " (natt)" : "");
    g_recvTraced = true;
  };
  uint8_t *msg = data;
  uint32_t n = len;
  if (marked) {
    if (n > 3) {
      if (rd32(msg) != 0)
        return ERR_IKE_ESP_ON_IKE_PORT;
      if (fromPort == kIkePort)
        return ERR_IKE_BAD_PORT;
    } else {
      if (n == 1 && msg[0] == 0xFF)
        return 0;
      return ERR_IKE_BAD_LENGTH;
    }
    msg += 4;
    n -= 4;
  } else if (fromPort == kIkeNattPort) {
    return ERR_IKE_BAD_PORT;
  }
  if (n < kIsakmpHeaderLen)
    return ERR_IKE_BAD_LENGTH;
  uint32_t hdrLen = rd32(msg + 24);
  if (hdrLen < kIsakmpHeaderLen || hdrLen > n)
    return ERR_IKE_BAD_LENGTH;
  n = hdrLen;
  if (msg[17] != ISAKMP_VERSION_1)
    return ERR_IKE_BAD_VERSION;
  const uint8_t *icky = msg, *rcky = msg + 8;
  uint8_t np = msg[16], xtype = msg[18], hflags = msg[19];
  uint32_t msgId = rd32(msg + 20);
  bool enc = (hflags & ISAKMP_FLAG_ENC) != 0;
  switch (xtype) {
  case ISAKMP_XCHG_BASE:
  case ISAKMP_XCHG_AUTH_ONLY:
  case ISAKMP_XCHG_AGGRESSIVE:
  case 33:
  case 34:
    return ERR_IKE_UNSUPPORTED_EXCHANGE;
  case ISAKMP_XCHG_IDPROT:
    if (msgId != 0)
      return ERR_IKE_BAD_MSGID;
    break;
  case ISAKMP_XCHG_TRANSACTION:
  case ISAKMP_XCHG_QUICK:
    if (!enc)
      return ERR_IKE_ENCRYPTION_FLAG;
    [[fallthrough]];
  case ISAKMP_XCHG_INFO:
    if (msgId == 0)
      return ERR_IKE_BAD_MSGID;
    break;
  default:
    return ERR_IKE_BAD_EXCHANGE;
  }
  if (IKE_isEmptyCky(icky))
    return ERR_IKE_BAD_COOKIE;

  ikeSa *sa = nullptr;
  int32_t s = IKE_getSa(icky, rcky, 0, from, &sa, serverInst);
  bool newResponder = false;
  if (s < 0) {
    // A Quick Mode for an established SA that lost its exchange: tell the peer the SA is gone.
    if (sa && s == ERR_IKE_SA_GONE && xtype == ISAKMP_XCHG_QUICK && enc && !IKE_isEmptyCky(rcky) &&
        IKE_isEstablished(sa) && !(sa->flags & IKE_SA_FLAG_DELETED)) {
      ikeXchg *x = nullptr;
      if (IKE_getXchg(sa, msgId, &x) == 0 && !x)
        IKE_delSa(sa, 1, 0);
    }
    return s;
  }
  if (!sa) {
    if (xtype != ISAKMP_XCHG_IDPROT)
      return ERR_IKE_UNSUPPORTED_EXCHANGE;
    if (!IKE_isEmptyCky(rcky))
      return ERR_IKE_BAD_COOKIE;
    if (enc)
      return ERR_IKE_ENCRYPTION_FLAG;
    // Only the configured gateway may open a responder SA; anyone else could fill or evict
    // the table.
    if (!g_haveGateway || !IKE_addrEqual(from, &g_gateway))
      return ERR_IKE_BAD_EXCHANGE;
    sa = IKE_newSa(from, fromPort, icky, marked, serverInst);
    if (!sa)
      return ERR_IKE_NO_SLOT;
    newResponder = true;
  } else {
    bool sameAddr = IKE_addrEqual(from, &sa->peerAddr) &&
                    (from->family != VSK_AF_INET6 || from->scope == sa->peerAddr.scope);
    if (!sameAddr)
      return ERR_IKE_BAD_EXCHANGE;
    if (IKE_isEmptyCky(rcky)) {
      if (!IKE_isEmptyCky(sa->rcky))
        return ERR_IKE_UNSUPPORTED_EXCHANGE;
      if (xtype != ISAKMP_XCHG_INFO)
        return ERR_IKE_BAD_COOKIE;
    }
  }
  if (sa->flags & IKE_SA_FLAG_REPLACED && xtype == ISAKMP_XCHG_IDPROT)
    return ERR_IKE_NO_SLOT;
  traceRecv();

  // Phase-1 fragments are collected before anything else looks at them. Our own Main Mode
  // messages announce fragmentation, so the peer may fragment its answers whatever it announced.
  if (xtype == ISAKMP_XCHG_IDPROT && np == ISAKMP_NP_FRAGMENT && !newResponder && !sa->fragAllowed)
    sa->fragAllowed = 1;
  if (xtype == ISAKMP_XCHG_IDPROT && sa->fragAllowed && np == ISAKMP_NP_FRAGMENT) {
    int isFrag = 0;
    s = IKE_fragCheckFragment(msg, n, &isFrag);
    if (s < 0)
      return s;
    if (isFrag) {
      ikeMsgContext fctx;
      std::memset(&fctx, 0, sizeof fctx);
      fctx.sa = sa;
      fctx.buf = msg;
      fctx.msgLen = n;
      fctx.marked = marked ? 1 : 0;
      int complete = 0;
      s = IKE_fragRecv(&fctx, &complete);
      if (s >= 0 && complete && fctx.buf != msg) {
        *reassembled = fctx.buf;
        *reassembledLen = fctx.msgLen;
        *reassembledSa = sa;
      }
      return s;
    }
  }

  ikeXchg *x = nullptr;
  IkeV1State state = sa->state;
  bool createdX = false;
  if (newResponder) {
    state = sa->state;
  } else {
    s = chooseState(sa, xtype, msgId, enc, &x, &state, &createdX);
    if (s < 0)
      return s;
  }
  const ikeStateInfo *info = state < kIkeStateCount ? m_StateInfo[state] : nullptr;
  const bool finishedQuick = x && !createdX && state == IKE_STATE_QUICK_I_DONE;
  if ((!info || !info->in) && !finishedQuick) {
    if (createdX)
      std::memset(x, 0, sizeof *x);
    if (newResponder)
      IKE_delSa(sa, 0, ERR_IKE_UNSUPPORTED_EXCHANGE);
    return ERR_IKE_UNSUPPORTED_EXCHANGE;
  }

  SavedSaState saved{sa->flags, sa->natFlags, sa->localPort, sa->peerPort};
  if (state != IKE_STATE_INFO) {
    if ((sa->natFlags & IKE_NAT_PORT_4500) && !marked)
      return ERR_IKE_BAD_PORT;
    if (fromPort != sa->peerPort) {
      bool phase1 = IKE_v1IsPhase1State(state);
      if (state == IKE_STATE_MAIN_R3 && !(sa->natFlags & IKE_NAT_ENCAPSULATED))
        sa->peerPort = fromPort;
      else if (phase1 && !(sa->natFlags & IKE_NAT_PEER_BEHIND) && !(sa->natFlags & IKE_NAT_PORT_4500))
        sa->peerPort = fromPort;
      else
        return ERR_IKE_BAD_EXCHANGE;
    }
    if (IKE_v1IsPhase1State(state) && marked) {
      sa->localPort = kIkeNattPort;
      sa->natFlags |= IKE_NAT_PORT_4500 | IKE_NAT_ENCAPSULATED;
    }
  }
  if (finishedQuick)
    return answerResentQuick(sa, x, msg, n);
  if (x && !createdX && enc && isResentTransaction(sa, x, msg, n))
    return answerResentTransaction(sa, x);

  uint8_t nextIv[16];
  uint32_t block = 0;
  if (enc) {
    if (!(sa->flags & IKE_SA_FLAG_KEYS_READY) || !sa->cipherSuite) {
      sa->flags = saved.flags;
      sa->natFlags = saved.natFlags;
      sa->localPort = saved.localPort;
      sa->peerPort = saved.peerPort;
      return ERR_IKE_ENCRYPTION_FLAG;
    }
    block = sa->cipherSuite->blockLen;
    uint32_t body = n - kIsakmpHeaderLen;
    if (body % block != 0) {
      sa->flags = saved.flags;
      sa->natFlags = saved.natFlags;
      sa->localPort = saved.localPort;
      sa->peerPort = saved.peerPort;
      return ERR_IKE_BLOCK_SIZE;
    }
    uint8_t iv[16];
    if (xtype == ISAKMP_XCHG_INFO && state == IKE_STATE_INFO) {
      uint32_t mid = msgId;
      IKE_newSaIv(sa, &mid, iv);
    } else {
      std::memcpy(iv, x ? x->iv : sa->phase1Iv, block);
    }
    if (body >= block)
      std::memcpy(nextIv, msg + n - block, block);
    s = sa->cipherSuite->process(sa->encKey, sa->encKeyLen, iv, msg + kIsakmpHeaderLen, body, 0);
    if (s < 0)
      return s;
  }

  ikeMsgContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.header = msg;
  ctx.cursor = msg + kIsakmpHeaderLen;
  ctx.remaining = n - kIsakmpHeaderLen;
  ctx.nextPayload = np;
  ctx.sa = sa;
  ctx.xchg = x;
  ctx.buf = msg;
  ctx.msgLen = n;
  ctx.marked = marked ? 1 : 0;
  ctx.savedPeerPort = saved.peerPort;
  if (x && xtype == ISAKMP_XCHG_QUICK && (hflags & ISAKMP_FLAG_COMMIT) &&
      (x->child.flags & IPSEC_SA_INITIATOR))
    x->child.flags |= 0x4000;

  // Message 2 brings the responder's cookie to our Main Mode.
  bool tookRcky = false;
  if (xtype == ISAKMP_XCHG_IDPROT && (sa->flags & IKE_SA_FLAG_INITIATOR) && IKE_isEmptyCky(sa->rcky) &&
      !IKE_isEmptyCky(rcky)) {
    std::memcpy(sa->rcky, rcky, 8);
    tookRcky = true;
  }
  s = info->in(&ctx);
  if (s < 0 && s != STATUS_IKE_PENDING && tookRcky)
    std::memset(sa->rcky, 0, 8);
  if (s >= 0 && tookRcky && m_ikeSettings.funcPtrCancelFallback)
    m_ikeSettings.funcPtrCancelFallback();  // the gateway answered: no TCP 443 fallback
  if (s >= 0 || (s == STATUS_IKE_PENDING && x && x->state == IKE_STATE_CFG_R1 &&
                 x->merror == STATUS_IKE_PENDING)) {
    // A parked answer goes out later, chained to the request it answers.
    if (enc && xtype != ISAKMP_XCHG_INFO && block) {
      if (x) {
        std::memcpy(x->iv, nextIv, block);
        std::memcpy(x->lastIv, nextIv, block);
      } else {
        std::memcpy(sa->phase1Iv, nextIv, block);
      }
    }
    if (enc)
      IKE_countBytes(sa, n);
  } else if (s != STATUS_IKE_PENDING && state != IKE_STATE_INFO) {
    sa->flags = saved.flags;
    sa->natFlags = saved.natFlags;
    sa->localPort = saved.localPort;
    sa->peerPort = saved.peerPort;
  }
  if (state == IKE_STATE_INFO)
    return s;

  // Bookkeeping of the result.
  if (s < 0) {
    if (s == STATUS_IKE_PENDING)
      return s;
    if (x) {
      if (ctx.flags & 0x20) {
        IKE_delXchg(x, sa, s);
      } else if (createdX) {
        IKE_delXchg(x, sa, s);
        std::memset(x, 0, sizeof *x);
      } else if (IKE_v1IsQuickState(x->state)) {
        if (x->child.merror == 0)
          x->child.merror = s;
      } else if (x->merror == 0) {
        x->merror = s;
      }
    } else if (!IKE_isEstablished(sa)) {
      if (state == IKE_STATE_MAIN_R1)
        IKE_delSa(sa, 0, s);
      else if (sa->merror == 0)
        sa->merror = s;
    }
    if (ctx.notifyBack) {
      ikeInfoRecord rec;
      std::memset(&rec, 0, sizeof rec);
      rec.notifyType = ctx.notifyBack;
      rec.notifyProto = 1;
      IKE_sendInfo(sa, &rec);
    }
    return s;
  }
  if (x)
    (IKE_v1IsQuickState(x->state) ? x->child.merror : x->merror) = 0;
  else if (!IKE_isEstablished(sa))
    sa->merror = 0;

  s = IKE_xchgOut(&ctx);
  if (s < 0)
    return s;
  // A gateway transaction answered while XAuth was pending decides phase 1: a failure or the
  // session limit ends the SA, a success establishes it and starts our configuration request.
  bool xauthTurn = x && (saved.flags & IKE_SA_FLAG_XAUTH_PENDING) &&
                   (state == IKE_STATE_CFG_R1 || state == IKE_STATE_CFG_R);
  uint64_t xauthSent = x ? x->lastSentMs : 0;
  if (x && (x->flags & IKE_XCHG_USED) && !(x->flags & IKE_XCHG_DELETED)) {
    if (x->state == IKE_STATE_QUICK_R2 && state == IKE_STATE_QUICK_R1 && !(x->child.flags & IPSEC_SA_INBOUND_IN)) {
      // Our answer is out: the gateway may send on the new child before its HASH(3) reaches us,
      // so the inbound half goes in now and the outbound one once HASH(3) is verified.
      int32_t k = IKE_addIPsecKeys(&ctx, IKE_KEYS_INBOUND);
      if (k < 0)
        IKE_delXchg(x, sa, k);
      else
        x->child.flags |= IPSEC_SA_INBOUND_IN;
    } else if (x->state == IKE_STATE_QUICK_I_DONE || x->state == IKE_STATE_QUICK_R_DONE) {
      bool half = (x->child.flags & IPSEC_SA_INBOUND_IN) != 0;
      x->child.flags &= static_cast<uint16_t>(~IPSEC_SA_INBOUND_IN);
      int32_t k = IKE_addIPsecKeys(&ctx, half ? IKE_KEYS_OUTBOUND : IKE_KEYS_BOTH);
      if (k < 0 || (x->child.flags & IPSEC_SA_DONE))
        IKE_delXchg(x, sa, k < 0 ? k : 0);
    } else if (x->state == IKE_STATE_CFG_I_DONE || x->state == IKE_STATE_CFG_R_DONE) {
      IKE_delXchg(x, sa, 0);
    }
  }
  if (xauthTurn) {
    if (sa->flags & IKE_SA_FLAG_XAUTH_PENDING) {
      if (sa->merror == -8952 || sa->merror == STATUS_IKE_MAX_SESSION) {
        int32_t reason = sa->merror;
        IKE_delSa(sa, 1, reason);
        return reason;
      }
    } else if (sa->establishedMs == 0) {
      if (sa->flags & IKE_SA_FLAG_INITIAL_CONTACT)
        IKE_initContSa(sa);
      sa->establishedMs = xauthSent ? xauthSent : IKE_nowMs();
      IKE_finalizeSa(sa, sa->establishedMs);
      IKE_warnWeakAlgorithms(sa->p1Attrs[4], sa->p1Attrs[2], sa->p1Attrs[1]);
      if (m_ikeSettings.funcPtrIkeInitCfg)
        InitModeCfg(&ctx, sa);
    }
  } else if (!x && isPhase1Done(sa) && !(sa->flags & IKE_SA_FLAG_XAUTH_PENDING) &&
             sa->establishedMs == 0) {
    if (sa->flags & IKE_SA_FLAG_INITIAL_CONTACT)
      IKE_initContSa(sa);
    sa->establishedMs = sa->lastActivityMs;
    IKE_finalizeSa(sa, sa->establishedMs);
    IKE_warnWeakAlgorithms(sa->p1Attrs[4], sa->p1Attrs[2], sa->p1Attrs[1]);
    if (m_ikeSettings.funcPtrIkeInitCfg) {
      if (InitModeCfg(&ctx, sa) >= 0 && (sa->flags & IKE_SA_FLAG_INITIATOR))
        IKE_evtXchg(sa);
    } else if (sa->flags & IKE_SA_FLAG_INITIATOR) {
      IKE_evtXchg(sa);
    }
  }
  return s;
}

// ---- Output -------------------------------------------------------------------------

int32_t IKE_xchgOut(ikeMsgContext *ctx) {
  if (!ctx || !ctx->sa)
    return ERR_BAD_ARGUMENT;
  ikeSa *sa = ctx->sa;
  ikeXchg *x = ctx->xchg;
  IkeV1State state = ctx->info ? IKE_STATE_INFO : ctx->raw ? IKE_STATE_RAW : x ? x->state : sa->state;
  if (state >= kIkeStateCount)
    return ERR_IKE_BAD_ARG;
  if (state == IKE_STATE_RAW && !ctx->raw)
    return ERR_IKE_BAD_ARG;  // an exchange stepped back past its first state has no message
  bool lasting = state != IKE_STATE_INFO && state != IKE_STATE_RAW;
  const ikeStateInfo *info = m_StateInfo[state];
  int32_t s = 0;
  uint8_t *buf = nullptr;
  uint32_t size = m_ikeSettings.maxMessageSize + 4;

  auto fail = [&](int32_t st) {
    std::free(buf);
    if (lasting) {
      if (x)
        IKE_delXchg(x, sa, st);
      else
        IKE_delSa(sa, 0, st);
    }
    return st;
  };

  if (info && info->out) {
    buf = static_cast<uint8_t *>(std::calloc(1, size));
    if (!buf)
      return fail(ERR_MEM_ALLOC_FAIL);
    if (size - 4 < kIsakmpHeaderLen)
      return fail(ERR_IKE_BUFFER_TOO_SMALL);
    uint8_t *h = buf + 4;
    std::memcpy(h, sa->icky, 8);
    std::memcpy(h + 8, sa->rcky, 8);
    h[17] = ISAKMP_VERSION_1;
    uint8_t xt;
    uint32_t msgId = 0;
    uint8_t hflags = 0;
    uint8_t iv[16] = {0};
    bool encrypt = false;
    if (state == IKE_STATE_INFO || state == IKE_STATE_RAW) {
      xt = state == IKE_STATE_INFO ? ISAKMP_XCHG_INFO : ctx->raw->xchgType;
      if (sa->flags & IKE_SA_FLAG_KEYS_READY) {
        encrypt = true;
        s = IKE_newSaIv(sa, &msgId, iv);
        if (s < 0)
          return fail(s);
      } else {
        IKE_random(&msgId, 4);
      }
    } else if (!x && ((state >= IKE_STATE_MAIN_I1 && state <= IKE_STATE_MAIN_I4) ||
                      (state >= IKE_STATE_MAIN_R1 && state <= IKE_STATE_MAIN_R3))) {
      xt = ISAKMP_XCHG_IDPROT;
      // The responder derives its keys from message 3 but answers it (message 4) in the clear.
      encrypt = state != IKE_STATE_MAIN_R2 && (sa->flags & IKE_SA_FLAG_KEYS_READY) != 0;
      if (encrypt && sa->cipherSuite)
        std::memcpy(iv, sa->phase1Iv, sa->cipherSuite->blockLen);
    } else if (x && (state == IKE_STATE_QUICK_I1 || state == IKE_STATE_QUICK_I2 || state == IKE_STATE_QUICK_I2C ||
                     state == IKE_STATE_QUICK_R1 || state == IKE_STATE_QUICK_R2)) {
      xt = ISAKMP_XCHG_QUICK;
      encrypt = true;
      msgId = x->msgId;
    } else if (x && (state == IKE_STATE_CFG_R1 || state == IKE_STATE_CFG_I1)) {
      xt = ISAKMP_XCHG_TRANSACTION;
      encrypt = true;
      msgId = x->msgId;
    } else {
      return fail(ERR_IKE_BAD_ARG);
    }
    if (encrypt && (!sa->cipherSuite || !(sa->flags & IKE_SA_FLAG_KEYS_READY)))
      return fail(ERR_IKE_ENCRYPTION_FLAG);
    if (x && encrypt)
      std::memcpy(iv, x->iv, sa->cipherSuite->blockLen);
    // A resend must be the same bytes: remember the IV this message is sent with.
    uint8_t sentIv[16] = {0};
    std::memcpy(sentIv, iv, sizeof sentIv);
    if (encrypt)
      hflags |= ISAKMP_FLAG_ENC;
    h[18] = xt;
    h[19] = hflags;
    wr32(h + 20, msgId);
    ikeMsgContext out = *ctx;
    out.header = h;
    out.link = h + 16;
    out.cursor = h + kIsakmpHeaderLen;
    out.remaining = size - 4 - kIsakmpHeaderLen;
    out.length = kIsakmpHeaderLen;
    out.buf = buf;
    out.bufSize = size;
    s = info->out(&out);
    if (s < 0)
      return fail(s);
    uint32_t total = static_cast<uint32_t>(out.cursor - h);
    if (total < kIsakmpHeaderLen || total > size - 4)
      return fail(ERR_IKE_BUFFER_TOO_SMALL);
    if (encrypt) {
      uint32_t block = sa->cipherSuite->blockLen;
      uint32_t body = total - kIsakmpHeaderLen;
      uint32_t padded = (body + block - 1) / block * block;
      if (kIsakmpHeaderLen + padded > size - 4)
        return fail(ERR_IKE_BUFFER_TOO_SMALL);
      total = kIsakmpHeaderLen + padded;
      wr32(h + 24, total);
      s = sa->cipherSuite->process(sa->encKey, sa->encKeyLen, iv, h + kIsakmpHeaderLen, padded, 1);
      if (s < 0)
        return fail(s);
      if (lasting) {
        if (x) {
          std::memcpy(x->iv, iv, block);
          std::memcpy(x->lastIv, sentIv, block);
        } else {
          std::memcpy(sa->phase1Iv, iv, block);
          std::memcpy(sa->phase1SendIv, sentIv, block);
        }
      }
      IKE_countBytes(sa, total);
    } else {
      wr32(h + 24, total);
    }
    bool natt = (sa->natFlags & IKE_NAT_PORT_4500) != 0;
    uint32_t nOut = total + (natt ? 4 : 0);
    IKE_trace("IKE_xchgOut: %u bytes to port %u%s at %u", nOut, sa->peerPort, natt ? " (natt)" : "",
              IKE_nowMs32());
    if (!m_ikeSettings.funcPtrIkeXchgSend)
      return fail(ERR_IKE_NO_CALLBACK);
    ikeFragPlan plan;
    bool whole = sa->fragWhole != 0;
    const uint32_t fragSize = IKE_fragSizeFor(sa, m_ikeSettings.fragmentSize);
    if (sa->fragAllowed && sa->fragOwn && IKE_fragPlan(fragSize, nOut, natt, &plan) &&
        (!whole || IKE_fragPlan(fragSize, nOut + kIsakmpHeaderLen, natt, &plan))) {
      // Toward a peer that cuts whole messages, the header travels in the fragments as well.
      const uint8_t *data = whole ? h : h + kIsakmpHeaderLen;
      for (uint32_t i = 0; i < plan.count; ++i) {
        bool last = i + 1 == plan.count;
        uint32_t chunk = last ? plan.lastChunk : plan.chunk;
        ikeMsgContext fctx;
        std::memset(&fctx, 0, sizeof fctx);
        fctx.sa = sa;
        s = IKE_fragCreate(&fctx, static_cast<uint8_t>(i + 1), h, data + i * plan.chunk, chunk,
                           last, chunk + kIkeFragHeaderLen);
        if (s < 0)
          return fail(s);
        if (whole)
          fctx.buf[(natt ? 4 : 0) + kIsakmpHeaderLen] = 0;
        m_ikeSettings.funcPtrIkeXchgSend(&sa->peerAddr, sa->peerPort, fctx.buf, fctx.msgLen,
                                         sa->serverInst, natt ? 1 : 0);
        std::free(fctx.buf);
      }
    } else {
      m_ikeSettings.funcPtrIkeXchgSend(&sa->peerAddr, sa->peerPort, natt ? buf : h, nOut,
                                       sa->serverInst, natt ? 1 : 0);
    }
    std::free(buf);
    buf = nullptr;
  }
  if (lasting) {
    uint64_t now = IKE_nowMs();
    if (x) {
      x->lastSentMs = now;
      x->state = IKE_v1StateAfterSend(x->state);
      if (IKE_v1IsQuickState(x->state))
        x->child.state = x->state;
    } else {
      sa->lastActivityMs = now;
      sa->state = IKE_v1StateAfterSend(sa->state);
    }
  }
  return 0;
}

int32_t IKE_sendInfo(ikeSa *sa, ikeInfoRecord *info) {
  ikeMsgContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.sa = sa;
  ctx.info = info;
  return IKE_xchgOut(&ctx);
}

// ---- Mode-Config and raw sends -------------------------------------------------------

static int32_t DoCfgInit(uint8_t cfgType, uint16_t transId, const uint8_t *data, uint16_t len,
                         ikeSa *sa, ikeMsgContext *ctx) {
  if (!data || len == 0 || (cfgType != 1 && cfgType != 3))
    return ERR_IKE_NO_CALLBACK;
  uint8_t *copy = static_cast<uint8_t *>(std::malloc(len));
  if (!copy)
    return ERR_MEM_ALLOC_FAIL;
  std::memcpy(copy, data, len);
  ikeXchg *x = nullptr;
  int32_t s = IKE_newXchg(sa, 0, &x);
  if (s < 0) {
    std::free(copy);
    return s;
  }
  x->state = IKE_STATE_CFG_I1;
  x->cfgType = cfgType;
  x->transId = transId;
  x->attrs = copy;
  x->attrsLen = len;
  ikeMsgContext c;
  std::memset(&c, 0, sizeof c);
  c.sa = sa;
  c.xchg = x;
  (void)ctx;
  return IKE_xchgOut(&c);
}

int32_t InitModeCfg(ikeMsgContext *ctx, ikeSa *sa) {
  uint16_t transId = sa->nextTransId++;
  uint8_t *buf = nullptr;
  uint16_t len = 0;
  uint8_t type = 0;
  int32_t s = m_ikeSettings.funcPtrIkeInitCfg(&buf, &len, &type, transId, sa->id, sa);
  if (s >= 0)
    s = DoCfgInit(type, transId, buf, len, sa, ctx);
  if (buf && m_ikeSettings.funcPtrIkeReleaseCfg)
    m_ikeSettings.funcPtrIkeReleaseCfg(buf);
  return s;
}

static int32_t establishedV1(uint32_t saId, ikeSa **out) {
  ikeSa *sa = nullptr;
  int32_t s = IKE_getSaById(saId, -1, &sa);
  if (s < 0 || !sa)
    return ERR_IKE_SA_GONE;
  if (sa->id & IKE2_SA_ID_BIT)
    return ERR_IKE_IS_IKEV2;
  if (!isPhase1Done(sa))
    return ERR_IKE_SA_GONE;
  *out = sa;
  return 0;
}

int32_t IKE_cfgSend(const uint8_t *attrs, uint16_t len, uint8_t cfgType, uint32_t saId,
                    uint16_t *transIdOut) {
  std::lock_guard<std::mutex> lock(g_ikeMtx);
  ikeSa *sa = nullptr;
  int32_t s = establishedV1(saId, &sa);
  if (s < 0)
    return s;
  uint16_t transId = sa->nextTransId++;
  s = DoCfgInit(cfgType, transId, attrs, len, sa, nullptr);
  if (s >= 0 && transIdOut)
    *transIdOut = transId;
  return s;
}

int32_t IKE_p2RawSend(const uint8_t *payload, uint16_t len, uint8_t xchgType, uint8_t firstPayload,
                      uint32_t saId) {
  std::lock_guard<std::mutex> lock(g_ikeMtx);
  ikeSa *sa = nullptr;
  int32_t s = establishedV1(saId, &sa);
  if (s < 0)
    return s;
  ikeRawRecord raw{payload, len, xchgType, firstPayload};
  ikeMsgContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.sa = sa;
  ctx.raw = &raw;
  return IKE_xchgOut(&ctx);
}
