// Feeds arbitrary EAP payload bodies, as a gateway's IKE_AUTH responses carry them, to the
// IKE side's EAP input with one of the three methods (first input byte) and credentials set.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ike2/eap/ike2_eap.h"

namespace {

void getId(const char **id, uint32_t *len) {
  *id = "alice";
  *len = 5;
}
void getCred(const char **user, uint8_t *userLen, char **pw, uint8_t *pwLen) {
  *user = "alice";
  *userLen = 5;
  *pw = strdup("password");
  *pwLen = 8;
}
void gtcResponse(ikeEapRecord *, const uint8_t *, uint32_t, char **resp, uint32_t *len) {
  *resp = strdup("123456");
  *len = 6;
}
void tlsText(char *buf, uint32_t *len) {
  std::memcpy(buf, "alice", 6);
  *len = 5;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static const uint32_t methods[] = {26, 13, 6};
  uint32_t method = methods[data[0] % 3];
  ikeSettings st{};
  st.funcPtrEapMschapv2GetId = reinterpret_cast<ikeOpaqueFn>(getId);
  st.funcPtrEapMschapv2GetCred = reinterpret_cast<ikeOpaqueFn>(getCred);
  st.funcPtrEapSpare1 = reinterpret_cast<ikeOpaqueFn>(getId);
  st.funcPtrEapSpare2 = reinterpret_cast<ikeOpaqueFn>(gtcResponse);
  st.funcPtrEapTlsGetId = reinterpret_cast<ikeOpaqueFn>(tlsText);
  st.funcPtrEapTlsGetCn = reinterpret_cast<ikeOpaqueFn>(tlsText);
  ikeEapRecord rec;
  IKE_eapRecordInit(&rec, &st);
  ikeSa sa{};
  // Each packet after a 2-byte length, as one EAP payload body.
  size_t o = 1;
  while (o + 2 <= size) {
    size_t n = (size_t)data[o] << 8 | data[o + 1];
    o += 2;
    if (n > size - o) n = size - o;
    if (IKE_eapInput(&rec, &sa, nullptr, data + o, (uint32_t)n, true, method) < 0) break;
    o += n;
  }
  IKE_eapRelease(&rec);
  return 0;
}
