/*
 * Builds a connection profile from one of three sources, answers lookups on it and turns it back
 * into a dictionary for the store. XML runs through initializeWithXMLData(), which reports its
 * outcome in initialized_ and error_, while the two dictionary builders throw when a required list
 * is missing. Gateways and authentication profiles live in typed lists, the remaining attributes
 * in profile_, and toDictionary() joins them again. The password stays out of the dictionary that
 * toDictionary() assembles and goes through the keychain in AES-protected form. fieldsMutex_
 * covers only the two selections and the credentials, so callers must themselves keep other
 * threads away from profile_, the lists and error_ during a change.
 */
#include "profile/model/kova_profile.h"

#include <QElapsedTimer>
#include <algorithm>
#include <cstdint>
#include <QFileInfo>
#include <QStringList>

#include "profile/model/ppk_xml_helper.h"
#include "profile/model/profile_parser.h"
#include "profile/model/profile_services.h"
#include "profile/model/profile_text.h"
#include "profile/model/string_ciphers.h"
#include "support/log/logger.h"

namespace kova::profile {

namespace {

constexpr std::int32_t kModule = kLogModuleProduct;
constexpr std::int32_t kLogWarning = 3;

#define PLOG(level, ...) QVLOG((level), kModule, __VA_ARGS__)

// The result is a temporary, so a constData() pointer taken from it is valid only inside the full
// expression that makes the call. Don't store that pointer in a variable.
QByteArray u8(const QString &s) { return s.toUtf8(); }

const QString kInvalidStoreReason = QStringLiteral("Invalid kova profile in config store");
const QString kNoControllers = QStringLiteral("Controller information not found in VPN profile");
const QString kNoAuthProfiles = QStringLiteral("Authentication profile information not found in VPN profile");

// Keys whose values never go into a log line.
bool isSecretKey(const QString &key) {
  // Matching is exact and case-sensitive, which is why both spellings of the password key are
  // listed. A new attribute that holds a secret has to be added here before it can appear in a
  // described map.
  static const QStringList kSecret = {QStringLiteral("password"), QStringLiteral("Password"),
                                      QStringLiteral("xauthpassword"), QStringLiteral("psk_encrypted"),
                                      QStringLiteral("ak_psk_encrypted"), QStringLiteral("PPK_VAL")};
  return kSecret.contains(key);
}

// Declared ahead because describeMap() and describe() call each other; the default depth may be
// given only once, so it stands here and not on the definition.
QString describe(const QVariant &v, int depth = 0);

// A map with name "HQ" and password "x" becomes "{ name = HQ; password = **** }". Masking goes by
// key at each nesting level, and the value of a masked key is never descended into. Both texts go
// to one arg() call because chained calls would treat a "%2" inside a key as a placeholder.
QString describeMap(const QVariantMap &m, int depth) {
  QStringList parts;
  for (auto it = m.constBegin(); it != m.constEnd(); ++it) {
    parts << QStringLiteral("%1 = %2").arg(it.key(), isSecretKey(it.key()) ? QStringLiteral("****")
                                                                              : describe(it.value(), depth + 1));
  }
  return QStringLiteral("{ ") + parts.join(QStringLiteral("; ")) + QStringLiteral(" }");
}

QString describe(const QVariant &v, int depth) {
  // The outermost value has depth 0 and each map or list adds one, so a value 17 levels down
  // prints as "...". This bounds the recursion for deeply nested input.
  if (depth > 16)
    return QStringLiteral("...");
  if (v.typeId() == QMetaType::QVariantMap)
    return describeMap(v.toMap(), depth);
  if (v.typeId() == QMetaType::QVariantList) {
    QStringList parts;
    for (const QVariant &e : v.toList())
      parts << describe(e, depth + 1);
    return QStringLiteral("( ") + parts.join(QStringLiteral(", ")) + QStringLiteral(" )");
  }
  return v.toString();
}

QString listNames(const QList<AuthProfile> &l) {
  QStringList n;
  for (const auto &a : l)
    n << a.name;
  return n.join(QStringLiteral(", "));
}

QString listControllers(const QList<Controller> &l) {
  QStringList n;
  for (const auto &c : l)
    n << c.description();
  return n.join(QStringLiteral("; "));
}

} // namespace

QString describeProfileValue(const QVariant &v) { return describe(v); }

// ---- construction and copying ----

KovaProfile::KovaProfile() = default;

// Marks the profile initialised without checking the lists, and selects neither a gateway nor an
// authentication profile. A caller that needs a selection must set it afterwards.
KovaProfile::KovaProfile(QList<Controller> controllers, QList<AuthProfile> authProfiles,
                         const QVariantMap &profileAttributes)
    : initialized_(true), profile_(profileAttributes), controllers_(std::move(controllers)),
      authProfiles_(std::move(authProfiles)) {}

// The mutex cannot be copied, so the members are default-constructed first and the assignment
// operator then fills them.
KovaProfile::KovaProfile(const KovaProfile &other) { *this = other; }

KovaProfile &KovaProfile::operator=(const KovaProfile &other) {
  if (this == &other)
    return *this;
  // The guarded fields pass through locals so that the two mutexes are never held together. Two
  // threads assigning a pair of profiles to each other therefore cannot deadlock.
  std::optional<AuthProfile> a;
  std::optional<Controller> c;
  QString user, pass;
  {
    std::lock_guard lock(other.fieldsMutex_);
    a = other.defaultAuthProfile_;
    c = other.defaultController_;
    user = other.userName_;
    pass = other.password_;
  }
  initialized_ = other.initialized_;
  profile_ = other.profile_;
  controllers_ = other.controllers_;
  authProfiles_ = other.authProfiles_;
  error_ = other.error_;
  {
    std::lock_guard lock(fieldsMutex_);
    defaultAuthProfile_ = a;
    defaultController_ = c;
    userName_ = user;
    password_ = pass;
  }
  // In an assignment the target may still hold a key from its earlier contents; clearing stops
  // that key from being paired with the newly copied profile.
  ppkId_.clear();
  ppkValue_.clear();
  return *this;
}

KovaProfile::KovaProfile(KovaProfile &&other) noexcept { *this = std::move(other); }

KovaProfile &KovaProfile::operator=(KovaProfile &&other) noexcept {
  if (this == &other)
    return *this;
  // scoped_lock takes both mutexes with deadlock avoidance, whatever order two threads name them
  // in. The self-assignment test has to come first, since locking the same mutex twice is
  // undefined.
  std::scoped_lock lock(fieldsMutex_, other.fieldsMutex_);
  initialized_ = other.initialized_;
  profile_ = std::move(other.profile_);
  controllers_ = std::move(other.controllers_);
  authProfiles_ = std::move(other.authProfiles_);
  defaultAuthProfile_ = std::move(other.defaultAuthProfile_);
  defaultController_ = std::move(other.defaultController_);
  error_ = std::move(other.error_);
  userName_ = std::move(other.userName_);
  password_ = std::move(other.password_);
  ppkId_ = std::move(other.ppkId_);
  ppkValue_ = std::move(other.ppkValue_);
  return *this;
}

// The accessors for guarded fields return copies, so nobody keeps a reference into a field after
// the lock is released. Each call locks on its own: reading the user name and then the password is
// not one atomic step. The mutex is not recursive, so none of them may be called while it is held.
std::optional<Controller> KovaProfile::defaultController() const {
  std::lock_guard lock(fieldsMutex_);
  return defaultController_;
}
void KovaProfile::setDefaultController(std::optional<Controller> c) {
  std::lock_guard lock(fieldsMutex_);
  defaultController_ = std::move(c);
}
std::optional<AuthProfile> KovaProfile::defaultAuthProfile() const {
  std::lock_guard lock(fieldsMutex_);
  return defaultAuthProfile_;
}
void KovaProfile::setDefaultAuthProfile(std::optional<AuthProfile> a) {
  std::lock_guard lock(fieldsMutex_);
  defaultAuthProfile_ = std::move(a);
}
QString KovaProfile::userName() const {
  std::lock_guard lock(fieldsMutex_);
  return userName_;
}
void KovaProfile::setUserName(const QString &name) {
  std::lock_guard lock(fieldsMutex_);
  userName_ = name;
}
QString KovaProfile::password() const {
  std::lock_guard lock(fieldsMutex_);
  return password_;
}
void KovaProfile::setPassword(const QString &password) {
  std::lock_guard lock(fieldsMutex_);
  password_ = password;
}

// Gives the account under which the password is saved and read. The fallback for an empty user
// name must match the one in fromAttributes(), or a password saved without a user name would not
// be found on the next load.
QString KovaProfile::keychainAccount() const {
  const QString u = userName();
  return u.isEmpty() ? QString::fromLatin1(kDefaultAccount) : u;
}

// ---- builders from XML ----

KovaProfile KovaProfile::fromConfigData(const QByteArray &xml) {
  PLOG(kLogInfo, "initWithConfigData: Initializing Kova Profile with config data. Length - %lu",
       static_cast<unsigned long>(xml.size()));
  KovaProfile p;
  p.initializeWithXMLData(xml);
  return p;
}

KovaProfile KovaProfile::fromConfigXML(const QString &xml) { return fromConfigData(xml.toUtf8()); }

bool KovaProfile::updateKovaProfileWithConfigXMLData(const QByteArray &xml) {
  // Build on a copy (it keeps our selection, user name and password) and take it only
  // when it succeeded: a broken or refused document must not cost the stored profile.
  KovaProfile candidate(*this);
  // The document is read as a whole: a gateway or authentication-profile section it
  // cannot give must not be filled in from the profile it replaces.
  candidate.controllers_.clear();
  candidate.authProfiles_.clear();
  candidate.initializeWithXMLData(xml);
  if (!candidate.initialized_) {
    PLOG(kLogError, "updateKovaProfileWithConfigXMLData: document refused, profile kept as it was");
    // Only the error is taken from the refused candidate. initialized_ keeps its old value and may
    // well be true, so callers must go by the returned false and not by isInititalized().
    error_ = candidate.error_;
    return false;
  }
  *this = std::move(candidate);
  return true;
}

bool KovaProfile::updateKovaProfileWithConfigXML(const QString &xml) {
  return updateKovaProfileWithConfigXMLData(xml.toUtf8());
}

// Works in a fixed order: size and count limits, gateways, authentication profiles, the other
// attributes, the FIPS and Suite B checks, and last the post-quantum key. Whatever stops it, the
// outcome is left in initialized_ and error_.
void KovaProfile::initializeWithXMLData(const QByteArray &xml) {
  // The profile carries encrypted preshared keys; log its size, not its text.
  PLOG(kLogInfo, "initializeWithXMLData: profile document of %lu bytes",
       static_cast<unsigned long>(xml.size()));
  try {
    profile_ = QVariantMap();
    ProfileParser parser(xml);
    QElapsedTimer timer;
    timer.start();
    if (!parser.refusal().isEmpty()) {
      // Past a size or count limit: refused unread, with the limit named.
      PLOG(kLogError, "initializeWithXMLData: Profile refused - %s", u8(parser.refusal()).constData());
      initialized_ = false;
      error_ = profileParseError();
      error_.failureReason = parser.refusal();
      return;
    }

    // A parsing exception in either section is logged and the list keeps what it held before. The
    // tests for empty lists further down then decide: no gateway refuses the document, while no
    // authentication profile is replaced by the default one.
    try {
      controllers_ = parser.getControllers();
    } catch (const std::exception &e) {
      PLOG(kLogError, "initializeWithXMLData: Parsing Exception - %s", e.what());
    }
    try {
      authProfiles_ = parser.getAuthProfiles();
    } catch (const std::exception &e) {
      PLOG(kLogError, "initializeWithXMLData: Parsing Exception - %s", e.what());
    }
    PLOG(kLogInfo, "initializeWithXMLData: controllers %lld, auth profiles %lld",
         static_cast<long long>(controllers_.size()), static_cast<long long>(authProfiles_.size()));
    if (controllers_.isEmpty()) {
      PLOG(kLogError, "initializeWithXMLData: Invalid configuration. Controller information is missing in config");
      throw KovaProfileException(kInvalidStoreReason, kNoControllers);
    }
    // With two or more profiles nothing is selected here. A fresh build then has no default until
    // a caller sets one, while an update keeps the choice that its working copy brought along.
    if (authProfiles_.size() == 1) {
      setDefaultAuthProfile(authProfiles_.first());
    } else if (authProfiles_.isEmpty()) {
      authProfiles_ = {AuthProfile::defaultAuthProfile()};
      setDefaultAuthProfile(authProfiles_.first());
      PLOG(kLogInfo, "initializeWithXMLData: Creating default auth profile");
    }

    // All sections are read before profile_ is assigned, so an exception in one of them leaves
    // profile_ empty and not half filled. The inserts below replace any general attribute that has
    // the same key.
    QVariantMap attrs = parser.getGeneralAttributes();
    const QVariantList ike = parser.getIKEAttributes();
    const QVariantList ipsec = parser.getIPSecAttributes();
    const QVariantMap login = parser.getLoginAttributes();
    const QVariantList split = parser.getSplitTunnels();
    const QVariantList block = parser.getDstBlockSelectors();
    const QVariantList rdns = parser.getRdnsAttributes();
    attrs.insert(QStringLiteral("login"), login);
    attrs.insert(QStringLiteral("ike"), ike);
    attrs.insert(QStringLiteral("ipsec"), ipsec);
    attrs.insert(QStringLiteral("split_tunnels"), split);
    // Each document read starts with on-demand off, whatever the general attributes say.
    // syncWithInternalProfile() is the step that carries an existing setting across a refresh.
    attrs.insert(QStringLiteral("on_demand_enabled"), false);
    attrs.insert(QStringLiteral("dst_traffic_block"), block);
    attrs.insert(QStringLiteral("rdns"), rdns);
    profile_ = attrs;

    // The profile switches the client's logging on or off, in both processes.
    const QString logging = login.value(QStringLiteral("kova_client_logging")).toString();
    PLOG(kLogInfo, "Kova client logging set %s", u8(logging).constData());
    // Clamping keeps the cast from wrapping: 4294967297 would turn into 1, but is held at
    // 2147483647.
    set_log_status(static_cast<int32_t>(std::clamp<long long>(profileTextInteger(logging), INT32_MIN, INT32_MAX)));
    // The shared store is optional; without it only the logging of this process changes. sync()
    // follows the write at once so that the other process does not depend on a later flush.
    if (const auto &shared = profileServices().sharedDefaults) {
      shared->setValue(QStringLiteral("LogStatus"), logging.isNull() ? QString(QLatin1String("")) : logging);
      shared->sync();
    }

    // List order decides the selection. first() is valid here because an empty gateway list has
    // already been turned away above.
    setDefaultController(controllers_.first());
    PLOG(kLogInfo, "initializeWithXMLData: Default controller - %s ",
         u8(controllers_.first().description()).constData());
    // Set before the restriction checks because readers such as ikeAttributes() answer empty while
    // it is false. Each refusal below must therefore set it back to false before returning.
    initialized_ = true;
    error_ = ProfileError();

    // The flag is read from the profile_ just assigned, so this check cannot move above that
    // assignment. A refusal gets its own error, which lets callers tell it from a document that
    // could not be parsed.
    if (isFipsEnabled()) {
      const bool ikev2 = profileValueIsTrue(profile_.value(QStringLiteral("kova_enable_ikev2")));
      PLOG(kLogInfo, ikev2 ? "fipsFlagEnabled & Ikev2" : "fipsFlagEnabled & Ikev1");
      if (applyCCProfileRestriction(ikev2) < 0) {
        initialized_ = false;
        error_ = profileFipsRefusal();
        return;
      }
    }
    // Suite B is checked here only for profiles without IKEv2; with both flags on, this step is
    // skipped. A profile with FIPS on and IKEv2 off can go through both checks, FIPS first.
    if (profileValueIsTrue(profile_.value(QStringLiteral("kova_enable_suiteb"))) &&
        !profileValueIsTrue(profile_.value(QStringLiteral("kova_enable_ikev2")))) {
      if (!applySuiteBconfig()) {
        PLOG(kLogError, "suiteB config is invalid");
        initialized_ = false;
        error_ = profileParseError();
        return;
      }
    }
    // Reached only by an accepted document, so a refused one never triggers the key import.
    parsePPKXml();
    PLOG(kLogInfo, "initializeWithXMLData: Total time required for profile parsing - %f",
         static_cast<double>(timer.nsecsElapsed()) / 1e9);
  } catch (const std::exception &e) {
    PLOG(kLogError, "initializeWithXMLData: Exception caught. Exception - %s", e.what());
    // Exceptions caught here end as a general parse error. Their text goes to the log, and callers
    // see only initialized_ and error_.
    initialized_ = false;
    error_ = profileParseError();
  }
}

// ---- builders from the store ----

KovaProfile KovaProfile::fromAttributes(const QVariantMap &stored) {
  if (stored.value(QStringLiteral("controllers")).toList().isEmpty())
    throw KovaProfileException(kInvalidStoreReason, kNoControllers);
  if (stored.value(QStringLiteral("auth_profiles")).toList().isEmpty())
    throw KovaProfileException(kInvalidStoreReason, kNoAuthProfiles);

  KovaProfile p;
  QVariantMap attrs = stored;
  // take() removes the list from attrs while reading it, so profile_ later holds only the other
  // attributes. toDictionary() writes both lists back from the typed records, which keeps a single
  // source for them in memory.
  for (const QVariant &v : attrs.take(QStringLiteral("controllers")).toList())
    p.controllers_.append(Controller(v.toMap()));
  PLOG(kLogInfo, "initializeWithDictionary: Initialized controllers. Count - %lu",
       static_cast<unsigned long>(p.controllers_.size()));
  for (const QVariant &v : attrs.take(QStringLiteral("auth_profiles")).toList())
    p.authProfiles_.append(AuthProfile(v.toMap()));
  PLOG(kLogInfo, "initializeWithDictionary: Initialized auth profiles. Count - %lu",
       static_cast<unsigned long>(p.authProfiles_.size()));

  // Both selections are set even if the store has no such entry; the record is then built from an
  // empty map. A filled optional alone does not show that the store named a gateway.
  p.setDefaultController(Controller(attrs.value(QStringLiteral("default_controller")).toMap()));
  p.setDefaultAuthProfile(AuthProfile(attrs.value(QStringLiteral("default_auth_profile")).toMap()));

  const QString user = attrs.value(QStringLiteral("username")).toString();
  // Worked out by hand because the user name is not yet set on p; it has to give the same account
  // as keychainAccount().
  const QString account = user.isEmpty() ? QString::fromLatin1(kDefaultAccount) : user;
  const auto &secrets = profileServices().secrets;
  const QString service = QString::fromLatin1(kSavedPasswordService);

  // Older stores kept the password (triple-DES protected) in the file: move it to the keychain.
  if (attrs.contains(QStringLiteral("password"))) {
    // The old password is turned into plain text, protected with AES and saved, and its key is
    // dropped only after the save succeeded. If any step fails the key stays in attrs, so the
    // password is not lost and the next load can try again. The preset text is what gets logged
    // when there is no keychain to fill in a reason.
    QString err = QStringLiteral("no keychain");
    const auto plain = plainString(attrs.value(QStringLiteral("password")).toString());
    const auto aes = plain ? AESEncryptedString(*plain) : std::nullopt;
    if (!secrets || !aes || !secrets->save(service, account, *aes, &err))
      PLOG(kLogError, "Failed to Save legacy password in the Keychain Error - %s",
           u8(aes ? err : QStringLiteral("cannot protect password")).constData());
    else
      attrs.remove(QStringLiteral("password")); // in the keychain now; the file no longer carries it
  }

  // Reading comes after the move above, so a password that has just been transferred is already
  // loaded by this same call.
  QString saved;
  if (secrets) {
    const auto r = secrets->read(service, account);
    if (r.status == SecretStore::ReadStatus::Found)
      saved = r.value;
    else
      PLOG(kLogError, "Failed to read password from the Keychain Error - %s", u8(r.error).constData());
  } else {
    PLOG(kLogError, "Failed to read password from the Keychain Error - %s", "no keychain");
  }
  // A missing user name stays null and a stored empty one stays empty. toDictionary() writes the
  // key only for a non-null name, so the difference survives a save and reload.
  p.setUserName(attrs.contains(QStringLiteral("username")) ? user : QString());
  // If nothing was saved or decryption fails, the password stays null, and encryptedPassword()
  // will then ask the keychain again.
  if (!saved.isEmpty()) {
    if (const auto clear = AESDecryptedString(saved))
      p.setPassword(*clear);
  }

  // The stamp is the time of this load. It becomes part of profile_ and so of toDictionary(); once
  // that is stored, later loads keep the value instead of stamping again.
  if (attrs.value(QStringLiteral("profile_download_time")).toString().isEmpty()) {
    const QString now = profileTimestampNow();
    attrs.insert(QStringLiteral("profile_download_time"), now);
    PLOG(kLogInfo, "initializeWithDictionary: Profile download date not set. Setting current date - %s",
         u8(now).constData());
  }
  p.parsePPKXml();
  // Assigned only now, because the steps above still edit attrs by removing a moved password and
  // adding the time.
  p.profile_ = attrs;
  p.initialized_ = true;
  return p;
}

KovaProfile KovaProfile::fromLegacyAttributes(const QVariantMap &legacy) {
  // The legacy form wraps values in a map under the same key, as in { controller_list: {
  // controller_list: [ ... ] } }. The selected gateway and the support address below are unwrapped
  // the same way.
  const QVariantList list =
      legacy.value(QStringLiteral("controller_list")).toMap().value(QStringLiteral("controller_list")).toList();
  if (list.isEmpty())
    throw KovaProfileException(kInvalidStoreReason, kNoControllers);
  KovaProfile p;
  for (const QVariant &entry : list) {
    const QVariantMap wrapped = entry.toMap();
    // Each entry is a map whose first value holds the gateway's attributes. The empty test is
    // needed because first() must not be called on an empty map.
    p.controllers_.append(Controller(wrapped.isEmpty() ? QVariantMap() : wrapped.first().toMap()));
  }
  PLOG(kLogInfo, "initializeWithLagacyDictionary: Initialized controllers. Count - %lu",
       static_cast<unsigned long>(p.controllers_.size()));
  const QString wanted =
      legacy.value(QStringLiteral("UserDefault")).toMap().value(QStringLiteral("UserDefault")).toString();
  QVariantMap attrs;
  // The first gateway whose description equals the wanted text becomes the selection and also
  // gives the profile its name. Without a match the result has neither.
  for (const auto &c : p.controllers_) {
    if (c.controller_description == wanted) {
      p.setDefaultController(c);
      attrs.insert(QStringLiteral("name"), c.controller_description);
      break;
    }
  }
  const QVariant email =
      legacy.value(QStringLiteral("support_email_address")).toMap().value(QStringLiteral("support_email_address"));
  if (email.isValid())
    attrs.insert(QStringLiteral("support_email_address"), email);
  p.profile_ = attrs;
  // Left uninitialised on purpose of its use as a partial profile: name() answers null and
  // toDictionary() an empty map. Read the result through profile(), controllers() and
  // defaultController().
  p.initialized_ = false;
  return p;
}

// ---- attribute readers ----

QString KovaProfile::name() const {
  // The section readers test initialized_ first, so attributes left over from a refused document
  // are not handed out. A missing key gives the same empty result as an uninitialised profile.
  return initialized_ ? profile_.value(QStringLiteral("name")).toString() : QString();
}
QVariantMap KovaProfile::loginAttributes() const {
  return initialized_ ? profile_.value(QStringLiteral("login")).toMap() : QVariantMap();
}
QVariantList KovaProfile::ikeAttributes() const {
  return initialized_ ? profile_.value(QStringLiteral("ike")).toList() : QVariantList();
}
QVariantList KovaProfile::ipsecAttributes() const {
  return initialized_ ? profile_.value(QStringLiteral("ipsec")).toList() : QVariantList();
}
QVariantList KovaProfile::splitTunnels() const {
  return initialized_ ? profile_.value(QStringLiteral("split_tunnels")).toList() : QVariantList();
}
QVariantList KovaProfile::dstBlockSelectors() const {
  return initialized_ ? profile_.value(QStringLiteral("dst_traffic_block")).toList() : QVariantList();
}
QVariantList KovaProfile::rdnsAttributes() const {
  return initialized_ ? profile_.value(QStringLiteral("rdns")).toList() : QVariantList();
}

QVariant KovaProfile::getAttributeForKey(const QString &key) const {
  // Credentials are answered from the guarded fields and not from profile_. A null field becomes
  // an invalid QVariant, just as a missing key does, so callers can test both with isValid().
  if (key == QLatin1String("password")) {
    const QString p = password();
    return p.isNull() ? QVariant() : QVariant(p);
  }
  if (key == QLatin1String("username")) {
    const QString u = userName();
    return u.isNull() ? QVariant() : QVariant(u);
  }
  return profile_.value(key);
}

bool KovaProfile::isKovaMinimized() const { return profileValueIsTrue(profile_.value(QStringLiteral("minimized"))); }
// This flag sits in the login section and is read through loginAttributes(), so it is false until
// the profile is initialised. The flags around it read profile_ directly and have no such test.
bool KovaProfile::isSavePasswordEnabled() const {
  return profileValueIsTrue(loginAttributes().value(QStringLiteral("kova_save_passwords")));
}
bool KovaProfile::isFipsEnabled() const { return profileValueIsTrue(profile_.value(QStringLiteral("enablefips"))); }
bool KovaProfile::lockdownAllSettings() const {
  return profileValueIsTrue(profile_.value(QStringLiteral("kova_lockdown_all_settings")));
}
bool KovaProfile::connectOnDemand() const {
  return profileValueIsTrue(profile_.value(QStringLiteral("on_demand_enabled")));
}
void KovaProfile::setConnectOnDemand(bool on) {
  QVariantMap copy = profile_;
  copy.insert(QStringLiteral("on_demand_enabled"), on);
  profile_ = copy;
}

std::optional<QDateTime> KovaProfile::downloadDate() const {
  const QString t = profile_.value(QStringLiteral("profile_download_time")).toString();
  if (t.isEmpty())
    return std::nullopt;
  bool ok = false;
  const double secs = t.trimmed().toDouble(&ok);
  // A number that is not one, or out of the calendar's range, has no date.
  if (!ok || !(secs > -1e13 && secs < 1e13))
    return std::nullopt;
  // The text counts seconds since the epoch, with fractions allowed: "1700000000.5" gives
  // 1700000000500 ms. The limit of 1e13 seconds keeps the product below 1e16, well within qint64.
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(secs * 1000.0), Qt::UTC);
}

