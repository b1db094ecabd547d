// Certificates: the DER parser and builder, certificate checks over a small PKI built in
// the test, DN records, keys from certificates and blobs, the store's chain validation,
// PKCS #8 and PKCS #12.
#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/pkcs12.h>

#include <cstring>

#include "cert_fixture.h"
#include "kit/cert/asn1.h"
#include "kit/cert/cert.h"
#include "kit/cert/cert_store.h"
#include "kit/cert/der.h"
#include "kit/cert/pkcs.h"
#include "kit/crypto/hash.h"
#include "kit/platform/clock.h"
#include "kit/platform/memory.h"
#include "vectors.h"

using namespace kittest;

namespace {

// A parsed certificate with its stream.
struct Parsed {
  // MF_attach gets a pointer into this vector, so der must stay unchanged and in place while the
  // stream is in use. A copied Parsed would still read through the first object's bytes and would
  // free the same tree twice.
  Bytes der;
  MemFile mf{};
  CStream cs{};
  ASN1_NODE *root = nullptr;
  MSTATUS status = OK;
  explicit Parsed(Bytes d) : der(std::move(d)) {
    // By now the argument has been moved from, so the size and data come from the member der. A
    // failed parse is kept in status for the test to examine, and root then stays null, which the
    // destructor allows for.
    MF_attach(&mf, (sbyte4)der.size(), der.data());
    CS_AttachMemFile(&cs, &mf);
    status = ASN1_Parse(cs, &root);
  }
  ~Parsed() {
    if (root) TREE_DeleteTreeItem(root);
  }
};

// CA -> intermediate (pathlen 0) -> leaf, plus odd certificates.
struct Pki {
  TestKey caKey, interKey, leafKey, ecKey{true}, otherKey;
  // Several certificates share a key: expired and future carry leafKey just like leaf, and the
  // three odd ones carry otherKey. Only the names, dates, serials and signers tell them apart.
  TestCert ca, inter, leaf, ecLeaf, expired, future, leafUnderLeaf, noSignCa, deepInter;
  Pki() {
    // The root has no issuer certificate and is signed with its own key. The order below matters,
    // because a certificate has to be issued before it can be named as the issuer of another.
    issue(ca, {"Test Root", true, 1, -86400}, caKey, nullptr, caKey);
    issue(inter, {"Test Intermediate", true, 0, -86400, 86400, true, 2}, interKey, &ca, caKey);
    issue(leaf, {"gateway.example", false, -1, -3600, 86400, true, 3}, leafKey, &inter, interKey);
    issue(ecLeaf, {"ec.example", false, -1, -3600, 86400, true, 4}, ecKey, &inter, interKey);
    // This window closed an hour ago and opened two hours ago, so a check at now - 5400 falls
    // inside it. The future one runs from now + 3600 to now + 7200, so now + 5000 falls inside
    // that one.
    issue(expired, {"old.example", false, -1, -7200, -3600, true, 5}, leafKey, &inter, interKey);
    issue(future, {"new.example", false, -1, 3600, 7200, true, 6}, leafKey, &inter, interKey);
    // The issuer here is an end-entity certificate. The signature is genuine, made with leafKey,
    // so a refusal has to come from the CA check and not from the signature.
    issue(leafUnderLeaf, {"under-leaf", false, -1, -3600, 86400, true, 7}, otherKey, &leaf, leafKey);
    issue(noSignCa, {"No Sign CA", true, -1, -3600, 86400, false, 8}, otherKey, &ca, caKey);
    issue(deepInter, {"Second Intermediate", true, -1, -3600, 86400, true, 9}, otherKey, &inter, interKey);
  }
};

Pki &pki() {
  // Built on the first call and shared by the tests in the process. Tests must treat it as
  // read-only and take copies of the DER before altering bytes.
  static Pki p;
  return p;
}

} // namespace

