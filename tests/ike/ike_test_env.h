// Test fixture for the IKE core: a fake clock, a recording send hook, a status recorder and a
// host that answers with one IPv4 address.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ike/core/ike.h"

namespace ike_test {

struct Sent {
  vsk_ipaddr peer;
  uint16_t port;
  std::vector<uint8_t> data;
  uint8_t marker;
};

struct Status {
  int32_t category, type;
  uint32_t id;
  int32_t reason;
};

struct Env {
  uint64_t now = 0;
  std::vector<Sent> sent;
  std::vector<Status> status;
  std::vector<std::vector<uint8_t>> events;
  vsk_ipaddr host{};
  int hostAddrCalls = 0;
};

Env &env();

inline vsk_ipaddr v4(uint32_t a) {
  vsk_ipaddr r{};
  r.family = VSK_AF_INET;
  r.addr.v4 = a;
  return r;
}

// Installs the fake clock and the recording callbacks, starts the engine.
class IkeCoreTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
  void advance(uint64_t ms) { env().now += ms; }
  // A live IKEv1 SA toward `peer`; `established` puts it in state 5 with keys and confirmation.
  ikeSa *makeSa(uint32_t peer, bool established, bool initiator = true);
  int countStatus(int32_t cat, int32_t type) const;
};

} // namespace ike_test
