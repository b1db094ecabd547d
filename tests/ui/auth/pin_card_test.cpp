// The PIN page against the virtual PIV card beside a private pcscd (run-with-pcscd) and a private
// Secret Service (run-with-keyring): a wrong PIN shows the tries the card has left; the right PIN
// saves the PIN for that card and the opener goes on once; another card of the same issuer still
// asks for its PIN; a blocked card shows no page.
#include "ui/qt_environment.h"
#include "ui/ui_test_support.h"
#include "ui/auth/recording_auth_actions.h"

#include "support/certificates/smart_card_pin.h"
#include "support/keychain/qv_keychain_wrapper.h"
#include "support/piv/kova_smart_card_manager.h"
#include "ui/auth/authentication_pages.h"
#include "ui/auth/pin_verification_view_controller.h"
#include "ui/controls/edit_text_box.h"
#include "ui/controls/flat_button.h"
#include "ui/window/message_view.h"

#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

using namespace kova::ui;
using namespace kova::ui::test;
using kova::certificates::SavedPinCheck;
using kova::certificates::SmartCardPin;

namespace {

// The exit code means something only after a normal exit, so that is checked first. A program that
// can't be started or runs longer than 30 seconds also gives false.
bool openssl(const QStringList &args) {
  QProcess p;
  p.start(QStringLiteral("openssl"), args);
  return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The certificate is converted through standard output. If the command fails the result is empty,
// so callers get no bytes rather than an error.
QByteArray derOf(const QString &pem) {
  QProcess p;
  p.start(QStringLiteral("openssl"), {"x509", "-in", pem, "-outform", "DER"});
  p.waitForFinished(30000);
  return p.readAllStandardOutput();
}

// Card answers the page asks for: the real card layer, like the application.
class CardActions : public RecordingAuthenticationActions {
public:
  PinStep pinStepForCertificate(const QVariantMap &certificate) override {
    // An entry without a certificate reference gives an empty byte array, and the check below then
    // runs on empty bytes.
    const QByteArray der = certificate.value(QStringLiteral("certificateRef")).toByteArray();
    return kova::certificates::SmartCardPin::check(CertBytes(der.begin(), der.end()));
  }
  QString certificateSubjectSummary(const QVariantMap &certificate) const override {
    return smartCardSubjectSummary(certificate);
  }
};

// The certificates are made once for the suite, as they cost several openssl runs. Window, card
// process and saved PIN are renewed for each test.
class PinCard : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir = new QTemporaryDir;
    const QString d = dir->path();
    // One issuer, two cards.
    ok = openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                  d + "/ca.key", "-out", d + "/ca.crt", "-subj", "/CN=Kova Card Issuer", "-days", "2"});
    // The issuer's key and certificate must exist before this loop signs with them. Each step runs
    // only if those before it succeeded, so one failure leaves ok false and SetUp reports it. The
    // cards get the names "card one" and "card two" under the same issuer, so the issuer can't
    // tell them apart.
    for (const char *card : {"one", "two"}) {
      const QString name = QLatin1String(card);
      ok = ok && openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                          d + "/" + name + ".key", "-out", d + "/" + name + ".csr", "-subj", "/CN=card " + name}) &&
           openssl({"x509", "-req", "-in", d + "/" + name + ".csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key",
                    "-CAcreateserial", "-out", d + "/" + name + ".crt", "-days", "2"});
    }
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  void SetUp() override {
    // A skip here leaves out the test body, but TearDown still runs, which is why it has to work
    // without a window and without a card.
    if (!std::getenv("KOVA_VPCD_PORT") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      GTEST_SKIP() << "needs run-with-pcscd and run-with-keyring";
    }
    ASSERT_TRUE(ok) << "openssl could not make the card certificates";
    // A PIN saved by an earlier test would let the check go straight on, so each test starts with
    // none. This deletes from the session's keyring, hence the demand for a private one.
    QVKeychainWrapper(QVKeychainConstants::pinServiceNameKey(), "", QVKeychainConstants::sharedKeychainGroupKey())
        .deletePassword();
    fx = std::make_unique<WindowFixture>();
    registerAuthenticationPages(*fx->factory, actions);
    fx->factory->registerPage(QStringLiteral("VPNConnectionViewController"),
                              [](const PageContext &c) -> BaseViewController * { return new HookRecordingPage(c, nullptr); });
    fx->host.initializationState = 2;
    fx->host.vpnStatus = kova::VpnState::Disconnected;
    fx->host.pushViewController(QStringLiteral("VPNConnectionViewController"), {}, Transition::None);
    fx->window->showMainWindow();
    settle();
  }
  void TearDown() override {
    // Card work can be slow, so the pool gets up to 30 seconds. It must end before the window
    // goes, and the card is stopped last so that such work still finds it.
    QThreadPool::globalInstance()->waitForDone(30000);
    fx.reset();
    stopCard();
  }
  void settle() {
    EXPECT_TRUE(QTest::qWaitFor([this] { return !fx->window->isTransitionRunning(); }, 5000));
    QCoreApplication::processEvents();
  }

  void startCard(const QString &name, int tries = 3) {
    // Both cards use the same port, so the running one is stopped and seen to be gone before the
    // next one starts.
    stopCard();
    card = new QProcess;
    card->start(QStringLiteral("python3"),
                {QString::fromLocal8Bit(std::getenv("KOVA_SOURCE_DIR")) + "/tests/piv/piv_card.py", "--port",
                 QString::fromLocal8Bit(std::getenv("KOVA_VPCD_PORT")), "--key", dir->path() + "/" + name + ".key",
                 "--cert", dir->path() + "/" + name + ".crt", "--tries", QString::number(tries)});
    // This only tells that the process is running, not that a card can be reached; the polling
    // below waits for that. A failed assertion leaves just this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(card->waitForStarted(10000));
    // A generous bound: the emulator is a Python start-up on a busy machine.
    KovaSmartCardManager m;
    ASSERT_TRUE(QTest::qWaitFor([&] { return m.getSmartCardVersionSync(2000).success; }, 30000))
        << "the card emulator never showed a card";
  }
  void stopCard() {
    // TearDown and startCard call this whether or not a card is running, so a null pointer simply
    // means there is nothing to stop.
    if (!card) {
      return;
    }
    card->terminate();
    card->waitForFinished(10000);
    delete card;
    card = nullptr;
    KovaSmartCardManager m;
    // The reader may go on showing the card briefly after the process has ended. Without this
    // wait, the next startCard could take the old card's answer for the new one.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !m.getSmartCardVersionSync(1000).success; }, 10000));
  }
  QVariantMap entry(const QString &name) const {
    return {{"certificateRef", derOf(dir->path() + "/" + name + ".crt")}};
  }
  QString bannerText() const {
    QStringList texts;
    for (QLabel *label : fx->window->messageView()->findChildren<QLabel *>()) {
      // The texts of all labels are joined, so a test can look for a part of the message without
      // knowing which label carries it.
      texts << label->text();
    }
    return texts.join(QLatin1Char('|'));
  }
  BaseViewController *top() const { return fx->window->topViewController(); }

  // Static because the directory and the outcome of making the certificates are shared by the
  // whole suite, while the members below belong to one test.
  static inline QTemporaryDir *dir = nullptr;
  static inline bool ok = false;
  QProcess *card = nullptr;
  std::unique_ptr<WindowFixture> fx;
  CardActions actions;
};

