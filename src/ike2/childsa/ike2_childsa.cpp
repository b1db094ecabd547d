/*
 * Decides whether a CREATE_CHILD_SA answer carries all it must, and derives SKEYSEED for a rekeyed
 * IKE SA.
 */
#include "ike2/childsa/ike2_childsa.h"

#include <openssl/crypto.h>

#include "ike/core/ike_constants.h"
#include "ike2/ppk/ike2_prf.h"

int32_t IKE2_checkChildAnswer(const ike2ChildAnswer &a) {
  if (!a.haveSa)
    return ERR_IKE_NO_SA;
  if (!a.haveNonce)
    return ERR_IKE_NO_NONCE;
  if (!a.ikeRekey && !a.haveTs)
    return ERR_IKE_BAD_TS;
  // An IKE SA rekey needs a KE even when pfsRequested is false; a child without PFS passes without
  // one.
  if (!a.haveKe && (a.ikeRekey || a.pfsRequested))
    return ERR_IKE_BAD_KE;
  return 0;
}

int32_t IKE2_rekeySkeyseed(uint16_t prfId, const uint8_t *oldSkd, uint32_t skdLen, const std::vector<uint8_t> &gir,
                           const std::vector<uint8_t> &ni, const std::vector<uint8_t> &nr,
                           std::vector<uint8_t> &skeyseed) {
  uint32_t h = IKE2_prfLen(prfId);
  if (!h || !oldSkd || gir.empty())
    return ERR_IKE_BAD_ARG;
  std::vector<uint8_t> data(gir);
  data.insert(data.end(), ni.begin(), ni.end());
  data.insert(data.end(), nr.begin(), nr.end());
  skeyseed.assign(h, 0);
  int32_t s = IKE2_prf(prfId, oldSkd, skdLen, data.data(), data.size(), nullptr, 0, skeyseed.data());
  // data begins with the new shared secret, so it is wiped whether or not the prf succeeded.
  OPENSSL_cleanse(data.data(), data.size());
  if (s < 0)
    skeyseed.clear();
  return s;
}
