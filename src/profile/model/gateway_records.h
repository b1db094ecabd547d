// The two small records of a connection profile: a gateway (`Controller`) and an
// authentication profile (`AuthProfile`). A null QString means "absent".
#pragma once

#include <QString>
#include <QVariantMap>
#include <cstdint>

namespace kova::profile {

class Controller {
public:
  Controller() = default;
  // initWithAttributes: keys `address`, `internal_ip`, `description`.
  explicit Controller(const QVariantMap &attributes);
  // initWithExternalAddress:internalIP:description: (an empty description becomes the address).
  Controller(const QString &externalAddress, const QString &internalIP, const QString &description);

  // True when both description and address are non-empty afterwards.
  bool initializeWithAttributes(const QVariantMap &attributes);

  QString address;
  QString internal_ip;
  QString controller_description;

  const QString &external_ip() const { return address; }

  // `address`, `internal_ip`, `description`; empty for a gateway without an address.
  QVariantMap toDictionary() const;
  // "ExternalIP=..., InternalIP=..., Description=..."
  QString description() const;

  // Gateways are the same when their outside addresses are.
  bool operator==(const Controller &other) const;
};

class AuthProfile {
public:
  enum : std::int64_t { kTypePassword = 0, kTypeCertificate = 2, kTypeSaml = 3 };
  static const QString kDefaultDescription;

  AuthProfile() = default;
  explicit AuthProfile(const QVariantMap &attributes); // initWithAttributes:
  AuthProfile(const QString &name, const QString &description);
  AuthProfile(const QString &name, const QString &description, const QString &authType);
  AuthProfile(const QString &name, const QString &description, const QString &port, std::int64_t type);
  static AuthProfile withPort(const QString &name, const QString &description, const QString &port);

  // The profile used when the gateway offers none: "default".
  static AuthProfile defaultAuthProfile();

  // True when the name is non-empty; the description is set either way.
  bool initializeWithAttributes(const QVariantMap &attributes);

  QString name;
  QString profile_description;
  std::int64_t profileType = kTypePassword;
  QString portNumber;

  // `name`, `description`, `auth_type` (decimal text); the port is not part of it.
  QVariantMap toDictionary() const;
  QString description() const { return name; }

  bool operator==(const AuthProfile &other) const;
};

} // namespace kova::profile
