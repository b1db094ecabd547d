// The EAP peer methods the IKE side offers: EAP-MSCHAPv2, EAP-TLS and EAP-GTC.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ike/cert/ike_cert.h"
#include "ike2/eap/ike2_eap.h"
#include "kit/crypto/random.h"
#include "kit/eap/eap_gtc.h"
#include "kit/eap/eap_tls.h"
#include "kit/eap/mschapv2.h"
#include "kit/platform/debug_console.h"
#include "kit/platform/memory.h"

namespace {

constexpr int kLogError = 2, kLogDebug = 5;

ikeEapRecord *recOf(void *ctx) { return static_cast<ikeEapRecord *>(ctx); }

// Sends one EAP Response in the current session. decision and state tell the EAP layer how far the
// method is: FAIL with CONT while the exchange runs, so that an early Success is refused, and
// UNCOND_SUCC with DONE once the method has succeeded.
int32_t reply(ikeEapRecord *rec, uint8_t type, const uint8_t *data, uint32_t len, uint32_t decision,
              uint32_t state) {
  return EAP_ulTransmit(IKE_eapInstance(), rec->session, type, EAP_CODE_RESPONSE, data, len, decision, state);
}

// The parameter's own address serves as a list of one wanted type.
int32_t nak(ikeEapRecord *rec, uint8_t want) { return EAP_sendNak(IKE_eapInstance(), rec->session, &want, 1); }

// Rules every method applies first. Returns 1 when the request goes on to the method,
// otherwise the callback's result.
int32_t commonRules(uint8_t type, uint8_t code) {
  // The EAP layer judges Success and Failure itself, so a method has nothing to do for them.
  if (code == EAP_CODE_SUCCESS || code == EAP_CODE_FAILURE) return 0;
  if (code != EAP_CODE_REQUEST) {
    VSK_log(kLogError, DEBUG_EAP, "Invalid EAP Code");
    return ERR_EAP_INVALID_CODE;
  }
  if (type == EAP_TYPE_NONE) return ERR_EAP_INVALID_TYPE;
  // Notifications are answered by the EAP layer itself (an empty Notification response).
  if (type == EAP_TYPE_NOTIFICATION) return 0;
  return 1;
}

// Fits plain structs only: calloc runs no constructor, and IKE_eapRelease wipes methodStateLen
// bytes and calls std::free.
template <typename T> int32_t newState(ikeEapRecord *rec) {
  void *p = std::calloc(1, sizeof(T));
  if (!p) return ERR_MEM_ALLOC_FAIL;
  rec->methodState = p;
  rec->methodStateLen = sizeof(T);
  return 0;
}

void freeMsk(ikeEapRecord *rec);

int32_t newMsk(ikeEapRecord *rec) {
  // Drops the key of an earlier init first, so that it is neither leaked nor left in memory.
  freeMsk(rec);
  void *m = nullptr;
  // Zero-filled: an early Success can never key AUTH with stale bytes.
  if (VSK_alloc(64, &m) < 0) return ERR_MEM_ALLOC_FAIL;
  rec->msk = static_cast<uint8_t *>(m);
  rec->mskLen = 64;
  return 0;
}

void freeMsk(ikeEapRecord *rec) {
  if (!rec->msk) return;
  VSK_memwipe(rec->msk, 64);
  void *m = rec->msk;
  VSK_free(&m);
  rec->msk = nullptr;
  rec->mskLen = 0;
}

// ---- EAP-MSCHAPv2 ---------------------------------------------------------------------------
struct MsChapState {
  uint32_t type;
  uint8_t nakTypes[1];
  uint32_t numNakTypes;
  uint32_t phase;  // 0 expecting the challenge, 1 the success request, 2 done
  // Carries the challenge round over to the result message: the NT response the MSK is made from,
  // and the authenticated flag.
  mschapv2PeerState ms;
};

// The credential hook hands out 8-bit lengths; a NUL-terminated password whose real length
// has the same low byte is taken whole, so long passwords are not cut.
uint32_t passwordLength(const char *pw, uint8_t given) {
  // For a password of 300 characters the hook reports 44, and 300 & 0xFF is 44, so 300 is used. If
  // the low bytes differ, the reported length stands. The bound limits how far a long string is
  // read.
  size_t n = strnlen(pw, 4 * MSCHAPV2_MAX_PASSWORD + 1);
  return (n & 0xFF) == given ? (uint32_t)n : given;
}

// ---- EAP-TLS --------------------------------------------------------------------------------
struct TlsState {
  // Turns true once the first TLS message is built. Until then a TLS request must be the Start;
  // afterwards it goes to conn.
  bool started;
  eapTlsConn *conn;
  uint8_t sessionId[32];
  uint32_t sessionIdLen;
  bool established;
};

std::string addrText(const vsk_ipaddr &a) {
  char buf[64] = {0};
  if (a.family == VSK_AF_INET) {
    // The v4 address is held in host order and inet_ntop wants network order, hence htonl; v6 is a
    // byte array and needs no swap. Another family gives an empty string.
    uint32_t n = htonl(a.addr.v4);
    inet_ntop(AF_INET, &n, buf, sizeof buf);
  } else if (a.family == VSK_AF_INET6) {
    inet_ntop(AF_INET6, a.addr.v6, buf, sizeof buf);
  }
  return buf;
}

// The name the gateway's TLS certificate must carry.
std::string serverIdentity(ikeEapRecord *rec) {
  // Three sources are tried in order: the configured name, the gateway's IKE identity, its
  // address. The hook's name counts only at 1 to 255 bytes.
  if (rec->tlsGetServerId) {
    char buf[256] = {0};
    uint32_t n = 0;
    rec->tlsGetServerId(buf, &n);
    if (n > 0 && n < sizeof buf) return std::string(buf, n);
  }
  ikeSa *sa = rec->sa;
  const uint8_t *id = rec->peerIdPayload ? rec->peerIdPayload : sa ? sa->peerIdPayload : nullptr;
  if (id) {
    // The length in bytes 2 and 3 includes the 8 bytes in front of the identity: 19 means a name
    // of 11 bytes. A length beyond the record's own copy is set to 0, which leads to the address
    // fallback.
    uint32_t plen = (uint32_t)(id[2] << 8 | id[3]);
    if (rec->peerIdPayload && plen > rec->peerIdLen) plen = 0;
    if (plen > 8) {
      const uint8_t *d = id + 8;
      uint32_t n = plen - 8;
      char buf[64] = {0};
      switch (id[4]) {
      case 2:  // ID_FQDN
        return std::string(reinterpret_cast<const char *>(d), n);
      case 1:  // ID_IPV4_ADDR
        if (n == 4 && inet_ntop(AF_INET, d, buf, sizeof buf)) return buf;
        break;
      case 5:  // ID_IPV6_ADDR
        if (n == 16 && inet_ntop(AF_INET6, d, buf, sizeof buf)) return buf;
        break;
      // Other identity types, like an address of the wrong size, end at the peer address below.
      default:
        break;
      }
    }
  }
  return sa ? addrText(sa->peerAddr) : std::string();
}

// Owns the DER buffers fetched from the certificate store and frees them when the scope ends,
// whichever way tlsConnect returns. items and lens are filled in pairs. A copy of the list would
// free the buffers twice.
struct DerList {
  std::vector<ubyte *> items;
  std::vector<ubyte4> lens;
  ~DerList() {
    for (ubyte *p : items) {
      void *v = p;
      VSK_free(&v);
    }
  }
};

// The host's revocation check tells its callers apart: 1 is IKE, this is EAP.
constexpr int32_t kRevocationCallerEap = 2;

// The gateway's TLS chain through the host's revocation check.
MSTATUS revocationCheck(void *ctx, const ubyte *const *chain, const ubyte4 *lens, ubyte4 count) {
  auto *rec = static_cast<ikeEapRecord *>(ctx);
  // Sized up front so that the links into the vector stay valid: with three certificates entry 0
  // points to 1, 1 to 2, and 2 ends the list. The list lives only for this call, and an empty
  // chain is refused without asking the host. The hook is set here, as tlsConnect installs this
  // callback only when it is.
  std::vector<ikeCertListNode> list(count);
  for (ubyte4 i = 0; i < count; ++i) list[i] = {chain[i], lens[i], i + 1 < count ? &list[i + 1] : nullptr};
  return count ? rec->tlsRevocation(kRevocationCallerEap, list.data()) : ERR_EAP_TLS_CERT;
}

// Gathers trust points, intermediates and the client identity from the host's store, adds the
// server name to expect, and opens the connection in st->conn. A trust point or intermediate that
// cannot be read is left out instead of ending the attempt.
int32_t tlsConnect(ikeEapRecord *rec, TlsState *st, const char *sni) {
  certStorePtr store = rec->tlsGetCertStore ? rec->tlsGetCertStore() : nullptr;
  if (!store) return ERR_EAP_TLS_CONFIG;
  DerList anchors, chain;
  for (sbyte4 i = 0; i < CERT_STORE_trustPointCount(store); ++i) {
    ubyte *d = nullptr;
    ubyte4 n = 0;
    if (CERT_STORE_getTrustPointDer(store, (ubyte4)i, &d, &n) >= 0) {
      anchors.items.push_back(d);
      anchors.lens.push_back(n);
    }
  }
  for (sbyte4 i = 0; i < CERT_STORE_intermediateCount(store); ++i) {
    ubyte *d = nullptr;
    ubyte4 n = 0;
    if (CERT_STORE_getIntermediateDer(store, (ubyte4)i, &d, &n) >= 0) {
      chain.items.push_back(d);
      chain.lens.push_back(n);
    }
  }
  ubyte *cert = nullptr, *key = nullptr;
  ubyte4 certLen = 0, keyLen = 0;
  // The client identity is optional: without one the connection is configured with neither
  // certificate nor key blob.
  bool haveId = CERT_STORE_getIdentityDer(store, 0, &cert, &certLen, &key, &keyLen) >= 0;
  certStoreSignFn sign = nullptr;
  void *signCtx = nullptr;
  if (haveId) CERT_STORE_getIdentitySigner(store, 0, &sign, &signCtx);
  std::string server = serverIdentity(rec);
  eapTlsConfig cfg{};
  cfg.clientCert = haveId ? cert : nullptr;
  cfg.clientCertLen = certLen;
  // A key that stays on a card signs through its signer; otherwise the key blob.
  cfg.keyBlob = haveId && !sign ? key : nullptr;
  cfg.keyBlobLen = sign ? 0 : keyLen;
  cfg.sign = sign;
  cfg.signCtx = signCtx;
  if (rec->tlsRevocation) {
    cfg.revocation = revocationCheck;
    cfg.revocationCtx = rec;
  }
  cfg.chain = chain.items.data();
  cfg.chainLens = chain.lens.data();
  cfg.chainCount = (ubyte4)chain.items.size();
  cfg.anchors = anchors.items.data();
  cfg.anchorLens = anchors.lens.data();
  cfg.anchorCount = (ubyte4)anchors.items.size();
  cfg.serverIdentity = server.c_str();
  cfg.serverNameIndication = sni;
  cfg.fragmentSize = EAP_TLS_DEFAULT_FRAGMENT;
  int32_t s = EAP_TLS_create(&cfg, &st->conn);
  // Runs whether or not the connection was made. The key blob is secret and is wiped before its
  // release; the certificate is public and just freed.
  if (key) {
    VSK_memwipe(key, keyLen);
    void *v = key;
    VSK_free(&v);
  }
  if (cert) {
    void *v = cert;
    VSK_free(&v);
  }
  return s;
}

// ---- EAP-GTC --------------------------------------------------------------------------------
struct GtcState {
  uint32_t type;
  uint8_t nakTypes[1];
  uint32_t numNakTypes;
  // Compared with the vendor id and type of an Expanded request, to recognise GTC in its expanded
  // form.
  uint32_t vendorId;
  uint32_t vendorType;
};

} // namespace

