/*
 * Runs the IKE engines' hashes, ciphers and MACs through OpenSSL, and keeps the tables that map
 * IKEv1, IKEv2 and kit algorithm numbers to them. A caller looks up a row by number or index and
 * then calls the function stored in it. Rows that can be negotiated also carry switch words per
 * version and role; the lookups ignore these, so a caller must test them itself. IKE_cryptoInit
 * has to run first, because it fills the group and authentication tables; credentials come next,
 * then the switching of single algorithms. Tables and credentials are process-wide and changed
 * without a lock.
 */
#include "ike/core/ike_crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "ike/core/ike.h"
#include "ike/core/ike_constants.h"

namespace {

// One-shot digest. The length OpenSSL reports is dropped, so out must already have room for the
// full digest of md, for example 64 bytes for SHA-512.
int32_t digestWith(const EVP_MD *md, const uint8_t *data, uint32_t len, uint8_t *out) {
  unsigned int n = 0;
  return EVP_Digest(data, len, out, &n, md, nullptr) == 1 ? 0 : ERR_BAD_ARGUMENT;
}
// These wrappers fix the digest and give each one the same signature, so that a table row can hold
// it as a plain function pointer.
int32_t dSha1(const uint8_t *d, uint32_t l, uint8_t *o) { return digestWith(EVP_sha1(), d, l, o); }
int32_t dMd5(const uint8_t *d, uint32_t l, uint8_t *o) { return digestWith(EVP_md5(), d, l, o); }
int32_t dSha256(const uint8_t *d, uint32_t l, uint8_t *o) { return digestWith(EVP_sha256(), d, l, o); }
int32_t dSha384(const uint8_t *d, uint32_t l, uint8_t *o) { return digestWith(EVP_sha384(), d, l, o); }
int32_t dSha512(const uint8_t *d, uint32_t l, uint8_t *o) { return digestWith(EVP_sha512(), d, l, o); }

// Encrypts or decrypts data in place and leaves in iv the last ciphertext block, so a following
// call continues the same CBC chain. The block size must match the cipher and be at most 16, the
// size of the local IV copy. On an error iv keeps its old value, though data may already be
// altered.
int32_t cbcProcess(const EVP_CIPHER *c, const uint8_t *key, uint8_t *iv, uint32_t block,
                   uint8_t *data, uint32_t len, int encrypt) {
  if (len % block != 0)
    return ERR_IKE_BLOCK_SIZE;
  uint8_t nextIv[16];
  // Decrypting in place overwrites the ciphertext, so the block that becomes the next IV is saved
  // beforehand.
  if (len >= block && !encrypt)
    std::memcpy(nextIv, data + len - block, block);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (!ctx)
    return ERR_MEM_ALLOC_FAIL;
  int outl = 0;
  // Padding is off because the caller supplies whole blocks; the update then yields the full
  // output and no final call is needed. Zero length skips the update and succeeds with iv
  // unchanged.
  int ok = EVP_CipherInit_ex(ctx, c, nullptr, key, iv, encrypt) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
           (len == 0 || EVP_CipherUpdate(ctx, data, &outl, data, static_cast<int>(len)) == 1);
  EVP_CIPHER_CTX_free(ctx);
  if (!ok)
    return ERR_BAD_ARGUMENT;
  // The next IV is the last ciphertext block in both directions: when encrypting it now stands at
  // the end of data, when decrypting it is the copy taken above.
  if (len >= block)
    std::memcpy(iv, encrypt ? data + len - block : nextIv, block);
  return 0;
}

// Takes three-key triple DES only: 24 key bytes, with 8-byte blocks and IV.
int32_t tdesProcess(const uint8_t *key, uint32_t keyLen, uint8_t *iv, uint8_t *data, uint32_t len,
                    int enc) {
  if (keyLen != 24)
    return ERR_IKE_BAD_KEY_SIZE;
  return cbcProcess(EVP_des_ede3_cbc(), key, iv, 8, data, len, enc);
}

// The key length alone picks the AES variant, so one function serves the three AES rows of the
// cipher table.
int32_t aesProcess(const uint8_t *key, uint32_t keyLen, uint8_t *iv, uint8_t *data, uint32_t len,
                   int enc) {
  const EVP_CIPHER *c = keyLen == 16   ? EVP_aes_128_cbc()
                        : keyLen == 24 ? EVP_aes_192_cbc()
                        : keyLen == 32 ? EVP_aes_256_cbc()
                                       : nullptr;
  if (!c)
    return ERR_IKE_BAD_KEY_SIZE;
  return cbcProcess(c, key, iv, 16, data, len, enc);
}

// Writes the untruncated HMAC, so out needs the digest's full size; callers that want a shorter
// value cut it themselves.
int32_t hmacWith(const EVP_MD *md, const uint8_t *key, uint32_t keyLen, const uint8_t *data,
                 uint32_t len, uint8_t *out) {
  unsigned int n = 0;
  return HMAC(md, key, static_cast<int>(keyLen), data, len, out, &n) ? 0 : ERR_BAD_ARGUMENT;
}
// The full 20-byte HMAC goes to a local buffer and 12 bytes (96 bits) are passed on, so o needs
// room for just those 12.
int32_t hmacSha1_96(const uint8_t *k, uint32_t kl, const uint8_t *d, uint32_t l, uint8_t *o) {
  uint8_t full[20];
  int32_t s = hmacWith(EVP_sha1(), k, kl, d, l, full);
  std::memcpy(o, full, 12);
  return s;
}
int32_t hmacSha1_160(const uint8_t *k, uint32_t kl, const uint8_t *d, uint32_t l, uint8_t *o) {
  return hmacWith(EVP_sha1(), k, kl, d, l, o);
}
int32_t hmacMd5_96(const uint8_t *k, uint32_t kl, const uint8_t *d, uint32_t l, uint8_t *o) {
  uint8_t full[16];
  int32_t s = hmacWith(EVP_md5(), k, kl, d, l, full);
  std::memcpy(o, full, 12);
  return s;
}

// Value of a switch word that bars a hash, cipher, MAC or group; 0 there means allowed. The
// authentication table uses the opposite sense, 1 for allowed.
const uint32_t kExcluded = 1;

// Rows begin with the IKEv1 hash and IKEv2 PRF numbers, followed by digest and block sizes. Their
// positions matter: the authentication and signature tables point to rows by index, and the reset
// singles out row 2. That AES-XCBC row has no digest function, so check the pointer before hashing
// with it; its IKEv1 words start excluded.
ikeHashSuite mHashSuites[6] = {
    {2, 2, "SHA", 20, 64, dSha1, {0, 0, 0, 0}},
    {1, 1, "MD5", 16, 64, dMd5, {0, 0, 0, 0}},
    {0xFFFF, 4, "AES-XCBC", 16, 16, nullptr, {kExcluded, kExcluded, 0, 0}},
    {4, 5, "SHA2-256", 32, 64, dSha256, {0, 0, 0, 0}},
    {5, 6, "SHA2-384", 48, 128, dSha384, {0, 0, 0, 0}},
    {6, 7, "SHA2-512", 64, 128, dSha512, {0, 0, 0, 0}},
};

// AES has one row per key size under the same numbers (7 in IKEv1, 12 in IKEv2). The 16-byte row
// stands first, which makes it the answer when no key length is given.
ikeCipherSuite mCipherSuites[4] = {
    {5, 3, 8, 24, 24, true, tdesProcess, {0, 0, 0, 0}},
    {7, 12, 16, 16, 16, false, aesProcess, {0, 0, 0, 0}},
    {7, 12, 16, 24, 24, false, aesProcess, {0, 0, 0, 0}},
    {7, 12, 16, 32, 32, false, aesProcess, {0, 0, 0, 0}},
};

// Each row gives the IKEv2 integrity number, the ICV length and the key length. The SHA-2
// functions write the whole digest, so number 12 needs a 32-byte output buffer although its ICV is
// 16 bytes; the 96-bit functions write just 12.
ikeMacSuite mMacSuites[7] = {
    {2, 12, 20, hmacSha1_96, {0, 0}},       {7, 20, 20, hmacSha1_160, {0, 0}},
    {1, 12, 16, hmacMd5_96, {0, 0}},        {5, 12, 16, AES_XCBC_MAC_96, {0, 0}},
    {12, 16, 32, HMAC_SHA256_quick, {0, 0}}, {13, 24, 48, HMAC_SHA384_quick, {0, 0}},
    {14, 32, 64, HMAC_SHA512_quick, {0, 0}},
};

// Both tables are zero until the reset fills them, so no nonzero group or method is found before
// that. Later resets overwrite the rows in place, and pointers already handed out stay valid.
ikeDhGroup mDhGroups[11];
ikeAuthMtd mAuthMtds[5];

void resetGroups() {
  const struct {
    uint16_t g;
    const char *n;
    bool ecp;
  } rows[11] = {{2, "MODP1024", false},  {1, "MODP768", false},   {5, "MODP1536", false},
                {14, "MODP2048", false}, {15, "MODP3072", false}, {16, "MODP4096", false},
                {17, "MODP6144", false}, {18, "MODP8192", false}, {19, "ECP256", true},
                {20, "ECP384", true},    {0, "none", false}};
  for (int i = 0; i < 11; ++i) {
    mDhGroups[i] = ikeDhGroup{rows[i].g, rows[i].n, rows[i].ecp, {0, 0, 0, 0}};
    uint16_t g = rows[i].g;
    // These defaults touch the initiator's word alone; as responder the groups stay allowed. An
    // IKEv1 initiator starts with groups 1 and 2, an IKEv2 initiator with 1, 2, 5, 14, 19 and 20.
    if (g == 5 || (g >= 14 && g <= 20))
      mDhGroups[i].sw[IKE_SW_V1_I] = kExcluded;
    if (g >= 15 && g <= 18)
      mDhGroups[i].sw[IKE_SW_V2_I] = kExcluded;
  }
}

// Leaves every method switched off, since in this table 0 means not allowed; IKE_initProp turns
// one on once the credentials for it are there. The two rows bound to a curve also name the hash
// that goes with it.
void resetAuth() {
  mAuthMtds[0] = {10, 10, "PrimeECP384", &mHashSuites[4], {0, 0}};
  mAuthMtds[1] = {9, 9, "PrimeECP256", &mHashSuites[3], {0, 0}};
  mAuthMtds[2] = {3, 1, nullptr, nullptr, {0, 0}};
  mAuthMtds[3] = {1, 2, nullptr, nullptr, {0, 0}};
  mAuthMtds[4] = {8, 255, nullptr, nullptr, {0, 0}};
}

// DigestInfo prefixes (RFC 8017).
const uint8_t kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                              0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                               0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const uint8_t kSha224Prefix[] = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};
const uint8_t kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const uint8_t kSha384Prefix[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const uint8_t kSha512Prefix[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
int32_t dSha224(const uint8_t *d, uint32_t l, uint8_t *o) { return digestWith(EVP_sha224(), d, l, o); }
// Kept outside mHashSuites, so IKE_hashSuite cannot return it for negotiation; it is reached
// through the signature table alone.
const ikeHashSuite kSha224Suite = {0xFFFF, 0, "SHA2-224", 28, 64, dSha224, {1, 1, 1, 1}};

// Ties a signature hash number to its DigestInfo prefix and hash row. Row 1, SHA-1, is also the
// fallback of IKE_getSigHashAlgo, so the order must be kept.
const ikeSigHashId mHashId[6] = {
    {4, kMd5Prefix, sizeof(kMd5Prefix), &mHashSuites[1]},
    {5, kSha1Prefix, sizeof(kSha1Prefix), &mHashSuites[0]},
    {14, kSha224Prefix, sizeof(kSha224Prefix), &kSha224Suite},
    {11, kSha256Prefix, sizeof(kSha256Prefix), &mHashSuites[3]},
    {12, kSha384Prefix, sizeof(kSha384Prefix), &mHashSuites[4]},
    {13, kSha512Prefix, sizeof(kSha512Prefix), &mHashSuites[5]},
};

// Ciphers for child SAs, grouped by key size with 16 bytes first. Key lengths leave out the 4-byte
// salt of the counter-based modes. The three GCM variants share kit cipher 6, so a search by kit
// number needs the ICV length to tell them apart.
const childEncrAlgo mEncrInfo[19] = {
    {"3des", 3, 3, 2, 24, 24, true, 0, 0, false},
    {"aes", 12, 12, 4, 16, 16, false, 0, 0, false},
    {"ctr", 13, 13, 5, 16, 16, false, 4, 0, false},
    {"gcm-16", 20, 20, 6, 16, 16, false, 4, 16, false},
    {"gcm-12", 19, 19, 6, 16, 16, false, 4, 12, false},
    {"gcm-8", 18, 18, 6, 16, 16, false, 4, 8, false},
    {"gmac", 23, 21, 7, 16, 16, false, 4, 16, true},
    {"aes", 12, 12, 4, 24, 24, false, 0, 0, false},
    {"ctr", 13, 13, 5, 24, 24, false, 4, 0, false},
    {"gcm-16", 20, 20, 6, 24, 24, false, 4, 16, false},
    {"gcm-12", 19, 19, 6, 24, 24, false, 4, 12, false},
    {"gcm-8", 18, 18, 6, 24, 24, false, 4, 8, false},
    {"gmac", 23, 21, 7, 24, 24, false, 4, 16, true},
    {"aes", 12, 12, 4, 32, 32, false, 0, 0, false},
    {"ctr", 13, 13, 5, 32, 32, false, 4, 0, false},
    {"gcm-16", 20, 20, 6, 32, 32, false, 4, 16, false},
    {"gcm-12", 19, 19, 6, 32, 32, false, 4, 12, false},
    {"gcm-8", 18, 18, 6, 32, 32, false, 4, 8, false},
    {"gmac", 23, 21, 7, 32, 32, false, 4, 16, true},
};

// The columns are separate number spaces: 2 is SHA-1 as an IKEv1 authentication attribute but MD5
// as an AH transform.
const childAuthAlgo mAuthInfo[6] = {
    {"sha1", 2, 3, 2, 2, 20},      {"md5", 1, 2, 1, 1, 16},
    {"aes-xcbc", 9, 9, 5, 3, 16},  {"sha2-256", 5, 5, 12, 4, 32},
    {"sha2-384", 6, 6, 13, 5, 48}, {"sha2-512", 7, 7, 14, 6, 64},
};

// Credentials last reported by IKE_cryptoSetCredentials. They are consulted when an IKEv1 method
// is being enabled; a later change does not undo switches already set.
bool g_havePsk = false;
// IKEv1 authentication method that fits our certificate chain; 0 means there is no chain.
uint16_t g_chainMethod = 0;

// A constraint of 0 accepts any cipher, a negative one those without an ICV, 1 to 255 that exact
// length, and a larger value any cipher with an ICV. So 12 admits gcm-12 but not gcm-16, and -1
// admits plain aes.
bool passesIcv(uint32_t icv, int32_t constraint) {
  if (constraint == 0)
    return true;
  if (constraint < 0)
    return icv == 0;
  if (constraint <= 255)
    return icv == static_cast<uint32_t>(constraint);
  return icv != 0;
}

// The nearest-key search shared by the ESP table and the IKE cipher table.
template <typename Row, typename Match>
const Row *findNearest(const Row *rows, int n, Match match, uint32_t keyBytes, uint32_t *keyOut) {
  // A row whose range holds keyBytes wins at once. Otherwise, if the caller can receive a changed
  // length, the next larger size is preferred, and failing that the largest smaller one. With AES,
  // 20 bytes first picks 16 and then moves to 24, while 40 ends at 32. With keyOut null there is
  // no nearest match, and 20 gives null.
  const Row *best = nullptr;
  uint32_t bestVal = 0;
  for (int i = 0; i < n; ++i) {
    const Row &r = rows[i];
    if (!match(r))
      continue;
    // No length asked for: the first matching row decides, so AES comes out as 16 bytes.
    if (keyBytes == 0) {
      if (keyOut)
        *keyOut = r.keyMax;
      return &r;
    }
    // A keyMax of 0 means no upper limit.
    if (keyBytes >= r.keyMin && (r.keyMax == 0 || keyBytes <= r.keyMax)) {
      if (keyOut)
        *keyOut = keyBytes;
      return &r;
    }
    if (!keyOut)
      continue;
    if (!best) {
      best = &r;
      bestVal = keyBytes < r.keyMin ? r.keyMin : r.keyMax;
      continue;
    }
    if (keyBytes < r.keyMin) {
      // A larger size replaces a smaller candidate (bestVal below keyBytes), or a larger candidate
      // that is further away.
      if (bestVal < keyBytes || r.keyMin < bestVal) {
        best = &r;
        bestVal = r.keyMin;
      }
    } else if (r.keyMax != 0 && keyBytes > r.keyMax && bestVal < keyBytes && r.keyMax > bestVal) {
      best = &r;
      bestVal = r.keyMax;
    }
  }
  if (best && keyOut)
    *keyOut = bestVal;
  return keyOut ? best : nullptr;
}

// The initiator's word is at base and the responder's right after it. Role 0 sets both, 1 the
// responder's, 2 the initiator's.
template <typename Row> void setWords(Row &r, int base, int role, uint32_t v) {
  if (role == 0 || role == 2)
    r.sw[base] = v;
  if (role == 0 || role == 1)
    r.sw[base + 1] = v;
}

// Switches the rows of one cipher number; keyBytes 0 takes all its key sizes, while 24 with AES
// touches only the 24-byte row. The two flags separate an unknown cipher from a known one without
// that key size. wordBase and v2 must name the same IKE version.
int32_t switchCipher(int wordBase, uint16_t value, bool v2, uint32_t keyBytes, int role, int enable) {
  bool any = false, fit = false;
  for (auto &r : mCipherSuites) {
    if ((v2 ? r.v2Encr : r.v1Encr) != value)
      continue;
    any = true;
    if (keyBytes != 0 && (keyBytes < r.keyMin || keyBytes > r.keyMax))
      continue;
    fit = true;
    setWords(r, wordBase, role, enable ? 0 : kExcluded);
  }
  if (!any)
    return ERR_IKE_NO_CIPHER;
  return fit ? 0 : ERR_IKE_BAD_KEY_SIZE;
}

int32_t switchGroup(int wordBase, uint16_t value, int role, int enable) {
  ikeDhGroup *r = nullptr;
  // Group 0 is the "none" row and is refused here, so it cannot be switched.
  for (auto &g : mDhGroups)
    if (g.group == value && value != 0)
      r = &g;
  if (!r)
    return ERR_IKE_NO_GROUP;
  setWords(*r, wordBase, role, enable ? 0 : kExcluded);
  return 0;
}

} // namespace

// Puts the switches back to their defaults but keeps the credentials. Anything enabled through the
// initProp functions is lost and must be set again afterwards.
void IKE_cryptoResetSwitches(void) {
  for (int i = 0; i < 6; ++i)
    for (int w = 0; w < 4; ++w)
      mHashSuites[i].sw[w] = (i == 2 && w < 2) ? kExcluded : 0;
  for (auto &c : mCipherSuites)
    for (auto &w : c.sw)
      w = 0;
  for (auto &m : mMacSuites)
    m.sw[0] = m.sw[1] = 0;
  resetGroups();
  resetAuth();
}

int32_t IKE_cryptoInit(void) {
  IKE_cryptoResetSwitches();
  return 0;
}

void IKE_cryptoUninit(void) {}

void IKE_cryptoSetCredentials(bool havePsk, uint16_t chainMethod) {
  g_havePsk = havePsk;
  g_chainMethod = chainMethod;
}

// A zero argument is left out of the comparison, so pass 0 for the version that does not apply.
// The first row matching either number is returned, even if it is switched off.
const ikeHashSuite *IKE_hashSuite(uint16_t v1Hash, uint16_t v2Prf) {
  for (auto &r : mHashSuites)
    if ((v1Hash != 0 && r.v1Hash == v1Hash) || (v2Prf != 0 && r.v2Prf == v2Prf))
      return &r;
  return nullptr;
}

// On return *keyBytesOut may differ from the length asked for, which tells the caller that the
// nearest size was taken. Pass null to accept a fitting length only.
const ikeCipherSuite *IKE_cipherSuite(uint16_t v1Encr, uint16_t v2Encr, uint32_t keyBytes,
                                      uint32_t *keyBytesOut) {
  auto match = [&](const ikeCipherSuite &r) {
    return (v1Encr != 0 && r.v1Encr == v1Encr) || (v2Encr != 0 && r.v2Encr == v2Encr);
  };
  return findNearest(mCipherSuites, 4, match, keyBytes, keyBytesOut);
}

const ikeMacSuite *IKE_macSuite(uint16_t v2Integ) {
  for (auto &r : mMacSuites)
    if (r.v2Integ == v2Integ)
      return &r;
  return nullptr;
}

// Group 0 returns the "none" row rather than null, so a caller that needs a real exchange must
// rule out 0 itself.
const ikeDhGroup *IKE_dhGroup(uint16_t group) {
  for (auto &r : mDhGroups)
    if (r.group == group)
      return &r;
  return nullptr;
}

// The two versions number their methods differently: (1, 0) finds the preshared key row, (0, 1)
// the RSA signature row. Giving both numbers returns whichever row comes first.
const ikeAuthMtd *IKE_authMtd(uint16_t v1Method, uint16_t v2Method) {
  for (auto &r : mAuthMtds)
    if ((v1Method != 0 && r.v1Method == v1Method) || (v2Method != 0 && r.v2Method == v2Method))
      return &r;
  return nullptr;
}

// The index getters return null outside the table, so a caller can walk one from 0 until null
// without knowing its size.
const ikeHashSuite *IKE_getHashSuite(int i) { return i >= 0 && i < 6 ? &mHashSuites[i] : nullptr; }
const ikeCipherSuite *IKE_getCipherSuite(int i) { return i >= 0 && i < 4 ? &mCipherSuites[i] : nullptr; }
const ikeMacSuite *IKE_getMacSuite(int i) { return i >= 0 && i < 7 ? &mMacSuites[i] : nullptr; }
const ikeDhGroup *IKE_getDhGroup(int i) { return i >= 0 && i < 11 ? &mDhGroups[i] : nullptr; }
const ikeAuthMtd *IKE_getAuthMtd(int i) { return i >= 0 && i < 5 ? &mAuthMtds[i] : nullptr; }
const childEncrAlgo *CHILDSA_getEncrAlgo(int i) { return i >= 0 && i < 19 ? &mEncrInfo[i] : nullptr; }
const childAuthAlgo *CHILDSA_getAuthAlgo(int i) { return i >= 0 && i < 6 ? &mAuthInfo[i] : nullptr; }

// Any one of the three nonzero ids may match, and the ICV test then narrows the choice. Kit cipher
// 6 with constraint 12 and 32 key bytes gives the 32-byte gcm-12 row; with constraint 0 it gives
// gcm-16. Ciphers without an ICV are found here too.
const childEncrAlgo *CHILDSA_findAeadAlgo(uint16_t v1Id, uint16_t v2Id, uint8_t kitCipher,
                                          int32_t icvConstraint, uint32_t keyBytes,
                                          uint32_t *keyBytesOut) {
  auto match = [&](const childEncrAlgo &r) {
    bool id = (v1Id != 0 && r.v1Id == v1Id) || (v2Id != 0 && r.v2Id == v2Id) ||
              (kitCipher != 0 && r.kitCipher == kitCipher);
    return id && passesIcv(r.icvLen, icvConstraint);
  };
  return findNearest(mEncrInfo, 19, match, keyBytes, keyBytesOut);
}

// Each number is compared within its own column and zeros are skipped; the first row with any
// match is returned.
const childAuthAlgo *CHILDSA_findAuthAlgo(uint16_t v1Auth, uint16_t v1Ah, uint16_t v2Integ,
                                          uint8_t kitAlg) {
  for (auto &r : mAuthInfo)
    if ((v1Auth && r.v1Auth == v1Auth) || (v1Ah && r.v1AhTransform == v1Ah) ||
        (v2Integ && r.v2Integ == v2Integ) || (kitAlg && r.kitAlg == kitAlg))
      return &r;
  return nullptr;
}

int32_t IKE_getSigHashAlgo(uint8_t alg, const uint8_t **prefix, uint32_t *prefixLen,
                           const ikeHashSuite **hash) {
  if (!prefix && !prefixLen && !hash)
    return ERR_BAD_ARGUMENT;
  // An alg not in the table keeps this SHA-1 row, and the call still returns 0.
  const ikeSigHashId *row = &mHashId[1];
  for (auto &r : mHashId)
    if (r.alg == alg)
      row = &r;
  if (prefix)
    *prefix = row->prefix;
  if (prefixLen)
    *prefixLen = row->prefixLen;
  if (hash)
    *hash = row->hash;
  return 0;
}

// Recognises the hash by the DigestInfo prefix at the start of info. The digest itself begins at
// *prefixLen, and its length is left to the caller to check: for SHA-256, 19 prefix bytes and 32
// digest bytes make 51. Null or too short input ends in ERR_IKE_BAD_HASH.
int32_t IKE_getHashAlgoByInfo(const uint8_t *info, uint32_t len, uint32_t *prefixLen,
                              const ikeHashSuite **hash) {
  if (!prefixLen && !hash)
    return ERR_BAD_ARGUMENT;
  for (auto &r : mHashId) {
    if (r.prefixLen <= len && info && std::memcmp(info, r.prefix, r.prefixLen) == 0) {
      if (prefixLen)
        *prefixLen = r.prefixLen;
      if (hash)
        *hash = r.hash;
      return 0;
    }
  }
  return ERR_IKE_BAD_HASH;
}

// Switches one IKEv1 algorithm, where type is the attribute class: 1 cipher, 2 hash, 3
// authentication method, 4 group. keyBytes counts for ciphers only. Role is 0 for both sides, 1
// for responder, 2 for initiator.
int32_t IKE_initProp(uint16_t type, uint16_t value, uint32_t keyBytes, int role, int enable) {
  if (role < 0 || role > 2)
    return ERR_IKE_BAD_ARG;
  switch (type) {
  case 1:
    return switchCipher(IKE_SW_V1_I, value, false, keyBytes, role, enable);
  case 2: {
    if (value == 255)
      return ERR_IKE_NO_HASH;
    ikeHashSuite *r = nullptr;
    for (auto &h : mHashSuites)
      if (h.v1Hash == value)
        r = &h;
    if (!r)
      return ERR_IKE_NO_HASH;
    setWords(*r, IKE_SW_V1_I, role, enable ? 0 : kExcluded);
    return 0;
  }
  case 3: {
    ikeAuthMtd *r = nullptr;
    for (auto &m : mAuthMtds)
      if (m.v1Method == value)
        r = &m;
    if (!r)
      return ERR_IKE_NO_AUTH_METHOD;
    // Credentials are required just for enabling; a method can be switched off without them.
    if (enable && value == 1 && !g_havePsk)
      return ERR_IKE_NO_PSK;
    // A certificate method must suit the configured chain. With a chain of method 9, enabling 9 or
    // 8 succeeds and 10 gives ERR_IKE_CERT_ENCODING.
    if (enable && (value == 3 || (value >= 8 && value <= 11))) {
      if (g_chainMethod == 0)
        return ERR_IKE_NO_CERT_CHAIN;
      // An ECDSA chain also admits the generic ECDSA method 8.
      if (g_chainMethod != value && !(value == 8 && g_chainMethod >= 9 && g_chainMethod <= 11))
        return ERR_IKE_CERT_ENCODING;
    }
    // The sense is reversed against the other tables: 1 allows the method.
    setWords(*r, 0, role, enable ? 1 : 0);
    return 0;
  }
  case 4:
    return switchGroup(IKE_SW_V1_I, value, role, enable);
  default:
    return ERR_IKE_BAD_ATTR;
  }
}

// The IKEv2 counterpart, where type is the transform type: 1 cipher, 2 PRF, 3 integrity, 4 group.
// Authentication is not a transform in IKEv2, so no credentials are checked here.
int32_t IKE2_initProp(uint16_t type, uint16_t value, uint32_t keyBytes, int role, int enable) {
  if (role < 0 || role > 2)
    return ERR_IKE_BAD_ARG;
  switch (type) {
  case 1:
    return switchCipher(IKE_SW_V2_I, value, true, keyBytes, role, enable);
  case 2: {
    ikeHashSuite *r = nullptr;
    for (auto &h : mHashSuites)
      if (h.v2Prf == value)
        r = &h;
    if (!r)
      return ERR_IKE2_NO_PRF;
    setWords(*r, IKE_SW_V2_I, role, enable ? 0 : kExcluded);
    return 0;
  }
  case 3: {
    ikeMacSuite *r = nullptr;
    for (auto &m : mMacSuites)
      if (m.v2Integ == value)
        r = &m;
    if (!r)
      return ERR_IKE_NO_INTEG;
    // The MAC key length is fixed by the algorithm, so a given length can only confirm it: for
    // number 12, 0 or 32 passes and 16 is refused.
    if (keyBytes != 0 && keyBytes != r->keyLen)
      return ERR_IKE_BAD_KEY_SIZE;
    setWords(*r, 0, role, enable ? 0 : kExcluded);
    return 0;
  }
  case 4:
    return switchGroup(IKE_SW_V2_I, value, role, enable);
  default:
    return ERR_IKE_BAD_TRANSFORM;
  }
}

// A version other than 2 is read as IKEv1. After a reset group 14 is refused to an IKEv1
// initiator, but allowed to an IKEv1 responder and to both IKEv2 roles.
bool IKE_groupUsable(uint16_t group, int version, int initiator) {
  const ikeDhGroup *g = IKE_dhGroup(group);
  if (!g || group == 0)
    return false;
  int w = (version == 2 ? IKE_SW_V2_I : IKE_SW_V1_I) + (initiator ? 0 : 1);
  return g->sw[w] == 0;
}

// AES-XCBC-MAC-96 (RFC 3566) over AES-128-ECB.
int32_t AES_XCBC_MAC_96(const uint8_t *key, uint32_t keyLen, const uint8_t *data, uint32_t len,
                        uint8_t *out) {
  if (keyLen != 16)
    return ERR_IKE_BAD_HASH;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (!ctx)
    return ERR_MEM_ALLOC_FAIL;
  // Encrypts a single block. The context is initialised again on each call because the key changes
  // between the subkey derivation and the chaining.
  auto ecb = [&](const uint8_t *k, const uint8_t *in, uint8_t *o) {
    int n = 0;
    return EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, k, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, o, &n, in, 16) == 1;
  };
  uint8_t k1[16], k2[16], k3[16], c1[16], c2[16], c3[16];
  // Encrypting these three constant blocks under the caller's key gives the subkeys: k1 for
  // chaining, k2 and k3 for the last block.
  std::memset(c1, 1, 16);
  std::memset(c2, 2, 16);
  std::memset(c3, 3, 16);
  bool ok = ecb(key, c1, k1) && ecb(key, c2, k2) && ecb(key, c3, k3);
  uint8_t e[16] = {0}, blk[16];
  uint32_t pos = 0;
  // Strictly more than 16, so that the last block, even a full one, is left for the special step
  // below. With 32 bytes the loop runs once and 16 remain; pos cannot pass len.
  while (ok && len - pos > 16) {
    for (int i = 0; i < 16; ++i)
      blk[i] = e[i] ^ data[pos + i];
    ok = ecb(k1, blk, e);
    pos += 16;
  }
  if (ok) {
    uint32_t rest = len - pos;
    uint8_t last[16] = {0};
    if (rest)
      std::memcpy(last, data + pos, rest);
    // A full last block is mixed with k2, a padded one with k3, so a message and its padded form
    // get different MACs. Empty input counts as padded: 0x80 followed by zeros, with k3.
    const uint8_t *kx = k2;
    if (rest < 16) {
      last[rest] = 0x80;
      kx = k3;
    }
    for (int i = 0; i < 16; ++i)
      blk[i] = e[i] ^ last[i] ^ kx[i];
    ok = ecb(k1, blk, e);
  }
  EVP_CIPHER_CTX_free(ctx);
  if (!ok)
    return ERR_BAD_ARGUMENT;
  // The MAC is the first 96 bits of the final block; out is left untouched when a step fails.
  std::memcpy(out, e, 12);
  return 0;
}

