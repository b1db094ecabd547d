/*
 * Moves IKE SAs from one socket instance to another in two steps. IKE2_keyUpdate walks the SA
 * table under the IKE lock, gives each eligible SA the new local address and sends the gateway a
 * request. The IPsec SAs follow only when IKE2_addrUpdateAnswer sees that request accepted. The
 * addrUpdating flag in the SA's record links the steps, marking the next answer as the one to the
 * update.
 */
#include "ike2/upkeep/ike2_addr_update.h"

#include <array>
#include <cstring>

#include "ike/core/ike.h"
#include "ike/core/ike2_port.h"
#include "ike2/info/ike2_info.h"
#include "ike2/upkeep/ike2_ike_rekey.h"
#include "kit/ipsec/ipsec.h"

using namespace ike2;

namespace {

// Whether our UPDATE_SA_ADDRESSES is in flight on `sa` (false for an SA findRecord refuses).
bool updating(const ikeSa *sa) {
  const SaRecord *r = findRecord(sa);
  return r && r->addrUpdating;
}
void setUpdating(const ikeSa *sa, bool on) {
  if (SaRecord *r = findRecord(sa))
    r->addrUpdating = on;
}

// The INFORMATIONAL request that moves the SA: UPDATE_SA_ADDRESSES with NAT detection for the
// new local address, as in IKE_SA_INIT.
int32_t sendUpdate(ikeSa *sa) {
  Writer w;
  w.notify(IKE2_N_UPDATE_SA_ADDRESSES);
  addOwnNatDetection(sa, w);
  IKE_trace("  I --> INFORMATIONAL UPDATE_SA_ADDRESSES (id=0x%x)", sa->id);
  int32_t s = sendRequest(sa, XCHG_INFO, w);
  // Set only once the request is out, so a failed send leaves no answer to wait for.
  if (s == 0)
    setUpdating(sa, true);
  return s;
}

}  // namespace

void IKE2_addrUpdateRelease(const ikeSa *sa) {
  if (sa)
    setUpdating(sa, false);
}

int32_t IKE2_keyUpdate(uint32_t prevInst, uint32_t newInst) {
  if (prevInst == newInst)
    return ERR_IKE_BAD_ARG;
  ikeSettings *set = IKE_ikeSettings();
  if (!set->funcPtrIkeGetHostAddr)
    return ERR_IKE_NO_CALLBACK;
  vsk_ipaddr local{};
  int32_t s = set->funcPtrIkeGetHostAddr(&local, newInst);
  if (s < 0)
    return s;
  // Drops a positive callback result, so success returns 0.
  s = 0;
  IKE_lock();
  for (int i = 0; i < m_ikeSaNum; ++i) {
    ikeSa *sa = &m_ikeSa[i];
    if (!(sa->flags & IKE_SA_FLAG_USED) || (sa->flags & IKE_SA_FLAG_DELETED) || !(sa->id & IKE2_SA_ID_BIT) ||
        !findRecord(sa))
      continue;
    if (sa->flags & (IKE_SA_FLAG_REAUTH | IKE2_SA_FLAG_REAUTH_WANTED | IKE2_SA_FLAG_SECOND_DELETE |
                     IKE_SA_FLAG_REPLACED))
      continue;
    if (sa->serverInst != prevInst)
      continue;
    // An SA cannot change address family here. The break, unlike a return, still reaches
    // IKE_unlock; SAs earlier in the table stay moved.
    if (local.family != sa->hostAddr.family) {
      s = ERR_IKE_BAD_ARG;
      break;
    }
    if (!isPhase1Done(sa)) {
      IKE2_delSa(sa, 0, STATUS_IKE_ADDRESS_CHANGE);
      continue;
    }
    if (!(sa->flags & IKE2_SA_FLAG_MOBIKE))
      continue;  // the gateway cannot follow; the SA keeps its address
    SaState *stp = state(sa);
    if (!stp)
      continue;
    SaState &st = *stp;
    // An SA runs one exchange of its own at a time, so an outstanding one gives way to the update.
    if (st.ix.used) {
      IKE_trace("  own exchange ended by the address change");
      st.ix.used = false;
      st.ix.saved.clear();
    }
    // Both fields change before sendUpdate, whose NAT detection must describe the new address.
    sa->serverInst = newInst;
    sa->hostAddr = local;
    int32_t r = sendUpdate(sa);
    // The walk goes on after a failed send, and the last failure is returned.
    if (r < 0)
      s = r;
  }
  IKE_unlock();
  return s;
}

int32_t IKE2_addrUpdateAnswer(ikeSa *sa, const std::vector<Payload> &pl, int32_t *status) {
  if (!updating(sa))
    return 0;
  setUpdating(sa, false);
  *status = 0;
  for (const auto &p : pl) {
    // Types below 16384 are errors; a status type such as 16388 does not count as a refusal. The
    // length test covers the type field at octets 2 and 3.
    if (p.type == NP_NOTIFY && p.len >= 4 && rd16(p.body + 2) < 16384) {
      IKE_trace("  address update refused with notification %u", rd16(p.body + 2));
      *status = ERR_IKE_NOTIFY_ERROR;
      return 1;
    }
  }
  IKE2_doUpdateSa(sa);
  return 1;
}

void IKE2_doUpdateSa(ikeSa *sa) {
  vsk_ipaddr peer = sa->peerAddr;
  // Any one of the three flags makes the peer port count; without them port 0 is passed.
  bool nat = (sa->natFlags & (IKE_NAT_LOCAL_BEHIND | IKE_NAT_PEER_BEHIND | IKE_NAT_PORT_4500)) != 0;
  int32_t s = IPSEC_keyUpdate(sa->id, &sa->hostAddr, &peer, nat ? sa->peerPort : 0);
  IKE_trace("  IPSEC_keyUpdate(id=0x%x) = %d", sa->id, s);
  // The report carries the first child record, so the host keeps the SPI pair it holds.
  IKE_status(IKE_STATUS_CAT_XCHG2, 1, 0, &sa->xchg[0].child, sa);
}
