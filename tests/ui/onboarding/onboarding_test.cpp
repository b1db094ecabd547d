// The gateway onboarding driven by clicks on the real pages in the real window (offscreen),
// against the test HTTPS gateway on loopback: a CA-signed host, a self-signed host and a host
// that signs in with a client certificate; the next token; Cancel while downloading.
#include "qt_environment.h"
#include "ui/qt_wait.h"
#include "ui_test_support.h"

#include "gateway/test_gateway.h"
#include "profile/gateway/download_config.h"
#include "profile/gateway/url_session_manager.h"
#include "profile/model/kova_profile.h"
#include "ui/controls/cell_table.h"
#include "ui/controls/edit_text_box.h"
#include "ui/controls/flat_button.h"
#include "ui/gateways/gateway_pages.h"
#include "ui/look/look.h"
#include "ui/gateways/multi_profile_view_controller.h"
#include "ui/onboarding/server_authentication_view_controller.h"
#include "ui/onboarding/status_activity_view.h"
#include "ui/pages/dialog_view_controller.h"
#include "ui/pages/login_view_controller.h"
#include "ui/window/message_view.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <future>

using namespace kova::ui;
using namespace kova::ui::test;
namespace pages = kova::app::pages;
using kova::profile::URLSessionManager;
using kova::test::TestGateway;
using kova::test::TestPki;

namespace {

// A file that cannot be opened yields an empty array, the same as an empty file. Callers pass the
// result on to the PEM readers, which then return null, so a missing file shows up as a missing
// key or certificate.
QByteArray readFile(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// What the onboarding asks of the application manager, recorded; certificate acceptance goes to
// the shared HTTPS session as the application's does; the client key is read from a PEM file.
class RecordingOnboardingRequests : public OnboardingRequests {
public:
  // The push into downloaded is what ends waitForDownload(), and the entry in calls lets a test
  // compare the hand-over's position with that of other requests.
  void handleKovaProfileDownload(const kova::profile::KovaProfilePtr &profile) override {
    calls << QStringLiteral("handleKovaProfileDownload");
    downloaded.push_back(profile);
  }
  // The request is noted before the failure switch is read, so a test sees that clearing was
  // attempted even when it fails. The cause is written on failure only, and its text is what the
  // banner is later searched for.
  bool clearProfilesFromMultiProfileScreen(QString *cause) override {
    calls << QStringLiteral("clearProfiles");
    if (!clearFails)
      return true;
    *cause = QStringLiteral("Read-only file system");
    return false;
  }
  void stopVPNConnection() override { calls << QStringLiteral("stopVPNConnection"); }
  void startVPNConnection(const kova::profile::KovaProfilePtr &) override { calls << QStringLiteral("startVPNConnection"); }
  // This empties the process-wide set that the next connection is checked against, not a copy held
  // by the test.
  void clearAcceptedCertifcates() override {
    calls << QStringLiteral("clearAccepted");
    URLSessionManager::sharedInstance().acceptedCertificates().clear();
  }
  // Counted instead of noted in calls, because the tests ask how often it happened and not when.
  void refreshKeychainForSmartCardItems() override { ++smartCardRefreshes; }
  // The map handed in describes the certificate the dialog showed. Passing it through unchanged is
  // what ties the acceptance to that certificate and not to whichever was refused last.
  void acceptLocalCertificate(const QVariantMap &shownFor) override {
    calls << QStringLiteral("accept");
    URLSessionManager::sharedInstance().acceptedCertificates().acceptShownCertificate(shownFor);
  }
  // Pairs the certificate bytes chosen on the page with the private key in keyPath. With keyPath
  // empty the file read gives nothing, the PEM parse gives null and the answer is nullopt.
  std::optional<kova::profile::ClientIdentity> clientIdentityForCertificate(const QVariantMap &info) override {
    const QByteArray der = info.value(QStringLiteral("certificateRef")).toByteArray();
    const QByteArray pem = readFile(keyPath);
    // The memory BIO reads straight from pem's buffer without copying it, so pem has to stay alive
    // and unchanged until BIO_free.
    BIO *bio = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (der.isEmpty() || !key)
      return std::nullopt;
    // The shared pointer takes over the one reference from the PEM reader and releases it with
    // EVP_PKEY_free, so the key lives as long as the last copy of the identity.
    return kova::profile::ClientIdentity{der, std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free)};
  }
  // No cookies are ever turned into credentials here, so the flows under test have to sign in with
  // a password or a certificate.
  std::optional<SignInCredentials> ssoCredentialsFromCookies(const QVariantList &, const QString &) override {
    return std::nullopt;
  }

  // Noted before the failure switch, like clearing. The absence of "store" in calls therefore
  // proves that storing was not even tried, which the test with uncleared old profiles relies on.
  bool storeKovaProfile(const kova::profile::KovaProfilePtr &, QString *cause) override {
    calls << QStringLiteral("store");
    if (!storeFails)
      return true;
    *cause = QStringLiteral("No space left on device");
    return false;
  }

  // Requests in the order they arrived. Tests compare positions with indexOf, so an entry must be
  // appended at the moment of the call.
  QStringList calls;
  bool storeFails = false;
  bool clearFails = false;
  int smartCardRefreshes = 0;
  std::vector<kova::profile::KovaProfilePtr> downloaded;
  // Path of the PEM private key for clientIdentityForCertificate(). The client certificate test
  // sets it; elsewhere it stays empty and no identity can be built.
  QString keyPath;
};

// The certificate choice page's stand-in: "Use certificate" hands back the test identity.
class CertificateChoicePage : public BaseViewController {
public:
  // Takes a pointer to the certificate bytes, not their value: the page is registered in SetUp(),
  // before the test has made a certificate, and the bytes are read when the button is clicked.
  CertificateChoicePage(const PageContext &c, QByteArray *certificateDer) : BaseViewController(c), der_(certificateDer) {
    use = new FlatButton(QStringLiteral("Use certificate"), this);
    use->setAccessibleName(QStringLiteral("Use certificate"));
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(use);
    connect(use, &QAbstractButton::clicked, this, [this] {
      // The callback is copied out before the page is dismissed, so giving the answer does not
      // depend on what the dismissal leaves in the page.
      const ResultCallback callback = dismissCallback();
      dismissViewControllerWithAnimation(Transition::FromTop);
      // "certificateRef" is the key under which clientIdentityForCertificate() looks for the DER
      // bytes; both sides have to use the same spelling.
      if (callback)
        callback(QVariantMap{{QStringLiteral("certificateRef"), *der_}, {QStringLiteral("IdentityRef"), QStringLiteral("Alice")}});
    });
  }
  FlatButton *use;

private:
  // Not owned. It points at the fixture's clientDer_, which outlives the page because TearDown()
  // destroys the window first.
  QByteArray *der_;
};

// Each test gets fresh settings, saved gateways and a window, while the URL session is shared by
// the whole process and has to be reset by hand. The order of the members matters: they are
// destroyed from the last to the first, so what holds a pointer to another member is declared
// after it.
class Onboarding : public ::testing::Test {
protected:
  // Resets the shared session, writes the gateway's user list, then builds the stores and the
  // window on top of them. The pages are registered before the first push, because the push looks
  // them up by name.
  void SetUp() override {
    // Skipping returns from SetUp() with fx still null. TearDown() runs all the same, and
    // resetting a null pointer does nothing.
    if (!TestPki::instance().ok())
      GTEST_SKIP() << "openssl could not make the test certificates";
    auto &session = URLSessionManager::sharedInstance();
    // The session is a singleton, so certificates accepted and cookies received by an earlier test
    // in this process would otherwise let a later one through without a dialog or a sign-in.
    session.acceptedCertificates().clear();
    // With this folder the host whose certificate the test CA signed connects without a question,
    // while the self-signed ones still raise the certificate dialog.
    session.setTrustFolder(TestPki::instance().caDir());
    session.setVpnStatusProvider(nullptr);
    session.clearCookies();
    // Alice signs in with the password alone. Bob's next_pin makes the gateway ask for a second
    // code after his password, and 424242 is the code the next-token test types.
    QJsonObject users{{"alice", QJsonObject{{"password", "alice-pw"}}},
                      {"bob", QJsonObject{{"password", "bob-pw"}, {"next_pin", "424242"}}}};
    usersFile_ = dir_.filePath(QStringLiteral("users.json"));
    QFile f(usersFile_);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(users).toJson());
    // Closing flushes the text to disk before the path is handed to a gateway.
    f.close();

