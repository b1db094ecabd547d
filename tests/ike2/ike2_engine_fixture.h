// Starting and stopping the engine as an IKEv2 client for the in-process exchange tests: the
// test's clock and host hooks, and the preshared key. The hooks are the test's own; the engine
// keeps them until stopClient.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "ike/core/ike.h"
#include "ike/engine_hooks.h"

namespace ike2_test {

// The host address hook of a client on `Addr` (host order IPv4).
template <uint32_t Addr>
int32_t hostAt(vsk_ipaddr *out, uint32_t) {
  *out = vsk_ipaddr{};
  out->family = VSK_AF_INET;
  out->addr.v4 = Addr;
  return 0;
}

// What the status hook saw: every (category, type), and the IKE SA's reason with each IKE SA
// report.
struct StatusLog {
  std::vector<std::pair<int32_t, int32_t>> status;
  std::vector<int32_t> ikeReasons;
  void add(int32_t cat, int32_t type, void *rec) {
    status.push_back({cat, type});
    if (cat == IKE_STATUS_CAT_IKESA && rec)
      ikeReasons.push_back(static_cast<ikeSa *>(rec)->merror);
  }
  int count(int32_t cat, int32_t type) const {
    int n = 0;
    for (const auto &s : status)
      n += s.first == cat && s.second == type;
    return n;
  }
};

struct ClientHooks {
  ikeClockFn clock;
  funcPtrIkeXchgSend_t send;
  funcPtrIkeGetHostAddr_t hostAddr;
  funcPtrIkeStatus_t status;
  ikeKeyAddFn keyAdd;
};

// Fatal failures end the caller's SetUp only when wrapped in ASSERT_NO_FATAL_FAILURE.
// `settings` sees the settings record before the key is taken.
inline void startClient(const ClientHooks &h, const char *psk,
                        const std::function<void(ikeSettings &)> &settings = {},
                        const IkeCustomHooks &custom = ike_test::plainEngineHooks()) {
  IKE_setClock(h.clock);
  IKE_setCustomHooks(custom);
  ASSERT_EQ(IKE_init(), 0);
  ikeSettings *s = IKE_ikeSettings();
  s->ikeVersion = 2;
  s->funcPtrIkeXchgSend = h.send;
  s->funcPtrIkeGetHostAddr = h.hostAddr;
  s->funcPtrIkeStatus = h.status;
  if (settings)
    settings(*s);
  IKE_setKeyAdd(h.keyAdd);
  ASSERT_EQ(IKE_initServer(nullptr, psk, static_cast<int32_t>(std::strlen(psk)), 0), 0);
}

inline void stopClient() {
  IKE_shutdown();
  IKE_setKeyAdd(nullptr);
  IKE_setClock(nullptr);
}

}  // namespace ike2_test
