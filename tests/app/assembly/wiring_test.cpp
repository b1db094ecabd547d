// The application state over the real VPN service and tunnel configuration manager.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstring>

#include "app/bus/message_types.h"
#include "app/state/application_state_info.h"
#include "assembly/app/vpn_service_readout.h"
#include "control/vpn/recording_delegate.h"
#include "control/vpn/vpn_service.h"
#include "profile/profile_test_support.h"

using namespace kova::app;
using kova::VpnState;

namespace {

// Adds nothing to ProfileTest; the test takes its temporary folder and its user defaults from
// there.
class WiringTest : public kova::profile::test::ProfileTest {};

TEST_F(WiringTest, StateReadsTheVpnServiceAndTheManager) {
  kova::control::test::RecordingDelegate delegate;
  kova::profile::KovaProfileManager store(tmp.path() + "/store.plist");
  kova::control::ZarvoVPNManager::Options o;
  o.providerExecutable = tmp.path() + "/no-provider";
  o.userDefaults = userDefaults.get();
  o.checkProviderPrivileges = false;
  kova::control::ZarvoVPNManager manager(o);

  ServiceRegistry registry;
  // Borrowed pointer: the factory fills it just before handing ownership over. The registry is
  // declared after the delegate, store and manager, so it is destroyed before them, and they
  // outlast the service that points to them.
  kova::control::VPNService *vpn = nullptr;
  // The result is not asserted, because a load with service factories missing returns false even
  // though the given ones are loaded; the pointer check below shows that the factory ran.
  registry.loadServicesWithDelegate(
      &delegate, {{msg::kVPNService, [&](ServiceHost *) {
                     kova::control::VPNService::Collaborators c;
                     c.manager = &manager;
                     c.store = &store;
                     c.userDefaults = userDefaults.get();
                     auto s = std::make_unique<kova::control::VPNService>(&delegate, c);
                     vpn = s.get();
                     return s;
                   }}});
  ASSERT_NE(vpn, nullptr);

  ApplicationStateInfo::Sources sources;
  sources.services = &registry;
  sources.vpnReadout = vpnServiceReadouts();
  sources.vpnStatus = vpnStatusOf(&manager);
  ApplicationStateInfo state(sources);

  EXPECT_EQ(state.vpnStatus(), kova::VpnState::Invalid);
  // Set on the manager after the state object was built, so the next two checks pass only if the
  // state asks the manager on each call and keeps no copy.
  manager.setVpnStatus(kova::VpnState::Connected);
  EXPECT_TRUE(state.isVPNConnected());
  EXPECT_EQ(state.vpnStatusString(), "VPNStatusConnected");

  kova::vendordata::QVVPNSessionInfo info{};
  std::strcpy(info.m_internal_ip, "10.30.0.7");
  vpn->setSessionInfo(info);
  // The second number is the received count, read back as 9 below.
  vpn->setSessionStats({5, 9});
  EXPECT_EQ(state.vpnAssignedIPAddress(), "10.30.0.7");
  EXPECT_EQ(state.vpnSessionStats().rcvd, 9u);
  EXPECT_EQ(state.isVPNDisconnectedByUser(), vpn->isDisconnectedByUser());
  EXPECT_EQ(state.ikeVersionString(), vpn->ikeVersionString());
  EXPECT_EQ(state.currentConnectionProfile(), nullptr);
  // Without a manager the reader can still be called and answers with no value, not with a state.
  EXPECT_EQ(vpnStatusOf(nullptr)(), std::nullopt);
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
