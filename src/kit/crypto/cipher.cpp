/*
 * Offers C-callable AES, Triple DES and DES contexts, streaming GCM and one-shot CCM on top of
 * OpenSSL, all working in place on the caller's buffer. The block cipher functions are thin
 * wrappers: makeCtx builds the state, cbcDo and ecbDo run it, and freeCtx wipes and releases it.
 * GCM keeps its own context type and must be driven as create, init, updates, then final or tag
 * check, with a new init for each message. Handles are untyped pointers, so each must go back only
 * to the functions of the family that created it. CCM keeps no state between calls.
 */
#include "kit/crypto/cipher.h"

#include <openssl/evp.h>

#include <cstring>
#include <new>

#include "kit/crypto/evp_cache.h"
#include "kit/crypto/fips_status.h"
#include "kit/platform/memory.h"

using namespace kova::kit::detail;

namespace {

// A keyed EVP context. The key is kept (wiped on delete) so a call in the other direction
// can rekey; the direction of the last key schedule is remembered.
struct BlockCtx {
  EVP_CIPHER_CTX *ctx = nullptr;
  const EVP_CIPHER *cipher = nullptr;
  // Room for more than the longest key stored here, which is 32 bytes. makeCtx copies keyLen bytes
  // into it, so callers must validate the length first.
  ubyte key[32 + 16] = {};
  ubyte4 keyLen = 0;
  ubyte4 blockSize = 16;
  int enc = 1;
  // CTR only: the counter block to restart from when no iv is given.
  ubyte ctr[16] = {};
};

// Returns a context owned by the caller, or null on a missing cipher or key, failed allocation or
// failed key setup. No iv is set here; the CBC calls bring one each time.
BlockCtx *makeCtx(const EVP_CIPHER *cipher, const ubyte *key, ubyte4 keyLen, int enc, ubyte4 blockSize) {
  if (!cipher || !key) return nullptr;
  auto *c = new (std::nothrow) BlockCtx;
  if (!c) return nullptr;
  c->ctx = EVP_CIPHER_CTX_new();
  c->cipher = cipher;
  c->keyLen = keyLen;
  c->blockSize = blockSize;
  c->enc = enc ? 1 : 0;
  std::memcpy(c->key, key, keyLen);
  if (!c->ctx || EVP_CipherInit_ex2(c->ctx, cipher, key, nullptr, c->enc, nullptr) != 1) {
    EVP_CIPHER_CTX_free(c->ctx);
    // The key was already copied in, so the whole structure is wiped before its memory goes back
    // to the heap.
    VSK_memwipe(c, sizeof *c);
    delete c;
    return nullptr;
  }
  // With padding on, CBC decryption would hold back the last block, and the output length check in
  // cbcDo would fail.
  EVP_CIPHER_CTX_set_padding(c->ctx, 0);
  return c;
}

// Takes the address of the handle so that it can be set to null. Freeing the same variable twice
// is therefore harmless, and a handle that is already null gives OK.
MSTATUS freeCtx(BulkCtx *pCtx) {
  if (!pCtx) return ERR_NULL_POINTER;
  auto *c = static_cast<BlockCtx *>(*pCtx);
  if (c) {
    EVP_CIPHER_CTX_free(c->ctx);
    VSK_memwipe(c->key, sizeof c->key);
    delete c;
  }
  *pCtx = nullptr;
  return OK;
}

// Sets direction and iv; rekeys only when the direction changes.
bool prepare(BlockCtx *c, int enc, const ubyte *iv) {
  // Callers may pass any nonzero value for encryption. Without reducing it to 1, a value such as 5
  // would never match the stored direction and would force a rekey on every call.
  enc = enc ? 1 : 0;
  if (enc != c->enc) {
    c->enc = enc;
    // AES and DES use different key schedules for each direction, so a switch needs the stored key
    // again. The padding setting is applied again along with it.
    return EVP_CipherInit_ex2(c->ctx, c->cipher, c->key, iv, enc, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(c->ctx, 0) == 1;
  }
  return EVP_CipherInit_ex2(c->ctx, nullptr, nullptr, iv, enc, nullptr) == 1;
}

// Runs CBC in place and writes the next iv back, so a long message can be split over several
// calls. One call of 48 bytes gives the same result as calls of 16 and 32 with the same iv buffer.
// The iv buffer must hold one block: 16 bytes for AES, 8 for DES and Triple DES.
MSTATUS cbcDo(BulkCtx ctx, ubyte *data, sbyte4 len, sbyte4 encrypt, ubyte *iv, MSTATUS badLen) {
  auto *c = static_cast<BlockCtx *>(ctx);
  if (!c || (!data && len) || !iv) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  if (len < 0 || len % (sbyte4)c->blockSize) return badLen;
  // Empty input succeeds and leaves the iv as it was. It must return before the copy below, which
  // would otherwise read ahead of the buffer.
  if (len == 0) return OK;
  ubyte lastIn[16];
  // In-place decryption overwrites the ciphertext, yet its last block is the next iv, so it is
  // saved first. For 48 bytes of AES data this copies bytes 32 to 47.
  std::memcpy(lastIn, data + len - c->blockSize, c->blockSize);
  if (!prepare(c, encrypt, iv)) return ERR_CRYPTO;
  int outl = 0;
  if (EVP_CipherUpdate(c->ctx, data, &outl, data, len) != 1 || outl != len) return ERR_CRYPTO;
  // Chain: the iv becomes the last ciphertext block.
  std::memcpy(iv, encrypt ? data + len - c->blockSize : lastIn, c->blockSize);
  return OK;
}

MSTATUS ecbDo(BulkCtx ctx, ubyte *data, sbyte4 len, sbyte4 encrypt, MSTATUS badLen) {
  auto *c = static_cast<BlockCtx *>(ctx);
  if (!c || (!data && len)) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  if (len < 0 || len % (sbyte4)c->blockSize) return badLen;
  if (len == 0) return OK;
  // ECB has no iv, so null is passed and only the direction matters; blocks are independent and
  // nothing chains between calls.
  if (!prepare(c, encrypt, nullptr)) return ERR_CRYPTO;
  int outl = 0;
  return EVP_CipherUpdate(c->ctx, data, &outl, data, len) == 1 ? OK : ERR_CRYPTO;
}

bool aesKeyLenOk(sbyte4 n) { return n == 16 || n == 24 || n == 32; }

} // namespace

extern "C" {

BulkCtx CreateAESCtx(const ubyte *key, sbyte4 keyLen, sbyte4 encrypt) {
  FIPS_GATE_NULL();
  if (!aesKeyLenOk(keyLen)) return nullptr;
  return makeCtx(aesCipher("CBC", (size_t)keyLen), key, (ubyte4)keyLen, encrypt, 16);
}
MSTATUS DoAES(BulkCtx ctx, ubyte *data, sbyte4 len, sbyte4 encrypt, ubyte *iv) {
  return cbcDo(ctx, data, len, encrypt, iv, ERR_AES_BAD_LENGTH);
}
MSTATUS DeleteAESCtx(BulkCtx *pCtx) { return freeCtx(pCtx); }

BulkCtx CreateAESECBCtx(const ubyte *key, sbyte4 keyLen, sbyte4 encrypt) {
  FIPS_GATE_NULL();
  if (!aesKeyLenOk(keyLen)) return nullptr;
  return makeCtx(aesCipher("ECB", (size_t)keyLen), key, (ubyte4)keyLen, encrypt, 16);
}
MSTATUS DoAESECB(BulkCtx ctx, ubyte *data, sbyte4 len, sbyte4 encrypt) {
  return ecbDo(ctx, data, len, encrypt, ERR_AES_BAD_LENGTH);
}
MSTATUS DeleteAESECBCtx(BulkCtx *pCtx) { return freeCtx(pCtx); }

// The key material is the AES key followed by a 16-byte starting counter block, and keyLen counts
// both: 32 means AES-128 and 48 means AES-256. A total below 16 gives a negative AES length, which
// the length check rejects.
BulkCtx CreateAESCTRCtx(const ubyte *keyMaterial, sbyte4 keyLen, sbyte4 encrypt) {
  FIPS_GATE_NULL();
  if (!keyMaterial) return nullptr;
  sbyte4 aesLen = keyLen - 16;
  if (!aesKeyLenOk(aesLen)) return nullptr;
  // The direction is fixed to encryption, since CTR applies the same keystream both ways, and a
  // block size of 1 reflects that any length is accepted.
  auto *c = makeCtx(aesCipher("CTR", (size_t)aesLen), keyMaterial, (ubyte4)aesLen, 1, 1);
  if (!c) return nullptr;
  std::memcpy(c->ctr, keyMaterial + aesLen, 16);
  if (EVP_CipherInit_ex2(c->ctx, nullptr, nullptr, c->ctr, 1, nullptr) != 1) {
    BulkCtx b = c;
    freeCtx(&b);
    return nullptr;
  }
  (void)encrypt;  // CTR is its own inverse
  return c;
}

// Without an iv the keystream continues where the last call stopped, even inside a block: calls of
// 5 and 11 bytes use up one 16-byte keystream block. With an iv it restarts from that counter
// block. Unlike the CBC calls, this never writes to the caller's iv.
MSTATUS DoAESCTR(BulkCtx ctx, ubyte *data, sbyte4 len, sbyte4 /*encrypt*/, ubyte *iv) {
  auto *c = static_cast<BlockCtx *>(ctx);
  if (!c || (!data && len)) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  if (len < 0) return ERR_BAD_LENGTH;
  // This runs before the empty-length return, so a call with an iv and no data just moves the
  // stream to a new position.
  if (iv) {
    std::memcpy(c->ctr, iv, 16);
    if (EVP_CipherInit_ex2(c->ctx, nullptr, nullptr, c->ctr, 1, nullptr) != 1) return ERR_CRYPTO;
  }
  if (len == 0) return OK;
  int outl = 0;
  return EVP_CipherUpdate(c->ctx, data, &outl, data, len) == 1 ? OK : ERR_CRYPTO;
}
MSTATUS DeleteAESCTRCtx(BulkCtx *pCtx) { return freeCtx(pCtx); }

BulkCtx Create3DESCtx(const ubyte *key, sbyte4 keyLen, sbyte4 encrypt) {
  FIPS_GATE_NULL();
  if (keyLen != THREE_DES_KEY_LENGTH) return nullptr;
  return makeCtx(desEde3("CBC"), key, 24, encrypt, 8);
}
MSTATUS Do3DES(BulkCtx ctx, ubyte *data, sbyte4 len, sbyte4 encrypt, ubyte *iv) {
  return cbcDo(ctx, data, len, encrypt, iv, ERR_DES_BAD_LENGTH);
}
MSTATUS Delete3DESCtx(BulkCtx *pCtx) { return freeCtx(pCtx); }

BulkCtx Create3DESECBCtx(const ubyte *key, sbyte4 keyLen, sbyte4 encrypt) {
  FIPS_GATE_NULL();
  if (keyLen != THREE_DES_KEY_LENGTH) return nullptr;
  return makeCtx(desEde3("ECB"), key, 24, encrypt, 8);
}
MSTATUS Do3DESECB(BulkCtx ctx, ubyte *data, sbyte4 len, sbyte4 encrypt) {
  return ecbDo(ctx, data, len, encrypt, ERR_DES_BAD_LENGTH);
}
MSTATUS Delete3DESECBCtx(BulkCtx *pCtx) { return freeCtx(pCtx); }

BulkCtx CreateDESCtx(const ubyte *key, sbyte4 keyLen, sbyte4 encrypt) {
  FIPS_GATE_NULL();
  if (keyLen != DES_KEY_LENGTH) return nullptr;
  // If desCbcLegacy yields no cipher, makeCtx returns null, and the caller sees the same result as
  // for a bad key.
  return makeCtx(desCbcLegacy(), key, 8, encrypt, 8);
}
MSTATUS DoDES(BulkCtx ctx, ubyte *data, sbyte4 len, sbyte4 encrypt, ubyte *iv) {
  return cbcDo(ctx, data, len, encrypt, iv, ERR_DES_BAD_LENGTH);
}
MSTATUS DeleteDESCtx(BulkCtx *pCtx) { return freeCtx(pCtx); }

// Tables that let a caller pick a cipher at run time. The leading number matches the block size
// given to makeCtx, and the three functions must come from one family because they share a
// context.
const BulkEncryptionAlgo CRYPTO_AESSuite = {16, CreateAESCtx, DeleteAESCtx, DoAES};
const BulkEncryptionAlgo CRYPTO_TripleDESSuite = {8, Create3DESCtx, Delete3DESCtx, Do3DES};
const BulkEncryptionAlgo CRYPTO_AESCTRSuite = {1, CreateAESCTRCtx, DeleteAESCTRCtx, DoAESCTR};

} // extern "C"

// ---- GCM -----------------------------------------------------------------------------

namespace {

// A decryption context runs an encryption twin over the recovered plaintext, which
// reproduces the ciphertext and so the tag the message should carry.
struct GcmCtx {
  EVP_CIPHER_CTX *ctx = nullptr;
  // Stays null in an encryption context, where the main context produces the tag itself.
  EVP_CIPHER_CTX *twin = nullptr;
  int enc = 1;
  // Set by GCM_init_256b and cleared by GCM_final_256b, so data cannot be processed or a tag read
  // without a fresh init.
  bool started = false;
};

bool gcmStart(EVP_CIPHER_CTX *c, int enc, const ubyte *iv, ubyte4 ivLen, const ubyte *aad, ubyte4 aadLen) {
  OSSL_PARAM p[2] = {OSSL_PARAM_construct_size_t("ivlen", nullptr), OSSL_PARAM_construct_end()};
  size_t ivl = ivLen;
  p[0] = OSSL_PARAM_construct_size_t("ivlen", &ivl);
  // The iv length has to be set before the iv itself, because the second init call reads as many
  // bytes as the length then in force. That is why the two are not merged.
  if (EVP_CipherInit_ex2(c, nullptr, nullptr, nullptr, enc, p) != 1) return false;
  if (EVP_CipherInit_ex2(c, nullptr, nullptr, iv, enc, nullptr) != 1) return false;
  int outl = 0;
  if (aadLen && EVP_CipherUpdate(c, nullptr, &outl, aad, aadLen) != 1) return false;
  return true;
}

} // namespace

extern "C" {

BulkCtx GCM_createCtx_256b(const ubyte *key, ubyte4 keyLen, sbyte4 encrypt) {
  FIPS_GATE_NULL();
  if (!key || !aesKeyLenOk((sbyte4)keyLen)) return nullptr;
  const EVP_CIPHER *cipher = aesCipher("GCM", keyLen);
  auto *g = new (std::nothrow) GcmCtx;
  if (!g) return nullptr;
  g->enc = encrypt ? 1 : 0;
  g->ctx = EVP_CIPHER_CTX_new();
  bool ok = g->ctx && EVP_CipherInit_ex2(g->ctx, cipher, key, nullptr, g->enc, nullptr) == 1;
  if (ok && !g->enc) {
    g->twin = EVP_CIPHER_CTX_new();
    // The twin is keyed for encryption although its owner decrypts, since its job is to recompute
    // the tag.
    ok = g->twin && EVP_CipherInit_ex2(g->twin, cipher, key, nullptr, 1, nullptr) == 1;
  }
  if (!ok) {
    // The delete function copes with a context whose members are still null, so it can clean up at
    // whatever step setup failed.
    BulkCtx b = g;
    GCM_deleteCtx_256b(&b);
    return nullptr;
  }
  return g;
}

MSTATUS GCM_init_256b(BulkCtx ctx, const ubyte *iv, ubyte4 ivLen, const ubyte *aad, ubyte4 aadLen) {
  auto *g = static_cast<GcmCtx *>(ctx);
  if (!g || !iv || (!aad && aadLen)) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  if (ivLen == 0) return ERR_AEAD_BAD_IV;
  if (!gcmStart(g->ctx, g->enc, iv, ivLen, aad, aadLen)) return ERR_CRYPTO;
  // The twin must get the same iv and aad as the main context, otherwise its tag would never match
  // the sender's.
  if (g->twin && !gcmStart(g->twin, 1, iv, ivLen, aad, aadLen)) return ERR_CRYPTO;
  g->started = true;
  return OK;
}

static MSTATUS gcmUpdate(GcmCtx *g, ubyte *data, ubyte4 len, int enc) {
  if (!g || (!data && len)) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  // The direction is fixed at creation; unlike the CBC contexts, a GCM context does not rekey when
  // used the other way.
  if (!g->started || enc != g->enc) return ERR_CIPHER_BAD_STATE;
  if (len == 0) return OK;
  int outl = 0;
  // The main context must run first: on decryption it leaves plaintext in data, and that is what
  // the twin reads below.
  if (EVP_CipherUpdate(g->ctx, data, &outl, data, (int)len) != 1) return ERR_CRYPTO;
  if (g->twin) {
    ubyte scratch[512];
    for (ubyte4 off = 0; off < len;) {
      // The twin's output is thrown away, so a small fixed buffer is enough. A length of 1300 goes
      // through as 512, 512 and 276 bytes.
      ubyte4 n = len - off > sizeof scratch ? (ubyte4)sizeof scratch : len - off;
      if (EVP_CipherUpdate(g->twin, scratch, &outl, data + off, (int)n) != 1) return ERR_CRYPTO;
      off += n;
    }
    VSK_memwipe(scratch, sizeof scratch);
  }
  return OK;
}

MSTATUS GCM_update_encrypt_256b(BulkCtx ctx, ubyte *data, ubyte4 len) {
  return gcmUpdate(static_cast<GcmCtx *>(ctx), data, len, 1);
}
MSTATUS GCM_update_decrypt_256b(BulkCtx ctx, ubyte *data, ubyte4 len) {
  return gcmUpdate(static_cast<GcmCtx *>(ctx), data, len, 0);
}

MSTATUS GCM_final_256b(BulkCtx ctx, ubyte tag[16]) {
  auto *g = static_cast<GcmCtx *>(ctx);
  if (!g || !tag) return ERR_NULL_POINTER;
  if (!g->started) return ERR_CIPHER_BAD_STATE;
  // On decryption the tag comes from the twin. The main context is never finalised, as it was
  // given no expected tag to compare with.
  EVP_CIPHER_CTX *src = g->enc ? g->ctx : g->twin;
  int outl = 0;
  ubyte dummy[16];
  if (EVP_CipherFinal_ex(src, dummy, &outl) != 1) return ERR_CRYPTO;
  if (EVP_CIPHER_CTX_ctrl(src, EVP_CTRL_GCM_GET_TAG, 16, tag) != 1) return ERR_CRYPTO;
  g->started = false;
  return OK;
}

// Ends the message and compares the first tagLen bytes of the computed tag in constant time. The
// updates have already put plaintext in the caller's buffer, so the caller must discard it when
// this fails. Either outcome of the comparison leaves the context needing a new init.
MSTATUS GCM_checkTag_256b(BulkCtx ctx, const ubyte *tag, ubyte4 tagLen) {
  auto *g = static_cast<GcmCtx *>(ctx);
  if (!g || !tag) return ERR_NULL_POINTER;
  if (tagLen < 4 || tagLen > 16) return ERR_AEAD_BAD_TAG_LENGTH;
  ubyte computed[16];
  MSTATUS s = GCM_final_256b(ctx, computed);
  if (s < 0) return s;
  s = VSK_ctEqual(computed, tag, tagLen) ? OK : ERR_AEAD_AUTH_FAILED;
  VSK_memwipe(computed, sizeof computed);
  return s;
}

MSTATUS GCM_deleteCtx_256b(BulkCtx *pCtx) {
  if (!pCtx) return ERR_NULL_POINTER;
  auto *g = static_cast<GcmCtx *>(*pCtx);
  if (g) {
    EVP_CIPHER_CTX_free(g->ctx);
    EVP_CIPHER_CTX_free(g->twin);
    delete g;
  }
  *pCtx = nullptr;
  return OK;
}

// ---- CCM -----------------------------------------------------------------------------

static MSTATUS ccm(bool enc, ubyte M, ubyte L, const ubyte *key, sbyte4 keyLen, const ubyte *nonce, ubyte *data,
                   ubyte4 dataLen, const ubyte *aad, ubyte4 aadLen, ubyte *tag) {
  if (!key || !nonce || (!data && dataLen) || (!aad && aadLen) || !tag) return ERR_NULL_POINTER;
  FIPS_GATE_STATUS();
  if (!aesKeyLenOk(keyLen)) return ERR_AES_BAD_KEY_LENGTH;
  if (M < 4 || M > 16 || (M & 1)) return ERR_AEAD_BAD_TAG_LENGTH;
  // L is the size in bytes of the CCM length field, and the nonce takes the remaining 15 - L
  // bytes: 13 for L = 2, 7 for L = 8.
  if (L < 2 || L > 8) return ERR_AEAD_BAD_IV;
  // The payload length must fit in L bytes, so L = 2 allows at most 65535. From L = 4 on a 32-bit
  // length always fits, and testing L first also avoids an undefined shift by 32 or more.
  if (L < 4 && dataLen >= (1u << (8 * L))) return ERR_BAD_LENGTH;
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  if (!c) return ERR_MEM_ALLOC_FAIL;
  // Preset to failure, so a setup step that fails in the chain below falls through to the common
  // free and return.
  MSTATUS s = ERR_CRYPTO;
  int outl = 0;
  ubyte scratch = 0;
  // CCM needs this order: nonce and tag lengths before key and nonce, then the total payload
  // length before any aad, because the first authenticated block encodes these sizes. For
  // decryption the expected tag is handed over here as well.
  if (EVP_CipherInit_ex2(c, aesCipher("CCM", (size_t)keyLen), nullptr, nullptr, enc, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 15 - L, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, M, enc ? nullptr : tag) == 1 &&
      EVP_CipherInit_ex2(c, nullptr, key, nonce, enc, nullptr) == 1 &&
      EVP_CipherUpdate(c, nullptr, &outl, nullptr, (int)dataLen) == 1 &&
      (aadLen == 0 || EVP_CipherUpdate(c, nullptr, &outl, aad, (int)aadLen) == 1)) {
    // An empty payload still needs this call, but data may be null then, and OpenSSL would read a
    // null output as a request to add aad. The one-byte scratch stands in for it.
    int r = EVP_CipherUpdate(c, dataLen ? data : &scratch, &outl, dataLen ? data : &scratch, (int)dataLen);
    if (enc) {
      if (r == 1 && EVP_CipherFinal_ex(c, &scratch, &outl) == 1 &&
          EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, M, tag) == 1)
        s = OK;
    } else if (r == 1) {
      // For CCM decryption the update call itself verifies the tag, so its result is the verdict
      // and no final call follows.
      s = OK;
    } else {
      // Nothing of an unauthenticated message is released.
      VSK_memwipe(data, dataLen);
      s = ERR_AEAD_AUTH_FAILED;
    }
  }
  EVP_CIPHER_CTX_free(c);
  return s;
}

MSTATUS AESCCM_encrypt(ubyte M, ubyte L, const ubyte *key, sbyte4 keyLen, const ubyte *nonce, ubyte *data,
                       ubyte4 dataLen, const ubyte *aad, ubyte4 aadLen, ubyte *tagOut) {
  return ccm(true, M, L, key, keyLen, nonce, data, dataLen, aad, aadLen, tagOut);
}

MSTATUS AESCCM_decrypt(ubyte M, ubyte L, const ubyte *key, sbyte4 keyLen, const ubyte *nonce, ubyte *data,
                       ubyte4 dataLen, const ubyte *aad, ubyte4 aadLen, const ubyte *tag) {
  // The cast only serves the shared signature: with enc false the tag is read as the expected
  // value and never written.
  return ccm(false, M, L, key, keyLen, nonce, data, dataLen, aad, aadLen, const_cast<ubyte *>(tag));
}

} // extern "C"