    defaults_ = kova::profile::makeFileSettingsStore(dir_.filePath(QStringLiteral("defaults.ini")));
    kova::profile::SavedGateways::Options o;
    o.archivePath = dir_.filePath(QStringLiteral("MutltiProfiles.data"));
    // A raw pointer into defaults_. That member is declared before gateways_ and so is destroyed
    // after it.
    o.userDefaults = defaults_.get();
    gateways_ = std::make_unique<kova::profile::SavedGateways>(o);
    fx = std::make_unique<WindowFixture>();
    registerGatewayPages(*fx->factory, *gateways_, requests_);
    // A recording page stands at the bottom of the stack in place of the connection screen, which
    // gives the setup page something to pop back to.
    fx->factory->registerPage(QStringLiteral("VPNConnectionViewController"),
                              [](const PageContext &c) -> BaseViewController * { return new HookRecordingPage(c, nullptr); });
    QByteArray *der = &clientDer_;
    fx->factory->registerPage(QLatin1String(pages::kXAuthViewController),
                              [der](const PageContext &c) -> BaseViewController * { return new CertificateChoicePage(c, der); });
    // Pushed without an animation, so no transition of this first page is mixed with those a test
    // waits for.
    fx->host.pushViewController(QStringLiteral("VPNConnectionViewController"), {}, Transition::None);
    fx->window->showMainWindow();
    settle();
  }
  // The window and its pages go first, while the gateways and requests they refer to still exist.
  // Then the certificates accepted in this test are dropped from the shared session.
  void TearDown() override {
    fx.reset();
    URLSessionManager::sharedInstance().acceptedCertificates().clear();
  }

  // Arguments for a gateway that knows the fixture's users and serves a profile with a name.
  // Without a profile list the gateway offers none, and the sign-in then names "default".
  QStringList gatewayArgs(const QString &authProfilesJson = {}) {
    QStringList args{"--users", usersFile_, "--profile",
                     kova::test::sourceDir() + QStringLiteral("/tests/ui/onboarding/data/named_profile.xml")};
    if (!authProfilesJson.isEmpty()) {
      const QString path = dir_.filePath(QStringLiteral("auth_profiles.json"));
      QFile f(path);
      // EXPECT and not ASSERT, since an ASSERT returns without a value and does not compile in a
      // function that returns one.
      EXPECT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(authProfilesJson.toUtf8());
      args << "--auth-profiles" << path;
    }
    return args;
  }

  // Pages move in real time, not on the fake scheduler. Clicking or reading a page during the
  // slide would race with it, so tests call this after each push or present they go on to use.
  void settle() { KOVA_WAIT_TRUE(!fx->window->isTransitionRunning(), 5000); }
  // The cast is unchecked: className and Page must name the same class, or the returned pointer is
  // used as a type it is not.
  template <typename Page> Page *page(const char *className) {
    return static_cast<Page *>(fx->factory->viewcontrollerOfType(QLatin1String(className)));
  }
  ServerAuthenticationViewController *setupPage() {
    return page<ServerAuthenticationViewController>(pages::kServerAuthenticationViewController);
  }
  LoginViewController *loginPage() { return page<LoginViewController>(pages::kLoginViewController); }
  MultiProfileViewController *savedGatewaysPage() { return page<MultiProfileViewController>(pages::kMultiProfileViewController); }
  DialogViewController *dialog() { return fx->window->sharedDialog(); }
  // A disabled widget ignores the click, and the test would fail much later in some wait, so the
  // state is checked first. A failed ASSERT leaves this helper only; the calling test runs on
  // unless it checks for it.
  void click(QWidget *w) {
    ASSERT_TRUE(w->isEnabled()) << w->objectName().toStdString();
    QTest::mouseClick(w, Qt::LeftButton);
  }
  // Clears first, then sends single key presses so that the field's own edit handling runs. An
  // empty text simply leaves the field empty.
  void type(QLineEdit *field, const QString &text) {
    field->clear();
    QTest::keyClicks(field, text);
  }
  // Joins the texts of every label in the message view, so a test can look for a title or a detail
  // without knowing which label carries it.
  QString bannerText() const {
    QStringList texts;
    for (QLabel *label : fx->window->messageView()->findChildren<QLabel *>())
      texts << label->text();
    return texts.join(QLatin1Char('|'));
  }
  // The journal keeps its entries for the whole test, so this counts every sign-in page presented
  // so far. A count of 2 means that the page has been opened again after the first sign-in.
  int signInPagesShown() const { return static_cast<int>(fx->host.calls.filter(QStringLiteral("present LoginViewController")).size()); }
  // filter() matches the text anywhere in a journal line, and old entries stay. A short text such
  // as "pop" therefore matches every line that contains it, and a true answer does not say when
  // the call happened.
  bool wasCalled(const QString &prefix) const { return !fx->host.calls.filter(prefix).isEmpty(); }
  // Waits until the host was asked for `call` (a prefix of its journal line).
  bool waitForCall(const QString &prefix, int ms = 20000) {
    // qWait keeps the event loop running between looks, which the pages need in order to get their
    // replies. The journal is read once more at the end, so a call that arrives during the last
    // wait still counts.
    QElapsedTimer t;
    t.start();
    while (!wasCalled(prefix) && t.elapsed() < ms)
      QTest::qWait(20);
    return wasCalled(prefix);
  }
  void openSetupPage() {
    fx->host.pushViewController(QLatin1String(pages::kServerAuthenticationViewController), {{QStringLiteral("isFromVPNVC"), "1"}},
                                Transition::FromRight);
    settle();
  }
  // The setup page opened, `gw`'s address typed and Download pressed.
  void downloadFrom(const TestGateway &gw) {
    openSetupPage();
    type(setupPage()->serverUrlTextField(), gw.address());
    click(setupPage()->buttonDownload());
  }
  // The gateway saved as "Lab", chosen on the saved-gateway screen, and Proceed pressed.
  void proceedWithSavedGateway(const TestGateway &gw) {
    // Saves the gateway, opens the list, selects its row and presses Proceed. The failures inside
    // are fatal for this helper alone, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    QString error;
    ASSERT_TRUE(gateways_->addProfile(gw.address(), QStringLiteral("Lab"), &error)) << error.toStdString();
    fx->host.presentViewController(QLatin1String(pages::kMultiProfileViewController), {}, Transition::FromTop, {});
    settle();
    // Row 0 is the entry just added: the archive lies in this test's own temporary folder and
    // starts out empty.
    QWidget *cell = savedGatewaysPage()->tableView()->cellAt(0);
    ASSERT_NE(cell, nullptr);
    // Clicks at half the width and 4 pixels below the top edge; in a cell 300 wide that is the
    // point (150, 4).
    QTest::mouseClick(cell, Qt::LeftButton, {}, QPoint(cell->width() / 2, 4));
    click(savedGatewaysPage()->buttonProceed());
  }
  // Serves the first sign-in of a test. The journal keeps the first "present" entry, so on a
  // second round the wait would return at once, before the page is back; retry tests wait for a
  // count of 2 and type into the page themselves.
  void signIn(const QString &user, const QString &password) {
    ASSERT_TRUE(waitForCall(QStringLiteral("present LoginViewController")));
    settle();
    type(loginPage()->userNameTF(), user);
    type(loginPage()->passwordSTF(), password);
    click(loginPage()->nextButton());
  }
  // Polls the recorded hand-overs while the event loop runs. False after the limit means that no
  // profile was handed over, and callers then print a journal to show how far the flow got.
  bool waitForDownload(int ms = 20000) {
    QElapsedTimer t;
    t.start();
    while (requests_.downloaded.empty() && t.elapsed() < ms)
      QTest::qWait(20);
    return !requests_.downloaded.empty();
  }

