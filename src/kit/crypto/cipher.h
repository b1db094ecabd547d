// Block ciphers: AES (ECB, CBC, CTR), triple-DES (ECB, CBC), single DES (legacy), and
// the cipher suites the IKE tables name. Contexts keep the key schedule; every Do call
// transforms in place.
#pragma once

#include "kit/crypto/hash.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { AES_BLOCK_SIZE = 16, DES_BLOCK_SIZE = 8, THREE_DES_KEY_LENGTH = 24, DES_KEY_LENGTH = 8 };

// AES-CBC. Key 16, 24 or 32 bytes. Length a multiple of 16. The iv is updated to the
// last ciphertext block so consecutive calls chain.
BulkCtx CreateAESCtx(const ubyte *key, sbyte4 keyLen, sbyte4 encrypt);
MSTATUS DoAES(BulkCtx ctx, ubyte *data, sbyte4 len, sbyte4 encrypt, ubyte *iv);
MSTATUS DeleteAESCtx(BulkCtx *pCtx);

// AES-ECB (no iv).
BulkCtx CreateAESECBCtx(const ubyte *key, sbyte4 keyLen, sbyte4 encrypt);
MSTATUS DoAESECB(BulkCtx ctx, ubyte *data, sbyte4 len, sbyte4 encrypt);
MSTATUS DeleteAESECBCtx(BulkCtx *pCtx);

// AES-CTR. keyMaterial is the key followed by the 16-byte initial counter block and
// keyLen counts both. With iv, iv becomes the counter block first. The whole block is
// one big-endian counter; a partial last block is allowed and the stream position is kept.
BulkCtx CreateAESCTRCtx(const ubyte *keyMaterial, sbyte4 keyLen, sbyte4 encrypt);
MSTATUS DoAESCTR(BulkCtx ctx, ubyte *data, sbyte4 len, sbyte4 encrypt, ubyte *iv);
MSTATUS DeleteAESCTRCtx(BulkCtx *pCtx);

// Triple-DES (EDE, 24-byte key). CBC with chaining iv as for AES; length a multiple of 8.
BulkCtx Create3DESCtx(const ubyte *key, sbyte4 keyLen, sbyte4 encrypt);
MSTATUS Do3DES(BulkCtx ctx, ubyte *data, sbyte4 len, sbyte4 encrypt, ubyte *iv);
MSTATUS Delete3DESCtx(BulkCtx *pCtx);
BulkCtx Create3DESECBCtx(const ubyte *key, sbyte4 keyLen, sbyte4 encrypt);
MSTATUS Do3DESECB(BulkCtx ctx, ubyte *data, sbyte4 len, sbyte4 encrypt);
MSTATUS Delete3DESECBCtx(BulkCtx *pCtx);

// Single DES-CBC (8-byte key) through OpenSSL's legacy provider; NULL when unavailable.
BulkCtx CreateDESCtx(const ubyte *key, sbyte4 keyLen, sbyte4 encrypt);
MSTATUS DoDES(BulkCtx ctx, ubyte *data, sbyte4 len, sbyte4 encrypt, ubyte *iv);
MSTATUS DeleteDESCtx(BulkCtx *pCtx);

// A cipher suite: the calls a protocol table holds for one block cipher in CBC mode.
typedef struct BulkEncryptionAlgo {
  ubyte4 blockSize;
  BulkCtx (*createFunc)(const ubyte *key, sbyte4 keyLen, sbyte4 encrypt);
  MSTATUS (*deleteFunc)(BulkCtx *pCtx);
  MSTATUS (*cipherFunc)(BulkCtx ctx, ubyte *data, sbyte4 len, sbyte4 encrypt, ubyte *iv);
} BulkEncryptionAlgo;

extern const BulkEncryptionAlgo CRYPTO_AESSuite;
extern const BulkEncryptionAlgo CRYPTO_TripleDESSuite;
extern const BulkEncryptionAlgo CRYPTO_AESCTRSuite;

// AES-GCM (NIST SP 800-38D). init starts a message with its iv and aad; updates work in
// place; final writes the full 16-byte tag (on decryption: the computed tag, for the
// caller to compare, or use GCM_checkTag_256b).
BulkCtx GCM_createCtx_256b(const ubyte *key, ubyte4 keyLen, sbyte4 encrypt);
MSTATUS GCM_init_256b(BulkCtx ctx, const ubyte *iv, ubyte4 ivLen, const ubyte *aad, ubyte4 aadLen);
MSTATUS GCM_update_encrypt_256b(BulkCtx ctx, ubyte *data, ubyte4 len);
MSTATUS GCM_update_decrypt_256b(BulkCtx ctx, ubyte *data, ubyte4 len);
MSTATUS GCM_final_256b(BulkCtx ctx, ubyte tag[16]);
// Decryption: finishes the message and compares the first tagLen bytes in constant time.
MSTATUS GCM_checkTag_256b(BulkCtx ctx, const ubyte *tag, ubyte4 tagLen);
MSTATUS GCM_deleteCtx_256b(BulkCtx *pCtx);

// AES-CCM (NIST SP 800-38C): tag M bytes (4..16, even), length field L bytes (2..8),
// nonce 15 - L bytes. In place. Decryption fails with ERR_AEAD_AUTH_FAILED and wipes the
// output when the tag does not verify.
MSTATUS AESCCM_encrypt(ubyte M, ubyte L, const ubyte *key, sbyte4 keyLen, const ubyte *nonce,
                       ubyte *data, ubyte4 dataLen, const ubyte *aad, ubyte4 aadLen, ubyte *tagOut);
MSTATUS AESCCM_decrypt(ubyte M, ubyte L, const ubyte *key, sbyte4 keyLen, const ubyte *nonce,
                       ubyte *data, ubyte4 dataLen, const ubyte *aad, ubyte4 aadLen, const ubyte *tag);

#ifdef __cplusplus
}
#endif
