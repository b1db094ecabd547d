// The profile's secret store over the desktop keychain (Secret Service): saved passwords live
// as generic-password items of the shared access group, one per service. Every call reads or
// writes the store afresh; any thread the Secret Service client allows (calls are bounded).
#pragma once

#include "profile/model/profile_services.h"

namespace kova::control {

class KeychainSecretStore final : public kova::profile::SecretStore {
public:
  bool save(const QString &service, const QString &account, const QString &secret, QString *error) override;
  ReadResult read(const QString &service, const QString &account) override;
  bool remove(const QString &service, const QString &account, QString *error) override;
};

} // namespace kova::control
