// Engine front: start/stop, settings, credentials, connect requests, key events from this process,
// Mode-Config and raw sends. The IKEv1 intake is ike_intake.cpp, the output ike_output.cpp.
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

// Holds the engine's process-wide settings, credentials, clock and gateway, and offers the calls
// that start, feed and stop it. IKE_init comes first, because it resets the settings and sets up
// the SA database. IKE_initServer and IKE_initCertChain then install a PSK or host chain and tell
// the crypto layer and IKE_initProp which methods apply. IKE_keyConnect turns a connect request
// into an event for IKE_evtRecv, while IKE_msgIdle drives timers and pending events. Helpers such
// as InitCertChain expect g_ikeMtx to be held already.
ikeSettings m_ikeSettings;
// Not recursive: a thread that holds it through IKE_lock must not call the functions here that
// lock it themselves, such as IKE_cfgSend or IKE_initCertChain, or it deadlocks.
std::mutex g_ikeMtx;

uint8_t *g_psk = nullptr;
uint32_t g_pskLen = 0;
ikeHostChainOps g_chainOps{};
// Nonzero while a chain built through g_chainOps.set is in place; it decides whether unset has to
// run.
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

// Can be called with no chain set: the methods are then just switched off again. It covers RSA (3)
// and the ECDSA methods 8 to 11, since which of them the last chain enabled is not looked up.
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
  // The previous chain is gone from here on, whatever happens to the new one.
  UninitCertChain();
  if (!g_chainOps.set)
    return ERR_IKE_NO_CERT_CHAIN;
  uint16_t method = 0;
  int32_t parsed = 0;
  // Built without key extraction when the host keeps the key (certChainMode set).
  int32_t s = g_chainOps.set(chain, count, 1, m_ikeSettings.certChainMode ? 0 : 1, &method, &parsed);
  // A set that reports 0 certificates without an error returns its non-negative status with no
  // method enabled, so success alone does not prove that a chain is installed.
  if (s < 0 || parsed <= 0)
    return s;
  g_hostChainCount = parsed;
  g_hostChainMethod = method;
  // The call takes PSK state and certificate method together, so setting one credential has to
  // restate the other.
  IKE_cryptoSetCredentials(g_psk != nullptr, method);
  IKE_initProp(3, method, 0, 0, 1);
  if (method == 8)
    IKE_trace("Non-standard ECDSA certificate.");
  // A curve-specific chain also enables method 8: a P-256 chain reported as 9 switches on both 9
  // and 8. IKE_useCert relies on the switch of 8 when a peer negotiates that number.
  if (method != 3 && method != 8)
    IKE_initProp(3, 8, 0, 0, 1);
  IKE_trace("IKE_initServer: Host Certificate is set (%s)", methodName(method));
  return s;
}

// Gateway of the current connection: the only sender allowed to start a responder SA.
vsk_ipaddr g_gateway;
bool g_haveGateway = false;

uint64_t defaultClock() {
  // The base is fixed at the first call, so times count from there and not from boot. The steady
  // clock keeps timers unaffected by changes of the system time.
  static const auto base = std::chrono::steady_clock::now();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - base)
          .count());
}
ikeClockFn g_clock = defaultClock;

void setDefaults(ikeSettings &s) {
  // Clears the callback pointers too, so the host has to set its funcPtr fields after IKE_init,
  // not before.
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
    // Wiped before the free, so the key does not linger in released heap memory; g_pskLen must
    // still hold the full length here.
    OPENSSL_cleanse(g_psk, g_pskLen);
    std::free(g_psk);
  }
  g_psk = nullptr;
  g_pskLen = 0;
}

} // namespace

const ikeStateInfo *m_StateInfo[kIkeStateCount + 1];
uint8_t g_oSecuProto = 0;

void IKE_setStateInfo(IkeV1State state, const ikeStateInfo *info) {
  // The array has one element more than this accepts, so the last element cannot be set through
  // here and stays null.
  if (state < kIkeStateCount)
    m_StateInfo[state] = info;
}

