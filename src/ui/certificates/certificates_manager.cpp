#include "ui/certificates/certificates_manager.h"

#include "support/certificates/certificate_utils.h"
#include "support/keychain/keychain_identities.h"
#include "support/log/logger.h"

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

QVariantMap entryFor(const CertificateListEntry &listed) {
  QVariantMap entry;
  entry.insert(QStringLiteral("certificateRef"), bytes(listed.certificateRef));
  entry.insert(QStringLiteral("IdentityRef"), text(listed.identityLabel));
  entry.insert(QStringLiteral("serialNumber"), text(listed.serialNumber));
  entry.insert(QStringLiteral("IssuerCNName"), text(listed.IssuerCNName));
  entry.insert(QStringLiteral("CertificateInfoIssuedBy"), text(listed.CertificateInfoIssuedBy));

  const CertificateFilteringCriteria f = CertificateUtils::dictionaryForCertificatesFilteringCriteria(&listed.certificateRef);
  const QStringList names = splitNames(f.commonName);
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

  if (const std::optional<CertificateInfo> info = CertificateUtils::getCertificationInfo(&listed.certificateRef)) {
    entry.insert(QStringLiteral("CertificateInfoIsValid"), info->CertificateInfoIsValid);
    entry.insert(QStringLiteral("CertificateInfoSubjectCommonName"), text(info->CertificateInfoSubjectCommonName));
    entry.insert(QStringLiteral("CertificateInfoIssuedBy"), text(info->CertificateInfoIssuedBy));
    if (info->CertificateInfoValidToDate != 0) {
      // Seconds since 1 January 2001 UTC.
      static const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc());
      entry.insert(QStringLiteral("CertificateInfoValidToDate"), reference.addSecs(info->CertificateInfoValidToDate));
    }
  } else {
    QVLOG(kLogError, kLogModuleProduct, "Failed to get certificate info. Certificate - %s", listed.identityLabel.c_str());
  }
  return entry;
}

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
      break;
    }
    QString pattern = parts.at(1);
    pattern.replace(QLatin1String("("), QLatin1String("\\(")).replace(QLatin1String(")"), QLatin1String("\\)"));
    const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral(".*(") + pattern +
                                                                    QStringLiteral(").*")),
                                QRegularExpression::DotMatchesEverythingOption);
    QVariantList kept;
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
    return -25293;
  }
  const QByteArray data = file.read(1 << 20); // a PKCS #12 file is a few kilobytes
  const std::vector<uint8_t> p12(data.begin(), data.end());
  return kova::keychain::importPKCS12(p12, passphrase.toStdString());
}

} // namespace kova::ui