TEST(KitAsn1, ParsesACertificateTree) {
  Parsed p(pki().leaf.der());
  ASSERT_EQ(OK, p.status);
  ASN1_NODE *cert = nullptr, *tbs = nullptr, *version = nullptr;
  // Children are counted from 1. The root is a wrapper around the parsed items, so its first child
  // is the outer SEQUENCE of the certificate.
  ASSERT_EQ(OK, ASN1_GetNthChild(p.root, 1, &cert));
  EXPECT_EQ((ubyte4)SEQUENCE, cert->tag);
  EXPECT_EQ(3u, cert->childCount) << "tbs, algorithm, signature";
  ASSERT_EQ(OK, ASN1_GetNthChild(cert, 1, &tbs));
  ASSERT_EQ(OK, ASN1_GetNthChild(tbs, 1, &version));
  // The version sits in an explicit [0] wrapper, so id is compared with the context-specific class
  // bits plus 0x20, the constructed bit.
  EXPECT_EQ((ubyte4)(CONTEXTSPECIFIC | 0x20), version->id);
  ASN1_NODE *none = nullptr;
  // With three children the valid positions are 1 to 3, so both 4 and 0 are out of range.
  EXPECT_EQ(ERR_INDEX_OOB, ASN1_GetNthChild(cert, 4, &none));
  EXPECT_EQ(ERR_INDEX_OOB, ASN1_GetNthChild(cert, 0, &none));
  ubyte4 len = 0;
  const ubyte *enc = ASN1_itemEncoding(p.cs, p.root, &len);
  ASSERT_NE(nullptr, enc);
  EXPECT_EQ(p.der.size(), len);
}

TEST(KitAsn1, MalformedInputIsRefusedWithoutCrashing) {
  Bytes deep;
  for (int i = 0; i < 40; i++) deep.insert(deep.begin(), {0x30, (ubyte)(2 * (39 - i))});
  deep.resize(80);  // 40 nested SEQUENCEs
  // The headers end up with exact lengths: the first claims 78 of the 80 bytes, the next 76, and
  // the last, at offset 78, claims 0. Nesting depth is therefore the only reason to refuse this
  // input.
  for (int i = 0; i < 40; i++) {
    deep[2 * i] = 0x30;
    deep[2 * i + 1] = (ubyte)(78 - 2 * i);
  }
  // The inputs are built to break one rule each. In "five length bytes" the length 00 00 00 00 01
  // is 1 and one content byte follows, so the content fits and only the form of the length is at
  // fault. In "child overruns parent" the INTEGER claims 5 bytes where its parent has 1 left.
  struct C {
    const char *name;
    Bytes der;
  } cases[] = {
      {"empty", {}},
      {"truncated header", {0x30}},
      {"length past end", {0x30, 0x05, 0x02, 0x01, 0x00}},
      {"indefinite length", {0x30, 0x80, 0x00, 0x00}},
      {"five length bytes", {0x04, 0x85, 0, 0, 0, 0, 1, 0}},
      {"child overruns parent", {0x30, 0x03, 0x02, 0x05, 0x00}},
      {"trailing data", {0x02, 0x01, 0x00, 0xFF}},
      {"long high tag", {0x1F, 0x81, 0x81, 0x81, 0x81, 0x01, 0x00}},
      {"too deep", deep},
  };
  for (const auto &c : cases) {
    MemFile mf{};
    CStream cs{};
    MF_attach(&mf, (sbyte4)c.der.size(), c.der.data());
    CS_AttachMemFile(&cs, &mf);
    ASN1_NODE *root = nullptr;
    // Only the sign of the status is checked, since the inputs fail for different reasons. The
    // root must stay null, because the loop frees nothing.
    EXPECT_LT(ASN1_Parse(cs, &root), 0) << c.name;
    EXPECT_EQ(nullptr, root) << c.name;
  }
  // Every truncation of a real certificate is refused cleanly.
  Bytes der = pki().leaf.der();
  // Lengths 0, 7, 14 and so on are tried, all below the full size. Past the header, the outer
  // SEQUENCE still claims the full content, so the parser must notice that the stream ends early.
  for (size_t n = 0; n < der.size(); n += 7) {
    MemFile mf{};
    CStream cs{};
    MF_attach(&mf, (sbyte4)n, der.data());
    CS_AttachMemFile(&cs, &mf);
    ASN1_NODE *root = nullptr;
    EXPECT_LT(ASN1_Parse(cs, &root), 0) << n;
  }
}

