/*
 * Reads X.509 certificates and key blobs, checks certificates against their issuers, and signs
 * digests. Most calls take a parsed ASN.1 tree plus its stream, recover the DER bytes and let
 * OpenSSL decode them afresh into a short-lived X509 object; the serial number and the subject and
 * issuer nodes come straight from the tree. Names are copied into certDistinguishedName structures
 * and keys into the kit's AsymmetricKey, so these outlive the OpenSSL objects. Issuer, signature
 * and authority are checked separately from the validity period, so a caller that needs both must
 * make both calls.
 */
#include "kit/cert/cert.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "kit/cert/cert_impl.h"
#include "kit/crypto/ec_impl.h"
#include "kit/crypto/fips_status.h"
#include "kit/crypto/hash.h"
#include "kit/crypto/rsa_impl.h"
#include "kit/crypto/vlong_impl.h"
#include "kit/platform/clock.h"
#include "kit/platform/memory.h"

using namespace kova::kit::detail;

namespace {

constexpr ubyte4 kMaxCertLen = 16384 * 4;

// Lets callers pass either the synthetic root from ASN1_Parse or the certificate element itself;
// null passes through.
ASN1_NODE *certSeq(ASN1_NODE *item) {
  if (item && item->id == 0xFFFFFFFFu) return item->pFirstChild;
  return item;
}

// Frees the certificate on every return path. x may be null, which X509_free accepts. It must not
// be copied, since both copies would free the same object.
struct X509Guard {
  X509 *x;
  ~X509Guard() { X509_free(x); }
};

ubyte4 hashIdFromNid(int nid) {
  switch (nid) {
  case NID_md5: return ht_md5;
  case NID_sha1: return ht_sha1;
  case NID_sha224: return ht_sha224;
  case NID_sha256: return ht_sha256;
  case NID_sha384: return ht_sha384;
  case NID_sha512: return ht_sha512;
  default: return ht_none;
  }
}

// Releases what the structure owns and zeroes it for reuse. It also copes with a name filled only
// in part, because unfilled entries are zero and nameAttrCount covers only finished attributes.
// The structure must have been zeroed or filled before, never left uninitialised.
void freeDnContents(certDistinguishedName *dn) {
  for (ubyte4 i = 0; i < dn->dnCount; i++) {
    relativeDN &r = dn->pDistinguishedName[i];
    for (ubyte4 j = 0; j < r.nameAttrCount; j++) {
      delete[] const_cast<ubyte *>(r.pNameAttr[j].oid);
      delete[] r.pNameAttr[j].value;
    }
    delete[] r.pNameAttr;
  }
  delete[] dn->pDistinguishedName;
  delete[] dn->pStartDate;
  delete[] dn->pEndDate;
  std::memset(dn, 0, sizeof *dn);
}

// Returns new[] memory that freeDnContents later releases, or null when the time is absent,
// unreadable or memory runs out. tm_year counts from 1900 and tm_mon from 0, so 131 and 4 are
// written as 203105.
char *timeText(const ASN1_TIME *t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return nullptr;
  // A valid time takes 15 characters; the room covers any value the fields may hold.
  constexpr size_t kRoom = 64;
  char *s = new (std::nothrow) char[kRoom];
  if (s)
    std::snprintf(s, kRoom, "%04d%02d%02d%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);
  return s;
}

} // namespace

namespace kova::kit::detail {

// Decodes the element's original bytes again instead of converting the tree. The caller owns the
// result and must free it; null covers a missing element, a range outside the stream, an oversized
// encoding and a decoding failure.
X509 *x509FromTree(ASN1_NODE *pCert, CStream cs) {
  ASN1_NODE *seq = certSeq(pCert);
  ubyte4 len = 0;
  const ubyte *p = ASN1_itemEncoding(cs, seq, &len);
  if (!p || len > kMaxCertLen) return nullptr;
  return x509FromDer(p, len);
}

X509 *x509FromDer(const ubyte *der, ubyte4 len) {
  const ubyte *p = der;
  X509 *x = d2i_X509(nullptr, &p, (long)len);
  // d2i_X509 moves p past what it consumed, so any bytes left over make the input invalid. A
  // 500-byte certificate in a 502-byte buffer is refused.
  if (x && p != der + len) {
    X509_free(x);
    return nullptr;
  }
  return x;
}

// Copies an OpenSSL name into the kit's structure, grouping attributes that share one RDN. Entries
// with set numbers 0, 1, 2, 2 give three RDNs, the last with two attributes. Old contents are
// freed first, dates included. After an error pDN may hold part of the name, which the caller
// still has to free.
MSTATUS dnFromX509Name(const X509_NAME *name, certDistinguishedName *pDN) {
  if (!name || !pDN) return ERR_NULL_POINTER;
  freeDnContents(pDN);
  int n = X509_NAME_entry_count(name);
  if (n <= 0) return OK;
  // Group entries by their RDN set number, in order.
  int sets = X509_NAME_ENTRY_set(X509_NAME_get_entry(name, n - 1)) + 1;
  // The trailing () zeroes the entries, so cleanup after a later failure finds null pointers and
  // zero counts.
  pDN->pDistinguishedName = new (std::nothrow) relativeDN[sets]();
  if (!pDN->pDistinguishedName) return ERR_MEM_ALLOC_FAIL;
  pDN->dnCount = (ubyte4)sets;
  for (int s = 0; s < sets; s++) {
    // Counts the attributes of this set first, so that the array can be allocated at its exact
    // size before the second pass fills it.
    int count = 0;
    for (int i = 0; i < n; i++)
      if (X509_NAME_ENTRY_set(X509_NAME_get_entry(name, i)) == s) count++;
    relativeDN &r = pDN->pDistinguishedName[s];
    r.pNameAttr = new (std::nothrow) nameAttr[count ? count : 1]();
    if (!r.pNameAttr) return ERR_MEM_ALLOC_FAIL;
    for (int i = 0; i < n; i++) {
      const X509_NAME_ENTRY *e = X509_NAME_get_entry(name, i);
      if (X509_NAME_ENTRY_set(e) != s) continue;
      const ASN1_OBJECT *obj = X509_NAME_ENTRY_get_object(e);
      const ASN1_STRING *val = X509_NAME_ENTRY_get_data(e);
      size_t olen = OBJ_length(obj);
      // The length has to fit the single byte stored in front of the OID.
      if (olen > 255) return ERR_CERT_INVALID_STRUCT;
      auto *oid = new (std::nothrow) ubyte[olen + 1];
      auto *v = new (std::nothrow) ubyte[(size_t)ASN1_STRING_length(val) + 1];
      if (!oid || !v) {
        delete[] oid;
        delete[] v;
        return ERR_MEM_ALLOC_FAIL;
      }
      oid[0] = (ubyte)olen;
      std::memcpy(oid + 1, OBJ_get0_data(obj), olen);
      std::memcpy(v, ASN1_STRING_get0_data(val), (size_t)ASN1_STRING_length(val));
      // The extra zero byte is not counted in valueLen. A value may itself contain zero bytes, so
      // valueLen is the length to rely on.
      v[ASN1_STRING_length(val)] = 0;
      // The count grows only once both buffers exist, so freeDnContents never meets a half-built
      // attribute.
      nameAttr &a = r.pNameAttr[r.nameAttrCount++];
      a.oid = oid;
      a.type = (ubyte)ASN1_STRING_type(val);
      a.value = v;
      a.valueLen = (ubyte4)ASN1_STRING_length(val);
    }
  }
  return OK;
}

// Converts an OpenSSL key to the kit's form, with the private part only when priv is set. Whatever
// pKey held is released first, so it must be initialised, and it is already emptied when a
// conversion error is returned. pk still belongs to the caller; the RSA branch passes on a
// duplicate.
MSTATUS keyFromPkey(EVP_PKEY *pk, bool priv, AsymmetricKey *pKey) {
  if (!pk || !pKey) return ERR_NULL_POINTER;
  CRYPTO_uninitAsymmetricKey(pKey, nullptr);
  int id = EVP_PKEY_get_base_id(pk);
  if (id == EVP_PKEY_RSA) {
    EVP_PKEY *dup = EVP_PKEY_dup(pk);
    MSTATUS s = rsaFromPkey(dup, priv, &pKey->key.pRSA);
    if (s >= 0) pKey->type = akt_rsa;
    return s;
  }
  if (id == EVP_PKEY_EC) {
    char group[64] = {};
    size_t gl = 0;
    if (EVP_PKEY_get_utf8_string_param(pk, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &gl) != 1)
      return ERR_CERT_UNSUPPORTED_KEY;
    int nid = OBJ_sn2nid(group);
    // The group may carry an OpenSSL short name or a NIST name. "P-256" is not a short name, so
    // the second lookup resolves it to the same curve as prime256v1.
    if (nid == NID_undef) nid = EC_curve_nist2nid(group);
    PEllipticCurvePtr c = nid == NID_X9_62_prime256v1 ? PrimeECP256 : nid == NID_secp384r1 ? PrimeECP384
                          : nid == NID_secp521r1 ? PrimeECP521 : nullptr;
    if (!c) return ERR_CERT_UNSUPPORTED_KEY;
    ECCKey *k = nullptr;
    MSTATUS s = EC_newKey(c, &k);
    if (s < 0) return s;
    // Starting from null makes OpenSSL allocate each number. The values are copied into k, so the
    // temporaries are freed on success and failure alike, the private one with its memory cleared.
    BIGNUM *x = nullptr, *y = nullptr, *d = nullptr;
    bool ok = EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
              EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1 && BN_copy(k->Qx->bn, x) &&
              BN_copy(k->Qy->bn, y);
    if (ok && priv) ok = EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 && BN_copy(k->k->bn, d);
    BN_free(x);
    BN_free(y);
    BN_clear_free(d);
    if (!ok) {
      EC_deleteKey(&k);
      return ERR_CERT_UNSUPPORTED_KEY;
    }
    k->privateKey = priv;
    pKey->type = akt_ecc;
    pKey->key.pECC = k;
    return OK;
  }
  if (id == EVP_PKEY_DSA) {
    DSAKey *k = nullptr;
    MSTATUS s = DSA_createKey(&k);
    if (s < 0) return s;
    BIGNUM *p = nullptr, *q = nullptr, *g = nullptr, *y = nullptr, *x = nullptr;
    bool ok = EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_FFC_P, &p) == 1 &&
              EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_FFC_Q, &q) == 1 &&
              EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_FFC_G, &g) == 1 &&
              EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_PUB_KEY, &y) == 1 &&
              (!priv || EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_PRIV_KEY, &x) == 1);
    // Attached to k before ok is tested, so that numbers already fetched belong to the key by the
    // time DSA_freeKey runs on the error path.
    k->p = wrap(p);
    k->q = wrap(q);
    k->g = wrap(g);
    k->y = wrap(y);
    k->x = x ? wrap(x) : nullptr;
    if (!ok) {
      DSA_freeKey(&k, nullptr);
      return ERR_CERT_UNSUPPORTED_KEY;
    }
    pKey->type = akt_dsa;
    pKey->key.pDSA = k;
    return OK;
  }
  return ERR_CERT_UNSUPPORTED_KEY;
}

} // namespace kova::kit::detail

