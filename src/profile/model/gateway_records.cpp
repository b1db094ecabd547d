/*
 * Builds controller and auth profile records from attribute maps or plain strings and turns them
 * back into maps under the same keys. Loading goes through textOf, which keeps a missing key apart
 * from an empty value by returning a null string; writing goes through orEmpty, which removes that
 * difference. Blank descriptions are filled in while a record is built, so later readers need no
 * fallback. Equality looks at the address or name alone.
 */
#include "profile/model/gateway_records.h"

#include "profile/model/profile_text.h"

namespace kova::profile {

namespace {
QString textOf(const QVariantMap &m, const char *key) {
  const QVariant v = m.value(QString::fromLatin1(key));
  return v.isValid() ? v.toString() : QString();
}
// Qt compares null and empty strings as equal, so only isNull() can tell which one needs
// replacing.
QString orEmpty(const QString &s) { return s.isNull() ? QString(QStringLiteral("")) : s; }
bool authTypeIsSaml(const QString &authType) {
  return !authType.isNull() && profileTextInteger(authType) == AuthProfile::kTypeSaml;
}
} // namespace

// ---- Controller ----

Controller::Controller(const QVariantMap &attributes) { initializeWithAttributes(attributes); }

Controller::Controller(const QString &externalAddress, const QString &internalIP,
                       const QString &description)
    : address(externalAddress), internal_ip(internalIP),
      controller_description(description.isEmpty() ? externalAddress : description) {}

// Fields are assigned even when the result is false, and the constructor drops that result. Since
// a blank description takes the address, success depends on the address alone: "gw1" without a
// description gives "gw1" for both and returns true.
bool Controller::initializeWithAttributes(const QVariantMap &attributes) {
  address = textOf(attributes, "address");
  internal_ip = textOf(attributes, "internal_ip");
  const QString d = textOf(attributes, "description");
  controller_description = d.isEmpty() ? address : d;
  return !controller_description.isEmpty() && !address.isEmpty();
}

QVariantMap Controller::toDictionary() const {
  // Only a null address gives an empty map; an empty but non-null one is still written out.
  if (address.isNull())
    return {};
  return {{QStringLiteral("address"), address},
          {QStringLiteral("internal_ip"), orEmpty(internal_ip)},
          {QStringLiteral("description"), orEmpty(controller_description)}};
}

QString Controller::description() const {
  // The multi-argument arg() substitutes in one pass, so a "%2" inside an address stays literal
  // text.
  return QStringLiteral("ExternalIP=%1, InternalIP=%2, Description=%3")
      .arg(address.isNull() ? QStringLiteral("(null)") : address,
           internal_ip.isNull() ? QStringLiteral("(null)") : internal_ip,
           controller_description.isNull() ? QStringLiteral("(null)") : controller_description);
}

bool Controller::operator==(const Controller &other) const {
  if (this == &other)
    return true;
  // Without the null checks, two records lacking an address would compare equal, as would a null
  // and an empty one.
  return !address.isNull() && !other.address.isNull() && address == other.address;
}

// ---- AuthProfile ----

const QString AuthProfile::kDefaultDescription = QStringLiteral("Auth profile description not available");

AuthProfile::AuthProfile(const QVariantMap &attributes) { initializeWithAttributes(attributes); }

AuthProfile::AuthProfile(const QString &n, const QString &d)
    : name(n), profile_description(d.isEmpty() ? kDefaultDescription : d) {}

AuthProfile::AuthProfile(const QString &n, const QString &d, const QString &authType)
    : AuthProfile(n, d) {
  if (authTypeIsSaml(authType))
    profileType = kTypeSaml;
}

AuthProfile::AuthProfile(const QString &n, const QString &d, const QString &port, std::int64_t type)
    : AuthProfile(n, d) {
  portNumber = port;
  profileType = type;
}

AuthProfile AuthProfile::withPort(const QString &n, const QString &d, const QString &port) {
  return AuthProfile(n, d, port, kTypePassword);
}

AuthProfile AuthProfile::defaultAuthProfile() {
  return AuthProfile(QStringLiteral("default"), kDefaultDescription);
}

// A missing description gets the default text and does not fail the load; only a blank name does.
bool AuthProfile::initializeWithAttributes(const QVariantMap &attributes) {
  name = textOf(attributes, "name");
  const QString d = textOf(attributes, "description");
  profile_description = d.isEmpty() ? kDefaultDescription : d;
  if (authTypeIsSaml(textOf(attributes, "auth_type")))
    profileType = kTypeSaml;
  return !name.isEmpty();
}

QVariantMap AuthProfile::toDictionary() const {
  // The port is not written, so a profile rebuilt from this map lacks it.
  return {{QStringLiteral("name"), orEmpty(name)},
          {QStringLiteral("description"), orEmpty(profile_description)},
          {QStringLiteral("auth_type"), profileType != 0 ? QString::number(profileType) : QStringLiteral("0")}};
}

bool AuthProfile::operator==(const AuthProfile &other) const {
  if (this == &other)
    return true;
  return !name.isNull() && !other.name.isNull() && name == other.name;
}

} // namespace kova::profile
