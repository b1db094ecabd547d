// PKCS #8 private keys and PKCS #12 files.
#pragma once

#include "kit/cert/asn1.h"

#ifdef __cplusplus
extern "C" {
#endif

// An unencrypted PKCS #8 PrivateKeyInfo (or a traditional RSA/EC private key) into a new
// key blob (VSK_free it).
MSTATUS PKCS8_decodePrivateKeyDER(const ubyte *der, ubyte4 derLen, ubyte **ppKeyBlob, ubyte4 *pKeyBlobLen);
// An encrypted PKCS #8 (EncryptedPrivateKeyInfo) with its password into a new key blob.
MSTATUS PKCS8_decodeEncryptedPrivateKeyDER(const ubyte *der, ubyte4 derLen, const ubyte *pwd, ubyte4 pwdLen,
                                           ubyte **ppKeyBlob, ubyte4 *pKeyBlobLen);

enum { PKCS12_CONTENT_KEY = 1, PKCS12_CONTENT_CERT = 2 };
// Called once for the private key (PKCS #8 PrivateKeyInfo DER) and once per certificate
// (DER), the key first; a negative result stops the walk and is returned.
typedef MSTATUS (*PKCS12_contentHandler)(const void *arg, ubyte4 contentType, ubyte4 index, const ubyte *data,
                                        ubyte4 dataLen);
// Opens the PFX (MAC checked with the password) and walks its contents.
// ERR_PKCS12_BAD_PASSWORD when the MAC does not verify.
MSTATUS PKCS12_ExtractInfo(ASN1_NODE *pRoot, CStream cs, const ubyte *pwd, sbyte4 pwdLen,
                           PKCS12_contentHandler handler, const void *arg);

#ifdef __cplusplus
}
#endif
