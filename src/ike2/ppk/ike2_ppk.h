// Post-quantum preshared keys (RFC 8784) for the IKE SA this client initiates: the USE_PPK and
// PPK_IDENTITY notifications, the re-derivation of SK_d, SK_pi and SK_pr, and the decision
// whether a connection may go on when the gateway does not announce PPK support.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ike/core/ike_constants.h"

struct ikeSettings;

constexpr uint16_t IKE2_N_USE_PPK = 16435;
constexpr uint16_t IKE2_N_PPK_IDENTITY = 16436;
constexpr uint16_t IKE2_N_NO_PPK_AUTH = 16437;
constexpr uint8_t IKE2_PPK_ID_OPAQUE = 1;
constexpr uint8_t IKE2_PPK_ID_FIXED = 2;

// Layout of the PPK_IDENTITY notification data. RFC 8784 puts the identity right after the PPK
// ID type; the gateways this client is made for expect one length octet in between, and their
// configured identity is matched against what follows the type octet.
enum class ike2PpkIdLayout { TypeThenId, TypeLengthThenId };
constexpr ike2PpkIdLayout kIke2PpkIdentityLayout = ike2PpkIdLayout::TypeLengthThenId;
// The PPK ID type octet sent (and the one taken when received): opaque (1) as the gateways
// expect; peers that take only the fixed type (2) can be served by setting it.
uint8_t IKE2_ppkIdentityType(void);
void IKE2_ppkSetIdentityType(uint8_t type);

constexpr uint32_t kIke2PpkHookBuffer = 256;  // room the host hooks write into
constexpr uint32_t kIke2PpkMaxIdentity = 255; // what one length octet can announce
constexpr uint32_t kIke2PpkMaxValue = 256;

// Shapes of the host hooks in the settings record.
using ike2PpkGetFn = void (*)(char *buf, uint32_t *len);
using ike2PpkUseFn = void (*)(uint32_t *mode);

// What the host configured for this connection. The value is wiped when the record goes.
struct ike2PpkConfig {
  bool configured = false;  // the use hook answered 1: a PPK is required
  std::vector<uint8_t> id;
  std::vector<uint8_t> value;
  ike2PpkConfig() = default;
  ike2PpkConfig(const ike2PpkConfig &) = delete;
  ike2PpkConfig &operator=(const ike2PpkConfig &) = delete;
  ~ike2PpkConfig();
  void clear();
};

// 0 when the identity can be carried in PPK_IDENTITY, ERR_IKE2_PPK_IDENTITY otherwise.
int32_t IKE2_ppkValidateIdentity(size_t len);

// Reads the host hooks when a connection is set up. No use hook, or an answer other than 1:
// not configured, 0. Answer 1: identity and value are read; an identity the notification
// cannot carry, or hook lengths beyond the hook buffer, give ERR_IKE2_PPK_IDENTITY.
int32_t IKE2_ppkLoad(const ikeSettings *set, ike2PpkConfig &out);

// Notify payload bodies (after the 4-octet generic payload header).
// USE_PPK: protocol 0, SPI size 0, no data.
std::vector<uint8_t> IKE2_ppkUseNotifyBody();
// PPK_IDENTITY for `id` in the layout above; ERR_IKE2_PPK_IDENTITY when it does not fit.
int32_t IKE2_ppkIdentityNotifyBody(const uint8_t *id, size_t len, std::vector<uint8_t> &body);
// Builds the notification data alone (type, [length,] identity).
int32_t IKE2_ppkIdentityData(const uint8_t *id, size_t len, std::vector<uint8_t> &data);

// Reads PPK_IDENTITY notification data. Returns 1 and fills idOut (zeroed first, 257 octets)
// and idLen for an opaque identity; 0 when the notification is ignored (another ID type, or a
// length octet announcing more than the data holds).
int32_t IKE2_ppkReadIdentity(const uint8_t *data, size_t len, uint8_t idOut[kIke2PpkMaxIdentity + 2],
                             uint16_t *idLen);

// After the gateway's IKE_SA_INIT response: whether the PPK is mixed in (`apply`), or
// ERR_IKE2_PPK_REQUIRED when the profile needs one and the gateway did not announce USE_PPK.
// Only an initiator without EAP applies it.
int32_t IKE2_ppkAfterInit(const ike2PpkConfig &cfg, bool peerUsePpk, bool initiator, bool eap,
                          bool *apply);

// SK_d, SK_pi and SK_pr (keyLen octets each, replaced in place) become prf+(PPK, SK_x) cut to
// keyLen. A successor SA of a rekey, or a PPK of length outside 1..256, keeps the keys (0).
// -8900 for a PRF that is neither HMAC nor XCBC.
int32_t GeneratePpkBasedKeys(uint16_t prfId, const uint8_t *ppk, size_t ppkLen, uint8_t *skd,
                             uint8_t *skpi, uint8_t *skpr, uint32_t keyLen, bool rekeyCase);
