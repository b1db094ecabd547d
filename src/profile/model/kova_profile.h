// The connection profile: gateways, authentication profiles, the attribute
// dictionary read from the gateway's profile XML, the selected gateway and
// authentication profile, the user's credentials and the post-quantum key.
//
// Build from XML with fromConfigData()/fromConfigXML() (outcome in isInititalized()
// and error()), from the store's dictionary with fromAttributes() (throws
// KovaProfileException when it lacks gateways or authentication profiles).
// Rebuilding in place (updateKovaProfileWithConfigXML...) is all or nothing: a
// document that fails leaves every field as it was, sets error() and answers false.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <cstdint>
#include <mutex>
#include <optional>

#include "profile/model/gateway_records.h"
#include "profile/model/profile_error.h"

namespace kova::profile {

// Text form of a stored value for log lines; secret keys show as "****".
QString describeProfileValue(const QVariant &value);

class KovaProfile {
public:
  KovaProfile(); // empty, not initialised
  KovaProfile(QList<Controller> controllers, QList<AuthProfile> authProfiles,
              const QVariantMap &profileAttributes);
  // Copies leave out the post-quantum key (the copy reads it again with parsePPKXml()).
  KovaProfile(const KovaProfile &other);
  KovaProfile &operator=(const KovaProfile &other);
  // Moving hands over everything, the post-quantum key included.
  KovaProfile(KovaProfile &&other) noexcept;
  KovaProfile &operator=(KovaProfile &&other) noexcept;

  // --- Builders ---
  static KovaProfile fromConfigData(const QByteArray &xml); // initWithConfigData:
  static KovaProfile fromConfigXML(const QString &xml);     // initWithConfigXML:
  // True when the document was taken; false leaves the profile untouched (error() says why).
  bool updateKovaProfileWithConfigXMLData(const QByteArray &xml);
  bool updateKovaProfileWithConfigXML(const QString &xml);
  static KovaProfile fromAttributes(const QVariantMap &stored);       // throws KovaProfileException
  static KovaProfile fromLegacyAttributes(const QVariantMap &legacy); // throws KovaProfileException

  // --- State ---
  bool isInititalized() const { return initialized_; }
  const ProfileError &error() const { return error_; }
  const QVariantMap &profile() const { return profile_; }
  const QList<Controller> &controllers() const { return controllers_; }
  const QList<AuthProfile> &authProfiles() const { return authProfiles_; }
  QList<Controller> &controllers() { return controllers_; }
  QList<AuthProfile> &authProfiles() { return authProfiles_; }

  std::optional<Controller> defaultController() const;
  void setDefaultController(std::optional<Controller> c);
  std::optional<AuthProfile> defaultAuthProfile() const;
  void setDefaultAuthProfile(std::optional<AuthProfile> a);
  QString userName() const;
  void setUserName(const QString &name);
  QString password() const;
  void setPassword(const QString &password);
  QString ppkId() const { return ppkId_; }
  QString ppkValue() const { return ppkValue_; }

  // --- Attribute readers (absent/empty while not initialised) ---
  QString name() const;
  QVariantMap loginAttributes() const;
  QVariantList ikeAttributes() const;
  QVariantList ipsecAttributes() const;
  QVariantList splitTunnels() const;
  QVariantList dstBlockSelectors() const;
  QVariantList rdnsAttributes() const;
  // "password" and "username" answer the in-memory fields.
  QVariant getAttributeForKey(const QString &key) const;
  bool isKovaMinimized() const;
  bool isSavePasswordEnabled() const;
  bool isFipsEnabled() const;
  bool lockdownAllSettings() const;
  bool connectOnDemand() const;
  void setConnectOnDemand(bool on);
  std::optional<QDateTime> downloadDate() const;
  bool isRouteMonitorEnabled() const;

  // --- Lookups (first exact match in list order) ---
  std::optional<AuthProfile> getAuthProfileForName(const QString &name) const;
  std::optional<Controller> getControllerWithAddress(const QString &address) const;
  std::optional<Controller> getControllerWithInternalIP(const QString &internalIP) const;
  std::optional<Controller> getControllerWithDescription(const QString &description) const;

  // --- Other operations ---
  // The store's form; also saves the protected password in the keychain when enabled.
  QVariantMap toDictionary() const;
  // Text form of toDictionary() without secrets.
  QString description() const;
  // Same object, or both named and the names equal.
  bool isEqual(const KovaProfile &other) const;
  // Takes the refreshed profile's attributes, gateways and authentication profiles.
  void syncWithInternalProfile(const KovaProfile &refreshed);
  // The password protected for the keychain; none without a password.
  std::optional<QString> encryptedPassword() const;
  // Imports a dropped "PPK.xml" and takes the kept key into ppkId/ppkValue.
  void parsePPKXml();

  // --- Algorithm names of the ike/ipsec entries to engine codes (tables in
  //     profile/algorithms/algorithm_names.h, shared with the engine) ---
  static int getIKEv1HashAlgorithmValue(const QString &hash);
  static int getIKEv2HashAlgorithmValue(const QString &hash);
  static int getIKEHashAlgorithmValue(const QString &hash, int ikeVersion);
  static int getIKEAuthenticationValue(const QString &authentication);
  static int getIKEDHGrouphmValue(const QString &group);
  // One `ike` entry (its `encryption` and `keylen`); null gives 0.
  static int IKEEncryptionAlgorithmValue(const QVariantMap *ikeEntry, bool isIKEv2, bool isSuitB);
  static int getIKEEncryptionAlgorithmValue(const QString &encryption);
  static int getIPSECHashAlgorithmValue(const QString &hash);
  static int getIPSECEncryptionAlgorithmValue(const QString &encryption);
  // The `transform_sets` list of one `ipsec` entry.
  static std::uint32_t getIpSecTransformValue(const QVariantList &transformSets, bool fipsFlag,
                                              std::uint32_t transForm);
  // Null text for a type without one.
  static QString getAuthenticationTypeStringForType(long type);

  // --- Restrictions on a freshly read profile ---
  // 0 accepted, -1 refused.
  int applyCCProfileRestriction(bool isIKEv2) const;
  bool applySuiteBconfig() const;

private:
  // Builds this profile from the document; on failure the fields hold what was read
  // so far (a fresh build's outcome). Updates run it on a copy.
  void initializeWithXMLData(const QByteArray &xml);
  QString keychainAccount() const;

  mutable std::mutex fieldsMutex_; // guards the selected gateway/profile and the credentials
  bool initialized_ = false;
  QVariantMap profile_;
  QList<Controller> controllers_;
  QList<AuthProfile> authProfiles_;
  std::optional<AuthProfile> defaultAuthProfile_;
  std::optional<Controller> defaultController_;
  ProfileError error_;
  QString userName_;
  QString password_;
  QString ppkId_;
  QString ppkValue_;
};

} // namespace kova::profile