bool KovaProfile::isRouteMonitorEnabled() const {
  // The key is looked up with exactly this spelling, so it has to stay the same as the name in the
  // stored attributes.
  const bool attr = profileValueIsTrue(profile_.value(QStringLiteral("enable_route_montioring")));
  PLOG(kLogWarning, "enable_route_montioring is set - %d", attr ? 1 : 0);
  if (attr)
    return true;
  // The marker file can only switch monitoring on. It is looked for when the attribute is not
  // true, and its existence alone counts, not its content.
  const QString marker = appSupportDirectory() + QStringLiteral("/.enforce_route_monitoring.txt");
  const bool exists = QFileInfo::exists(marker);
  PLOG(kLogWarning, exists ? "Route Monitoring file exists" : "Route Monitoring file does not exists");
  return exists;
}

// ---- lookups ----

std::optional<AuthProfile> KovaProfile::getAuthProfileForName(const QString &name) const {
  PLOG(kLogDebug, "getAuthProfileForName: %s", u8(name).constData());
  // This and the gateway lookups below compare exactly, including case, and return a copy.
  // Changing the result does not change the entry in the list.
  for (const auto &a : authProfiles_)
    if (a.name == name)
      return a;
  PLOG(kLogError, "getAuthProfileForName: Auth Profile not found. Avaiable Auth Profiles - %s ",
       u8(listNames(authProfiles_)).constData());
  return std::nullopt;
}

