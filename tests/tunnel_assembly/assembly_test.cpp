// The provider's assembly: the one list fills every table the engine's parts read, and a required
// slot left unset refuses the start, named in the log with the configuration error code.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <set>

#include "platform/core/poll_event_loop.h"
#include "support/log/log_writer.h"
#include "support/log_fixture.h"
#include "tunnel/assembly/provider_assembly.h"
#include "tunnel/engine/packet_tunnel_bridge.h"
#include "tunnel/errors/vpn_errors.h"
#include "tunnel/modecfg/modecfg.h"
#include "tunnel/recording_provider.h"
#include "tunnel/test_env.h"

namespace {

using test_env::RecordingProvider;
using kova::test::providerLog;

// Runs the provider's slot list through fill, check and install, then reads the global tables to
// see what arrived. Each test starts from a transport table with its operations cleared, so a
// pointer found there was put there by that test's own install. The complete list must install, a
// list short of one required slot must stop the start, and a list short of an optional one must
// not. The loop and the recording provider are fixture members lent to globals by pointer for the
// length of one test.
class ProviderAssemblyTest : public ::testing::Test {
protected:
  test_env::Home home;
  kova::platform::PollEventLoop loop;
  RecordingProvider provider;
  // Descriptor of /dev/null, handed over as the tunnel interface; -1 until SetUp opens it.
  int tunStandIn = -1;

  void SetUp() override {
    Logger::resetForTesting();
    kova::platform::setMainLoop(&loop);
    PacketTunnelBridge::setTunnelSharedInstance(&provider);
    tunStandIn = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GT(tunStandIn, 0);
    clearTransportOperations();
  }
  // Both globals are reset here because the loop and provider they point to are destroyed with the
  // fixture right after.
  void TearDown() override {
    clearTransportOperations();
    close(tunStandIn);
    PacketTunnelBridge::setTunnelSharedInstance(nullptr);
    kova::platform::setMainLoop(nullptr);
  }
  // Keeps each row's protocol and transport identifiers and nulls its ten operation pointers.
  static void clearTransportOperations() {
    for (TunnelSuite &row : g_tunnelSuite)
      row = TunnelSuite{row.m_proto, row.m_transport, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr,     nullptr,         nullptr, nullptr, nullptr};
  }
  kova::tunnel::ConfigDict startConfig() const {
    return kova::tunnel::ConfigDict{{"TUNInterfaceFD", std::to_string(tunStandIn)}};
  }
};

TEST_F(ProviderAssemblyTest, TheProductListFillsEveryTableItNames) {
  const auto required = kova_provider_required_slots();
  // A set drops duplicates, so equal sizes mean no name repeats.
  EXPECT_EQ(std::set<std::string>(required.begin(), required.end()).size(), required.size())
      << "every slot is named once";
  ProviderAssembly parts;
  kova_provider_fill(parts);
  ASSERT_EQ(kova_provider_check(parts), 0);
  ASSERT_EQ(kova_provider_install(parts), 0);

  // The engine keeps its identifier bytes; only the outbound operation differs between rows.
  EXPECT_EQ(g_tunnelSuite[0].m_transport, kTunnelKindUdp);
  EXPECT_EQ(g_tunnelSuite[1].m_transport, kTunnelKindTcp443);
  EXPECT_EQ(g_tunnelSuite[0].m_apply, &ipsec_apply);
  EXPECT_EQ(g_tunnelSuite[1].m_apply, &ipsecssl_apply);
  EXPECT_EQ(g_tunnelSuite[1].m_permit, &ipsec_permit);
  EXPECT_EQ(g_tunBatchHook, &ipsec_batch);
  EXPECT_EQ(datapath_hooks().permitV6, &ipsec_permit_v6);

  // setikeoptions writes the settings slots into the engine's record after IKE_init cleared it.
  ASSERT_EQ(IKE_init(), 0);
  VpnConnection conn;
  setikeoptions(&conn, 0);
  const ikeSettings *s = IKE_ikeSettings();
  EXPECT_EQ(s->funcPtrIkeStatus, &ikestat_cbh);
  EXPECT_EQ(s->funcPtrCancelFallback, &cancel_fallback);
  EXPECT_NE(s->funcPtrXauth, nullptr);
  EXPECT_NE(s->funcPtrCertificateOcspCheck, nullptr);
  EXPECT_NE(s->funcPtrUsePPK, nullptr);
  EXPECT_EQ(s->funcPtrEapSpare1, nullptr) << "no GTC connection type";
  IKE_shutdown();
}

TEST_F(ProviderAssemblyTest, EachRequiredSlotLeftUnsetRefusesTheStartByName) {
  const auto required = kova_provider_required_slots();
  ASSERT_FALSE(required.empty());
  for (const std::string &name : required) {
    SCOPED_TRACE(name);
    clearTransportOperations();
    provider.statuses.clear();
    ProviderAssembly parts;
    // The predicate returns true for the slot to leave out, so each pass lacks exactly one.
    kova_provider_fill(parts, [&](std::string_view slot) { return slot == name; });
    EXPECT_EQ(kova_provider_install(parts), kErrInvalidConfiguration);
    // The log may still hold earlier passes' lines, so the search includes this slot's full name.
    EXPECT_NE(providerLog().find("required slot " + name + " is not set (-14967)"), std::string::npos);

    EXPECT_FALSE(initializeNEData(startConfig()));
    // Statuses were cleared at the top of the pass, so this demands exactly one published code,
    // not merely a matching one.
    EXPECT_EQ(provider.statuses, (std::vector<long>{kErrInvalidConfiguration}));
    EXPECT_EQ(g_vpnconnection, nullptr);
  }
}

TEST_F(ProviderAssemblyTest, AnOptionalSlotLeftUnsetStillStarts) {
  ProviderAssembly parts;
  kova_provider_fill(parts, [](std::string_view slot) { return slot == "g_tunBatchHook"; });
  EXPECT_EQ(kova_provider_install(parts), 0);
  // SetUp does not clear this hook, so after an earlier test in the same process has set it,
  // install itself has to write the null.
  EXPECT_EQ(g_tunBatchHook, nullptr);
  EXPECT_EQ(g_tunnelSuite[0].m_init, &isakmp_init);
}

} // namespace
