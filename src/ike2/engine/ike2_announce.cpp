// What each side says about itself, written once for both roles: vendor IDs, the certificate
// request, INITIAL_CONTACT and MOBIKE_SUPPORTED, ours to build and the gateway's to read.
#include "ike/core/ike.h"
#include "ike/core/ike_custom.h"
#include "ike2/engine/ike2_xchg.h"
#include "ike2/rules/ike2_rules.h"
#include "ike2/upkeep/ike2_addr_update.h"

namespace ike2 {

void writeVendorIds(Writer &w) {
  for (int32_t i = 0; i < 16; ++i) {
    uint8_t vid[256];
    uint16_t len = 0;
    if (IKE_customHooks().getVid(vid, sizeof vid, &len, i) < 0)
      break;
    if (len)
      w.add(NP_VID, vid, len);
  }
}

void readVendorId(ikeSa *sa, const Payload &p) {
  IKE_trace("   VID: %u bytes", p.len);
  IKE2_vidRules(sa, p.body, static_cast<uint16_t>(p.len));
}

void addCertRequest(Writer &w) {
  // X.509 signatures, no authority named.
  Bytes cr(21, 0);
  cr[0] = 4;
  w.add(NP_CERTREQ, cr);
}

void addInitialContact(ikeSa *sa, Writer &w) {
  if (!(sa->flags & IKE_SA_FLAG_SEND_INITIAL_CONTACT) || (sa->flags & IKE_SA_FLAG_INITIAL_CONTACT))
    return;
  w.notify(N_INITIAL_CONTACT);
  writeVendorIds(w);
}

void takeInitialContact(ikeSa *sa) { sa->flags |= IKE_SA_FLAG_INITIAL_CONTACT; }

void addMobike(Writer &w) { w.notify(N_MOBIKE_SUPPORTED); }

void takeMobike(ikeSa *sa) { sa->flags |= IKE2_SA_FLAG_MOBIKE; }

uint16_t notifyType(const Payload &p) { return p.len >= 4 ? rd16(p.body + 2) : 0; }

}  // namespace ike2
