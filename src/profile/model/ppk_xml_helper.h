// Files an administrator drops into the application-support folder:
// "RefreshProfile.xml" (a profile to apply) and "PPK.xml" (a post-quantum
// preshared key). Each is consumed once.
#pragma once

#include <QByteArray>
#include <QString>

namespace kova::profile {

class ProfileRefreshXMLHelper {
public:
  // The file's bytes (empty when there is none or it cannot be read); deleted after a
  // successful read.
  QByteArray initializeProfileRefreshXML();
  void deleteProfileRefreshXML();
  static QString path();
};

class PPKXmlHelper {
public:
  // Imports "PPK.xml": keeps PPK_ID (user defaults) and PPK_VAL (keychain) when both
  // are non-empty, then deletes the file. A malformed file is left for the next try.
  void initializePPKXml();
  // "PPK_VAL" from the keychain, any other name from the user defaults; "" when missing.
  static QString getPPKValueFromDefaultsWithPpkKey(const QString &key);
  static void clearPPKValues();
  static QString path();

  const QString &ppkId() const { return ppkId_; }
  const QString &ppkValue() const { return ppkValue_; }

  // The reading step alone (no file, nothing kept): true when the document parsed.
  bool parse(const QByteArray &xml);

private:
  QString ppkId_;
  QString ppkValue_;
  QString elementName_;
};

} // namespace kova::profile
