/*
 * Ties the PPK functions to one IKE SA by keeping their inputs and results in the SA's record. The
 * host's PPK is loaded first, which decides whether USE_PPK is announced; received notifications
 * then set the peer's side of the state. Once the SA keys exist, both sides are compared and the
 * keys are mixed, and the identity payload follows from the same two flags. Each call looks the
 * record up again and handles a refused SA itself.
 */
#include "ike2/ppk/ike2_ppk_sa.h"

#include <cstring>

#include "ike/core/ike_types.h"
#include "ike2/engine/ike2_int.h"
#include "support/log/logger.h"

void IKE2_ppkClear(ike2PpkSaState &st) {
  st.cfg.clear();
  st.loaded = st.peerUsePpk = st.applied = st.idReceived = false;
  std::memset(st.rxId, 0, sizeof st.rxId);
  st.rxIdLen = 0;
}

ike2PpkSaState *IKE2_ppkSa(const ikeSa *sa) {
  ike2::SaRecord *r = ike2::findRecord(sa);
  return r ? &r->ppk : nullptr;  // a refused SA reaches no SA's entry
}

int32_t IKE2_ppkPrepare(ikeSa *sa, const ikeSettings *set) {
  ike2PpkSaState *stp = IKE2_ppkSa(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  ike2PpkSaState &st = *stp;
  // Later calls keep the first answer, even if that was "no PPK", so changed host settings have no
  // effect until the state is cleared. A failed load does not set the flag, and the next call asks
  // the hooks again.
  if (st.loaded)
    return 0;
  int32_t s = IKE2_ppkLoad(set, st.cfg);
  if (s < 0) {
    QVLOG(kLogError, kLogModuleTunnel, " failed status=%d", s);
    return s;
  }
  st.loaded = true;
  if (st.cfg.configured)
    QVLOG(kLogDebug, kLogModuleTunnel, " NOTIFY: USE_PPK");
  return 0;
}

bool IKE2_ppkAnnounce(const ikeSa *sa) {
  const ike2PpkSaState *st = IKE2_ppkSa(sa);
  return st && st->cfg.configured;
}

void IKE2_ppkNotify(ikeSa *sa, uint16_t type, const uint8_t *data, uint32_t len) {
  ike2PpkSaState *stp = IKE2_ppkSa(sa);
  if (!stp)
    return;
  ike2PpkSaState &st = *stp;
  if (type == IKE2_N_USE_PPK) {
    st.peerUsePpk = true;
  } else if (type == IKE2_N_PPK_IDENTITY) {
    // An ignored identity returns 0 without touching rxId, so one accepted earlier remains valid.
    if (IKE2_ppkReadIdentity(data, len, st.rxId, &st.rxIdLen) == 1)
      st.idReceived = true;
  } else if (type == IKE2_N_NO_PPK_AUTH) {
    QVLOG(kLogDebug, kLogModuleTunnel, " IKEV2_NO_PPK_AUTH notification received");
  }
}

int32_t IKE2_ppkAfterKeys(ikeSa *sa, bool eap, uint16_t prfId, uint8_t *skd, uint8_t *skpi, uint8_t *skpr,
                          uint32_t keyLen) {
  ike2PpkSaState *stp = IKE2_ppkSa(sa);
  if (!stp)
    return ERR_IKE_BAD_ARG;
  ike2PpkSaState &st = *stp;
  bool apply = false;
  bool initiator = (sa->flags & IKE_SA_FLAG_INITIATOR) != 0;
  int32_t s = IKE2_ppkAfterInit(st.cfg, st.peerUsePpk, initiator, eap, &apply);
  // One exit for two cases: a negative status when the required PPK is not supported by the peer,
  // and 0 with untouched keys when no mixing is called for.
  if (s < 0 || !apply)
    return s;
  s = GeneratePpkBasedKeys(prfId, st.cfg.value.data(), st.cfg.value.size(), skd, skpi, skpr, keyLen, false);
  if (s == 0)
    st.applied = true;
  return s;
}

int32_t IKE2_ppkIdentityPayload(const ikeSa *sa, std::vector<uint8_t> &body) {
  const ike2PpkSaState *stp = IKE2_ppkSa(sa);
  body.clear();
  if (!stp)
    return ERR_IKE_BAD_ARG;
  const ike2PpkSaState &st = *stp;
  // The identity goes out only if both sides announced PPK use; body is already empty for this
  // return.
  if (!st.peerUsePpk || !st.cfg.configured)
    return 0;
  if (st.cfg.id.empty()) {
    QVLOG(kLogDebug, kLogModuleTunnel, " PPK ID length is not greater than zero, PPKIDLen=0");
    QVLOG(kLogDebug, kLogModuleTunnel, "Exiting");
    return 0;
  }
  int32_t s = IKE2_ppkIdentityNotifyBody(st.cfg.id.data(), st.cfg.id.size(), body);
  return s < 0 ? s : 1;
}