std::optional<Controller> KovaProfile::getControllerWithAddress(const QString &address) const {
  PLOG(kLogDebug, "getControllerWithAddress: %s", u8(address).constData());
  for (const auto &c : controllers_)
    if (c.external_ip() == address)
      return c;
  PLOG(kLogError, "getControllerWithAddress: Controller with external ip not found. Controller List - %s",
       u8(listControllers(controllers_)).constData());
  return std::nullopt;
}

std::optional<Controller> KovaProfile::getControllerWithInternalIP(const QString &internalIP) const {
  PLOG(kLogDebug, "getControllerWithInternalIP: %s", u8(internalIP).constData());
  for (const auto &c : controllers_)
    if (c.internal_ip == internalIP)
      return c;
  PLOG(kLogError, "getControllerWithInternalIP: Controller with internal ip not found. Controller list - %s",
       u8(listControllers(controllers_)).constData());
  return std::nullopt;
}

std::optional<Controller> KovaProfile::getControllerWithDescription(const QString &description) const {
  PLOG(kLogDebug, "getControllerWithDescription: %s", u8(description).constData());
  for (const auto &c : controllers_)
    if (c.controller_description == description)
      return c;
  PLOG(kLogError, "getControllerWithDescription: Controller with description not found. Controller list - %s",
       u8(listControllers(controllers_)).constData());
  return std::nullopt;
}