  QTemporaryDir dir_;
  QString usersFile_;
  QByteArray clientDer_;
  // Declared before gateways_, which is given a raw pointer to it.
  std::shared_ptr<kova::profile::SettingsStore> defaults_;
  std::unique_ptr<kova::profile::SavedGateways> gateways_;
  // The pages hold a reference to this object, so it is declared before fx and outlives the
  // window.
  RecordingOnboardingRequests requests_;
  std::unique_ptr<WindowFixture> fx;
};

// Follows the setup page from a rejected address to the hand-over. The host's certificate comes
// from the test CA, so no dialog may appear on the way.
TEST_F(Onboarding, CaSignedHostSignsInWithPasswordOnTheServerSetupPage) {
  TestGateway gw;
  ASSERT_TRUE(gw.start(TestPki::instance().serverDir(),
                       gatewayArgs(QStringLiteral(R"([{"name": "Corp", "description": "Corporate", "type": 0}])"))));
  openSetupPage();
  // A typed address that is not a host with an optional port goes nowhere.
  type(setupPage()->serverUrlTextField(), QStringLiteral("https://") + gw.address());
  click(setupPage()->buttonDownload());
  // The refusal is expected directly after the click, without a wait, so the address has to be
  // checked before any request goes out. The gateway's own event list confirms that it served
  // nothing.
  EXPECT_TRUE(wasCalled(QStringLiteral("banner 1 Invalid user input")));
  EXPECT_FALSE(gw.events().contains("AUTHPAGE served"));

  type(setupPage()->serverUrlTextField(), gw.address());
  click(setupPage()->buttonDownload());
  // One password profile on the page: straight to the sign-in page, no list.
  signIn(QStringLiteral("alice"), QStringLiteral("alice-pw"));
  ASSERT_TRUE(waitForDownload()) << fx->host.calls.join('\n').toStdString();
  EXPECT_TRUE(gw.events().contains("LOGIN alice ok"));
  EXPECT_TRUE(gw.events().contains("CONFIG served"));
  EXPECT_FALSE(wasCalled(QStringLiteral("present WebAuthenticationListViewController")));
  // The chosen profile's name went with the sign-in ("vap=Corp").
  EXPECT_FALSE(gw.events().filter(QStringLiteral("LOGIN-BODY")).filter(QString::fromLatin1(QByteArray("vap=Corp").toHex())).isEmpty());
  // The user name typed on the sign-in page travels with the profile to the hand-over.
  EXPECT_EQ(requests_.downloaded.front()->userName(), QStringLiteral("alice"));
  EXPECT_TRUE(wasCalled(QStringLiteral("pop fromLeft")));
  EXPECT_FALSE(wasCalled(QStringLiteral("dialog")));
  // The server setup page does not clear the stored profiles; the manager's hand-over replaces them.
  EXPECT_FALSE(requests_.calls.contains(QStringLiteral("clearProfiles")));
}

// SHA-256 of the DER of the PEM certificate at `path`, lower-case hex.
QString sha256OfPem(const QString &path) {
  // Goes through the DER form because a fingerprint covers the certificate's bytes, not the PEM
  // text with its line breaks and header. An unreadable certificate ends as the hash of no bytes,
  // which matches no real fingerprint.
  const QByteArray pem = readFile(path);
  BIO *bio = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
  X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // With a null pointer i2d_X509 allocates the buffer itself and stores its address here, so it
  // has to be released with OPENSSL_free.
  unsigned char *der = nullptr;
  const int len = cert ? i2d_X509(cert, &der) : 0;
  X509_free(cert);
  // The encoder returns a negative number on error; it is turned into a length of 0 so that it
  // never reaches the array as a size.
  const QByteArray bytes(reinterpret_cast<const char *>(der), len > 0 ? len : 0);
  OPENSSL_free(der);
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Checks both halves of the dialog: that it shows enough to identify the certificate, and that
// pressing Return without reading it accepts nothing.
TEST_F(Onboarding, UntrustedDialogShowsTheCertificateAndReturnCancels) {
  TestGateway gw;
  ASSERT_TRUE(gw.start(TestPki::instance().selfSignedA(), gatewayArgs()));
  ASSERT_NO_FATAL_FAILURE(proceedWithSavedGateway(gw));
  ASSERT_TRUE(waitForCall(QStringLiteral("dialog Server certificate error")));
  ASSERT_TRUE(dialog()->isShowing());

  QStringList pairs;
  const QString hex = sha256OfPem(TestPki::instance().selfSignedA() + QStringLiteral("/server.crt")).toUpper();
  // Splits the 64 hex digits of the hash into 32 pairs, which are joined with colons below:
  // "AB12CD" would become "AB:12:CD".
  for (qsizetype i = 0; i + 1 < hex.size(); i += 2)
    pairs << hex.mid(i, 2);
  const QString text = dialog()->accessibilityDialogMsg();
  EXPECT_TRUE(text.contains(QStringLiteral("Subject: CN=localhost,O=Kova Test"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("Issuer: CN=localhost,O=Kova Test"))) << text.toStdString();
  // The dates depend on when the test certificates were made, so only their form and the UTC mark
  // are checked.
  EXPECT_TRUE(text.contains(QRegularExpression(QStringLiteral(
      "Valid from \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC to \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC"))))
      << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("SHA-256: ") + pairs.join(QLatin1Char(':')))) << text.toStdString();

  // The safe answer is the emphasised default, first in the row.
  FlatButton *safe = dialog()->defaultButton();
  // Takes whichever button is not the default, so the checks below do not assume which of the two
  // is button1.
  FlatButton *risky = safe == dialog()->button1() ? dialog()->button2() : dialog()->button1();
  EXPECT_EQ(safe->text(), QStringLiteral("Cancel"));
  EXPECT_EQ(risky->text(), QStringLiteral("Continue"));
  EXPECT_EQ(safe->decoratedBackgroundColor(), colors::actionButtonBlueColor());
  EXPECT_NE(risky->decoratedBackgroundColor(), colors::actionButtonBlueColor());
  EXPECT_LT(safe->x(), risky->x());

  // The key goes to the dialog itself and not to a button, so the dialog's own choice of default
  // is what gets tested.
  QTest::keyClick(dialog(), Qt::Key_Return);
  EXPECT_FALSE(dialog()->isShowing());
  EXPECT_FALSE(requests_.calls.contains(QStringLiteral("accept")));
  // Looks into the shared session as well, because an acceptance that bypassed the recorded
  // request would not show in calls.
  EXPECT_FALSE(URLSessionManager::sharedInstance().acceptedCertificates().hasAnyFor(QStringLiteral("localhost")));
}

