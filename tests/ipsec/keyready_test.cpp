// IPSEC_keyReady: whether local policy admits an SA a gateway offers, down to its traffic
// selectors (addresses, protocol, ports), and which policy then owns it.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "kit/ipsec/ipsec.h"
#include "test_util.h"

namespace {

using kova::test::v4;
using kova::test::v6;

vsk_ipaddr noAddress() { return vsk_ipaddr{}; }  // an identity that names no address

struct Selectors {
  vsk_ipaddr localLo, localHi, remoteLo, remoteHi;
  uint8_t proto = 0;
  uint16_t localPort = 0, remotePort = 0;
};

Selectors sel(const char *localLo, const char *localHi, const char *remoteLo, const char *remoteHi,
              uint8_t proto = 0, uint16_t localPort = 0, uint16_t remotePort = 0) {
  return Selectors{v4(localLo), v4(localHi), v4(remoteLo), v4(remoteHi), proto, localPort, remotePort};
}

// The request the IKE engine builds for one direction of an SA with the gateway at `peer`:
// inbound the gateway sends (its selectors are the source), outbound we do.
ipsecKeyReq request(const char *peer, const Selectors &s, bool inbound, uint8_t cipher = 4, uint8_t auth = 4) {
  ipsecKeyReq r{};
  r.flags = inbound ? uint32_t{IPSEC_KEY_INBOUND} : 0u;
  r.ipProto = 50;
  r.mode = IPSEC_MODE_TUNNEL;
  r.selProto = s.proto;
  const vsk_ipaddr host = v4("192.0.2.2"), gw = v4(peer);
  r.dst = inbound ? host : gw;
  r.src = inbound ? gw : host;
  r.dstSelStart = inbound ? s.localLo : s.remoteLo;
  r.dstSelEnd = inbound ? s.localHi : s.remoteHi;
  r.srcSelStart = inbound ? s.remoteLo : s.localLo;
  r.srcSelEnd = inbound ? s.remoteHi : s.localHi;
  r.dstPort = inbound ? s.localPort : s.remotePort;
  r.srcPort = inbound ? s.remotePort : s.localPort;
  r.cipher = cipher;
  r.auth = auth;
  return r;
}

class KeyReady : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(IPSEC_init(nullptr), 0);
    // The tunnel policy the engine writes once the gateway hands out an inner address.
    ASSERT_EQ(IPSEC_ParseScript("{ laddr 10.30.0.1 } ipsec { tladdr 192.0.2.2 traddr 192.0.2.1 encr_algs any "
                                "encr_auth_algs any life_secs 3600 life_kbytes 100 }",
                                &tunnelRef_),
              0);
    // A narrow policy toward a second gateway: DNS over UDP to one subnet only, AES-CBC.
    ASSERT_EQ(IPSEC_ParseScript("{ laddr 10.30.0.0/24 raddr 10.20.0.0/24 proto 17 rport 53 } ipsec { "
                                "tladdr 192.0.2.2 traddr 192.0.2.9 encr_algs aes encr_auth_algs any }",
                                &narrowRef_),
              0);
  }
  void TearDown() override { IPSEC_shutdown(); }
  uint32_t tunnelRef_ = 0, narrowRef_ = 0;
};

TEST_F(KeyReady, SelectorsMustLieWithinThePolicy) {
  struct Case {
    const char *what;
    const char *peer;
    Selectors s;
    int32_t want;
  } cases[] = {
      {"inner address to the gateway's subnet", "192.0.2.1",
       sel("10.30.0.1", "10.30.0.1", "10.20.0.0", "10.20.0.255"), IPSEC_OK},
      {"inner address to anywhere", "192.0.2.1", sel("10.30.0.1", "10.30.0.1", "0.0.0.0", "255.255.255.255"),
       IPSEC_OK},
      {"our side wider: the whole pool", "192.0.2.1", sel("10.30.0.0", "10.30.0.255", "10.20.0.0", "10.20.0.255"),
       ERR_IPSEC_NOT_IN_POLICY},
      {"our side outside: another pool address", "192.0.2.1",
       sel("10.30.0.2", "10.30.0.2", "10.20.0.0", "10.20.0.255"), ERR_IPSEC_NOT_IN_POLICY},
      {"our side a range reaching one past the address", "192.0.2.1",
       sel("10.30.0.1", "10.30.0.2", "10.20.0.0", "10.20.0.255"), ERR_IPSEC_NOT_IN_POLICY},
      {"our side given backwards", "192.0.2.1", sel("10.30.0.2", "10.30.0.1", "10.20.0.0", "10.20.0.255"),
       ERR_IPSEC_NOT_IN_POLICY},
      {"IPv6 selectors under an IPv4 policy", "192.0.2.1",
       Selectors{v6("2001:db8::1"), v6("2001:db8::1"), v6("::"), v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")},
       ERR_IPSEC_NOT_IN_POLICY},
      {"our side names no address", "192.0.2.1",
       Selectors{noAddress(), noAddress(), v4("10.20.0.0"), v4("10.20.0.255")}, ERR_IPSEC_NOT_IN_POLICY},
      {"a gateway without a policy", "192.0.2.77", sel("10.30.0.1", "10.30.0.1", "10.20.0.0", "10.20.0.255"),
       ERR_IPSEC_NOT_IN_POLICY},
      // The narrow policy: UDP, remote port 53, 10.30.0.0/24 to 10.20.0.0/24.
      {"narrower: one host each side, UDP to 53", "192.0.2.9",
       sel("10.30.0.5", "10.30.0.5", "10.20.0.53", "10.20.0.53", 17, 0, 53), IPSEC_OK},
      {"any local port is within a policy that names none", "192.0.2.9",
       sel("10.30.0.5", "10.30.0.5", "10.20.0.53", "10.20.0.53", 17, 40000, 53), IPSEC_OK},
      {"any protocol where the policy names UDP", "192.0.2.9",
       sel("10.30.0.5", "10.30.0.5", "10.20.0.53", "10.20.0.53", 0, 0, 53), ERR_IPSEC_NOT_IN_POLICY},
      {"TCP where the policy names UDP", "192.0.2.9",
       sel("10.30.0.5", "10.30.0.5", "10.20.0.53", "10.20.0.53", 6, 0, 53), ERR_IPSEC_NOT_IN_POLICY},
      {"any remote port where the policy names 53", "192.0.2.9",
       sel("10.30.0.5", "10.30.0.5", "10.20.0.53", "10.20.0.53", 17, 0, 0), ERR_IPSEC_NOT_IN_POLICY},
      {"another remote port", "192.0.2.9", sel("10.30.0.5", "10.30.0.5", "10.20.0.53", "10.20.0.53", 17, 0, 54),
       ERR_IPSEC_NOT_IN_POLICY},
      {"remote side wider than the policy's subnet", "192.0.2.9",
       sel("10.30.0.5", "10.30.0.5", "10.20.0.0", "10.20.1.255", 17, 0, 53), ERR_IPSEC_NOT_IN_POLICY},
  };
  for (const Case &c : cases) {
    // Both directions of one SA are judged alike: the selectors swap with the addresses.
    for (bool inbound : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (inbound ? ", inbound" : ", outbound"));
      ipsecKeyReq r = request(c.peer, c.s, inbound);
      EXPECT_EQ(IPSEC_keyReady(&r), c.want);
      if (c.want == IPSEC_OK) {
        EXPECT_EQ(r.spdRef, std::strcmp(c.peer, "192.0.2.1") == 0 ? tunnelRef_ : narrowRef_);
      }
    }
  }
}

