// Timing rules of the IKEv2 upkeep: rekey due by age or by volume, the liveness probe interval,
// reauthentication ahead of AUTH_LIFETIME. Times are 64-bit milliseconds of the engine clock;
// nothing here wraps after 49.7 days.
#pragma once

#include <cstdint>

constexpr uint64_t kIke2RekeyRetryMs = 300000;     // least wait after a failed rekey attempt
constexpr uint64_t kIke2DpdIntervalCapMs = 1800000;
constexpr uint64_t kIke2CookieSecretMs = 300000;

// Age rule: with lifetime L (0 = none), due when age > L/2 and age + 3T > L.
bool IKE2_rekeyDueByAge(uint64_t nowMs, uint64_t createdMs, uint32_t lifeSecs, uint64_t exchangeTimeoutMs);
// Volume rule: with B kilobytes allowed (0 = none) and U used, due when U > B/2 and U + 6 > B.
bool IKE2_rekeyDueByVolume(uint32_t usedKBytes, uint32_t lifeKBytes);
// A failed previous attempt (its last send at `failedLastSentMs`, 0 = none) holds a rule back
// for `holdMs`: the exchange time-out for the age rule, whose window before the end of the
// lifetime is only three time-outs long, and kIke2RekeyRetryMs for the volume rule.
bool IKE2_rekeyHeldBack(uint64_t nowMs, uint64_t failedLastSentMs, uint64_t holdMs = kIke2RekeyRetryMs);
// Probe interval of the liveness check: D, growing once the peer has been reported dead by a
// fifth of the silence beyond D, at most 30 minutes.
uint64_t IKE2_dpdInterval(uint64_t dpdMs, bool deadReported, uint64_t sinceReceiveMs);
// Reauthentication is asked for when (now - base) + margin exceeds AUTH_LIFETIME (0 = none).
bool IKE2_reauthDue(uint64_t nowMs, uint64_t reauthBaseMs, uint32_t authLifetimeSecs, uint32_t marginSecs);
// The 32-bit millisecond view some reports carry, derived from the engine clock.
inline uint32_t IKE2_ms32(uint64_t ms) { return static_cast<uint32_t>(ms); }
