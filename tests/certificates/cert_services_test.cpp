// Engine certificate callbacks and certificate helpers without a keychain: chain validation
// against a trust folder, gateway identity, DN filters, ECDSA signature forms.
#include "support/certificates/certificate_utils.h"
#include "support/certificates/kovaplugin_cert.h"
#include "support/certificates/kovaplugin_utils.h"

#include "certificates/kit_dn.h"
#include "certificates/test_pki.h"

#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>

namespace {

using kova::test::SubjectDn;
using kova::test::TestPki;
using Bytes = std::vector<uint8_t>;

// One set of certificates serves the whole suite, since generating keys for every test would be
// slow. The tests refer to them by the short names given here, and must not change them. The
// configuration is what varies, and TearDown() clears it.
class CertServices : public ::testing::Test {
protected:
  // Issuers have to be made before what they sign. The roots named root and rsaroot become trusted
  // at the end; rogue is built the same way but stays outside the trust folder.
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    TestPki &p = *pki_;
    p.rootCa("root", "/CN=Kova Test Root", "ec:P-256");
    p.rootCa("rogue", "/CN=Rogue Root", "ec:P-256");
    // A path length of 0 lets this CA sign end certificates but no further CA. The certificate
    // inter2 breaks that rule, and deep hangs below it.
    const std::string ca = "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n";
    const std::string leaf = "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n";
    p.issue("inter", "/CN=Kova Test Intermediate", "root", ca, "0x10", "ec:P-256");
    // Carries both a DNS name and an IP address, because the identity test connects by either.
    p.issue("gw", "/C=US/O=Zarvo/OU=VPN/CN=gw.example.test", "inter",
            leaf + "subjectAltName=DNS:gw.example.test,IP:192.0.2.1\n", "0x11", "ec:P-256");
    p.issue("rogueLeaf", "/CN=gw.example.test", "rogue", leaf + "subjectAltName=DNS:gw.example.test\n", "0x12",
            "ec:P-256");
    // The validity window lies wholly in the past here and wholly in the future for the next one,
    // so the results do not depend on when the suite runs within that span.
    p.issue("expired", "/CN=gw.example.test", "inter", leaf + "subjectAltName=DNS:gw.example.test\n", "0x13",
            "ec:P-256", "20200101000000Z", "20210101000000Z");
    p.issue("notyet", "/CN=gw.example.test", "inter", leaf, "0x14", "ec:P-256", "20400101000000Z",
            "20410101000000Z");
    // Marked as no CA and yet used to sign underNotCa. The signature itself is correct, so only a
    // check of the CA flag can refuse that chain.
    p.issue("notca", "/CN=Not A CA", "root", leaf, "0x15", "ec:P-256");
    p.issue("underNotCa", "/CN=gw.example.test", "notca", leaf, "0x16", "ec:P-256");
    p.issue("inter2", "/CN=Second Intermediate", "inter", ca, "0x17", "ec:P-256");  // beyond pathlen 0
    p.issue("deep", "/CN=gw.example.test", "inter2", leaf, "0x18", "ec:P-256");
    p.issue("caOnlyKu", "/CN=gw.example.test", "inter", "basicConstraints=CA:FALSE\nkeyUsage=keyEncipherment\n",
            "0x19", "ec:P-256");
    p.rootCa("rsaroot", "/CN=Kova RSA Root", "rsa:2048");
    // Signed directly by a trusted root, which leaves the MD5 digest as the reason for refusal.
    p.issue("md5leaf", "/CN=gw.example.test", "rsaroot", leaf, "0x1A", "rsa:2048", "", "", "md5");
    p.issue("p224", "/CN=p224", "root", leaf, "0x1B", "ec:P-224");
    p.issue("p521", "/CN=p521", "root", leaf, "0x1C", "ec:P-521");
    // The subject and the alternative name hold different addresses, so a test can tell which one
    // was picked.
    p.issue("mail", "/CN=user/emailAddress=subject@example.test", "root",
            leaf + "subjectAltName=email:san@example.test\n", "0x1D", "ec:P-256");
    p.trustOnly({"root", "rsaroot"});
  }
  // The variable would otherwise keep naming a trust folder of the deleted PKI for suites that run
  // later in this process.
  static void TearDownTestSuite() {
    delete pki_;
    unsetenv("KOVA_TRUST_DIR");
  }
  // The configuration is global to the process; without this reset a gateway name or filter would
  // carry over into the next test.
  void TearDown() override { certservices_configure({}); }