// ---- EAP-MSCHAPv2 ---------------------------------------------------------------------------

int32_t EAP_MSCHAPv2_PeerInitFunc(ikeEapRecord *rec) {
  if (!rec) return ERR_NULL_POINTER;
  // The MSK is taken first and given back if the state cannot be made, so a failed init leaves
  // neither behind.
  if (newMsk(rec) < 0) return ERR_MEM_ALLOC_FAIL;
  if (newState<MsChapState>(rec) < 0) {
    freeMsk(rec);
    return ERR_MEM_ALLOC_FAIL;
  }
  auto *st = static_cast<MsChapState *>(rec->methodState);
  st->type = EAP_TYPE_MSCHAPV2;
  st->nakTypes[0] = EAP_TYPE_MSCHAPV2;
  st->numNakTypes = 1;
  st->phase = 0;
  return 0;
}

// An identity request is answered from the hook, and another method's type gets a Nak. A challenge
// produces the response and the MSK and moves to phase 1; the gateway's result message is then
// taken, moves to phase 2 and is answered with the final decision.
int32_t EAP_MSCHAPv2_PeerReceivePktCallback(void *ctx, uint8_t type, uint8_t code, uint8_t, const uint8_t *data,
                                            uint32_t len) {
  ikeEapRecord *rec = recOf(ctx);
  if (!rec || !rec->methodState) return ERR_NULL_POINTER;
  int32_t c = commonRules(type, code);
  if (c <= 0) return c;
  auto *st = static_cast<MsChapState *>(rec->methodState);
  if (type == EAP_TYPE_IDENTITY) {
    const char *id = nullptr;
    uint32_t idLen = 0;
    if (rec->getMschapv2Id) rec->getMschapv2Id(&id, &idLen);
    if (!id) return IKE_EAP_NO_CREDENTIALS;
    return reply(rec, EAP_TYPE_IDENTITY, reinterpret_cast<const uint8_t *>(id), idLen, EAP_DECISION_FAIL,
                 EAP_METHOD_CONT);
  }
  if (type != EAP_TYPE_MSCHAPV2) return nak(rec, st->nakTypes[0]);

  const char *user = nullptr;
  char *password = nullptr;
  uint8_t userLen = 0, pwLen8 = 0;
  // Asked for again on each MSCHAPv2 request, the result message included. password is a heap copy
  // owned from here on, so the code below sets s instead of returning early and reaches the wipe
  // and free at the end.
  if (rec->getMschapv2Cred) rec->getMschapv2Cred(&user, &userLen, &password, &pwLen8);
  int32_t s;
  if (!user || !password || !userLen) {
    s = IKE_EAP_NO_CREDENTIALS;
  } else if (!data || len < 1) {
    s = ERR_EAP_MSCHAPV2;
  } else {
    uint32_t pwLen = passwordLength(password, pwLen8);
    const auto *u = reinterpret_cast<const ubyte *>(user);
    const auto *pw = reinterpret_cast<const ubyte *>(password);
    ubyte out[5 + 49 + 256];
    ubyte4 n = 0;
    if (data[0] == MSCHAPV2_OP_CHALLENGE) {
      // A new challenge (also after a failed round) starts over.
      ubyte peerChallenge[16];
      randomContext *rng = nullptr;
      s = RANDOM_acquireContext(&rng);
      if (s >= 0) s = RANDOM_numberGenerator(rng, peerChallenge, 16);
      if (rng) RANDOM_releaseContext(&rng);
      if (s >= 0)
        s = MSCHAPV2_peerBuildResponse(&st->ms, data, len, peerChallenge, u, userLen, pw, pwLen, out, sizeof out, &n);
      if (s >= 0) {
        // No bytes of an earlier round's key may remain under the new one.
        VSK_memwipe(rec->msk, 64);
        s = MSCHAPV2_peerMsk(pw, pwLen, st->ms.ntResponse, rec->msk);
      }
      if (s >= 0) {
        // Reached only with a response built and the MSK derived, so a result message is not
        // accepted after a failed challenge in a fresh session.
        st->phase = 1;
        s = reply(rec, EAP_TYPE_MSCHAPV2, out, n, EAP_DECISION_FAIL, EAP_METHOD_CONT);
      }
    } else if (st->phase == 1) {
      s = MSCHAPV2_peerProcessResult(&st->ms, data, len, u, userLen, pw, pwLen, out, &n);
      if (s >= 0) {
        st->phase = 2;
        bool ok = st->ms.authenticated;
        // Without a proven gateway the reply still goes out, but with FAIL and DONE, and the MSK
        // is zeroed so that it holds no usable key.
        if (!ok) VSK_memwipe(rec->msk, 64);
        s = reply(rec, EAP_TYPE_MSCHAPV2, out, n, ok ? EAP_DECISION_UNCOND_SUCC : EAP_DECISION_FAIL,
                  EAP_METHOD_DONE);
      }
    } else {
      // A message other than a challenge has no place before the first challenge or after the
      // result.
      s = ERR_EAP_MSCHAPV2;
    }
    VSK_memwipe(out, sizeof out);
  }
  if (password) {
    VSK_memwipe(password, std::strlen(password));
    std::free(password);
  }
  return s;
}

