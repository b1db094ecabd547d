// The web sign-on page in the window, offscreen, with a real browser (Qt WebEngine) against the
// test gateway: the redirect chain through an identity provider on another host ends at the
// gateway's end address and hands back the gateway's own cookies only; a certificate outside
// the application's trust store stops the load with Retry; missing input loads nothing; Cancel
// dismisses before it reports nothing.
#include "ui/qt_environment.h"
#include "ui/ui_test_support.h"

#include "gateway/test_gateway.h"
#include "ui/controls/flat_button.h"
#include "ui/websignon/saml_authentication_view_controller.h"

#include <QLabel>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace kova::ui;
using namespace kova::ui::test;

namespace {

// The browser engine refuses to start its sandbox as root (the lab runs tests as root). For
// this test only, and only as root, the sandbox is switched off before the engine starts; the
// application itself never sets this.
const bool kSandboxSwitch = [] {
  if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  return true;
}();

constexpr int kBrowserWaitMs = 30000;

class WebSignOnPage : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(kova::test::TestPki::instance().ok());
    qputenv("KOVA_TRUST_DIR", kova::test::TestPki::instance().caDir().toLocal8Bit());
    fx = std::make_unique<WindowFixture>();
    registerWebSignOnPage(*fx->factory);
    fx->factory->registerPage(QStringLiteral("VPNConnectionViewController"),
                              [](const PageContext &c) -> BaseViewController * { return new HookRecordingPage(c, nullptr); });
    fx->host.initializationState = 2;
    fx->host.pushViewController(QStringLiteral("VPNConnectionViewController"), {}, Transition::None);
    fx->window->showMainWindow();
  }
  void TearDown() override {
    fx.reset();
    qunsetenv("KOVA_TRUST_DIR");
  }

  SAMLAuthenticationViewController *present(const QVariantMap &input) {
    fx->host.presentViewController(QStringLiteral("SAMLAuthenticationViewController"), input, Transition::FromTop,
                                   [this](const QVariant &result) {
                                     callbacks++;
                                     dismissedBeforeCallback =
                                         fx->host.calls.contains(QStringLiteral("dismiss fromTop"));
                                     this->result = result;
                                   });
    EXPECT_TRUE(QTest::qWaitFor([this] { return !fx->window->isTransitionRunning(); }, 5000));
    return qobject_cast<SAMLAuthenticationViewController *>(fx->window->topViewController());
  }

  std::unique_ptr<WindowFixture> fx;
  int callbacks = 0;
  bool dismissedBeforeCallback = false;
  QVariant result;
};

