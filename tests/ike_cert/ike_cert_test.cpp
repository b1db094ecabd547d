// The IKE certificate layer with the product's own host callbacks and a throw-away PKI.
#include "ike/cert/ike_cert.h"
#include "ike/core/ike.h"
#include "ike/core/ike_crypto.h"
#include "kit/cert/pkcs.h"
#include "support/certificates/kovaplugin_cert.h"

#include "certificates/test_pki.h"
#include "ike/engine_hooks.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using kova::test::TestPki;
using Bytes = std::vector<uint8_t>;

// The host's hooks take the support layer's list type: the chain is copied, not cast.
int32_t chainVerifier(uint32_t inst, const ikeCertListNode *chain) { return verifyChainInStore(inst, chain); }

// DER copies of the chain last given to the revocation hook, in list order. The tests read it to
// learn which certificates were passed on for revocation.
std::vector<Bytes> g_revocationSeen;
// Copies the bytes because the list nodes belong to the caller. It clears the record first, so
// after two key requests only the later chain is left, and it returns 0 so that revocation does
// not decide a test.
int32_t ocspRecorder(int32_t, const ikeCertListNode *l) {
  g_revocationSeen.clear();
  for (; l; l = l->next)
    g_revocationSeen.emplace_back(l->der, l->der + l->len);
  return 0;
}

// What the host store will answer; while empty, the lookup fails as if the host had no such
// certificate.
Bytes g_lookupAnswer;
// Ignores the name asked for and returns whatever the test put in g_lookupAnswer, which lets a
// test offer a wrong issuer. The answer is a fresh malloc'd copy, so the caller's release cannot
// touch the global.
int32_t lookupFromTest(uint32_t, const certDistinguishedName *, certDescriptor *out) {
  if (g_lookupAnswer.empty())
    return -1;
  out->pCertificate = static_cast<ubyte *>(std::malloc(g_lookupAnswer.size()));
  std::memcpy(out->pCertificate, g_lookupAnswer.data(), g_lookupAnswer.size());
  out->certLength = static_cast<ubyte4>(g_lookupAnswer.size());
  return 0;
}

