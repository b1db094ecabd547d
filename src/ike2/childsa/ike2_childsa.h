// CREATE_CHILD_SA answers: what an answer must carry, and the keys of a rekeyed IKE SA.
#pragma once

#include <cstdint>
#include <vector>

// What the gateway's CREATE_CHILD_SA answer carried.
struct ike2ChildAnswer {
  bool ikeRekey;      // the exchange rekeys the IKE SA
  bool pfsRequested;  // our request carried a KE payload (IKE rekey, or a child with PFS)
  bool haveSa, haveNonce, haveKe, haveTs;
};
// 0, or why the answer cannot be taken: no SA (-8924), no Nonce (-8918), a child without
// selectors (-8912), and a missing KE (-8913) for an IKE SA rekey (RFC 7296 requires one) or
// when PFS was asked for: the exchange fails instead of going on without the key exchange.
int32_t IKE2_checkChildAnswer(const ike2ChildAnswer &a);

// SKEYSEED of a rekeyed IKE SA: prf(SK_d (old), g^ir (new) | Ni | Nr) (RFC 7296 section 2.18).
int32_t IKE2_rekeySkeyseed(uint16_t prfId, const uint8_t *oldSkd, uint32_t skdLen, const std::vector<uint8_t> &gir,
                           const std::vector<uint8_t> &ni, const std::vector<uint8_t> &nr,
                           std::vector<uint8_t> &skeyseed);
