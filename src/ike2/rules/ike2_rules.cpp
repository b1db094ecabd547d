/*
 * Compares received Vendor ID data with four fixed tags and records a match on the SA as
 * fragmentation flags, a session limit mark or a reauthentication frequency. Data that matches no
 * tag leaves the SA unchanged. The stored frequency is later weighed against the SA's rekey count,
 * and both numbers pass to the successor our own rekey creates.
 */
#include "ike2/rules/ike2_rules.h"

#include <cstring>

#include "ike/core/ike_types.h"
#include "support/log/logger.h"

#define RLOG(...) QVLOG(kLogDebug, kLogModuleTunnel, __VA_ARGS__)

const uint8_t vidIKReauthRekey[32] = {0x19, 0xc2, 0x1b, 0x5f, 0xef, 0x64, 0x40, 0xb8, 0x5d, 0x20, 0xa3,
                                      0x23, 0xb3, 0x61, 0x91, 0xfd, 0x8c, 0xb9, 0x3e, 0x1d, 0x51, 0xa3,
                                      0xe6, 0x17, 0xf9, 0xd9, 0x50, 0x6f, 0x8d, 0xb3, 0xf4, 0x63};
const uint8_t vidIKEMaxSessionErr[20] = {0x37, 0x1b, 0xfe, 0x42, 0xa7, 0xa4, 0xaa, 0xf5, 0xe7, 0x69,
                                         0x24, 0x8b, 0xf2, 0xd5, 0xaa, 0xe1, 0x27, 0xb3, 0xe1, 0x78};
// MD5 of "FRAGMENTATION".
const uint8_t vidIKEFrag[16] = {0x40, 0x48, 0xb7, 0xd5, 0x6e, 0xbc, 0xe8, 0x85,
                                0x25, 0xe7, 0xde, 0x7f, 0x00, 0xd6, 0xc2, 0xd3};
// Same octets as vidIKEFrag, so one payload satisfies both fragment recognisers; fragOn sets plain
// flags, so its second run changes nothing.
const uint8_t vidFragv2[16] = {0x40, 0x48, 0xb7, 0xd5, 0x6e, 0xbc, 0xe8, 0x85,
                               0x25, 0xe7, 0xde, 0x7f, 0x00, 0xd6, 0xc2, 0xd3};

namespace {

void fragOn(ikeSa *sa) {
  sa->fragAllowed = 1;
  sa->fragOwn = 1;
}

} // namespace

void check_zarvo_vid(ikeSa *sa, const uint8_t *data, uint16_t len) {
  if (sa && data && len == sizeof vidIKEFrag && std::memcmp(data, vidIKEFrag, len) == 0)
    fragOn(sa);
}

void check_frag_support(ikeSa *sa, const uint8_t *data, uint16_t len) {
  if (sa && data && len == sizeof vidFragv2 && std::memcmp(data, vidFragv2, len) == 0)
    fragOn(sa);
}

void check_zarvo_vid_restrict_max_session(ikeSa *sa, const uint8_t *data, uint16_t len) {
  if (!sa || !data || len != sizeof vidIKEMaxSessionErr || std::memcmp(data, vidIKEMaxSessionErr, len) != 0)
    return;
  RLOG("Restrict max session payload recevied");
  sa->sessionLimitMark = kIke2SessionLimitMark;
}

// Takes exactly 36 octets, the tag and then the frequency. 00 00 00 0A gives 10; 00 00 01 00 gives
// 256, which is over the limit and leaves the earlier frequency in place.
void get_zarvo_vid_reauth_rekey(ikeSa *sa, const uint8_t *data, uint16_t len) {
  if (!sa || !data || len != sizeof vidIKReauthRekey + 4 ||
      std::memcmp(data, vidIKReauthRekey, sizeof vidIKReauthRekey) != 0)
    return;
  RLOG("IKReauthRekey payload recevied");
  const uint8_t *p = data + sizeof vidIKReauthRekey;
  uint32_t freq = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                  static_cast<uint32_t>(p[2]) << 8 | p[3];
  if (freq > kIke2ReauthFreqMax) {
    RLOG("IKReauthRekeyFrequency is out of range(0-100)");
    return;
  }
  // Zero is in range and turns reauthentication by count off.
  sa->reauthFreq = freq;
}

void IKE2_vidRules(ikeSa *sa, const uint8_t *data, uint16_t len) {
  check_zarvo_vid(sa, data, len);
  check_frag_support(sa, data, len);
  check_zarvo_vid_restrict_max_session(sa, data, len);
  get_zarvo_vid_reauth_rekey(sa, data, len);
}

ike2RekeyAction IKE2_rekeyOrReauth(ikeSa *sa) {
  // Counted before the comparison: with a frequency of 3, two calls return Rekey and the third
  // Reauthenticate.
  ++sa->rekeyCount;
  if (sa->reauthFreq != 0 && sa->rekeyCount >= sa->reauthFreq)
    return ike2RekeyAction::Reauthenticate;
  return ike2RekeyAction::Rekey;
}

void IKE2_inheritRekeyRule(ikeSa *successor, const ikeSa *old, bool ownRekey) {
  if (!successor)
    return;
  // If the count were not carried over, every successor would start again and a frequency above 1
  // would not be reached.
  if (ownRekey && old) {
    successor->rekeyCount = old->rekeyCount;
    successor->reauthFreq = old->reauthFreq;
  } else {
    successor->rekeyCount = 0;
    successor->reauthFreq = 0;
  }
}