// Null restores the built-in clock, so g_clock can be called without a check.
void IKE_setClock(ikeClockFn fn) { g_clock = fn ? fn : defaultClock; }
uint64_t IKE_nowMs(void) { return g_clock(); }
// Wraps after 2^32 ms, about 49.7 days; compare two values by unsigned difference, not by size.
uint32_t IKE_nowMs32(void) { return static_cast<uint32_t>(g_clock()); }

namespace {
ikeRandomFn g_random = nullptr;
}

void IKE_setRandom(ikeRandomFn fn) { g_random = fn; }

// A replacement generator takes over completely, including its status codes; there is no fallback
// to OpenSSL if it fails.
int32_t IKE_random(void *buf, uint32_t len) {
  if (g_random)
    return g_random(buf, len);
  return RAND_bytes(static_cast<unsigned char *>(buf), static_cast<int>(len)) == 1 ? 0 : -7100;
}

void IKE_setHostChainOps(const ikeHostChainOps &ops) { g_chainOps = ops; }

int32_t IKE_initCertChain(const void *chain, int32_t count) {
  std::lock_guard<std::mutex> lock(g_ikeMtx);
  // Longer chains are cut to the limit rather than refused. A null chain passes a count of 0, and
  // the earlier chain is dropped all the same.
  return InitCertChain(chain, chain ? (count > kIkeMaxHostChain ? kIkeMaxHostChain : count) : 0);
}

void IKE_lock(void) { g_ikeMtx.lock(); }
void IKE_unlock(void) { g_ikeMtx.unlock(); }

bool IKE_isGateway(const vsk_ipaddr *from) { return from && g_haveGateway && IKE_addrEqual(from, &g_gateway); }

void IKE_followGateway(const vsk_ipaddr *was, const vsk_ipaddr *now) {
  // Moves the gateway if the old address was the gateway; a change of any other peer's address
  // leaves it alone.
  if (was && now && IKE_isGateway(was))
    g_gateway = *now;
}

ikeSettings *IKE_ikeSettings(void) { return &m_ikeSettings; }

void IKE_status(int32_t category, int32_t type, uint32_t id, void *record, void *record2) {
  if (m_ikeSettings.funcPtrIkeStatus)
    m_ikeSettings.funcPtrIkeStatus(category, type, id, record, record2);
}

// Hands out a pointer into g_psk, not a copy: it goes stale as soon as IKE_initServer gets a key
// or the engine shuts down. Either output may be null.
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
  // Checked before anything is touched, so a missing hook leaves the settings and the SA database
  // as they were.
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
  // The SAs are flushed while the crypto layer is still up; IKE_cryptoUninit follows.
  IKE_flushSadb();
  IKE_cryptoUninit();
  g_haveGateway = false;
  IKE_eapStopInstance();
  return 0;
}

