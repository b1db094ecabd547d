// Path validation against NIST PKITS (the cases that need no CRL or policy processing):
// the store's X509_verify_cert path and the pairwise certificate checks.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "kit/cert/asn1.h"
#include "kit/cert/cert.h"
#include "kit/cert/cert_store.h"
#include "vectors.h"

using namespace kittest;

namespace {

// Loads X.509 certificates as raw bytes and checks them in two ways against expected outcomes. One
// test puts a trust anchor in a store and verifies whole chains, judging success or failure; the
// other parses a certificate with its issuer and compares the exact status of the pairwise check.
// Chain entries and streams point into local byte buffers, which therefore have to outlive the
// verification calls. A test is skipped when the anchor, or a file of a pair, cannot be read.
bool load(const std::string &name, Bytes &out) {
  std::ifstream in(vectorRoot() + "/x509/PKITS_data/certs/" + name + ".crt", std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

struct Case {
  const char *id;
  std::vector<const char *> path;  // end entity first, then CAs up to (not including) the anchor
  bool valid;
};

// The strings are file names for load, which adds the directory and extension. Row 4.6.9 is the
// longest, with three CAs below the anchor, because a path length limit needs further CAs beneath
// it to be exceeded.
const Case kCases[] = {
    {"4.1.1", {"ValidCertificatePathTest1EE", "GoodCACert"}, true},
    {"4.1.2", {"InvalidCASignatureTest2EE", "BadSignedCACert"}, false},
    {"4.1.3", {"InvalidEESignatureTest3EE", "GoodCACert"}, false},
    {"4.1.4", {"ValidDSASignaturesTest4EE", "DSACACert"}, true},
    {"4.1.6", {"InvalidDSASignatureTest6EE", "DSACACert"}, false},
    {"4.2.1", {"InvalidCAnotBeforeDateTest1EE", "BadnotBeforeDateCACert"}, false},
    {"4.2.2", {"InvalidEEnotBeforeDateTest2EE", "GoodCACert"}, false},
    {"4.2.5", {"InvalidCAnotAfterDateTest5EE", "BadnotAfterDateCACert"}, false},
    {"4.2.6", {"InvalidEEnotAfterDateTest6EE", "GoodCACert"}, false},
    {"4.3.1", {"InvalidNameChainingTest1EE", "GoodCACert"}, false},
    {"4.6.1", {"InvalidMissingbasicConstraintsTest1EE", "MissingbasicConstraintsCACert"}, false},
    {"4.6.2", {"InvalidcAFalseTest2EE", "basicConstraintsCriticalcAFalseCACert"}, false},
    {"4.6.7", {"ValidpathLenConstraintTest7EE", "pathLenConstraint0CACert"}, true},
    {"4.6.9",
     {"InvalidpathLenConstraintTest9EE", "pathLenConstraint6subsubCA00Cert", "pathLenConstraint6subCA0Cert",
      "pathLenConstraint6CACert"},
     false},
    {"4.7.1", {"InvalidkeyUsageCriticalkeyCertSignFalseTest1EE", "keyUsageCriticalkeyCertSignFalseCACert"}, false},
    {"4.7.3", {"ValidkeyUsageNotCriticalTest3EE", "keyUsageNotCriticalCACert"}, true},
};

} // namespace

TEST(KitPkits, StoreValidatesPaths) {
  Bytes anchor;
  if (!load("TrustAnchorRootCertificate", anchor)) GTEST_SKIP() << "no PKITS data";
  certStorePtr store = nullptr;
  ASSERT_EQ(OK, CERT_STORE_createStore(&store));
  ASSERT_EQ(OK, CERT_STORE_addTrustPoint(store, anchor.data(), (ubyte4)anchor.size()));
  // One store serves the whole table, so verifying a chain must not turn its CAs into trusted
  // ones, or a later row could pass for the wrong reason.
  for (const auto &c : kCases) {
    // Sized once before the loop, so the data pointers kept in chain stay valid while further
    // certificates load.
    std::vector<Bytes> ders(c.path.size());
    std::vector<certDescriptor> chain(c.path.size());
    for (size_t i = 0; i < c.path.size(); i++) {
      // Once the anchor has loaded, an unreadable certificate is a failure and not a skip.
      ASSERT_TRUE(load(c.path[i], ders[i])) << c.path[i];
      chain[i].pCertificate = ders[i].data();
      chain[i].certLength = (ubyte4)ders[i].size();
    }
    MSTATUS s = CERT_STORE_verifyChain(store, chain.data(), (ubyte4)chain.size(), 0);
    EXPECT_EQ(c.valid, s == OK) << c.id << " status " << s;
  }
  CERT_STORE_releaseStore(&store);
}

TEST(KitPkits, PairwiseChecksSeeSignatureAndNameFaults) {
  struct Pair {
    const char *id, *cert, *issuer;
    // Missing CA status (4.6.2) and missing certificate-signing usage (4.7.1) share
    // ERR_CERT_NOT_CA; both concern the issuer, not the certificate being checked.
    MSTATUS want;
  } pairs[] = {
      {"4.1.1", "ValidCertificatePathTest1EE", "GoodCACert", OK},
      {"4.1.3", "InvalidEESignatureTest3EE", "GoodCACert", ERR_CERT_INVALID_SIGNATURE},
      {"4.1.6", "InvalidDSASignatureTest6EE", "DSACACert", ERR_CERT_INVALID_SIGNATURE},
      {"4.3.1", "InvalidNameChainingTest1EE", "GoodCACert", ERR_CERT_INVALID_PARENT_CERTIFICATE},
      {"4.6.2", "InvalidcAFalseTest2EE", "basicConstraintsCriticalcAFalseCACert", ERR_CERT_NOT_CA},
      {"4.7.1", "InvalidkeyUsageCriticalkeyCertSignFalseTest1EE", "keyUsageCriticalkeyCertSignFalseCACert",
       ERR_CERT_NOT_CA},
  };
  for (const auto &p : pairs) {
    Bytes cd, id;
    if (!load(p.cert, cd) || !load(p.issuer, id)) GTEST_SKIP() << "no PKITS data";
    // Parsing works on three layers: the bytes, a MemFile over them and a CStream over that. The
    // check takes tree and stream together, so these locals are needed until it returns.
    MemFile cm{}, im{};
    CStream cs{}, is{};
    MF_attach(&cm, (sbyte4)cd.size(), cd.data());
    MF_attach(&im, (sbyte4)id.size(), id.data());
    CS_AttachMemFile(&cs, &cm);
    CS_AttachMemFile(&is, &im);
    ASN1_NODE *c = nullptr, *i = nullptr;
    ASSERT_EQ(OK, ASN1_Parse(cs, &c));
    ASSERT_EQ(OK, ASN1_Parse(is, &i));
    EXPECT_EQ(p.want, CERT_validateCertificate(c, cs, i, is, 1, FALSE)) << p.id;
    TREE_DeleteTreeItem(c);
    TREE_DeleteTreeItem(i);
  }
}
