/*
 * Turns the store's certificates into string-keyed maps for the pages, filters them, imports new
 * ones and remembers the chosen one in the settings. filteredCertificates runs the listing: each
 * certificate goes through entryFor, then the expiry check, then the criteria clauses if there are
 * any. The choice is stored in two halves, the identity label under one key and the rest of the
 * entry, without its references, under another; getSelectedCertificateData joins them again by
 * looking the identity up in a current listing.
 */
#include "ui/certificates/certificates_manager.h"

#include "profile/model/profile_services.h"

#include "support/certificates/certificate_utils.h"
#include "support/keychain/keychain_identities.h"
#include "support/log/logger.h"
#include "support/common/page_input_keys.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QTimeZone>

namespace kova::ui {

namespace {

QString text(const std::string &s) { return QString::fromStdString(s); }
QByteArray bytes(const CertBytes &b) {
  return QByteArray(reinterpret_cast<const char *>(b.data()), static_cast<qsizetype>(b.size()));
}

QStringList splitNames(const std::string &joined) {
  // The subject's common names; several are joined by one blank in the display record only.
  if (joined.empty()) {
    return {};
  }
  return {text(joined)};
}

void insertDisplayInfo(QVariantMap &entry, const CertificateInfo &info) {
  entry.insert(QStringLiteral("CertificateInfoIsValid"), info.CertificateInfoIsValid);
  entry.insert(QStringLiteral("CertificateInfoSubjectCommonName"), text(info.CertificateInfoSubjectCommonName));
  entry.insert(QStringLiteral("CertificateInfoIssuedBy"), text(info.CertificateInfoIssuedBy));
  // Zero means no end date: the key is left out, so the expiry check keeps the entry. A value of
  // 86400, for example, gives 2 January 2001 00:00 UTC.
  if (info.CertificateInfoValidToDate != 0) {
    // Seconds since 1 January 2001 UTC.
    static const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc());
    entry.insert(QStringLiteral("CertificateInfoValidToDate"), reference.addSecs(info.CertificateInfoValidToDate));
  }
}

QVariantMap entryFor(const CertificateListEntry &listed) {
  QVariantMap entry;
  entry.insert(QLatin1String(kova::pageinput::keyCertificateRef), bytes(listed.certificateRef));
  entry.insert(QStringLiteral("IdentityRef"), text(listed.identityLabel));
  entry.insert(QStringLiteral("serialNumber"), text(listed.serialNumber));
  entry.insert(QStringLiteral("IssuerCNName"), text(listed.IssuerCNName));
  entry.insert(QStringLiteral("CertificateInfoIssuedBy"), text(listed.CertificateInfoIssuedBy));

  const CertificateFilteringCriteria f = CertificateUtils::dictionaryForCertificatesFilteringCriteria(&listed.certificateRef);
  const QStringList names = splitNames(f.commonName);
  // Without a name the value is an empty string and not an empty list. fieldMatches tests the
  // string, so a pattern such as ".*" accepts it, while an empty list matches nothing.
  entry.insert(QStringLiteral("commonName"), names.isEmpty() ? QVariant(QString()) : QVariant(names));
  QStringList units;
  for (const std::string &u : f.organizationalUnitName) {
    units << text(u);
  }
  entry.insert(QStringLiteral("organizationalUnitName"), units);
  entry.insert(QStringLiteral("organizationName"), text(f.organizationName));
  entry.insert(QStringLiteral("emailAddress"), text(f.SANEmailAddress.empty() ? f.emailAddress : f.SANEmailAddress));
  entry.insert(QStringLiteral("certificateIssuer"), text(f.certificateIssuer));
  entry.insert(QStringLiteral("subjectAltName"), text(f.subjectAltName));
  entry.insert(QStringLiteral("userPrincipalName"), text(f.userPrincipalName));
  entry.insert(QStringLiteral("SANEmailAddress"), text(f.SANEmailAddress));
  entry.insert(QStringLiteral("certPublicKey"), bytes(f.certPublicKey));
  entry.insert(QStringLiteral("subjectSummary"), text(f.subjectSummary));

  // On failure the entry is still returned. It then has no validity flag, which reads as not
  // trusted, and no end date, so it is not dropped as expired.
  if (const std::optional<CertificateInfo> info = CertificateUtils::getCertificationInfo(&listed.certificateRef)) {
    insertDisplayInfo(entry, *info);
  } else {
    QVLOG(kLogError, kLogModuleProduct, "Failed to get certificate info. Certificate - %s", listed.identityLabel.c_str());
  }
  return entry;
}

// A list matches when one of its strings does. A missing field or a value of another type, such as
// the bytes of certPublicKey, never matches.
bool fieldMatches(const QVariant &value, const QRegularExpression &re) {
  auto one = [&re](const QString &s) { return re.match(s).hasMatch(); };
  if (value.typeId() == QMetaType::QStringList) {
    for (const QString &s : value.toStringList()) {
      if (one(s)) {
        return true;
      }
    }
    return false;
  }
  if (value.typeId() == QMetaType::QString) {
    return one(value.toString());
  }
  return false;
}

} // namespace

