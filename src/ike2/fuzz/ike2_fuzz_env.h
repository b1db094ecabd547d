// A client IKE SA toward 192.0.2.1 whose SPIs, keys and pending exchange the fuzzers know, so
// input reaches the SA_INIT response parser or, once keyed, the protected IKE_AUTH response.
#pragma once

#include <cstdint>
#include <cstring>

#include "ike/core/ike.h"
#include "ike/core/ike2_port.h"
#include "ike2/engine/ike2_int.h"
#include "ike/engine_hooks.h"

namespace ike2_fuzz {

inline uint64_t g_now = 1000;
inline uint64_t clockFn() { return g_now; }
inline int32_t sendFn(const vsk_ipaddr *, uint16_t, const uint8_t *, uint32_t, uint32_t, uint8_t) { return 0; }
inline int32_t hostFn(vsk_ipaddr *out, uint32_t) {
  std::memset(out, 0, sizeof *out);
  out->family = VSK_AF_INET;
  out->addr.v4 = 0xC0000202;
  return 0;
}
inline void statusFn(int32_t, int32_t, uint32_t, void *, void *) {}
inline int32_t respCfg(const uint8_t *, uint16_t, uint16_t, uint32_t, ikeSa *) { return 0; }
inline int32_t keyAdd(const ikeKeyAddRequest *, uint32_t *) { return 0; }

inline vsk_ipaddr gateway() {
  vsk_ipaddr gw{};
  gw.family = VSK_AF_INET;
  gw.addr.v4 = 0xC0000201;
  return gw;
}

// Starts the engine and one SA; keyed = waiting for the IKE_AUTH response with fixed keys.
inline ikeSa *setUp(bool keyed) {
  IKE_setClock(clockFn);
  ike_test::installPlainEngineHooks();
  IKE_init();
  ikeSettings *s = IKE_ikeSettings();
  s->ikeVersion = 2;
  s->funcPtrIkeXchgSend = sendFn;
  s->funcPtrIkeGetHostAddr = hostFn;
  s->funcPtrIkeStatus = statusFn;
  s->funcPtrIkeRespCfg = reinterpret_cast<void *>(respCfg);
  IKE_setKeyAdd(keyAdd);
  static const char psk[] = "fuzz";
  IKE_initServer(nullptr, psk, 4, 0);
  vsk_ipaddr gw = gateway();
  uint32_t id = 0;
  IKE_keyConnect(&gw, 0, 500, 0, &id, 1, 0);
  ikeSa *sa = nullptr;
  IKE_getSaById(id, -1, &sa);
  if (!sa)
    return nullptr;
  // The session fuzzers rely on these fixed SPI octets: ike2_sk_fuzzer writes the same eight 0x41
  // and eight 0x42 octets into the header it builds, so a change here has to be made there too.
  std::memset(sa->icky, 0x41, 8);
  if (!keyed)
    return sa;
  std::memset(sa->rcky, 0x42, 8);
  ike2::SaState *stp = ike2::state(sa);
  if (!stp)
    return nullptr;
  ike2::SaState &st = *stp;
  st.encrId = 12;
  st.encrKeyLen = 16;
  st.prfId = 2;
  st.integId = 2;
  st.integKeyLen = 20;
  st.keys.prfLen = 20;
  st.keys.integLen = 20;
  st.keys.encLen = 16;
  // Room for seven keys, 132 octets here: three of the PRF length (60), two for integrity (40) and
  // two for encryption (32). Every octet is the same, so the value of a key does not depend on its
  // offset.
  st.keys.material.assign(3 * 20 + 2 * 20 + 2 * 16, 0x33);
  st.nr.assign(16, 0x4E);
  st.initMsg[1].assign(40, 0x11);
  // The pending request has message ID 1 and type IKE_AUTH, the same values ike2_sk_fuzzer puts
  // into its response header.
  st.ix.used = true;
  st.ix.type = ike2::XCHG_AUTH;
  st.ix.msgId = 1;
  sa->state = ike2::ST_I_AUTH;
  sa->natFlags |= IKE_NAT_PORT_4500;
  sa->peerPort = 4500;
  return sa;
}

inline void tearDown() {
  // The clock moves before the idle pass, so that pass sees a later time than the input did. It is
  // not set back: the first input starts at 1000, the second at 71001.
  g_now += 70001;
  IKE_msgIdle();
  IKE_shutdown();
  IKE_setKeyAdd(nullptr);
}

}  // namespace ike2_fuzz
