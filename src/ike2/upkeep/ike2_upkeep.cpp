/*
 * Pure timing predicates over values the caller passes in, keeping no state. The age-based rules
 * return false when the clock reads earlier than its base, so the unsigned difference cannot wrap.
 */
#include "ike2/upkeep/ike2_upkeep.h"

bool IKE2_rekeyDueByAge(uint64_t nowMs, uint64_t createdMs, uint32_t lifeSecs, uint64_t exchangeTimeoutMs) {
  if (lifeSecs == 0 || nowMs < createdMs)
    return false;
  uint64_t life = static_cast<uint64_t>(lifeSecs) * 1000;
  uint64_t age = nowMs - createdMs;
  // With a 3600 s life and a 10 s time-out this turns true once age passes 3570 s; a 20 s life
  // waits for the half-life test, past 10 s.
  return age > life / 2 && age + 3 * exchangeTimeoutMs > life;
}

bool IKE2_rekeyDueByVolume(uint32_t usedKBytes, uint32_t lifeKBytes) {
  if (lifeKBytes == 0)
    return false;
  uint64_t used = usedKBytes;
  return used > lifeKBytes / 2 && used + 6 > lifeKBytes;
}

bool IKE2_rekeyHeldBack(uint64_t nowMs, uint64_t failedLastSentMs, uint64_t holdMs) {
  return failedLastSentMs != 0 && nowMs >= failedLastSentMs && nowMs - failedLastSentMs < holdMs;
}

uint64_t IKE2_dpdInterval(uint64_t dpdMs, bool deadReported, uint64_t sinceReceiveMs) {
  if (!deadReported || sinceReceiveMs <= dpdMs)
    return dpdMs;
  // A 30 s interval after 130 s of silence becomes 30 + 100 / 5 = 50 s.
  uint64_t v = dpdMs + (sinceReceiveMs - dpdMs) / 5;
  return v > kIke2DpdIntervalCapMs ? kIke2DpdIntervalCapMs : v;
}

bool IKE2_reauthDue(uint64_t nowMs, uint64_t reauthBaseMs, uint32_t authLifetimeSecs, uint32_t marginSecs) {
  if (authLifetimeSecs == 0 || nowMs < reauthBaseMs)
    return false;
  return (nowMs - reauthBaseMs) + static_cast<uint64_t>(marginSecs) * 1000 >
         static_cast<uint64_t>(authLifetimeSecs) * 1000;
}
