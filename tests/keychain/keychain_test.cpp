// Runs against gnome-keyring-daemon in a private D-Bus session (see run-with-keyring).
#include "support/keychain/keychain_identities.h"
#include "support/keychain/qv_keychain_wrapper.h"
#include "support/tools/command_runner.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// Exercises the keychain wrapper and the certificate functions against one live secret store,
// which the tests share. SetUp therefore empties the items they use before each test, and every
// test starts from an absent item. pinWrapper builds a new wrapper on each call, so a value read
// back through it was not kept in the object that saved it. The last test goes further: it makes
// an identity with the openssl tool, imports it, then checks that the stored key and certificate
// still belong together.
QVKeychainWrapper pinWrapper(const std::string &account = "") {
  return QVKeychainWrapper(QVKeychainConstants::pinServiceNameKey(), account,
                           QVKeychainConstants::sharedKeychainGroupKey());
}

class Keychain : public ::testing::Test {
protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so without a bus address neither the cleaning below nor the
    // test body runs.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "no private D-Bus session";
    for (auto name : {QVKeychainConstants::serviceNameKey(), QVKeychainConstants::pinServiceNameKey()}) {
      // Items with and without a group are distinct, so both forms are deleted for both services.
      // The results are ignored because deleting an absent item reports failure.
      QVKeychainWrapper(name, "", QVKeychainConstants::accessGroupKey()).deletePassword();
      QVKeychainWrapper(name, "", std::nullopt).deletePassword();
    }
    kova::keychain::removeAllCertificateItems();
  }
};

TEST_F(Keychain, ConstantsAreTheSharedNames) {
  EXPECT_EQ(QVKeychainConstants::serviceNameKey(), "ZarvoKova");
  EXPECT_EQ(QVKeychainConstants::pinServiceNameKey(), "ZarvoKovaPIN");
  EXPECT_EQ(QVKeychainConstants::accessGroupKey(), QVKeychainConstants::sharedKeychainGroupKey());
}

TEST_F(Keychain, SaveTwiceReplacesAndAccountIsNotPartOfTheItem) {
  KeychainError e;
  ASSERT_TRUE(pinWrapper("alice").savePasswordInKeychain("first", &e)) << e.description();
  // A different account still overwrites the first value: both wrappers read "second" afterwards.
  ASSERT_TRUE(pinWrapper("bob").savePasswordInKeychain("second", &e)) << e.description();
  EXPECT_EQ(pinWrapper("alice").readPassword(), "second");
  EXPECT_EQ(pinWrapper("bob").readPassword(), "second");
  // The password item is separate from the PIN item.
  EXPECT_FALSE(QVKeychainWrapper("ZarvoKova", "", QVKeychainConstants::accessGroupKey()).readPassword());
}

TEST_F(Keychain, ReadAndDeleteWithoutItemReportNoPassword) {
  KeychainError e;
  EXPECT_FALSE(pinWrapper().readPassword(&e));
  EXPECT_EQ(e.kind, KeychainError::noPassword);
  // Cleared so that the check after the delete cannot pass on the kind left by the read.
  e = {};
  EXPECT_FALSE(pinWrapper().deletePassword(&e));
  EXPECT_EQ(e.kind, KeychainError::noPassword);
}

TEST_F(Keychain, DeleteRemovesTheItem) {
  ASSERT_TRUE(pinWrapper().savePasswordInKeychain("0a1b2c"));
  EXPECT_EQ(pinWrapper().deletePassword(), 1);
  EXPECT_FALSE(pinWrapper().readPassword());
}

TEST_F(Keychain, NonUtf8DataIsUnexpectedPasswordData) {
  // 0xff cannot occur in UTF-8, so these bytes can be stored as data but not returned as text. The
  // error kind must differ from noPassword, since the item does exist.
  ASSERT_TRUE(pinWrapper().saveDataInKeychain({0xff, 0xfe, 0x00, 0x41}));
  KeychainError e;
  EXPECT_FALSE(pinWrapper().readPassword(&e));
  EXPECT_EQ(e.kind, KeychainError::unexpectedPasswordData);
}

