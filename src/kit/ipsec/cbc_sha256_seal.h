// AES-CBC encryption and HMAC-SHA-256 over the result in one pass, for the ESP sealing of
// AES-CBC with HMAC-SHA-256 (RFC 4868) on x86 CPUs with AES-NI and the SHA extensions; and the
// opening the same way, the HMAC checked and the ciphertext decrypted in one pass.
//
// CBC encryption is a chain: each block waits for the one before, so a core's AES units sit
// mostly idle; the hash of the ciphertext is a chain of its own. Run one after the other (as two
// library calls do) a packet pays for both chains; interleaved, the core works on both at once
// and a packet costs about as much as its encryption alone. The hash trails the cipher by a
// block, so it only reads ciphertext already written.
//
// Thread-safe once built: sealing reads the key schedule and the HMAC's starting states only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kova::kit::ipsec {

class CbcSha256Sealer {
public:
  // Null when the CPU lacks the instructions or the routine disagrees with the library on a
  // first known answer, or for an AES key other than 128 or 256 bits (the caller then uses the
  // library's routines).
  static std::unique_ptr<CbcSha256Sealer> create(const uint8_t *encKey, uint32_t encKeyLen, const uint8_t *authKey,
                                                 uint32_t authKeyLen);
  ~CbcSha256Sealer();
  CbcSha256Sealer(const CbcSha256Sealer &) = delete;
  CbcSha256Sealer &operator=(const CbcSha256Sealer &) = delete;

  // aad (aadLen bytes of header) is followed in memory by the 16-byte IV and then by data, len
  // bytes of plaintext (a multiple of 16). Encrypts data in place under the IV and writes the
  // first icvLen (at most 32) bytes of the HMAC of the whole: header, IV and ciphertext.
  void seal(const uint8_t *aad, uint32_t aadLen, uint8_t *data, uint32_t len, uint8_t *icv, uint32_t icvLen) const;

  // Laid out as seal() takes it, data holding the ciphertext: true when the first icvLen (at most
  // 32) bytes of the HMAC of header, IV and ciphertext equal icv. Decrypts data in place either
  // way (each block after it is hashed, in the same pass); on false the caller drops it.
  bool open(const uint8_t *aad, uint32_t aadLen, uint8_t *data, uint32_t len, const uint8_t *icv, uint32_t icvLen) const;

  // Packets to seal together, as seal() takes them.
  struct Job {
    const uint8_t *aad;
    uint32_t aadLen;
    uint8_t *data;
    uint32_t len;
    uint8_t *icv;
    uint32_t icvLen;
  };
  // Seals every job, as seal() would one after the other; runs of kLanes jobs of the same header
  // and data lengths go through at once, their chains side by side.
  static constexpr size_t kLanes = 4;
  void sealAll(const Job *jobs, size_t count) const;

  struct Keys;

private:
  explicit CbcSha256Sealer(std::unique_ptr<Keys> keys);
  static std::unique_ptr<CbcSha256Sealer> build(const uint8_t *encKey, uint32_t encKeyLen, const uint8_t *authKey,
                                                uint32_t authKeyLen);
  static bool selfCheck();
  std::unique_ptr<Keys> keys_;
};

} // namespace kova::kit::ipsec
