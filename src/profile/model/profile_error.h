// Errors the profile code reports: a domain, a code and the user texts.
#pragma once

#include <QString>
#include <stdexcept>

#include "support/errors/qv_error.h"

namespace kova::profile {

struct ProfileError {
  QString domain;
  int code = 0;
  QString localizedDescription;
  QString recoverySuggestion;
  QString connectionLogText;
  // What exactly was wrong, when known (a refused document names the limit it broke).
  QString failureReason;

  bool isNull() const { return code == 0 && domain.isEmpty(); }
  // The product's error object (domain, code, user info with the texts and the code).
  kova::Error toError() const;
};

inline const QString kKovaErrorDomainConfig = QStringLiteral("KovaErrorDomainConfig");
// User-info key of ProfileError::failureReason.
inline constexpr const char *kLocalizedFailureReasonKey = kova::kLocalizedFailureReasonKey;

// -20: the profile could not be read (the product catalogue's row).
ProfileError profileParseError();
// -32: the profile breaks the FIPS (common-criteria) restrictions.
ProfileError profileFipsRefusal();

// A stored profile that cannot be used (no gateways, no authentication profiles).
class KovaProfileException : public std::runtime_error {
public:
  KovaProfileException(const QString &reason, const QString &localizedDescription)
      : std::runtime_error(reason.toStdString()), reason_(reason),
        localizedDescription_(localizedDescription) {}
  const QString &name() const { return name_; }
  const QString &reason() const { return reason_; }
  const QString &localizedDescription() const { return localizedDescription_; }

private:
  QString name_ = QStringLiteral("KovaProfileException");
  QString reason_;
  QString localizedDescription_;
};

} // namespace kova::profile
