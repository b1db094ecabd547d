// The certificate list page and the certificate manager: PKCS #12 import of a modern (AES) and a
// legacy (3DES) file through the Add button adds rows; a wrong passphrase shows the error banner
// and adds nothing; the criteria filter's rules. Runs inside run-with-keyring.
#include "ui/qt_environment.h"
#include "ui/ui_test_support.h"

#include "support/keychain/keychain_identities.h"
#include "ui/certificates/certificate_list_view_controller.h"
#include "ui/certificates/certificates_manager.h"
#include "ui/controls/flat_button.h"

#include <QDateTime>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <gtest/gtest.h>

using namespace kova::ui;
using namespace kova::ui::test;

namespace {

// Makes a self-signed identity and exports it as PKCS #12 with the given extra arguments.
QString makeP12(const QTemporaryDir &dir, const QString &name, const QString &passphrase, const QStringList &pbe) {
  const QString key = dir.filePath(name + QStringLiteral(".key"));
  const QString cert = dir.filePath(name + QStringLiteral(".pem"));
  const QString p12 = dir.filePath(name + QStringLiteral(".p12"));
  QProcess req;
  req.start(QStringLiteral("openssl"),
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out",
             cert, "-days", "30", "-subj", "/CN=" + name + "/OU=Sales"});
  if (!req.waitForFinished(30000) || req.exitCode() != 0) {
    return {};
  }
  QProcess exp;
  exp.start(QStringLiteral("openssl"), QStringList{"pkcs12", "-export", "-inkey", key, "-in", cert, "-out", p12,
                                                   "-passout", "pass:" + passphrase} +
                                           pbe);
  if (!exp.waitForFinished(30000) || exp.exitCode() != 0) {
    return {};
  }
  return p12;
}

class CertificateList : public ::testing::Test {
protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      GTEST_SKIP() << "no private D-Bus session";
    }
    kova::keychain::removeAllCertificateItems();
    fx = std::make_unique<WindowFixture>();
    fx->factory->registerPage<CertificateListViewController>(QStringLiteral("CertificateListViewController"));
    fx->factory->registerPage(QStringLiteral("VPNConnectionViewController"),
                              [](const PageContext &c) -> BaseViewController * { return new HookRecordingPage(c, nullptr); });
    fx->host.initializationState = 2;
    fx->host.pushViewController(QStringLiteral("VPNConnectionViewController"), {}, Transition::None);
    fx->window->showMainWindow();
  }
  void TearDown() override {
    QThreadPool::globalInstance()->waitForDone(10000);
    fx.reset();
  }
  CertificateListViewController *open() {
    fx->host.pushViewController(QStringLiteral("CertificateListViewController"), {}, Transition::None);
    auto *page = qobject_cast<CertificateListViewController *>(fx->window->topViewController());
    if (page) {
      EXPECT_TRUE(QTest::qWaitFor([page] { return !page->loading(); }, 10000));
    }
    return page;
  }
  void add(CertificateListViewController *page, const QString &file, const QString &passphrase) {
    page->setFileChooser([file](QWidget *) { return file; });
    page->setPassphrasePrompt([passphrase](QWidget *, const QString &) { return std::optional<QString>(passphrase); });
    QTest::mouseClick(page->addCertificateButton(), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([page] { return !page->loading(); }, 10000));
  }
  std::unique_ptr<WindowFixture> fx;
};

TEST_F(CertificateList, ImportModernAndLegacyFilesAddRowsWrongPassphraseAddsNothing) {
  QTemporaryDir dir;
  const QString modern = makeP12(dir, QStringLiteral("Modern User"), QStringLiteral("right-pass"), {});
  const QString legacy = makeP12(dir, QStringLiteral("Legacy User"), QStringLiteral("old-pass"),
                                 {"-certpbe", "PBE-SHA1-3DES", "-keypbe", "PBE-SHA1-3DES", "-macalg", "sha1"});
  ASSERT_FALSE(modern.isEmpty());
  ASSERT_FALSE(legacy.isEmpty());

  CertificateListViewController *page = open();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->contentArray().size(), 0);

  add(page, modern, QStringLiteral("wrong"));
  EXPECT_TRUE(fx->host.calls.contains(QStringLiteral("banner 1 Failed to install certificate")));
  EXPECT_EQ(page->contentArray().size(), 0);
  EXPECT_TRUE(page->addCertificateButton()->isEnabled());
  EXPECT_TRUE(kova::keychain::copyAllIdentities().empty());

  add(page, modern, QStringLiteral("right-pass"));
  ASSERT_EQ(page->contentArray().size(), 1);
  EXPECT_EQ(certificateDisplayName(page->contentArray().at(0).toMap()), QStringLiteral("Modern User"));
  add(page, legacy, QStringLiteral("old-pass"));
  EXPECT_EQ(page->contentArray().size(), 2);

  // A file that is not PKCS #12 is the same error, and nothing is added.
  fx->host.calls.clear();
  add(page, dir.filePath(QStringLiteral("Modern User.pem")), QStringLiteral("x"));
  EXPECT_TRUE(fx->host.calls.contains(QStringLiteral("banner 1 Failed to install certificate")));
  EXPECT_EQ(page->contentArray().size(), 2);
}

QVariantMap entry(const QStringList &cn, const QStringList &ou, const QString &email) {
  return {{QStringLiteral("commonName"), cn},
          {QStringLiteral("organizationalUnitName"), ou},
          {QStringLiteral("emailAddress"), email}};
}

TEST(CertificateCriteria, ClausesNarrowInTurn) {
  const QVariantList all = {entry({"John Smith"}, {"Sales"}, "js@sales.test"), entry({"Smithers"}, {"IT"}, "s@it.test"),
                            entry({"john smith"}, {"Sales"}, "j@sales.test"), entry({"A(1)"}, {}, ""),
                            entry({"AB1"}, {}, "")};
  struct Case {
    const char *criteria;
    int count;
  };
  const Case cases[] = {
      {"commonName=Smith", 2},                    // case-sensitive
      {"organizationalUnitName=Sales", 2},        // any unit
      {"commonName=Smith;emailAddress=sales", 1}, // both clauses
      {"Smith", 5},                               // no "=": skipped
      {"friendlyName=x;commonName=Smith", 5},     // stop first
      {"commonName=Smith;friendlyName=x", 2},     // stop after the first clause
      {"commonName=A(1)", 1},                     // parentheses are literal
      {"commonName=A.1", 2},                      // a dot is any character
      {"commonName=", 5},                         // empty pattern
      {"title=x", 0},                             // no such field
      {"commonName=[", 0},                        // a rejected pattern keeps nothing
  };
  for (const Case &c : cases) {
    EXPECT_EQ(CertificatesManager::filteredCertificatesForCriteria(QString::fromLatin1(c.criteria), all).size(), c.count)
        << c.criteria;
  }
}

TEST(CertificateCriteria, ExpiryKeepsUnreadableAndCurrentDates) {
  const QDateTime now = QDateTime::currentDateTimeUtc();
  EXPECT_FALSE(CertificatesManager::filterexpiredCert({{"CertificateInfoValidToDate", now.addSecs(-1)}}));
  EXPECT_TRUE(CertificatesManager::filterexpiredCert({{"CertificateInfoValidToDate", now.addSecs(60)}}));
  EXPECT_TRUE(CertificatesManager::filterexpiredCert({}));
}

} // namespace