  // Builds the linked list the engine passes, end certificate first. For {"gw", "inter"} node 0
  // points to node 1 and node 1 ends the list with null. At least one name is needed.
  static int32_t chainCheck(std::initializer_list<const char *> names) {
    std::vector<Bytes> ders;
    for (auto n : names)
      ders.push_back(pki_->der(n));
    // The nodes hold plain pointers into ders and into this vector itself. Both have their final
    // size before a pointer is taken, as a later reallocation would leave the pointers dangling.
    std::vector<certListNode> nodes(ders.size());
    for (size_t i = 0; i < ders.size(); ++i)
      nodes[i] = {ders[i].data(), uint32_t(ders[i].size()), i + 1 < ders.size() ? &nodes[i + 1] : nullptr};
    return verifyCertificateChainInStore(0, nodes.data());
  }

  static TestPki *pki_;
};
TestPki *CertServices::pki_ = nullptr;

TEST_F(CertServices, ChainsAreValidatedFully) {
  // The trusted root may be left out of the chain or sent along; the result is the same.
  EXPECT_EQ(chainCheck({"gw", "inter"}), 0);
  EXPECT_EQ(chainCheck({"gw", "inter", "root"}), 0);
  // Each chain is meant to fail for the reason given beside it, with the rest in order. The first
  // shows that inter is not found by itself: it is signed by a trusted root but is not in the
  // trust folder.
  struct Case { std::initializer_list<const char *> chain; const char *why; } refused[] = {
      {{"gw"}, "intermediate missing"},
      {{"rogueLeaf", "rogue"}, "untrusted CA"},
      {{"rogue"}, "self-signed leaf not in the trust store"},
      {{"expired", "inter"}, "expired leaf"},
      {{"notyet", "inter"}, "not yet valid"},
      {{"underNotCa", "notca"}, "issuer without CA flag"},
      {{"deep", "inter2", "inter"}, "path length exceeded"},
      {{"caOnlyKu", "inter"}, "leaf key usage without signatures"},
      {{"md5leaf"}, "MD5 signature"},
  };
  for (const auto &c : refused)
    EXPECT_EQ(chainCheck(c.chain), kCertVerifyRejected) << c.why;
}

TEST_F(CertServices, SingleCaVerification) {
  auto inter = pki_->der("inter");
  // An intermediate passes on its own, because its issuer is a trusted root.
  EXPECT_EQ(verifyCertificateInStore(0, inter.data(), uint32_t(inter.size()), 0), 0);
  auto rogue = pki_->der("rogue");
  EXPECT_EQ(verifyCertificateInStore(0, rogue.data(), uint32_t(rogue.size()), 1), kCertVerifyRejected);
  // Bytes that are no certificate get the same refusal as an untrusted one.
  uint8_t junk[] = {0x30, 0x00};
  EXPECT_EQ(verifyCertificateInStore(0, junk, sizeof junk, 0), kCertVerifyRejected);
}

TEST_F(CertServices, GatewayIdentityNeedsGatewayOrFilter) {
  auto gw = pki_->der("gw");
  SubjectDn dn(gw);
  ASSERT_TRUE(dn.dn);
  // Neither configured: refused, not "accept any".
  EXPECT_EQ(certificateLeafDNTest(dn.dn), kCertDnNoMatch);
  EXPECT_EQ(certificateLeafIdentityCheck(0, gw.data(), uint32_t(gw.size())), kCertVerifyRejected);

  // Host names compare without regard to case, and an address must equal the one in the
  // certificate. The parent domain alone does not match.
  struct Case { const char *gateway; int32_t want; } cases[] = {
      {"gw.example.test", 0}, {"GW.Example.Test", 0}, {"192.0.2.1", 0},
      {"other.example.test", kCertVerifyRejected}, {"192.0.2.2", kCertVerifyRejected},
      {"example.test", kCertVerifyRejected},
  };
  for (auto c : cases) {
    CertServicesConfig cfg;
    cfg.gateway = c.gateway;
    certservices_configure(cfg);
    // A configured gateway without filters makes the name test pass whatever the gateway is. Only
    // the identity check below tells the right gateway from a wrong one.
    EXPECT_EQ(certificateLeafDNTest(dn.dn), 0) << c.gateway;
    EXPECT_EQ(certificateLeafIdentityCheck(0, gw.data(), uint32_t(gw.size())), c.want) << c.gateway;
  }
}

