// The engine's record of each IKE SA, one per slot of the core's store, found only through the
// owner check and released in one place.
#include "ike/core/ike.h"
#include "ike2/engine/ike2_xchg.h"
#include "ike2/upkeep/ike2_addr_update.h"
#include "ike2/upkeep/ike2_ike_rekey.h"

namespace ike2 {

namespace {
SaRecord g_records[kIkeSaSlots];

uint32_t ownerId(const ikeSa *sa) { return sa->id & ~IKE2_SA_ID_BIT; }

// Frees what the record owns; the record is empty after.
void clearRecord(SaRecord &r) {
  keFree(r.st);
  wipe(r.st.shared);
  wipe(r.st.keys.material);
  keFree(r.rekey.ke);
  wipe(r.rekey.ni);
  if (r.eap.used)
    IKE_eapRelease(&r.eap.rec);
  IKE2_ppkClear(r.ppk);
  r.frag.clear();
  r.held = false;
  r.owner = 0;
  r.st = SaState{};
  r.rekey = RekeyPending{};
  r.addrUpdating = false;
  r.eap = SaEap{};
}
}  // namespace

SaRecord *findRecord(const ikeSa *sa) {
  if (!sa)
    return nullptr;
  if (sa->slot < 0 || sa->slot >= kIkeSaSlots) {
    IKE_trace("  IKE SA id=0x%x names slot %d, outside the store: refused", sa->id, sa->slot);
    return nullptr;
  }
  SaRecord &r = g_records[sa->slot];
  if (r.held && r.owner != ownerId(sa)) {
    IKE_trace("  IKE SA id=0x%x is stale: slot %d is held by id=0x%x: refused", sa->id, sa->slot, r.owner);
    return nullptr;
  }
  return &r;
}

SaState *state(ikeSa *sa) {
  SaRecord *r = findRecord(sa);
  return r ? &r->st : nullptr;
}

namespace {
// What the helpers release themselves: the key event a rekey or child exchange in flight
// served, and the address update.
void releaseParts(ikeSa *sa) {
  IKE2_rekeyRelease(sa);
  IKE2_addrUpdateRelease(sa);
}
}  // namespace

void releaseRecord(ikeSa *sa) {
  SaRecord *r = findRecord(sa);
  if (!r)
    return;
  releaseParts(sa);
  clearRecord(*r);
}

void resetState(ikeSa *sa) {
  if (!sa || sa->slot < 0 || sa->slot >= kIkeSaSlots) {
    findRecord(sa);  // refused there, with its log line
    return;
  }
  // The core gave the slot to `sa`: whatever an earlier holder left in it goes first.
  SaRecord &r = g_records[sa->slot];
  r.owner = ownerId(sa);
  releaseParts(sa);
  clearRecord(r);
  r.held = true;
  r.owner = ownerId(sa);
}

}  // namespace ike2
