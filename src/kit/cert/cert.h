// X.509 certificates over a parsed ASN.1 tree: issuer checks, signature and validity
// checks, names into DN records, public keys and signature algorithms.
#pragma once

#include "kit/cert/asn1.h"
#include "kit/crypto/pubkey.h"

#ifdef __cplusplus
extern "C" {
#endif

// One attribute of a relative distinguished name. oid is length-prefixed (oid[0] is the
// length; 2.5.4.x is 03 55 04 x) and points into static storage or the record's own memory.
typedef struct nameAttr {
  const ubyte *oid;
  ubyte type;          // ASN.1 string tag of the value
  ubyte *value;
  ubyte4 valueLen;
} nameAttr;

typedef struct relativeDN {
  nameAttr *pNameAttr;
  ubyte4 nameAttrCount;
} relativeDN;

// A distinguished name as a list of RDNs (in certificate order), plus the validity dates
// ("YYYYMMDDHHMMSSZ") when extracted from a certificate.
typedef struct certDistinguishedName {
  relativeDN *pDistinguishedName;
  ubyte4 dnCount;
  char *pStartDate;
  char *pEndDate;
} certDistinguishedName;

MSTATUS CA_MGMT_allocCertDistinguishedName(certDistinguishedName **ppDN);
MSTATUS CA_MGMT_freeCertDistinguishedName(certDistinguishedName **ppDN);
// Text form "CN=..., O=..." (single line, printable), newly allocated; VSK_free it.
MSTATUS CA_MGMT_dnToString(const certDistinguishedName *dn, char **ppText);

// One certificate (and optionally its key blob) as the engine hands it around.
typedef struct certDescriptor {
  ubyte *pCertificate;
  ubyte4 certLength;
  ubyte *pKeyBlob;
  ubyte4 keyBlobLength;
  ubyte4 keyAlgo;      // 1 RSA, 2 EC
} certDescriptor;

// 0 when pIssuer's subject is pCert's issuer (and key identifiers agree when both are
// present); ERR_CERT_INVALID_PARENT_CERTIFICATE (-7608) when not.
MSTATUS CERT_checkCertificateIssuer(ASN1_NODE *pCert, CStream cs, ASN1_NODE *pIssuer, CStream ics);
// Checks pCert against pIssuer: issuer name, the signature under the issuer's key, and the
// issuer being a CA allowed at chainLength (basic constraints, key usage). With rootCert
// the issuer is also checked to be self-signed.
MSTATUS CERT_validateCertificate(ASN1_NODE *pCert, CStream cs, ASN1_NODE *pIssuer, CStream ics,
                                 sbyte4 chainLength, intBoolean rootCert);
// Against the current time: ERR_CERT_START_TIME_VALID_IN_FUTURE or ERR_CERT_EXPIRED.
MSTATUS CERT_VerifyValidityTime(ASN1_NODE *pCert, CStream cs);
MSTATUS CERT_VerifyValidityTimeAt(ASN1_NODE *pCert, CStream cs, ubyte8 unixSeconds);
MSTATUS CERT_setKeyFromSubjectPublicKeyInfo(ASN1_NODE *pCert, CStream cs, AsymmetricKey *pKey);
// The RSA signature algorithm number (kitHashId: 4 MD5, 5 SHA-1, 11 SHA-256, 12 SHA-384, 13 SHA-512,
// 14 SHA-224) of an RSA-signed certificate; ERR_CERT_UNSUPPORTED_KEY otherwise.
MSTATUS CERT_getRSASignatureAlgo(ASN1_NODE *pCert, CStream cs, ubyte *pHashId);
// The subject Name item inside the certificate tree.
MSTATUS CERT_getCertificateSubject(ASN1_NODE *pCert, ASN1_NODE **ppSubject);
MSTATUS CERT_getCertificateIssuer(ASN1_NODE *pCert, ASN1_NODE **ppIssuer);
// Subject (subject TRUE) or issuer names of the certificate, with its validity dates.
MSTATUS CERT_extractDistinguishedNames(ASN1_NODE *pCert, CStream cs, intBoolean subject, certDistinguishedName *pDN);
// A Name item (SEQUENCE OF SET OF AttributeTypeAndValue) into a DN record.
MSTATUS CERT_extractDistinguishedNamesFromName(ASN1_NODE *pName, CStream cs, certDistinguishedName *pDN);
// 0 when self-issued and self-signed.
MSTATUS CERT_isRootCertificate(ASN1_NODE *pCert, CStream cs);
// Serial number bytes inside the stream.
MSTATUS CERT_getSerialNumber(ASN1_NODE *pCert, CStream cs, const ubyte **ppSerial, ubyte4 *pLen);
// Compares two DN records attribute by attribute (1 equal).
intBoolean CERT_compareDistinguishedNames(const certDistinguishedName *a, const certDistinguishedName *b);

// Key blobs: the kit's serialised key (an unencrypted PKCS #8 PrivateKeyInfo, or a
// SubjectPublicKeyInfo for a public key) into an asymmetric key.
MSTATUS CA_MGMT_extractKeyBlobEx(const ubyte *blob, ubyte4 blobLen, AsymmetricKey *pKey);
// Signs a digest with a private key: RSA as PKCS #1 v1.5 with DigestInfo of hashId; ECDSA
// as raw r || s; *pSigLen holds the buffer size and receives the signature length.
MSTATUS CRYPTO_signDigest(const AsymmetricKey *pKey, ubyte4 hashId, const ubyte *digest, ubyte4 digestLen,
                          ubyte *sig, ubyte4 *pSigLen);

#ifdef __cplusplus
}
#endif
