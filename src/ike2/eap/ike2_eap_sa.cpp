/*
 * Keeps the EAP state of an IKE SA inside that SA's record. IKE2_eapSaInit must succeed first: it
 * fills the record and sets the SA's EAP flag, and the other calls reach the record through
 * IKE2_eapRecord, which gives null until then. They then answer with an error, false or null.
 */
#include "ike2/eap/ike2_eap_sa.h"

#include <cstring>

#include "ike/core/ike_constants.h"
#include "ike2/engine/ike2_int.h"

namespace {

ike2::SaEap *eapOf(ikeSa *sa) {
  ike2::SaRecord *r = ike2::findRecord(sa);
  return r ? &r->eap : nullptr;
}

} // namespace

ikeEapRecord *IKE2_eapRecord(ikeSa *sa) {
  ike2::SaEap *s = eapOf(sa);
  return s && s->used ? &s->rec : nullptr;
}

bool IKE2_eapSaInit(ikeSa *sa, uint32_t method, ikeSa *pred, const ikeSettings *settings) {
  ike2::SaEap *s = eapOf(sa);
  if (!s) return false;
  if (s->used) IKE_eapRelease(&s->rec);
  // Cleared before the method is looked up, so a method without a row leaves the SA plainly
  // without EAP.
  s->used = false;
  sa->flags &= ~IKE2_SA_FLAG_EAP;
  if (ikeEapRecord *old = pred ? IKE2_eapRecord(pred) : nullptr) {
    if (old->method) method = old->method;
  }
  const void *row = nullptr;
  if (IKE_eapSuite(method, 1, &row) < 0 || !row) return false;
  IKE_eapRecordInit(&s->rec, settings);
  s->rec.method = method;
  s->rec.sa = sa;
  s->used = true;
  sa->flags |= IKE2_SA_FLAG_EAP;
  return true;
}

int32_t IKE2_eapResponse(ikeSa *sa, const uint8_t *body, uint32_t len, const uint8_t *peerId, uint32_t peerIdLen) {
  ikeEapRecord *rec = IKE2_eapRecord(sa);
  if (!rec) return ERR_EAP;
  // The identity is only lent for this one call; the pointer is cleared afterwards because the
  // caller owns the bytes.
  rec->peerIdPayload = peerId;
  rec->peerIdLen = peerIdLen;
  int32_t s = IKE_eapInput(rec, sa, &sa->xchg[0], body, len, (sa->flags & IKE_SA_FLAG_INITIATOR) != 0, rec->method);
  rec->peerIdPayload = nullptr;
  rec->peerIdLen = 0;
  return s;
}

bool IKE2_eapPending(ikeSa *sa, const uint8_t **msg, uint32_t *len) {
  ikeEapRecord *rec = IKE2_eapRecord(sa);
  if (!rec || !rec->pending || rec->finished) return false;
  *msg = rec->pending;
  *len = rec->pendingLen;
  return true;
}

bool IKE2_eapFinished(ikeSa *sa) {
  ikeEapRecord *rec = IKE2_eapRecord(sa);
  return rec && rec->finished;
}

const uint8_t *IKE2_eapAuthKey(ikeSa *sa, uint32_t *len) {
  ikeEapRecord *rec = IKE2_eapRecord(sa);
  if (len) *len = 0;
  return rec && rec->finished ? IKE_eapMsk(rec, len) : nullptr;
}