TEST_F(WebSignOnPage, RedirectChainThroughAnotherHostReturnsOnlyTheGatewaysCookies) {
  kova::test::TestGateway gateway;
  ASSERT_TRUE(gateway.start(kova::test::TestPki::instance().serverDir(),
                            {"--sso-user", "alice", "--sso-idp-host", "localhost"}));
  const QString address = gateway.address(QStringLiteral("127.0.0.1"));
  SAMLAuthenticationViewController *page =
      present({{QStringLiteral("addressName"), address},
               {QStringLiteral("SAMLAuthPrfileName"), QStringLiteral("Corp & Lab")},
               {QStringLiteral("isCreatingConnection"), true}});
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->titleLabel()->text(), QStringLiteral("Create VPN Connection"));
  EXPECT_EQ(page->descriptionLabel()->text(), QStringLiteral("Sign in to create VPN connection"));
  EXPECT_TRUE(page->isLoading());
  EXPECT_FALSE(page->retryButton()->isVisible());

  ASSERT_TRUE(QTest::qWaitFor([this] { return callbacks > 0; }, kBrowserWaitMs)) << gateway.events().join('\n').toStdString();
  // The profile name reached the gateway whole: encoded in the address, decoded by the gateway.
  EXPECT_TRUE(gateway.events().contains(QStringLiteral("SSO start Corp & Lab")));
  EXPECT_TRUE(gateway.events().contains(QStringLiteral("SSO idp")));
  EXPECT_FALSE(dismissedBeforeCallback); // the answer comes before the page goes
  EXPECT_EQ(callbacks, 1);

  const QVariantList cookies = result.toMap().value(QStringLiteral("keySAMLCookie")).toList();
  QMap<QString, QString> byName;
  for (const QVariant &v : cookies) {
    const QVariantMap c = v.toMap();
    EXPECT_EQ(c.value(QStringLiteral("Domain")).toString(), QStringLiteral("127.0.0.1"));
    byName.insert(c.value(QStringLiteral("Name")).toString(), c.value(QStringLiteral("Value")).toString());
  }
  EXPECT_EQ(byName.keys(), (QStringList{"KOVASSOSTATE", "sso_user"}));
  // The identity provider's own "sso_user" (another host) is not the one handed back.
  EXPECT_TRUE(byName.value(QStringLiteral("sso_user")).startsWith(QStringLiteral("alice,sso_cookie=")));
  EXPECT_TRUE(QTest::qWaitFor([this] { return fx->host.calls.contains(QStringLiteral("dismiss fromTop")); }, 5000));
  ASSERT_TRUE(QTest::qWaitFor([this] { return !fx->window->isTransitionRunning(); }, 5000));

  // A second sign-in starts in a fresh profile: nothing of the first one is sent along.
  callbacks = 0;
  page = present({{QStringLiteral("addressName"), address}, {QStringLiteral("SAMLAuthPrfileName"), QStringLiteral("Corp")}});
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->titleLabel()->text(), QStringLiteral("Download VPN Profile"));
  ASSERT_TRUE(QTest::qWaitFor([this] { return callbacks > 0; }, kBrowserWaitMs));
  EXPECT_EQ(result.toMap().value(QStringLiteral("keySAMLCookie")).toList().size(), 2);
}

TEST_F(WebSignOnPage, CertificateOutsideTheTrustStoreStopsTheLoadWithRetry) {
  kova::test::TestGateway gateway;
  ASSERT_TRUE(gateway.start(kova::test::TestPki::instance().selfSignedA(), {"--sso-user", "alice"}));
  SAMLAuthenticationViewController *page =
      present({{QStringLiteral("addressName"), gateway.address(QStringLiteral("localhost"))},
               {QStringLiteral("SAMLAuthPrfileName"), QStringLiteral("Corp")}});
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([page] { return !page->isLoading(); }, kBrowserWaitMs));
  EXPECT_TRUE(page->retryButton()->isVisible());
  EXPECT_TRUE(page->retryButton()->isEnabled());
  EXPECT_FALSE(gateway.events().contains(QStringLiteral("SSO start Corp")));
  EXPECT_EQ(callbacks, 0);

  // Retry loads the start address again in the same browser.
  QWebEngineView *view = page->webView();
  QTest::mouseClick(page->retryButton(), Qt::LeftButton);
  EXPECT_TRUE(page->isLoading());
  EXPECT_FALSE(page->retryButton()->isVisible());
  EXPECT_EQ(page->webView(), view);
  ASSERT_TRUE(QTest::qWaitFor([page] { return !page->isLoading(); }, kBrowserWaitMs));
  EXPECT_TRUE(page->retryButton()->isVisible());
}

TEST_F(WebSignOnPage, MissingInputLoadsNothingAndCancelReportsNothingAfterTheDismissal) {
  SAMLAuthenticationViewController *page = present({{QStringLiteral("addressName"), QStringLiteral("127.0.0.1:1")}});
  ASSERT_NE(page, nullptr);
  EXPECT_FALSE(page->isLoading());
  EXPECT_FALSE(page->retryButton()->isVisible());
  ASSERT_NE(page->webView(), nullptr);
  EXPECT_TRUE(page->webView()->url().isEmpty());
  for (QWidget *w : page->findChildren<QWidget *>()) {
    if (qobject_cast<QAbstractButton *>(w)) {
      EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
    }
  }
  QTest::mouseClick(page->cancelButton(), Qt::LeftButton);
  EXPECT_EQ(callbacks, 1);
  EXPECT_TRUE(dismissedBeforeCallback);
  EXPECT_FALSE(result.isValid());
}

} // namespace
