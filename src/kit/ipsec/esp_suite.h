// One AEAD-shaped interface for every ESP suite: AES-GCM natively, CBC or CTR with an HMAC wrapped
// around it. A suite is keyed once, at creation; each thread that seals or opens with it gets its
// own copy of the keyed contexts on first use (a copy, never a second key schedule from the raw
// key), so any number of threads may seal or open with one suite at the same time and a packet
// costs no algorithm fetch, no allocation and no lock. The copies are freed, and their keys
// wiped, with the suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kova::kit::ipsec {

// Kit cipher and integrity numbers (the ones the IKE engine's algorithm tables carry).
enum : uint8_t {
  kCipherNull = 0,
  kCipherTripleDes = 2,
  kCipherAesCbc = 4,
  kCipherAesCtr = 5,
  kCipherAesGcm = 6,
};
enum : uint8_t {
  kAuthNone = 0,
  kAuthHmacMd5 = 1,
  kAuthHmacSha1 = 2,
  kAuthHmacSha256 = 4,
  kAuthHmacSha384 = 5,
  kAuthHmacSha512 = 6,
};

struct EspSuiteParams {
  uint8_t cipher = kCipherNull;
  const uint8_t *encKey = nullptr;
  uint32_t encKeyLen = 0;  // salt included for GCM and CTR (last 4 bytes)
  uint8_t icvLen = 0;      // GCM: 8, 12 or 16; ignored otherwise
  uint8_t auth = kAuthNone;
  const uint8_t *authKey = nullptr;
  uint32_t authKeyLen = 0;
};

class EspSuite {
public:
  virtual ~EspSuite() = default;

  // Builds the suite for one direction; null when the combination or a key length is not supported.
  static std::unique_ptr<EspSuite> create(const EspSuiteParams &params, bool encrypt);

  virtual uint32_t ivLen() const = 0;
  virtual uint32_t padAlign() const = 0;  // payload + trailer is padded to a multiple of this
  virtual uint32_t icvLen() const = 0;

  // Fills ivLen() bytes for the packet with this sequence number. Counter modes use the sequence
  // number itself (never repeats under one key); CBC uses an unpredictable block: the sequence
  // number enciphered under a random key of the suite's own.
  virtual bool makeIv(uint64_t seq, uint8_t *iv) const = 0;

  // aad: the ESP header (SPI, sequence), immediately followed in memory by iv and data.
  // Encrypts data in place and writes icvLen() bytes of ICV. Thread-safe.
  virtual bool seal(const uint8_t *aad, uint32_t aadLen, const uint8_t *iv, uint8_t *data, uint32_t len,
                    uint8_t *icv) const = 0;
  // Verifies the ICV and decrypts data in place; false on any mismatch, and then data must not be
  // used (a one-pass routine decrypts as it verifies). Thread-safe.
  virtual bool open(const uint8_t *aad, uint32_t aadLen, const uint8_t *iv, uint8_t *data, uint32_t len,
                    const uint8_t *icv) const = 0;
};

// Sealing held back on the calling thread: between these two calls, suites that seal several
// packets faster than one at a time (AES-CBC with HMAC-SHA-256 in one pass) queue what they are
// given, and the end seals it all. A packet sealed in between is final only after the end; the
// buffers must stay in place until then. Not nested.
void beginSealBatch();
void endSealBatch();

// Wipes memory in a way the compiler does not remove.
void secureWipe(void *p, size_t n);

} // namespace kova::kit::ipsec
