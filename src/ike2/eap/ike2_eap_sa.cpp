#include "ike2/eap/ike2_eap_sa.h"

#include <cstring>

#include "ike/core/ike_constants.h"

namespace {

struct Slot {
  bool used = false;
  uint32_t saId = 0;
  ikeEapRecord rec{};
};
Slot g_slots[kIkeSaSlots];

Slot *slotOf(ikeSa *sa) {
  if (!sa || sa->slot < 0 || sa->slot >= kIkeSaSlots) return nullptr;
  return &g_slots[sa->slot];
}

} // namespace

ikeEapRecord *IKE2_eapRecord(ikeSa *sa) {
  Slot *s = slotOf(sa);
  return s && s->used && s->saId == sa->id ? &s->rec : nullptr;
}

bool IKE2_eapSaInit(ikeSa *sa, uint32_t method, ikeSa *pred, const ikeSettings *settings) {
  Slot *s = slotOf(sa);
  if (!s) return false;
  if (s->used) IKE_eapRelease(&s->rec);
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
  s->saId = sa->id;
  sa->flags |= IKE2_SA_FLAG_EAP;
  return true;
}

void IKE2_eapSaRelease(ikeSa *sa) {
  Slot *s = slotOf(sa);
  if (!s || !s->used) return;
  IKE_eapRelease(&s->rec);
  std::memset(&s->rec, 0, sizeof s->rec);
  s->used = false;
  s->saId = 0;
}

int32_t IKE2_eapResponse(ikeSa *sa, const uint8_t *body, uint32_t len, const uint8_t *peerId, uint32_t peerIdLen) {
  ikeEapRecord *rec = IKE2_eapRecord(sa);
  if (!rec) return IKE_EAP_FAILED;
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