TEST_F(CertServices, DnFilterEntries) {
  auto gw = pki_->der("gw");            // C=US O=Zarvo OU=VPN CN=gw.example.test
  auto noC = pki_->der("rogueLeaf");    // CN only
  SubjectDn dn(gw), dnNoC(noC);
  using F = std::map<std::string, std::string>;
  // Values compare exactly, so a change of case is refused here, unlike with gateway names. An
  // empty value lets the second case pass although the certificate has an OU. A key left out of
  // the entry is different: the fifth case fails although the values it does give match. The last
  // one fails on a certificate that has a CN and nothing else.
  struct Case { F entry; bool full; int32_t want; } cases[] = {
      {{{"rdn_cn", "gw.example.test"}, {"rdn_o", "Zarvo"}, {"rdn_c", "US"}, {"rdn_ou", "VPN"}}, true, 0},
      {{{"rdn_cn", "gw.example.test"}, {"rdn_o", "Zarvo"}, {"rdn_c", "US"}, {"rdn_ou", ""}}, true, 0},
      {{{"rdn_cn", "GW.example.test"}, {"rdn_o", "Zarvo"}, {"rdn_c", "US"}, {"rdn_ou", ""}}, true, kCertDnNoMatch},
      {{{"rdn_cn", "gw.example.test"}, {"rdn_o", "Zarvo"}, {"rdn_c", "US"}, {"rdn_ou", "Other"}}, true, kCertDnNoMatch},
      {{{"rdn_cn", "gw.example.test"}, {"rdn_o", "Zarvo"}, {"rdn_ou", ""}}, true, kCertDnNoMatch},  // no C
      {{{"rdn_cn", "gw.example.test"}, {"rdn_o", ""}, {"rdn_c", ""}, {"rdn_ou", ""}}, false, kCertDnNoMatch},
  };
  for (const auto &c : cases) {
    CertServicesConfig cfg;
    cfg.rdnFilters = {c.entry};
    certservices_configure(cfg);
    // The refusal comes from this call alone: the identity check below gives 0 even in the cases
    // where the name test finds no match. Both results are needed for a decision.
    EXPECT_EQ(certificateLeafDNTest(c.full ? dn.dn : dnNoC.dn), c.want);
    // With a filter set, the filter decides, not the gateway name.
    EXPECT_EQ(certificateLeafIdentityCheck(0, gw.data(), uint32_t(gw.size())), 0);
  }
  // A name without any parts is an error of its own, reported as -1 before a filter is looked at.
  certDistinguishedName *empty = nullptr;
  CA_MGMT_allocCertDistinguishedName(&empty);
  EXPECT_EQ(certificateLeafDNTest(empty), -1);
  CA_MGMT_freeCertDistinguishedName(&empty);
}