// ---- other operations ----

QVariantMap KovaProfile::toDictionary() const {
  if (!initialized_)
    return {};
  QVariantMap d = profile_;
  // An empty list writes no key. fromAttributes() throws when either list is missing, so a profile
  // without gateways or authentication profiles cannot be loaded back from this dictionary.
  if (!controllers_.isEmpty()) {
    QVariantList l;
    for (const auto &c : controllers_)
      l.append(c.toDictionary());
    d.insert(QStringLiteral("controllers"), l);
  }
  if (!authProfiles_.isEmpty()) {
    QVariantList l;
    for (const auto &a : authProfiles_)
      l.append(a.toDictionary());
    d.insert(QStringLiteral("auth_profiles"), l);
  }
  if (const auto a = defaultAuthProfile())
    d.insert(QStringLiteral("default_auth_profile"), a->toDictionary());
  if (const auto c = defaultController())
    d.insert(QStringLiteral("default_controller"), c->toDictionary());
  const QString user = userName();
  if (!user.isNull())
    d.insert(QStringLiteral("username"), user);

  // The password goes to the keychain and is not added to d. A failed save is only logged and the
  // dictionary is returned all the same, so a caller cannot tell from the result whether the
  // password was kept.
  if (isSavePasswordEnabled()) {
    if (const auto enc = encryptedPassword()) {
      QString err = QStringLiteral("no keychain");
      const auto &secrets = profileServices().secrets;
      if (!secrets || !secrets->save(QString::fromLatin1(kSavedPasswordService), keychainAccount(), *enc, &err))
        PLOG(kLogError, "Failed to Save password in the Keychain Error - %s", u8(err).constData());
    }
  } else {
    PLOG(kLogWarning, "SavePassword is disabled hence not saving password into Keychain");
  }
  return d;
}