// ---- EAP-TLS --------------------------------------------------------------------------------

int32_t EAP_TLS_PeerInitFunc(ikeEapRecord *rec) {
  if (!rec) return ERR_NULL_POINTER;
  if (newMsk(rec) < 0) return ERR_MEM_ALLOC_FAIL;
  // Made with new, so methodStateLen is 0 and EAP_TLS_PeerDelFunc must end it, not the plain free
  // in IKE_eapRelease.
  auto *st = new (std::nothrow) TlsState{};
  if (!st) {
    freeMsk(rec);
    return ERR_MEM_ALLOC_FAIL;
  }
  rec->methodState = st;
  rec->methodStateLen = 0;
  if (rec->tlsInitStore) rec->tlsInitStore(2);
  return 0;
}

// Reached from IKE_eapRelease and from the time-out or failure indication. The null methodState
// makes a second run do nothing.
int32_t EAP_TLS_PeerDelFunc(ikeEapRecord *rec) {
  if (!rec || !rec->methodState) return 0;
  auto *st = static_cast<TlsState *>(rec->methodState);
  st->established = false;
  EAP_TLS_free(&st->conn);
  VSK_memwipe(st->sessionId, sizeof st->sessionId);
  delete st;
  rec->methodState = nullptr;
  return 0;
}

