// The peer key cache: a validated peer's key kept under its address, ports and ID hash, so that
// a later phase 1 without certificates still verifies; dropped with its certificate's end.
#include "ike/cert/ike_cert.h"
#include "ike/cert/ike_cert_int.h"

#include "ike/core/ike.h"
#include "ike/core/ike_crypto.h"
#include "ike/core/ike_custom.h"
#include "kit/crypto/hash.h"

#include <cstring>
#include <ctime>

using namespace ike_cert;

namespace {

// Holds peer keys in a fixed table that is searched linearly by address, server instance and port;
// the ID hash is compared only after a slot has matched. IKE_initCertCache must run before
// anything can be stored, because the slot count also bounds the searches and is zero until then.
// IKE_certAssign takes over the key it is given, while IKE_certLookup lends a pointer that lasts
// only until its slot is cleared or given another key.
struct CacheSlot {
  uint32_t lastUsed;
  vsk_ipaddr peer;
  uint32_t serverInst;
  uint16_t primaryPort;
  uint16_t altPort;
  uint8_t idHash[16];
  AsymmetricKey *key;
  uint8_t rsaSigAlg;
  uint64_t expiresUnix;  // 0: no end known
};

CacheSlot m_ikeCertId[kIkeCertCacheSlots];
int m_ikeCertIdNum = 0;

// Yields both ports a peer may be stored under, so an entry survives a move between 500 and 4500.
// Stored from port 500 without the NAT flag, it has primaryPort 500; a later SA with the flag on
// 4500 and no saved port yields primary 500, alt 4500 and still matches.
void candidatePorts(const ikeMsgContext *ctx, uint16_t &primary, uint16_t &alt) {
  const ikeSa *sa = ctx->sa;
  primary = alt = 0;
  if (sa->natFlags & IKE_NAT_PORT_4500) {
    alt = sa->peerPort;
    if (ctx->savedPeerPort && ctx->savedPeerPort != sa->peerPort)
      primary = ctx->savedPeerPort;
    else if (sa->peerPort == 4500)
      primary = 500;
  } else {
    primary = sa->peerPort;
    if (sa->peerPort == 500)
      alt = 4500;
  }
}

int matchSlot(const ikeMsgContext *ctx) {
  uint16_t primary, alt;
  candidatePorts(ctx, primary, alt);
  for (int i = 0; i < m_ikeCertIdNum; ++i) {
    const CacheSlot &s = m_ikeCertId[i];
    if (!s.peer.family || !IKE_addrEqual(&s.peer, &ctx->sa->peerAddr) || s.serverInst != ctx->sa->serverInst)
      continue;
    // Zero means no port, so an unset port never matches an unset slot field.
    if ((primary && primary == s.primaryPort) || (alt && alt == s.altPort))
      return i;
  }
  return -1;
}

void clearSlot(CacheSlot &s) {
  freeKey(s.key);
  // Zeroing the address family is what marks the slot free.
  std::memset(&s, 0, sizeof s);
}

} // namespace

int32_t IKE_initCertCache(void) {
  if (m_ikeCertIdNum)
    IKE_flushCertCache();
  m_ikeCertIdNum = kIkeCertCacheSlots;
  return 0;
}

int32_t IKE_flushCertCache(void) {
  for (auto &s : m_ikeCertId)
    clearSlot(s);
  m_ikeCertIdNum = 0;
  return 0;
}

int32_t IKE_getCertId(ikeMsgContext *ctx, const uint8_t *idHash, int32_t *slotOut) {
  if (!ctx || !ctx->sa)
    return ERR_IKE_NO_CERT_CHAIN;
  int i = matchSlot(ctx);
  if (i < 0)
    return ERR_IKE_NO_CERT_CHAIN;
  // A null idHash skips this comparison; a mismatch leaves the entry in place.
  if (idHash && std::memcmp(idHash, m_ikeCertId[i].idHash, 16) != 0)
    return ERR_IKE_BAD_ID;
  if (slotOut)
    *slotOut = i;
  return 0;
}

int32_t IKE_certLookup(ikeMsgContext *ctx, const uint8_t *idHash, AsymmetricKey **keyOut, uint8_t *rsaSigAlgOut,
                       void *) {
  int32_t slot = -1;
  int32_t s = IKE_getCertId(ctx, idHash, &slot);
  if (s < 0)
    return s;
  CacheSlot &c = m_ikeCertId[slot];
  // A key is only as good as its certificate: past the end it is dropped.
  if (c.expiresUnix && static_cast<uint64_t>(std::time(nullptr)) > c.expiresUnix) {
    IKE_trace("Cached peer key expired with its certificate");
    clearSlot(c);
    return ERR_IKE_NO_CERT_CHAIN;
  }
  c.lastUsed = IKE_nowMs32();
  if (keyOut)
    *keyOut = c.key;
  if (rsaSigAlgOut)
    *rsaSigAlgOut = c.rsaSigAlg;
  return 0;
}

void IKE_certAssign(ikeMsgContext *ctx, const uint8_t *idHash, AsymmetricKey *key, uint8_t rsaSigAlg,
                    uint64_t expiresUnix) {
  // The key is consumed even when it cannot be stored, so the caller must not use it afterwards.
  if (!m_ikeCertIdNum || !ctx || !ctx->sa) {
    freeKey(key);
    return;
  }
  const ikeSa *sa = ctx->sa;
  int i = matchSlot(ctx);
  bool fresh = false;
  if (i < 0) {
    for (int k = 0; k < m_ikeCertIdNum && i < 0; ++k)
      if (!m_ikeCertId[k].peer.family)
        i = k;
    if (i < 0) {
      uint32_t now = IKE_nowMs32(), oldest = 0;
      // Unsigned subtraction keeps ages right across a counter wrap: now 5 and lastUsed 0xFFFFFFFB
      // give 10. Because of >=, a slot is chosen even if all ages are 0.
      for (int k = 0; k < m_ikeCertIdNum; ++k)
        if (now - m_ikeCertId[k].lastUsed >= oldest) {
          oldest = now - m_ikeCertId[k].lastUsed;
          i = k;
        }
    }
    fresh = true;
  }
  CacheSlot &s = m_ikeCertId[i];
  if (fresh) {
    clearSlot(s);
    s.peer = sa->peerAddr;
    s.serverInst = sa->serverInst;
  }
  if (sa->natFlags & IKE_NAT_PORT_4500) {
    s.primaryPort = (ctx->savedPeerPort && ctx->savedPeerPort != sa->peerPort) ? ctx->savedPeerPort : 0;
    s.altPort = sa->peerPort;
  } else {
    s.primaryPort = sa->peerPort;
  }
  if (idHash)
    std::memcpy(s.idHash, idHash, 16);
  // Storing the same key again must not free it first.
  if (s.key != key)
    freeKey(s.key);
  s.key = key;
  s.rsaSigAlg = rsaSigAlg;
  s.expiresUnix = expiresUnix;
  s.lastUsed = IKE_nowMs32();
}

void IKE_certUnbind(ikeMsgContext *ctx) {
  if (!ctx || !ctx->sa)
    return;
  int i = matchSlot(ctx);
  if (i >= 0)
    clearSlot(m_ikeCertId[i]);
}

int32_t IKE_getCertAuth(void) { return 0; }
