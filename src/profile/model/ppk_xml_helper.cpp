/*
 * Takes in two XML files from the application-support folder and removes them once consumed. The
 * refresh file is handed to the caller as raw bytes, without parsing. The key file is parsed into
 * member strings, which the import then splits between the user defaults and the secret store.
 * Static methods read those values back or clear them under the same names, so they need no
 * instance.
 */
#include "profile/model/ppk_xml_helper.h"

#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

#include "profile/model/profile_services.h"
#include "support/log/logger.h"

namespace kova::profile {

namespace {
constexpr std::int32_t kModule = kLogModuleProduct;
constexpr std::int32_t kLogWarning = 3;
// Dropped files are small; anything larger is not one of ours.
constexpr qint64 kMaxDroppedFile = 16 * 1024 * 1024;
} // namespace

// ---- RefreshProfile.xml ----

QString ProfileRefreshXMLHelper::path() { return appSupportDirectory() + QStringLiteral("/RefreshProfile.xml"); }

// The bytes are read in full before the file is deleted, so afterwards the caller may hold the
// only copy. An empty file is also deleted and looks to the caller like a missing one.
QByteArray ProfileRefreshXMLHelper::initializeProfileRefreshXML() {
  const QString p = path();
  QFileInfo info(p);
  if (!info.exists()) {
    QVLOG(kLogError, kModule, "RefreshProfile.xml not found");
    return {};
  }
  QFile f(p);
  QByteArray text;
  if (!info.isFile() || info.size() > kMaxDroppedFile || !f.open(QIODevice::ReadOnly)) {
    // Repeats the tests in the order of the condition above, so the file's own error text is
    // chosen only when opening was what failed.
    const QString why = !info.isFile() ? QStringLiteral("not a regular file")
                        : info.size() > kMaxDroppedFile ? QStringLiteral("file too large")
                                                         : f.errorString();
    QVLOG(kLogError, kModule, "Error in getting xml content:  %s", why.toUtf8().constData());
    return {};
  }
  text = f.readAll();
  f.close();
  deleteProfileRefreshXML();
  return text;
}

void ProfileRefreshXMLHelper::deleteProfileRefreshXML() {
  const QString p = path();
  // exists() follows links and is false for one whose target is gone; the isSymLink test lets such
  // a link be removed as well.
  if (!QFileInfo::exists(p) && !QFileInfo(p).isSymLink()) {
    QVLOG(kLogError, kModule, "RefreshProfile.xml not found");
    return;
  }
  QFile f(p);
  if (f.remove())
    QVLOG(kLogWarning, kModule, "RefreshProfile.xml deleted");
  else
    QVLOG(kLogError, kModule, "Error in deleting RefreshProfile.xml:  %s", f.errorString().toUtf8().constData());
}

// ---- PPK.xml ----

QString PPKXmlHelper::path() { return appSupportDirectory() + QStringLiteral("/PPK.xml"); }

// Remembers the name of the latest start tag and adds text to the matching field. The fields are
// cleared first, so one object can parse repeatedly. After a failure they may hold what was read
// before the error, so the result must be checked first.
bool PPKXmlHelper::parse(const QByteArray &xml) {
  ppkId_.clear();
  ppkValue_.clear();
  elementName_.clear();
  QXmlStreamReader reader(xml);
  while (!reader.atEnd()) {
    const auto token = reader.readNext();
    if (token == QXmlStreamReader::StartElement) {
      elementName_ = reader.name().toString();
      // Each PPK_PROFILE starts afresh, so with several in one document the last one counts and
      // values from different profiles do not mix.
      if (elementName_ == QLatin1String("PPK_PROFILE")) {
        ppkId_.clear();
        ppkValue_.clear();
      }
    } else if (token == QXmlStreamReader::Characters) {
      // End tags do not reset the element: text after </PPK_ID> still counts as identity.
      const QString piece = reader.text().toString().trimmed();
      if (piece.isEmpty())
        continue;
      // Text can arrive in several pieces, for example around an XML comment, hence the appending.
      // Each piece was trimmed on its own: "ab" and " cd" join to "abcd".
      if (elementName_ == QLatin1String("PPK_ID"))
        ppkId_ += piece;
      else if (elementName_ == QLatin1String("PPK_VAL"))
        ppkValue_ += piece;
    }
  }
  return !reader.hasError();
}

void PPKXmlHelper::initializePPKXml() {
  const QString p = path();
  QFileInfo info(p);
  if (!info.exists())
    return;
  QFile f(p);
  if (!info.isFile() || info.size() > kMaxDroppedFile || !f.open(QIODevice::ReadOnly)) {
    QVLOG(kLogError, kModule, "PPK.xml cannot be read");
    return;
  }
  const QByteArray xml = f.readAll();
  f.close();
  if (!parse(xml)) {
    QVLOG(kLogError, kModule, "PPK.xml is not a readable document; left in place");
    return;
  }
  // Half a pair is of no use, so nothing is stored unless both are present; the file is removed
  // either way.
  if (!ppkId_.isEmpty() && !ppkValue_.isEmpty()) {
    const auto &services = profileServices();
    if (services.userDefaults) {
      services.userDefaults->setValue(QStringLiteral("PPK_ID"), ppkId_);
      services.userDefaults->sync();
    }
    // This text is logged only when there is no secret store: save() is then skipped and cannot
    // supply an error of its own.
    QString err = QStringLiteral("no keychain");
    if (!services.secrets || !services.secrets->save(QString::fromLatin1(kPpkService),
                                                     QString::fromLatin1(kPpkAccount), ppkValue_, &err))
      QVLOG(kLogError, kModule, "Failed to save PPK_VAL in the Keychain Error - %s", err.toUtf8().constData());
  }
  QFile::remove(p);
}

QString PPKXmlHelper::getPPKValueFromDefaultsWithPpkKey(const QString &key) {
  const auto &services = profileServices();
  if (key == QLatin1String("PPK_VAL")) {
    if (!services.secrets)
      return QString(QLatin1String(""));
    const auto r = services.secrets->read(QString::fromLatin1(kPpkService), QString::fromLatin1(kPpkAccount));
    // Any status other than Found becomes an empty string, so callers cannot tell a missing value
    // from a failed read.
    return r.status == SecretStore::ReadStatus::Found ? r.value : QString(QLatin1String(""));
  }
  if (!services.userDefaults)
    return QString(QLatin1String(""));
  const QVariant v = services.userDefaults->value(key);
  // Only true strings are returned; a number stored under the key counts as missing and is not
  // converted.
  return v.typeId() == QMetaType::QString ? v.toString() : QString(QLatin1String(""));
}

// The two stores are cleared independently, so the absence of one does not keep the other from
// being emptied.
void PPKXmlHelper::clearPPKValues() {
  const auto &services = profileServices();
  if (services.userDefaults) {
    services.userDefaults->remove(QStringLiteral("PPK_ID"));
    services.userDefaults->sync();
  }
  if (services.secrets) {
    QString err;
    if (!services.secrets->remove(QString::fromLatin1(kPpkService), QString::fromLatin1(kPpkAccount), &err))
      QVLOG(kLogError, kModule, "Failed to delete PPK_VAL from the Keychain Error - %s", err.toUtf8().constData());
  }
}

} // namespace kova::profile
