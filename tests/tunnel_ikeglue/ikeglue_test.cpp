// The tunnel engine's IKE glue: customisation hooks, settings written before a connect, the
// status callback's reactions, the in-process key-event queue, and close versus final teardown.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/core/poll_event_loop.h"
#include "support/log/log_writer.h"
#include "support/log_fixture.h"
#include "support/log/logger.h"
#include "tunnel/assembly/provider_assembly.h"
#include "tunnel/engine/packet_tunnel_bridge.h"
#include "tunnel/errors/vpn_errors.h"
#include "tunnel/ikeglue/ike_glue.h"
#include "tunnel/netwatch/engine_timers.h"
#include "tunnel/recording_provider.h"
#include "tunnel/test_env.h"

namespace {

using test_env::RecordingProvider;

struct HostLog {
  int fallbacks = 0, configures = 0, idleOn = 0, idleOff = 0, dpdOn = 0;
  std::vector<int32_t> errors;
};
HostLog g_log;

class IkeGlue : public ::testing::Test {
protected:
  test_env::Home home;
  kova::platform::PollEventLoop loop;
  RecordingProvider provider;
  VpnConnection conn;

  void SetUp() override {
    g_log = HostLog{};
    kova::platform::setMainLoop(&loop);
    PacketTunnelBridge::setTunnelSharedInstance(&provider);
    conn = VpnConnection{};
    conn.m_local_addr.family = VSK_AF_INET;
    conn.m_local_addr.addr.v4 = 0x0A000001;
    conn.m_gateway_addr.family = VSK_AF_INET;
    conn.m_gateway_addr.addr.v4 = 0xC0000201;
    conn.m_conn_data = new ConnectionData();
    conn.m_conn_data->m_fallback_allowed = 1;
    g_vpnconnection = &conn;
    m_bReauthProgress = false;
    // The product's callbacks of the settings record; the host's services are the test's own.
    IKE_setCustomHooks(kova_provider_ike_hooks());
    IkeGlueHost host = kova_provider_ike_callbacks();
    host.startFallback = [] { g_log.fallbacks++; };
    host.configureTunnel = [](VpnConnection *) {
      g_log.configures++;
      return true;
    };
    host.enableIdleTimer = [](bool on) { on ? g_log.idleOn++ : g_log.idleOff++; };
    host.checkDpd = [](bool on) { g_log.dpdOn += on; };
    set_ike_glue_host(host);
    ASSERT_EQ(IKE_init(), 0);
    setikeoptions(&conn, 0);
  }
  void TearDown() override {
    isakmp_close(&conn);
    IKE_shutdown();
    g_vpnconnection = nullptr;
    PacketTunnelBridge::setTunnelSharedInstance(nullptr);
    kova::platform::setMainLoop(nullptr);
  }
  void drain() { loop.runFor(std::chrono::milliseconds(20)); }
  ikeSa *saWithReason(int32_t reason, IkeV1State state, bool v2 = false) {
    static ikeSa sa;
    sa = ikeSa{};
    sa.flags = IKE_SA_FLAG_USED | IKE_SA_FLAG_INITIATOR;
    sa.id = v2 ? 0x80000005 : 5;
    sa.state = state;
    sa.merror = reason;
    return &sa;
  }
};

TEST_F(IkeGlue, PhaseOneTransforms) {
  conn.m_p1_encryption = 24;
  uint16_t k = 24;
  EXPECT_EQ(IKE_CUSTOM_getTranform(1, 1, 1, 7, &k), 7);
  k = 16;
  EXPECT_EQ(IKE_CUSTOM_getTranform(1, 1, 1, 7, &k), 0);
  conn.m_p1_encryption = 0;
  EXPECT_EQ(IKE_CUSTOM_getTranform(1, 1, 1, 7, &k), 7);
  EXPECT_EQ(IKE_CUSTOM_getTranform(1, 1, 2, 0, &k), 2);
  // IKEv2 PRF: MD5 only outside FIPS mode, SHA-2 only with Suite B.
  EXPECT_EQ(IKE_CUSTOM_getTranform(2, 1, 2, 1, &k), 1);
  conn.m_fips = 1;
  EXPECT_EQ(IKE_CUSTOM_getTranform(2, 1, 2, 1, &k), 0);
  conn.m_suiteb = 1;
  EXPECT_EQ(IKE_CUSTOM_getTranform(2, 1, 2, 2, &k), 0);
  EXPECT_EQ(IKE_CUSTOM_getTranform(2, 1, 2, 5, &k), 5);
}

TEST_F(IkeGlue, ChildTransformWalk) {
  conn.m_transforms = 0x0012;
  uint16_t k = 16;
  EXPECT_EQ(IKE_CUSTOM_getTranform(1, 2, 1, 0, &k), 6) << "AES-GCM row ends the walk";
  k = 24;
  EXPECT_EQ(IKE_CUSTOM_getTranform(1, 2, 1, 0, &k), 4);
  conn.m_transforms = 0x0002 | 0x1000;
  EXPECT_EQ(IKE_CUSTOM_getTranform(2, 2, 3, 0, &k), 4) << "integrity of the last matching row";
}

TEST_F(IkeGlue, GroupsAndVendorIds) {
  uint16_t g[4];
  int32_t n = 4;
  conn.m_suiteb = 1;
  ASSERT_EQ(IKE_CUSTOM_getDHGroupP1(g, &n), 0);
  EXPECT_EQ(g[0], 19);
  conn.m_suiteb = 0;
  n = 4;
  IKE_CUSTOM_getDHGroupP1(g, &n);
  EXPECT_EQ(g[0], 2);

  uint8_t buf[64];
  uint16_t len = 99;
  EXPECT_EQ(IKE_CUSTOM_getVid(buf, sizeof buf, &len, 4), ERR_EOF);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(IKE_CUSTOM_getVid(buf, sizeof buf, &len, 1), 0);
  EXPECT_EQ(len, 16);
  EXPECT_EQ(IKE_CUSTOM_getVid(buf, 10, &len, 0), ERR_BUFFER_OVERFLOW) << "room is respected";
  EXPECT_EQ(len, 0);

  conn.m_auth_profile.reset();
  setAuthProfile(&conn);
  EXPECT_EQ(g_auth_profile_str, "Kova Auth Profile : default");
  EXPECT_EQ(IKE_CUSTOM_getVid(buf, sizeof buf, &len, 3), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), len), "Kova Auth Profile : default");
  conn.m_auth_profile = "Engineering";
  setAuthProfile(&conn);
  EXPECT_EQ(g_auth_profile_len, std::string("Kova Auth Profile : Engineering").size());
}

