// The FIPS (common-criteria) and Suite B checks run on a freshly read profile.
#include <QVariantList>
#include <QVariantMap>

#include "profile/algorithms/algorithm_names.h"
#include "profile/model/kova_profile.h"
#include "profile/model/profile_parser.h"
#include "profile/model/profile_text.h"
#include "support/log/logger.h"

namespace kova::profile {

namespace {
constexpr std::int32_t kModule = kLogModuleProduct;
constexpr std::int32_t kLogWarning = 3;

// A missing key yields an invalid QVariant and so an empty string, which the algorithm lookups
// then receive as it is.
std::string text(const QVariantMap &m, const char *key) {
  return m.value(QString::fromLatin1(key)).toString().toStdString();
}
// An absent or non-numeric ike_version reads as 0, which matches neither 1 nor 2, so the version
// tests below pass over such a proposal.
long long version(const QVariantMap &m) {
  return profileTextInteger(m.value(QStringLiteral("ike_version")).toString());
}

// Phase-2 bits allowed under a phase-1 key strength (5 is triple DES's IKE code).
std::uint32_t allowedPhase2Mask(long long keyLength) {
  // The bits are those of the transformBit column in g_sup_saInfo. A key length outside these
  // cases allows nothing, so a single phase-2 bit is then already too much.
  switch (keyLength) {
  case 5:
    return 0x0009;
  case 16:
    return 0x2254;
  case 24:
    return 0x4484;
  case 7:
  case 32:
    return 0x8924;
  default:
    return 0;
  }
}
} // namespace

// Returns 0 on success and -1 on refusal, unlike applySuiteBconfig, which returns a bool. It picks
// one phase-1 proposal, gathers the phase-2 transforms at the same list index into a mask and
// compares that with what the phase-1 key length allows.
int KovaProfile::applyCCProfileRestriction(bool isIKEv2) const {
  QVLOG(kLogWarning, kModule, "applyCCProfileRestriction Called");
  const QVariantList ike = profile_.value(QStringLiteral("ike")).toList();
  if (ike.isEmpty())
    return -1;

  qsizetype chosen = -1;
  // Ends at the first proposal of a usable version: with isIKEv2 false and versions 2, 1, the
  // first is skipped and chosen becomes 1. The group test precedes the version test, so it also
  // covers skipped proposals.
  for (qsizetype i = 0; i < ike.size() && chosen < 0; ++i) {
    const QVariantMap e = ike[i].toMap();
    if (profile::getIKEDHGrouphmValue(text(e, "group")) == 1) {
      QVLOG(kLogError, kModule, "Invalid configuration, MODP768 group is not supported in FIPS mode");
      return -1;
    }
    if (isIKEv2 && version(e) == 2) {
      if (profile::getIKEv2HashAlgorithmValue(text(e, "hash")) == 1) {
        QVLOG(kLogError, kModule, "Invalid configuration MD5 is not supported in FIPS mode");
        return -1;
      }
      chosen = i;
    } else if (version(e) == 1) {
      if (profile::getIKEv1HashAlgorithmValue(text(e, "hash")) == 1) {
        QVLOG(kLogError, kModule, "Invalid configuration, MD5 is not supported in FIPS mode");
        return -1;
      }
      chosen = i;
    }
  }
  if (chosen < 0)
    chosen = ike.size() - 1;

  // The lists are parallel: ipsec[chosen] belongs to ike[chosen]. A shorter ipsec list throws
  // instead of returning -1, so callers have two kinds of failure to handle.
  const QVariantList ipsec = profile_.value(QStringLiteral("ipsec")).toList();
  if (chosen >= ipsec.size())
    throw ProfileReadError("no ipsec proposal beside the chosen ike proposal");

  std::uint32_t phase2 = 0;
  for (const QVariant &v : ipsec[chosen].toMap().value(QStringLiteral("transform_sets")).toList()) {
    const QVariantMap set = v.toMap();
    const std::uint16_t hash = espHashListCode(text(set, "hash"));
    if (hash == 1) {
      QVLOG(kLogError, kModule, "Invalid configuration, MD5 is not supported in FIPS mode");
      return -1;
    }
    const EspEncryptionCode enc = espEncryptionListCode(text(set, "encryption"));
    for (const auto &row : g_sup_saInfo) {
      if (row.espEncryption == enc.code && row.keyLength == enc.keyLength && row.espHash == hash) {
        phase2 |= row.transformBit;
        break;
      }
    }
    QVLOG(kLogWarning, kModule, "hash %u encryption %u keylen %d phase2 mask 0x%x", hash, enc.code,
          enc.keyLength, phase2);
  }

  const QVariantMap ikev = ike[chosen].toMap();
  QVLOG(kLogWarning, kModule, "ikevDict is %s", describeProfileValue(ikev).toUtf8().constData());
  QString keyLength = ikev.value(QStringLiteral("keylen")).toString();
  // Triple DES is selected by name, whatever its keylen says, so that the lookup reaches case 5.
  if (ikev.value(QStringLiteral("encryption")).toString().startsWith(QLatin1String("3DES")))
    keyLength = QStringLiteral("5");
  QVLOG(kLogWarning, kModule, "keyLength is %s", keyLength.toUtf8().constData());

  const std::uint32_t allowed = allowedPhase2Mask(profileTextInteger(keyLength));
  QVLOG(kLogWarning, kModule, "allowed mask 0x%x, complement 0x%x, outside 0x%x", allowed,
        ~allowed & 0xffffu, phase2 & ~allowed);
  // With keylen 16 the mask is 0x2254: a phase2 of 0x0014 leaves 0 and passes, while 0x0094 leaves
  // 0x0080 and is refused.
  if (phase2 & ~allowed) {
    QVLOG(kLogError, kModule,
          "[CC FCS_IPSEC_EXT.1.14 ERROR] Phase2 transform is having higher bit strength than phase1");
    return -1;
  }
  QVLOG(kLogWarning, kModule, "Success: Phase1 transform is having higher bit strength than phase2");
  return 0;
}

// The first IKEv1 proposal decides the result. A list without one passes, an empty or missing list
// fails.
bool KovaProfile::applySuiteBconfig() const {
  const QVariantList ike = profile_.value(QStringLiteral("ike")).toList();
  for (const QVariant &v : ike) {
    const QVariantMap e = v.toMap();
    if (version(e) != 1)
      continue;
    const int hash = profile::getIKEv1HashAlgorithmValue(text(e, "hash"));
    if (hash == 4 || hash == 5)
      return true;
    QVLOG(kLogError, kModule, "Invalid configuration not supported in suiteB mode");
    return false;
  }
  return !ike.isEmpty();
}

} // namespace kova::profile