TEST(KitDer, P1363SignatureToDerMatchesOpenSsl) {
  // r with a leading zero byte and s with the top bit set.
  Bytes r = hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  Bytes s = hex("f0112233445566778899aabbccddeeff00112233445566778899aabbccddee01");
  DER_ITEMPTR seq = nullptr;
  ASSERT_EQ(OK, DER_AddItem(nullptr, 0x30, 0, nullptr, &seq));
  ASSERT_EQ(OK, DER_AddInteger(seq, (ubyte4)r.size(), r.data(), nullptr));
  ASSERT_EQ(OK, DER_AddInteger(seq, (ubyte4)s.size(), s.data(), nullptr));
  ubyte4 len = 0;
  // DER integers are minimal and signed. r loses its 00 byte and takes 31 bytes, while s starts
  // with f0 and gains a 00 to stay positive, taking 33. With two header bytes each that is 33 + 35
  // = 68 of content, and len is 70 with the SEQUENCE header.
  ASSERT_EQ(OK, DER_GetLength(seq, &len));
  Bytes out(len);
  // One byte too few must be reported rather than cut off. The capacity is passed by address, so
  // it is set again before the call that should succeed.
  ubyte4 cap = len - 1;
  EXPECT_EQ(ERR_BUFFER_OVERFLOW, DER_SerializeInto(seq, out.data(), &cap));
  cap = len;
  ASSERT_EQ(OK, DER_SerializeInto(seq, out.data(), &cap));
  DER_Free(seq);

  ECDSA_SIG *sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both BIGNUMs, so freeing sig frees them as well.
  ECDSA_SIG_set0(sig, BN_bin2bn(r.data(), (int)r.size(), nullptr), BN_bin2bn(s.data(), (int)s.size(), nullptr));
  ubyte *ref = nullptr;
  int refLen = i2d_ECDSA_SIG(sig, &ref);
  EXPECT_EQ(toHex(ref, (size_t)refLen), toHex(out));
  OPENSSL_free(ref);
  ECDSA_SIG_free(sig);

  // Long content uses the long length form.
  DER_ITEMPTR big = nullptr;
  Bytes payload(300, 0xAB);
  // 300 does not fit in one length byte, so the header is 04 82 01 2C. Four header bytes and 300
  // of content make 304.
  ASSERT_EQ(OK, DER_AddItem(nullptr, 0x04, 300, payload.data(), &big));
  ASSERT_EQ(OK, DER_GetLength(big, &len));
  EXPECT_EQ(304u, len);
  DER_Free(big);
}

TEST(KitCert, IssuerChecksAndValidation) {
  Parsed ca(pki().ca.der()), inter(pki().inter.der()), leaf(pki().leaf.der()), uleaf(pki().leafUnderLeaf.der()),
      nosign(pki().noSignCa.der()), deep(pki().deepInter.der());
  ASSERT_EQ(OK, leaf.status);
  EXPECT_EQ(OK, CERT_checkCertificateIssuer(leaf.root, leaf.cs, inter.root, inter.cs));
  EXPECT_EQ(ERR_CERT_INVALID_PARENT_CERTIFICATE, CERT_checkCertificateIssuer(leaf.root, leaf.cs, ca.root, ca.cs));
  EXPECT_EQ(OK, CERT_checkCertificateIssuer(ca.root, ca.cs, ca.root, ca.cs)) << "self-issued";
  // The intermediate names the root as its issuer, so it cannot pass as its own parent. The root
  // above it can, because its issuer and subject are the same name.
  EXPECT_EQ(ERR_CERT_INVALID_PARENT_CERTIFICATE, CERT_checkCertificateIssuer(inter.root, inter.cs, inter.root, inter.cs));

  // The number places the parent in the chain and is held against its path length: 1 passes under
  // path length 0, 2 passes under the root's path length 1, and 2 fails under path length 0. The
  // last argument demands that the parent is itself a root.
  EXPECT_EQ(OK, CERT_validateCertificate(leaf.root, leaf.cs, inter.root, inter.cs, 1, FALSE));
  EXPECT_EQ(OK, CERT_validateCertificate(inter.root, inter.cs, ca.root, ca.cs, 2, TRUE));
  EXPECT_EQ(OK, CERT_validateCertificate(ca.root, ca.cs, ca.root, ca.cs, 2, TRUE));
  EXPECT_EQ(ERR_CERT_CHAIN_NO_TRUST_ANCHOR, CERT_validateCertificate(leaf.root, leaf.cs, inter.root, inter.cs, 1, TRUE))
      << "an intermediate is no root";
  EXPECT_EQ(ERR_CERT_NOT_CA, CERT_validateCertificate(uleaf.root, uleaf.cs, leaf.root, leaf.cs, 1, FALSE))
      << "a leaf may not issue";
  EXPECT_EQ(ERR_CERT_INVALID_PARENT_CERTIFICATE,
            CERT_validateCertificate(leaf.root, leaf.cs, ca.root, ca.cs, 1, FALSE));
  EXPECT_EQ(ERR_CERT_PATHLEN_EXCEEDED, CERT_validateCertificate(deep.root, deep.cs, inter.root, inter.cs, 2, FALSE))
      << "the intermediate has path length 0";

  // A certificate whose signature was altered.
  Bytes bad = pki().leaf.der();
  // The signature is the last field of a certificate, so a flipped bit five bytes from the end
  // leaves the DER structure intact. The parse still succeeds and only the signature check can
  // fail.
  bad[bad.size() - 5] ^= 0x01;
  Parsed b(bad);
  ASSERT_EQ(OK, b.status);
  EXPECT_EQ(ERR_CERT_INVALID_SIGNATURE, CERT_validateCertificate(b.root, b.cs, inter.root, inter.cs, 1, FALSE));
  EXPECT_EQ(ERR_CERT, CERT_isRootCertificate(b.root, b.cs)) << "not self-issued";
  Bytes badRoot = pki().ca.der();
  badRoot[badRoot.size() - 5] ^= 0x01;
  Parsed br(badRoot);
  // This certificate is still self-issued by name, so the check gets as far as the signature and
  // reports that. The altered leaf above stops earlier, at the name comparison, with the general
  // ERR_CERT.
  EXPECT_EQ(ERR_CERT_INVALID_SIGNATURE, CERT_isRootCertificate(br.root, br.cs));
  EXPECT_EQ(OK, CERT_isRootCertificate(ca.root, ca.cs));
  EXPECT_NE(OK, CERT_isRootCertificate(inter.root, inter.cs));
  (void)nosign;
}