TEST_F(IkeGlue, SettingsForCertificateAuthentication) {
  conn.m_auth_type = 2;
  uint32_t inter[2] = {900, 900};
  setikeoptions(&conn, get_certificate_data_size(inter, 2, 1200));
  EXPECT_EQ(IKE_ikeSettings()->maxMessageSize, 4468u);
  conn.m_auth_type = 13;
  setikeoptions(&conn, 0);
  EXPECT_EQ(IKE_ikeSettings()->maxMessageSize, 1468u);
  EXPECT_EQ(IKE_ikeSettings()->funcPtrIkeStatus, ikestat_cbh);
  EXPECT_EQ(IKE_ikeSettings()->exchangeTimeout, 20u);
  EXPECT_EQ(IKE_ikeSettings()->dpdIdleTime, 60u);
}

TEST_F(IkeGlue, VersionTestAndSignatureConversion) {
  std::vector<uint8_t> d(22, 0);
  d[17] = 0x20;
  EXPECT_TRUE(IKE_useIKEv2(18, 0, d.data()));
  EXPECT_FALSE(IKE_useIKEv2(17, 0, d.data()));
  d[21] = 0x20;
  EXPECT_FALSE(IKE_useIKEv2(21, 1, d.data()));
  EXPECT_TRUE(IKE_useIKEv2(22, 1, d.data()));

  // r with 31 significant bytes, s with a leading zero (sign) byte.
  std::vector<uint8_t> der = {0x30, 0x00, 0x02, 31};
  for (int i = 0; i < 31; ++i)
    der.push_back(static_cast<uint8_t>(i + 1));
  der.push_back(0x02);
  der.push_back(33);
  der.push_back(0x00);
  for (int i = 0; i < 32; ++i)
    der.push_back(static_cast<uint8_t>(0x80 + i));
  der[1] = static_cast<uint8_t>(der.size() - 2);
  uint8_t out[64];
  uint32_t outLen = 0;
  ASSERT_TRUE(getDERToNormalFormat(der.data(), static_cast<uint32_t>(der.size()), 32, out, 64, &outLen));
  EXPECT_EQ(outLen, 64u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 1);
  EXPECT_EQ(out[32], 0x80);
  EXPECT_FALSE(getDERToNormalFormat(der.data(), static_cast<uint32_t>(der.size()), 32, out, 63, &outLen))
      << "no room for r and s";
  EXPECT_FALSE(getDERToNormalFormat(der.data(), static_cast<uint32_t>(der.size()), 16, out, 64, &outLen))
      << "integer longer than the coordinate";
  der[1] = 0x7F;
  EXPECT_FALSE(getDERToNormalFormat(der.data(), static_cast<uint32_t>(der.size()), 32, out, 64, &outLen));
}