TEST_F(PinCard, WrongPinShowsTriesRightPinSavesForThisCardOnly) {
  ASSERT_NO_FATAL_FAILURE(startCard("one"));
  // Counts how often the opener was let go on: it stays 0 after the wrong PIN, becomes 1 after the
  // right one and 2 for the same card again, and remains 2 for the other card.
  int continued = 0;
  runSavedPinCheck(*top(), actions, entry("one"), [&] { ++continued; });
  settle();
  auto *page = qobject_cast<PINVerificationViewController *>(top());
  ASSERT_TRUE(page) << "no PIN saved: the page is due";
  EXPECT_EQ(page->userName()->text(), "card one") << page->userName()->text().toStdString();

  QTest::keyClicks(page->pinTextField(), "000000");
  QTest::mouseClick(page->confirmPIN(), Qt::LeftButton);
  // The answer comes from the card while the event loop runs, so the banner is read only when
  // verifying has ended.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->isVerifying(); }, 30000));
  // The card starts with 3 tries and the wrong PIN uses one, so the message has to name 2.
  EXPECT_TRUE(bannerText().contains(QLatin1String("2"))) << bannerText().toStdString();
  EXPECT_EQ(top(), page);
  EXPECT_EQ(continued, 0);
  // The wrong PIN must not have been saved: asked about the certificate on the card, the check
  // still wants a PIN.
  EXPECT_EQ(SmartCardPin::check(SmartCardPin::cardCertificate()), SavedPinCheck::askForPin);

  // Typed keys are added to what is in the field, so the wrong PIN is removed first. This time
  // Return confirms instead of the button, which covers both ways.
  page->pinTextField()->clear();
  QTest::keyClicks(page->pinTextField(), "123456");
  QTest::keyClick(page->pinTextField(), Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return continued == 1; }, 30000));
  settle();
  EXPECT_NE(top(), page);
  std::string why;
  // The PIN is read back under the certificate that the card itself presents, not the file, which
  // shows that it was saved for this card.
  const CertBytes onCard = SmartCardPin::cardCertificate();
  ASSERT_FALSE(onCard.empty());
  const auto saved = SmartCardPin::read(onCard, &why);
  ASSERT_TRUE(saved) << why;
  EXPECT_EQ(*saved, "123456");
  // Stored protected, never in clear.
  const auto raw = QVKeychainWrapper(QVKeychainConstants::pinServiceNameKey(), "",
                                     QVKeychainConstants::sharedKeychainGroupKey())
                       .readPassword();
  // The entry must exist before it is searched, or a missing one would pass for a protected one.
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find("123456"), std::string::npos);

  // The same card again: no page, straight on.
  runSavedPinCheck(*top(), actions, entry("one"), [&] { ++continued; });
  settle();
  EXPECT_EQ(continued, 2);
  EXPECT_NE(top()->pageClassName(), "PINVerificationViewController");

  // Another card of the same issuer: the saved PIN is not its PIN.
  ASSERT_NO_FATAL_FAILURE(startCard("two"));
  // The saved PIN of card one is still in the keyring here, so the page appears only if the check
  // tells the two cards apart.
  runSavedPinCheck(*top(), actions, entry("two"), [&] { ++continued; });
  settle();
  EXPECT_EQ(continued, 2);
  EXPECT_EQ(top()->pageClassName(), "PINVerificationViewController");
}

TEST_F(PinCard, BlockedCardShowsNoPage) {
  // With zero tries the card is blocked from the start, so no wrong PINs have to be entered first.
  ASSERT_NO_FATAL_FAILURE(startCard("one", 0));
  int continued = 0;
  runSavedPinCheck(*top(), actions, entry("one"), [&] { ++continued; });
  settle();
  // A blocked card stops the opener as well: neither the page nor the continuation may follow, and
  // the banner is what the user gets.
  EXPECT_EQ(continued, 0);
  EXPECT_NE(top()->pageClassName(), "PINVerificationViewController");
  EXPECT_TRUE(fx->host.calls.contains("banner 1 Smart card blocked"));
  const QByteArray der = derOf(dir->path() + "/one.crt");
  // The check itself is asked too, so the test tells a blocked card from one that merely has no
  // saved PIN, for which the answer would be askForPin.
  EXPECT_EQ(SmartCardPin::check(CertBytes(der.begin(), der.end())), SavedPinCheck::cardBlocked);
}

} // namespace