// r || s to DER must give what OpenSSL verifies, for every curve size including P-521's
// 66-byte coordinates and values with a high bit or leading zeros.
TEST_F(CertServices, EcdsaRawSignatureBecomesMinimalDer) {
  for (const char *curve : {"P-256", "P-384", "P-521"}) {
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
    ASSERT_TRUE(key);
    // Rounded up to whole bytes: 256 bits give 32, 384 give 48, and 521 give (521 + 7) / 8 = 66.
    int coord = (EVP_PKEY_get_bits(key) + 7) / 8;
    // Each signature uses a fresh random number, so r and s differ from round to round. Repeating
    // makes values with the high bit set all but certain, and gives shorter values a chance to
    // turn up.
    for (int round = 0; round < 20; ++round) {
      unsigned char hash[32];
      for (auto &b : hash)
        b = static_cast<unsigned char>(round * 13 + 1);
      EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
      size_t len = 0;
      EVP_PKEY_sign_init(ctx);
      // The first call only asks for the largest possible size. The second writes the signature
      // and its true length, which is often smaller, hence the resize.
      EVP_PKEY_sign(ctx, nullptr, &len, hash, sizeof hash);
      Bytes der(len);
      EVP_PKEY_sign(ctx, der.data(), &len, hash, sizeof hash);
      der.resize(len);
      const unsigned char *p = der.data();
      ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, long(der.size()));
      Bytes raw(size_t(2 * coord));
      // Pads on the left with zeros to the full coordinate width, as the raw form needs fixed
      // halves: 64 bytes in all for P-256 and 132 for P-521.
      BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), coord);
      BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + coord, coord);
      ECDSA_SIG_free(sig);
      // The converter allocates the result, and the caller releases it with free().
      uint8_t *out = nullptr;
      int32_t n = convertIEEEP1363ToDER(int32_t(raw.size()), raw.data(), &out);
      ASSERT_GT(n, 0);
      Bytes back(out, out + n);
      std::free(out);
      EXPECT_EQ(back, der) << curve;  // OpenSSL writes minimal DER, so equal bytes
      EVP_PKEY_verify_init(ctx);
      EXPECT_EQ(EVP_PKEY_verify(ctx, back.data(), back.size(), hash, sizeof hash), 1);
      EVP_PKEY_CTX_free(ctx);
    }
    EVP_PKEY_free(key);
  }
  uint8_t *out = nullptr;
  // Three bytes cannot be split into two equal halves, so the converter answers with a negative
  // number.
  uint8_t odd[3] = {1, 2, 3};
  EXPECT_LT(convertIEEEP1363ToDER(3, odd, &out), 0);
}

TEST_F(CertServices, KeyFactsAndExpiry) {
  EXPECT_EQ(kova::certs::getECCertKeySize(pki_->der("p224")), 224);
  EXPECT_EQ(kova::certs::getECCertKeySize(pki_->der("p521")), 521);
  // Input that cannot be parsed gives size 0 and no error.
  EXPECT_EQ(kova::certs::getECCertKeySize(Bytes{1, 2}), 0);
  EXPECT_EQ(kova::certs::getECCurveSize({0x06, 0x03, 0x2B, 0x65, 0x70}), 256);
  // The key type decides the value: 1 for the RSA certificate and 2 for the elliptic curve one.
  EXPECT_EQ(kova::certs::getCertAlog(pki_->der("md5leaf")), 1u);
  EXPECT_EQ(kova::certs::getCertAlog(pki_->der("gw")), 2u);
  auto notyet = pki_->der("notyet"), expired = pki_->der("expired"), gw = pki_->der("gw");
  // "Expired" here means not usable now: a certificate whose time has not come counts as well, and
  // so does a null pointer.
  EXPECT_TRUE(CertificateUtils::isCertificateExpired(&notyet));
  EXPECT_TRUE(CertificateUtils::isCertificateExpired(&expired));
  EXPECT_TRUE(CertificateUtils::isCertificateExpired(nullptr));
  EXPECT_FALSE(CertificateUtils::isCertificateExpired(&gw));
  // The method follows from this global: 521 gives 11, 384 gives 10 and 256 gives 9. The order
  // leaves 256 behind for the tests that follow.
  ecUserSelectedCertKeySize = 521;
  EXPECT_EQ(IKE_CUSTOM_getECMethod(), 11);
  ecUserSelectedCertKeySize = 384;
  EXPECT_EQ(IKE_CUSTOM_getECMethod(), 10);
  ecUserSelectedCertKeySize = 256;
  EXPECT_EQ(IKE_CUSTOM_getECMethod(), 9);
}

