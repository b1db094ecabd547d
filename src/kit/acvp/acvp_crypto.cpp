/*
 * Runs cryptographic operations on byte vectors and BigNum values, passing most of them to the kit
 * and using OpenSSL directly for big numbers, random bytes and RSA key generation. The operations
 * that return a status code ask gate() first and hand back a nonzero module status before any
 * work; the plain big-number helpers have no such check. Small scope-bound holders own the kit's
 * contexts, keys and field elements, so early returns release them. RSA key generation and ECDSA
 * signing put their own result through the matching public operation before they report success.
 */
#include "kit/acvp/acvp_crypto.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "kit/acvp/module_status.h"
#include "kit/crypto/cipher.h"
#include "kit/crypto/dh.h"
#include "kit/crypto/dsa.h"
#include "kit/crypto/ec.h"
#include "kit/crypto/random.h"
#include "kit/crypto/rsa.h"
#include "kit/platform/memory.h"
#include "kit/crypto/hash.h"
#include "kit/crypto/hmac.h"

namespace kova::acvp {

namespace {
// hashLen() is the sole user of this table; the hashing itself runs on the kit suites from
// suiteOf().
const EVP_MD *mdOf(Hash h) {
  switch (h) {
    case Hash::Sha1: return EVP_sha1();
    case Hash::Sha224: return EVP_sha224();
    case Hash::Sha256: return EVP_sha256();
    case Hash::Sha384: return EVP_sha384();
    case Hash::Sha512: return EVP_sha512();
    case Hash::Sha512_224: return EVP_sha512_224();
    case Hash::Sha512_256: return EVP_sha512_256();
    default: return nullptr;
  }
}
// The cases have to match those of mdOf(): digest() and hmac() size the output from that table and
// let the suite chosen here write into it, so a suite without a length there would write into an
// empty buffer.
const BulkHashAlgo *suiteOf(Hash h) {
  switch (h) {
    case Hash::Sha1: return &CRYPTO_SHA1Suite;
    case Hash::Sha224: return &CRYPTO_SHA224Suite;
    case Hash::Sha256: return &CRYPTO_SHA256Suite;
    case Hash::Sha384: return &CRYPTO_SHA384Suite;
    case Hash::Sha512: return &CRYPTO_SHA512Suite;
    case Hash::Sha512_224: return &CRYPTO_SHA512_224Suite;
    case Hash::Sha512_256: return &CRYPTO_SHA512_256Suite;
    default: return nullptr;
  }
}
// Keeps a kit cipher context for one scope.
struct KitCtx {
  BulkCtx ctx;
  // Must be the delete call that belongs to the create call behind ctx, since AES, 3DES, CTR and
  // GCM contexts each have their own.
  MSTATUS (*del)(BulkCtx *);
  ~KitCtx() {
    if (ctx) del(&ctx);
  }
};
// BigNum stores its number as void*, which keeps OpenSSL types out of the header. The cast also
// drops const, so write through the result only for a number that is meant to change.
BIGNUM *B(const BigNum &b) { return static_cast<BIGNUM *>(b.raw()); }
}  // namespace

size_t hashLen(Hash h) {
  const EVP_MD *md = mdOf(h);
  return md ? static_cast<size_t>(EVP_MD_get_size(md)) : 0;
}

// The status is read afresh on each call, so the second look that several functions take after a
// kit failure can report a module error that arose during the operation.
int32_t gate() { return acvp_moduleStatus(); }

// The running time depends on n and not on where the buffers differ. Both must have n readable
// bytes.
bool constEq(const uint8_t *a, const uint8_t *b, size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

int32_t digest(Hash h, const uint8_t *data, size_t len, Bytes &out) {
  if (int32_t s = gate()) return s;
  const BulkHashAlgo *suite = suiteOf(h);
  // The kit takes a 32-bit length; without this limit the cast below would cut off a longer one
  // and hash only part of the data.
  if (!suite || len > UINT32_MAX) return kErrBadArg;
  // Gives the kit a readable address when data is null. The length is passed unchanged, so null is
  // valid only together with a length of 0.
  static const uint8_t empty = 0;
  out.assign(hashLen(h), 0);
  return CRYPTO_completeDigest(suite, data ? data : &empty, static_cast<ubyte4>(len), out.data());
}

int32_t hmac(Hash h, const uint8_t *key, size_t klen, const uint8_t *data, size_t dlen,
             Bytes &out) {
  if (int32_t s = gate()) return s;
  const BulkHashAlgo *suite = suiteOf(h);
  // Lengths are signed 32-bit in this kit call, hence the lower ceiling than in digest().
  if (!suite || klen > INT32_MAX || dlen > INT32_MAX) return kErrBadArg;
  static const uint8_t empty = 0;
  out.assign(hashLen(h), 0);
  return HmacQuickEx(key ? key : &empty, static_cast<sbyte4>(klen), data ? data : &empty,
                     static_cast<sbyte4>(dlen), nullptr, 0, out.data(), suite);
}

// One CBC call through the kit's contexts; the kit leaves the IV on the last ciphertext block.
static int32_t kitCbc(bool des3, bool enc, const uint8_t *key, size_t klen, uint8_t *iv, size_t bs,
                      uint8_t *data, size_t len) {
  if (int32_t s = gate()) return s;
  // CBC works on whole blocks and no padding is added: with 16-byte blocks, 32 bytes pass and 30
  // are refused.
  if (len % bs || len > INT32_MAX) return kErrBadArg;
  // Empty input succeeds before a context is made, so the key is not looked at and iv stays as it
  // was.
  if (len == 0) return 0;
  KitCtx c{des3 ? Create3DESCtx(key, static_cast<sbyte4>(klen), enc) : CreateAESCtx(key, static_cast<sbyte4>(klen), enc),
           des3 ? Delete3DESCtx : DeleteAESCtx};
  // A module error explains the failure better than a general code, so it takes precedence over
  // kErrCheck.
  if (!c.ctx) return gate() ? gate() : kErrCheck;
  return des3 ? Do3DES(c.ctx, data, static_cast<sbyte4>(len), enc, iv)
              : DoAES(c.ctx, data, static_cast<sbyte4>(len), enc, iv);
}

int32_t tdesCbc(bool encrypt, const uint8_t key[24], uint8_t iv[8], uint8_t *data, size_t len) {
  return kitCbc(true, encrypt, key, 24, iv, 8, data, len);
}


// A constructor has no status to return. A TDES key of the wrong length leaves both contexts null,
// and run() answers a null context with kErrBadArg.
CbcCipher::CbcCipher(const uint8_t *key, size_t klen, size_t blockLen) : bs_(blockLen) {
  bool des3 = blockLen == 8;
  if (des3 && klen != 24) return;
  auto make = [&](int enc) {
    return des3 ? Create3DESCtx(key, static_cast<sbyte4>(klen), enc) : CreateAESCtx(key, static_cast<sbyte4>(klen), enc);
  };
  // The direction is an argument of the context's creation, so each direction gets a context of
  // its own.
  enc_ = make(1);
  dec_ = make(0);
}
CbcCipher::~CbcCipher() {
  BulkCtx e = enc_, d = dec_;
  // The block length is the only record of which cipher made the contexts, so it selects the
  // delete call too.
  if (bs_ == 8) {
    if (e) Delete3DESCtx(&e);
    if (d) Delete3DESCtx(&d);
  } else {
    if (e) DeleteAESCtx(&e);
    if (d) DeleteAESCtx(&d);
  }
}
// The module status is checked on each run and not at construction, so an object made earlier
// stops working as soon as the status becomes nonzero.
int32_t CbcCipher::run(bool encrypt, uint8_t *iv, uint8_t *data, size_t len) {
  if (int32_t s = gate()) return s;
  BulkCtx ctx = encrypt ? enc_ : dec_;
  if (!ctx) return kErrBadArg;
  if (len % bs_ || len > INT32_MAX) return kErrBadArg;
  if (len == 0) return 0;
  MSTATUS s = bs_ == 8 ? Do3DES(ctx, data, static_cast<sbyte4>(len), encrypt, iv)
                       : DoAES(ctx, data, static_cast<sbyte4>(len), encrypt, iv);
  // Positive kit results are folded to 0, so a caller may treat any nonzero value as a failure.
  return s < 0 ? s : 0;
}

int32_t aesCbc(bool encrypt, const uint8_t *key, size_t klen, uint8_t iv[16], uint8_t *data,
               size_t len) {
  return kitCbc(false, encrypt, key, klen, iv, 16, data, len);
}


int32_t aesCtr(const uint8_t *key, size_t klen, uint8_t ctr[16], uint8_t *data, size_t len) {
  if (int32_t s = gate()) return s;
  if ((klen != 16 && klen != 24 && klen != 32) || len > INT32_MAX) return kErrBadArg;
  // Room for the longest key, 32 bytes, followed by the 16-byte counter block. The kit takes both
  // as one string, so a 16-byte key uses only the first 32 bytes.
  uint8_t material[48];
  memcpy(material, key, klen);
  memcpy(material + klen, ctr, 16);
  KitCtx c{CreateAESCTRCtx(material, static_cast<sbyte4>(klen + 16), 1), DeleteAESCTRCtx};
  // Wiped before the context is tested, so the key copy does not stay on the stack when creation
  // fails either.
  OPENSSL_cleanse(material, sizeof material);
  if (!c.ctx) return kErrCheck;
  // Counter mode applies the same key stream in both directions, so the direction argument is
  // fixed at 1 here and in the creation call.
  return DoAESCTR(c.ctx, data, static_cast<sbyte4>(len), 1, ctr);
}

// A return of 0 says only that the calculation ran. When decrypting, data already holds the
// plaintext and tag the computed value, so the caller has to compare it with the received tag
// before using the data.
int32_t aesGcm(bool encrypt, const Bytes &key, const Bytes &iv, const Bytes &aad, Bytes &data,
               uint8_t tag[16]) {
  if (int32_t s = gate()) return s;
  if (iv.empty() || data.size() > UINT32_MAX) return kErrBadArg;
  // The kit's final call gives the tag it computed, in both directions.
  KitCtx c{GCM_createCtx_256b(key.data(), static_cast<ubyte4>(key.size()), encrypt), GCM_deleteCtx_256b};
  if (!c.ctx) return kErrBadArg;
  static const uint8_t empty = 0;
  MSTATUS s = GCM_init_256b(c.ctx, iv.data(), static_cast<ubyte4>(iv.size()), aad.empty() ? &empty : aad.data(),
                            static_cast<ubyte4>(aad.size()));
  // With no data the update is left out, and the tag then covers the additional data alone.
  if (s >= 0 && !data.empty())
    s = encrypt ? GCM_update_encrypt_256b(c.ctx, data.data(), static_cast<ubyte4>(data.size()))
                : GCM_update_decrypt_256b(c.ctx, data.data(), static_cast<ubyte4>(data.size()));
  if (s >= 0) s = GCM_final_256b(c.ctx, tag);
  return s < 0 ? s : 0;
}

int32_t aesCcmEncrypt(size_t M, const Bytes &key, const Bytes &nonce, const Bytes &aad,
                      Bytes &data, Bytes &tag) {
  if (int32_t s = gate()) return s;
  // CCM shares 15 bytes between the nonce and the message-length field, which is why the nonce is
  // limited to 7 to 13 bytes.
  if (nonce.size() < 7 || nonce.size() > 13 || M < 4 || M > 16 || data.size() > UINT32_MAX) return kErrBadArg;
  // Sized before the call, because the kit writes M bytes straight into it.
  tag.assign(M, 0);
  static uint8_t empty = 0;
  // The second argument is the width of the length field: a 13-byte nonce leaves 15 - 13 = 2
  // bytes, a 7-byte nonce leaves 8.
  MSTATUS s = AESCCM_encrypt(static_cast<ubyte>(M), static_cast<ubyte>(15 - nonce.size()), key.data(),
                             static_cast<sbyte4>(key.size()), nonce.data(), data.empty() ? &empty : data.data(),
                             static_cast<ubyte4>(data.size()), aad.empty() ? &empty : aad.data(),
                             static_cast<ubyte4>(aad.size()), tag.data());
  return s < 0 ? s : 0;
}

// Here, unlike in aesGcm(), the received tag is an input to the kit call, so a mismatch can show
// only in the status. The data must not be used after a nonzero return.
int32_t aesCcmDecrypt(size_t M, const Bytes &key, const Bytes &nonce, const Bytes &aad,
                      Bytes &data, const Bytes &tag) {
  if (int32_t s = gate()) return s;
  // The kit is told only M and not the vector's size, so a tag of another length has to be refused
  // before the call.
  if (nonce.size() < 7 || nonce.size() > 13 || M < 4 || M > 16 || tag.size() != M || data.size() > UINT32_MAX)
    return kErrBadArg;
  static uint8_t empty = 0;
  MSTATUS s = AESCCM_decrypt(static_cast<ubyte>(M), static_cast<ubyte>(15 - nonce.size()), key.data(),
                             static_cast<sbyte4>(key.size()), nonce.data(), data.empty() ? &empty : data.data(),
                             static_cast<ubyte4>(data.size()), aad.empty() ? &empty : aad.data(),
                             static_cast<ubyte4>(aad.size()), tag.data());
  return s < 0 ? s : 0;
}

int32_t randomBytes(uint8_t *out, size_t len) {
  if (int32_t s = gate()) return s;
  // RAND_bytes reports success only with 1; both 0 and -1 become kErrCrypto, and out must then not
  // be used.
  return RAND_bytes(out, static_cast<int>(len)) == 1 ? 0 : kErrCrypto;
}

// ---- big numbers
BigNum::BigNum() : bn_(BN_new()) {}
// An empty vector gives zero and leading zero bytes are accepted, so the result of bytes()
// converts back to the same number.
BigNum::BigNum(const Bytes &be) : bn_(BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr)) {}
BigNum::BigNum(unsigned long w) : bn_(BN_new()) { BN_set_word(static_cast<BIGNUM *>(bn_), w); }
BigNum::BigNum(const BigNum &o) : bn_(BN_dup(static_cast<BIGNUM *>(o.bn_))) {}
BigNum &BigNum::operator=(const BigNum &o) {
  // Without this test a self-assignment would free the number before copying it.
  if (this != &o) {
    BN_clear_free(static_cast<BIGNUM *>(bn_));
    bn_ = BN_dup(static_cast<BIGNUM *>(o.bn_));
  }
  return *this;
}
// The type does not tell private values from public ones, so each number is wiped when it is
// released.
BigNum::~BigNum() { BN_clear_free(static_cast<BIGNUM *>(bn_)); }
Bytes BigNum::bytes() const {
  Bytes b(static_cast<size_t>(BN_num_bytes(B(*this))));
  BN_bn2bin(B(*this), b.data());
  return b;
}
Bytes BigNum::bytes(size_t width) const {
  Bytes b(width);
  // The value 0x0102 at width 4 gives 00 00 01 02; at width 1 it does not fit and the result is
  // empty.
  if (BN_bn2binpad(B(*this), b.data(), static_cast<int>(width)) < 0) return {};
  return b;
}
int BigNum::bits() const { return BN_num_bits(B(*this)); }
bool BigNum::isZero() const { return BN_is_zero(B(*this)); }
int BigNum::cmp(const BigNum &o) const { return BN_cmp(B(*this), B(o)); }

namespace {
struct BnCtx {
  BN_CTX *c = BN_CTX_new();
  ~BnCtx() { BN_CTX_free(c); }
};

// A new number computed by one BN call into it, with a scratch context for the calls that
// take one.
template <typename Op>
BigNum computed(Op op) {
  BigNum r;
  BnCtx ctx;
  op(B(r), ctx.c);
  return r;
}
}  // namespace

BigNum modExp(const BigNum &b, const BigNum &e, const BigNum &m) {
  return computed([&](BIGNUM *r, BN_CTX *c) { BN_mod_exp(r, B(b), B(e), B(m), c); });
}
BigNum mul(const BigNum &a, const BigNum &b) {
  return computed([&](BIGNUM *r, BN_CTX *c) { BN_mul(r, B(a), B(b), c); });
}
BigNum add(const BigNum &a, const BigNum &b) {
  return computed([&](BIGNUM *r, BN_CTX *) { BN_add(r, B(a), B(b)); });
}
// The difference may be negative, as BIGNUMs carry a sign; mod() brings such a value back into
// range.
BigNum sub(const BigNum &a, const BigNum &b) {
  return computed([&](BIGNUM *r, BN_CTX *) { BN_sub(r, B(a), B(b)); });
}
BigNum mod(const BigNum &a, const BigNum &m) {
  // BN_nnmod gives a result from 0 to m - 1 for a negative a as well: -3 mod 7 is 4, where a plain
  // remainder would be -3.
  return computed([&](BIGNUM *r, BN_CTX *c) { BN_nnmod(r, B(a), B(m), c); });
}
BigNum div(const BigNum &a, const BigNum &b) {
  // The null argument drops the remainder, leaving the truncated quotient: 7 / 2 gives 3.
  return computed([&](BIGNUM *r, BN_CTX *c) { BN_div(r, nullptr, B(a), B(b), c); });
}
BigNum gcd(const BigNum &a, const BigNum &b) {
  return computed([&](BIGNUM *r, BN_CTX *c) { BN_gcd(r, B(a), B(b), c); });
}
bool modInverse(const BigNum &a, const BigNum &m, BigNum &out) {
  BnCtx ctx;
  // Fails when a and m share a factor. For a = 3 and m = 7 the result is 5, since 15 mod 7 is 1.
  return BN_mod_inverse(B(out), B(a), B(m), ctx.c) != nullptr;
}
bool isProbablePrime(const BigNum &a) {
  BnCtx ctx;
  // The check returns 0 for a composite and -1 for an error; both count as not prime here.
  return BN_check_prime(B(a), ctx.c, nullptr) == 1;
}

// ---- RSA
Bytes digestInfoPrefix(Hash h) {
  switch (h) {
    case Hash::Sha1:
      return {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    case Hash::Sha256:
      return {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    case Hash::Sha384:
      return {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
              0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
    case Hash::Sha512:
      return {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
              0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    // SHA-224 and the truncated SHA-512 variants end here too. The empty result means the hash is
    // not supported and must not be used as a prefix of no length.
    default: return {};
  }
}

namespace {
// The creation status is not kept; a null key stands for failure, and users test it before the
// first kit call.
struct KitRsa {
  RSAKey *key = nullptr;
  KitRsa() { RSA_createKey(&key); }
  ~KitRsa() {
    if (key) RSA_freeKey(&key, nullptr);
  }
};
}  // namespace

// Type-1 padding and the private operation by the kit, on a key made from e, n, p and q.
int32_t rsaSignRaw(const RsaKey &key, const Bytes &data, Bytes &sig) {
  if (int32_t s = gate()) return s;
  // Modulus length in bytes, rounded up: 2041 to 2048 bits all give 256.
  size_t k = static_cast<size_t>(key.n.bits() + 7) / 8;
  // Type-1 padding takes at least 11 bytes: 00 01, eight FF bytes and a closing 00. A 2048-bit key
  // therefore signs at most 245 bytes.
  if (data.size() + 11 > k) return kErrBadArg;
  KitRsa kr;
  // The members d, dP, dQ and qInv are not read, so a key with only these four parts filled can
  // sign.
  Bytes e = key.e.bytes(), n = key.n.bytes(), p = key.p.bytes(), q = key.q.bytes();
  if (!kr.key) return kErrNoMemory;
  MSTATUS st = RSA_setAllKeyParameters(kr.key, e.data(), static_cast<ubyte4>(e.size()), n.data(),
                                       static_cast<ubyte4>(n.size()), p.data(), static_cast<ubyte4>(p.size()),
                                       q.data(), static_cast<ubyte4>(q.size()), nullptr);
  if (st < 0) return st;
  sig.assign(k, 0);
  st = RSA_signMessage(kr.key, data.data(), static_cast<ubyte4>(data.size()), sig.data(), nullptr);
  return st < 0 ? st : 0;
}

int32_t rsaRecover(const BigNum &n, const BigNum &e, const Bytes &sig, Bytes &data) {
  if (int32_t s = gate()) return s;
  size_t k = static_cast<size_t>(n.bits() + 7) / 8;
  if (sig.size() != k || k < 11) return kErrBadArg;
  // The kit takes the public exponent as a 32-bit integer. The common 65537 needs 17 bits and goes
  // this way; longer exponents use the big-number path below.
  if (e.bits() <= 32) {
    // the kit's public operation and strict padding check
    Bytes eb = e.bytes(4), nb = n.bytes();
    // The fixed width of 4 makes these indexes valid for short exponents too: 65537 arrives as 00
    // 01 00 01.
    uint32_t ev = (uint32_t(eb[0]) << 24) | (uint32_t(eb[1]) << 16) | (uint32_t(eb[2]) << 8) | eb[3];
    KitRsa kr;
    if (!kr.key) return kErrNoMemory;
    MSTATUS st = RSA_setPublicKeyParameters(kr.key, ev, nb.data(), static_cast<ubyte4>(nb.size()), nullptr);
    if (st < 0) return gate() ? gate() : kErrBadArg;
    Bytes out(k, 0);
    ubyte4 outLen = 0;
    st = RSA_verifySignature(kr.key, sig.data(), out.data(), &outLen, nullptr);
    if (st < 0) return gate() ? gate() : kErrCrypto;
    // The buffer has modulus length, but only the first outLen bytes are the recovered payload.
    data.assign(out.begin(), out.begin() + outLen);
    return 0;
  }
  // exponents beyond 32 bits: the same operation on big numbers
  BigNum S(sig);
  // A signature value must lie below the modulus; otherwise s and s + n would recover the same
  // data.
  if (S.cmp(n) >= 0) return kErrBadArg;
  // The full width keeps the leading zero byte, which the next test expects at em[0].
  Bytes em = modExp(S, e, n).bytes(k);
  if (em.size() < 11 || em[0] != 0 || em[1] != 1) return kErrCrypto;
  size_t i = 2;
  while (i < em.size() && em[i] == 0xff) ++i;
  // The scan starts at index 2, so i >= 10 means at least eight FF bytes. For a 256-byte block
  // with a 51-byte payload, i stops at 204 and the payload is bytes 205 to 255.
  if (i < 10 || i >= em.size() || em[i] != 0) return kErrCrypto;
  data.assign(em.begin() + static_cast<long>(i) + 1, em.end());
  return 0;
}

int32_t rsaGenerate(int bits, RsaKey &key) {
  if (int32_t s = gate()) return s;
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY *pk = nullptr;
  int32_t st = kErrCrypto;
  if (ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 &&
      EVP_PKEY_keygen(ctx, &pk) == 1) {
    struct {
      const char *name;
      BigNum *dst;
    } parts[] = {{OSSL_PKEY_PARAM_RSA_N, &key.n},           {OSSL_PKEY_PARAM_RSA_E, &key.e},
                 {OSSL_PKEY_PARAM_RSA_D, &key.d},           {OSSL_PKEY_PARAM_RSA_FACTOR1, &key.p},
                 {OSSL_PKEY_PARAM_RSA_FACTOR2, &key.q},     {OSSL_PKEY_PARAM_RSA_EXPONENT1, &key.dP},
                 {OSSL_PKEY_PARAM_RSA_EXPONENT2, &key.dQ},  {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &key.qInv}};
    st = 0;
    for (auto &pt : parts) {
      // Starts as null so that OpenSSL allocates the number; it is copied into the field's own
      // BIGNUM and then released here.
      BIGNUM *v = nullptr;
      if (EVP_PKEY_get_bn_param(pk, pt.name, &v) != 1) {
        st = kErrCrypto;
        break;
      }
      BN_copy(B(*pt.dst), v);
      BN_clear_free(v);
    }
  }
  // Both free calls accept null, so this is the common exit for a failed setup, a failed read and
  // success.
  EVP_PKEY_free(pk);
  EVP_PKEY_CTX_free(ctx);
  if (st) return st;
  // pairwise consistency: a signature must come back through the public key
  static const char kMsg[] = "pairwise check!";
  // The 15 leaves out the terminating zero of the string.
  Bytes msg(kMsg, kMsg + 15), sig, back;
  // rsaRecover() strips the padding, so its output must equal the message itself. On failure key
  // still holds the rejected values, so callers have to go by the status.
  if (rsaSignRaw(key, msg, sig) || rsaRecover(key.n, key.e, sig, back) || back != msg)
    return kErrCrypto;
  return 0;
}

// ---- EC, through the kit's curve, ECDSA and ECDH calls
namespace {
// Anything but P256 is treated as P-384, here and in curveFieldLen(); a further curve needs both
// changed.
PEllipticCurvePtr kitCurve(Curve c) { return c == Curve::P256 ? EC_P256 : EC_P384; }

// A field element of the curve's field, released with the scope.
struct Elem {
  PrimeFieldPtr field;
  PFEPtr e = nullptr;
  // If the allocation fails, e stays null, which set() and bytes() report as false and as an empty
  // vector.
  explicit Elem(Curve c) : field(EC_getUnderlyingField(kitCurve(c))) { PRIMEFIELD_newElement(field, &e); }
  // Takes ownership of an element the kit allocated, as kitPoint() delivers them; null is
  // accepted.
  Elem(Curve c, PFEPtr adopt) : field(EC_getUnderlyingField(kitCurve(c))), e(adopt) {}
  ~Elem() {
    if (e) PRIMEFIELD_deleteElement(field, &e);
  }
  Elem(const Elem &) = delete;
  Elem &operator=(const Elem &) = delete;
  bool set(const Bytes &b) {
    return e && !b.empty() && PRIMEFIELD_setToByteString(field, e, b.data(), static_cast<sbyte4>(b.size())) == 0;
  }
  Bytes bytes(size_t n) const {
    Bytes out(n, 0);
    if (!e || PRIMEFIELD_writeByteString(field, e, out.data(), static_cast<sbyte4>(n)) != 0) return {};
    return out;
  }
};

// Point from n-byte coordinates through the uncompressed form; false when the kit refuses it.
bool kitPoint(Curve c, const Bytes &qx, const Bytes &qy, PFEPtr &x, PFEPtr &y) {
  size_t n = curveFieldLen(c);
  // Exact lengths matter because the coordinates are joined without a separator; a short x would
  // shift the boundary to y.
  if (qx.size() != n || qy.size() != n) return false;
  // The byte 0x04 marks an uncompressed point, so the string has 65 bytes for P-256 and 97 for
  // P-384.
  Bytes s(1, 0x04);
  s.insert(s.end(), qx.begin(), qx.end());
  s.insert(s.end(), qy.begin(), qy.end());
  return EC_byteStringToPoint(kitCurve(c), s.data(), static_cast<sbyte4>(s.size()), &x, &y) == 0;
}

struct Rng {
  randomContext *ctx = nullptr;
  Rng() { RANDOM_acquireContext(&ctx); }
  ~Rng() {
    if (ctx) RANDOM_releaseContext(&ctx);
  }
};
}  // namespace

size_t curveFieldLen(Curve c) { return c == Curve::P256 ? 32 : 48; }

int32_t ecGenerate(Curve c, EcKey &key) {
  if (int32_t s = gate()) return s;
  Rng rng;
  if (!rng.ctx) return kErrCrypto;
  Elem k(c), x(c), y(c);
  MSTATUS s = EC_generateKeyPair(kitCurve(c), RANDOM_rngFun, rng.ctx, k.e, x.e, y.e);
  if (s < 0) return s;
  size_t n = curveFieldLen(c);
  key.d = k.bytes(n);
  key.qx = x.bytes(n);
  key.qy = y.bytes(n);
  // Elem::bytes() returns an empty vector on failure, so any empty part means the key is
  // incomplete.
  return key.d.empty() || key.qx.empty() || key.qy.empty() ? kErrCrypto : 0;
}

int32_t ecCheckPoint(Curve c, const Bytes &qx, const Bytes &qy) {
  if (int32_t s = gate()) return s;
  PFEPtr px = nullptr, py = nullptr;
  bool built = kitPoint(c, qx, qy, px, py);
  // The elements are adopted before the result is tested, so whatever kitPoint() left behind is
  // released when it fails too.
  Elem x(c, px), y(c, py);
  if (!built) return 1;
  return EC_verifyPublicKey(kitCurve(c), x.e, y.e) == 0 ? 0 : 1;
}

int32_t ecdsaSign(Curve c, const EcKey &key, const Bytes &dg, Bytes &r, Bytes &s) {
  if (int32_t st = gate()) return st;
  Rng rng;
  Elem k(c), er(c), es(c);
  if (!rng.ctx || !k.set(key.d)) return kErrBadArg;
  MSTATUS st = ECDSA_RAC_sign(kitCurve(c), k.e, RANDOM_rngFun, rng.ctx, dg.data(), static_cast<ubyte4>(dg.size()),
                              er.e, es.e);
  if (st < 0) return st;
  r = er.bytes(curveFieldLen(c));
  s = es.bytes(curveFieldLen(c));
  if (r.empty() || s.empty()) return kErrCrypto;
  // The fresh signature is checked with the key's own public point, so qx and qy must be filled in
  // for signing. A result of 1 means nothing to a caller of the signing function and becomes
  // kErrCrypto.
  int32_t v = ecdsaVerify(c, key.qx, key.qy, dg, r, s);
  return v == 0 ? 0 : (v < 0 ? v : kErrCrypto);
}

int32_t ecdsaVerify(Curve c, const Bytes &qx, const Bytes &qy, const Bytes &dg, const Bytes &r,
                    const Bytes &s) {
  if (int32_t st = gate()) return st;
  PFEPtr px = nullptr, py = nullptr;
  bool built = kitPoint(c, qx, qy, px, py);
  Elem x(c, px), y(c, py), er(c), es(c);
  // A refused point and an r or s that cannot be loaded count as not verified, so malformed input
  // gives 1 and not a negative status.
  if (!built || !er.set(r) || !es.set(s)) return 1;
  return ECDSA_verifySignature(kitCurve(c), x.e, y.e, dg.data(), static_cast<ubyte4>(dg.size()), er.e, es.e) == 0
             ? 0
             : 1;
}

int32_t ecdhZ(Curve c, const Bytes &d, const Bytes &qx, const Bytes &qy, Bytes &z) {
  if (int32_t s = gate()) return s;
  PFEPtr px = nullptr, py = nullptr;
  bool built = kitPoint(c, qx, qy, px, py);
  Elem x(c, px), y(c, py), k(c);
  if (!built || !k.set(d)) return kErrBadArg;
  ubyte *pz = nullptr;
  sbyte4 zLen = 0;
  MSTATUS s = ECDH_generateSharedSecretAux(kitCurve(c), x.e, y.e, k.e, &pz, &zLen, 1);
  if (s < 0 || !pz) {
    // The kit allocates the secret's buffer, so it is given back here even if the call failed
    // after allocating it.
    if (pz) VSK_free(reinterpret_cast<void **>(&pz));
    return gate() ? gate() : kErrBadArg;  // a point or scalar the kit refuses
  }
  z.assign(pz, pz + zLen);
  // The secret is wiped before its memory returns to the allocator; from here on z holds the copy.
  OPENSSL_cleanse(pz, static_cast<size_t>(zLen));
  VSK_free(reinterpret_cast<void **>(&pz));
  return 0;
}

// ---- FFC
BigNum rfc3526Group14Prime() {
  BigNum p;
  // A null argument makes OpenSSL allocate the prime, so it is copied and then freed. If that
  // fails, p stays zero.
  BIGNUM *t = BN_get_rfc3526_prime_2048(nullptr);
  if (t) BN_copy(B(p), t);
  BN_free(t);
  return p;
}

static BigNum fromHex(const char *hex) {
  BigNum r;
  // BN_hex2bn fills an existing number when its pointer is not null, so the digits go into r and
  // nothing new has to be freed.
  BIGNUM *b = B(r);
  BN_hex2bn(&b, hex);
  return r;
}

DsaDomain rfc5114Group23() {
  // The values follow the member order p, q, g of DsaDomain, on which this initialization depends.
  return {fromHex("87A8E61DB4B6663CFFBBD19C651959998CEEF608660DD0F25D2CEED4435E3B00E00DF8F1D61957D4FAF7DF4561B2AA3016C3D91134096FAA3BF4296D830E9A7C209E0C6497517ABD5A8A9D306BCF67ED91F9E6725B4758C022E0B1EF4275BF7B6C5BFC11D45F9088B941F54EB1E59BB8BC39A0BF12307F5C4FDB70C581B23F76B63ACAE1CAA6B7902D52526735488A0EF13C6D9A51BFA4AB3AD8347796524D8EF6A167B5A41825D967E144E5140564251CCACB83E6B486F6B3CA3F7971506026C0B857F689962856DED4010ABD0BE621C3A3960A54E710C375F26375D7014103A4B54330C198AF126116D2276E11715F693877FAD7EF09CADB094AE91E1A1597"),
          fromHex("8CF83642A709A097B447997640129DA299B1A47D1EB3750BA308B0FE64F5FBD3"),
          fromHex("3FB32C9B73134D0B2E77506660EDBD484CA7B18F21EF205407F4793A1A0BA12510DBC15077BE463FFF4FED4AAC0BB555BE3A6C1B0C6B47B1BC3773BF7E8C6F62901228F8C28CBB18A55AE31341000A650196F931C77A57F2DDF463E5E9EC144B777DE62AAAB8A8628AC376D282D6ED3864E67982428EBC831D14348F6F2F9193B5045AF2767164E1DFC967C1FB3F2E55A4BD1BFFE83B9C80D052B985D182EA0ADB2A3B7313D3FE14C8484B1E052588B9B7D2BBD2DF016199ECD06E1557CD0915B3353BBB64E0EC377FD028370DF92B52C7891428CDC67EB6184B523D1DB246C32F63078490F00EF8D647D148D47954515E2327CFEF98C582664B4C0F6CC41659")};
}

namespace {
struct KitDsa {
  DSAKey *key = nullptr;
  KitDsa() { DSA_createKey(&key); }
  ~KitDsa() {
    if (key) DSA_freeKey(&key, nullptr);
  }
};
bool toVlong(const BigNum &v, vlong **dst) {
  // BigNum::bytes() is empty for zero, so a single zero byte is passed to the kit instead.
  Bytes b = v.isZero() ? Bytes{0} : v.bytes();
  return VLONG_vlongFromByteString(b.data(), static_cast<sbyte4>(b.size()), dst, nullptr) >= 0;
}
bool fromVlong(const vlong *v, BigNum &out) {
  sbyte4 len = 0;
  // The first call, without a buffer, only asks for the length; the second one below writes the
  // bytes.
  if (!v || VLONG_byteStringFromVlong(v, nullptr, &len) < 0) return false;
  // A length of 0 stands for the value zero and becomes one zero byte, which BigNum reads back as
  // zero.
  Bytes b(static_cast<size_t>(len > 0 ? len : 1), 0);
  if (len > 0 && VLONG_byteStringFromVlong(v, b.data(), &len) < 0) return false;
  out = BigNum(b);
  return true;
}
}  // namespace

// The kit's FIPS 186-4 A.1.1.2 generation; the seed has N / 8 bytes.
int32_t dsaGeneratePQ(int L, int N, BigNum &p, BigNum &q, Bytes &seed, int &counter) {
  if (int32_t s = gate()) return s;
  if (N != 160 && N != 256) return kErrBadArg;
  Rng rng;
  KitDsa k;
  if (!rng.ctx || !k.key) return kErrNoMemory;
  uint8_t sbuf[64] = {0};
  sbyte4 cnt = 0;
  MSTATUS st = DSA2_generatePQ(rng.ctx, k.key, static_cast<ubyte4>(L), static_cast<ubyte4>(N), &cnt, sbuf, nullptr);
  if (st < 0) return st;
  if (!fromVlong(k.key->p, p) || !fromVlong(k.key->q, q)) return kErrCrypto;
  // Only the first N / 8 bytes of the larger buffer are the seed: 20 for N = 160 and 32 for N =
  // 256.
  seed.assign(sbuf, sbuf + N / 8);
  counter = cnt;
  return 0;
}

int32_t dsaGenerateG(const BigNum &p, const BigNum &q, BigNum &g) {
  if (int32_t s = gate()) return s;
  // The generator formula needs q to divide p - 1: p = 23 and q = 11 pass as 22 mod 11 is 0, while
  // q = 7 leaves 1 and is refused. The zero test comes first so that mod() never divides by zero.
  if (q.isZero() || p.bits() < 3 || !mod(sub(p, BigNum(1ul)), q).isZero()) return kErrBadArg;
  KitDsa k;
  // The kit reads p and q from the key object and leaves g in it, from where it is copied out
  // below.
  if (!k.key || !toVlong(p, &k.key->p) || !toVlong(q, &k.key->q)) return kErrNoMemory;
  MSTATUS st = generateG(k.key, nullptr, nullptr);
  if (st < 0) return st;
  return fromVlong(k.key->g, g) ? 0 : kErrCrypto;
}

int32_t dsaKeyPair(const DsaDomain &dom, BigNum &x, BigNum &y) {
  if (int32_t s = gate()) return s;
  Rng rng;
  KitDsa k;
  // The loads go straight into the key's own fields, in the order the && chain gives; the first
  // failure stops the rest and the key pair is not computed.
  if (!rng.ctx || !k.key || !toVlong(dom.p, &k.key->p) || !toVlong(dom.q, &k.key->q) || !toVlong(dom.g, &k.key->g))
    return kErrNoMemory;
  MSTATUS st = DSA_computeKeyPair(rng.ctx, k.key, nullptr);
  if (st < 0) return st;
  return fromVlong(k.key->x, x) && fromVlong(k.key->y, y) ? 0 : kErrCrypto;
}

int32_t ffcKeyPair(const BigNum &p, const BigNum &q, const BigNum &g, BigNum &x, BigNum &y) {
  if (int32_t s = gate()) return s;
  // Without q (a safe-prime group) the private value is drawn below p - 1.
  BigNum bound = q.isZero() ? sub(p, BigNum(1ul)) : q;
  size_t m = static_cast<size_t>(bound.bits() + 7) / 8;
  Bytes buf(m);
  // A candidate out of range is drawn again and not reduced modulo the bound, since reduction
  // would make small values more likely. The limit on tries turns an endless run of misses into
  // kErrCrypto.
  for (int tries = 0; tries < 1000; ++tries) {
    if (RAND_priv_bytes(buf.data(), static_cast<int>(m)) != 1) return kErrCrypto;
    x = BigNum(buf);
    // Accepts 1 to bound - 1. For a safe-prime group the bound is p - 1, so x is at most p - 2.
    if (!x.isZero() && x.cmp(bound) < 0) {
      // The buffer still holds the accepted private value, so it is wiped before the return.
      OPENSSL_cleanse(buf.data(), buf.size());
      y = modExp(g, x, p);
      return 0;
    }
  }
  return kErrCrypto;
}

// Z = peer^x mod p by the kit's key exchange, which refuses a peer outside 1 < f < p - 1.
int32_t ffcZ(const BigNum &p, const BigNum &x, const BigNum &peer, Bytes &z) {
  if (int32_t s = gate()) return s;
  if (p.bits() < 3 || x.isZero()) return kErrBadArg;
  diffieHellmanContext *ctx = nullptr;
  if (DH_allocate(&ctx) < 0 || !ctx) return kErrNoMemory;
  auto load = [](const BigNum &v, vlong **dst) {
    // Zero needs an explicit byte here for the same reason as in toVlong(); a zero peer thus
    // reaches the kit's own range check.
    Bytes b = v.isZero() ? Bytes{0} : v.bytes();
    return VLONG_vlongFromByteString(b.data(), static_cast<sbyte4>(b.size()), dst, nullptr) >= 0;
  };
  size_t plen = static_cast<size_t>(p.bits() + 7) / 8;
  // the own public value is not needed here; a placeholder keeps the kit from computing it
  bool ok = load(p, &ctx->dh_p) && load(BigNum(2ul), &ctx->dh_g) && load(x, &ctx->dh_y) &&
            load(BigNum(1ul), &ctx->dh_e) && load(peer, &ctx->dh_f);
  // The loads are chained, so after a failed one the later fields are unset; the status then skips
  // the exchange.
  int32_t st = ok ? 0 : kErrNoMemory;
  if (!st) {
    MSTATUS r = DH_computeKeyExchange(ctx, nullptr);
    if (r < 0) st = gate() ? gate() : kErrBadArg;
  }
  if (!st) {
    // The secret is sized to the full length of p, not to the value's own length, so its size does
    // not vary with the result.
    z.assign(plen, 0);
    if (DH_getSharedSecret(ctx, z.data(), static_cast<ubyte4>(plen)) < 0) st = kErrCrypto;
  }
  // Failures after the allocation set st instead of returning, so the context is released here on
  // each of those paths.
  DH_freeDhContext(&ctx, nullptr);
  return st;
}

}  // namespace kova::acvp