QString KovaProfile::description() const {
  // The stored form without the keychain side effect of toDictionary().
  if (!initialized_)
    return QStringLiteral("{ }");
  // Both lists are inserted even when empty and then show as "(  )". Keys that hold secrets are
  // masked by describe().
  QVariantMap d = profile_;
  QVariantList cl, al;
  for (const auto &c : controllers_)
    cl.append(c.toDictionary());
  for (const auto &a : authProfiles_)
    al.append(a.toDictionary());
  d.insert(QStringLiteral("controllers"), cl);
  d.insert(QStringLiteral("auth_profiles"), al);
  return describe(d);
}

bool KovaProfile::isEqual(const KovaProfile &other) const {
  if (this == &other)
    return true;
  // name() is null for an uninitialised or unnamed profile, so two such objects are never equal,
  // not even one and its own copy.
  const QString a = name(), b = other.name();
  return !a.isNull() && !b.isNull() && a == b;
}

void KovaProfile::syncWithInternalProfile(const KovaProfile &refreshed) {
  if (!refreshed.isInititalized()) {
    PLOG(kLogError, "syncWithInternalProfile: Internal Kova Profile is not initialized");
    return;
  }
  // Different names are only logged; the refresh goes ahead regardless.
  if (name() != refreshed.name())
    PLOG(kLogError, "syncWithInternalProfile: === Internal Kova Profile is not same as connection profile ===");
  // On-demand is this connection's own setting. It must be read before profile_ is replaced and
  // written back afterwards, or the refreshed value would take over.
  const bool onDemand = connectOnDemand();
  profile_ = refreshed.profile_;
  authProfiles_ = refreshed.authProfiles_;
  controllers_ = refreshed.controllers_;
  setConnectOnDemand(onDemand);

  // The selected authentication profile stays if its name is still in the refreshed list. With
  // "Sales" selected and a new list of "Default" and "Ops", the selection becomes "Default"; an
  // empty list clears it.
  const auto selected = defaultAuthProfile();
  const QString selectedName = selected ? selected->name : QString();
  bool present = false;
  for (const auto &a : authProfiles_)
    present = present || (selected && a.name == selectedName);
  if (!present) {
    PLOG(kLogError, "syncWithInternalProfile: Default auth profile %s not present in internal connection",
         u8(selectedName).constData());
    setDefaultAuthProfile(authProfiles_.isEmpty() ? std::nullopt : std::optional(authProfiles_.first()));
  }
  if (!defaultController() && !controllers_.isEmpty())
    setDefaultController(controllers_.first());
}

