// Gated primitives for the validation harness: digests, HMAC, TDES/AES modes, big-number,
// RSA, DSA, EC and DH helpers over OpenSSL. Every call returns the module status while the
// self test has not passed. Statuses: 0 success, negative failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kova::acvp {

using Bytes = std::vector<uint8_t>;

constexpr int32_t kErrGeneral = -6000;
constexpr int32_t kErrCheck = -9000;
constexpr int32_t kErrBadArg = -17100;
constexpr int32_t kErrCrypto = -17101;
constexpr int32_t kErrNoMemory = -6101;

enum class Hash { None, Sha1, Sha224, Sha256, Sha384, Sha512, Sha512_224, Sha512_256 };
size_t hashLen(Hash h);

int32_t gate();  // 0 when work is allowed, else the module status

int32_t digest(Hash h, const uint8_t *data, size_t len, Bytes &out);
int32_t hmac(Hash h, const uint8_t *key, size_t klen, const uint8_t *data, size_t dlen, Bytes &out);

// CBC in place over whole blocks; iv is advanced to the last ciphertext block.
int32_t tdesCbc(bool encrypt, const uint8_t key[24], uint8_t iv[8], uint8_t *data, size_t len);
int32_t aesCbc(bool encrypt, const uint8_t *key, size_t klen, uint8_t iv[16], uint8_t *data,
               size_t len);
// Counter mode; the whole 16-byte block counts as one big-endian number. ctr is advanced.
int32_t aesCtr(const uint8_t *key, size_t klen, uint8_t ctr[16], uint8_t *data, size_t len);
// A CBC key schedule kept for many short operations (the Monte Carlo loops).
class CbcCipher {
 public:
  // TDES: key of 24 bytes, blockLen 8; AES: 16/24/32 bytes, blockLen 16.
  CbcCipher(const uint8_t *key, size_t klen, size_t blockLen);
  ~CbcCipher();
  CbcCipher(const CbcCipher &) = delete;
  CbcCipher &operator=(const CbcCipher &) = delete;
  // In place over whole blocks; iv advanced as by a single CBC call.
  int32_t run(bool encrypt, uint8_t *iv, uint8_t *data, size_t len);

 private:
  void *enc_ = nullptr, *dec_ = nullptr;
  size_t bs_;
};

// GCM in place; tag receives the full 16-byte computed tag (also when decrypting).
int32_t aesGcm(bool encrypt, const Bytes &key, const Bytes &iv, const Bytes &aad, Bytes &data,
               uint8_t tag[16]);
int32_t aesCcmEncrypt(size_t M, const Bytes &key, const Bytes &nonce, const Bytes &aad,
                      Bytes &data, Bytes &tag);
int32_t aesCcmDecrypt(size_t M, const Bytes &key, const Bytes &nonce, const Bytes &aad,
                      Bytes &data, const Bytes &tag);

int32_t randomBytes(uint8_t *out, size_t len);

bool constEq(const uint8_t *a, const uint8_t *b, size_t n);

// Big numbers as minimal big-endian byte strings.
struct Bn;
class BigNum {
 public:
  BigNum();
  explicit BigNum(const Bytes &be);
  explicit BigNum(unsigned long w);
  BigNum(const BigNum &o);
  BigNum &operator=(const BigNum &o);
  ~BigNum();
  Bytes bytes() const;            // minimal; empty for zero
  Bytes bytes(size_t width) const;  // right-aligned, empty when it does not fit
  int bits() const;
  bool isZero() const;
  int cmp(const BigNum &o) const;
  void *raw() const { return bn_; }
 private:
  void *bn_;
};
BigNum modExp(const BigNum &b, const BigNum &e, const BigNum &m);
BigNum mul(const BigNum &a, const BigNum &b);
BigNum add(const BigNum &a, const BigNum &b);
BigNum sub(const BigNum &a, const BigNum &b);
BigNum mod(const BigNum &a, const BigNum &m);
BigNum div(const BigNum &a, const BigNum &b);
BigNum gcd(const BigNum &a, const BigNum &b);
bool modInverse(const BigNum &a, const BigNum &m, BigNum &out);
bool isProbablePrime(const BigNum &a);

// RSA
struct RsaKey {
  BigNum n, e, d, p, q, dP, dQ, qInv;
};
int32_t rsaGenerate(int bits, RsaKey &key);  // e = 65537, checked by a sign/verify round
// EMSA-PKCS1-v1_5 type-1 padding of data, then the private operation (CRT).
int32_t rsaSignRaw(const RsaKey &key, const Bytes &data, Bytes &sig);
// Public operation on a modulus-length signature and removal of type-1 padding.
int32_t rsaRecover(const BigNum &n, const BigNum &e, const Bytes &sig, Bytes &data);
// DigestInfo prefix for the hash; empty for hashes without one here.
Bytes digestInfoPrefix(Hash h);

// EC on P-256 / P-384
enum class Curve { P256, P384 };
size_t curveFieldLen(Curve c);
struct EcKey {
  Bytes d;       // fieldLen bytes
  Bytes qx, qy;  // fieldLen bytes each
};
int32_t ecGenerate(Curve c, EcKey &key);
// 0 when the point has coordinates below p and lies on the curve (not the identity).
int32_t ecCheckPoint(Curve c, const Bytes &qx, const Bytes &qy);
int32_t ecdsaSign(Curve c, const EcKey &key, const Bytes &digest, Bytes &r, Bytes &s);
int32_t ecdsaVerify(Curve c, const Bytes &qx, const Bytes &qy, const Bytes &digest, const Bytes &r,
                    const Bytes &s);  // 0 verified, 1 not verified, negative failure
// x-coordinate of d * Q, fieldLen bytes; refuses a point not on the curve.
int32_t ecdhZ(Curve c, const Bytes &d, const Bytes &qx, const Bytes &qy, Bytes &z);

// FFC
BigNum rfc3526Group14Prime();
struct DsaDomain {
  BigNum p, q, g;
};
DsaDomain rfc5114Group23();
// FIPS 186-4 A.1.1.2 probable primes; seed gets N/8 bytes.
int32_t dsaGeneratePQ(int L, int N, BigNum &p, BigNum &q, Bytes &seed, int &counter);
// g = h^((p-1)/q) mod p for h = p-2, p-3, ... until g > 1.
int32_t dsaGenerateG(const BigNum &p, const BigNum &q, BigNum &g);
// x = (40 random bytes) mod q (retry on zero), y = g^x mod p.
int32_t dsaKeyPair(const DsaDomain &dom, BigNum &x, BigNum &y);
// x uniformly in [1, q-1] from byteLen(q) random bytes, y = g^x mod p.
int32_t ffcKeyPair(const BigNum &p, const BigNum &q, const BigNum &g, BigNum &x, BigNum &y);
// Z = peer^x mod p as p-length bytes; refuses peer outside [2, p-2].
int32_t ffcZ(const BigNum &p, const BigNum &x, const BigNum &peer, Bytes &z);

}  // namespace kova::acvp