extern "C" {

MSTATUS CA_MGMT_allocCertDistinguishedName(certDistinguishedName **ppDN) {
  if (!ppDN) return ERR_NULL_POINTER;
  *ppDN = new (std::nothrow) certDistinguishedName{};
  return *ppDN ? OK : ERR_MEM_ALLOC_FAIL;
}

// Clears the caller's pointer, so a second call with it does nothing.
MSTATUS CA_MGMT_freeCertDistinguishedName(certDistinguishedName **ppDN) {
  if (!ppDN) return ERR_NULL_POINTER;
  if (*ppDN) {
    freeDnContents(*ppDN);
    delete *ppDN;
    *ppDN = nullptr;
  }
  return OK;
}

// Writes the attributes in stored order as name=value pairs joined by ", ", with no distinction
// between attributes of one RDN and those of separate ones. The text comes from VSK_alloc, not
// new, and *ppText is set only on success.
MSTATUS CA_MGMT_dnToString(const certDistinguishedName *dn, char **ppText) {
  if (!dn || !ppText) return ERR_NULL_POINTER;
  std::string out;
  for (ubyte4 i = 0; i < dn->dnCount; i++) {
    const relativeDN &r = dn->pDistinguishedName[i];
    for (ubyte4 j = 0; j < r.nameAttrCount; j++) {
      const nameAttr &a = r.pNameAttr[j];
      if (!out.empty()) out += ", ";
      std::string name;
      if (a.oid[0] == 3 && a.oid[1] == 0x55 && a.oid[2] == 0x04) {
        switch (a.oid[3]) {
        case 3: name = "CN"; break;
        case 6: name = "C"; break;
        case 7: name = "L"; break;
        case 8: name = "ST"; break;
        case 10: name = "O"; break;
        case 11: name = "OU"; break;
        default: name = "2.5.4." + std::to_string(a.oid[3]);
        }
      } else {
        name = "OID";
      }
      out += name + "=";
      // Only printable ASCII reaches the text; anything else is escaped.
      for (ubyte4 k = 0; k < a.valueLen; k++) {
        ubyte c = a.value[k];
        if (c >= 0x20 && c < 0x7F) out += (char)c;
        else {
          // Five characters hold the backslash, the x, two hex digits and the terminator: a line
          // feed becomes \x0a.
          char esc[5];
          std::snprintf(esc, sizeof esc, "\\x%02x", c);
          out += esc;
        }
      }
    }
  }
  void *mem = nullptr;
  MSTATUS s = VSK_alloc((ubyte4)out.size() + 1, &mem);
  if (s < 0) return s;
  std::memcpy(mem, out.c_str(), out.size() + 1);
  *ppText = static_cast<char *>(mem);
  return OK;
}

// Matches the certificate to a candidate issuer by name and key identifier only;
// CERT_validateCertificate is the call that verifies the signature.
MSTATUS CERT_checkCertificateIssuer(ASN1_NODE *pCert, CStream cs, ASN1_NODE *pIssuer, CStream ics) {
  if (!pCert || !pIssuer) return ERR_NULL_POINTER;
  X509Guard c{x509FromTree(pCert, cs)}, i{x509FromTree(pIssuer, ics)};
  if (!c.x || !i.x) return ERR_CERT_INVALID_STRUCT;
  if (X509_NAME_cmp(X509_get_issuer_name(c.x), X509_get_subject_name(i.x)) != 0)
    return ERR_CERT_INVALID_PARENT_CERTIFICATE;
  // Key identifiers must agree when the certificate names its issuer's key.
  AUTHORITY_KEYID *akid =
      static_cast<AUTHORITY_KEYID *>(X509_get_ext_d2i(c.x, NID_authority_key_identifier, nullptr, nullptr));
  // A certificate without this extension gives a null akid, which X509_check_akid accepts, so the
  // name match alone decides.
  int r = X509_check_akid(i.x, akid);
  AUTHORITY_KEYID_free(akid);
  return r == X509_V_OK ? OK : ERR_CERT_INVALID_PARENT_CERTIFICATE;
}

// Checks one link of a chain, from the issuer's name through its signature to its right to issue.
// The caller goes through the chain link by link and sets rootCert when the issuer is the root.
// Dates are not looked at here.
MSTATUS CERT_validateCertificate(ASN1_NODE *pCert, CStream cs, ASN1_NODE *pIssuer, CStream ics, sbyte4 chainLength,
                                 intBoolean rootCert) {
  if (!pCert || !pIssuer) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  X509Guard c{x509FromTree(pCert, cs)}, i{x509FromTree(pIssuer, ics)};
  if (!c.x || !i.x) return ERR_CERT_INVALID_STRUCT;
  if (X509_NAME_cmp(X509_get_issuer_name(c.x), X509_get_subject_name(i.x)) != 0)
    return ERR_CERT_INVALID_PARENT_CERTIFICATE;
  EVP_PKEY *ik = X509_get0_pubkey(i.x);
  if (!ik || X509_verify(c.x, ik) != 1) return ERR_CERT_INVALID_SIGNATURE;
  // The issuer must be allowed to issue: CA basic constraint (or a v1 root) and keyCertSign.
  if (X509_check_ca(i.x) < 1) return ERR_CERT_NOT_CA;
  // Key usage restricts the issuer only when the extension is present; without it the CA check
  // above is enough.
  if ((X509_get_extension_flags(i.x) & EXFLAG_KUSAGE) && !(X509_get_key_usage(i.x) & KU_KEY_CERT_SIGN))
    return ERR_CERT_NOT_CA;
  // Negative when the issuer sets no limit. With a limit of 0, chainLength 1 passes because 1 - 1
  // is not above 0, while chainLength 2 is refused. A certificate compared with itself is exempt,
  // so a root can be checked as its own issuer.
  long pathlen = X509_get_pathlen(i.x);
  // chainLength counts the certificates below the issuer; the issuer's path length limits
  // the CA certificates among them (all but the leaf).
  if (pathlen >= 0 && chainLength - 1 > pathlen && X509_cmp(c.x, i.x) != 0)
    return ERR_CERT_PATHLEN_EXCEEDED;
  // A root must also name itself as issuer and verify under its own key.
  if (rootCert) {
    if (X509_NAME_cmp(X509_get_issuer_name(i.x), X509_get_subject_name(i.x)) != 0 || X509_verify(i.x, ik) != 1)
      return ERR_CERT_CHAIN_NO_TRUST_ANCHOR;
  }
  return OK;
}

MSTATUS CERT_VerifyValidityTimeAt(ASN1_NODE *pCert, CStream cs, ubyte8 unixSeconds) {
  if (!pCert) return ERR_NULL_POINTER;
  X509Guard c{x509FromTree(pCert, cs)};
  if (!c.x) return ERR_CERT_INVALID_STRUCT;
  time_t t = (time_t)unixSeconds;
  // X509_cmp_time returns 0 on error and -1 for an equal time. An unreadable date is therefore
  // refused by either test; the exact second of notBefore is already valid, and the exact second
  // of notAfter already counts as expired.
  if (X509_cmp_time(X509_get0_notBefore(c.x), &t) >= 0) return ERR_CERT_START_TIME_VALID_IN_FUTURE;
  if (X509_cmp_time(X509_get0_notAfter(c.x), &t) <= 0) return ERR_CERT_EXPIRED;
  return OK;
}

MSTATUS CERT_VerifyValidityTime(ASN1_NODE *pCert, CStream cs) {
  return CERT_VerifyValidityTimeAt(pCert, cs, KIT_wallClockSeconds());
}

MSTATUS CERT_setKeyFromSubjectPublicKeyInfo(ASN1_NODE *pCert, CStream cs, AsymmetricKey *pKey) {
  if (!pCert || !pKey) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  X509Guard c{x509FromTree(pCert, cs)};
  if (!c.x) return ERR_CERT_INVALID_STRUCT;
  return keyFromPkey(X509_get0_pubkey(c.x), false, pKey);
}

MSTATUS CERT_getRSASignatureAlgo(ASN1_NODE *pCert, CStream cs, ubyte *pHashId) {
  if (!pCert || !pHashId) return ERR_NULL_POINTER;
  X509Guard c{x509FromTree(pCert, cs)};
  if (!c.x) return ERR_CERT_INVALID_STRUCT;
  int mdnid = 0, pknid = 0;
  // Splits the signature algorithm into digest and key type: sha256WithRSAEncryption gives SHA-256
  // and rsaEncryption. RSA-PSS has a key type of its own and is refused.
  if (!OBJ_find_sigid_algs(X509_get_signature_nid(c.x), &mdnid, &pknid) || pknid != NID_rsaEncryption)
    return ERR_CERT_UNSUPPORTED_KEY;
  ubyte4 h = hashIdFromNid(mdnid);
  if (h == ht_none) return ERR_CERT_UNSUPPORTED_KEY;
  *pHashId = (ubyte)h;
  return OK;
}

// Finds a field of the signed part by its position in a certificate without a version, counting
// from 1: issuer is 3 and subject 5. With an explicit version the subject is child 6. The node
// returned stays part of the tree and must not be freed on its own.
static MSTATUS tbsChild(ASN1_NODE *pCert, ubyte4 index, ASN1_NODE **pp) {
  ASN1_NODE *seq = certSeq(pCert), *tbs = nullptr;
  if (!seq || !pp) return ERR_NULL_POINTER;
  MSTATUS s = ASN1_GetNthChild(seq, 1, &tbs);
  if (s < 0) return ERR_CERT_INVALID_STRUCT;
  // An explicit [0] version shifts every later field by one.
  ubyte4 shift = tbs->pFirstChild && tbs->pFirstChild->id == (CONTEXTSPECIFIC | 0x20) && tbs->pFirstChild->tag == 0;
  s = ASN1_GetNthChild(tbs, index + shift, pp);
  if (s < 0 || (*pp)->tag != SEQUENCE) return ERR_CERT_INVALID_STRUCT;
  return OK;
}

MSTATUS CERT_getCertificateSubject(ASN1_NODE *pCert, ASN1_NODE **ppSubject) { return tbsChild(pCert, 5, ppSubject); }
MSTATUS CERT_getCertificateIssuer(ASN1_NODE *pCert, ASN1_NODE **ppIssuer) { return tbsChild(pCert, 3, ppIssuer); }

MSTATUS CERT_extractDistinguishedNames(ASN1_NODE *pCert, CStream cs, intBoolean subject, certDistinguishedName *pDN) {
  if (!pCert || !pDN) return ERR_NULL_POINTER;
  X509Guard c{x509FromTree(pCert, cs)};
  if (!c.x) return ERR_CERT_INVALID_STRUCT;
  MSTATUS s = dnFromX509Name(subject ? X509_get_subject_name(c.x) : X509_get_issuer_name(c.x), pDN);
  if (s < 0) return s;
  // Set after the names, because dnFromX509Name frees and clears the whole structure. A date that
  // can't be converted stays null and the call still returns OK.
  pDN->pStartDate = timeText(X509_get0_notBefore(c.x));
  pDN->pEndDate = timeText(X509_get0_notAfter(c.x));
  return OK;
}

// Takes a bare Name element, such as the one from CERT_getCertificateSubject. Once the name has
// been decoded, both dates in pDN end up null.
MSTATUS CERT_extractDistinguishedNamesFromName(ASN1_NODE *pName, CStream cs, certDistinguishedName *pDN) {
  if (!pName || !pDN) return ERR_NULL_POINTER;
  ubyte4 len = 0;
  const ubyte *p = ASN1_itemEncoding(cs, certSeq(pName), &len);
  if (!p) return ERR_CERT_INVALID_STRUCT;
  const ubyte *q = p;
  X509_NAME *name = d2i_X509_NAME(nullptr, &q, (long)len);
  if (!name) return ERR_CERT_INVALID_STRUCT;
  MSTATUS s = dnFromX509Name(name, pDN);
  X509_NAME_free(name);
  return s;
}

// Tells the outcomes apart: ERR_CERT when issuer and subject differ, ERR_CERT_INVALID_SIGNATURE
// when they match but the certificate does not verify under its own key.
MSTATUS CERT_isRootCertificate(ASN1_NODE *pCert, CStream cs) {
  if (!pCert) return ERR_NULL_POINTER;
  X509Guard c{x509FromTree(pCert, cs)};
  if (!c.x) return ERR_CERT_INVALID_STRUCT;
  if (X509_NAME_cmp(X509_get_issuer_name(c.x), X509_get_subject_name(c.x)) != 0) return ERR_CERT;
  EVP_PKEY *k = X509_get0_pubkey(c.x);
  return k && X509_verify(c.x, k) == 1 ? OK : ERR_CERT_INVALID_SIGNATURE;
}

// Returns a pointer into the stream's buffer, valid only as long as that buffer. The bytes are the
// raw INTEGER content, so a serial of 0x80 appears as 00 80, with the zero that keeps it positive.
MSTATUS CERT_getSerialNumber(ASN1_NODE *pCert, CStream cs, const ubyte **ppSerial, ubyte4 *pLen) {
  if (!pCert || !ppSerial || !pLen) return ERR_NULL_POINTER;
  ASN1_NODE *seq = certSeq(pCert), *tbs = nullptr, *serial = nullptr;
  if (ASN1_GetNthChild(seq, 1, &tbs) < 0) return ERR_CERT_INVALID_STRUCT;
  ubyte4 shift = tbs->pFirstChild && tbs->pFirstChild->id == (CONTEXTSPECIFIC | 0x20) && tbs->pFirstChild->tag == 0;
  if (ASN1_GetNthChild(tbs, 1 + shift, &serial) < 0 || serial->tag != INTEGER) return ERR_CERT_INVALID_STRUCT;
  *ppSerial = CS_memaccess(cs, serial->dataOffset, (sbyte4)serial->length);
  *pLen = serial->length;
  return *ppSerial ? OK : ERR_CERT_INVALID_STRUCT;
}

// Compares bytes exactly and in order, so names differing only in letter case or attribute order
// are unequal. String types and dates play no part.
intBoolean CERT_compareDistinguishedNames(const certDistinguishedName *a, const certDistinguishedName *b) {
  if (!a || !b || a->dnCount != b->dnCount) return FALSE;
  for (ubyte4 i = 0; i < a->dnCount; i++) {
    const relativeDN &x = a->pDistinguishedName[i], &y = b->pDistinguishedName[i];
    if (x.nameAttrCount != y.nameAttrCount) return FALSE;
    for (ubyte4 j = 0; j < x.nameAttrCount; j++) {
      const nameAttr &p = x.pNameAttr[j], &q = y.pNameAttr[j];
      // The length bytes are compared first, so memcmp never reads beyond the shorter OID.
      if (p.oid[0] != q.oid[0] || std::memcmp(p.oid, q.oid, (size_t)p.oid[0] + 1) != 0) return FALSE;
      if (p.valueLen != q.valueLen || std::memcmp(p.value, q.value, p.valueLen) != 0) return FALSE;
    }
  }
  return TRUE;
}

// Accepts a PKCS#8 private key or, when the blob does not decode as one, a SubjectPublicKeyInfo
// public key. A blob that decodes as PKCS#8 but holds an unusable key fails at once, without the
// second attempt.
MSTATUS CA_MGMT_extractKeyBlobEx(const ubyte *blob, ubyte4 blobLen, AsymmetricKey *pKey) {
  if (!blob || !pKey) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  const ubyte *p = blob;
  PKCS8_PRIV_KEY_INFO *p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, (long)blobLen);
  if (p8) {
    EVP_PKEY *pk = EVP_PKCS82PKEY(p8);
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (!pk) return ERR_PKCS8_UNSUPPORTED_KEY;
    MSTATUS s = keyFromPkey(pk, true, pKey);
    EVP_PKEY_free(pk);
    return s;
  }
  p = blob;
  EVP_PKEY *pub = d2i_PUBKEY(nullptr, &p, (long)blobLen);
  if (!pub) return ERR_PKCS8;
  MSTATUS s = keyFromPkey(pub, false, pKey);
  EVP_PKEY_free(pub);
  return s;
}

