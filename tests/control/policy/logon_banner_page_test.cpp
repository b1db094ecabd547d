// The logon-banner page under the offscreen platform: 28 on agree (through the dismiss callback
// after the dismissal), 44 on disconnect (straight to the application manager without one); the
// banner's script, remote content and links never act inside the page.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>

#include "profile/model/kova_profile_manager.h"
#include "ui/pages/input_keys.h"
#include "ui/pages/logon_banner_view_controller.h"
#include "ui/controls/flat_button.h"

using namespace kova::ui;

namespace {

// Records page navigation as text in call order, so a test can compare the whole list. Dialogs,
// messages and termination are ignored, and there is no application state to offer.
struct Host : PageHost {
  QStringList calls;
  void pushViewController(const QString &c, const QVariantMap &, Transition) override { calls << "push " + c; }
  void popViewControllerWithInput(const QVariantMap &, Transition) override { calls << "pop"; }
  void presentViewController(const QString &c, const QVariantMap &, Transition, ResultCallback) override {
    calls << "present " + c;
  }
  // The transition's name is kept in the entry, which lets a test check how the page left as well
  // as that it did.
  void dismissViewControllerWithAnimation(Transition t) override {
    calls << QStringLiteral("dismiss %1").arg(QLatin1String(transitionName(t)));
  }
  void showDialogWithTitle(const QString &, const QVariantMap &, DialogCallback) override {}
  void showMessageWithType(unsigned, const QString &, const QVariantMap &) override {}
  void hideMessage() override {}
  void terminateApplication(bool) override {}
  const kova::app::ApplicationStateInfo *appState() const override { return nullptr; }
};

// Builds a profile with one controller and one auth profile, carrying the banner HTML in its
// settings map. The single controller is also made the default.
kova::profile::KovaProfilePtr bannerProfile(const QString &banner) {
  auto p = std::make_shared<kova::profile::KovaProfile>(
      QList<kova::profile::Controller>{kova::profile::Controller("192.0.2.1", "10.20.0.1", "Lab")},
      QList<kova::profile::AuthProfile>{kova::profile::AuthProfile("staff", "Staff")},
      QVariantMap{{"name", "Lab"}, {"kova_banner_message", banner}});
  p->setDefaultController(p->controllers().value(0));
  return p;
}

// Each element tries a different way out: the script changes the title and location, the image and
// style sheet need fetching, and the links use three different schemes.
const QString kBanner = QStringLiteral(
    "<p>Authorised use only</p>"
    "<script>document.title = 'script ran'; window.location = 'https://evil.example/';</script>"
    "<img src=\"https://evil.example/track.png\"><link rel=\"stylesheet\" href=\"https://evil.example/s.css\">"
    "<a href=\"https://intranet.example/policy\">policy</a> <a href=\"file:///etc/passwd\">file</a> "
    "<a href=\"javascript:alert(1)\">js</a>");

// Members are built in declaration order, so host must precede context, which takes its address,
// and context must precede page.
struct BannerPage : ::testing::Test {
  Host host;
  PageContext context{&host, nullptr, nullptr, nullptr};
  LogonBannerViewController page{context};
  std::vector<QUrl> opened;
  void SetUp() override {
    // Links that pass the page's filter are collected here instead of reaching the desktop.
    page.setUrlOpener([this](const QUrl &u) { opened.push_back(u); });
    // The profile has to be supplied before updateView(), so that the banner is there to display.
    page.setInputAttributes({{keyInputAttributeKovaProfile, QVariant::fromValue(bannerProfile(kBanner))}});
    page.updateView(nullptr);
    page.resize(400, 300);
    page.show();
  }
};

TEST_F(BannerPage, ScriptRemoteContentAndLinksNeverActInThePage) {
  const QString shown = page.webview()->toPlainText();
  EXPECT_TRUE(shown.contains("Authorised use only"));
  EXPECT_FALSE(shown.contains("document.title")) << shown.toStdString(); // the script is neither run nor shown
  EXPECT_NE(page.webview()->documentTitle(), "script ran");
  // Every resource (the image, the style sheet) is refused by the view itself.
  EXPECT_GE(page.webview()->resourceRequests(), 1);
  EXPECT_EQ(page.webview()->source(), QUrl());
  // Emitting the signal stands in for real clicks. Of the five links only the first has an
  // accepted scheme and a host, so one URL is expected in opened.
  for (const char *link : {"https://intranet.example/policy", "file:///etc/passwd", "javascript:alert(1)", "ftp://x.example/f",
                           "/relative"})
    emit page.webview()->anchorClicked(QUrl(link));
  // Only the http(s) link went out, to the desktop's handler; the page still shows the banner.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl("https://intranet.example/policy"));
  EXPECT_TRUE(page.webview()->toPlainText().contains("Authorised use only"));
  EXPECT_EQ(page.webview()->source(), QUrl());
}

// Agreeing happens in two steps: the host is asked to dismiss during the click, and the result
// arrives only once the event loop runs.
TEST_F(BannerPage, AgreeAnswers28AfterTheDismissal) {
  std::vector<QVariant> results;
  page.setDismissCallback([&](const QVariant &r) { results.push_back(r); });
  page.agreedButton()->click();
  EXPECT_EQ(host.calls, QStringList{"dismiss fromTop"});
  EXPECT_TRUE(results.empty()); // asynchronously, after the dismissal
  // Delivers the queued callback; without it results would stay empty.
  QCoreApplication::processEvents();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].toUInt(), 28u);
}

// With no dismiss callback set, the answer leaves as a signal during the click itself, so no event
// processing is needed and the host sees no call.
TEST_F(BannerPage, DisconnectWithoutCallbackAnswers44Directly) {
  QSignalSpy answers(&page, &LogonBannerViewController::answered);
  page.disconnectNowButton()->click();
  ASSERT_EQ(answers.count(), 1);
  // The first index picks the emission, the second its argument.
  EXPECT_EQ(answers.at(0).at(0).toUInt(), 44u);
  EXPECT_TRUE(host.calls.isEmpty());
}

TEST(BannerPageLinks, OnlyHttpAndHttpsWithAHost) {
  EXPECT_TRUE(LogonBannerViewController::isOpenableLink(QUrl("http://a.example/x")));
  // QUrl lowercases the scheme when parsing, so upper case is accepted.
  EXPECT_TRUE(LogonBannerViewController::isOpenableLink(QUrl("HTTPS://a.example")));
  EXPECT_FALSE(LogonBannerViewController::isOpenableLink(QUrl("mailto:a@b.example")));
  // Three slashes leave the host empty, so the right scheme alone is not enough.
  EXPECT_FALSE(LogonBannerViewController::isOpenableLink(QUrl("https:///nohost")));
}

} // namespace

int main(int argc, char **argv) {
  // Must come before QApplication, which picks its platform plugin while being constructed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
