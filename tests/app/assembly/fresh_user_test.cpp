// A fresh user in the application as MacKova wires it (the real manager, window, pages and
// onboarding; recording services), driven only by accessible names as an assistive technology
// would: saved gateways, Add, sign in at the test HTTPS gateway, and the connection screen with
// the downloaded profile.
#include "app/manager/manager_fixture.h"
#include "assembly/app/connection_window.h"
#include "assembly/app/manager_connection_requests.h"
#include "assembly/app/manager_onboarding_requests.h"
#include "gateway/test_gateway.h"
#include "profile/gateway/url_session_manager.h"

#include <QAbstractButton>
#include <QJsonDocument>
#include <QJsonObject>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

namespace kova::app::test {
namespace {

using kova::test::TestGateway;
using kova::test::TestPki;

// Runs the whole application in one process and works it through its widgets. SetUp prepares Qt
// and the shared HTTPS session, configure supplies the factory that builds the window and the
// objects behind it, and the test then clicks and types through named, press and type. Those
// objects live in the fixture because the window is handed pointers and references to them, which
// also fixes the order of TearDown. Two kinds of time pass together: the fixture's clock, which
// pass moves by hand, and the real event loop, which network answers and animations need.
class FreshUser : public ManagerTest {
protected:
  void SetUp() override {
    // The platform has to be chosen before QApplication is constructed, which is when Qt reads it.
    // A value already in the environment wins, so the test can also be watched on a real display.
    if (qgetenv("QT_QPA_PLATFORM").isEmpty())
      qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt allows one application object in a process, so an existing one is reused and app_ then
    // stays empty.
    if (!QApplication::instance())
      app_ = std::make_unique<QApplication>(argc_, argv_);
    ManagerTest::SetUp();
    if (!TestPki::instance().ok())
      GTEST_SKIP() << "openssl could not make the test certificates";
    auto &session = kova::profile::URLSessionManager::sharedInstance();
    // The session is shared by the whole process: certificates accepted or cookies received in an
    // earlier test would otherwise carry over into this sign-in.
    session.acceptedCertificates().clear();
    session.setTrustFolder(TestPki::instance().caDir());
    session.clearCookies();
  }
  void TearDown() override {
    // Users go before what they use: the window got connection_, gateways_ and onboarding_ from
    // configure, and connection_ refers to *handler_. The base teardown comes last because
    // gateways_ still points at userDefaults and profiles.
    manager.reset();
    onboarding_.reset();
    connection_.reset();
    handler_.reset();
    gateways_.reset();
    ManagerTest::TearDown();
  }
  void configure(ApplicationManager::Collaborators &c) override {
    // Runs later, when the manager asks for its navigator. handler_ must be built before
    // connection_, which takes a reference to it.
    c.createUINavigator = [this](ApplicationManager &m) {
      handler_ = std::make_unique<ConnectionHandler>(ConnectionHandler::Collaborators{
          [&m](const profile::KovaProfilePtr &p) { m.startVPNConnection(p); }, [&m] { m.stopVPNConnection(); },
          [&m] { m.handleRefreshKovaProfileWithXML(); }, nullptr});
      connection_ = std::make_unique<ManagerConnectionRequests>(m, *profiles, *handler_);
      kova::profile::SavedGateways::Options o;
      o.archivePath = tmp.path() + QStringLiteral("/MutltiProfiles.data");
      o.userDefaults = userDefaults.get();
      // A function rather than a value: no default profile exists when the store is built, and the
      // one downloaded later must be seen through it.
      o.defaultProfile = [this] { return profiles->defaultProfile(); };
      gateways_ = std::make_unique<kova::profile::SavedGateways>(o);
      onboarding_ = std::make_unique<ManagerOnboardingRequests>(m);
      return createConnectionWindowNavigator(m, *connection_, QStringLiteral(KOVA_UI_TEST_RESOURCE_DIR), gateways_.get(),
                                             onboarding_.get());
    };
  }

