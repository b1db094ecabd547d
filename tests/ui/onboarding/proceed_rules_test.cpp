// The saved-gateway screen's Proceed with a tunnel up or down: the switch dialog's Continue is
// off for a locked-down profile and for one that forbids disconnecting; Continue disconnects and
// starts the onboarding; the current entry while disconnected opens the connection screen and
// connects.
#include "qt_environment.h"
#include "standin_vpn_service.h"
#include "ui_test_support.h"

#include "app/bus/service.h"
#include "app/state/service_readouts.h"
#include "profile/model/kova_profile.h"
#include "ui/controls/cell_table.h"
#include "ui/controls/flat_button.h"
#include "ui/gateways/multi_profile_view_controller.h"
#include "ui/onboarding/status_activity_view.h"

#include <QTemporaryDir>

using namespace kova::ui;
using namespace kova::ui::test;

namespace {

// Records what the page asks; keeps the last dialog's message and answer.
class DialogHost : public StateHost {
public:
  using StateHost::StateHost;
  // The base gets a null callback and the real one is moved into answer, so a dialog stays open
  // until the test calls answer itself. Each new dialog replaces the message and the answer of the
  // one before.
  void showDialogWithTitle(const QString &title, const QVariantMap &message, DialogCallback callback) override {
    RecordingPageHost::showDialogWithTitle(title, message, nullptr);
    dialogMessage = message;
    answer = std::move(callback);
  }
  QVariantMap dialogMessage;
  DialogCallback answer;
};

// Storing and clearing report success, and the two lookups find nothing. Tunnel and download
// requests go to calls, certificate requests to certificateCalls: as each Proceed on a selected
// row refreshes the certificates, one shared list would break the checks that calls is empty.
class Requests : public OnboardingRequests {
public:
  bool storeKovaProfile(const kova::profile::KovaProfilePtr &, QString *) override { return true; }
  void handleKovaProfileDownload(const kova::profile::KovaProfilePtr &) override { calls << "download"; }
  bool clearProfilesFromMultiProfileScreen(QString *) override { return true; }
  void stopVPNConnection() override { calls << "stop"; }
  void startVPNConnection(const kova::profile::KovaProfilePtr &) override { calls << "start"; }
  void clearAcceptedCertifcates() override { certificateCalls << "clearAccepted"; }
  void refreshKeychainForSmartCardItems() override { certificateCalls << "refreshSmartCards"; }
  void acceptLocalCertificate(const QVariantMap &) override {}
  std::optional<kova::profile::ClientIdentity> clientIdentityForCertificate(const QVariantMap &) override { return {}; }
  std::optional<SignInCredentials> ssoCredentialsFromCookies(const QVariantList &, const QString &) override { return {}; }
  QStringList calls;
  QStringList certificateCalls;
};

// The address is that of the first gateway added in SetUp; only the attributes differ from test to
// test.
kova::profile::KovaProfilePtr profileWith(const QVariantMap &attributes) {
  return std::make_shared<kova::profile::KovaProfile>(
      QList<kova::profile::Controller>{kova::profile::Controller(QStringLiteral("gw-a.example"), QString(), QString())},
      QList<kova::profile::AuthProfile>{kova::profile::AuthProfile(QStringLiteral("Corp"), QString())}, attributes);
}

class ProceedRules : public ::testing::Test {
protected:
  void SetUp() override {
    vpn = StandInVpnService::loadInto(registry);
    kova::app::ApplicationStateInfo::Sources sources;
    sources.services = &registry;
    // The lambda reads the fixture's status whenever it is asked, so a test changes the tunnel's
    // state by assigning status, without building the host again.
    sources.vpnStatus = [this] { return std::optional<kova::VpnState>(status); };
    host = std::make_unique<DialogHost>(sources);
    defaults = kova::profile::makeFileSettingsStore(dir.filePath(QStringLiteral("defaults.ini")));
    kova::profile::SavedGateways::Options o;
    o.archivePath = dir.filePath(QStringLiteral("MutltiProfiles.data"));
    // A raw pointer into defaults, which is therefore declared before gateways and destroyed after
    // it.
    o.userDefaults = defaults.get();
    o.defaultProfile = [] { return profileWith({}); }; // a profile is stored: the current entry counts
    gateways = std::make_unique<kova::profile::SavedGateways>(o);
    QString error;
    const kova::profile::AddressProfilePtr a = gateways->addProfile(QStringLiteral("gw-a.example"), QStringLiteral("A"), &error);
    // Ends the set-up here on failure, since a is dereferenced below.
    ASSERT_TRUE(a) << error.toStdString();
    ASSERT_TRUE(gateways->addProfile(QStringLiteral("gw-b.example"), QStringLiteral("B"), &error));
    // Makes A, row 0 in the tests, the current entry; B in row 1 is the other one.
    gateways->setConnectedProfile(*a);
    page = std::make_unique<MultiProfileViewController>(PageContext{host.get(), &look, &announcer, &scheduler},
                                                        gateways.get(), &requests);
    // No window hosts this page, so the fixture itself wakes it and then hands it the first state.
    page->awakeFromNib();
    page->updateView(host->appState());
  }
  // The selection has to come first: without one, Proceed does nothing.
  void proceedOn(int row) {
    page->tableView()->selectRowProgramatically(row, 0);
    page->buttonProceedClicked();
  }

