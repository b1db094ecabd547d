// The connection policy over the real VPN service and VPN manager: failover between gateways,
// the reconnect budget, credential and web sign-on prompts, the certificate path and the
// configuration refresh. Where a start is needed the manager has no provider to start, so each
// start fails at once on this computer (reported, no failover); drops from a gateway are
// played through the manager's status.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimeZone>

#include <atomic>
#include <thread>

#include "control/policy/policy_fixture.h"
#include "platform/core/status_mailbox.h"
#include "profile/model/string_ciphers.h"

using namespace kova::control;
using namespace kova::control::test;

namespace {

TEST_F(Policy, ThreeGatewaysFailInTurnThenTriedAll) {
  make(kPassword);
  network.detecting = true; // the failover's connect waits: only the choices are seen
  // Each gateway's tunnel drops without a reason: A -> B -> C -> tried all.
  for (int i = 0; i < 3; ++i) {
    status(kova::VpnState::Connecting);
    status(kova::VpnState::Disconnected);
  }
  EXPECT_EQ(delegate.failovers, (std::vector<QString>{"192.0.2.11", "192.0.2.21"}));
  EXPECT_EQ(service->connectionFailoverAttemptedControllers().size(), 3);
  EXPECT_EQ(service->vendorData().value("serverAddress").toString(), "192.0.2.21");
  EXPECT_EQ(service->vendorData().value("internaladdr").toString(), "10.20.0.21");
  // A new request clears the list ("MsgClearFailoverControllerList") and starts over.
  send(Message::messageWithType(msg::kMsgClearFailoverControllerList));
  EXPECT_TRUE(service->connectionFailoverAttemptedControllers().isEmpty());
}

// A start that fails on this computer is no gateway failure: one report with its cause, no
// failover and no reconnect, and the state is not left at "connecting".
TEST_F(Policy, LocalStartFailureIsReportedOnceWithoutFailover) {
  struct Case {
    const char *name;
    std::function<void()> arrange;
    const char *cause;
  } cases[] = {
      {"no provider program", [] {}, "no provider"},
      {"the configuration cannot be saved",
       [this] {
         // The configuration folder's parent is a file: the save is refused.
         QFile blocker(QString::fromStdString(home.dir) + "/blocked");
         ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
         setenv("XDG_CONFIG_HOME", (home.dir + "/blocked/config").c_str(), 1);
       },
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    setenv("XDG_CONFIG_HOME", (home.dir + "/config").c_str(), 1);
    make(kPassword, "<kova_max_reconnect_attempts>3</kova_max_reconnect_attempts>");
    c.arrange();
    delegate = RecordingDelegate();
    send(Message::messageWithType(msg::kVPNConnect));
    ASSERT_TRUE(waitFor([&] { return !delegate.failedToStart.empty(); }));
    waitFor([] { return false; }, 300); // room for a wrong failover to show itself
    EXPECT_EQ(delegate.failedToStart.size(), 1u);
    EXPECT_FALSE(delegate.failedToStartReasons[0].isEmpty());
    EXPECT_TRUE(delegate.failedToStartReasons[0].contains(c.cause)) << delegate.failedToStartReasons[0].toStdString();
    EXPECT_TRUE(delegate.failovers.empty());
    EXPECT_TRUE(delegate.reconnects.empty());
    EXPECT_TRUE(delegate.disconnectCodes.empty());
    EXPECT_TRUE(service->connectionFailoverAttemptedControllers().isEmpty());
    EXPECT_NE(manager->vpnStatus(), kova::VpnState::Connecting); // never left "connecting"
    EXPECT_EQ(service->vendorData().value("serverAddress").toString(), "192.0.2.1");
    // The next request runs the sequence again, and fails the same single way.
    send(Message::messageWithType(msg::kVPNConnect));
    ASSERT_TRUE(waitFor([&] { return delegate.failedToStart.size() == 2; }));
    EXPECT_TRUE(delegate.failovers.empty());
  }
  setenv("XDG_CONFIG_HOME", (home.dir + "/config").c_str(), 1);
}

TEST_F(Policy, FailoverChoices) {
  make(kPassword, {}, "<kova_controllers_load_balance>1</kova_controllers_load_balance>");
  network.detecting = true; // requests stop before a start: only the choice is seen
  // Load balancing, A tried: draws A, A, then C; "Finding next controller" until untried.
  std::vector<quint32> draws{0, 0, 2};
  size_t next = 0;
  uniform = [&](quint32 n) {
    EXPECT_EQ(n, 3u);
    return draws[next++];
  };
  policy->handleConnectionFailover();
  EXPECT_EQ(next, 3u);
  EXPECT_EQ(delegate.failovers, std::vector<QString>{"192.0.2.21"});
  EXPECT_EQ(profile->defaultController()->address, "192.0.2.21");

  // The manager's own stop-and-restart: absorbed once, the flag cleared.
  service->setAvoidControllerFailOverForStopAndStartTunnel(true);
  policy->handleConnectionFailover();
  EXPECT_FALSE(service->avoidControllerFailOverForStopAndStartTunnel());
  EXPECT_EQ(delegate.failovers.size(), 1u);

  // A default gateway that is not in the list counts as position 0: the second is chosen.
  make(kPassword);
  network.detecting = true;
  delegate.failovers.clear();
  profile->setDefaultController(Controller("198.51.100.9", "10.9.9.9", "Gone"));
  policy->handleConnectionFailover();
  EXPECT_EQ(delegate.failovers, std::vector<QString>{"192.0.2.11"});
  // The same default again: already tried, no failover.
  profile->setDefaultController(Controller("198.51.100.9", "10.9.9.9", "Gone"));
  policy->handleConnectionFailover();
  EXPECT_EQ(delegate.failovers.size(), 1u);
}

TEST_F(Policy, ReconnectBudget) {
  make(kPassword, "<kova_max_reconnect_attempts>3</kova_max_reconnect_attempts>");
  network.detecting = true;
  manager->setVpnStatus(kova::VpnState::Disconnected);
  for (int i = 0; i < 4; ++i)
    policy->handleVPNReconnect();
  EXPECT_EQ(delegate.reconnects, (std::vector<quint64>{1, 2, 3}));
  EXPECT_EQ(service->retryAttempt(), 3u);
  // The drop after the third attempt: the exhausted-attempts message, once per drop.
  policy->displayMaxReconnectAttemptBanner(service->retryAttempt(), profile->defaultController());
  EXPECT_EQ(delegate.exhausted, std::vector<quint64>{3});
  // A reconnect while connecting counts the attempt but starts nothing.
  service->setRetryAttempt(0);
  manager->setVpnStatus(kova::VpnState::Connecting);
  policy->handleVPNReconnect();
  EXPECT_EQ(service->retryAttempt(), 1u);
  EXPECT_EQ(delegate.reconnects.size(), 3u);

  // Without "kova_max_reconnect_attempts": no reconnect, no message.
  make(kPassword);
  network.detecting = true;
  delegate.reconnects.clear();
  delegate.exhausted.clear();
  manager->setVpnStatus(kova::VpnState::Disconnected);
  policy->handleVPNReconnect();
  policy->displayMaxReconnectAttemptBanner(0, std::nullopt);
  EXPECT_TRUE(delegate.reconnects.empty());
  EXPECT_TRUE(delegate.exhausted.empty());
}

TEST_F(Policy, CredentialPrompts) {
  make(kPassword, "<kova_max_reconnect_attempts>2</kova_max_reconnect_attempts>");
  network.detecting = true;
  // A refused XAuth, passwords not saved: the credential prompt with the user name.
  policy->handleXAuthError();
  ASSERT_EQ(delegate.prompts.size(), 1u);
  EXPECT_EQ(delegate.prompts[0].first, kPromptCredentials);
  EXPECT_EQ(delegate.prompts[0].second.value(keyInputAttributeUsername).toString(), "alice");
  EXPECT_EQ(delegate.prompts[0].second.value(keyInputAttributeXauthType).toInt(), 1);

  // The user's answer to the service's prompt: stored protected in the vendor data, never clear.
  Message answer = Message::messageWithType(msg::kXAuthProcessing);
  answer.setItem(msg::kUsernameParameter, "bob");
  ASSERT_TRUE(answer.setSecureItem(msg::kPasswordParameter, "s3cret"));
  send(answer);
  const QVariantMap &vendor = service->vendorData();
  EXPECT_EQ(vendor.value("xauthusername").toString(), "bob");
  EXPECT_NE(vendor.value("xauthpassword").toString(), "s3cret");
  EXPECT_EQ(kova::profile::AESDecryptedString(vendor.value("xauthpassword").toString()), "s3cret");

  // A provider prompt answered late: the answer goes to the provider only while the start that
  // asked is still connecting; otherwise it is kept in the vendor data and, once the tunnel has
  // stopped, a new connection starts with it. It never reaches a newer provider run.
  struct Late {
    const char *name;
    kova::VpnState status;
    quint64 runOffset; // 0: the asking run is the current one, else another
    bool stored, connects;
  } lates[] = {
      {"the asking start still connecting", kova::VpnState::Connecting, 0, false, false},
      {"the tunnel stopped before the answer", kova::VpnState::Disconnected, 0, true, true},
      {"another provider run is connecting", kova::VpnState::Connecting, 7, true, false},
  };
  network.detecting = false;
  for (const auto &c : lates) {
    SCOPED_TRACE(c.name);
    service->mutableVendorData().insert("xauthusername", "bob");
    const size_t failedBefore = delegate.failedToStart.size();
    const size_t promptsBefore = delegate.prompts.size();
    emit manager->xAuthPromptRequested("Enter PASSCODE", manager->providerRun() + c.runOffset);
    ASSERT_EQ(delegate.prompts.size(), promptsBefore + 1);
    EXPECT_EQ(delegate.prompts.back().second.value(keyInputAttributeXAuthMessage).toString(), "Enter PASSCODE");
    EXPECT_TRUE(service->isXauthCallBackFromProvider());
    manager->setVpnStatus(c.status);
    Message late = Message::messageWithType(msg::kXAuthProcessing);
    late.setItem(msg::kUsernameParameter, "carol");
    late.setSecureItem(msg::kPasswordParameter, "other");
    send(late);
    EXPECT_FALSE(service->isXauthCallBackFromProvider());
    if (c.connects) {
      // The start takes the answer along (the vendor data drops it after the start, as
      // passwords are not saved); without a provider the start then fails here.
      ASSERT_TRUE(manager->vpnVendorData());
      EXPECT_EQ(manager->vpnVendorData()->value("xauthusername").toString(), "carol");
      EXPECT_EQ(kova::profile::AESDecryptedString(manager->vpnVendorData()->value("xauthpassword").toString()), "other");
      ASSERT_TRUE(waitFor([&] { return delegate.failedToStart.size() == failedBefore + 1; }));
    } else {
      EXPECT_EQ(service->vendorData().value("xauthusername").toString(), c.stored ? "carol" : "bob");
      waitFor([] { return false; }, 100);
      EXPECT_EQ(delegate.failedToStart.size(), failedBefore);
    }
  }
  manager->setVpnStatus(kova::VpnState::Disconnected);
  network.detecting = true;

  // The budget spent: the exhausted-attempts message instead of a prompt.
  service->setRetryAttempt(2);
  const size_t prompted = delegate.prompts.size();
  policy->handleXAuthError();
  EXPECT_EQ(delegate.prompts.size(), prompted);
  EXPECT_EQ(delegate.exhausted, std::vector<quint64>{2});
  EXPECT_EQ(service->lastVPNConnectionStatus(), kova::VpnState::Disconnected);
}

TEST_F(Policy, ProfileWithoutReconnectMaximumStillPrompts) {
  // No "kova_max_reconnect_attempts": no reconnects, yet every prompt path asks the user.
  make(kPassword);
  network.detecting = true;
  policy->handleXAuthError();
  policy->displayXAuthPage();
  policy->showxAuthUIAndGetValues("Enter PASSCODE", manager->providerRun());
  ASSERT_EQ(delegate.prompts.size(), 3u);
  for (const auto &[type, input] : delegate.prompts) {
    EXPECT_EQ(type, kPromptCredentials);
    EXPECT_EQ(input.value(keyInputAttributeUsername).toString(), "alice");
  }
  EXPECT_EQ(delegate.prompts[2].second.value(keyInputAttributeXAuthMessage).toString(), "Enter PASSCODE");
  EXPECT_TRUE(delegate.exhausted.empty());

  // An answer replacing refused credentials starts a connection (a reconnect would be refused).
  service->setXauthCallBackFromProvider(false);
  service->mutableVendorData().insert("xauthpassword", *kova::profile::AESEncryptedString("old"));
  network.detecting = false;
  Message answer = Message::messageWithType(msg::kXAuthProcessing);
  answer.setItem(msg::kUsernameParameter, "alice");
  ASSERT_TRUE(answer.setSecureItem(msg::kPasswordParameter, "new"));
  send(answer);
  EXPECT_TRUE(waitFor([&] { return std::count(delegate.states.begin(), delegate.states.end(), kova::VpnState::Connecting) >= 1; }));
  EXPECT_TRUE(delegate.reconnects.empty());
}

TEST_F(Policy, WebSignOnGetsItsPage) {
  make(kWebSignOn, "<kova_max_reconnect_attempts>2</kova_max_reconnect_attempts>");
  policy->handleXAuthError();
  ASSERT_EQ(delegate.prompts.size(), 1u);
  EXPECT_EQ(delegate.prompts[0].first, kPromptWebSignOn);
  const QVariantMap &in = delegate.prompts[0].second;
  EXPECT_EQ(in.value(keyAddressName).toString(), "192.0.2.1");
  EXPECT_EQ(in.value(keySAMLAuthProfileName).toString(), "staff");
  EXPECT_EQ(in.value(keyIsCreatingConnection).toString(), "1");
}

TEST_F(Policy, CertificatePath) {
  make(kCertificate, "<kova_max_reconnect_attempts>2</kova_max_reconnect_attempts>");
  // No certificate known: the choice is offered.
  send(Message::messageWithType(msg::kVPNConnect));
  ASSERT_EQ(delegate.prompts.size(), 1u);
  EXPECT_EQ(delegate.prompts[0].first, kPromptCertificate);
  EXPECT_EQ(delegate.prompts[0].second, (QVariantMap{{keyInputAttributeXauthType, 2}}));

  // Chosen, but gone from the keychain since: -25 and the choice again.
  Message chosen = Message::messageWithType(msg::kCertificateSelected);
  chosen.setItem(msg::kCertificateSelectedItem, QVariantMap{{keyCertificateRef, QByteArray("DER-A")}});
  send(chosen);
  EXPECT_EQ(manager->certificateIdentityRef(), QByteArray("DER-A"));
  EXPECT_EQ(delegate.failedToStart, std::vector<int>{errorCode(-25)});
  EXPECT_EQ(delegate.prompts.size(), 2u);

  // Expired: -9 and the choice again.
  certificates.keychain[QByteArray("DER-A")] = true;
  send(Message::messageWithType(msg::kVPNConnect));
  EXPECT_EQ(delegate.failedToStart.back(), errorCode(-9));
  EXPECT_EQ(delegate.prompts.size(), 3u);

  // A certificate failure from the gateway forgets the certificate and offers the choice.
  manager->setVpnStatus(kova::VpnState::Disconnected);
  policy->handleCertificateError();
  EXPECT_FALSE(manager->certificateIdentityRef());
  EXPECT_EQ(delegate.prompts.size(), 4u);
  EXPECT_EQ(delegate.reconnects, std::vector<quint64>{1});

  // A usable certificate starts the tunnel.
  certificates.keychain[QByteArray("DER-B")] = false;
  chosen.setItem(msg::kCertificateSelectedItem, QVariantMap{{keyCertificateRef, QByteArray("DER-B")}});
  send(chosen);
  ASSERT_TRUE(waitFor([&] { return !delegate.states.empty() && delegate.states.front() == kova::VpnState::Connecting; }));
  EXPECT_EQ(manager->tunnelProviderManager().protocolConfiguration.identityReference, QByteArray("DER-B"));

  // A choice without a certificate: -9, then the certificate error handling.
  Message empty = Message::messageWithType(msg::kCertificateSelected);
  empty.setItem(msg::kCertificateSelectedItem, QVariantMap{});
  send(empty);
  EXPECT_EQ(delegate.failedToStart.back(), errorCode(-9));

  // An update without a certificate fails with 10003.
  send(Message::messageWithType(msg::kCertificateUpdate));
  EXPECT_EQ(delegate.operationFailed, std::vector<int>{10003});
}

// A PIV card's certificate without a saved PIN waits for the PIN page and connects once it
// answers; a blocked card asks nothing and does not connect.
TEST_F(Policy, SmartCardPinStep) {
  make(kCertificate);
  certificates.keychain[QByteArray("CARD")] = false;
  certificates.withoutSavedPin.insert(QByteArray("CARD"));
  Message chosen = Message::messageWithType(msg::kCertificateSelected);
  chosen.setItem(msg::kCertificateSelectedItem, QVariantMap{{keyCertificateRef, QByteArray("CARD")}});
  send(chosen);
  ASSERT_EQ(delegate.pinRequests.size(), 1u);
  EXPECT_EQ(delegate.pinRequests[0].first.value(keyCertificateRef).toByteArray(), QByteArray("CARD"));
  QCoreApplication::processEvents();
  EXPECT_TRUE(delegate.states.empty()) << "connected before the PIN was given";
  delegate.pinRequests[0].second();
  ASSERT_TRUE(waitFor([&] { return !delegate.states.empty() && delegate.states.front() == kova::VpnState::Connecting; }));

  certificates.blocked.insert(QByteArray("CARD"));
  status(kova::VpnState::Disconnected);
  delegate.states.clear();
  delegate.failedToStart.clear();
  send(Message::messageWithType(msg::kVPNConnect));
  EXPECT_EQ(delegate.pinRequests.size(), 1u);
  ASSERT_FALSE(delegate.failedToStart.empty());
  EXPECT_EQ(delegate.failedToStart.back(), -9);
  QCoreApplication::processEvents();
  EXPECT_TRUE(delegate.states.empty());
}

TEST_F(Policy, ConfigurationRefresh) {
  make(kPassword);
  network.detecting = true; // the failover's connect after each drop waits: nothing restarts
  const QString changedXml = threeGateways(profileXml(kPassword), {}).replace("<tos_dscp>46</tos_dscp>", "<tos_dscp>10</tos_dscp>");
  download = [&](const Controller &g, const auto &) {
    EXPECT_EQ(g.address, "192.0.2.1");
    return ConfigRefresh::DownloadResult{changedXml.toUtf8(), std::nullopt};
  };
  int finished = 0;
  QObject::connect(refresh.get(), &ConfigRefresh::refreshFinished, [&] { ++finished; });

  // After connecting: downloaded, merged, reported; the vendor data waits for the drop. The
  // refresh shows itself as running; being automatic, it logs no change entry.
  status(kova::VpnState::Connecting);
  status(kova::VpnState::Connected);
  EXPECT_EQ(delegate.refreshStarted, 1);
  ASSERT_TRUE(waitFor([&] { return finished == 1; }));
  EXPECT_EQ(delegate.refreshOk, 1);
  EXPECT_TRUE(delegate.connectionLog.empty());
  EXPECT_EQ(std::count(delegate.announced.begin(), delegate.announced.end(), "Profile refresh completed"), 0);
  EXPECT_TRUE(service->configDownloadSuccessful());
  EXPECT_EQ(profile->getAttributeForKey("tos_dscp").toString(), "10");
  EXPECT_EQ(service->vendorData().value("tos_dscp").toString(), "46");
  status(kova::VpnState::Disconnected);
  EXPECT_EQ(delegate.refreshOk, 2);
  EXPECT_EQ(service->vendorData().value("tos_dscp").toString(), "10");
  EXPECT_FALSE(service->configDownloadSuccessful());

  // A failed download: -5, the profile as it was.
  download = [](const Controller &, const auto &) {
    kova::Error e;
    e.code = -1004;
    return ConfigRefresh::DownloadResult{std::nullopt, e};
  };
  send(Message::messageWithType(msg::kConfigDidRefreshFromServer));
  send(Message::messageWithType(msg::kConfigDidRefreshFromServer)); // ignored: one runs
  ASSERT_TRUE(waitFor([&] { return finished == 2; }));
  waitFor([] { return false; }, 100);
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(delegate.refreshFailed, 1);
  EXPECT_EQ(delegate.lastRefreshError, errorCode(-5));
  EXPECT_EQ(profile->getAttributeForKey("tos_dscp").toString(), "10");

  // A garbled profile: reported, the profile unchanged.
  download = [](const Controller &, const auto &) {
    return ConfigRefresh::DownloadResult{QByteArray("<kova_profile><name>"), std::nullopt};
  };
  send(Message::messageWithType(msg::kConfigDidRefreshFromServer));
  ASSERT_TRUE(waitFor([&] { return finished == 3; }));
  EXPECT_EQ(delegate.refreshFailed, 2);
  EXPECT_EQ(profile->controllers().size(), 3);

  // The tunnel drops while the download runs: cancelled, and the cancel is neither a success
  // nor a failure, whatever the download gives back later (cancelled, or failed for want of a
  // tunnel when the cancel came before its request).
  for (int late : {-999, -1004}) {
    std::atomic<bool> release{false}, returned{false};
    download = [&](const Controller &, const auto &) {
      while (!release)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      kova::Error e;
      e.code = late;
      returned = true;
      return ConfigRefresh::DownloadResult{std::nullopt, e};
    };
    const int before = finished;
    status(kova::VpnState::Connecting);
    status(kova::VpnState::Connected); // starts the automatic refresh
    ASSERT_TRUE(refresh->isRunning());
    status(kova::VpnState::Disconnected);
    EXPECT_FALSE(refresh->isRunning());
    EXPECT_EQ(finished, before + 1);
    release = true;
    ASSERT_TRUE(waitFor([&] { return returned.load(); }));
    waitFor([] { return false; }, 100); // the late result reaches the service's thread
    EXPECT_EQ(delegate.refreshOk, 2) << late;
    EXPECT_EQ(delegate.refreshFailed, 2) << late;
    EXPECT_EQ(finished, before + 1);
    EXPECT_FALSE(service->configDownloadSuccessful());
  }
  EXPECT_EQ(cancels, 2);
}

// The dropped refresh file: missing (-35), unusable (the profile's error or -20), the same
// profile (entry 17) or a changed one (entry 19 and its announcement), merged either way.
TEST_F(Policy, RefreshFromTheDroppedFile) {
  const QString base = threeGateways(profileXml(kPassword), {});
  struct Case {
    const char *name;
    std::optional<QString> file;
    bool ok;
    std::optional<int> error;
    int entry;                // connection-log status, 0: none
    std::vector<QString> announced;
  } cases[] = {
      {"no file", std::nullopt, false, errorCode(-35), 0, {}},
      {"not a profile", QStringLiteral("<kova_profile><name>"), false, errorCode(-20), 0, {}},
      {"the same profile", base, true, std::nullopt, 17, {"Profile refresh completed"}},
      {"a changed profile", QString(base).replace("<tos_dscp>46</tos_dscp>", "<tos_dscp>10</tos_dscp>"), true,
       std::nullopt, 19, {"Profile updated", "Profile refresh completed"}},
  };
  const QString path = QString::fromStdString(home.dir) + "/RefreshProfile.xml";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    make(kPassword);
    delegate = RecordingDelegate();
    QFile::remove(path);
    if (c.file) {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(c.file->toUtf8());
    }
    send(Message::messageWithType(msg::kConfigDidRefreshWithXML));
    EXPECT_EQ(delegate.xmlOk, c.ok ? 1 : 0);
    EXPECT_EQ(delegate.xmlFailed, c.ok ? 0 : 1);
    EXPECT_EQ(delegate.lastXmlError, c.error);
    if (c.entry) {
      ASSERT_EQ(delegate.connectionLog.size(), 1u);
      EXPECT_EQ(delegate.connectionLog[0], QVError::getMessageInfoDictionaryForStatus(c.entry));
    } else {
      EXPECT_TRUE(delegate.connectionLog.empty());
    }
    EXPECT_EQ(delegate.announced, c.announced);
    EXPECT_EQ(profile->getAttributeForKey("tos_dscp").toString(), c.entry == 19 ? "10" : "46");
    EXPECT_EQ(profile->controllers().size(), 3);
  }
}

// The network-status broadcast: an untrusted network refreshes from the file and, with
// automatic login, connects, unless the user disconnected; the other types neither. A captive
// portal stops a connect under way, never an established tunnel.
TEST_F(Policy, NetworkStatusBroadcast) {
  struct Case {
    const char *name;
    int network;
    bool autoLogin, userDisconnected;
    kova::VpnState tunnel;
    bool refreshes, connects;
    bool stops = false;  // the tunnel is stopped
  } cases[] = {
      {"untrusted, automatic login", 2, true, false, kova::VpnState::Disconnected, true, true},
      {"untrusted, no automatic login", 2, false, false, kova::VpnState::Disconnected, true, false},
      {"untrusted after the user's disconnect", 2, true, true, kova::VpnState::Disconnected, false, false},
      {"trusted", 1, true, false, kova::VpnState::Disconnected, false, false},
      {"unknown while connected", 0, true, false, kova::VpnState::Connected, false, false},
      {"captive portal while connected", 3, true, false, kova::VpnState::Connected, false, false},
      {"captive portal while connecting stops the tunnel", 3, true, false, kova::VpnState::Connecting, false,
       false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    make(kPassword, c.autoLogin ? "<kova_auto_login>1</kova_auto_login>" : "");
    if (c.userDisconnected)
      send(Message::messageWithType(msg::kVPNDisconnect));
    manager->setVpnStatus(c.tunnel);
    delegate = RecordingDelegate();
    network.type = c.network;
    send(Message::messageWithType(msg::kNTNetwrokStatus));
    EXPECT_EQ(delegate.xmlOk + delegate.xmlFailed, c.refreshes ? 1 : 0);
    // A connect starts the sequence, which fails here for want of a provider.
    if (c.connects) {
      EXPECT_TRUE(waitFor([&] { return !delegate.failedToStart.empty(); }));
    } else {
      waitFor([] { return false; }, 100);
    }
    EXPECT_EQ(delegate.failedToStart.size(), c.connects ? 1u : 0u);
    EXPECT_EQ(manager->vpnStatus() == kova::VpnState::Connected, c.tunnel == kova::VpnState::Connected);
    EXPECT_EQ(manager->vpnStatus() != c.tunnel, c.stops) << int(manager->vpnStatus());
  }
  network.type = 2;
}

// A refreshed profile is reported only once it is stored; a save that fails is reported as
// -4, and the profile and the vendor data stay as they were.
TEST_F(Policy, RefreshIsReportedOnlyWhenStored) {
  for (bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "writable" : "unwritable");
    storePath = QString::fromStdString(home.dir) + (writable ? "/store.plist" : "/no-such-folder/store.plist");
    QFile::remove(storePath);
    make(kPassword);
    delegate.refreshOk = delegate.refreshFailed = 0;
    network.detecting = true;
    const QString changedXml =
        threeGateways(profileXml(kPassword), {}).replace("<tos_dscp>46</tos_dscp>", "<tos_dscp>10</tos_dscp>");
    download = [&](const Controller &, const auto &) {
      return ConfigRefresh::DownloadResult{changedXml.toUtf8(), std::nullopt};
    };
    int finished = 0;
    QObject::connect(refresh.get(), &ConfigRefresh::refreshFinished, [&] { ++finished; });
    status(kova::VpnState::Connecting);
    status(kova::VpnState::Connected);
    ASSERT_TRUE(waitFor([&] { return finished == 1; }));
    status(kova::VpnState::Disconnected);

    kova::profile::KovaProfileManager reread(storePath);
    if (writable) {
      EXPECT_EQ(delegate.refreshOk, 2);
      EXPECT_EQ(delegate.refreshFailed, 0);
      ASSERT_TRUE(reread.loadProfilesFromConfigStore());
      EXPECT_EQ(reread.defaultProfile()->getAttributeForKey("tos_dscp").toString(), "10");
      EXPECT_EQ(service->vendorData().value("tos_dscp").toString(), "10");
    } else {
      EXPECT_EQ(delegate.refreshOk, 0);
      EXPECT_EQ(delegate.refreshFailed, 1);
      EXPECT_EQ(delegate.lastRefreshError, errorCode(-4));
      EXPECT_FALSE(reread.loadProfilesFromConfigStore());
      EXPECT_EQ(profile->getAttributeForKey("tos_dscp").toString(), "46");
      EXPECT_EQ(service->vendorData().value("tos_dscp").toString(), "46");
      EXPECT_TRUE(store->lastSaveError().contains("no-such-folder")) << store->lastSaveError().toStdString();
    }
  }
}

TEST_F(Policy, ClearingTheProfileForgetsItsPasswordAndConfigurations) {
  make(kSavedPassword);
  // The connect saves the configuration; the start fails here (no provider).
  send(Message::messageWithType(msg::kVPNConnect));
  ASSERT_TRUE(waitFor([&] { return std::count(delegate.states.begin(), delegate.states.end(), kova::VpnState::Disconnected) == 1; }));
  ASSERT_TRUE(savedConfiguration());
  send(Message::messageWithType(msg::kVPNDisconnect)); // the user's stop is remembered
  ASSERT_TRUE(service->isDisconnectedByUser());

  // Another profile's name: nothing happens.
  Message other = Message::messageWithType(msg::kConfigDidClear);
  other.setItem(msg::kKovaProfileNameParameter, "Other");
  send(other);
  EXPECT_TRUE(service->kovaConnectionProfile());
  EXPECT_TRUE(keychain.removed.empty());
  EXPECT_TRUE(savedConfiguration());

  Message clear = Message::messageWithType(msg::kConfigDidClear);
  clear.setItem(msg::kKovaProfileNameParameter, "Lab");
  send(clear);
  EXPECT_FALSE(service->kovaConnectionProfile());
  EXPECT_EQ(keychain.removed, (std::vector<std::pair<QString, QString>>{{"ZarvoKova", "alice"}}));
  EXPECT_FALSE(savedConfiguration());
  EXPECT_FALSE(service->isDisconnectedByUser());
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
