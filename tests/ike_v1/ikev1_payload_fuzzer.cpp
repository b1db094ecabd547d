// Feeds gateway-controlled payload chains to the IKEv1 parsers: informational messages
// (notify, delete), the phase-1 SA answer with vendor IDs, the peer's ID, a Quick Mode offer as
// responder and XAuth attribute lists. The first byte picks the parser, the second is the type
// of the first payload, the rest is the payload chain.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ike/core/ike.h"
#include "ike/v1/ikev1.h"
#include "ike/v1/ikev1_int.h"
#include "ike/engine_hooks.h"

namespace {

int32_t send(const vsk_ipaddr *, uint16_t, const uint8_t *, uint32_t, uint32_t, uint8_t) { return 0; }
int32_t host(vsk_ipaddr *out, uint32_t) {
  std::memset(out, 0, sizeof *out);
  out->family = VSK_AF_INET;
  out->addr.v4 = 0xC0000202;
  return 0;
}

ikeSa *setup() {
  static ikeSa *sa = nullptr;
  static bool started = false;
  if (sa && (sa->flags & IKE_SA_FLAG_USED) && !(sa->flags & IKE_SA_FLAG_DELETED))
    return sa;
  if (!started) {
    started = true;
    ike_test::installPlainEngineHooks();
    IKE_init();
    IKEv1_init();
    ikeSettings *s = IKE_ikeSettings();
    s->funcPtrIkeXchgSend = send;
    s->funcPtrIkeGetHostAddr = host;
    s->xauthRole = 1;
  }
  vsk_ipaddr gw{};
  gw.family = VSK_AF_INET;
  gw.addr.v4 = 0xC0000201;
  sa = IKE_newSa(&gw, 4500, nullptr, 1, 0);
  return sa;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 8192)
    return 0;
  ikeSa *sa = setup();
  if (!sa)
    return 0;
  uint8_t which = data[0] % 6;
  std::vector<uint8_t> msg(28 + size - 2);
  std::memcpy(msg.data(), sa->icky, 8);
  msg[17] = 0x10;
  msg[18] = which == 0 ? 5 : 2;
  msg[19] = (data[0] & 0x80) ? 1 : 0;  // claims encryption: reaches the protected notifies
  msg[20] = 1;
  if (size > 2)
    std::memcpy(msg.data() + 28, data + 2, size - 2);
  ikeMsgContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.header = msg.data();
  ctx.cursor = msg.data() + 28;
  ctx.remaining = static_cast<uint32_t>(size - 2);
  ctx.nextPayload = data[1];
  ctx.sa = sa;
  ctx.buf = msg.data();
  ctx.msgLen = static_cast<uint32_t>(msg.size());
  sa->state = IKE_STATE_MAIN_I2;
  sa->flags = (sa->flags & IKE_SA_FLAG_USED) | IKE_SA_FLAG_INITIATOR;
  sa->dpdSeq = 1;
  switch (which) {
  case 0:
    ikev1::info_in(&ctx);
    break;
  case 1:
    ikev1::mainI2_in(&ctx);
    break;
  case 2:
    if (ctx.nextPayload == ikev1::NP_ID)
      ikev1::InId(&ctx);
    break;
  case 3:
    while (ctx.nextPayload == ikev1::NP_VID && ikev1::InVid(&ctx) >= 0) {
    }
    break;
  case 4: {
    ikeXauthRequest *r = nullptr;
    if (IKE_xauthNewUserRequestData(data + 2, static_cast<uint16_t>(size - 2), 1, sa, &r) >= 0) {
      uint8_t *out = nullptr;
      uint16_t len = 0;
      IKE_xauthNewReplyData(r, "user", "password", nullptr, nullptr, nullptr, &out, &len);
      std::free(out);
      IKE_xauthUserCallback(r, nullptr, nullptr, nullptr, nullptr, nullptr);  // frees r
    }
    break;
  }
  case 5: {
    ikeXchg x;
    std::memset(&x, 0, sizeof x);
    x.flags = IKE_XCHG_USED;
    x.state = IKE_STATE_QUICK_R1;
    x.child.flags = IPSEC_SA_USED;
    ctx.xchg = &x;
    if (ctx.nextPayload == ikev1::NP_SA)
      ikev1::InSa(&ctx);
    break;
  }
  }
  // Whatever the parsers kept of the peer goes with the SA; start clean next time.
  std::free(sa->peerIdPayload);
  sa->peerIdPayload = nullptr;
  std::memset(sa->rcky, 0, 8);
  sa->natVariant = 0;
  return 0;
}