// *pSigLen gives the room in sig on entry and the signature's length on success; on failure it is
// unchanged. The digest is signed as given, so the caller must have hashed the message already.
MSTATUS CRYPTO_signDigest(const AsymmetricKey *pKey, ubyte4 hashId, const ubyte *digest, ubyte4 digestLen, ubyte *sig,
                          ubyte4 *pSigLen) {
  if (!pKey || !digest || !sig || !pSigLen) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  if (pKey->type == akt_rsa) {
    ubyte4 plen = 0;
    const ubyte *prefix = RSA_digestInfoPrefix(hashId, &plen);
    sbyte4 k = 0;
    if (!prefix) return ERR_HASH_UNKNOWN;
    RSA_getCipherTextLength(pKey->key.pRSA, &k);
    if (*pSigLen < (ubyte4)k) return ERR_BUFFER_OVERFLOW;
    // Holds the DigestInfo: the prefix naming the hash, then the digest. For SHA-256 that is 19 +
    // 32 = 51 bytes. Only the upper limit of digestLen is checked, so the caller must pass the
    // length that belongs to hashId.
    ubyte di[19 + 64];
    if (digestLen > 64) return ERR_BAD_LENGTH;
    std::memcpy(di, prefix, plen);
    std::memcpy(di + plen, digest, digestLen);
    MSTATUS s = RSA_signMessage(pKey->key.pRSA, di, plen + digestLen, sig, nullptr);
    if (s >= 0) *pSigLen = (ubyte4)k;
    return s;
  }
  if (pKey->type == akt_ecc) {
    // Room for two numbers, each as wide as the curve rounded up to whole bytes: 64 bytes for 256
    // bits, and 2 * 66 = 132 for 521. hashId has no effect in this branch.
    ubyte4 n = 2 * ((EC_curveBits(pKey->key.pECC->pCurve) + 7) / 8);
    if (*pSigLen < n) return ERR_BUFFER_OVERFLOW;
    MSTATUS s = ECDSA_signDigestRaw(pKey->key.pECC, digest, digestLen, sig, n);
    if (s >= 0) *pSigLen = n;
    return s;
  }
  return ERR_CERT_UNSUPPORTED_KEY;
}

} // extern "C"
