/*
 * Reads the host's preshared key through hooks, builds and parses the notifications about it, and
 * mixes it into the keys of the IKE SA. IKE2_ppkLoad fills a configuration record,
 * IKE2_ppkAfterInit weighs that record against what the peer announced, and GeneratePpkBasedKeys
 * then replaces the three keys in place. The identity type is the one setting shared by the whole
 * process; the rest arrives through parameters. Buffers that held the PPK or key material are
 * wiped before they are left.
 */
#include "ike2/ppk/ike2_ppk.h"

#include <cstring>

#include <openssl/crypto.h>

#include "ike/core/ike_bytes.h"
#include "ike/core/ike_types.h"
#include "ike2/ppk/ike2_prf.h"
#include "support/log/logger.h"

#define PLOG(...) QVLOG(kLogDebug, kLogModuleTunnel, __VA_ARGS__)

namespace {

// Used for both directions: it is the type octet sent and the only one accepted on receipt, so
// setting it affects every SA. Setting 0 brings back the opaque type.
uint8_t g_idType = IKE2_PPK_ID_OPAQUE;

using ike_bytes::wipe;

} // namespace

uint8_t IKE2_ppkIdentityType(void) { return g_idType; }
void IKE2_ppkSetIdentityType(uint8_t type) { g_idType = type ? type : IKE2_PPK_ID_OPAQUE; }

ike2PpkConfig::~ike2PpkConfig() { clear(); }

void ike2PpkConfig::clear() {
  configured = false;
  wipe(id);
  wipe(value);
}

int32_t IKE2_ppkValidateIdentity(size_t len) {
  if (len == 0 || len > kIke2PpkMaxIdentity)
    return ERR_IKE2_PPK_IDENTITY;
  return 0;
}

int32_t IKE2_ppkLoad(const ikeSettings *set, ike2PpkConfig &out) {
  out.clear();
  if (!set || !set->funcPtrUsePPK)
    return 0;
  // Starts at 1, so a hook that leaves the value alone makes the PPK mandatory.
  uint32_t mode = 1;
  reinterpret_cast<ike2PpkUseFn>(set->funcPtrUsePPK)(&mode);
  if (mode != 1) {
    PLOG(" OutUsePPKNotify: PPK is optional");
    return 0;
  }
  PLOG(" OutUsePPKNotify: PPK configured manadaotry");
  auto getId = reinterpret_cast<ike2PpkGetFn>(set->funcPtrGetPPKId);
  auto getVal = reinterpret_cast<ike2PpkGetFn>(set->funcPtrGetPPKVal);
  char buf[kIke2PpkHookBuffer + 1];
  uint32_t len = 0;
  std::memset(buf, 0, sizeof buf);
  if (getId)
    getId(buf, &len);
  // A missing identity hook leaves len at 0 and ends up here as well. The record was cleared at
  // the start, so it stays unconfigured.
  if (len > kIke2PpkHookBuffer || IKE2_ppkValidateIdentity(len) < 0) {
    PLOG(" PPK ID length %u cannot be sent (1 to %u)", len, kIke2PpkMaxIdentity);
    OPENSSL_cleanse(buf, sizeof buf);
    return ERR_IKE2_PPK_IDENTITY;
  }
  out.id.assign(buf, buf + len);
  std::memset(buf, 0, sizeof buf);
  len = 0;
  if (getVal)
    getVal(buf, &len);
  if (len > kIke2PpkHookBuffer) {
    OPENSSL_cleanse(buf, sizeof buf);
    // The identity is already stored at this point, so the record is emptied again rather than
    // left half filled.
    out.clear();
    return ERR_IKE2_PPK_IDENTITY;
  }
  out.value.assign(buf, buf + len);
  OPENSSL_cleanse(buf, sizeof buf);
  out.configured = true;
  return 0;
}

std::vector<uint8_t> IKE2_ppkUseNotifyBody() {
  return {0, 0, static_cast<uint8_t>(IKE2_N_USE_PPK >> 8), static_cast<uint8_t>(IKE2_N_USE_PPK & 0xFF)};
}

int32_t IKE2_ppkIdentityData(const uint8_t *id, size_t len, std::vector<uint8_t> &data) {
  data.clear();
  if (!id || IKE2_ppkValidateIdentity(len) < 0)
    return ERR_IKE2_PPK_IDENTITY;
  data.push_back(g_idType);
  // With the length octet, the identity "abc" gives the type, 3, and the three characters. The
  // length fits one octet because identities above 255 were refused above.
  if (kIke2PpkIdentityLayout == ike2PpkIdLayout::TypeLengthThenId)
    data.push_back(static_cast<uint8_t>(len));
  data.insert(data.end(), id, id + len);
  return 0;
}

