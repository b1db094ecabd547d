// PPK state of each IKE SA and the calls the IKEv2 exchanges make at their points of use.
#pragma once

#include <cstdint>
#include <vector>

#include "ike2/ppk/ike2_ppk.h"

struct ikeSa;

struct ike2PpkSaState {
  ike2PpkConfig cfg;
  bool loaded = false;
  bool peerUsePpk = false;   // USE_PPK received
  bool applied = false;      // SK_d, SK_pi, SK_pr carry the PPK
  bool idReceived = false;   // PPK_IDENTITY received
  uint8_t rxId[kIke2PpkMaxIdentity + 2] = {};
  uint16_t rxIdLen = 0;
};

// The state of an SA, kept in its record (ike2_int.h) and null for an SA the record lookup
// refuses; cleared (the PPK wiped) when the record is released. Compiled into the engine.
ike2PpkSaState *IKE2_ppkSa(const ikeSa *sa);
void IKE2_ppkClear(ike2PpkSaState &st);

// Before the first IKE_SA_INIT request: reads the host's PPK (once per SA). A PPK identity
// that cannot be sent fails the connection here, before anything goes out.
int32_t IKE2_ppkPrepare(ikeSa *sa, const ikeSettings *set);
// Whether IKE_SA_INIT carries USE_PPK.
bool IKE2_ppkAnnounce(const ikeSa *sa);
// A USE_PPK, PPK_IDENTITY or NO_PPK_AUTH notification received on the SA (data after the SPI).
void IKE2_ppkNotify(ikeSa *sa, uint16_t type, const uint8_t *data, uint32_t len);
// Right after the seven keys of IKE_SA_INIT are derived: ERR_IKE2_PPK_REQUIRED when the
// profile needs a PPK the gateway did not announce; otherwise re-derives the three keys when
// this side initiated and EAP is not in use.
int32_t IKE2_ppkAfterKeys(ikeSa *sa, bool eap, uint16_t prfId, uint8_t *skd, uint8_t *skpi, uint8_t *skpr,
                          uint32_t keyLen);
// The PPK_IDENTITY body for the IKE_AUTH request (returns 1), or 0 when none is sent.
int32_t IKE2_ppkIdentityPayload(const ikeSa *sa, std::vector<uint8_t> &body);