TEST_F(IkeGlue, SignatureThatDoesNotFitIsAFailure) {
  ike_glue_host().getsign = [](const uint8_t *, uint16_t, uint8_t **sig) -> int32_t {
    *sig = static_cast<uint8_t *>(std::malloc(256));
    std::memset(*sig, 0xAB, 256);
    return 256;
  };
  conn.m_conn_data->m_sign_len = 256;
  uint8_t small[128];
  uint32_t n = 0;
  EXPECT_LT(IKE_CUSTOM_getSignature(small, 32, small, sizeof small, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_LT(ssl_cert_verify(0, small, 32, small, sizeof small), 0);
  std::vector<uint8_t> big(256);
  EXPECT_EQ(IKE_CUSTOM_getSignature(small, 32, big.data(), 256, &n), 0);
  EXPECT_EQ(n, 256u);
  EXPECT_EQ(ssl_cert_verify(0, small, 32, big.data(), 256), 256);
  ike_glue_host().getsign = nullptr;
}

TEST_F(IkeGlue, UdpTimeoutWithFallbackAllowedStartsTheFallbackAndPublishesNothing) {
  ikestat_cbh(3, 0, 5, saWithReason(ERR_IKE_TIMEOUT, IKE_STATE_MAIN_I2), nullptr);
  EXPECT_EQ(g_log.fallbacks, 0) << "runs on a later loop turn";
  drain();
  EXPECT_EQ(g_log.fallbacks, 1);
  EXPECT_TRUE(provider.statuses.empty());
}

TEST_F(IkeGlue, TimeoutOverTcpOrAfterTheGatewayAnsweredEndsTheConnection) {
  conn.m_transport = kTransportTcp443;
  ikestat_cbh(3, 0, 5, saWithReason(ERR_IKE_TIMEOUT, IKE_STATE_MAIN_I2), nullptr);
  conn.m_transport = kTransportUdp;
  conn.m_conn_data->m_fallback_allowed = 0;
  ikestat_cbh(3, 0, 5, saWithReason(ERR_IKE_TIMEOUT, IKE_STATE_MAIN_I2), nullptr);
  drain();
  EXPECT_EQ(g_log.fallbacks, 0);
  EXPECT_EQ(provider.statuses, (std::vector<long>{kErrIKETimeout, kErrIKETimeout}));
}

TEST_F(IkeGlue, IkeSaEndingsThatDoNotEndTheConnection) {
  ikestat_cbh(3, 2, 5, saWithReason(STATUS_IKE_REKEY, IKE_STATE_MAIN_I_DONE), nullptr);
  ikestat_cbh(3, 1, 5, saWithReason(0, IKE_STATE_MAIN_I_DONE), nullptr);
  ikestat_cbh(3, 9, 5, saWithReason(0, IKE_STATE_MAIN_I_DONE), nullptr);
  ikestat_cbh(3, 0, 5, nullptr, nullptr);
  EXPECT_TRUE(provider.statuses.empty());
  ikestat_cbh(3, 2, 5, saWithReason(STATUS_IKE_LIFETIME_SECS, IKE_STATE_MAIN_I_DONE), nullptr);
  EXPECT_EQ(provider.statuses.size(), 1u);
}

using kova::test::providerLog;

// A deleted IKE SA is an error line only when its deletion ends the connection: a rekey's or a
// reauthentication's predecessor going away is upkeep.
TEST_F(IkeGlue, IkeSaDeletionIsAnErrorLineOnlyWhenItEndsTheConnection) {
  set_log_level(5);
  struct Case {
    int32_t reason;
    bool v2;
    uint32_t flags;
    bool error;
  } cases[] = {
      {STATUS_IKE_REKEY, true, 0, false},
      {STATUS_IKE_REKEY, false, 0, false},
      {STATUS_IKE_LIFETIME_REAUTH, true, 0, false},
      {ERR_IKE_TIMEOUT, true, IKE_SA_FLAG_REPLACED, false},
      {0, true, 0, false},
      {ERR_IKE_TIMEOUT, true, 0, true},
      {STATUS_IKE_LIFETIME_SECS, false, 0, true},
  };
  for (const Case &c : cases) {
    const size_t before = providerLog().size();
    ikeSa *sa = saWithReason(c.reason, IKE_STATE_MAIN_I_DONE, c.v2);
    sa->flags |= c.flags;
    ikestat_cbh(3, 2, 5, sa, nullptr);
    const std::string added = providerLog().substr(before);
    EXPECT_NE(added.find("KOVA_ERROR_IKESA_FAILED type = 2"), std::string::npos) << added;
    EXPECT_EQ(added.find("[ERROR]") != std::string::npos, c.error)
        << "reason " << c.reason << " v" << (c.v2 ? 2 : 1) << ":\n" << added;
  }
}

// An established IKEv2 SA that fails (a silent gateway after a move, a refused address
// update) leaves no tunnel: its end is published. Its retirement by a successor is not.
TEST_F(IkeGlue, FailedEstablishedIkev2SaReachesTheApplication) {
  for (int32_t benign : {STATUS_IKE_REKEY, STATUS_IKE_LIFETIME_REAUTH, STATUS_IKE_INITIAL_CONTACT, 0})
    ikestat_cbh(3, 2, 5, saWithReason(benign, IKE_STATE_MAIN_I_DONE, true), nullptr);
  ikeSa *replaced = saWithReason(ERR_IKE_TIMEOUT, IKE_STATE_MAIN_I_DONE, true);
  replaced->flags |= IKE_SA_FLAG_REPLACED;
  ikestat_cbh(3, 2, 5, replaced, nullptr);
  EXPECT_TRUE(provider.statuses.empty());
  ikestat_cbh(3, 2, 5, saWithReason(ERR_IKE_TIMEOUT, IKE_STATE_MAIN_I_DONE, true), nullptr);
  EXPECT_EQ(provider.statuses, (std::vector<long>{kErrIKETimeout}));
  // IKEv1 deletes an established SA for a time-out only when its connect's configuration
  // request went unanswered: that end is published too.
  ikestat_cbh(3, 2, 5, saWithReason(ERR_IKE_TIMEOUT, IKE_STATE_MAIN_I_DONE), nullptr);
  EXPECT_EQ(provider.statuses, (std::vector<long>{kErrIKETimeout, kErrIKETimeout}));
}

// The same rule for IKEv1: an established SA deleted for a failure the engine has no other
// report of (its kilobyte lifetime used up, its slot taken for being idle) ends the tunnel and
// is published; the deletions of upkeep are not.
TEST_F(IkeGlue, FailedEstablishedIkev1SaReachesTheApplication) {
  struct Case {
    int32_t reason;
    uint32_t flags;
    long published;  // 0: nothing
  } cases[] = {
      {STATUS_IKE_REKEY, 0, 0},
      {STATUS_IKE_INITIAL_CONTACT, 0, 0},
      {STATUS_IKE_LIFETIME_REAUTH, 0, 0},
      {0, 0, 0},
      {STATUS_IKE_LIFETIME_KBYTES, IKE_SA_FLAG_REPLACED, 0},
      {STATUS_IKE_LIFETIME_KBYTES, 0, kErrIKE},
      {STATUS_IKE_IDLE_EVICT, 0, kErrIKETimeout},
      {-8972, 0, kErrIKE},
  };
  for (const Case &c : cases) {
    provider.statuses.clear();
    ikeSa *sa = saWithReason(c.reason, IKE_STATE_MAIN_I_DONE);
    sa->flags |= c.flags;
    ikestat_cbh(3, 2, 5, sa, nullptr);
    EXPECT_EQ(provider.statuses, c.published ? std::vector<long>{c.published} : std::vector<long>{})
        << "reason " << c.reason << " flags 0x" << std::hex << c.flags;
  }
}

// A peer that stopped answering the IKE liveness checks: the engine only reports it (the IKEv1
// SA stays, probed less and less often), so the report ends the connection, in the words of an
// unanswered gateway, even while ESP still crosses.
TEST_F(IkeGlue, DeadPeerEndsTheConnectionAsAnUnansweredGateway) {
  conn.m_server = "192.0.2.1";
  conn.m_conn_data->m_controller_check = 1;
  ikestat_cbh(3, 3, 5, saWithReason(0, IKE_STATE_MAIN_I_DONE), nullptr);
  EXPECT_EQ(provider.statuses, (std::vector<long>{kErrIKETimeout}));
  EXPECT_EQ(PacketTunnelBridge::sharedInstance().takeDisconnectDetail(),
            "The gateway 192.0.2.1 did not answer IKE over UDP.");
  const std::string log = providerLog();
  EXPECT_NE(log.find("Tunnel is dead closing the connection and start a new one"), std::string::npos);
}

// An IKEv2 SA the gateway started toward us that fails before it is up (a forged or refused
// AUTH, a time-out) ends nothing: the client's own SA still carries the tunnel. The same failure
// of an SA the client started is published.
TEST_F(IkeGlue, GatewayStartedIkev2SaThatNeverCameUpEndsNothing) {
  for (int32_t reason : {ERR_IKE_BAD_HASH, ERR_IKE_TIMEOUT, -8902}) {
    ikeSa *sa = saWithReason(reason, IKE_STATE_MAIN_R2, true);
    sa->flags &= ~IKE_SA_FLAG_INITIATOR;
    ikestat_cbh(3, 0, 5, sa, nullptr);
  }
  EXPECT_TRUE(provider.statuses.empty());
  EXPECT_EQ(g_log.fallbacks, 0);
  ikestat_cbh(3, 0, 5, saWithReason(ERR_IKE_BAD_HASH, IKE_STATE_MAIN_I2, true), nullptr);
  EXPECT_EQ(provider.statuses.size(), 1u);
}

TEST_F(IkeGlue, UnmappedFailureIsPublishedAsAGenericFailure) {
  ikestat_cbh(3, 0, 5, saWithReason(-8930, IKE_STATE_MAIN_I2), nullptr);
  ikestat_cbh(3, 0, 5, saWithReason(-8911, IKE_STATE_MAIN_I2), nullptr);
  ikestat_cbh(3, 0, 5, saWithReason(STATUS_IKE_PENDING, IKE_STATE_MAIN_I2), nullptr);
  EXPECT_EQ(provider.statuses, (std::vector<long>{kErrIKE, kErrIKEBadId}));
}

TEST_F(IkeGlue, ChildSaReports) {
  ikeSa *ike = saWithReason(0, IKE_STATE_MAIN_I_DONE);
  ipsecSa child{};
  child.flags = IPSEC_SA_USED | IPSEC_SA_INITIATOR;
  child.numProtos = 1;
  child.protos[0].spiI = 0x1111;
  child.protos[0].spiR = 0x2222;
  ikestat_cbh(1, 1, 1, &child, ike);
  EXPECT_EQ(conn.m_conn_data->m_child_spi_r, 0x2222u);
  EXPECT_EQ(conn.m_conn_data->m_child_spi_i, 0x1111u);
  EXPECT_EQ(g_log.configures, 1);
  EXPECT_EQ(g_log.idleOff, 1);
  EXPECT_EQ(g_log.dpdOn, 1);
  ikestat_cbh(1, 1, 2, &child, ike);
  EXPECT_EQ(g_log.configures, 1) << "configured once";

  // Failure during reauthentication is ignored; IKEv2 time-out is left to the IKE SA.
  child.merror = ERR_IKE_TIMEOUT;
  ike->flags |= IKE_SA_FLAG_REAUTH;
  ikestat_cbh(1, 0, 1, &child, ike);
  ike->flags &= ~IKE_SA_FLAG_REAUTH;
  ikeSa *v2 = saWithReason(0, IKE_STATE_MAIN_I_DONE, true);
  ikestat_cbh(1, 0, 1, &child, v2);
  EXPECT_TRUE(provider.statuses.empty());
  ikeSa *v1 = saWithReason(0, IKE_STATE_MAIN_I_DONE);
  ikestat_cbh(1, 0, 1, &child, v1);
  EXPECT_EQ(provider.statuses, (std::vector<long>{kErrIKETimeout}));
}

// The gateway moves its IKEv2 SA to another address (its own address update): the data path
// and the tunnel settings (the host route) follow, on the loop. An address update that leaves
// the gateway where it was (our own move) changes neither.
TEST_F(IkeGlue, GatewaysMoveReachesTheDataPathAndTheRoute) {
  static std::vector<uint32_t> moves;
  moves.clear();
  IkeGlueHost host = ike_glue_host();
  host.gatewayMoved = [](VpnConnection *c, const vsk_ipaddr *to) {
    moves.push_back(to->addr.v4);
    c->m_gateway_addr = *to;
  };
  set_ike_glue_host(host);
  ikeSa *ike = saWithReason(0, IKE_STATE_MAIN_I_DONE, true);
  ike->peerAddr = conn.m_gateway_addr;
  ipsecSa child{};
  ikestat_cbh(2, 1, 0, &child, ike);  // the first report configures the tunnel
  drain();
  EXPECT_EQ(g_log.configures, 1);
  ikestat_cbh(2, 1, 0, &child, ike);  // our own move: the gateway stays
  drain();
  EXPECT_TRUE(moves.empty());
  EXPECT_EQ(g_log.configures, 1);
  ike->peerAddr.addr.v4 = 0xC0000205;
  ikestat_cbh(2, 1, 0, &child, ike);
  EXPECT_TRUE(moves.empty()) << "followed under the engine's lock, not on the loop";
  drain();
  EXPECT_EQ(moves, (std::vector<uint32_t>{0xC0000205}));
  EXPECT_EQ(g_log.configures, 2);
  EXPECT_EQ(conn.m_gateway_addr.addr.v4, 0xC0000205u);
  EXPECT_TRUE(provider.statuses.empty());
}

TEST_F(IkeGlue, KeyEventsTravelThroughTheLoopNotASocket) {
  ikeSa *sa = nullptr;
  vsk_ipaddr peer = conn.m_gateway_addr;
  sa = IKE_newSa(&peer, 500, nullptr, 0, 0);
  ASSERT_NE(sa, nullptr);
  sa->state = IKE_STATE_MAIN_I_DONE;
  sa->flags |= IKE_SA_FLAG_CONFIRMED;
  sa->dpdQueryMs = 77;
  ASSERT_EQ(IKE_keyInform(&conn.m_local_addr, &conn.m_gateway_addr, 0, 0, 50, sa->id,
                          static_cast<uint32_t>(sa->slot), IKE_EVT_CONNECTED),
            0);
  EXPECT_EQ(ike_pending_events(), 1u);
  EXPECT_EQ(sa->dpdQueryMs, 77u);
  drain();
  EXPECT_EQ(ike_pending_events(), 0u);
  EXPECT_EQ(sa->dpdQueryMs, 0u);
}

TEST_F(IkeGlue, CloseTearsDownWithoutPublishingFinalTeardownPublishes) {
  conn.m_conn_data->m_child_spi_r = 1;
  conn.m_conn_data->m_child_spi_i = 2;
  isakmp_close(&conn);
  EXPECT_EQ(conn.m_conn_data, nullptr);
  EXPECT_TRUE(provider.statuses.empty()) << "an address-change reconnect keeps the provider";

  conn.m_conn_data = new ConnectionData();
  isakmp_exithdlr(&conn);
  EXPECT_TRUE(provider.statuses.empty()) << "never up: nothing to announce";

  conn.m_conn_data = new ConnectionData();
  conn.m_conn_data->m_child_spi_r = 1;
  conn.m_conn_data->m_child_spi_i = 2;
  isakmp_exithdlr(&conn);
  EXPECT_EQ(provider.statuses, (std::vector<long>{0}));
}

TEST_F(IkeGlue, ConnectWithoutKeyFailsAsNegotiationError) {
  conn.m_auth_type = 1;
  conn.m_psk.reset();
  isakmp_connect(&conn);
  EXPECT_EQ(provider.statuses, (std::vector<long>{kErrNegotiationError}));
  provider.statuses.clear();
  conn.m_auth_type = 2;
  conn.m_cert_ref = std::vector<uint8_t>{1, 2, 3};
  isakmp_connect(&conn);
  EXPECT_EQ(provider.statuses, (std::vector<long>{kErrNegotiationError}));
}

TEST_F(IkeGlue, UnknownDhGroupIsRefusedAsBadConfiguration) {
  conn.m_auth_type = 1;
  conn.m_psk = "0a1";
  for (int32_t group : {3, 99, 70000, -2}) {
    provider.statuses.clear();
    conn.m_p1_dh_group = group;
    isakmp_connect(&conn);
    EXPECT_EQ(provider.statuses, (std::vector<long>{kErrInvalidConfiguration})) << group;
    EXPECT_EQ(g_log.idleOn, 0) << "no negotiation started for group " << group;
  }
}

TEST_F(IkeGlue, ConnectWithKeyStartsNegotiation) {
  conn.m_auth_type = 1;
  conn.m_psk = "0a1";
  conn.m_hex_psk = 1;
  isakmp_connect(&conn);
  EXPECT_TRUE(provider.statuses.empty());
  const uint8_t *key = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(IKE_getPsk(&key, &len), 0);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(g_log.idleOn, 1);
  int live = 0;
  for (auto &sa : m_ikeSa)
    live += (sa.flags & IKE_SA_FLAG_USED) && !(sa.flags & IKE_SA_FLAG_DELETED);
  EXPECT_EQ(live, 1);
}

} // namespace

namespace {

TEST_F(IkeGlue, ReauthRunsOnALaterLoopTurnAndReportsSuccessOnce) {
  // Every setikeoptions forgets the last answer and sets the certificate checks up again.
  static int forgets = 0, configures = 0;
  ike_glue_host().forgetCredentials = [] { ++forgets; };
  ike_glue_host().configureCertificates = [](VpnConnection *) { ++configures; };
  setikeoptions(&conn, 0);
  EXPECT_EQ(forgets, 1);
  EXPECT_EQ(configures, 1);

  ikestat_cbh(3, 5, 5, saWithReason(0, IKE_STATE_MAIN_I_DONE), nullptr);
  EXPECT_FALSE(m_bReauthProgress) << "not inside the callback";
  drain();
  EXPECT_TRUE(m_bReauthProgress);
  ipsecSa child{};
  child.flags = IPSEC_SA_USED;
  ikestat_cbh(1, 1, 1, &child, saWithReason(0, IKE_STATE_MAIN_I_DONE));
  EXPECT_FALSE(m_bReauthProgress);
}

} // namespace

namespace {

// The product's wiring: once the gateway has answered over UDP, a later IKE time-out ends the
// connection instead of moving a working tunnel to TCP 443.
TEST_F(IkeGlue, GatewayAnswerDisarmsTheFallbackThroughTheProductWiring) {
  ASSERT_EQ(kova_provider_assemble(), 0);
  IkeGlueHost &h = ike_glue_host();
  h.startFallback = [] { g_log.fallbacks++; };
  setikeoptions(&conn, 0);
  ASSERT_NE(IKE_ikeSettings()->funcPtrCancelFallback, nullptr);
  IKE_ikeSettings()->funcPtrCancelFallback();
  EXPECT_EQ(conn.m_conn_data->m_fallback_allowed, 0);
  ikestat_cbh(3, 0, 5, saWithReason(ERR_IKE_TIMEOUT, IKE_STATE_MAIN_I2), nullptr);
  drain();
  EXPECT_EQ(g_log.fallbacks, 0);
  EXPECT_EQ(provider.statuses, (std::vector<long>{kErrIKETimeout}));
}

} // namespace

namespace {

// The watches started once the tunnel settings are applied end with the connection, on the
// loop: one left running posts into a loop that is gone when the process ends.
TEST_F(IkeGlue, CloseStopsTheAddressAndReachabilityWatches) {
  ASSERT_EQ(kova_provider_assemble(), 0);
  isakmp_envhdlr(&conn);
  EXPECT_TRUE(netwatch_watching());
  isakmp_close(&conn);
  EXPECT_FALSE(netwatch_watching());
  drain();  // the retired watches are let go on a later turn
}

} // namespace

namespace {

// A self-signed certificate valid from `from` to `until` (seconds from now), as DER.
std::vector<uint8_t> certificateValid(long from, long until) {
  EVP_PKEY *key = EVP_EC_gen("P-256");
  X509 *x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), from);
  X509_gmtime_adj(X509_getm_notAfter(x), until);
  X509_NAME *name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("client.lab.test"), -1,
                             -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  unsigned char *der = nullptr;
  int n = i2d_X509(x, &der);
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

int g_endpoints = 0;

TEST_F(IkeGlue, EapTlsIdentityOutsideItsValidityIsRefusedBeforeAnythingIsSent) {
  // EAP-TLS presents the profile's identity inside IKE_AUTH: an identity the gateway would
  // refuse for its dates ends the connect with the client certificate's code and its date,
  // before the IKE endpoint is even opened. A valid one goes on to the negotiation.
  IKE_setCustomHooks(kova_provider_ike_hooks());
  IkeGlueHost host = kova_provider_ike_callbacks();
  host.createIkeEp = [](VpnConnection *, ConnectionData *d) {
    ++g_endpoints;
    d->m_ike_fd = -1;
    return true;
  };
  host.configureTunnel = [](VpnConnection *) { return true; };
  set_ike_glue_host(host);
  struct Case {
    const char *what;
    long from, until;
    bool refused;
    const char *words;
  } cases[] = {
      {"expired yesterday", -3 * 86400, -86400, true, "The client certificate expired on "},
      {"valid from tomorrow", 86400, 3 * 86400, true, "The client certificate is valid only from "},
      {"valid now", -86400, 86400, false, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    provider.statuses.clear();
    g_endpoints = 0;
    (void)PacketTunnelBridge::sharedInstance().takeDisconnectDetail();
    conn.m_ike_version = 2;
    conn.m_auth_type = 13;
    conn.m_cert_ref = certificateValid(c.from, c.until);
    isakmp_connect(&conn);
    const std::string detail = PacketTunnelBridge::sharedInstance().takeDisconnectDetail();
    if (c.refused) {
      EXPECT_EQ(provider.statuses, (std::vector<long>{kErrCERT}));
      EXPECT_EQ(g_endpoints, 0) << "the IKE endpoint was opened";
      EXPECT_EQ(detail.rfind(c.words, 0), 0u) << detail;
      EXPECT_NE(detail.find(" UTC; it was not sent."), std::string::npos) << detail;
    } else {
      EXPECT_TRUE(provider.statuses.empty());
      EXPECT_EQ(g_endpoints, 1);
      EXPECT_TRUE(detail.empty()) << detail;
    }
    isakmp_close(&conn);
  }
}

}  // namespace