std::optional<QString> KovaProfile::encryptedPassword() const {
  // Only a null password leads to the keychain. One that was set to an empty text counts as known
  // and is protected as it is.
  QString pass = password();
  if (pass.isNull()) {
    const auto &secrets = profileServices().secrets;
    if (!secrets)
      return std::nullopt;
    const auto r = secrets->read(QString::fromLatin1(kSavedPasswordService), keychainAccount());
    // A password that was never saved is a normal case and gives no log entry; only a failed read
    // does.
    if (r.status == SecretStore::ReadStatus::Failed)
      PLOG(kLogError, "Failed to read password from the Keychain Error - %s", u8(r.error).constData());
    if (r.status != SecretStore::ReadStatus::Found || r.value.isEmpty())
      return std::nullopt;
    const auto clear = AESDecryptedString(r.value);
    if (!clear)
      return std::nullopt;
    // Keeps the decrypted password in memory although the method is const, so later calls need no
    // keychain access. setPassword() takes fieldsMutex_, which must not be held here.
    const_cast<KovaProfile *>(this)->setPassword(*clear);
    pass = *clear;
  }
  return AESEncryptedString(pass);
}

void KovaProfile::parsePPKXml() {
  PPKXmlHelper helper;
  // The import has to come before the two reads; the other way round they would return the values
  // kept before a newly dropped file was taken in.
  helper.initializePPKXml();
  ppkId_ = PPKXmlHelper::getPPKValueFromDefaultsWithPpkKey(QStringLiteral("PPK_ID"));
  ppkValue_ = PPKXmlHelper::getPPKValueFromDefaultsWithPpkKey(QStringLiteral("PPK_VAL"));
}

} // namespace kova::profile