// Guards against accepting "the last refused certificate". Host A's certificate is on screen when
// host B is refused; Continue must then store A's fingerprint under localhost and nothing for B.
TEST_F(Onboarding, ContinueAcceptsTheShownCertificateNotALaterRejection) {
  TestGateway shownHost;
  ASSERT_TRUE(shownHost.start(TestPki::instance().selfSignedA(), gatewayArgs()));
  TestGateway otherHost;
  ASSERT_TRUE(otherHost.start(TestPki::instance().selfSignedB(), gatewayArgs()));
  ASSERT_NO_FATAL_FAILURE(proceedWithSavedGateway(shownHost));
  ASSERT_TRUE(waitForCall(QStringLiteral("dialog Server certificate error")));
  ASSERT_TRUE(dialog()->isShowing());

  // While the dialog waits, a request in the background is refused by another host.
  auto background = std::async(std::launch::async, [&otherHost] {
    kova::profile::QVDownloadConfig other(kova::profile::Controller(otherHost.address("127.0.0.1"), "10.10.0.1", "Other"),
                                          std::nullopt, QString(), QString());
    kova::profile::GatewayError error;
    other.getAuthProfiles(true, &error, 10);
    return error.code;
  });
  // get() waits for the background request to end, so B's refusal is certain to be the most recent
  // one before Continue is clicked. It also ends the use of otherHost, which the lambda holds by
  // reference.
  ASSERT_EQ(background.get(), kova::profile::kServerUntrustedErrorCode);

  click(dialog()->button1());  // Continue
  auto &accepted = URLSessionManager::sharedInstance().acceptedCertificates();
  // The whole list is compared, so an additional fingerprint for the same host would fail as well
  // as a wrong one.
  EXPECT_EQ(accepted.fingerprintsFor(QStringLiteral("localhost")),
            QStringList{sha256OfPem(TestPki::instance().selfSignedA() + QStringLiteral("/server.crt"))});
  EXPECT_FALSE(accepted.hasAnyFor(QStringLiteral("127.0.0.1")));
}

TEST_F(Onboarding, SelfSignedHostAsksAndContinueSucceedsFromTheSavedGatewayScreen) {
  TestGateway gw;
  ASSERT_TRUE(gw.start(TestPki::instance().selfSignedA(), gatewayArgs()));
  ASSERT_NO_FATAL_FAILURE(proceedWithSavedGateway(gw));
  // Read directly after the click on Proceed with no wait in between: the page must show itself
  // busy and block a second press at once, not when the first answer arrives.
  EXPECT_EQ(savedGatewaysPage()->waitActivity()->statusLabel()->text(), QStringLiteral("Fetching authentication servers..."));
  EXPECT_FALSE(savedGatewaysPage()->buttonProceed()->isEnabled());

  ASSERT_TRUE(waitForCall(QStringLiteral("dialog Server certificate error")));
  ASSERT_TRUE(dialog()->isShowing());
  click(dialog()->button1());
  // Accepted for this host only.
  auto &accepted = URLSessionManager::sharedInstance().acceptedCertificates();
  EXPECT_TRUE(accepted.hasAnyFor(QStringLiteral("localhost"))) << requests_.calls.join(QLatin1Char(' ')).toStdString();
  EXPECT_FALSE(accepted.hasAnyFor(QStringLiteral("127.0.0.1")));

  signIn(QStringLiteral("alice"), QStringLiteral("alice-pw"));
  ASSERT_TRUE(waitForDownload()) << fx->host.calls.join('\n').toStdString();
  EXPECT_TRUE(gw.events().contains("CONFIG served"));
  // The old profiles went only once the new one had arrived, and the entry is the current one.
  const int cleared = static_cast<int>(requests_.calls.indexOf(QStringLiteral("clearProfiles")));
  // indexOf gives -1 when the entry is missing. Without this line -1 would count as "before" the
  // hand-over, and the comparison below would pass although nothing had been cleared.
  ASSERT_GE(cleared, 0);
  EXPECT_LT(cleared, requests_.calls.indexOf(QStringLiteral("handleKovaProfileDownload")));
  ASSERT_NE(gateways_->currentConnectedProfile(), nullptr);
  EXPECT_EQ(gateways_->currentConnectedProfile()->strVpnName, QStringLiteral("Lab"));
  EXPECT_TRUE(wasCalled(QStringLiteral("dismiss fromTop")));
}

// The same refusal as on the saved-gateway screen, but started from the setup page, which has to
// become usable again: Download enabled, no spinner and no profile handed over.
TEST_F(Onboarding, SelfSignedHostRefusedEndsIdleWithNothingAccepted) {
  TestGateway gw;
  ASSERT_TRUE(gw.start(TestPki::instance().selfSignedA(), gatewayArgs()));
  downloadFrom(gw);
  ASSERT_TRUE(waitForCall(QStringLiteral("dialog Server certificate error")));
  // Return answers Cancel: the safe default.
  QTest::keyClick(dialog(), Qt::Key_Return);
  EXPECT_FALSE(dialog()->isShowing());
  EXPECT_FALSE(URLSessionManager::sharedInstance().acceptedCertificates().hasAnyFor(QStringLiteral("localhost")));
  EXPECT_TRUE(setupPage()->buttonDownload()->isEnabled());
  EXPECT_FALSE(setupPage()->statusActivityView()->isActive());
  EXPECT_TRUE(requests_.downloaded.empty());
}