  // The visible, enabled widget of this accessible name (and type), waiting for it to appear.
  template <typename W> W *named(const QString &name, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    // The scan runs at least once, even with ms 0, and qWait processes events between scans so
    // that the awaited widget can be created and shown. With two matches the first one found is
    // returned, so a name should be unique among the visible widgets of its type.
    do {
      for (QWidget *w : QApplication::allWidgets()) {
        auto *typed = qobject_cast<W *>(w);
        if (typed && w->accessibleName() == name && w->isVisible() && w->isEnabled())
          return typed;
      }
      QTest::qWait(20);
    } while (t.elapsed() < ms);
    // The failure is not fatal and the result is null; press and type then do nothing and the test
    // goes on, so callers that use the pointer must check it.
    ADD_FAILURE() << "no visible, enabled control named " << name.toStdString();
    return nullptr;
  }
  void press(const QString &name) {
    if (auto *b = named<QAbstractButton>(name))
      QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
  }
  void type(const QString &name, const QString &text) {
    if (auto *field = named<QLineEdit>(name)) {
      // keyClicks types into whatever the field already holds, so prefilled text has to go first.
      field->clear();
      QTest::keyClicks(field, text);
    }
  }
  // Runs the manager's timed steps and the window's animations for a while.
  void pass(int ms) {
    // Whole steps of 50 ms: 1500 gives 30 steps and 100 gives 2, while anything below 50 gives
    // none.
    for (int i = 0; i < ms / 50; ++i) {
      clock.advance(50);
      QTest::qWait(50);
    }
  }

  // QApplication keeps a reference to argc and uses argv for its whole life, so these are members,
  // declared before app_ and therefore destroyed after it.
  int argc_ = 1;
  char name_[16] = "kova_fresh_user";
  char *argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<ConnectionHandler> handler_;
  std::unique_ptr<ManagerConnectionRequests> connection_;
  std::unique_ptr<kova::profile::SavedGateways> gateways_;
  std::unique_ptr<ManagerOnboardingRequests> onboarding_;
};

TEST_F(FreshUser, AddsAGatewaySignsInAndReachesTheConnectionScreen) {
  QJsonObject users{{"alice", QJsonObject{{"password", "alice-pw"}}}};
  const QString usersFile = tmp.path() + QStringLiteral("/users.json");
  {
    // The inner block closes the file, which flushes it to disk before the gateway is started with
    // its path.
    QFile f(usersFile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(users).toJson());
  }
  TestGateway gw;
  ASSERT_TRUE(gw.start(TestPki::instance().serverDir(),
                       {"--users", usersFile, "--profile",
                        kova::test::sourceDir() + QStringLiteral("/tests/ui/onboarding/data/named_profile.xml")}));
  // The wait for the download below ends as soon as a default profile exists, so one present now
  // would make it meaningless.
  ASSERT_EQ(profiles->defaultProfile(), nullptr);
  runStartup();
  manager->showApplicationWindow();
  pass(1500);

  press(QStringLiteral("Saved gateways"));
  pass(800);
  press(QStringLiteral("Add"));
  pass(800);
  type(QStringLiteral("Server name"), QStringLiteral("Lab"));
  type(QStringLiteral("Server address"), gw.address());
  press(QStringLiteral("Save"));
  pass(800);
  auto *row = named<QWidget>(QStringLiteral("Lab"));
  ASSERT_NE(row, nullptr);
  QTest::mouseClick(row, Qt::LeftButton);
  press(QStringLiteral("Proceed"));
  type(QStringLiteral("Username"), QStringLiteral("alice"));
  type(QStringLiteral("Password"), QStringLiteral("alice-pw"));
  press(QStringLiteral("Next"));

  QElapsedTimer t;
  t.start();
  // pass moves the manager's timed steps as well as the event loop; the 20-second limit is real
  // time.
  while (!profiles->defaultProfile() && t.elapsed() < 20000)
    pass(100);
  ASSERT_NE(profiles->defaultProfile(), nullptr) << gw.events().join('\n').toStdString();
  EXPECT_EQ(profiles->defaultProfile()->userName(), QStringLiteral("alice"));
  EXPECT_TRUE(gw.events().contains("CONFIG served"));
  pass(1500);
  // The connection screen is back on top; the saved-gateway screen has gone.
  // (the gateway's address label is named by the address it shows, described as what it is)
  bool addressShown = false;
  for (QWidget *w : QApplication::allWidgets())
    addressShown |= qobject_cast<QLabel *>(w) && w->accessibleDescription() == QStringLiteral("Gateway address") &&
                    w->isVisible();
  EXPECT_TRUE(addressShown);
  // Hidden widgets of the old screen may still exist, so only a visible Proceed counts as a
  // failure.
  for (QWidget *w : QApplication::allWidgets())
    EXPECT_FALSE(w->accessibleName() == QStringLiteral("Proceed") && w->isVisible());
  EXPECT_EQ(gateways_->currentConnectedProfile()->strVpnName, QStringLiteral("Lab"));
}

} // namespace
} // namespace kova::app::test