TEST_F(Keychain, WrapperWithoutGroupStoresWithoutGroup) {
  QVKeychainWrapper noGroup("ZarvoKova", "", std::nullopt);
  ASSERT_TRUE(noGroup.savePasswordInKeychain("pw"));
  EXPECT_EQ(noGroup.readPassword(), "pw");
  // An item without a group is not the grouped item.
  EXPECT_FALSE(QVKeychainWrapper("ZarvoKova", "", QVKeychainConstants::accessGroupKey()).readPassword());
}

TEST_F(Keychain, HandlerLeavesTheKeychainAlone) {
  // SetUp has removed the grouped item, so one found afterwards could only come from this call.
  keyChainWrapperHandler().savePassWordToKeychain("anything");
  EXPECT_FALSE(QVKeychainWrapper("ZarvoKova", "", QVKeychainConstants::accessGroupKey()).readPassword());
}

// A PKCS #12 identity made with the openssl tool.
std::vector<uint8_t> readFile(const std::string &p) {
  // A file that cannot be opened gives an empty vector, which the caller has to check. The
  // stream-buffer iterators copy raw bytes and skip no whitespace.
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST_F(Keychain, Pkcs12ImportKeepsKeyAsSecretAndCertificateBeside) {
  char tmpl[] = "/tmp/kova-p12-XXXXXX";
  // mkdtemp writes the final name into tmpl, so the array must be writable and dir is copied only
  // after the call.
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string dir = tmpl;
  using kova::tools::executeCommandAtLaunchPath;
  // With -nodes the key is written unencrypted, so the export command below can read it without a
  // passphrase.
  std::vector<std::string> mk{"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                              "-keyout", dir + "/k.pem", "-out", dir + "/c.pem", "-subj", "/CN=kc-user",
                              "-days", "2"};
  kova::tools::CommandError err;
  executeCommandAtLaunchPath("/usr/bin/openssl", &mk, &err);
  std::vector<std::string> ex{"pkcs12", "-export", "-inkey", dir + "/k.pem", "-in", dir + "/c.pem",
                              "-out", dir + "/id.p12", "-passout", "pass:p12pw"};
  executeCommandAtLaunchPath("/usr/bin/openssl", &ex, &err);
  auto p12 = readFile(dir + "/id.p12");
  ASSERT_FALSE(p12.empty()) << err.description;

  // The failing import runs first, so the count of one identity below also shows that it left
  // nothing behind.
  EXPECT_EQ(kova::keychain::importPKCS12(p12, "wrong"), -25293);
  ASSERT_EQ(kova::keychain::importPKCS12(p12, "p12pw"), 0);
  auto ids = kova::keychain::copyAllIdentities();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].label, "kc-user");

  EVP_PKEY *key = kova::keychain::copyPrivateKeyForCertificate(ids[0].certificate);
  ASSERT_TRUE(key);
  // d2i_X509 advances the pointer it is given, so it gets a separate variable.
  const unsigned char *p = ids[0].certificate.data();
  X509 *x = d2i_X509(nullptr, &p, static_cast<long>(ids[0].certificate.size()));
  ASSERT_TRUE(x);
  EXPECT_EQ(X509_check_private_key(x, key), 1);
  X509_free(x);
  EVP_PKEY_free(key);

  std::vector<uint8_t> other = ids[0].certificate;
  // The last byte lies in the signature, so the DER lengths and the public key stay the same. The
  // lookup must still find no key for the altered certificate.
  other.back() ^= 1;
  EXPECT_EQ(kova::keychain::copyPrivateKeyForCertificate(other), nullptr);
  EXPECT_TRUE(QVKeychainWrapper::addCertificateToKeyChain(ids[0].certificate, "copy"));
  EXPECT_FALSE(QVKeychainWrapper::addCertificateToKeyChain({1, 2, 3}, "junk"));
  // Two are expected: the imported certificate and the one added as "copy". The three junk bytes
  // add none.
  EXPECT_EQ(kova::keychain::copyAllCertificates().size(), 2u);
  std::filesystem::remove_all(dir);
}

} // namespace