int32_t EAP_TLS_PeerReceiveIndication(void *ctx, uint32_t indication) {
  ikeEapRecord *rec = recOf(ctx);
  if (!rec) return 0;
  // Ends the method at once. rec->suite stays set, so IKE_eapProcess refuses to open a new session
  // on this record, and the zeroed session id keeps IKE_eapRelease from deleting the session
  // twice.
  if (indication == EAP_IND_TIMEOUT || indication == EAP_IND_FAILURE) {
    EAP_TLS_PeerDelFunc(rec);
    if (rec->session) EAP_sessionDelete(IKE_eapInstance(), rec->session);
    rec->session = 0;
  }
  return 0;
}

// The Start request opens the connection and is answered with the first TLS message. Each later
// request goes through EAP_TLS_process, whose output is the reply; when it reports the connection
// as established, the MSK is fetched and the reply declares success.
int32_t EAP_TLS_PeerReceivePktCallback(void *ctx, uint8_t type, uint8_t code, uint8_t, const uint8_t *data,
                                       uint32_t len) {
  ikeEapRecord *rec = recOf(ctx);
  if (!rec || !rec->methodState) return ERR_NULL_POINTER;
  int32_t c = commonRules(type, code);
  if (c <= 0) return c;
  auto *st = static_cast<TlsState *>(rec->methodState);
  if (type == EAP_TYPE_IDENTITY) {
    char buf[128] = {0};
    uint32_t n = 0;
    if (!rec->tlsGetId) return IKE_EAP_NO_CREDENTIALS;
    rec->tlsGetId(buf, &n);
    // buf holds 128 bytes, so a reported length of 200 is cut to 127.
    if (n > 127) n = 127;
    return reply(rec, EAP_TYPE_IDENTITY, reinterpret_cast<const uint8_t *>(buf), n, EAP_DECISION_FAIL,
                 EAP_METHOD_CONT);
  }
  if (type != EAP_TYPE_TLS) return nak(rec, EAP_TYPE_TLS);

  std::vector<uint8_t> out(EAP_TLS_DEFAULT_FRAGMENT + 16);
  ubyte4 n = 0;
  int32_t s;
  if (!st->started) {
    // The Start is exactly one byte, the flags with nothing but Start set. Testing len first keeps
    // data from being read when there is none.
    if (len != 1 || data[0] != EAP_TLS_FLAG_START) {
      VSK_log(kLogError, DEBUG_EAP, "Error in the message. Expecting Start Msg \n");
      return IKE_EAP_TLS_NOT_START;
    }
    char cn[128] = {0};
    uint32_t cnLen = 0;
    if (rec->tlsGetCn) rec->tlsGetCn(cn, &cnLen);
    // Terminates the name at its reported length: 5 puts the NUL at cn[5], 127 or more at cn[127].
    // An empty name is passed on as null.
    cn[cnLen < 127 ? cnLen : 127] = 0;
    s = tlsConnect(rec, st, cn[0] ? cn : nullptr);
    if (s < 0) {
      VSK_log(kLogError, DEBUG_EAP, "EAP_TLSsetParams failed : %d", s);
      return s;
    }
    s = EAP_TLS_start(st->conn, out.data(), (ubyte4)out.size(), &n);
    if (s < 0) return s;
    // Set before the reply, since the connection has already produced its first message; a reply
    // that cannot be sent is only logged.
    st->started = true;
    s = reply(rec, EAP_TYPE_TLS, out.data(), n, EAP_DECISION_FAIL, EAP_METHOD_CONT);
    if (s < 0) VSK_log(kLogError, DEBUG_EAP, " Unable To send EAP_ulTransmit");
    return 0;
  }
  intBoolean est = FALSE;
  s = EAP_TLS_process(st->conn, data, len, out.data(), (ubyte4)out.size(), &n, &est);
  if (s < 0) {
    // A failed handshake is still answered: the alert goes out with FAIL and DONE, so a later
    // Success is not accepted, and the callback returns 0 because the request has been dealt with.
    int32_t a = EAP_TLS_buildAlert(out.data(), (ubyte4)out.size(), &n);
    if (a < 0) {
      VSK_log(kLogError, DEBUG_EAP, " Unable To Form Alert Packet:");
      return a;
    }
    if (reply(rec, EAP_TYPE_TLS, out.data(), n, EAP_DECISION_FAIL, EAP_METHOD_DONE) < 0)
      VSK_log(kLogError, DEBUG_EAP, " Unable To send EAP_ulTransmit");
    return 0;
  }
  uint32_t decision = EAP_DECISION_FAIL, state = EAP_METHOD_CONT;
  if (est) {
    // The session id is read and logged just once, even if more requests arrive after the
    // connection is up.
    if (!st->established) {
      st->established = true;
      EAP_TLS_sessionId(st->conn, st->sessionId, &st->sessionIdLen);
      VSK_log(kLogDebug, DEBUG_EAP, "Session Id Len is :%u", st->sessionIdLen);
    }
    // Fetched before the reply that declares success, so the key is in place when the gateway's
    // Success arrives. If it cannot be had, no success is declared.
    s = EAP_TLS_getMsk(st->conn, rec->msk);
    if (s < 0) return s;
    decision = EAP_DECISION_UNCOND_SUCC;
    state = EAP_METHOD_DONE;
  }
  if (reply(rec, EAP_TYPE_TLS, out.data(), n, decision, state) < 0)
    VSK_log(kLogError, DEBUG_EAP, " Unable To send EAP_ulTransmit");
  return 0;
}