bool CertificatesManager::filterexpiredCert(const QVariantMap &entry) {
  const QVariant end = entry.value(QStringLiteral("CertificateInfoValidToDate"));
  if (!end.isValid()) {
    return true;
  }
  return !(end.toDateTime() < QDateTime::currentDateTimeUtc());
}

// The clauses narrow the list one after another, so an entry must pass each one applied:
// "organizationName=Example;commonName=Jane" first keeps the entries of Example and then those
// among them named Jane. A clause without "=" is skipped, which also covers the empty one after a
// closing ";".
QVariantList CertificatesManager::filteredCertificatesForCriteria(const QString &criteria,
                                                                  const QVariantList &certificates) {
  QVariantList current = certificates;
  for (const QString &clause : criteria.split(QLatin1Char(';'))) {
    const QStringList parts = clause.split(QLatin1Char('='));
    if (parts.size() < 2) {
      continue;
    }
    const QString &field = parts.at(0);
    if (field == QLatin1String("friendlyName")) {
      QVLOG(kLogDebug, kLogModuleProduct, "No friendlyName in MAC OS");
      // Ends the whole loop: clauses after this one are not applied, those before it keep their
      // effect.
      break;
    }
    QString pattern = parts.at(1);
    // Parentheses are taken literally, so "Example (Test)" finds that very text; other pattern
    // characters keep their regular expression meaning.
    pattern.replace(QLatin1String("("), QLatin1String("\\(")).replace(QLatin1String(")"), QLatin1String("\\)"));
    const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral(".*(") + pattern +
                                                                    QStringLiteral(").*")),
                                QRegularExpression::DotMatchesEverythingOption);
    QVariantList kept;
    // A pattern that does not compile, such as "[", leaves `kept` empty, so the result is no
    // certificates rather than an unfiltered list.
    if (re.isValid()) {
      for (const QVariant &entry : current) {
        if (fieldMatches(entry.toMap().value(field), re)) {
          kept.push_back(entry);
        }
      }
    }
    current = kept;
  }
  return current;
}

QVariantList CertificatesManager::filteredCertificates(const QString &criteria) {
  QVariantList result;
  for (const CertificateListEntry &listed : CertificateUtils::getAllCertificates()) {
    QVariantMap entry = entryFor(listed);
    if (filterexpiredCert(entry)) {
      result.push_back(entry);
    }
  }
  if (!criteria.isEmpty()) {
    result = filteredCertificatesForCriteria(criteria, result);
  }
  return result;
}

int CertificatesManager::importPKCS12File(const QString &path, const QString &passphrase) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    // An unreadable file gets the same status as a wrong passphrase, so a caller cannot tell the
    // two apart.
    return -25293;
  }
  const QByteArray data = file.read(1 << 20); // a PKCS #12 file is a few kilobytes
  const std::vector<uint8_t> p12(data.begin(), data.end());
  return kova::keychain::importPKCS12(p12, passphrase.toStdString());
}

namespace {
// The first two name settings; the others are keys inside an entry and must stay equal to those
// entryFor writes.
const QString kSigningIdentity = QStringLiteral("SigningIdentity");
const QString kConnectedCertificateInfo = QStringLiteral("connectedLocalCertificateInfo");
const QString kIdentityRef = QStringLiteral("IdentityRef");
const QString kCertificateRef = QLatin1String(kova::pageinput::keyCertificateRef);
const QString kPublicKey = QStringLiteral("certPublicKey");
} // namespace