TEST(KitCert, ValidityTimes) {
  Parsed leaf(pki().leaf.der()), expired(pki().expired.der()), future(pki().future.der());
  EXPECT_EQ(OK, CERT_VerifyValidityTime(leaf.root, leaf.cs));
  EXPECT_EQ(ERR_CERT_EXPIRED, CERT_VerifyValidityTime(expired.root, expired.cs));
  EXPECT_EQ(ERR_CERT_START_TIME_VALID_IN_FUTURE, CERT_VerifyValidityTime(future.root, future.cs));
  EXPECT_EQ(OK, CERT_VerifyValidityTimeAt(future.root, future.cs, KIT_wallClockSeconds() + 5000));
}

TEST(KitCert, NamesIntoDnRecords) {
  Parsed leaf(pki().leaf.der());
  certDistinguishedName *dn = nullptr;
  ASSERT_EQ(OK, CA_MGMT_allocCertDistinguishedName(&dn));
  ASSERT_EQ(OK, CERT_extractDistinguishedNames(leaf.root, leaf.cs, TRUE, dn));
  // The subject has three parts in the order C, O, CN, which makes index 2 the common name.
  ASSERT_EQ(3u, dn->dnCount);
  const nameAttr &cn = dn->pDistinguishedName[2].pNameAttr[0];
  // The first byte, 03, counts the OID bytes after it. Those are 55 04 03, where 55 packs the
  // first two arcs as 2 * 40 + 5 = 85.
  EXPECT_EQ("03550403", toHex(cn.oid, 4)) << "length-prefixed 2.5.4.3";
  EXPECT_EQ("gateway.example", std::string((const char *)cn.value, cn.valueLen));
  ASSERT_NE(nullptr, dn->pStartDate);
  // Fourteen digits, with a four-digit year down to the seconds, and a closing Z at index 14.
  EXPECT_EQ(15u, std::strlen(dn->pEndDate));
  EXPECT_EQ('Z', dn->pEndDate[14]);
  char *text = nullptr;
  ASSERT_EQ(OK, CA_MGMT_dnToString(dn, &text));
  EXPECT_STREQ("C=ZZ, O=Kova Test, CN=gateway.example", text);
  // VSK_free takes the address of a void pointer, so the char pointer is copied into one first.
  void *t = text;
  VSK_free(&t);

  // The subject Name item parsed alone gives the same record.
  ASN1_NODE *subject = nullptr;
  ASSERT_EQ(OK, CERT_getCertificateSubject(leaf.root, &subject));
  certDistinguishedName *dn2 = nullptr;
  CA_MGMT_allocCertDistinguishedName(&dn2);
  // A bare Name item has no validity dates in it, so the comparison that follows is about the name
  // attributes.
  ASSERT_EQ(OK, CERT_extractDistinguishedNamesFromName(subject, leaf.cs, dn2));
  EXPECT_TRUE(CERT_compareDistinguishedNames(dn, dn2));
  // The issuer differs.
  ASSERT_EQ(OK, CERT_extractDistinguishedNames(leaf.root, leaf.cs, FALSE, dn2));
  EXPECT_FALSE(CERT_compareDistinguishedNames(dn, dn2));
  CA_MGMT_freeCertDistinguishedName(&dn);
  CA_MGMT_freeCertDistinguishedName(&dn2);
  EXPECT_EQ(nullptr, dn);

  const ubyte *serial = nullptr;
  ubyte4 slen = 0;
  ASSERT_EQ(OK, CERT_getSerialNumber(leaf.root, leaf.cs, &serial, &slen));
  // The leaf was issued with serial 3 in the Pki constructor.
  EXPECT_EQ("03", toHex(serial, slen));
}

