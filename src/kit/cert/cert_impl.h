// Bridges between the kit's certificate records and OpenSSL objects.
#pragma once

#include <openssl/x509.h>

#include "kit/cert/cert.h"

namespace kova::kit::detail {
// The certificate the bytes hold, which must be exactly one DER certificate with nothing
// after it; NULL otherwise. The caller frees it.
X509 *x509FromDer(const ubyte *der, ubyte4 len);
// The certificate held in the tree (synthetic root or certificate SEQUENCE); NULL when the
// bytes are not a certificate. The caller frees it.
X509 *x509FromTree(ASN1_NODE *pCert, CStream cs);
// An EVP_PKEY into the kit's asymmetric key (public or private).
MSTATUS keyFromPkey(EVP_PKEY *pk, bool priv, AsymmetricKey *pKey);
// A Name into a DN record.
MSTATUS dnFromX509Name(const X509_NAME *name, certDistinguishedName *pDN);
} // namespace kova::kit::detail
