// A stand-in VPN service for the screens' tests: the readouts the application state asks it,
// from fields a test sets, loaded into a service registry, and a page host whose application
// state reads that registry.
#pragma once

#include "app/bus/service.h"
#include "app/state/application_state_info.h"
#include "app/state/service_readouts.h"
#include "profile/model/kova_profile.h"
#include "ui/ui_test_support.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <memory>
#include <optional>

namespace kova::ui::test {

struct StandInVpnService : kova::app::Service, kova::app::VPNServiceReadout {
  explicit StandInVpnService(kova::app::ServiceHost *h) : Service(h) {}
  QVariant sendMsg(const kova::app::Message &) override { return {}; }
  kova::profile::KovaProfilePtr kovaConnectionProfile() const override { return profile; }
  double connectionTime() const override { return 0; }
  kova::vendordata::QVVPNSessionInfo sessionInfo() const override { return {}; }
  kova::vendordata::QVVPNSessionStats sessionStats() const override { return {}; }
  int vpnAuthenticationType() const override { return authenticationType; }
  QString authenticationTypeString() const override { return authenticationName; }
  QString ikeVersionString() const override { return ikeVersion; }
  bool isDisconnectedByUser() const override { return false; }
  std::optional<QByteArray> vpnConfigurationCertificate() const override {
    return configured.isEmpty() ? std::nullopt : std::optional<QByteArray>(configured);
  }

  // Loads a stand-in as `registry`'s "VPNService" and returns it (the registry owns it).
  static StandInVpnService *loadInto(kova::app::ServiceRegistry &registry) {
    StandInVpnService *vpn = nullptr;
    std::map<QString, kova::app::ServiceRegistry::Factory> f{{"VPNService", [&vpn](kova::app::ServiceHost *h) {
                                                               auto s = std::make_unique<StandInVpnService>(h);
                                                               vpn = s.get();
                                                               return s;
                                                             }}};
    registry.loadServicesWithDelegate(nullptr, f);
    return vpn;
  }

  kova::profile::KovaProfilePtr profile;
  QByteArray configured; // the configuration's certificate (DER); none when empty
  int authenticationType = 1;
  QString authenticationName;
  QString ikeVersion;
};

// A recording page host whose application state is built from `sources`.
class StateHost : public RecordingPageHost {
public:
  explicit StateHost(kova::app::ApplicationStateInfo::Sources s) : tunnelState(std::move(s)) {}
  const kova::app::ApplicationStateInfo *appState() const override { return &tunnelState; }
  kova::app::ApplicationStateInfo tunnelState;
};

} // namespace kova::ui::test