void CertificatesManager::setSelecetedCertificateData(const QVariantMap &entry, profile::SettingsStore &defaults) {
  if (entry.isEmpty()) {
    return;
  }
  const QString identity = entry.value(kIdentityRef).toString();
  if (identity.isEmpty()) {
    // A label left from an earlier choice would otherwise be joined to the new record.
    defaults.remove(kSigningIdentity);
  } else {
    defaults.setValue(kSigningIdentity, identity.toUtf8());
  }
  QVariantMap stored = entry;
  // Both references are looked up again on reading. certPublicKey stays in the record because that
  // lookup falls back on it.
  stored.remove(kIdentityRef);
  stored.remove(kCertificateRef);
  defaults.setValue(kConnectedCertificateInfo, stored);
  defaults.sync();
}

std::optional<QVariantMap> CertificatesManager::getSelectedCertificateData(const profile::SettingsStore &defaults,
                                                                           const QVariantList &identities) {
  const QVariant stored = defaults.value(kConnectedCertificateInfo);
  if (!stored.isValid() || stored.typeId() != QMetaType::QVariantMap) {
    return std::nullopt;
  }
  QVariantMap entry = stored.toMap();
  const QVariant reference = defaults.value(kSigningIdentity);
  if (!reference.isValid()) {
    return entry;
  }
  const QString identity = QString::fromUtf8(reference.toByteArray());
  const QByteArray publicKey = entry.value(kPublicKey).toByteArray();
  std::optional<QVariantMap> found;
  for (const QVariant &item : identities) {
    const QVariantMap candidate = item.toMap();
    if (!identity.isEmpty() && candidate.value(kIdentityRef).toString() == identity) {
      found = candidate;
      break;
    }
  }
  // The identity was removed and imported again: the same public key finds it.
  for (const QVariant &item : identities) {
    // Two empty keys would compare equal, so an empty one ends the search. A match found above or
    // in the previous round ends it too, which makes the first match win.
    if (found || publicKey.isEmpty()) {
      break;
    }
    const QVariantMap candidate = item.toMap();
    if (candidate.value(kPublicKey).toByteArray() == publicKey) {
      found = candidate;
    }
  }
  // The references come from the listing, while names and dates stay as they were when stored.
  // With no match the record is returned without references.
  if (found) {
    entry.insert(kIdentityRef, found->value(kIdentityRef));
    entry.insert(kCertificateRef, found->value(kCertificateRef));
  }
  return entry;
}

std::optional<QVariantMap> CertificatesManager::getSelectedCertificateData(const profile::SettingsStore &defaults) {
  // Checked first because the call below lists and parses the whole store. That listing leaves out
  // expired certificates, so a chosen one that has since expired comes back without references
  // unless another entry matches.
  if (!defaults.value(kConnectedCertificateInfo).isValid()) {
    return std::nullopt;
  }
  return getSelectedCertificateData(defaults, filteredCertificates(QString()));
}

void CertificatesManager::clearLocalStoredCertificateData(profile::SettingsStore &defaults) {
  defaults.remove(kConnectedCertificateInfo);
  defaults.remove(kSigningIdentity);
  defaults.sync();
}

// Works from the bytes alone, so the record has no IdentityRef and fewer keys than an entry from
// entryFor. Empty input, or bytes whose certificate info cannot be read, gives an empty map.
QVariantMap CertificatesManager::displayRecordForCertificate(const QByteArray &der) {
  if (der.isEmpty())
    return {};
  const CertBytes cert(der.begin(), der.end());
  const std::optional<CertificateInfo> info = CertificateUtils::getCertificationInfo(&cert);
  if (!info)
    return {};
  QVariantMap record;
  record.insert(QLatin1String(kova::pageinput::keyCertificateRef), der);
  insertDisplayInfo(record, *info);
  const CertificateUniqueValues unique = CertificateUtils::fetchUniqueValuesforCert(cert);
  record.insert(QStringLiteral("serialNumber"), text(unique.serialNumber));
  record.insert(QStringLiteral("IssuerCNName"), text(unique.CertificateInfoIssuedBy));
  return record;
}

} // namespace kova::ui