TEST_F(Onboarding, ClientCertificateHostSignsInWithTheChosenIdentity) {
  const QString pki = dir_.filePath(QStringLiteral("client"));
  // Blocks until the script has finished; any exit code but 0 means that the files read below may
  // be missing.
  ASSERT_EQ(QProcess::execute(kova::test::gatewayScript("make-test-pki"),
                              {"client", pki, TestPki::instance().caDir(), "Alice Cert"}),
            0);
  const QByteArray pem = readFile(pki + QStringLiteral("/client.crt"));
  BIO *bio = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
  X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  unsigned char *out = nullptr;
  const int len = i2d_X509(cert, &out);
  // Filled in only now, after the page was registered. This works because the page holds the
  // address of clientDer_ and reads it on the click.
  clientDer_ = QByteArray(reinterpret_cast<const char *>(out), len);
  OPENSSL_free(out);
  X509_free(cert);
  requests_.keyPath = pki + QStringLiteral("/client.key");

  TestGateway gw;
  ASSERT_TRUE(gw.start(TestPki::instance().serverDir(),
                       gatewayArgs(QStringLiteral(R"([{"name": "Certs", "description": "Certificate", "type": 2}])")) +
                           QStringList{"--client-ca", TestPki::instance().caDir() + QStringLiteral("/ca.crt")}));
  downloadFrom(gw);
  ASSERT_TRUE(waitForCall(QStringLiteral("present XAuthViewController")));
  settle();
  auto *choice = static_cast<CertificateChoicePage *>(fx->factory->viewcontrollerOfType(QLatin1String(pages::kXAuthViewController)));
  EXPECT_EQ(choice->inputAttributes().value(QStringLiteral("screenName")).toString(), QStringLiteral("serverAuthentication"));
  // The number is the same as the "type" of the offered profile in the JSON above.
  EXPECT_EQ(choice->inputAttributes().value(QLatin1String(keyInputAttributeXauthType)).toInt(), 2);
  click(choice->use);
  ASSERT_TRUE(waitForDownload()) << fx->host.calls.join('\n').toStdString();
  // The gateway reports the name from the certificate it received, which is the one given to the
  // script, so this shows that the chosen identity was used on the connection.
  EXPECT_TRUE(gw.events().contains("LOGIN cert:Alice Cert ok")) << gw.events().join('\n').toStdString();
  EXPECT_TRUE(gw.events().contains("CONFIG served"));
  // Nobody typed a name in a certificate sign-in, so the profile carries none.
  EXPECT_TRUE(requests_.downloaded.front()->userName().isEmpty());
}

// Bob's password is accepted but answered with a request for a second code. The page then waits on
// the scheduler before opening the sign-in page again, and the test moves that clock itself.
TEST_F(Onboarding, NextTokenReopensTheSignInPageWithTheGatewaysText) {
  TestGateway gw;
  ASSERT_TRUE(gw.start(TestPki::instance().serverDir(), gatewayArgs()));
  downloadFrom(gw);
  signIn(QStringLiteral("bob"), QStringLiteral("bob-pw"));
  // The gateway asks; the page is idle and the next-token flag set until the sign-in page is back.
  KOVA_WAIT_TRUE(setupPage()->onboarding().configDownloader() &&
                     setupPage()->onboarding().configDownloader()->isPinBasedAuth,
                 20000);
  settle();
  // Still one page although real time has passed in settle(): the reopening hangs on the fake
  // clock, which has not moved yet. Advancing it by 600 makes the second page appear at once.
  EXPECT_EQ(fx->host.calls.filter(QStringLiteral("present LoginViewController")).size(), 1);
  fx->scheduler.advance(600);
  EXPECT_EQ(fx->host.calls.filter(QStringLiteral("present LoginViewController")).size(), 2);
  settle();
  EXPECT_EQ(loginPage()->decorativeInformativeLabel()->text(), QStringLiteral("Enter the next token code"));
  // The field must be empty, or the old password would be mixed with the token.
  EXPECT_TRUE(loginPage()->passwordSTF()->text().isEmpty());
  type(loginPage()->passwordSTF(), QStringLiteral("424242"));
  click(loginPage()->nextButton());
  ASSERT_TRUE(waitForDownload()) << gw.events().join('\n').toStdString();
  EXPECT_TRUE(gw.events().contains("NEXTPIN ok"));
  // The downloader goes away with the finished attempt, so no next-token state is left for a later
  // one.
  EXPECT_FALSE(setupPage()->onboarding().configDownloader());
  // This gateway offers no profile (both its lists say "N/A"): the sign-in names "default".
  const QStringList signIns = gw.events().filter(QStringLiteral("LOGIN-BODY"));
  ASSERT_FALSE(signIns.isEmpty());
  // The gateway logs the request body as hex, so the expected text is converted too:
  // "&vap=default" becomes 267661703d64656661756c74. As it must stand at the end, a longer name
  // starting with "default" would not pass.
  EXPECT_TRUE(signIns.front().endsWith(QString::fromLatin1(QByteArray("&vap=default").toHex()))) << signIns.front().toStdString();
}

// The gateway holds the profile back for 30 seconds, which leaves time to press Cancel in the
// middle of the download.
TEST_F(Onboarding, CancelWhileDownloadingEndsIdleWithDownloadFailed) {
  TestGateway gw;
  ASSERT_TRUE(gw.start(TestPki::instance().serverDir(), gatewayArgs() + QStringList{"--config-delay", "30"}));
  downloadFrom(gw);
  signIn(QStringLiteral("alice"), QStringLiteral("alice-pw"));
  KOVA_WAIT_EQ(setupPage()->statusActivityView()->statusLabel()->text(),
               QStringLiteral("Downloading VPN profile..."), 20000);
  // The label alone shows that the page believes it is downloading. This event shows that the
  // request has reached the gateway, so Cancel has a real connection to end.
  ASSERT_TRUE(gw.waitForEvent("CONFIG waiting", 20000));
  click(setupPage()->buttonCancel());
  // Idle at once, the page stays; the cancelled request then reports.
  EXPECT_FALSE(setupPage()->statusActivityView()->isActive());
  EXPECT_TRUE(setupPage()->buttonDownload()->isEnabled());
  EXPECT_FALSE(wasCalled(QStringLiteral("pop")));
  ASSERT_TRUE(waitForCall(QStringLiteral("banner 1 Download failed")));
  EXPECT_TRUE(requests_.downloaded.empty());
  // The gateway has to see the connection close; an idle page alone would not prove that the
  // request was given up.
  EXPECT_TRUE(gw.waitForEvent("CONFIG closed-by-client", 10000)) << gw.events().join(QLatin1Char('\n')).toStdString();
}

// The late report of a cancelled request must be recognised as belonging to the old attempt. If it
// were taken for the new one, it would show "Download failed" and drop the new downloader.
TEST_F(Onboarding, ACancelledDownloadDoesNotEndTheNextAttempt) {
  TestGateway gw;
  ASSERT_TRUE(gw.start(TestPki::instance().serverDir(), gatewayArgs() + QStringList{"--config-delay", "30"}));
  downloadFrom(gw);
  signIn(QStringLiteral("alice"), QStringLiteral("alice-pw"));
  ASSERT_TRUE(gw.waitForEvent("CONFIG waiting", 20000));
  // Cancel and start again before the cancelled request has reported.
  click(setupPage()->buttonCancel());
  click(setupPage()->buttonDownload());
  // Counts to 2 because the first attempt's page is still in the journal; a plain wait for the
  // text would be satisfied at once.
  KOVA_WAIT_TRUE(fx->host.calls.filter(QStringLiteral("present LoginViewController")).size() == 2, 20000);
  EXPECT_FALSE(wasCalled(QStringLiteral("banner 1 Download failed"))) << fx->host.calls.join('\n').toStdString();
  EXPECT_TRUE(setupPage()->onboarding().configDownloader() != nullptr);
}