TEST(KitCert, KeysFromCertificatesAndBlobsSignAndVerify) {
  struct C {
    const TestCert *cert;
    const TestKey *key;
    ubyte4 type;
  } cases[] = {{&pki().leaf, &pki().leafKey, akt_rsa}, {&pki().ecLeaf, &pki().ecKey, akt_ecc}};
  for (const auto &c : cases) {
    Parsed p(c.cert->der());
    AsymmetricKey pub{}, priv{};
    CRYPTO_initAsymmetricKey(&pub);
    CRYPTO_initAsymmetricKey(&priv);
    // The public half comes from the certificate and the private half from the PKCS #8 encoding of
    // the fixture key. Signing with one and checking with the other shows that both routes lead to
    // the same key pair.
    ASSERT_EQ(OK, CERT_setKeyFromSubjectPublicKeyInfo(p.root, p.cs, &pub));
    EXPECT_EQ(c.type, pub.type);
    Bytes blob = c.key->pkcs8();
    ubyte *kb = nullptr;
    ubyte4 kbLen = 0;
    ASSERT_EQ(OK, PKCS8_decodePrivateKeyDER(blob.data(), (ubyte4)blob.size(), &kb, &kbLen));
    ASSERT_EQ(OK, CA_MGMT_extractKeyBlobEx(kb, kbLen, &priv));
    EXPECT_EQ(c.type, priv.type);
    // The decoded blob belongs to the caller. It is released before priv is used for signing, so
    // the extracted key must not refer back to it.
    void *pkb = kb;
    VSK_free(&pkb);

    Bytes digest(32);
    SHA256_completeDigest((const ubyte *)"AUTH payload", 12, digest.data());
    ubyte sig[512];
    // sigLen goes in as the room available and comes back as the signature's length.
    ubyte4 sigLen = sizeof sig;
    ASSERT_EQ(OK, CRYPTO_signDigest(&priv, ht_sha256, digest.data(), 32, sig, &sigLen));
    if (c.type == akt_rsa) {
      ubyte got[64];
      sbyte4 gotLen = 0;
      ubyte4 ht = 0;
      // Opening the signature with the public key gives back the signed digest and the id of its
      // hash, and both are compared with what was signed.
      ASSERT_EQ(OK, CERT_decryptRSASignatureBuffer(pub.key.pRSA, sig, sigLen, got, &gotLen, &ht));
      EXPECT_EQ((ubyte4)ht_sha256, ht);
      EXPECT_EQ(toHex(digest), toHex(got, (size_t)gotLen));
      ubyte algo = 0;
      // This reads the algorithm of the issuer's signature on the certificate, not of the
      // signature made above.
      ASSERT_EQ(OK, CERT_getRSASignatureAlgo(p.root, p.cs, &algo));
      EXPECT_EQ((ubyte)ht_sha256, algo);
      EXPECT_EQ(2048u, CRYPTO_getKeyBits(&pub));
    } else {
      EXPECT_EQ(64u, sigLen) << "raw r || s";
      EXPECT_EQ(OK, ECDSA_verifyDigestRaw(pub.key.pECC, digest.data(), 32, sig, sigLen));
      EXPECT_EQ(256u, CRYPTO_getKeyBits(&pub));
    }
    CRYPTO_uninitAsymmetricKey(&pub, nullptr);
    CRYPTO_uninitAsymmetricKey(&priv, nullptr);
  }
  // Garbage is not a key blob.
  AsymmetricKey k{};
  // Read as DER, the first two bytes announce a SEQUENCE of 0x30 = 48 bytes, but only 38 follow.
  Bytes junk(40, 0x30);
  EXPECT_LT(CA_MGMT_extractKeyBlobEx(junk.data(), 40, &k), 0);
  ubyte *kb = nullptr;
  ubyte4 kbl = 0;
  EXPECT_EQ(ERR_PKCS8, PKCS8_decodePrivateKeyDER(junk.data(), 40, &kb, &kbl));
}