// The PKI is built once for the suite, while hooks, settings and addresses are set again for each
// test. gtest creates a new fixture object per test, so sa_, ctx_ and held_ start out empty.
class IkeCert : public ::testing::Test {
protected:
  // Builds two parallel hierarchies: root, inter, gw and rogue, rogueInter, rogueGw. The CAs carry
  // equal names in both but have different keys, so code that matched issuers by name alone would
  // take one for the other.
  static void SetUpTestSuite() {
    IKE_cryptoInit();
    pki_ = new TestPki();
    TestPki &p = *pki_;
    const std::string ca = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n";
    const std::string leaf = "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n";
    p.rootCa("root", "/CN=IKE Root", "ec:P-256");
    p.rootCa("rogue", "/CN=IKE Root", "ec:P-256");  // same name, other key
    p.issue("inter", "/CN=IKE Intermediate", "root", ca, "0x30", "ec:P-256");
    p.issue("gw", "/O=Zarvo/CN=gw.lab.test", "inter", leaf + "subjectAltName=DNS:gw.lab.test,IP:192.0.2.1\n",
            "0x31", "rsa:2048");
    p.issue("rogueInter", "/CN=IKE Intermediate", "rogue", ca, "0x32", "ec:P-256");
    p.issue("rogueGw", "/CN=gw.lab.test", "rogueInter", leaf + "subjectAltName=DNS:gw.lab.test\n", "0x33",
            "ec:P-256");
    // Issued by the good intermediate and with the right DNS name, so its dates are the one thing
    // that can refuse it.
    p.issue("expired", "/CN=gw.lab.test", "inter", leaf + "subjectAltName=DNS:gw.lab.test\n", "0x34", "ec:P-256",
            "20200101000000Z", "20210101000000Z");
    p.issue("client", "/CN=client", "inter", leaf, "0x35", "ec:P-384");
    // This leaf names the right gateway but signs itself, so it can fail on trust and not on its
    // name.
    p.key("selfsigned", "ec:P-256");
    p.openssl({"req", "-x509", "-key", p.path("selfsigned.key"), "-subj", "/CN=gw.lab.test", "-days", "2",
               "-addext", "subjectAltName=DNS:gw.lab.test", "-out", p.path("selfsigned.crt")});
    std::filesystem::create_directories(p.path("trust"));
    // Only the root is trusted. The intermediate has to come from the peer or from the lookup
    // hook.
    std::filesystem::copy_file(p.path("root.crt"), p.path("trust/root.pem"));
    setenv("KOVA_TRUST_DIR", p.path("trust").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete pki_;
    unsetenv("KOVA_TRUST_DIR");
  }

  void SetUp() override {
    IkeCustomHooks hooks = ike_test::plainEngineHooks();
    hooks.getECMethod = IKE_CUSTOM_getECMethod;  // the certificate services' choice
    IKE_setCustomHooks(hooks);
    ikeSettings *st = IKE_ikeSettings();
    // The copy must be taken before the hooks below are written, since TearDown puts it back
    // whole.
    saved_ = *st;
    // These slots are void pointers, so the compiler does not compare signatures. A change to a
    // hook's parameters has to be matched by hand where the engine calls it.
    st->funcPtrCertificateStoreVerify = reinterpret_cast<void *>(&verifyCertificateInStore);
    st->funcPtrCertificateSelfCheck = reinterpret_cast<void *>(&certificateLeafIdentityCheck);
    st->funcPtrCertificateLeafDNTest = reinterpret_cast<void *>(&certificateLeafDNTest);
    st->funcPtrCertificateStoreLookup = reinterpret_cast<void *>(&lookupFromTest);
    st->funcPtrCertificateStoreRelease = reinterpret_cast<void *>(&releaseStoreCertificate);
    st->funcPtrCertificateOcspCheck = reinterpret_cast<void *>(&ocspRecorder);
    IKE_certSetChainVerifier(chainVerifier);
    CertServicesConfig cfg;
    // The name the leaf must carry. RefusedChains replaces it to see a good chain turned down.
    cfg.gateway = "gw.lab.test";
    certservices_configure(cfg);
    IKE_initCertCache();
    sa_.peerAddr.family = VSK_AF_INET;
    sa_.peerAddr.addr.v4 = 0xC0000201;
    sa_.peerPort = 500;
    sa_.serverInst = 7;
    ctx_.sa = &sa_;
    g_lookupAnswer.clear();
    g_revocationSeen.clear();
  }
  // Settings, verifier, service configuration and key cache are all global, so each is reset here
  // to keep one test from leaking into the next.
  void TearDown() override {
    *IKE_ikeSettings() = saved_;
    IKE_certSetChainVerifier(nullptr);
    certservices_configure({});
    IKE_flushCertCache();
  }

  // Loads ctx_ with the named certificates in the order received. The entries only point into
  // held_, so a new call ends the life of the earlier payloads; the count is reset with them.
  void receive(std::initializer_list<const char *> names) {
    held_.clear();
    for (auto n : names)
      held_.push_back(pki_->der(n));
    ctx_.numCerts = 0;
    for (auto &d : held_)
      ctx_.certs[ctx_.numCerts++] = {d.data(), static_cast<uint32_t>(d.size())};
  }

  // Asks for the key just to learn the status. Whatever the call left in key is freed at once, on
  // failure too, so tests that need the key itself call IKE_certGetKey directly.
  int32_t getKey(uint64_t *expires = nullptr) {
    AsymmetricKey *key = nullptr;
    uint8_t alg = 0;
    int32_t s = IKE_certGetKey(&ctx_, &key, &alg, expires);
    if (s >= 0) {
      EXPECT_NE(key, nullptr);
    }
    IKE_certFreeKey(&key);
    return s;
  }

  // Static because SetUpTestSuite runs before there is a fixture object.
  static TestPki *pki_;
  ikeSettings saved_{};
  ikeSa sa_{};
  ikeMsgContext ctx_{};
  std::vector<Bytes> held_;
};
TestPki *IkeCert::pki_ = nullptr;

// The chain arrives exactly backwards, so the leaf and the root must both move. The bytes are
// compared, as the sort reorders the entries of ctx_.certs in place.
TEST_F(IkeCert, RootFirstChainIsSortedLeafFirst) {
  receive({"root", "inter", "gw"});
  ASSERT_EQ(sort_certificate_chain(&ctx_), 0);
  EXPECT_EQ(Bytes(ctx_.certs[0].der, ctx_.certs[0].der + ctx_.certs[0].len), pki_->der("gw"));
  EXPECT_EQ(Bytes(ctx_.certs[1].der, ctx_.certs[1].der + ctx_.certs[1].len), pki_->der("inter"));
  EXPECT_EQ(Bytes(ctx_.certs[2].der, ctx_.certs[2].der + ctx_.certs[2].len), pki_->der("root"));
}

// The leaf comes second and the root is not sent, so success needs both the sorting and the trust
// directory. The revocation list then holds two certificates, gw and inter, without the root.
TEST_F(IkeCert, TrustedChainGivesTheLeafKeyAndTheWholeChainToRevocation) {
  receive({"inter", "gw"});
  uint64_t expires = 0;
  ASSERT_EQ(getKey(&expires), 0);
  // The expiry is an absolute time in epoch seconds, hence the comparison with the current time.
  EXPECT_GT(expires, static_cast<uint64_t>(std::time(nullptr)));
  ASSERT_EQ(g_revocationSeen.size(), 2u);
  EXPECT_EQ(g_revocationSeen[0], pki_->der("gw"));
}

TEST_F(IkeCert, IssuerSuppliedByTheHostIsAppendedForRevocation) {
  receive({"gw"});
  EXPECT_LT(getKey(), 0);  // nobody supplies the intermediate
  g_lookupAnswer = pki_->der("inter");
  // The same single-certificate message that failed above now passes, the lookup answer being the
  // one difference.
  ASSERT_EQ(getKey(), 0);
  ASSERT_EQ(g_revocationSeen.size(), 2u);
  EXPECT_EQ(g_revocationSeen[1], pki_->der("inter"));
  // A look-alike issuer with the same name does not validate the leaf.
  g_lookupAnswer = pki_->der("rogueInter");
  // The subject of rogueInter equals the issuer name in gw, so only checking gw's signature with
  // the supplied key can tell the two apart.
  EXPECT_LT(getKey(), 0);
}

// Each row has a reason to fail that the other checks do not hide, and the gateway name is part of
// the row. An empty gateway name refuses even a good chain: with nothing to compare, the leaf is
// not accepted.
TEST_F(IkeCert, RefusedChains) {
  struct Case { std::initializer_list<const char *> chain; const char *gateway; int32_t want; const char *why; } cases[] = {
      {{"rogueGw", "rogueInter"}, "gw.lab.test", kCertVerifyRejected, "untrusted CA"},
      {{"rogueGw", "rogueInter", "rogue"}, "gw.lab.test", kCertVerifyRejected, "untrusted root sent along"},
      {{"gw", "inter"}, "other.lab.test", kCertVerifyRejected, "gateway not named by the leaf"},
      {{"gw", "inter"}, "", kCertVerifyRejected, "nothing configured to tie the leaf to"},
      {{"expired", "inter"}, "gw.lab.test", ERR_CERT_EXPIRED, "expired leaf"},
      {{"selfsigned"}, "gw.lab.test", kCertVerifyRejected, "self-signed leaf not trusted"},
  };
  for (const auto &c : cases) {
    CertServicesConfig cfg;
    cfg.gateway = c.gateway;
    certservices_configure(cfg);
    receive(c.chain);
    // The exact code is compared, so an expired leaf must be reported as such and not as a plain
    // rejection.
    EXPECT_EQ(getKey(), c.want) << c.why;
  }
}

// With no chain verifier set, the decision falls to the store-verify hook; with that gone as well,
// the chain is refused with -8904 and not let through.
TEST_F(IkeCert, WithoutVerifierTheTopCertificateGoesThroughTheVerifyHook) {
  IKE_certSetChainVerifier(nullptr);
  receive({"gw", "inter", "root"});
  EXPECT_EQ(getKey(), 0);
  // This chain is complete and its root has the same name as the trusted one, so the hook must
  // look at more than the name.
  receive({"rogueGw", "rogueInter", "rogue"});
  EXPECT_EQ(getKey(), kCertVerifyRejected);
  IKE_ikeSettings()->funcPtrCertificateStoreVerify = nullptr;
  receive({"gw", "inter", "root"});
  EXPECT_EQ(getKey(), -8904);
}

// ID payload: 4-byte generic header, type, protocol, port, data.
Bytes idPayload(uint8_t type, const Bytes &data) {
  // The length bytes start as zero and are filled in once the data is appended, since they count
  // the header too: "gw.lab.test" has 11 bytes, so the payload is 19 long and p[3] becomes 19.
  Bytes p{0, 0, 0, 0, type, 0, 0, 0};
  p.reserve(p.size() + data.size());
  p.insert(p.end(), data.begin(), data.end());
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  return p;
}

// Gives the subject name in DER, the form a DN identity carries. i2d_X509_NAME allocates the
// buffer because out starts as null, so it goes back through OPENSSL_free and not free.
Bytes subjectDer(const Bytes &cert) {
  const unsigned char *p = cert.data();
  X509 *x = d2i_X509(nullptr, &p, long(cert.size()));
  unsigned char *out = nullptr;
  int n = i2d_X509_NAME(X509_get_subject_name(x), &out);
  Bytes b(out, out + n);
  OPENSSL_free(out);
  X509_free(x);
  return b;
}

// The two DNs share the same CN but gw also has an organisation, so comparing the CN alone would
// wrongly pass the second row. The short payload has 5 bytes, fewer than the 8 that come before
// the data.
TEST_F(IkeCert, PeerIdentityMustMatchTheLeaf) {
  Bytes gw = pki_->der("gw");
  auto str = [](const char *s) { return Bytes(s, s + std::strlen(s)); };
  struct Case { Bytes id; int32_t want; const char *why; } cases[] = {
      {idPayload(9, subjectDer(gw)), 0, "DN equal to subject"},
      {idPayload(9, subjectDer(pki_->der("rogueGw"))), -8911, "other DN"},
      {idPayload(2, str("gw.lab.test")), 0, "FQDN in SAN"},
      {idPayload(2, str("GW.LAB.TEST")), 0, "FQDN case"},
      {idPayload(2, str("evil.lab.test")), -8911, "FQDN not in SAN"},
      {idPayload(1, {192, 0, 2, 1}), 0, "IPv4 in SAN"},
      {idPayload(1, {192, 0, 2, 9}), -8911, "IPv4 not in SAN"},
      {idPayload(11, str("keyid")), -8911, "key id never names a certificate"},
      {Bytes{0, 0, 0, 5, 9}, -8911, "short payload"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(IKE_certCheckPeerId(c.id.data(), uint32_t(c.id.size()), gw.data(), uint32_t(gw.size())), c.want)
        << c.why;
}

// Walks one cache entry through its life: stored, found again after a port change, missed for
// another hash or server instance, removed, then stored with an end time in the past. Each step
// depends on the SA fields left by the one before.
TEST_F(IkeCert, KeyCacheFollowsPortsHashesAndExpiry) {
  receive({"inter", "gw"});
  AsymmetricKey *key = nullptr;
  uint8_t alg = 0;
  uint64_t expires = 0;
  ASSERT_EQ(IKE_certGetKey(&ctx_, &key, &alg, &expires), 0);
  uint8_t hash[16] = {1, 2, 3};
  // The key now belongs to the cache, so the test does not free it, and the lookup below returns
  // this same pointer.
  IKE_certAssign(&ctx_, hash, key, alg, expires);
  AsymmetricKey *cached = nullptr;
  EXPECT_EQ(IKE_certLookup(&ctx_, hash, &cached, &alg, nullptr), 0);
  EXPECT_EQ(cached, key);
  // The same peer moved to 4500 behind a NAT.
  sa_.peerPort = 4500;
  sa_.natFlags = IKE_NAT_PORT_4500;
  EXPECT_EQ(IKE_certLookup(&ctx_, hash, &cached, &alg, nullptr), 0);
  uint8_t other[16] = {9};
  // A known peer with an unknown hash gives -8911, whereas no usable entry for the peer gives
  // -8946 as in the next lookup.
  EXPECT_EQ(IKE_certLookup(&ctx_, other, &cached, &alg, nullptr), -8911);
  sa_.serverInst = 8;
  EXPECT_EQ(IKE_certLookup(&ctx_, hash, &cached, &alg, nullptr), -8946);
  sa_.serverInst = 7;
  // The entry was stored under port 500 and is removed here while the SA is on 4500, so removal
  // must follow the port change as the lookup does.
  IKE_certUnbind(&ctx_);
  EXPECT_EQ(IKE_certLookup(&ctx_, hash, &cached, &alg, nullptr), -8946);

  // A key whose certificate has ended is not used.
  sa_.peerPort = 500;
  sa_.natFlags = 0;
  key = nullptr;
  ASSERT_EQ(IKE_certGetKey(&ctx_, &key, &alg, nullptr), 0);
  // The end time lies 10 seconds back, and the lookup answers just as if there were no entry.
  IKE_certAssign(&ctx_, hash, key, alg, static_cast<uint64_t>(std::time(nullptr)) - 10);
  EXPECT_EQ(IKE_certLookup(&ctx_, hash, &cached, &alg, nullptr), -8946);
}

// Installs one certificate as the engine's own chain and then presents it as the peer's too, so a
// signature from IKE_certSign can be checked with the matching public key.
class IkeSig : public IkeCert {
protected:
  // The own chain with its key, as when the engine holds the key itself.
  void ownChain(const std::string &name) {
    pki_->openssl({"pkey", "-in", pki_->path(name + ".key"), "-outform", "DER", "-out", pki_->path(name + ".p8")});
    std::ifstream f(pki_->path(name + ".p8"), std::ios::binary);
    Bytes p8{std::istreambuf_iterator<char>(f), {}};
    ubyte *blob = nullptr;
    ubyte4 blobLen = 0;
    // A failed ASSERT leaves this helper only; the calling test carries on and fails at its own
    // checks.
    ASSERT_EQ(PKCS8_decodePrivateKeyDER(p8.data(), ubyte4(p8.size()), &blob, &blobLen), 0);
    certDer_ = pki_->der(name);
    certDescriptor d{certDer_.data(), ubyte4(certDer_.size()), blob, blobLen, 0};
    int32_t n = 0;
    ASSERT_EQ(IKE_certSetChain(&d, 1, g_ikeCertChain, &n, 1, 1), 0);
    // The chain array and its length are separate globals and must be set together.
    g_ikeCertChainLen = n;
    // The decoded private key is wiped before it is freed. Signing still works afterwards, so the
    // chain entry does not depend on this buffer.
    OPENSSL_cleanse(blob, blobLen);
    std::free(blob);
  }
  // The own chain goes before the base class restores the settings, and the length is zeroed so
  // nothing reads released entries.
  void TearDown() override {
    IKE_certUnsetChain(g_ikeCertChain, g_ikeCertChainLen);
    g_ikeCertChainLen = 0;
    IkeCert::TearDown();
  }
  // Extracts the public key from the own certificate as if a peer had sent it. The caller must
  // free the result.
  AsymmetricKey *peerKey() {
    // Static because ctx_.certs still points at these bytes after the function returns.
    static Bytes inter;
    inter = pki_->der("inter");
    ctx_.numCerts = 2;
    ctx_.certs[0] = {certDer_.data(), uint32_t(certDer_.size())};
    ctx_.certs[1] = {inter.data(), uint32_t(inter.size())};
    // Only the key matters here: the leaf's name checks are off.
    IKE_ikeSettings()->funcPtrCertificateLeafDNTest = nullptr;
    IKE_ikeSettings()->funcPtrCertificateSelfCheck = nullptr;
    AsymmetricKey *key = nullptr;
    uint8_t alg;
    EXPECT_EQ(IKE_certGetKey(&ctx_, &key, &alg, nullptr), 0);
    return key;
  }
  Bytes certDer_;
};

TEST_F(IkeSig, RsaSignatureIsTheWholeTypeOneBlock) {
  ownChain("gw");
  EXPECT_EQ(g_ikeCertChain[0].authMethod, 3);
  Bytes hash(20, 0xA5);
  uint8_t sig[512];
  int32_t n = IKE_certSign(hash.data(), uint32_t(hash.size()), sig, sizeof sig);
  // A 2048-bit modulus gives 256 bytes, whatever the length of the hash.
  ASSERT_EQ(n, 256);
  AsymmetricKey *key = peerKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(IKE_certVerify(key, 3, hash.data(), uint32_t(hash.size()), sig, uint32_t(n)), 0);
  Bytes other = hash;
  other[0] ^= 1;
  EXPECT_EQ(IKE_certVerify(key, 3, other.data(), uint32_t(other.size()), sig, uint32_t(n)), -8925);
  // One byte short gives -8914, an error about length, apart from the -8925 of a well-formed
  // signature that does not match.
  EXPECT_EQ(IKE_certVerify(key, 3, hash.data(), uint32_t(hash.size()), sig, uint32_t(n - 1)), -8914);
  // A block that carries the hash after a DigestInfo prefix recovers "something ending in
  // the hash" but is not the block this exchange signs.
  Bytes withPrefix = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  withPrefix.reserve(withPrefix.size() + hash.size());
  withPrefix.insert(withPrefix.end(), hash.begin(), hash.end());
  // Signs 35 bytes, the 15-byte prefix and the 20-byte hash. IKE_certSign adds no prefix itself,
  // so this makes a genuine signature over the wrong block.
  n = IKE_certSign(withPrefix.data(), uint32_t(withPrefix.size()), sig, sizeof sig);
  ASSERT_EQ(n, 256);
  EXPECT_EQ(IKE_certVerify(key, 3, hash.data(), uint32_t(hash.size()), sig, uint32_t(n)), -8925);
  // Method 9 does not fit an RSA key and is refused with its own code.
  EXPECT_EQ(IKE_certVerify(key, 9, hash.data(), uint32_t(hash.size()), sig, uint32_t(n)), -8904);
  IKE_certFreeKey(&key);
}

TEST_F(IkeSig, EcdsaSignatureIsRawCoordinatesOfTheCurve) {
  ownChain("client");  // P-384
  EXPECT_EQ(g_ikeCertChain[0].authMethod, 8);
  EXPECT_EQ(g_ikeCertChain[0].authSubMethod, 10);
  Bytes hash(48, 0x3C);
  uint8_t sig[200];
  int32_t n = IKE_certSign(hash.data(), uint32_t(hash.size()), sig, sizeof sig);
  // P-384 coordinates take 48 bytes each, so r || s is 96.
  ASSERT_EQ(n, 96);
  AsymmetricKey *key = peerKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(IKE_certVerify(key, 10, hash.data(), 48, sig, uint32_t(n)), 0);
  EXPECT_EQ(IKE_certVerify(key, 8, hash.data(), 48, sig, uint32_t(n)), 0);
  EXPECT_EQ(IKE_certVerify(key, 9, hash.data(), 48, sig, uint32_t(n)), -8904);  // method names another curve
  // Dropping two bytes leaves 94, still an even split into 47 and 47, so the length has to be
  // checked against the curve and not just for being even.
  EXPECT_EQ(IKE_certVerify(key, 10, hash.data(), 48, sig, uint32_t(n - 2)), -9702);
  // Byte 5 lies within r, the first 48 bytes; the length stays right and the mismatch shows up as
  // -8925.
  sig[5] ^= 1;
  EXPECT_EQ(IKE_certVerify(key, 10, hash.data(), 48, sig, uint32_t(n)), -8925);
  IKE_certFreeKey(&key);
}

int32_t anyHostAddr(vsk_ipaddr *out, uint32_t) {
  out->family = VSK_AF_INET;
  out->addr.v4 = 0xC0000202;
  return 0;
}

// The host chain goes in through the engine's server set-up; an SA then decides on it once.
TEST_F(IkeCert, UseDecisionFollowsTheHostChain) {
  IKE_certRegister(nullptr);
  ikeSettings *st = IKE_ikeSettings();
  st->certChainMode = 1;  // the host keeps the key
  st->funcPtrIkeGetHostAddr = anyHostAddr;
  sa_.flags = IKE_SA_FLAG_INITIATOR;
  sa_.id = 0x1234;
  // No chain yet: refused, and the SA remembers the failed attempt.
  EXPECT_EQ(IKE_useCert(&ctx_, 0), -8946);
  Bytes leaf = pki_->der("gw");
  // No private key is passed, as the host keeps it. The last field is 1 with this RSA leaf;
  // ChainSetUpLimits passes 2 with an EC one.
  certDescriptor d{leaf.data(), ubyte4(leaf.size()), nullptr, 0, 1};
  ASSERT_EQ(IKE_initServer(&d, nullptr, 0, 0), 0);
  EXPECT_EQ(g_ikeCertChainLen, 1);
  EXPECT_EQ(g_ikeCertChain[0].authMethod, 3);
  // The chain is there now, yet this SA is still refused: its first answer stands, and only a new
  // SA gets a new decision.
  EXPECT_EQ(IKE_useCert(&ctx_, 0), -8946);
  // A fresh SA takes the chain; its own ID is rebuilt from the certificate.
  ikeSa other{};
  other.flags = IKE_SA_FLAG_INITIATOR;
  other.id = 0x5678;
  // Filled in beforehand so the test can see it dropped; it is malloc'd, not new'd, to suit a
  // C-style release.
  other.ownIdPayload = static_cast<uint8_t *>(std::malloc(8));
  ikeMsgContext c2{};
  c2.sa = &other;
  EXPECT_EQ(IKE_useCert(&c2, 3), 0);
  EXPECT_EQ(other.ownIdPayload, nullptr);
  EXPECT_EQ(IKE_useCert(&c2, 9), -8904);  // an ECDSA method with an RSA chain
  // An SA naming no slot of the SA table is given no chain.
  ikeSa stray{};
  stray.flags = IKE_SA_FLAG_INITIATOR;
  stray.id = 0x9abc;
  // Valid slots end at kIkeSaSlots - 1, so this is the first value out of range.
  stray.slot = kIkeSaSlots;
  ikeMsgContext c3{};
  c3.sa = &stray;
  EXPECT_EQ(IKE_useCert(&c3, 3), -8946);
  // Both SAs let go of the chain before the chain itself is unset.
  IKE_certReleaseSa(&other);
  IKE_certReleaseSa(&sa_);
  IKE_initServer(nullptr, nullptr, 0, 0);
  IKE_certUnsetChain(g_ikeCertChain, g_ikeCertChainLen);
  g_ikeCertChainLen = 0;
}

TEST_F(IkeCert, ChainSetUpLimits) {
  // 16385 is one byte more than 16 KiB, just over the accepted size.
  Bytes big(16385, 0x30);
  certDescriptor d{big.data(), ubyte4(big.size()), nullptr, 0, 1};
  // A value no call would return as a count, so the check after the refusal shows that n was left
  // untouched.
  int32_t n = -5;
  ikeCertEntry chain[2]{};
  EXPECT_EQ(IKE_certSetChain(&d, 1, chain, &n, 1, 0), -8904);
  EXPECT_EQ(n, -5);
  // An empty descriptor is not an error: the call succeeds and reports a chain of zero entries.
  certDescriptor none{};
  EXPECT_EQ(IKE_certSetChain(&none, 1, chain, &n, 1, 0), 0);
  EXPECT_EQ(n, 0);
  Bytes leaf = pki_->der("client"), inter = pki_->der("inter");
  certDescriptor two[2] = {{leaf.data(), ubyte4(leaf.size()), nullptr, 0, 2},
                           {inter.data(), ubyte4(inter.size()), nullptr, 0, 2}};
  ASSERT_EQ(IKE_certSetChain(two, 2, chain, &n, 1, 0), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(chain[0].authMethod, 8);
  // The issuer entry gets a public-key digest too, while the leaf has no private key because none
  // was passed in.
  EXPECT_NE(chain[1].pubKeyDigest, nullptr);
  EXPECT_EQ(chain[0].key, nullptr);
  IKE_certUnsetChain(chain, n);
}

} // namespace