  // Members are destroyed in reverse order. The page goes first, while the host, look, announcer,
  // scheduler, gateways and requests it holds pointers to still exist, so it has to stay last.
  QTemporaryDir dir;
  Look look{resourceDir()};
  RecordingAnnouncer announcer;
  FakeScheduler scheduler;
  kova::app::ServiceRegistry registry;
  StandInVpnService *vpn = nullptr;
  kova::VpnState status = kova::VpnState::Connected;
  std::unique_ptr<DialogHost> host;
  std::shared_ptr<kova::profile::SettingsStore> defaults;
  std::unique_ptr<kova::profile::SavedGateways> gateways;
  Requests requests;
  std::unique_ptr<MultiProfileViewController> page;
};

// The tunnel is up by default and row 1 is not the current entry, so each Proceed here raises the
// switch dialog.
TEST_F(ProceedRules, SwitchDialogContinueFollowsLockdownAndDisconnectRight) {
  // "TRUE" and "yes" both grant the right to disconnect; "no" and a missing attribute do not. The
  // lockdown value "1" turns Continue off even where the right is granted.
  struct Case {
    const char *what;
    QVariantMap attributes;
    bool continueEnabled;
  } cases[] = {
      {"may disconnect", {{"allow_user_disconnect", "TRUE"}}, true},
      {"may disconnect, said yes", {{"allow_user_disconnect", "yes"}}, true},
      {"not a yes", {{"allow_user_disconnect", "no"}}, false},
      {"locked down", {{"allow_user_disconnect", "TRUE"}, {"kova_lockdown_all_settings", "1"}}, false},
      {"no right to disconnect", {}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    vpn->profile = profileWith(c.attributes);
    // Without this, the message left by the case before would satisfy the check that a dialog was
    // shown.
    host->dialogMessage.clear();
    proceedOn(1);
    ASSERT_FALSE(host->dialogMessage.isEmpty());
    // A missing key would read as false, so the two cases that expect true are the ones that prove
    // the key is set.
    EXPECT_EQ(host->dialogMessage.value(QLatin1String(keyInputAttributeDialogButton1Enabled)).toBool(), c.continueEnabled);
  }
  // Cancel does nothing; Continue disconnects, then asks the new gateway.
  host->answer(2, {});
  // The list is not cleared in the loop, so this also proves that none of the five Proceeds asked
  // for anything before an answer was given.
  EXPECT_TRUE(requests.calls.isEmpty());
  // The last case had Continue disabled, but the callback is called directly, past the button's
  // state.
  host->answer(1, {});
  ASSERT_FALSE(requests.calls.isEmpty());
  EXPECT_EQ(requests.calls.first(), QStringLiteral("stop"));
  EXPECT_TRUE(page->onboarding()->isActivityInProgress());
  // The onboarding just started would otherwise still be in progress when the fixture is torn
  // down.
  page->onboarding()->cancelCurrentOperation();
}

TEST_F(ProceedRules, CurrentEntryWhileDisconnectedOpensTheScreenAndConnects) {
  status = kova::VpnState::Disconnected;
  vpn->profile = profileWith({});
  proceedOn(0);
  EXPECT_FALSE(host->calls.filter(QStringLiteral("push VPNConnectionViewController")).isEmpty());
  // Compares the whole list: one start, and no stop, as no tunnel is up.
  EXPECT_EQ(requests.calls, QStringList{QStringLiteral("start")});
  // Connecting: only the banner.
  status = kova::VpnState::Connecting;
  // Drops the "start" of the first half, which would fail the check for an empty list below.
  requests.calls.clear();
  proceedOn(1);
  EXPECT_TRUE(requests.calls.isEmpty());
  EXPECT_FALSE(host->calls.filter(QStringLiteral("banner 1 Let the application complete")).isEmpty());
}

} // namespace

// Every Proceed on a selected row makes inserted smart cards visible before anything else, whatever
// the tunnel is doing; without a selection Proceed does nothing.
TEST_F(ProceedRules, ProceedRefreshesSmartCardsFirstOnEveryPath) {
  // SetUp selects no row, so this has to run before the first proceedOn.
  page->buttonProceedClicked(); // nothing selected yet
  EXPECT_TRUE(requests.certificateCalls.isEmpty());
  vpn->profile = profileWith({});
  struct Case {
    const char *what;
    kova::VpnState status;
    int row;
  } cases[] = {
      {"connected, current entry", kova::VpnState::Connected, 0},
      {"connected, other entry", kova::VpnState::Connected, 1},
      {"connecting", kova::VpnState::Connecting, 1},
      {"disconnected, current entry", kova::VpnState::Disconnected, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    status = c.status;
    // Cleared for each case, so the comparison below also catches a call that is missing, repeated
    // or out of order.
    requests.certificateCalls.clear();
    proceedOn(c.row);
    EXPECT_EQ(requests.certificateCalls, (QStringList{"refreshSmartCards", "clearAccepted"}));
  }
}