int32_t IKE_initServer(const void *hostCert, const char *key, int32_t keyLen, int32_t hex) {
  std::lock_guard<std::mutex> lock(g_ikeMtx);
  // Any non-null key first removes the old PSK, so an empty key clears it and a refused or failed
  // new one does not bring it back. A null key leaves the PSK alone.
  if (key) {
    IKE_initProp(3, 1, 0, 0, 0);
    freePsk();
    IKE_cryptoSetCredentials(false, g_hostChainMethod);
  }
  if (key && keyLen > 0) {
    // Two hex digits make a byte and an odd count rounds up: 5 digits need 3 bytes.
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
  // Tested last, so credentials installed above stay in place even when this returns an error.
  if (!m_ikeSettings.funcPtrIkeGetHostAddr) {
    IKE_trace("IKE_initServer: funcPtrIkeGetHostAddr() not set!");
    return ERR_IKE_NO_CALLBACK;
  }
  return 0;
}

int32_t IKE_keyConnect(const vsk_ipaddr *peer, uint32_t serverInst, uint16_t peerPort,
                       uint32_t callerValue, uint32_t *evtIdOut, int32_t reuse, int32_t reauth) {
  ikeEvt evt;
  // The zeroed event supplies the selector start addresses and makes outSaId 0 if the request
  // fails before IKE_evtRecv.
  std::memset(&evt, 0, sizeof evt);
  evt.type = IKE_EVT_SA_INIT;
  int32_t status;
  if (!m_ikeSettings.funcPtrIkeGetHostAddr) {
    status = ERR_IKE_NO_CALLBACK;
  } else if ((status = m_ikeSettings.funcPtrIkeGetHostAddr(&evt.srcAddr, serverInst)) >= 0) {
    // The local address from the callback and the peer must be of one family.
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
        // The gateway is recorded before the event goes out, so it is known by the time the peer
        // can answer. The lock ends with this block, and IKE_evtRecv is called without it.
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
  // Runs after the block above has released the mutex.
  IKE_traceRefusedDue();
  // The EAP layer's timers run without the engine mutex.
  if (IKE_eapInstance())
    return IKE_eapTimers();
  return s;
}

// ---- Key events from this process --------------------------------------------------

int32_t IKE_evtRecvLocal(const uint8_t *data, uint32_t len, uint32_t serverInst, int32_t callerValue) {
  // Length and first byte are checked before the copy; the copy also gives a properly aligned
  // event whatever the alignment of data.
  if (!data || len != kIkeEventLen || data[0] < 1 || data[0] > 6)
    return ERR_IKE_BAD_EVENT;
  ikeEvt evt;
  std::memcpy(&evt, data, sizeof evt);
  return IKE_evtRecv(&evt, serverInst, callerValue);
}

// ---- Mode-Config and raw sends -------------------------------------------------------

static int32_t DoCfgInit(uint8_t cfgType, uint16_t transId, const uint8_t *data, uint16_t len,
                         ikeSa *sa, ikeMsgContext *ctx) {
  if (!data || len == 0 || (cfgType != 1 && cfgType != 3))
    return ERR_IKE_NO_CALLBACK;
  uint8_t *copy = static_cast<uint8_t *>(std::malloc(len));
  if (!copy)
    return ERR_MEM_ALLOC_FAIL;
  // The exchange gets its own copy because InitModeCfg hands the callback's buffer back right
  // after this call.
  std::memcpy(copy, data, len);
  ikeXchg *x = nullptr;
  int32_t s = IKE_newXchg(sa, 0, &x);
  if (s < 0) {
    std::free(copy);
    return s;
  }
  // From here the exchange owns copy; before this, a failure had to free it.
  x->state = IKE_STATE_CFG_I1;
  x->cfgType = cfgType;
  x->transId = transId;
  x->attrs = copy;
  x->attrsLen = len;
  ikeMsgContext c = IKE_msgContext(sa, x);
  (void)ctx;
  return IKE_xchgOut(&c);
}

int32_t InitModeCfg(ikeMsgContext *ctx, ikeSa *sa) {
  // The id is used up even if the callback or the send fails, so a later request does not repeat
  // it.
  uint16_t transId = sa->nextTransId++;
  uint8_t *buf = nullptr;
  uint16_t len = 0;
  uint8_t type = 0;
  int32_t s = m_ikeSettings.funcPtrIkeInitCfg(&buf, &len, &type, transId, sa->id, sa);
  if (s >= 0)
    s = DoCfgInit(type, transId, buf, len, sa, ctx);
  // The buffer is released whether or not the send worked.
  if (buf && m_ikeSettings.funcPtrIkeReleaseCfg)
    m_ikeSettings.funcPtrIkeReleaseCfg(buf);
  return s;
}

static int32_t establishedV1(uint32_t saId, ikeSa **out) {
  ikeSa *sa = nullptr;
  int32_t s = IKE_getSaById(saId, -1, &sa);
  if (s < 0 || !sa)
    return ERR_IKE_SA_GONE;
  // Tells an IKEv2 SA, marked by a bit in its id, from one that is missing or has not finished
  // phase 1; those two share ERR_IKE_SA_GONE.
  if (sa->id & IKE2_SA_ID_BIT)
    return ERR_IKE_NO_SA;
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
  // Written on success alone, so on failure the caller's variable keeps its old value.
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
  // The record sits on the stack and borrows payload, so both have to last just for the
  // IKE_xchgOut call below.
  ikeRawRecord raw{payload, len, xchgType, firstPayload};
  ikeMsgContext ctx = IKE_msgContext(sa);
  ctx.raw = &raw;
  return IKE_xchgOut(&ctx);
}
