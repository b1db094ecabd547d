// DER from a peer (CERT payloads) through the parser and the certificate calls the
// IKE engine makes on it.
#include <cstddef>
#include <cstdint>

#include "kit/cert/asn1.h"
#include "kit/cert/cert.h"
#include "kit/platform/memory.h"

// Parses one fuzzer input and, if that succeeds, runs the certificate calls in turn on the same
// tree and stream. Most results are ignored, so input rejected by one check still reaches the
// next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Exactly 65536 bytes still passes; the cap also keeps the sbyte4 cast below from overflowing.
  if (size > 65536) return 0;
  MemFile mf{};
  CStream cs{};
  MF_attach(&mf, (sbyte4)size, data);
  CS_AttachMemFile(&cs, &mf);
  ASN1_NODE *root = nullptr;
  if (ASN1_Parse(cs, &root) != OK) return 0;
  ASN1_NODE *subject = nullptr;
  certDistinguishedName *dn = nullptr;
  CA_MGMT_allocCertDistinguishedName(&dn);
  if (CERT_getCertificateSubject(root, &subject) == OK) CERT_extractDistinguishedNamesFromName(subject, cs, dn);
  if (CERT_extractDistinguishedNames(root, cs, TRUE, dn) == OK) {
    char *text = nullptr;
    if (CA_MGMT_dnToString(dn, &text) == OK) {
      // A char ** does not convert to void ** in C++, hence the copy.
      void *t = text;
      VSK_free(&t);
    }
  }
  CA_MGMT_freeCertDistinguishedName(&dn);
  // The certificate doubles as its own issuer, so one input reaches the two-certificate checks.
  CERT_checkCertificateIssuer(root, cs, root, cs);
  CERT_validateCertificate(root, cs, root, cs, 1, TRUE);
  CERT_VerifyValidityTime(root, cs);
  AsymmetricKey key{};
  CRYPTO_initAsymmetricKey(&key);
  CERT_setKeyFromSubjectPublicKeyInfo(root, cs, &key);
  CRYPTO_uninitAsymmetricKey(&key, nullptr);
  ubyte algo = 0;
  CERT_getRSASignatureAlgo(root, cs, &algo);
  const ubyte *serial = nullptr;
  ubyte4 slen = 0;
  CERT_getSerialNumber(root, cs, &serial, &slen);
  // Deleted last, since the calls above read the tree.
  TREE_DeleteTreeItem(root);
  return 0;
}
