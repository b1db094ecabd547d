// The fragment store of an IKE SA, kept in the SA's record, and the intake of the gateway's
// fragments into it.
#include "ike2/fragment/ike2_frag.h"

#include "ike/core/ike_types.h"
#include "ike2/engine/ike2_int.h"

Ike2FragStore *IKE2_fragStore(const ikeSa *sa) {
  ike2::SaRecord *r = ike2::findRecord(sa);
  return r ? &r->frag : nullptr;  // a refused SA reaches no SA's fragments
}

void IKE2_fragRelease(const ikeSa *sa) {
  if (Ike2FragStore *st = IKE2_fragStore(sa))
    st->clear();
}

int32_t IKE2_fragRecv(ikeSa *sa, const uint8_t *msg, uint32_t len, uint64_t nowMs,
                      const Ike2FragStore::Verify &verify, std::vector<uint8_t> &out, bool &complete,
                      const Ike2FragStore::Wanted &wanted) {
  complete = false;
  if (!sa || !msg)
    return ERR_IKE_FRAG_NULL;
  if (!inPhase1(sa))
    return ERR_IKE_FRAG_STATE;
  if (!sa->fragAllowed)
    return ERR_IKE_FRAG_NOT_ALLOWED;
  Ike2FragStore *st = IKE2_fragStore(sa);
  if (!st)
    return ERR_IKE_FRAG_NULL;
  int32_t s = st->add(msg, len, nowMs, verify, out, complete, wanted);
  if (s == 0)
    sa->fragOwn = 1;  // the peer fragments: so do we from now on
  return s;
}

