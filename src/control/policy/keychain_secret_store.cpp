/*
 * Turns each secret-store call into one operation on a keychain item built on the spot from
 * service, account and shared access group, so nothing is kept between calls. Keychain errors come
 * back as text, through the optional pointer for save and remove and inside the result for read.
 */
#include "control/policy/keychain_secret_store.h"

#include "support/keychain/qv_keychain_wrapper.h"

namespace kova::control {

namespace {
QVKeychainWrapper item(const QString &service, const QString &account) {
  return QVKeychainWrapper(service.toStdString(), account.toStdString(), QVKeychainConstants::accessGroupKey());
}
QString text(const KeychainError &e) { return QString::fromStdString(e.description()); }
} // namespace

bool KeychainSecretStore::save(const QString &service, const QString &account, const QString &secret, QString *error) {
  KeychainError e;
  if (item(service, account).savePasswordInKeychain(secret.toStdString(), &e))
    return true;
  if (error)
    *error = text(e);
  return false;
}

kova::profile::SecretStore::ReadResult KeychainSecretStore::read(const QString &service, const QString &account) {
  KeychainError e;
  ReadResult r;
  if (const auto value = item(service, account).readPassword(&e)) {
    r.status = ReadStatus::Found;
    r.value = QString::fromStdString(*value);
    return r;
  }
  // Keeps "nothing saved" apart from a keychain that could not be read; both carry the error text.
  r.status = e.kind == KeychainError::noPassword ? ReadStatus::NotFound : ReadStatus::Failed;
  r.error = text(e);
  return r;
}

bool KeychainSecretStore::remove(const QString &service, const QString &account, QString *error) {
  KeychainError e;
  const auto removed = item(service, account).deletePassword(&e);
  // An item that is already missing counts as removed, so removing twice succeeds.
  if (removed == 1 || (!removed && e.kind == KeychainError::noPassword))
    return true;
  if (error)
    *error = removed ? QStringLiteral("The item was found but not removed") : text(e);
  return false;
}

} // namespace kova::control
