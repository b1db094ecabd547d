// The certificate list page and the certificate manager: PKCS #12 import of a modern (AES) and a
// legacy (3DES) file through the Add button adds rows; a wrong passphrase shows the error banner
// and adds nothing; Save proves the PIN first for another card's certificate; the remembered
// certificate; the criteria filter's rules. Runs inside run-with-keyring.
#include "profile/profile_test_support.h"
#include "ui/qt_environment.h"
#include "ui/ui_test_support.h"

#include "support/keychain/keychain_identities.h"
#include "ui/certificates/certificate_list_view_controller.h"
#include "ui/certificates/certificates_manager.h"
#include "ui/controls/flat_button.h"

#include <QAccessible>
#include <QDateTime>
#include <QLabel>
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
    QThreadPool::globalInstance()->waitForDone(30000);
    fx.reset();
  }
  CertificateListViewController *open() {
    fx->host.pushViewController(QStringLiteral("CertificateListViewController"), {}, Transition::None);
    auto *page = qobject_cast<CertificateListViewController *>(fx->window->topViewController());
    if (page) {
      EXPECT_TRUE(QTest::qWaitFor([page] { return !page->loading(); }, 30000));
    }
    return page;
  }
  void add(CertificateListViewController *page, const QString &file, const QString &passphrase) {
    page->setFileChooser([file](QWidget *) { return file; });
    page->setPassphrasePrompt([passphrase](QWidget *, const QString &) { return std::optional<QString>(passphrase); });
    QTest::mouseClick(page->addCertificateButton(), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([page] { return !page->loading(); }, 30000));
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

TEST_F(CertificateList, SaveProvesTheCardPinFirstForAnotherCardCertificate) {
  QTemporaryDir dir;
  const QString p12 = makeP12(dir, QStringLiteral("Card User"), QStringLiteral("pass"), {});
  ASSERT_FALSE(p12.isEmpty());
  fx->factory->registerPage(QStringLiteral("PINVerificationViewController"),
                            [](const PageContext &c) -> BaseViewController * { return new HookRecordingPage(c, nullptr); });
  CertificateListViewController *page = open();
  ASSERT_NE(page, nullptr);
  add(page, p12, QStringLiteral("pass"));
  ASSERT_EQ(page->contentArray().size(), 1);

  // Nothing chosen: Save does nothing.
  fx->host.calls.clear();
  page->saveButtonAction();
  EXPECT_TRUE(fx->host.calls.isEmpty());

  // A card certificate other than the configured one: the PIN page comes first, and the list
  // stays while it is open.
  page->tableView()->selectRowProgramatically(0, 0);
  page->setSmartCardCheck([](const QVariantMap &) { return true; });
  page->saveButtonAction();
  ASSERT_TRUE(fx->host.calls.contains(QStringLiteral("present PINVerificationViewController fromTop")))
      << fx->host.calls.join('\n').toStdString();
  ASSERT_TRUE(QTest::qWaitFor([this] { return !fx->window->isTransitionRunning(); }, 5000));
  BaseViewController *pin = fx->window->topViewController();
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(pin->inputAttributes().value(QStringLiteral("keyCertCommonName")).toString(),
            page->contentArray().at(0).toMap().value(QStringLiteral("subjectSummary")).toString());
  EXPECT_EQ(fx->host.calls.filter(QStringLiteral("pop")).size(), 0);
  // The PIN page reports a proven PIN: the list closes.
  ASSERT_TRUE(pin->dismissCallback());
  pin->dismissCallback()(QVariant());
  EXPECT_EQ(fx->host.calls.filter(QStringLiteral("pop")).size(), 1) << fx->host.calls.join('\n').toStdString();
}

TEST_F(CertificateList, SaveOfASoftwareCertificateClosesAtOnce) {
  QTemporaryDir dir;
  const QString p12 = makeP12(dir, QStringLiteral("Soft User"), QStringLiteral("pass"), {});
  ASSERT_FALSE(p12.isEmpty());
  CertificateListViewController *page = open();
  ASSERT_NE(page, nullptr);
  add(page, p12, QStringLiteral("pass"));
  ASSERT_EQ(page->contentArray().size(), 1);
  page->tableView()->selectRowProgramatically(0, 0);
  page->setSmartCardCheck([](const QVariantMap &) { return false; });
  fx->host.calls.clear();
  page->saveButtonAction();
  EXPECT_EQ(fx->host.calls.filter(QStringLiteral("present")).size(), 0);
  EXPECT_EQ(fx->host.calls.filter(QStringLiteral("pop")).size(), 1) << fx->host.calls.join('\n').toStdString();
}

// The widgets that took the focus while it lives. Qt tells assistive technologies of each focus
// it gives, and a reader reads the object that took it.
class FocusTaken : public QObject {
public:
  FocusTaken() { qApp->installEventFilter(this); }
  ~FocusTaken() override { qApp->removeEventFilter(this); }
  QList<QObject *> by;

protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() == QEvent::FocusIn && watched->isWidgetType()) by << watched;
    return false;
  }
};