TEST_F(CertServices, PivVersionComparesNumerically) {
  // Version 10 must count as later than 5, which a comparison as text would get wrong. The first
  // number settles 4.99.99, and a version with one part is accepted.
  struct Case { Bytes v; bool yes; } cases[] = {
      {{4, 3, 7}, false}, {{5, 0, 0}, true}, {{5, 2, 1}, true}, {{10, 0, 0}, true}, {{4, 99, 99}, false}, {{5}, true}};
  for (const auto &c : cases)
    EXPECT_EQ(CertificateUtils::versionAtLeast5(c.v), c.yes);
}

TEST_F(CertServices, FilterCriteriaPreferTheAlternativeNameAddress) {
  auto mail = pki_->der("mail");
  auto c = CertificateUtils::dictionaryForCertificatesFilteringCriteria(&mail);
  EXPECT_EQ(c.commonName, "user");
  EXPECT_EQ(c.SANEmailAddress, "san@example.test");
  // The general address field also takes the alternative name's value, although the subject has an
  // address of its own.
  EXPECT_EQ(c.emailAddress, "san@example.test");
  EXPECT_EQ(c.certificateIssuer, "Kova Test Root");
  auto gw = pki_->der("gw");
  c = CertificateUtils::dictionaryForCertificatesFilteringCriteria(&gw);
  EXPECT_EQ(c.organizationalUnitName, std::vector<std::string>{"VPN"});
  EXPECT_EQ(c.subjectAltName, "gw.example.test");
  // A null certificate gives a record with empty fields, so callers can read it without a check.
  EXPECT_EQ(CertificateUtils::dictionaryForCertificatesFilteringCriteria(nullptr).commonName, "");
}

TEST_F(CertServices, CertificateInfoCarriesTrustAndDates) {
  auto gw = pki_->der("gw");
  auto info = CertificateUtils::getCertificationInfo(&gw);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->CertificateInfoSubjectCommonName, "gw.example.test");
  EXPECT_EQ(info->CertificateInfoIssuedBy, "Kova Test Intermediate");
  EXPECT_GT(info->CertificateInfoValidToDate, 0);
  // The intermediate is not in the trust folder and no keychain holds it here.
  EXPECT_FALSE(info->CertificateInfoIsValid);
  auto inter = pki_->der("inter");
  CertificateError e;
  EXPECT_TRUE(CertificateUtils::isCertificateTrusted(inter, &e));
  auto rogue = pki_->der("rogueLeaf");
  EXPECT_FALSE(CertificateUtils::isCertificateTrusted(rogue, &e));
  // The error is filled in on refusal; the same object served the accepted certificate just
  // before.
  EXPECT_EQ(e.code, -9);
}

// The system bundle (here named by the environment, as OpenSSL's default paths allow) is trusted,
// and a changed bundle is read again: the parsed copy serves only the file it was read from.
TEST_F(CertServices, SystemBundleIsTrustedAndReadAgainWhenItChanges) {
  const std::string bundle = pki_->path("bundle.pem");
  const char *saved = std::getenv("SSL_CERT_FILE");
  // Copied at once, because setenv() may invalidate the pointer getenv() returned.
  const std::string savedValue = saved ? saved : "";
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  // Its issuer is not in the trust folder, so the bundle alone can make it trusted.
  auto rogueLeaf = pki_->der("rogueLeaf");
  CertificateError e;
  // The third step returns to the first CA, so an answer remembered from either earlier step would
  // show up as a wrong result in one of the later ones.
  struct Step { const char *ca; bool trusted; } steps[] = {{"rogue", true}, {"rsaroot", false}, {"rogue", true}};
  for (const Step &step : steps) {
    // Replaced, not rewritten in place, as package tools do: a new file each time.
    std::filesystem::copy_file(pki_->path(std::string(step.ca) + ".crt"), bundle + ".new",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(bundle + ".new", bundle);
    EXPECT_EQ(CertificateUtils::isCertificateTrusted(rogueLeaf, &e), step.trusted) << "bundle holds " << step.ca;
  }
  // A variable that was not set has to be removed again: setting it to an empty value would not be
  // the same.
  if (saved)
    setenv("SSL_CERT_FILE", savedValue.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
}

} // namespace
