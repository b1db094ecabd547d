// Arbitrary outer packets through the inbound ESP path (GCM and CBC+HMAC SAs installed).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kit/ipsec/ipsec.h"

namespace {

// Feeds each fuzz input to IPSEC_permitEx against state that setUp builds once per process, a drop
// policy, a tunnel policy and two inbound SAs, so whatever the library remembers carries over
// between inputs.
vsk_ipaddr v4(uint32_t a) {
  vsk_ipaddr r{};
  r.family = VSK_AF_INET;
  r.addr.v4 = a;
  return r;
}

void install(uint32_t spi, uint8_t cipher, const uint8_t *ek, uint32_t ekLen, uint8_t icv, uint8_t auth,
             const uint8_t *ak, uint32_t akLen) {
  ipsecKeyReq r{};
  r.flags = IPSEC_KEY_INBOUND;
  r.ipProto = 50;
  r.mode = IPSEC_MODE_TUNNEL;
  r.spi = spi;
  r.src = v4(0xc0000202);
  r.dst = v4(0xc0000201);
  r.cipher = cipher;
  r.encKey = ek;
  r.encKeyLen = ekLen;
  r.icvLen = icv;
  r.auth = auth;
  r.authKey = ak;
  r.authKeyLen = akLen;
  IPSEC_keyAddEx(&r);
}

bool setUp() {
  IPSEC_init(nullptr);
  IPSEC_ParseScript("{ saddr 10.9.0.0/16 dir in_mirrored } drop { }", nullptr);
  // Must precede the SAs: a key whose tunnel end points match no policy is refused.
  IPSEC_ParseScript("{ laddr 0.0.0.0 raddr 0.0.0.0 } ipsec { tladdr 192.0.2.1 traddr 192.0.2.2 "
                    "encr_algs any encr_auth_algs any }",
                    nullptr);
  uint8_t gcm[20], cbc[16], sha[20];
  for (int i = 0; i < 20; ++i) gcm[i] = static_cast<uint8_t>(1 + i);
  for (int i = 0; i < 16; ++i) cbc[i] = static_cast<uint8_t>(0x21 + i);
  for (int i = 0; i < 20; ++i) sha[i] = static_cast<uint8_t>(0x41 + i);
  // The 20 bytes are a 16-byte AES key followed by the 4-byte salt.
  install(0x100, 6, gcm, 20, 16, 0, nullptr, 0);
  install(0x200, 4, cbc, 16, 0, 2, sha, 20);
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = setUp();
  (void)ready;
  if (size > 65535) return 0;
  // Decryption works in place and the input is const, hence a copy; its exact size lets
  // AddressSanitizer catch overruns.
  std::vector<uint8_t> buf(data, data + size);
  uint32_t len = static_cast<uint32_t>(size);
  const int32_t rc = IPSEC_permitEx(buf.empty() ? nullptr : buf.data(), &len, nullptr, nullptr);
  if (rc == 0 && len > size) __builtin_trap();  // the inner packet never grows
  return 0;
}
