// The engine's client identity and signatures over the Secret Service (run-with-keyring), and
// with a PIV card when pcscd with the virtual reader is there too (run-with-pcscd).
#include "support/certificates/certificate_utils.h"
#include "support/certificates/kovaplugin_cert.h"
#include "support/keychain/keychain_identities.h"
#include "support/keychain/qv_keychain_wrapper.h"
#include "support/secrets/aes256_crypter.h"

#include "certificates/kit_dn.h"
#include "certificates/test_pki.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

// POSIX leaves the declaration to the program. startCard() passes it on, so the card emulator gets
// the test's environment.
extern char **environ;

namespace {

using kova::test::SubjectDn;
using kova::test::TestPki;
using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty result, which the import that follows then has to
// refuse.
Bytes readFile(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Each test starts with the same two identities in the keychain, takes one with getcert_context()
// and signs with getsign(). The record carries the chosen identity from the first call to the
// second.
class EngineIdentity : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    TestPki &p = *pki_;
    p.rootCa("root", "/CN=Identity Root", "ec:P-256");
    p.issue("inter", "/CN=Identity Intermediate", "root",
            "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n", "0x20", "ec:P-256");
    p.issue("rsauser", "/CN=rsa-user", "inter", "keyUsage=digitalSignature\n", "0x21", "rsa:2048");
    p.issue("ecuser", "/CN=ec-user", "inter", "keyUsage=digitalSignature\n", "0x22", "ec:P-256");
    p.issue("p521user", "/CN=p521-user", "inter", "keyUsage=digitalSignature\n", "0x23", "ec:P-521");
    // A self-signed look-alike with its own key. Only the signature, not the name, tells it from
    // the real intermediate.
    p.rootCa("fakeinter", "/CN=Identity Intermediate", "ec:P-256");  // same name, not trusted
    // Each container holds the user's key and certificate together with the intermediate, so
    // importing one also supplies the issuer.
    for (const char *u : {"rsauser", "ecuser", "p521user"})
      p.openssl({"pkcs12", "-export", "-inkey", p.path(std::string(u) + ".key"), "-in",
                 p.path(std::string(u) + ".crt"), "-certfile", p.path("inter.crt"), "-out",
                 p.path(std::string(u) + ".p12"), "-passout", "pass:pw"});
    // The intermediate is left out of the trust folder, so it has to come from the keychain.
    p.trustOnly({"root"});
  }
  static void TearDownTestSuite() {
    delete pki_;
    unsetenv("KOVA_TRUST_DIR");
  }
  void SetUp() override {
    // The keychain is reached over the session bus, so without one the test is skipped before it
    // touches the store.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs run-with-keyring";
    // Emptying first makes the counts below exact, whatever an earlier test left. The P-521
    // identity is not imported here; the one test that needs it does so itself.
    kova::keychain::removeAllCertificateItems();
    ASSERT_EQ(kova::keychain::importPKCS12(readFile(pki_->path("rsauser.p12")), "pw"), 0);
    ASSERT_EQ(kova::keychain::importPKCS12(readFile(pki_->path("ecuser.p12")), "pw"), 0);
  }
  // The descriptor's certificate was allocated for the caller, so it is freed here. Clearing the
  // descriptor keeps no dangling pointer, and a null one from a failed or skipped test does no
  // harm to free().
  void TearDown() override {
    certservices_reset(rec_);
    std::free(desc_.pCertificate);
    desc_ = {};
    cleanup_certstore();
  }

  // Signs a hash of `hashLen` bytes `fill` with the identity taken: the signature's length when
  // it verifies with the certificate's key, else 0.
  int32_t verifiedSignatureLength(const Bytes &cert, size_t hashLen, uint8_t fill) {
    Bytes hash(hashLen, fill);
    uint8_t *sig = nullptr;
    const int32_t n = getsign(rec_, hash.data(), uint16_t(hash.size()), &sig);
    const bool ok = n > 0 && kova::test::signatureVerifies(cert, hash.data(), hash.size(), sig, size_t(n));
    // Released on both paths, after the check has read it; sig is still null when no signature was
    // made.
    std::free(sig);
    return ok ? n : 0;
  }

  static TestPki *pki_;
  CertServicesRecord rec_;
  certDescriptor desc_{};
};
TestPki *EngineIdentity::pki_ = nullptr;

TEST_F(EngineIdentity, RsaIdentitySignsWithTheKeychainKey) {
  Bytes cert = pki_->der("rsauser");
  ASSERT_EQ(getcert_context(rec_, &cert, &desc_), 0);
  EXPECT_EQ(rec_.m_key_kind, 1);
  // A 2048-bit key gives signatures of 2048 / 8 = 256 bytes, so the test can ask for that exact
  // length at the end.
  EXPECT_EQ(rec_.m_sign_len, 256);
  EXPECT_EQ(rec_.m_tls_identity, "rsa-user");
  EXPECT_EQ(Bytes(desc_.pCertificate, desc_.pCertificate + desc_.certLength), cert);
  EXPECT_EQ(desc_.keyAlgo, 1u);
  // The intermediate came with the PKCS #12 file; the root is the trust folder's.
  ASSERT_EQ(g_nIntermediateCerts, 2);
  EXPECT_EQ(Bytes(g_InterCerts[0].pCertificate, g_InterCerts[0].pCertificate + g_InterCerts[0].certLength),
            pki_->der("inter"));
  EXPECT_EQ(verifiedSignatureLength(cert, 20, 0x5C), 256);
}

