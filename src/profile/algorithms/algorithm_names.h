// Profile algorithm names (as the gateway writes them in the profile XML) to the
// numbers the tunnel and IKE engines use. Plain C++ so the engine can link it too;
// the table g_sup_saInfo is shared with the engine's transform hook, so its rows and
// their order are part of the interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kova::profile {

// One supported ESP transform: the bit it sets in the proposal mask, and the codes
// it stands for.
struct SupSaInfo {
  std::uint16_t transformBit;
  std::uint16_t espHash;
  std::uint16_t espEncryption;
  std::int32_t keyLength; // bytes; 0 when the name carries none
};

inline constexpr std::size_t kSupSaInfoCount = 17;
extern const SupSaInfo g_sup_saInfo[kSupSaInfoCount];

// ESP names as the transform mask reads them (code 0 / length 0 when unknown).
std::uint16_t espHashListCode(std::string_view name);
struct EspEncryptionCode {
  std::uint16_t code;
  std::int32_t keyLength;
};
EspEncryptionCode espEncryptionListCode(std::string_view name);

// IKE hash, IKEv1 attribute values; unknown names give 2 (logged).
int getIKEv1HashAlgorithmValue(std::string_view hash);
// IKE hash, IKEv2 integrity transform ids; unknown names give 2 (logged).
int getIKEv2HashAlgorithmValue(std::string_view hash);
// By IKE version 1 or 2; any other version gives 2 (logged).
int getIKEHashAlgorithmValue(std::string_view hash, int ikeVersion);
// IKE authentication method; unknown names give 0 (logged).
int getIKEAuthenticationValue(std::string_view authentication);
// Diffie-Hellman group number; unknown names give -1.
int getIKEDHGrouphmValue(std::string_view group);
// IKE encryption by name alone; unknown names give 7.
int getIKEEncryptionAlgorithmValue(std::string_view encryption);

// The two texts of one IKE proposal that the encryption code depends on.
struct IkeEncryptionInput {
  std::string_view encryption;
  std::string_view keylen;
};
// IKE encryption code of one proposal (null entry gives 0). AES gives the key
// length (16, 24, 32) when the proposal names one, else 7; with IKEv2 and Suite B
// both on, anything but AES gives 0.
int IKEEncryptionAlgorithmValue(const IkeEncryptionInput *entry, bool isIKEv2, bool isSuitB);

// ESP hash and encryption codes of the vendor data (unknown: 3 and 2).
int getIPSECHashAlgorithmValue(std::string_view hash);
int getIPSECEncryptionAlgorithmValue(std::string_view encryption);

// One transform set of an IPsec proposal.
struct EspTransformNames {
  std::string_view encryption;
  std::string_view hash;
};
// ORs into `transform` the g_sup_saInfo bits of every set; MD5 under FIPS is
// logged but still counted.
std::uint32_t getIpSecTransformValue(std::span<const EspTransformNames> sets, bool fipsFlag,
                                     std::uint32_t transform);

// Display text of an authentication type; null when there is none.
const char *getAuthenticationTypeStringForType(long type);

} // namespace kova::profile