int32_t IKE2_ppkIdentityNotifyBody(const uint8_t *id, size_t len, std::vector<uint8_t> &body) {
  std::vector<uint8_t> data;
  int32_t s = IKE2_ppkIdentityData(id, len, data);
  if (s < 0) {
    body.clear();
    PLOG(" failed status=%d", s);
    return s;
  }
  body = {0, 0, static_cast<uint8_t>(IKE2_N_PPK_IDENTITY >> 8), static_cast<uint8_t>(IKE2_N_PPK_IDENTITY & 0xFF)};
  body.insert(body.end(), data.begin(), data.end());
  PLOG(" sending ppk-id=xxxx");
  PLOG(" ppk_id len=%zu", len);
  PLOG(" PPK_ID inserted");
  return 0;
}

int32_t IKE2_ppkReadIdentity(const uint8_t *data, size_t len, uint8_t idOut[kIke2PpkMaxIdentity + 2],
                             uint16_t *idLen) {
  if (!data || !idOut || !idLen || len < 1)
    return 0;
  if (data[0] != g_idType) {
    PLOG("Ignoring received ppk - id type=%u only PPK_ID_TYPE_OPAQUE(%u) supported", data[0], g_idType);
    return 0;
  }
  size_t n;
  const uint8_t *p;
  if (kIke2PpkIdentityLayout == ike2PpkIdLayout::TypeLengthThenId) {
    // The test for two octets comes first, since len - 2 would wrap for a single octet. Data of 5
    // octets can hold an identity of up to 3; octets after the announced length are ignored.
    if (len < 2 || data[1] > len - 2) {
      PLOG("Ignoring received ppk - id whose length %u exceeds the notification",
           len < 2 ? 0u : static_cast<unsigned>(data[1]));
      return 0;
    }
    n = data[1];
    p = data + 2;
  } else {
    n = len - 1;
    p = data + 1;
    if (n > kIke2PpkMaxIdentity)
      return 0;
  }
  // The output is touched only once the notification is accepted, so an ignored one leaves an
  // earlier identity in place. The longest identity has 255 octets, which leaves at least two zero
  // octets behind it.
  std::memset(idOut, 0, kIke2PpkMaxIdentity + 2);
  std::memcpy(idOut, p, n);
  *idLen = static_cast<uint16_t>(n);
  return 1;
}

int32_t IKE2_ppkAfterInit(const ike2PpkConfig &cfg, bool peerUsePpk, bool initiator, bool eap, bool *apply) {
  if (apply)
    *apply = false;
  if (peerUsePpk) {
    PLOG("USE_PPK notification received from peer");
    PLOG(" Both peer are claiming to support PPK");
    // With EAP, as a responder or without a configured PPK the connection goes on with unchanged
    // keys, and the result is still 0.
    if (apply)
      *apply = cfg.configured && initiator && !eap;
    return 0;
  }
  // Here the peer has not announced PPK support, so a configured PPK ends the connection instead
  // of silently going on without it.
  if (cfg.configured) {
    PLOG(" PPK is configured at client but peer did not support PPK");
    return ERR_IKE2_PPK_REQUIRED;
  }
  PLOG(" PPK is Not mandatory, Continuing connection");
  return 0;
}

int32_t GeneratePpkBasedKeys(uint16_t prfId, const uint8_t *ppk, size_t ppkLen, uint8_t *skd, uint8_t *skpi,
                             uint8_t *skpr, uint32_t keyLen, bool rekeyCase) {
  if (rekeyCase) {
    PLOG(" rekey case");
    return 0;
  }
  // The PRF is checked before the PPK, so an unknown PRF is an error even when there is no usable
  // PPK.
  if (!IKE2_prfLen(prfId))
    return ERR_IKE_BAD_ARG;
  if (!ppk || ppkLen < 1 || ppkLen > kIke2PpkMaxValue) {
    PLOG(" PPK VAL length is not greater than zero, PPKIDLen=%zu", ppkLen);
    PLOG("Exiting");
    return 0;
  }
  if (!skd || !skpi || !skpr || keyLen == 0)
    return ERR_IKE_BAD_ARG;
  PLOG(" ppk_len=%zu", ppkLen);
  uint8_t *keys[] = {skd, skpi, skpr};
  std::vector<uint8_t> seed, out;
  // Each key is the seed for its own replacement, with the PPK as the PRF key, so the three
  // results do not depend on each other. The seed is a copy because the key itself is overwritten.
  for (uint8_t *k : keys) {
    seed.assign(k, k + keyLen);
    int32_t s = IKE2_prfPlus(prfId, ppk, ppkLen, seed, keyLen, out);
    OPENSSL_cleanse(seed.data(), seed.size());
    if (s < 0) {
      PLOG("update failed");
      return s;
    }
    // prf+ returns whole blocks: for 20 octets from a 16-octet PRF it gives 32. Only keyLen octets
    // are copied, and the wipe after it covers the surplus too.
    std::memcpy(k, out.data(), keyLen);
    OPENSSL_cleanse(out.data(), out.size());
  }
  PLOG(prfId == IKE2_PRF_AES128_XCBC ? "new keys are dereived with PPK" : "new keys are dereived using PPK");
  return 0;
}
