// Shared pieces of the profile tests: an in-memory keychain, in-memory defaults, a
// reversible stand-in for the support library's AES password protection, and a
// fixture that wires them into a private temporary folder per test.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <utility>

#include "profile/model/profile_services.h"
#include "profile/model/string_ciphers.h"
#include "support/log/logger.h"

namespace kova::profile::test {

class MemorySecretStore final : public SecretStore {
public:
  bool save(const QString &service, const QString &account, const QString &secret, QString *error) override {
    ++saves;
    if (failWrites) {
      if (error)
        *error = QStringLiteral("write refused");
      return false;
    }
    items[service] = {account, secret};
    return true;
  }
  ReadResult read(const QString &service, const QString &) override {
    ++reads;
    if (failReads)
      return {ReadStatus::Failed, {}, QStringLiteral("read refused")};
    auto it = items.find(service);
    if (it == items.end())
      return {ReadStatus::NotFound, {}, QStringLiteral("no password")};
    return {ReadStatus::Found, it->second, {}};
  }
  bool remove(const QString &service, const QString &, QString *) override {
    items.remove(service);
    return true;
  }
  // Items by service (as the keychain finds them), with the account they were saved under.
  QMap<QString, std::pair<QString, QString>> items;
  bool failReads = false;
  bool failWrites = false;
  int saves = 0;
  int reads = 0;
};

class MemorySettings final : public SettingsStore {
public:
  QVariant value(const QString &key) const override { return values.value(key); }
  bool setValue(const QString &key, const QVariant &v) override {
    values[key] = v;
    return true;
  }
  bool remove(const QString &key) override {
    values.remove(key);
    return true;
  }
  void sync() override { ++syncs; }
  QVariantMap values;
  int syncs = 0;
};

// Reversible and recognisable: "aes:" + hex of the UTF-8 text.
inline std::optional<QString> fakeAesEncrypt(const QString &t) {
  return QStringLiteral("aes:") + QString::fromLatin1(t.toUtf8().toHex());
}
inline std::optional<QString> fakeAesDecrypt(const QString &t) {
  if (!t.startsWith(QLatin1String("aes:")))
    return std::nullopt;
  return QString::fromUtf8(QByteArray::fromHex(t.mid(4).toLatin1()));
}

// The string cipher's key in the profile tests.
inline constexpr const char *kTestStringCipherKey = "0123456789abcdeffedcba987654321089abcdef01234567";

class ProfileTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    // Log files, if logging gets switched on, land in this test's own folder.
    qputenv("KOVA_SHARED_CONTAINER", tmp.path().toUtf8() + "/container");
    qputenv("XDG_DATA_HOME", tmp.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", tmp.path().toUtf8() + "/config");
    set_log_status(0);
    secrets = std::make_shared<MemorySecretStore>();
    userDefaults = std::make_shared<MemorySettings>();
    sharedDefaults = std::make_shared<MemorySettings>();
    ProfileServices s;
    s.secrets = secrets;
    s.userDefaults = userDefaults;
    s.sharedDefaults = sharedDefaults;
    s.aesEncrypt = fakeAesEncrypt;
    s.aesDecrypt = fakeAesDecrypt;
    s.appSupportDirectory = tmp.path();
    s.profileDirectory = tmp.path() + QStringLiteral("/Tarvena");
    s.appVersion = QStringLiteral("7.1.0");
    installProfileServices(s);
    // The string cipher's key: an owner-only file named through the environment.
    writePrivateFile(QStringLiteral("string_cipher.key"), QByteArray(kTestStringCipherKey) + "\n");
    qputenv(kStringCipherKeyEnv, (tmp.path() + QStringLiteral("/string_cipher.key")).toUtf8());
    reloadStringCipherKey();
  }

  void TearDown() override {
    qunsetenv(kStringCipherKeyEnv);
    reloadStringCipherKey();
  }

  // Written with mode 0600, as a file holding key material must be.
  void writePrivateFile(const QString &name, const QByteArray &bytes) {
    writeFile(name, bytes);
    QFile::setPermissions(tmp.path() + QLatin1Char('/') + name, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  }

  void writeFile(const QString &name, const QByteArray &bytes) {
    QFile f(tmp.path() + QLatin1Char('/') + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  bool fileExists(const QString &name) const { return QFile::exists(tmp.path() + QLatin1Char('/') + name); }

  static QByteArray readSourceFile(const QString &relative) {
    QFile f(qEnvironmentVariable("KOVA_SOURCE_DIR") + QLatin1Char('/') + relative);
    if (!f.open(QIODevice::ReadOnly))
      return {};
    return f.readAll();
  }

  QTemporaryDir tmp;
  std::shared_ptr<MemorySecretStore> secrets;
  std::shared_ptr<MemorySettings> userDefaults;
  std::shared_ptr<MemorySettings> sharedDefaults;
};

} // namespace kova::profile::test
