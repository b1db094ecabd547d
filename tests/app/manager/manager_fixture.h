// The application manager on a virtual clock with a recording navigator and recording
// services: the fixture of the manager's tests.
#pragma once

#include <gtest/gtest.h>

#include "app/app_test_support.h"
#include "app/bus/message_types.h"
#include "app/manager/application_manager.h"
#include "app/manager/page_names.h"
#include "profile/profile_test_support.h"

namespace kova::app::test {

using kova::profile::KovaProfile;
using kova::profile::KovaProfilePtr;

class ManagerTest : public kova::profile::test::ProfileTest {
protected:
  void SetUp() override {
    ProfileTest::SetUp();
    journal.clock = &clock;
    profiles = std::make_unique<kova::profile::KovaProfileManager>(tmp.path() + "/store.plist");
  }

  // A test's own collaborators, set before the manager is made.
  virtual void configure(ApplicationManager::Collaborators &) {}

  // The collaborators every manager here has: the recording services, this test's profile
  // store and defaults, the virtual clock and the connection log.
  ApplicationManager::Collaborators recordingCollaborators() {
    ApplicationManager::Collaborators c;
    c.serviceFactories = recordingServices(journal);
    c.profiles = profiles.get();
    c.userDefaults = userDefaults;
    c.sharedDefaults = sharedDefaults;
    c.scheduler = &clock;
    c.connectionLog = &log;
    return c;
  }

  void makeManager() {
    ApplicationManager::Collaborators c = recordingCollaborators();
    c.vpnStatus = [this]() -> std::optional<kova::VpnState> { return vpnStatus; };
    c.quitApplication = [this] { journal.add("quit"); };
    c.createUINavigator = [this](ApplicationManager &m) {
      auto nav = std::make_unique<RecordingNavigator>(journal, [&m] { return m.initializationState(); });
      navigator = nav.get();
      return nav;
    };
    configure(c);
    manager = std::make_unique<ApplicationManager>(std::move(c));
  }

  KovaProfilePtr storeDefaultProfile(bool withAuthProfileName) {
    auto p = std::make_shared<KovaProfile>(
        KovaProfile::fromConfigData(readSourceFile("tests/profile/data/full_profile.xml")));
    EXPECT_TRUE(p->isInititalized());
    if (withAuthProfileName) {
      EXPECT_FALSE(p->authProfiles().isEmpty());
      if (!p->authProfiles().isEmpty()) p->setDefaultAuthProfile(p->authProfiles().first());
    } else {
      p->setDefaultAuthProfile(kova::profile::AuthProfile(QString(), QStringLiteral("none")));
    }
    profiles->setDefaultProfile(p);
    return p;
  }

  // The common head of every start: the splash at once, the connection screen at 1 s,
  // state 3 at 2 s, then the services hear of the launch at 3 s.
  QStringList head() const {
    const QString gw = QString();
    return {
        "t=0 [state 1] log Application loaded successfully",
        "t=0 [state 0] push SplashViewController -",
        "t=0 [state 0] show",
        "t=0 [state 0] updateUI",
        "t=1000 [state 2] push VPNConnectionViewController fromRight",
        "t=1000 [state 2] updateUI",
        "t=2000 [state 3] updateUI",
        "t=3000 AutoUpdateService <- ApplicationDidLaunch",
        "t=3000 VPNService <- ApplicationDidLaunch",
        "t=3000 ConnectionManager <- ApplicationDidLaunch",
    };
  }

  void runStartup() {
    makeManager();
    manager->initialize();
    EXPECT_EQ(manager->initializationState(), kInitServicesLoaded);
    clock.advance(10000);
    EXPECT_TRUE(clock.idle());
    EXPECT_EQ(manager->initializationState(), kInitFinished);
  }

  VirtualScheduler clock;
  Journal journal;
  ConnectionLogStorage log;
  std::unique_ptr<kova::profile::KovaProfileManager> profiles;
  std::unique_ptr<ApplicationManager> manager;
  RecordingNavigator *navigator = nullptr;
  std::optional<kova::VpnState> vpnStatus = kova::VpnState::Disconnected;
};

} // namespace kova::app::test