TEST_F(Onboarding, SignInPageAfterAFailureKeepsAddressAndUserAndEmptiesThePassword) {
  TestGateway gw;
  ASSERT_TRUE(gw.start(TestPki::instance().serverDir(), gatewayArgs()));
  // Read while the gateway runs, then used after it has stopped, so the address is well formed but
  // refuses the connection.
  const QString address = gw.address();
  gw.stop(); // nobody answers there now
  fx->host.pushViewController(QLatin1String(pages::kLoginViewController), {}, Transition::FromRight);
  settle();
  LoginViewController *login = loginPage();
  type(login->serverURLTF(), address);
  type(login->userNameTF(), QStringLiteral("alice"));
  type(login->passwordSTF(), QStringLiteral("alice-pw"));
  click(login->nextButton());
  ASSERT_TRUE(waitForCall(QStringLiteral("banner 1 Download failed")));
  EXPECT_TRUE(login->nextButton()->isEnabled());
  type(login->passwordSTF(), QStringLiteral("again"));
  // The keys are added at the end of the present name, giving "alicex". Changing the user name is
  // also what empties the password "again" typed just before.
  QTest::keyClicks(login->userNameTF(), QStringLiteral("x"));
  EXPECT_EQ(login->serverURLTF()->text(), address);
  EXPECT_EQ(login->userNameTF()->text(), QStringLiteral("alicex"));
  EXPECT_TRUE(login->passwordSTF()->text().isEmpty());
}

// The gateway does its part and serves the file, so the failure has to come from the client's
// check of the profile. The arguments are written out because gatewayArgs() names a different
// profile file.
TEST_F(Onboarding, AProfileWithoutANameIsAFailedDownload) {
  TestGateway gw;
  ASSERT_TRUE(gw.start(TestPki::instance().serverDir(),
                       {"--users", usersFile_, "--profile",
                        kova::test::sourceDir() + QStringLiteral("/tests/gateway/data/profile.xml")}));
  downloadFrom(gw);
  signIn(QStringLiteral("alice"), QStringLiteral("alice-pw"));
  ASSERT_TRUE(waitForCall(QStringLiteral("banner 1 Download failed")));
  EXPECT_TRUE(gw.events().contains("CONFIG served"));
  EXPECT_TRUE(requests_.downloaded.empty());
  EXPECT_FALSE(wasCalled(QStringLiteral("pop")));
}

TEST_F(Onboarding, LockedOutSwitchDialogKeepsContinueOff) {
  // The switch dialog's Continue follows the message; a dialog refused while it shows leaves it off.
  fx->window->showDialogWithTitle(QStringLiteral("Warning"),
                                  {{QLatin1String(keyInputAttributeDialogButton1String), QStringLiteral("Continue")},
                                   {QLatin1String(keyInputAttributeDialogButton2String), QStringLiteral("Cancel")},
                                   {QLatin1String(keyInputAttributeDialogType), 2},
                                   {QLatin1String(keyInputAttributeDialogButton1Enabled), false}},
                                  DialogCallback());
  EXPECT_FALSE(dialog()->button1()->isEnabled());
  // Asks for a second dialog while the first is up. This one does not switch Continue off, so if
  // it were taken over, even partly, the button would become enabled or the title would change.
  fx->window->showDialogWithTitle(QStringLiteral("Server certificate error"),
                                  {{QLatin1String(keyInputAttributeDialogButton1String), QStringLiteral("Continue")},
                                   {QLatin1String(keyInputAttributeDialogType), 2}},
                                  DialogCallback());
  EXPECT_FALSE(dialog()->button1()->isEnabled());
  EXPECT_EQ(dialog()->titleLabel()->text(), QStringLiteral("Warning"));
}

// Given an address name, the sign-in page works as a question: it returns user name and password
// to its opener and contacts no gateway itself. The answer counter shows that each showing gives
// at most one answer.
TEST_F(Onboarding, SignInPageInCredentialModeChecksAndHandsBackTheTwoKeys) {
  QVariant result;
  int answers = 0;
  const auto present = [&](const QVariantMap &input) {
    fx->host.presentViewController(QLatin1String(pages::kLoginViewController), input, Transition::FromTop,
                                   [&](const QVariant &r) {
                                     result = r;
                                     ++answers;
                                   });
    settle();
  };
  present({{QLatin1String(pages::keyAddressName), QStringLiteral("a-rather-long-gateway-name.example.com:8443")},
           {QLatin1String(kLoginInformationMessageKey), QStringLiteral("Enter the\nnext code")}});
  LoginViewController *login = loginPage();
  EXPECT_FALSE(login->serverURLTF()->isVisible());
  // The long name is cut to its first 23 characters, "a-rather-long-gateway-n", and three dots are
  // added.
  EXPECT_EQ(login->decorativeHeadingLabel()->text(), QStringLiteral("Connecting to: a-rather-long-gateway-n..."));
  // The line break is removed and not replaced by a space, so "the" and "next" run together.
  EXPECT_EQ(login->decorativeInformativeLabel()->text(), QStringLiteral("Enter thenext code"));
  // Empty fields: the first one is named, nothing is handed back.
  type(login->userNameTF(), QString());
  click(login->nextButton());
  EXPECT_TRUE(wasCalled(QStringLiteral("banner 1 Invalid user input")));
  // A failed check must leave the page open without answering, or the opener would go on with
  // empty credentials.
  EXPECT_EQ(answers, 0);
  type(login->userNameTF(), QStringLiteral("alice"));
  type(login->passwordSTF(), QStringLiteral("pw"));
  click(login->nextButton());
  ASSERT_EQ(answers, 1);
  EXPECT_EQ(requests_.smartCardRefreshes, 0); // the opener signs in; it refreshes for itself
  EXPECT_EQ(result.toMap(), (QVariantMap{{QLatin1String(keyInputAttributeUsername), QStringLiteral("alice")},
                                         {QLatin1String(keyInputAttributePassword), QStringLiteral("pw")}}));
  settle();
  // Shown again: the user name stays, the password is empty; Cancel hands back nothing.
  present({{QLatin1String(pages::keyAddressName), QStringLiteral("gw")}});
  EXPECT_EQ(login->decorativeHeadingLabel()->text(), QStringLiteral("Connecting to: gw"));
  // Without a message in the input the standard text comes back; the text of the previous showing
  // must not remain.
  EXPECT_EQ(login->decorativeInformativeLabel()->text(), QStringLiteral("Please provide credential"));
  EXPECT_EQ(login->userNameTF()->text(), QStringLiteral("alice"));
  EXPECT_TRUE(login->passwordSTF()->text().isEmpty());
  click(login->cancelButton());
  // Cancel does call back, with an invalid value. The opener can thus tell "cancelled" from "still
  // open".
  EXPECT_EQ(answers, 2);
  EXPECT_FALSE(result.isValid());
}