TEST(KitCertStore, ChainValidationThroughTheStore) {
  certStorePtr store = nullptr;
  ASSERT_EQ(OK, CERT_STORE_createStore(&store));
  Bytes caDer = pki().ca.der(), interDer = pki().inter.der(), leafDer = pki().leaf.der(),
        expiredDer = pki().expired.der(), ulDer = pki().leafUnderLeaf.der();
  // The descriptor borrows the bytes of the vector, so the vector must outlive it. Taking a
  // non-const reference also keeps temporaries from being passed by mistake.
  auto desc = [](Bytes &b) {
    certDescriptor d{};
    d.pCertificate = b.data();
    d.certLength = (ubyte4)b.size();
    return d;
  };
  certDescriptor chain[2] = {desc(leafDer), desc(interDer)};
  EXPECT_EQ(ERR_CERT_CHAIN_NO_TRUST_ANCHOR, CERT_STORE_verifyChain(store, chain, 2, 0)) << "no anchors yet";
  ASSERT_EQ(OK, CERT_STORE_addTrustPoint(store, caDer.data(), (ubyte4)caDer.size()));
  EXPECT_EQ(1, CERT_STORE_trustPointCount(store));
  EXPECT_EQ(OK, CERT_STORE_verifyChain(store, chain, 2, 0));
  // The count of 1 hides the intermediate in chain[1], and the store holds only the root at this
  // point.
  EXPECT_EQ(ERR_CERT_CHAIN_NO_TRUST_ANCHOR, CERT_STORE_verifyChain(store, chain, 1, 0)) << "intermediate missing";
  ASSERT_EQ(OK, CERT_STORE_addIntermediate(store, interDer.data(), (ubyte4)interDer.size()));
  EXPECT_EQ(OK, CERT_STORE_verifyChain(store, chain, 1, 0)) << "the store supplies it";
  certDescriptor old[1] = {desc(expiredDer)};
  EXPECT_EQ(ERR_CERT_EXPIRED, CERT_STORE_verifyChain(store, old, 1, 0));
  // The last argument is the time to check at, with 0 standing for now. At now - 5400 the leaf
  // lies inside its window of -7200 to -3600, and its issuers have been valid for a day.
  EXPECT_EQ(OK, CERT_STORE_verifyChain(store, old, 1, KIT_wallClockSeconds() - 5400)) << "at a time it was valid";
  certDescriptor ul[2] = {desc(ulDer), desc(leafDer)};
  EXPECT_EQ(ERR_CERT_NOT_CA, CERT_STORE_verifyChain(store, ul, 2, 0));
  Bytes junk(10, 0);
  certDescriptor bad[1] = {desc(junk)};
  EXPECT_EQ(ERR_CERT_INVALID_STRUCT, CERT_STORE_verifyChain(store, bad, 1, 0));

  // Lookup by subject DN (the issuer of the leaf's issuer is the root).
  Parsed inter(interDer);
  certDistinguishedName *issuer = nullptr;
  CA_MGMT_allocCertDistinguishedName(&issuer);
  // FALSE extracts the intermediate's issuer name, which is the subject of the root that was added
  // as a trust point.
  ASSERT_EQ(OK, CERT_extractDistinguishedNames(inter.root, inter.cs, FALSE, issuer));
  certDescriptor found{};
  ASSERT_EQ(OK, CERT_STORE_findCertBySubject(store, issuer, &found));
  EXPECT_EQ(toHex(caDer), toHex(found.pCertificate, found.certLength));
  // The certificate found is handed over as a buffer that the caller has to free.
  void *fc = found.pCertificate;
  VSK_free(&fc);
  Parsed leaf(leafDer);
  // The record issuer now holds the leaf's own subject. The leaf was verified through the store
  // but not added to it, so the lookup must fail.
  ASSERT_EQ(OK, CERT_extractDistinguishedNames(leaf.root, leaf.cs, TRUE, issuer));
  EXPECT_EQ(ERR_NOT_FOUND, CERT_STORE_findCertBySubject(store, issuer, &found));
  CA_MGMT_freeCertDistinguishedName(&issuer);
  CERT_STORE_releaseStore(&store);
  EXPECT_EQ(nullptr, store);
}

