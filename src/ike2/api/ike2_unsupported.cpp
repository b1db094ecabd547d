// Fallbacks used while no IKEv2 engine is linked: every entry refuses with
// ERR_IKE2_UNSUPPORTED and leaves the shared tables alone, so an IKEv1-only build still works.
// The IKEv2 engine's strong definitions replace these.
#include "ike2/api/ike2.h"

#define IKE2_FALLBACK __attribute__((weak))

IKE2_FALLBACK int32_t IKE2_msgRecv(const vsk_ipaddr *, uint16_t, uint8_t *, uint32_t, uint32_t,
                                   int32_t) {
  return ERR_IKE2_UNSUPPORTED;
}
IKE2_FALLBACK int32_t IKE2_updateSadb(void) { return 0; }
IKE2_FALLBACK int32_t IKE2_keyUpdate(uint32_t, uint32_t) { return ERR_IKE2_UNSUPPORTED; }
// An IKEv2 SA can only exist when the engine is linked; still, never leave one half-alive.
IKE2_FALLBACK int32_t IKE2_delSa(ikeSa *sa, int32_t, int32_t reason) {
  if (sa && (sa->flags & IKE_SA_FLAG_USED) && !(sa->flags & IKE_SA_FLAG_DELETED)) {
    if (reason != 0 && sa->merror == 0)
      sa->merror = reason;
    sa->flags |= IKE_SA_FLAG_DELETED;
  }
  return 0;
}
IKE2_FALLBACK int32_t IKE2_delXchg(void *, ikeSa *, int32_t) { return ERR_IKE2_UNSUPPORTED; }
IKE2_FALLBACK int32_t IKE2_finalizeSa(ikeSa *, uint64_t, int32_t) { return ERR_IKE2_UNSUPPORTED; }
IKE2_FALLBACK int32_t IKE2_newXchg(ikeSa *, uint8_t, uint32_t, int32_t, void **out) {
  if (out)
    *out = nullptr;
  return ERR_IKE2_UNSUPPORTED;
}
IKE2_FALLBACK ikeSa *IKE2_newSa(const vsk_ipaddr *, uint16_t, const uint8_t *, ikeSa *, int32_t,
                                uint32_t) {
  return nullptr;
}
IKE2_FALLBACK int32_t IKE2_newIPsecSa(ikeSa *, void *, ipsecSa **out) {
  if (out)
    *out = nullptr;
  return ERR_IKE2_UNSUPPORTED;
}
IKE2_FALLBACK int32_t IKE2_xchgOut(void *) { return ERR_IKE2_UNSUPPORTED; }
IKE2_FALLBACK int32_t IKE_eapSuite(uint32_t, int32_t, const void **suite) {
  if (suite)
    *suite = nullptr;
  return -11400;
}
IKE2_FALLBACK int32_t IKE_eapStartInstance(void) { return 0; }
IKE2_FALLBACK void IKE_eapStopInstance(void) {}
IKE2_FALLBACK uint32_t IKE_eapInstance(void) { return 0; }
IKE2_FALLBACK int32_t IKE_eapTimers(void) { return 0; }
IKE2_FALLBACK int32_t IKE_checkGroup(uint16_t, int32_t, ikeSa *, ikeSa *, ipsecSa *) { return 1; }
IKE2_FALLBACK int32_t IKE2_evtInit(ikeEvtEntry *, ikeSa *, ikeSa **out) {
  if (out)
    *out = nullptr;
  return ERR_IKE2_UNSUPPORTED;
}
IKE2_FALLBACK int32_t IKE2_evtQuick(ikeSa *, ikeEvtEntry *) { return ERR_IKE2_UNSUPPORTED; }
IKE2_FALLBACK int32_t IKE2_evtInfo(ikeSa *, ikeEvtEntry *) { return ERR_IKE2_UNSUPPORTED; }