TEST_F(KeyReady, AdmittedRequestTakesThePolicysReferenceAndLifetimes) {
  ipsecKeyReq r = request("192.0.2.1", sel("10.30.0.1", "10.30.0.1", "10.20.0.0", "10.20.0.255"), true);
  r.lifeSecs = 28800;
  ASSERT_EQ(IPSEC_keyReady(&r), IPSEC_OK);
  EXPECT_EQ(r.spdRef, tunnelRef_);
  EXPECT_EQ(r.lifeSecs, 3600u);
  EXPECT_EQ(r.lifeKBytes, 100u);
  // Algorithms still count: the narrow policy takes AES-CBC only.
  ipsecKeyReq gcm = request("192.0.2.9", sel("10.30.0.5", "10.30.0.5", "10.20.0.53", "10.20.0.53", 17, 0, 53),
                            true, 6, 0);
  EXPECT_EQ(IPSEC_keyReady(&gcm), ERR_IPSEC_NOT_IN_POLICY);
  // A request that names a policy is judged against that one only.
  ipsecKeyReq named = request("192.0.2.1", sel("10.30.0.1", "10.30.0.1", "10.20.0.0", "10.20.0.255"), true);
  named.spdRef = narrowRef_;
  EXPECT_EQ(IPSEC_keyReady(&named), ERR_IPSEC_NOT_IN_POLICY);
  // Transport mode and AH are never carried.
  ipsecKeyReq ah = r;
  ah.ipProto = 51;
  EXPECT_EQ(IPSEC_keyReady(&ah), ERR_IPSEC_UNSUPPORTED);
  EXPECT_EQ(IPSEC_keyReady(nullptr), ERR_IPSEC_BAD_ARG);
}

// A new inner address (a reauthentication) adds a second policy toward the same gateway: an
// offer for the new address belongs to the new policy, one for the old address to the old.
TEST_F(KeyReady, TheCoveringPolicyTowardThePeerIsTaken) {
  uint32_t newRef = 0;
  ASSERT_EQ(IPSEC_ParseScript("{ laddr 10.30.0.7 } ipsec { tladdr 192.0.2.2 traddr 192.0.2.1 encr_algs any "
                              "encr_auth_algs any }",
                              &newRef),
            0);
  ipsecKeyReq fresh = request("192.0.2.1", sel("10.30.0.7", "10.30.0.7", "10.20.0.0", "10.20.0.255"), true);
  ASSERT_EQ(IPSEC_keyReady(&fresh), IPSEC_OK);
  EXPECT_EQ(fresh.spdRef, newRef);
  ipsecKeyReq old = request("192.0.2.1", sel("10.30.0.1", "10.30.0.1", "10.20.0.0", "10.20.0.255"), true);
  ASSERT_EQ(IPSEC_keyReady(&old), IPSEC_OK);
  EXPECT_EQ(old.spdRef, tunnelRef_);
  // A policy toward any gateway (IKEv2's) admits what no policy of the peer's own covers.
  uint32_t anyRef = 0;
  ASSERT_EQ(IPSEC_ParseScript("{ laddr 0.0.0.0 raddr 0.0.0.0 } ipsec { tladdr 192.0.2.2 traddr 0.0.0.0 "
                              "encr_algs any encr_auth_algs any }",
                              &anyRef),
            0);
  ipsecKeyReq pool = request("192.0.2.1", sel("10.30.0.0", "10.30.0.255", "10.20.0.0", "10.20.0.255"), true);
  ASSERT_EQ(IPSEC_keyReady(&pool), IPSEC_OK);
  EXPECT_EQ(pool.spdRef, anyRef);
}

}  // namespace