TEST_F(EngineIdentity, EcIdentitySignsDer) {
  Bytes cert = pki_->der("ecuser");
  ASSERT_EQ(getcert_context(rec_, &cert, &desc_), 0);
  EXPECT_EQ(rec_.m_key_kind, 2);
  // For an elliptic curve key this is the size of one coordinate, 256 / 8 = 32, and not that of
  // the signature. The DER form varies in length, so the check below asks only for a signature
  // that verifies.
  EXPECT_EQ(rec_.m_sign_len, 32);
  EXPECT_EQ(ecUserSelectedCertKeySize, 256);
  EXPECT_GT(verifiedSignatureLength(cert, 32, 0x77), 0);
}

TEST_F(EngineIdentity, P521IdentityHas66ByteCoordinatesAndMethod11) {
  ASSERT_EQ(kova::keychain::importPKCS12(readFile(pki_->path("p521user.p12")), "pw"), 0);
  Bytes cert = pki_->der("p521user");
  ASSERT_EQ(getcert_context(rec_, &cert, &desc_), 0);
  // 521 bits need 66 bytes: 65 would hold only 520.
  EXPECT_EQ(rec_.m_sign_len, 66);
  EXPECT_EQ(ecUserSelectedCertKeySize, 521);
  EXPECT_EQ(IKE_CUSTOM_getECMethod(), 11);
  EXPECT_GT(verifiedSignatureLength(cert, 64, 0x21), 0);
  // The key size is global and outlives the test, so it is set back for those that follow.
  ecUserSelectedCertKeySize = 256;
}

TEST_F(EngineIdentity, UnknownCertificateOrNoneFails) {
  // This certificate is in the store but has no private key there, so it cannot serve as an
  // identity.
  Bytes other = pki_->der("inter");
  EXPECT_EQ(getcert_context(rec_, &other, &desc_), -1);
  EXPECT_EQ(desc_.pCertificate, nullptr);
  EXPECT_EQ(getcert_context(rec_, nullptr, &desc_), -1);
  uint8_t *sig = nullptr;
  uint8_t h[20] = {0};
  EXPECT_EQ(getsign(rec_, h, 20, &sig), -1);  // no identity: signature length 0
}

TEST_F(EngineIdentity, IssuerFoundByNameMustBeTrusted) {
  SubjectDn dn(pki_->der("inter"));
  certDescriptor found{};
  ASSERT_EQ(findCertificateInStore(0, dn.dn, &found), 0);
  EXPECT_EQ(Bytes(found.pCertificate, found.pCertificate + found.certLength), pki_->der("inter"));
  // The bytes found belong to the caller until this call, which frees them and sets the pointer to
  // null. A null descriptor is reported as an error and not followed.
  EXPECT_EQ(releaseStoreCertificate(0, &found), 0);
  EXPECT_EQ(found.pCertificate, nullptr);
  EXPECT_EQ(releaseStoreCertificate(0, nullptr), -6001);
  // Only a look-alike with the same name is in the store now.
  kova::keychain::removeAllCertificateItems();
  ASSERT_EQ(kova::keychain::addCertificate(pki_->der("fakeinter"), "Identity Intermediate"), 0);
  // The name matches, but the certificate does not lead to the trusted root, so nothing is
  // returned.
  EXPECT_EQ(findCertificateInStore(0, dn.dn, &found), -1);
  EXPECT_EQ(found.pCertificate, nullptr);
}

TEST_F(EngineIdentity, ListsAndImport) {
  auto all = CertificateUtils::getAllCertificates();
  // Two, although the intermediate was imported as well: it is not part of this list.
  ASSERT_EQ(all.size(), 2u);
  ASSERT_EQ(kova::keychain::importPKCS12(readFile(pki_->path("rsauser.p12")), "pw"), 0);  // same again
  // Importing the same identity again adds no second entry.
  EXPECT_EQ(CertificateUtils::getAllCertificates().size(), 2u);
  Bytes rsa = pki_->der("rsauser");
  EXPECT_NE(CertificateUtils::getIndexOfCertificate(&rsa, all), CertificateUtils::NSNotFound);
  EXPECT_EQ(CertificateUtils::getIndexOfCertificate(nullptr, all), CertificateUtils::NSNotFound);

  // A file name with shell syntax stays a file name.
  std::string odd = pki_->path("odd; touch kova-pwned $(id).pem");
  std::filesystem::copy_file(pki_->path("fakeinter.crt"), odd);
  CertificateError e;
  auto out = CertificateUtils::installCertificateFromPath(odd, &e);
  ASSERT_TRUE(out) << e.description;
  EXPECT_NE(out->find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("kova-pwned"));
  EXPECT_FALSE(CertificateUtils::installCertificateFromPath("", &e));
  // A readable file that holds a private key and no certificate is refused.
  EXPECT_FALSE(CertificateUtils::installCertificateFromPath(pki_->path("root.key"), &e));
  auto chain = CertificateUtils::getCertificateChain(&rsa, &e);
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->size(), 2u);
  EXPECT_TRUE(CertificateUtils::setIdentityACL("rsa-user", "/usr/sbin/kova-agent", &e));
}

