// Which client certificates a user may connect with: the store's identities as certificate
// entries (listing, filtering and display values merged), expired ones dropped, the rest narrowed
// by the profile's "certificate_criteria" (clauses "field=pattern" joined by ";"). Also imports a
// PKCS #12 file into the store. No cache: every call reads the store afresh. Stateless and
// thread-safe; the list pages call it from a worker thread.
#pragma once

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace kova::profile {
class SettingsStore;
}

namespace kova::ui {

class CertificatesManager {
public:
  // Every usable entry, in store order, narrowed by `criteria` when it is not empty.
  static QVariantList filteredCertificates(const QString &criteria);
  // false when the entry's "CertificateInfoValidToDate" lies before now; true otherwise.
  static bool filterexpiredCert(const QVariantMap &entry);
  // The entries that satisfy every clause, in their order. A clause without "=" is skipped;
  // "friendlyName" stops the filtering; a pattern the regular-expression engine rejects keeps no
  // entry.
  static QVariantList filteredCertificatesForCriteria(const QString &criteria, const QVariantList &certificates);

  // Imports a PKCS #12 file. 0 on success; -25293 for a wrong passphrase or a file that does
  // not parse (nothing is added); another store status otherwise.
  static int importPKCS12File(const QString &path, const QString &passphrase);

  // The chosen certificate, remembered in the user defaults: "SigningIdentity" holds the
  // reference of the entry's identity, "connectedLocalCertificateInfo" the entry without its
  // "IdentityRef" and "certificateRef". An entry without an identity removes "SigningIdentity".
  static void setSelecetedCertificateData(const QVariantMap &entry, profile::SettingsStore &defaults);
  // The remembered entry, with "IdentityRef" and "certificateRef" of its identity found again
  // among `identities` (by the remembered reference, else by the entry's "certPublicKey"); the
  // entry alone when neither finds it; none when nothing is remembered.
  static std::optional<QVariantMap> getSelectedCertificateData(const profile::SettingsStore &defaults,
                                                               const QVariantList &identities);
  // As above, among the store's entries.
  static std::optional<QVariantMap> getSelectedCertificateData(const profile::SettingsStore &defaults);
  static void clearLocalStoredCertificateData(profile::SettingsStore &defaults);

  // The display record of a DER certificate (the configured one): "certificateRef",
  // "CertificateInfoSubjectCommonName", "serialNumber", "IssuerCNName" and
  // "CertificateInfoIssuedBy", with the validity keys of a list entry; empty when it does not parse.
  static QVariantMap displayRecordForCertificate(const QByteArray &der);
};

} // namespace kova::ui