// Credential mode on a short page: the credentials, Next, Cancel and the spinner move up 50
// points into the hidden address field's room, once; later refreshes and relayouts keep them
// there; full sign-in gives the address field its room back. A tall page keeps everything in place.
TEST_F(Onboarding, SignInPageCredentialModeMovesTheCredentialsUpOnceOnAShortPage) {
  struct Case {
    const char *what;
    int pageHeight;
    int lift;
  } cases[] = {{"short page", 300, 50}, {"tall page", 900, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Built directly and not through the window, so its height can be set freely and no transition
    // moves it. For the same reason awakeFromNib() has to be called by hand.
    LoginViewController page(fx->context, requests_);
    page.awakeFromNib();
    page.resize(360, c.pageHeight);
    page.show();
    page.updateView(nullptr); // full sign-in: where the layout puts the views
    QWidget *moved[] = {page.credentialsView(), page.nextButton(), page.cancelButton(), page.waitActivity()};
    QList<int> laidOut;
    for (QWidget *w : moved)
      laidOut << w->y();
    // The hidden address field's frame may round one point differently.
    const auto expectLifted = [&](const char *when, int lift) {
      SCOPED_TRACE(when);
      for (int i = 0; i < 3; ++i) // the idle spinner is hidden and not laid out
        EXPECT_NEAR(moved[i]->y(), laidOut[i] - lift, 1) << moved[i]->objectName().toStdString();
    };
    page.setInputAttributes({{QLatin1String(pages::keyAddressName), QStringLiteral("gw.example")}});
    page.updateView(nullptr);
    expectLifted("first refresh", c.lift);
    // The same input once more: the lift must not add up with each refresh.
    page.updateView(nullptr);
    expectLifted("second refresh", c.lift);
    page.resize(380, c.pageHeight);
    // A resize leaves its layout work as a posted event. Delivering it here makes the new
    // positions readable at once, without waiting for the event loop.
    QCoreApplication::sendPostedEvents();
    expectLifted("relayout", c.lift);
    // Without an address name the page returns to full sign-in, where the lift has to be taken
    // back completely.
    page.setInputAttributes({});
    page.updateView(nullptr);
    QCoreApplication::sendPostedEvents();
    expectLifted("full sign-in", 0);
    page.setInputAttributes({{QLatin1String(pages::keyAddressName), QStringLiteral("gw.example")}});
    page.updateView(nullptr);
    QCoreApplication::sendPostedEvents();
    expectLifted("credential mode again", c.lift);
  }
}

// The page is pushed with no input, so it runs the whole download itself: address, sign-in and
// profile, with no second sign-in page on top.
TEST_F(Onboarding, SignInPageFullSignInDownloadsTheProfileItself) {
  TestGateway gw;
  ASSERT_TRUE(gw.start(TestPki::instance().serverDir(),
                       gatewayArgs(QStringLiteral(R"([{"name": "Corp", "description": "Corporate", "type": 0}])"))));
  fx->host.pushViewController(QLatin1String(pages::kLoginViewController), {}, Transition::FromRight);
  settle();
  LoginViewController *login = loginPage();
  EXPECT_TRUE(login->serverURLTF()->isVisible());
  // Cancel has nothing to stop while the page is idle, before the attempt and again after it.
  EXPECT_FALSE(login->cancelButton()->isEnabled());
  click(login->nextButton());
  EXPECT_TRUE(wasCalled(QStringLiteral("banner 1 Invalid user input")));
  EXPECT_EQ(requests_.smartCardRefreshes, 1); // before the check: a card inserted meanwhile counts
  type(login->serverURLTF(), gw.address());
  type(login->userNameTF(), QStringLiteral("alice"));
  type(login->passwordSTF(), QStringLiteral("alice-pw"));
  click(login->nextButton());
  ASSERT_TRUE(waitForDownload()) << fx->host.calls.join('\n').toStdString();
  // The journal writes "present" when the onboarding opens the sign-in page. This page was pushed,
  // so the absence of that entry shows that the typed credentials were used without asking again.
  EXPECT_FALSE(wasCalled(QStringLiteral("present LoginViewController")));
  EXPECT_TRUE(gw.events().contains("LOGIN alice ok"));
  EXPECT_TRUE(login->passwordSTF()->text().isEmpty());
  EXPECT_FALSE(login->cancelButton()->isEnabled());
}

// A refused sign-in names the credentials and asks again on the sign-in page, user name kept; the
// right password then goes through on the same attempt.
TEST_F(Onboarding, AWrongPasswordAsksAgainOnTheSignInPageWithTheUserNameKept) {
  TestGateway gw;
  ASSERT_TRUE(gw.start(TestPki::instance().serverDir(), gatewayArgs()));
  downloadFrom(gw);
  signIn(QStringLiteral("alice"), QStringLiteral("wrong"));
  KOVA_WAIT_TRUE(gw.events().contains("LOGIN alice fail"), 20000);
  // The delay before the page asks again follows the refused page's slide away: the fake clock
  // moves only once that slide, which runs in real time, is over.
  settle();
  // The comma moves the fake clock by 600 and then counts, on every look of the wait macro. The
  // outer parentheses keep that comma from splitting the macro's arguments.
  KOVA_WAIT_TRUE((fx->scheduler.advance(600), signInPagesShown() == 2), 20000);
  settle();
  EXPECT_EQ(fx->window->topViewController(), loginPage());
  EXPECT_TRUE(bannerText().contains(QStringLiteral("User authentication failed."))) << bannerText().toStdString();
  EXPECT_TRUE(bannerText().contains(QStringLiteral("Verify username/password.")));
  // The user is told in words what to do; the bare status number must not reach the banner.
  EXPECT_FALSE(bannerText().contains(QStringLiteral("403")));
  EXPECT_EQ(loginPage()->userNameTF()->text(), QStringLiteral("alice"));
  EXPECT_TRUE(loginPage()->passwordSTF()->text().isEmpty());
  // A refusal of the sign-in says so; it is no failed download.
  EXPECT_TRUE(wasCalled(QStringLiteral("banner 1 Sign-in refused"))) << fx->host.calls.join('\n').toStdString();
  // Confirmed here so that the check after the next click shows a change and not a banner that was
  // absent all along.
  EXPECT_TRUE(fx->window->messageView()->takesRoom());
  type(loginPage()->passwordSTF(), QStringLiteral("alice-pw"));
  click(loginPage()->nextButton());
  // The new try takes the refusal's banner away at once, not once its time is up.
  EXPECT_FALSE(fx->window->messageView()->takesRoom());
  ASSERT_TRUE(waitForDownload()) << fx->host.calls.join('\n').toStdString();
  EXPECT_TRUE(gw.events().contains("LOGIN alice ok"));
  EXPECT_FALSE(fx->window->messageView()->takesRoom());
}

// In full sign-in the page holds everything needed for a retry, so it stays on top with address
// and name kept and Next enabled.
TEST_F(Onboarding, AWrongPasswordInFullSignInStaysOnThePageWithAddressAndUserName) {
  TestGateway gw;
  ASSERT_TRUE(gw.start(TestPki::instance().serverDir(), gatewayArgs()));
  fx->host.pushViewController(QLatin1String(pages::kLoginViewController), {}, Transition::FromRight);
  settle();
  LoginViewController *login = loginPage();
  type(login->serverURLTF(), gw.address());
  type(login->userNameTF(), QStringLiteral("alice"));
  type(login->passwordSTF(), QStringLiteral("wrong"));
  click(login->nextButton());
  ASSERT_TRUE(waitForCall(QStringLiteral("banner 1 Sign-in refused")));
  EXPECT_TRUE(bannerText().contains(QStringLiteral("User authentication failed."))) << bannerText().toStdString();
  EXPECT_EQ(fx->window->topViewController(), login);
  EXPECT_EQ(login->serverURLTF()->text(), gw.address());
  EXPECT_EQ(login->userNameTF()->text(), QStringLiteral("alice"));
  EXPECT_TRUE(login->nextButton()->isEnabled());
  // One request body means that the refused password was sent once and not repeated by itself.
  EXPECT_EQ(gw.events().filter(QStringLiteral("LOGIN-BODY")).size(), 1);
}

// The gateway asks for a next token during a full sign-in: nobody has typed one, so the password
// is never sent as the token and nothing is sent again; the page waits busy until Cancel.
TEST_F(Onboarding, FullSignInNeverSendsThePasswordAsTheNextToken) {
  TestGateway gw;
  ASSERT_TRUE(gw.start(TestPki::instance().serverDir(), gatewayArgs() + QStringList{"--nextpin-message", ""}));
  fx->host.pushViewController(QLatin1String(pages::kLoginViewController), {}, Transition::FromRight);
  settle();
  LoginViewController *login = loginPage();
  type(login->serverURLTF(), gw.address());
  type(login->userNameTF(), QStringLiteral("bob"));
  type(login->passwordSTF(), QStringLiteral("bob-pw"));
  click(login->nextButton());
  KOVA_WAIT_TRUE(gw.events().contains("LOGIN bob nextpin"), 20000);
  // Time passes: a repeat would be on the wire within a few of the page scheduler's steps.
  for (int i = 0; i < 5; ++i) {
    // Both clocks have to move: the fake one fires what the page has scheduled, five times 600,
    // and the real 200 ms after each step give a request time to reach the gateway.
    fx->scheduler.advance(600);
    QTest::qWait(200);
  }
  EXPECT_EQ(gw.events().filter(QStringLiteral("LOGIN-BODY")).size(), 1) << gw.events().join('\n').toStdString();
  // No event of the token step at all, so the password was not offered as a token even once.
  EXPECT_TRUE(gw.events().filter(QStringLiteral("NEXTPIN")).isEmpty());
  EXPECT_FALSE(wasCalled(QStringLiteral("present LoginViewController")));
  EXPECT_TRUE(login->waitActivity()->isActive());
  EXPECT_FALSE(login->nextButton()->isEnabled());
  // Cancel is clickable because the page is still busy, and it is the way out: afterwards the page
  // is idle with the user name kept.
  click(login->cancelButton());
  EXPECT_FALSE(login->waitActivity()->isActive());
  EXPECT_TRUE(login->nextButton()->isEnabled());
  EXPECT_EQ(login->userNameTF()->text(), QStringLiteral("bob"));
}

// A profile that cannot be written to the store is reported and not shown as stored: the saved
// gateway stays unmarked, the screen stays, nothing is handed over.
TEST_F(Onboarding, AProfileThatCannotBeStoredIsReportedAndNotShownAsStored) {
  // Set before the flow starts. The sign-in and the download succeed, and the failure comes at the
  // step that writes the profile.
  requests_.storeFails = true;
  TestGateway gw;
  ASSERT_TRUE(gw.start(TestPki::instance().serverDir(), gatewayArgs()));
  ASSERT_NO_FATAL_FAILURE(proceedWithSavedGateway(gw));
  signIn(QStringLiteral("alice"), QStringLiteral("alice-pw"));
  ASSERT_TRUE(waitForCall(QStringLiteral("banner 1 Failed to save VPN configuration"))) << fx->host.calls.join('\n').toStdString();
  EXPECT_TRUE(gw.events().contains("CONFIG served"));
  EXPECT_TRUE(bannerText().contains(QStringLiteral("No space left on device"))) << bannerText().toStdString();
  EXPECT_TRUE(requests_.downloaded.empty());
  // The gateway may be marked as the current one only after its profile has been stored; otherwise
  // the screen would show a connection whose profile does not exist.
  EXPECT_EQ(gateways_->currentConnectedProfile(), nullptr);
  settle();
  EXPECT_EQ(fx->window->topViewController(), savedGatewaysPage());
  EXPECT_TRUE(savedGatewaysPage()->buttonProceed()->isEnabled());
  EXPECT_FALSE(savedGatewaysPage()->waitActivity()->isActive());
}

// Old profiles that could not be cleared stay the stored ones: the new profile is not stored
// beside them, and the page says why.
TEST_F(Onboarding, OldProfilesThatCannotBeClearedKeepTheNewOneOut) {
  requests_.clearFails = true;
  TestGateway gw;
  ASSERT_TRUE(gw.start(TestPki::instance().serverDir(), gatewayArgs()));
  ASSERT_NO_FATAL_FAILURE(proceedWithSavedGateway(gw));
  signIn(QStringLiteral("alice"), QStringLiteral("alice-pw"));
  ASSERT_TRUE(waitForCall(QStringLiteral("banner 1 Failed to save VPN configuration"))) << fx->host.calls.join('\n').toStdString();
  EXPECT_TRUE(bannerText().contains(QStringLiteral("Read-only file system"))) << bannerText().toStdString();
  EXPECT_TRUE(requests_.calls.contains(QStringLiteral("clearProfiles")));
  // Clearing was tried and storing was not: the order is clear, then store, and a failure of the
  // first ends the sequence.
  EXPECT_FALSE(requests_.calls.contains(QStringLiteral("store"))) << requests_.calls.join(", ").toStdString();
  EXPECT_TRUE(requests_.downloaded.empty());
  EXPECT_EQ(gateways_->currentConnectedProfile(), nullptr);
  settle();
  EXPECT_EQ(fx->window->topViewController(), savedGatewaysPage());
  EXPECT_TRUE(savedGatewaysPage()->buttonProceed()->isEnabled());
}

// A gateway that holds the profile answer ends at the client's own limit (30 s), not minutes later.
TEST_F(Onboarding, AStalledProfileDownloadEndsAtTheClientsLimit) {
  TestGateway gw;
  ASSERT_TRUE(gw.start(TestPki::instance().serverDir(), gatewayArgs() + QStringList{"--config-delay", "60"}));
  downloadFrom(gw);
  signIn(QStringLiteral("alice"), QStringLiteral("alice-pw"));
  ASSERT_TRUE(gw.waitForEvent("CONFIG waiting", 20000));
  // The 45 second wait lies between the client's limit of 30 and the gateway's delay of 60. If the
  // client had no limit of its own, the wait would run out before the gateway answered and the
  // test would fail.
  ASSERT_TRUE(waitForCall(QStringLiteral("banner 1 Download failed"), 45000)) << gw.events().join('\n').toStdString();
  EXPECT_TRUE(requests_.downloaded.empty());
  EXPECT_FALSE(setupPage()->statusActivityView()->isActive());
  EXPECT_TRUE(setupPage()->buttonDownload()->isEnabled());
  // Reaching the limit must also close the connection, not just report the failure on the page.
  EXPECT_TRUE(gw.waitForEvent("CONFIG closed-by-client", 10000));
}

} // namespace
