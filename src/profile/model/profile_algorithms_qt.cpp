// The profile's view of the shared name tables: QString in, engine code out.
#include <string>
#include <vector>

#include "profile/algorithms/algorithm_names.h"
#include "profile/model/kova_profile.h"

namespace kova::profile {

namespace {
// Encodes the text as UTF-8 and returns it by value. Passed straight into a call, the temporary
// lives until that call has returned.
std::string s(const QString &t) { return t.toStdString(); }
} // namespace

// The profile:: qualifier picks the shared free function; the bare name would find this member
// first. The other forwarders rely on the same thing.
int KovaProfile::getIKEv1HashAlgorithmValue(const QString &h) { return profile::getIKEv1HashAlgorithmValue(s(h)); }
int KovaProfile::getIKEv2HashAlgorithmValue(const QString &h) { return profile::getIKEv2HashAlgorithmValue(s(h)); }
int KovaProfile::getIKEHashAlgorithmValue(const QString &h, int v) {
  return profile::getIKEHashAlgorithmValue(s(h), v);
}
int KovaProfile::getIKEAuthenticationValue(const QString &a) { return profile::getIKEAuthenticationValue(s(a)); }
int KovaProfile::getIKEDHGrouphmValue(const QString &g) { return profile::getIKEDHGrouphmValue(s(g)); }

int KovaProfile::IKEEncryptionAlgorithmValue(const QVariantMap *entry, bool isIKEv2, bool isSuitB) {
  // A null entry gives 0 and never reaches the shared function.
  if (!entry)
    return 0;
  // Both texts are named locals, not temporaries, so they outlive the call that reads them through
  // `in`. A key missing from the map gives an empty text.
  const std::string enc = s(entry->value(QStringLiteral("encryption")).toString());
  const std::string keylen = s(entry->value(QStringLiteral("keylen")).toString());
  const IkeEncryptionInput in{enc, keylen};
  return profile::IKEEncryptionAlgorithmValue(&in, isIKEv2, isSuitB);
}

int KovaProfile::getIKEEncryptionAlgorithmValue(const QString &e) {
  return profile::getIKEEncryptionAlgorithmValue(s(e));
}
int KovaProfile::getIPSECHashAlgorithmValue(const QString &h) { return profile::getIPSECHashAlgorithmValue(s(h)); }
int KovaProfile::getIPSECEncryptionAlgorithmValue(const QString &e) {
  return profile::getIPSECEncryptionAlgorithmValue(s(e));
}

std::uint32_t KovaProfile::getIpSecTransformValue(const QVariantList &transformSets, bool fipsFlag,
                                                  std::uint32_t transForm) {
  // Keep the texts alive while the views point at them.
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(transformSets.size()) * 2);
  // A set adds two texts even when a key is missing, so encryption stays at even indexes and hash
  // at odd ones.
  for (const QVariant &v : transformSets) {
    const QVariantMap m = v.toMap();
    texts.push_back(s(m.value(QStringLiteral("encryption")).toString()));
    texts.push_back(s(m.value(QStringLiteral("hash")).toString()));
  }
  std::vector<EspTransformNames> sets;
  // With three sets the six texts pair as 0-1, 2-3 and 4-5. Writing i + 1 < size() avoids size() -
  // 1, which would wrap on an empty list.
  for (std::size_t i = 0; i + 1 < texts.size(); i += 2)
    sets.push_back({texts[i], texts[i + 1]});
  return profile::getIpSecTransformValue(sets, fipsFlag, transForm);
}

QString KovaProfile::getAuthenticationTypeStringForType(long type) {
  // A null result becomes a null QString.
  const char *t = profile::getAuthenticationTypeStringForType(type);
  return t ? QString::fromLatin1(t) : QString();
}

} // namespace kova::profile