// With pcscd and the card emulator as well: the card signs, the saved PIN comes from the
// Secret Service, and a refused card falls back to the keychain key.
class EngineSmartCard : public EngineIdentity {
protected:
  void SetUp() override {
    EngineIdentity::SetUp();
    // A skip inside the base method returns from that method alone, so it has to be checked here
    // before going on.
    if (IsSkipped())
      return;
    if (!std::getenv("KOVA_VPCD_PORT"))
      GTEST_SKIP() << "needs run-with-pcscd";
  }
  // The emulator is stopped and collected first, and the reader must then report no card, or the
  // next test could meet the old one. The base clean-up comes last.
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      KovaCardGone();
    }
    EngineIdentity::TearDown();
  }
  void startCard(const std::string &who) {
    std::string script = std::string(std::getenv("KOVA_SOURCE_DIR")) + "/tests/piv/piv_card.py";
    std::vector<std::string> args{"python3", script, "--port", std::getenv("KOVA_VPCD_PORT"), "--key",
                                  pki_->path(who + ".key"), "--cert", pki_->path(who + ".crt")};
    // The pointers refer to the strings in args, which must therefore stay unchanged until the
    // process has been started. posix_spawnp() needs the closing null and returns an error number,
    // not -1.
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ), 0);
    // The emulator (a Python start-up) may take long on a busy machine: a generous bound.
    for (int i = 0; i < 600 && !CertificateUtils::isPIVCard(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(CertificateUtils::isPIVCard()) << "the card emulator never showed a card";
  }
  static void KovaCardGone() {
    for (int i = 0; i < 600 && CertificateUtils::isPIVCard(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The PIN is encrypted before it is stored, under the service and group names from which the
  // engine is to read it.
  void savePin(const std::string &pin) {
    auto protectedPin = kova::secrets::aesEncryptedString(pin);
    ASSERT_TRUE(protectedPin);
    ASSERT_TRUE(QVKeychainWrapper(QVKeychainConstants::pinServiceNameKey(), "",
                                  QVKeychainConstants::sharedKeychainGroupKey())
                    .savePasswordInKeychain(*protectedPin));
  }
  // The card's identity (ec-user) is found as a card certificate and a digest filled with
  // `fill` gets a signature that verifies with its certificate.
  void expectCardIdentitySigns(uint8_t fill) {
    Bytes cert = pki_->der("ecuser");
    ASSERT_EQ(getcert_context(rec_, &cert, &desc_), 0);
    // Shows that the identity came from the card even when the keychain holds the same one.
    EXPECT_EQ(isSmartCardCert, 1);
    EXPECT_GT(verifiedSignatureLength(cert, 32, fill), 0);
  }
  // Stays at -1 until a card is started, so TearDown() does not signal a process that was never
  // created.
  pid_t pid_ = -1;
};

TEST_F(EngineSmartCard, CardSignsWithTheSavedPin) {
  // A failed ASSERT inside the helper only leaves the helper, so this wrapper is needed to stop
  // the test as well.
  ASSERT_NO_FATAL_FAILURE(startCard("ecuser"));
  savePin("123456");
  // SetUp() imported the same key into the keychain. Left there, it could make the signature and
  // hide a card that failed.
  kova::keychain::removeAllCertificateItems();  // the key lives on the card only
  expectCardIdentitySigns(0x31);
}

TEST_F(EngineSmartCard, RefusedCardFallsBackToTheKeychainKey) {
  ASSERT_NO_FATAL_FAILURE(startCard("ecuser"));
  // The keychain still holds the key from SetUp(), the same one the card was given, so the
  // fallback's signature verifies with the card's certificate.
  savePin("999999");  // wrong: the card refuses, the keychain key signs
  expectCardIdentitySigns(0x32);
}

TEST_F(EngineSmartCard, UnreadablePinFailsWithoutCardOrFallback) {
  ASSERT_NO_FATAL_FAILURE(startCard("ecuser"));
  // With no PIN saved the identity is still found, but signing fails outright. The keychain key is
  // present and is not used: the fallback applies when the card refuses, not when there is no PIN
  // to offer.
  QVKeychainWrapper(QVKeychainConstants::pinServiceNameKey(), "", QVKeychainConstants::sharedKeychainGroupKey())
      .deletePassword();
  Bytes cert = pki_->der("ecuser");
  ASSERT_EQ(getcert_context(rec_, &cert, &desc_), 0);
  uint8_t *sig = nullptr;
  Bytes hash(32, 1);
  EXPECT_EQ(getsign(rec_, hash.data(), 32, &sig), -1);
  // A failed call leaves the pointer null, so the caller has nothing to free.
  EXPECT_EQ(sig, nullptr);
}

} // namespace