// What a screen reader hears: the page announced when it opens, each choice of a row announced
// once, the chosen row read by its texts as one (its labels off the tree), selected, and still
// holding the focus after the list is drawn again.
TEST_F(CertificateList, OpeningAndChoosingARowAreEachAnnouncedOnce) {
  QTemporaryDir dir;
  const QString p12 = makeP12(dir, QStringLiteral("Heard User"), QStringLiteral("pass"), {});
  ASSERT_FALSE(p12.isEmpty());
  CertificateListViewController *page = open();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(fx->announcer.said.count(QStringLiteral("Presenting Certificates List Page")), 1)
      << fx->announcer.said.join('|').toStdString();
  add(page, p12, QStringLiteral("pass"));
  ASSERT_EQ(page->tableView()->rowCount(), 1);
  fx->announcer.said.clear();
  BaseTableCellView *row = page->tableView()->cellAt(0);
  ASSERT_NE(row, nullptr);
  row->setFocus(Qt::TabFocusReason);
  {
    // The row keeps its focus through the redraw: nothing takes it, so the row is not read again.
    FocusTaken focus;
    QTest::keyClick(row, Qt::Key_Space);
    QCoreApplication::processEvents();
    EXPECT_TRUE(focus.by.isEmpty()) << focus.by.size() << " widgets took the focus";
  }
  EXPECT_EQ(fx->announcer.said, QStringList{QStringLiteral("selected cert")});
  BaseTableCellView *drawn = page->tableView()->cellAt(0);
  ASSERT_NE(drawn, nullptr);
  QAccessibleInterface *face = QAccessible::queryAccessibleInterface(drawn);
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(face->role(), QAccessible::ListItem);
  EXPECT_TRUE(face->state().selected);
  EXPECT_TRUE(face->text(QAccessible::Name).contains(QStringLiteral("Heard User")))
      << face->text(QAccessible::Name).toStdString();
  for (int i = 0; i < face->childCount(); ++i) {
    EXPECT_EQ(qobject_cast<QLabel *>(face->child(i)->object()), nullptr) << "a label of the row is on the tree";
  }
  EXPECT_TRUE(drawn->hasFocus() || drawn->isAncestorOf(QApplication::focusWidget()));
}

// The remembered certificate: the entry is kept without its references and found again by its
// identity's reference, else by its public key; nothing remembered gives nothing.
TEST(RememberedCertificate, FoundAgainByReferenceElseByPublicKey) {
  kova::profile::test::MemorySettings defaults;
  EXPECT_FALSE(CertificatesManager::getSelectedCertificateData(defaults, {}).has_value());

  const QVariantMap chosen{{QStringLiteral("IdentityRef"), QStringLiteral("kova-identity-1")},
                           {QStringLiteral("certificateRef"), QByteArray("der-1")},
                           {QStringLiteral("certPublicKey"), QByteArray("key-1")},
                           {QStringLiteral("subjectSummary"), QStringLiteral("Alice")},
                           {QStringLiteral("CertificateInfoValidToDate"), QDateTime::currentDateTimeUtc()}};
  CertificatesManager::setSelecetedCertificateData(chosen, defaults);
  EXPECT_EQ(defaults.values.value(QStringLiteral("SigningIdentity")).toByteArray(), QByteArray("kova-identity-1"));
  const QVariantMap stored = defaults.values.value(QStringLiteral("connectedLocalCertificateInfo")).toMap();
  EXPECT_FALSE(stored.contains(QStringLiteral("IdentityRef")));
  EXPECT_FALSE(stored.contains(QStringLiteral("certificateRef")));
  EXPECT_EQ(stored.value(QStringLiteral("subjectSummary")).toString(), QStringLiteral("Alice"));
  EXPECT_GE(defaults.syncs, 1);

  const QVariantMap same = chosen;
  QVariantMap reimported = chosen;
  reimported.insert(QStringLiteral("IdentityRef"), QStringLiteral("kova-identity-2"));
  reimported.insert(QStringLiteral("certificateRef"), QByteArray("der-2"));
  QVariantMap other = chosen;
  other.insert(QStringLiteral("IdentityRef"), QStringLiteral("kova-identity-3"));
  other.insert(QStringLiteral("certPublicKey"), QByteArray("key-3"));

  struct Case {
    const char *name;
    QVariantList identities;
    QString identity; // empty: not found
  } cases[] = {
      {"by reference", {other, same}, QStringLiteral("kova-identity-1")},
      {"by public key after a new import", {other, reimported}, QStringLiteral("kova-identity-2")},
      {"gone", {other}, QString()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = CertificatesManager::getSelectedCertificateData(defaults, c.identities);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->value(QStringLiteral("subjectSummary")).toString(), QStringLiteral("Alice"));
    EXPECT_EQ(found->value(QStringLiteral("IdentityRef")).toString(), c.identity);
  }

  CertificatesManager::clearLocalStoredCertificateData(defaults);
  EXPECT_TRUE(defaults.values.isEmpty());
  EXPECT_FALSE(CertificatesManager::getSelectedCertificateData(defaults, {same}).has_value());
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
