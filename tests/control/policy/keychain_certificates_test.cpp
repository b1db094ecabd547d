// The connection policy's certificate path over the real keychain: run inside a private Secret
// Service (gnome-keyring, tests/keychain/run-with-keyring). A chosen certificate that has expired
// gives -9 and the choice again, without a start; a valid one starts the tunnel.
#include "control/policy/keychain_certificate_services.h"
#include "control/policy/keychain_secret_store.h"
#include "control/policy/policy_fixture.h"
#include "kit/cert_fixture.h"
#include "profile/model/string_ciphers.h"
#include "support/keychain/keychain_identities.h"

using namespace kova::control;
using namespace kova::control::test;

namespace {

// One CA signs two user certificates, and both go into the keyring with their keys. The lookups
// are checked directly first, then the same certificates are chosen through policy messages, so a
// failure in the first half points to the services and not the policy.
TEST_F(Policy, KeychainCertificatesExpiredAndValid) {
  kittest::TestKey caKey, expiredKey, validKey;
  kittest::TestCert ca, expired, valid;
  kittest::CertSpec caSpec{"Lab CA", true};
  // The CA is its own issuer: the issuer argument is null and caKey serves as both subject and
  // signing key.
  kittest::issue(ca, caSpec, caKey, nullptr, caKey);
  kittest::CertSpec expiredSpec{"expired user"};
  // The offsets are in seconds: the validity runs from thirty days ago (-2592000) to one day ago,
  // so this certificate has already lapsed when the test runs.
  expiredSpec.notBeforeOffset = -30 * 86400;
  expiredSpec.notAfterOffset = -86400;
  expiredSpec.serial = 2;
  kittest::issue(expired, expiredSpec, expiredKey, &ca, caKey);
  kittest::CertSpec validSpec{"valid user"};
  validSpec.serial = 3;
  kittest::issue(valid, validSpec, validKey, &ca, caKey);
  // Only the two user certificates become identities. The CA is left out on purpose, because a
  // later check relies on finding none for it.
  ASSERT_EQ(kova::keychain::addIdentity(expired.der(), expiredKey.pk, "expired user"), 0);
  ASSERT_EQ(kova::keychain::addIdentity(valid.der(), validKey.pk, "valid user"), 0);
  auto bytes = [](const std::vector<unsigned char> &der) { return QByteArray(reinterpret_cast<const char *>(der.data()), qsizetype(der.size())); };

  KeychainCertificateServices keychainCertificates;
  // An expired identity is still found. Lookup and expiry are separate questions, and isExpired()
  // answers the second.
  EXPECT_TRUE(keychainCertificates.identityForCertificate(bytes(expired.der())));
  // The configured certificate's record carries what the screens show and compare.
  const auto record = keychainCertificates.identityForCertificate(bytes(valid.der()));
  ASSERT_TRUE(record);
  // The reference is the certificate's DER bytes, the same value that the selection messages below
  // carry.
  EXPECT_EQ(record->value(keyCertificateRef).toByteArray(), bytes(valid.der()));
  EXPECT_EQ(record->value("CertificateInfoSubjectCommonName").toString(), "valid user");
  EXPECT_EQ(record->value("IssuerCNName").toString(), "Lab CA");
  EXPECT_EQ(record->value("CertificateInfoIssuedBy").toString(), "Lab CA");
  const QString serial = record->value("serialNumber").toString();
  EXPECT_FALSE(serial.isEmpty());
  // The serials were issued as 2 and 3. Comparing the two records shows that they differ without
  // fixing how a serial is written.
  EXPECT_NE(serial, keychainCertificates.identityForCertificate(bytes(expired.der()))->value("serialNumber").toString());
  EXPECT_TRUE(record->value("subjectSummary").toString().contains("valid user"));
  EXPECT_TRUE(keychainCertificates.isExpired(bytes(expired.der())));
  EXPECT_FALSE(keychainCertificates.isExpired(bytes(valid.der())));
  EXPECT_FALSE(keychainCertificates.identityForCertificate(QByteArray("not a certificate")));
  EXPECT_FALSE(keychainCertificates.identityForCertificate(bytes(ca.der()))); // no identity for it

  // The fixture must point at the real services before make() and before any message is sent.
  certificateServices = &keychainCertificates;
  make(kCertificate, "<kova_max_reconnect_attempts>2</kova_max_reconnect_attempts>");
  Message chosen = Message::messageWithType(msg::kCertificateSelected);
  chosen.setItem(msg::kCertificateSelectedItem, QVariantMap{{keyCertificateRef, bytes(expired.der())}});
  send(chosen);
  // Comparing the whole vector also proves there was exactly one failure.
  EXPECT_EQ(delegate.failedToStart, std::vector<int>{errorCode(-9)});
  ASSERT_EQ(delegate.prompts.size(), 1u);
  EXPECT_EQ(delegate.prompts[0].first, kPromptCertificate);
  EXPECT_EQ(std::count(delegate.states.begin(), delegate.states.end(), kova::VpnState::Connecting), 0);

  // The same message is reused with its certificate item replaced. The failure count must stay at
  // 1, so the second choice adds no error.
  chosen.setItem(msg::kCertificateSelectedItem, QVariantMap{{keyCertificateRef, bytes(valid.der())}});
  send(chosen);
  EXPECT_EQ(delegate.failedToStart.size(), 1u);
  // Connecting may be reported after send() returns, hence the wait instead of an immediate count.
  EXPECT_TRUE(waitFor([&] { return std::count(delegate.states.begin(), delegate.states.end(), kova::VpnState::Connecting) > 0; }));
}

TEST_F(Policy, SavedPasswordKeptInTheKeychain) {
  auto keychainStore = std::make_shared<KeychainSecretStore>();
  // Starts from the installed services and replaces only the secret store, so the others stay as
  // they were.
  kova::profile::ProfileServices withKeychain = kova::profile::profileServices();
  withKeychain.secrets = keychainStore;
  kova::profile::installProfileServices(withKeychain);
  secretStore = keychainStore.get();
  make(kSavedPassword, "<kova_max_reconnect_attempts>2</kova_max_reconnect_attempts>");
  network.detecting = true;

  // The user's answer with saved passwords: stored protected, never in the clear.
  Message answer = Message::messageWithType(msg::kXAuthProcessing);
  answer.setItem(msg::kUsernameParameter, "alice");
  ASSERT_TRUE(answer.setSecureItem(msg::kPasswordParameter, "s3cret"));
  send(answer);
  // The entry is found by service name and user name together, so "alice" must match the answer
  // above.
  const auto saved = keychainStore->read("ZarvoKova", "alice");
  ASSERT_EQ(saved.status, kova::profile::SecretStore::ReadStatus::Found) << saved.error.toStdString();
  EXPECT_NE(saved.value, "s3cret");
  EXPECT_EQ(kova::profile::AESDecryptedString(saved.value), "s3cret");

  // A profile that holds no password in memory (a later start) finds the saved one.
  profile->setPassword(QString());
  // With the in-memory password emptied, the value has to come from the store. It is still
  // encrypted, so it is decrypted before comparing.
  const auto fromKeychain = profile->encryptedPassword();
  ASSERT_TRUE(fromKeychain);
  EXPECT_EQ(kova::profile::AESDecryptedString(*fromKeychain), "s3cret");

  // Clearing the profile deletes it; deleting again is no failure.
  Message clear = Message::messageWithType(msg::kConfigDidClear);
  clear.setItem(msg::kKovaProfileNameParameter, "Lab");
  send(clear);
  EXPECT_EQ(keychainStore->read("ZarvoKova", "alice").status, kova::profile::SecretStore::ReadStatus::NotFound);
  QString error;
  // The entry is already gone here, so remove() must return true for a missing one.
  EXPECT_TRUE(keychainStore->remove("ZarvoKova", "alice", &error)) << error.toStdString();
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