namespace {
// Collects what the callback receives, so that a test can check the number, kind and order of the
// items after the extraction.
struct P12Seen {
  int keys = 0, certs = 0;
  Bytes firstCert;
  ubyte4 keyType = 0;
};
MSTATUS onP12(const void *arg, ubyte4 type, ubyte4, const ubyte *data, ubyte4 len) {
  // The callback argument arrives as const void, although the tests pass the address of a
  // non-const P12Seen, which makes casting the const away legal.
  auto *s = static_cast<P12Seen *>(const_cast<void *>(arg));
  if (type == PKCS12_CONTENT_KEY) {
    s->keys++;
    AsymmetricKey k{};
    // keys is counted before the blob is decoded, so an unreadable key shows up as a count of 1
    // with keyType still 0.
    if (CA_MGMT_extractKeyBlobEx(data, len, &k) == OK) s->keyType = k.type;
    CRYPTO_uninitAsymmetricKey(&k, nullptr);
  } else {
    // Anything that is not a key is counted as a certificate. The bytes are copied, so firstCert
    // does not depend on the buffer after the callback returns.
    if (s->certs++ == 0) s->firstCert.assign(data, data + len);
  }
  return OK;
}
} // namespace

TEST(KitPkcs12, ExtractsKeyAndCertificatesAndChecksThePassword) {
  STACK_OF(X509) *ca = sk_X509_new_null();
  // sk_X509_push takes no reference of its own and sk_X509_free releases only the stack, so the
  // intermediate stays owned by the fixture.
  sk_X509_push(ca, pki().inter.x);
  // The zeros leave the encryption algorithms and iteration counts at OpenSSL's defaults.
  PKCS12 *p12 = PKCS12_create("s3cret pass", "client", pki().leafKey.pk, pki().leaf.x, ca, 0, 0, 0, 0, 0);
  sk_X509_free(ca);
  ASSERT_NE(nullptr, p12);
  ubyte *d = nullptr;
  int n = i2d_PKCS12(p12, &d);
  Bytes der(d, d + n);
  OPENSSL_free(d);
  PKCS12_free(p12);

  Parsed p(der);
  ASSERT_EQ(OK, p.status);
  P12Seen seen;
  const char pw[] = "s3cret pass";
  ASSERT_EQ(OK, PKCS12_ExtractInfo(p.root, p.cs, (const ubyte *)pw, (sbyte4)std::strlen(pw), onP12, &seen));
  EXPECT_EQ(1, seen.keys);
  EXPECT_EQ((ubyte4)akt_rsa, seen.keyType);
  EXPECT_EQ(2, seen.certs);
  EXPECT_EQ(toHex(pki().leaf.der()), toHex(seen.firstCert)) << "the leaf comes first";

  P12Seen none;
  // The password must be rejected before the first callback, which the zero counts below confirm.
  EXPECT_EQ(ERR_PKCS12_BAD_PASSWORD, PKCS12_ExtractInfo(p.root, p.cs, (const ubyte *)"wrong", 5, onP12, &none));
  EXPECT_EQ(0, none.keys + none.certs);
}

TEST(KitPkcs12, ReadsAFileFromTheVectorSet) {
  std::ifstream in(vectorRoot() + "/pkcs12/cert-key-aes256cbc.p12", std::ios::binary);
  if (!in) GTEST_SKIP() << "no vectors";
  // The extra parentheses around the first iterator keep this line from being read as a function
  // declaration.
  Bytes der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Parsed p(der);
  ASSERT_EQ(OK, p.status);
  P12Seen seen;
  ASSERT_EQ(OK, PKCS12_ExtractInfo(p.root, p.cs, (const ubyte *)"cryptography", 12, onP12, &seen));
  EXPECT_EQ(1, seen.keys);
  EXPECT_EQ(1, seen.certs);
}