// Despite their use beside truncated ICVs, these three return the full digest of 32, 48 or 64
// bytes, and the caller cuts it to the length it needs.
int32_t HMAC_SHA256_quick(const uint8_t *k, uint32_t kl, const uint8_t *d, uint32_t l, uint8_t *o) {
  return hmacWith(EVP_sha256(), k, kl, d, l, o);
}
int32_t HMAC_SHA384_quick(const uint8_t *k, uint32_t kl, const uint8_t *d, uint32_t l, uint8_t *o) {
  return hmacWith(EVP_sha384(), k, kl, d, l, o);
}
int32_t HMAC_SHA512_quick(const uint8_t *k, uint32_t kl, const uint8_t *d, uint32_t l, uint8_t *o) {
  return hmacWith(EVP_sha512(), k, kl, d, l, o);
}

// Only writes to the trace and does not affect the negotiation. Hash and cipher are IKEv1 numbers:
// triple DES is 5 here but 3 in IKEv2, so IKEv2 values must not be passed in.
void IKE_warnWeakAlgorithms(uint16_t group, uint16_t v1Hash, uint16_t v1Encr) {
  if (group == 1 || group == 2)
    IKE_trace("warning: weak Diffie-Hellman group %u negotiated", group);
  if (v1Hash == 1)
    IKE_trace("warning: weak hash MD5 negotiated");
  if (v1Encr == 5)
    IKE_trace("warning: weak cipher triple-DES negotiated");
}
