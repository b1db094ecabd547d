// Rules the gateway announces through its own Vendor ID payloads: how many IKE SA rekeys it
// allows before a full reauthentication, that its session limit is in force, and that it
// takes and sends IKE fragments.
#pragma once

#include <cstdint>

struct ikeSa;

// Tags as the gateways send them (compared byte for byte).
extern const uint8_t vidIKReauthRekey[32];     // followed by a 32-bit big-endian frequency
extern const uint8_t vidIKEMaxSessionErr[20];
extern const uint8_t vidIKEFrag[16];           // also what this client announces
extern const uint8_t vidFragv2[16];

constexpr uint32_t kIke2ReauthFreqMax = 100;
constexpr int16_t kIke2SessionLimitMark = 31;

// The recognisers, each given the Vendor ID data (after the generic header) of a payload
// received on `sa`.
void check_zarvo_vid(ikeSa *sa, const uint8_t *data, uint16_t len);
void check_frag_support(ikeSa *sa, const uint8_t *data, uint16_t len);
void check_zarvo_vid_restrict_max_session(ikeSa *sa, const uint8_t *data, uint16_t len);
void get_zarvo_vid_reauth_rekey(ikeSa *sa, const uint8_t *data, uint16_t len);
// All four, in that order: what the Vendor ID reader calls for every payload.
void IKE2_vidRules(ikeSa *sa, const uint8_t *data, uint16_t len);

// A due IKE SA rekey either rekeys or, when the gateway's frequency is reached, asks for a
// reauthentication instead. Counts the rekey on `sa`.
enum class ike2RekeyAction { Rekey, Reauthenticate };
ike2RekeyAction IKE2_rekeyOrReauth(ikeSa *sa);

// Counters a successor takes over: only the one this client's own rekey creates; a successor
// made for the gateway's rekey, a reauthentication or a new connection starts from zero.
void IKE2_inheritRekeyRule(ikeSa *successor, const ikeSa *old, bool ownRekey);