// ---- EAP-GTC --------------------------------------------------------------------------------

int32_t EAP_GTC_PeerInitFunc(ikeEapRecord *rec) {
  if (!rec) return ERR_NULL_POINTER;
  // GTC derives no key: no MSK is allocated, and IKE_eapMsk gives null for it.
  if (newState<GtcState>(rec) < 0) return ERR_MEM_ALLOC_FAIL;
  auto *st = static_cast<GtcState *>(rec->methodState);
  st->type = EAP_TYPE_GTC;
  st->nakTypes[0] = EAP_TYPE_GTC;
  st->numNakTypes = 1;
  st->vendorId = 0;
  st->vendorType = EAP_TYPE_GTC;
  return 0;
}

// The gateway may ask for GTC by its plain type or in the Expanded form. Only the plain form calls
// the response hook with the challenge.
int32_t EAP_GTC_PeerReceivePktCallback(void *ctx, uint8_t type, uint8_t code, uint8_t, const uint8_t *data,
                                       uint32_t len) {
  ikeEapRecord *rec = recOf(ctx);
  if (!rec || !rec->methodState) return ERR_NULL_POINTER;
  int32_t c = commonRules(type, code);
  if (c <= 0) return c;
  auto *st = static_cast<GtcState *>(rec->methodState);
  if (type == EAP_TYPE_IDENTITY) {
    const char *id = nullptr;
    uint32_t n = 0;
    if (rec->getGtcId) rec->getGtcId(&id, &n);
    if (!id || !n) return IKE_EAP_NO_CREDENTIALS;
    return reply(rec, EAP_TYPE_IDENTITY, reinterpret_cast<const uint8_t *>(id), n, EAP_DECISION_FAIL,
                 EAP_METHOD_CONT);
  }
  if (type == EAP_TYPE_GTC) {
    // Without a response hook nothing is sent; the EAP layer reports the unanswered request.
    if (!rec->getGtcResponse) return 0;
    char *resp = nullptr;
    uint32_t n = 0;
    rec->getGtcResponse(rec, data, len, &resp, &n);
    if (!resp || !n) {
      // Covers a response of length 0, which is still a heap copy to free; a null pointer is
      // harmless to std::free.
      std::free(resp);
      return IKE_EAP_NO_CREDENTIALS;
    }
    std::vector<uint8_t> out(n);
    ubyte4 outLen = 0;
    int32_t s = EAP_GTC_buildResponse(reinterpret_cast<const ubyte *>(resp), n, out.data(), n, &outLen);
    // Wiped and freed before the status is looked at, so a failed build leaves no copy of the
    // secret. out holds the same secret and is wiped after the send.
    VSK_memwipe(resp, n);
    std::free(resp);
    // COND_SUCC with MAY_CONT leaves the end to the gateway: it may accept the response with
    // Success or send another challenge.
    if (s >= 0) s = reply(rec, EAP_TYPE_GTC, out.data(), outLen, EAP_DECISION_COND_SUCC, EAP_METHOD_MAY_CONT);
    VSK_memwipe(out.data(), out.size());
    return s;
  }
  if (type == EAP_TYPE_EXPANDED) {
    if (!data || len < 7) return ERR_EAP_BAD_LENGTH;
    // Three bytes of vendor id and four of vendor type, both big-endian: 00 00 00 00 00 00 06
    // gives vendor 0 and type 6, the pair that init stored for GTC.
    uint32_t vendorId = (uint32_t)data[0] << 16 | (uint32_t)data[1] << 8 | data[2];
    uint32_t vendorType = (uint32_t)data[3] << 24 | (uint32_t)data[4] << 16 | (uint32_t)data[5] << 8 | data[6];
    if (vendorId == st->vendorId && vendorType == st->vendorType) {
      const uint8_t resp[7] = {0, 0, 0, 0, 0, 0, EAP_TYPE_GTC};
      return reply(rec, EAP_TYPE_EXPANDED, resp, sizeof resp, EAP_DECISION_UNCOND_SUCC, EAP_METHOD_DONE);
    }
    // Expanded Nak (RFC 3748 5.3.2): vendor 0 type 3, then the wanted vendor 0 type 6.
    const uint8_t expNak[15] = {0, 0, 0, 0, 0, 0, EAP_TYPE_NAK, EAP_TYPE_EXPANDED, 0, 0, 0, 0, 0, 0, EAP_TYPE_GTC};
    return reply(rec, EAP_TYPE_EXPANDED, expNak, sizeof expNak, EAP_DECISION_FAIL, EAP_METHOD_INIT);
  }
  // Any other method type is declined with a Nak that names GTC.
  return nak(rec, st->nakTypes[0]);
}
