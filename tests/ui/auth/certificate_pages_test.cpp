// The certificate rows and the pages that list them, against the application state of a stand-in
// VPN service whose configuration uses a real certificate: the extended-authentication page's
// criteria follow the showing's own road; the certificate list preselects the configured
// certificate, keeps no choice past Cancel, disables Save while connected or locked down, and
// asks no PIN again for the configured card certificate; the row cell's texts; the profile
// summary's "Certificate" row; the connection screen's bar (the user's name, the "❖" item); the
// About tab's logos and its spinner while a check runs.
#include "ui/qt_environment.h"
#include "ui/qt_wait.h"
#include "ui/ui_test_support.h"
#include "ui/auth/recording_auth_actions.h"
#include "ui/standin_vpn_service.h"

#include "app/bus/service.h"
#include "app/state/service_readouts.h"
#include "profile/model/kova_profile.h"
#include "ui/auth/authentication_pages.h"
#include "ui/auth/profile_summary_cell.h"
#include "ui/auth/xauth_view_controller.h"
#include "ui/certificates/certificate_list_view_controller.h"
#include "ui/certificates/certificate_table_cell.h"
#include "ui/certificates/certificates_manager.h"
#include "ui/connection/recording_requests.h"
#include "ui/connection/vpn_connection_view_controller.h"
#include "ui/controls/activity.h"
#include "ui/controls/cell_table.h"
#include "ui/controls/circular_spinner.h"
#include "ui/settings/recording_settings_actions.h"
#include "ui/settings/settings_tabs.h"
#include "ui/tray/main_menu_bar_controller.h"
#include "ui/controls/flat_button.h"
#include "ui/look/look.h"

#include <QGlyphRun>
#include <QRawFont>
#include <QTextLayout>

#include <QApplication>
#include <QDateTime>
#include <QTimeZone>
#include <QFontMetrics>
#include <QLabel>
#include <QMutex>
#include <QPushButton>
#include <QTest>
#include <QThreadPool>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

using namespace kova::ui;
using namespace kova::ui::test;

namespace {

// A self-signed certificate (DER) with this common name, issuer name and serial number.
QByteArray makeCertificate(const char *cn, long serial) {
  // The key is fresh on each call, so two certificates with the same name and serial still differ
  // in their bytes. For "EC" the last argument is the curve name.
  EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509 *x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Both times are offsets in seconds from now: the certificate starts one hour ago and ends 30 *
  // 24 * 3600 = 2,592,000 seconds ahead, so it is within its dates whenever the tests run.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_NAME *name = X509_get_subject_name(x);
  // The length -1 makes OpenSSL measure the text itself, so cn must be null-terminated; the
  // location -1 appends the entry and the set 0 gives it a set of its own.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
  // The name still belongs to the certificate and must not be freed here; the issuer is set from a
  // copy of it, which makes subject and issuer equal.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  // Signing comes after every field is set, because the signature covers them all: a field changed
  // later would no longer match it.
  X509_sign(x, key, EVP_sha256());
  unsigned char *out = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer and leaves the pointer at its
  // start; the caller must release it.
  const int len = i2d_X509(x, &out);
  // DER may hold zero bytes, so the copy takes the explicit length. It has to be made before the
  // buffer is freed on the next line.
  QByteArray der(reinterpret_cast<const char *>(out), len);
  OPENSSL_free(out);
  X509_free(x);
  EVP_PKEY_free(key);
  return der;
}

kova::profile::KovaProfilePtr profileWith(const QVariantMap &attributes) {
  // Controller and authentication profile are the same for each profile made here; the attributes
  // alone vary, so a test changes criteria, lockdown or user by assigning a new profile.
  return std::make_shared<kova::profile::KovaProfile>(
      QList<kova::profile::Controller>{kova::profile::Controller(QStringLiteral("gw.example"), QString(), QString())},
      QList<kova::profile::AuthProfile>{kova::profile::AuthProfile(QStringLiteral("Corp"), QString())}, attributes);
}

// A list entry as the certificate manager builds it, for a DER certificate.
QVariantMap entryFor(const QByteArray &der, const QString &identity) {
  // The display record supplies the names read from the certificate. The subject and issuer are
  // then repeated under the keys of a list entry, and the identity is a plain text that the tests
  // can recognise.
  QVariantMap entry = CertificatesManager::displayRecordForCertificate(der);
  entry.insert(QStringLiteral("IdentityRef"), identity);
  entry.insert(QStringLiteral("subjectSummary"), entry.value(QStringLiteral("CertificateInfoSubjectCommonName")));
  entry.insert(QStringLiteral("certificateIssuer"), entry.value(QStringLiteral("IssuerCNName")));
  return entry;
}

class CertificatePages : public ::testing::Test {
protected:
  void SetUp() override {
    alice = makeCertificate("Alice Card", 0x1001);
    bob = makeCertificate("Bob Soft", 0x2002);
    // The order is relied on below: Alice is row 0 and Bob is row 1, so a selected row of 1 means
    // Bob's certificate.
    rows = {entryFor(alice, QStringLiteral("alice-id")), entryFor(bob, QStringLiteral("bob-id"))};
    vpn = StandInVpnService::loadInto(registry);
    vpn->authenticationType = 2;
    vpn->authenticationName = QStringLiteral("Certificate");
    vpn->ikeVersion = QStringLiteral("2");
    kova::app::ApplicationStateInfo::Sources sources;
    sources.services = &registry;
    // The status is read from the fixture at each call, so a test connects or disconnects simply
    // by assigning the member, even with a page already open.
    sources.vpnStatus = [this] { return std::optional<kova::VpnState>(status); };
    sources.initializationState = [] { return 3; }; // started: the bar's items work
    // The identity's information: its reference and certificate, no display keys.
    sources.certificateInfoForData = [](const QByteArray &der) {
      // The identity is "configured-id" for whatever certificate is passed in, which equals
      // neither "alice-id" nor "bob-id". Comparing identities therefore cannot tie the configured
      // certificate to a row.
      return std::optional<QVariantMap>(
          QVariantMap{{QStringLiteral("certificateRef"), der}, {QStringLiteral("IdentityRef"), QStringLiteral("configured-id")}});
    };
    host = std::make_unique<StateHost>(sources);
    // This is the text that the extended-authentication test expects to receive back as the
    // criteria on the connection road.
    vpn->profile = profileWith({{QStringLiteral("certificate_criteria"), QStringLiteral("CN=Alice.*")}});
    // The context keeps plain pointers, so the host must exist before this line, and the host,
    // look, announcer and scheduler must outlive the pages made from it.
    context = PageContext{host.get(), &look, &announcer, &scheduler};
    factory = std::make_unique<PageFactory>(context);
    factory->registerStandardPages();
    registerAuthenticationPages(*factory, actions);
    registerCertificatePages(*factory);
    // A recording page stands in for the connection screen as the bottom of the stack, so that
    // lists are pushed over something and have a page to return to on Cancel or Save.
    factory->registerPage(QStringLiteral("VPNConnectionViewController"),
                          [](const PageContext &c) -> BaseViewController * { return new HookRecordingPage(c, nullptr); });
    // The PIN page is a recording page here too: the tests only look at whether it was asked for,
    // and need no card.
    factory->registerPage(QStringLiteral("PINVerificationViewController"),
                          [](const PageContext &c) -> BaseViewController * { return new HookRecordingPage(c, nullptr); });
    window = std::make_unique<MainWindowController>(look, *host, *factory, &announcer, scheduler);
    // The window takes the host in its constructor, so the host can learn of the window and the
    // factory only afterwards. Both pointers must be set before the first push below, which goes
    // through them.
    host->navigator = window.get();
    host->factory = factory.get();
    host->initializationState = 3;
    host->pushViewController(QStringLiteral("VPNConnectionViewController"), {}, Transition::None);
    window->showMainWindow();
    settle();
  }
  void TearDown() override {
    // Certificate lookups may still be running on the pool and use the fixture's rows, so they get
    // up to 10 seconds to end before the window and its pages go away.
    QThreadPool::globalInstance()->waitForDone(10000);
    // The window was built on a reference to the factory, so it is released first; the host and
    // the registry follow later as members.
    window.reset();
    factory.reset();
  }
  void settle() {
    // Waiting this way keeps the event loop running, which the page animation needs to finish. A
    // timeout is recorded as a failure but the caller goes on, since this is an expectation and
    // not an assertion.
    EXPECT_TRUE(QTest::qWaitFor([this] { return !window->isTransitionRunning(); }, 5000));
    QCoreApplication::processEvents();
  }
  CertificateListViewController *openList() {
    // The page is fetched before it is pushed, so that its source is already replaced when the
    // showing starts to load. This works because the factory hands out the same page again for the
    // push by name, which also means that state from an earlier showing is still in it.
    auto *page = qobject_cast<CertificateListViewController *>(factory->viewcontrollerOfType("CertificateListViewController"));
    page->setCertificateSource([this](const QString &) { return rows; });
    // Alice's entry alone counts as a card certificate; Bob's stands for one kept in software and
    // takes the road without a PIN.
    page->setSmartCardCheck([](const QVariantMap &entry) { return entry.value("IdentityRef") == "alice-id"; });
    host->pushViewController(QStringLiteral("CertificateListViewController"), {}, Transition::FromRight);
    settle();
    // The rows arrive after the page is shown, so the table's size and selection mean nothing
    // until loading has ended.
    EXPECT_TRUE(QTest::qWaitFor([page] { return !page->loading(); }, 5000));
    return page;
  }

  QByteArray alice, bob;
  QVariantList rows;
  Look look{resourceDir()};
  RecordingAnnouncer announcer;
  FakeScheduler scheduler;
  // Members are destroyed in reverse order, so the registry, declared before the host, outlives
  // the state that points at it. Keep that order when adding members.
  kova::app::ServiceRegistry registry;
  // Borrowed from the registry when it is loaded; the fixture does not delete it.
  StandInVpnService *vpn = nullptr;
  kova::VpnState status = kova::VpnState::Disconnected;
  std::unique_ptr<StateHost> host;
  PageContext context;
  std::unique_ptr<PageFactory> factory;
  std::unique_ptr<MainWindowController> window;
  RecordingAuthenticationActions actions;
};

// The criteria of the current connection profile narrow the list on the connection road only,
// whichever road the page was shown on before.
TEST_F(CertificatePages, XAuthCriteriaFollowTheShowingsOwnRoad) {
  auto *page = qobject_cast<XAuthViewController *>(factory->viewcontrollerOfType("XAuthViewController"));
  ASSERT_TRUE(page);
  // The source may be called on a worker thread while the test reads the list, so both sides take
  // this lock.
  QMutex lock;
  QStringList asked;
  page->setCertificateSource([&](const QString &criteria) {
    QMutexLocker l(&lock);
    asked << criteria;
    return rows;
  });
  // The two roads differ by the screen name and the address name: with them the page is shown
  // during setup, without them it is shown for the current connection.
  const QVariantMap setupRoad{{keyInputAttributeXauthType, 2}, {"screenName", "serverAuthentication"}, {"addressName", "gw.example"}};
  const QVariantMap connectionRoad{{keyInputAttributeXauthType, 2}};
  const auto show = [&](const QVariantMap &input) {
    host->presentViewController(QStringLiteral("XAuthViewController"), input, Transition::FromTop, {});
    settle();
    // The dismissal below must not come before the lookup has ended, or the criteria of one
    // showing could be counted for the next.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !page->loading(); }, 5000));
    QMutexLocker l(&lock);
    // A page that never asked gives "(none)". Without that marker it would give an empty text,
    // which is just what the setup road expects, and the test would pass on a page that did no
    // lookup.
    const QString last = asked.isEmpty() ? QStringLiteral("(none)") : asked.last();
    asked.clear();
    // The lock is given up before the dismissal, which runs the event loop; a lookup made
    // meanwhile would otherwise wait on this thread.
    l.unlock();
    host->dismissViewControllerWithAnimation(Transition::FromTop);
    settle();
    return last;
  };
  // The roads alternate twice on one page. The third call is the one that finds criteria left over
  // from the connection showing before it; the fourth shows that they come back when needed.
  EXPECT_EQ(show(setupRoad), QString());
  EXPECT_EQ(show(connectionRoad), QStringLiteral("CN=Alice.*"));
  EXPECT_EQ(show(setupRoad), QString());
  EXPECT_EQ(show(connectionRoad), QStringLiteral("CN=Alice.*"));
}

TEST_F(CertificatePages, ListPreselectsTheConfiguredCertificateAndKeepsNoChoicePastCancel) {
  vpn->configured = bob;
  CertificateListViewController *page = openList();
  ASSERT_EQ(page->contentArray().size(), 2);
  // Bob is configured and sits in row 1, so a page that simply chose the first row would fail
  // here.
  EXPECT_EQ(page->tableView()->selectedRow(), 1);

  // Nothing configured: another choice, then Cancel; the next showing has nothing chosen.
  vpn->configured.clear();
  // Row 0 was neither preselected nor configured, so if it turned up again later it could only
  // come from this choice.
  page->tableView()->selectRowProgramatically(0, 0);
  NavigationItemRef cancel = page->leftNavigationItemInfo();
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->title, QStringLiteral("Cancel"));
  cancel->action();
  settle();
  EXPECT_NE(window->topViewController(), page);
  page = openList();
  // The value -1 means that no row is selected. The second showing uses the same page object, so
  // this checks that the earlier choice was dropped and not merely that a new page starts empty.
  EXPECT_EQ(page->tableView()->selectedRow(), -1);
}

// The certificate list by keys alone: the page change leaves the focus on a named control; the
// list is one Tab stop, entered on the chosen row; Up moves to the other row, Space chooses it,
// and Escape leaves the list without keeping the choice.
TEST_F(CertificatePages, TheListIsWalkedByKeysAlone) {
  vpn->configured = bob;
  QWidget *frame = window->window();
  // Keyboard focus needs a visible and active window, so the test first waits until the frame
  // stands at its full height of 500 and then activates it. Without an active window Qt reports no
  // focus widget at all.
  ASSERT_TRUE(QTest::qWaitFor([&] { return frame->isVisible() && frame->height() == 500; }, 3000));
  frame->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(frame));
  CertificateListViewController *page = openList();
  SingleCellSelectionTableView *list = page->tableView();
  ASSERT_EQ(list->rowCount(), 2);
  ASSERT_EQ(list->selectedRow(), 1);
  // The focus is placed some time after the page change, so it is polled for up to two seconds
  // instead of being read once.
  ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::focusWidget() && hasAccessibleName(QApplication::focusWidget()); }, 2000));
  EXPECT_TRUE(QApplication::focusWidget()->isVisible());

  // Starting from the close button gives the walk a known beginning, whichever control the page
  // change left focused.
  window->closeButton()->setFocus(Qt::TabFocusReason);
  QList<QWidget *> passed;
  // Twelve Tabs are the limit, so a list that can't be reached fails the assertion below instead
  // of looping for ever.
  for (int i = 0; i < 12 && QApplication::focusWidget() != list->cellAt(1); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // Each stop is noted after its Tab, including the last one, so the list shows whether the
    // unselected row was ever entered on the way.
    passed << QApplication::focusWidget();
  }
  ASSERT_EQ(QApplication::focusWidget(), list->cellAt(1)) << "Tab enters the list on the chosen row";
  EXPECT_FALSE(passed.contains(list->cellAt(0))) << "the other row is no Tab stop";
  QTest::keyClick(list->cellAt(1), Qt::Key_Up);
  ASSERT_TRUE(list->cellAt(0)->hasFocus());
  QTest::keyClick(list->cellAt(0), Qt::Key_Space);
  EXPECT_EQ(list->selectedRow(), 0);
  // Choosing a row makes the list draw itself again through posted events. They are run here so
  // that the focus is checked after the redraw and not before it.
  QCoreApplication::processEvents();
  ASSERT_TRUE(list->cellAt(0)->hasFocus()) << "the chosen row keeps the focus when the list is drawn again";
  QTest::keyClick(list->cellAt(0), Qt::Key_Escape);
  settle();
  EXPECT_NE(window->topViewController(), page);
  // Leaving by Escape must not hand a certificate on: no recorded action may mention one, though
  // row 0 was chosen a moment ago.
  EXPECT_TRUE(actions.calls.filter(QStringLiteral("certificate")).isEmpty()) << actions.calls.join('|').toStdString();
}

// The bar's word items read whole: "Cancel" and "Save" fit their buttons.
TEST_F(CertificatePages, ListBarItemsReadWhole) {
  openList();
  for (FlatButton *item : {window->navLeftItem(), window->navRightItem()}) {
    SCOPED_TRACE(item->text().toStdString());
    ASSERT_TRUE(item->isVisible());
    // The text needs 8 pixels to spare inside the button: a word 42 pixels wide asks for a button
    // of at least 50.
    EXPECT_LE(QFontMetrics(item->font()).horizontalAdvance(item->text()) + 8, item->width());
  }
  EXPECT_EQ(window->navLeftItem()->text(), QStringLiteral("Cancel"));
  EXPECT_EQ(window->navRightItem()->text(), QStringLiteral("Save"));
}

TEST_F(CertificatePages, ListSaveFollowsTheConnectionAndTheLockdown) {
  struct Case {
    const char *what;
    kova::VpnState status;
    bool lockdown;
    bool enabled;
    const char *toolTip;
  } cases[] = {
      {"disconnected", kova::VpnState::Disconnected, false, true, "Save VPN connection certificate"},
      {"connected", kova::VpnState::Connected, false, false, "Disconnect VPN to change certificate"},
      {"locked down", kova::VpnState::Disconnected, true, false, "Save VPN connection certificate"},
  };
  // The list is opened once and stays open for each case, so the cases also show that the item
  // follows changes made under a visible page.
  CertificateListViewController *page = openList();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    status = c.status;
    // The lockdown attribute is given as the text "true" or "false", not as a boolean. A
    // locked-down list disables Save but keeps the ordinary tool tip; the one about disconnecting
    // belongs to the connected case.
    vpn->profile = profileWith({{QStringLiteral("kova_lockdown_all_settings"), c.lockdown ? "true" : "false"}});
    // The item is asked for anew in each case, since its enabled state and tool tip are worked out
    // from the state at that moment.
    NavigationItemRef save = page->rightNavigationItemInfo();
    ASSERT_TRUE(save);
    EXPECT_EQ(save->bEnabled, c.enabled);
    EXPECT_EQ(save->toolTip, QString::fromLatin1(c.toolTip));
  }
}

// The configured card certificate again: no PIN page (the configuration's serial and issuer come
// from the certificate itself); another card certificate: the PIN page first.
TEST_F(CertificatePages, ListAsksThePinOnlyForAnotherCardCertificate) {
  vpn->configured = alice;
  CertificateListViewController *page = openList();
  ASSERT_EQ(page->tableView()->selectedRow(), 0);
  // Opening the list has already left calls in the record; clearing them makes the counts below
  // speak of the save alone.
  host->calls.clear();
  page->saveButtonAction();
  EXPECT_TRUE(host->calls.filter(QStringLiteral("present PINVerificationViewController")).isEmpty())
      << host->calls.join('\n').toStdString();
  // Exactly one pop shows that the save went through and left the list, and not merely that the
  // PIN page was missing.
  EXPECT_EQ(host->calls.filter(QStringLiteral("pop")).size(), 1);
  // The pop must finish before the same page is pushed again below.
  settle();

  vpn->configured = bob;
  page = openList();
  // Bob is configured and Alice, the card certificate, is chosen, so the chosen certificate
  // differs from the configured one and one PIN page is expected.
  page->tableView()->selectRowProgramatically(0, 0);
  host->calls.clear();
  page->saveButtonAction();
  EXPECT_EQ(host->calls.filter(QStringLiteral("present PINVerificationViewController")).size(), 1)
      << host->calls.join('\n').toStdString();
}

TEST_F(CertificatePages, CertificateRowTexts) {
  // Noon in UTC falls on 4 March in zones from UTC-12 to just short of UTC+12, so the expected
  // text holds whether the date is shown in UTC or in the local time of most machines.
  const QDateTime end(QDate(2031, 3, 4), QTime(12, 0), QTimeZone::utc());
  // The cases walk down the choice of name. A summary wins over the common name; one made of
  // blanks only (a space and a tab) is passed over; with neither, the e-mail address is used. An
  // empty principal name is still taken as a name, so "Unknown" is left for an entry without any
  // of these keys.
  struct Case {
    const char *what;
    QVariantMap entry;
    const char *name;
    const char *issuedBy;
    bool expiryKnown;
    bool trusted;
  } cases[] = {
      {"full entry",
       {{"subjectSummary", "Alice Card"}, {"CertificateInfoSubjectCommonName", "alice"}, {"CertificateInfoIssuedBy", "Corp CA"},
        {"CertificateInfoValidToDate", end}, {"CertificateInfoIsValid", true}},
       "Alice Card", "Issued by Corp CA", true, true},
      {"blank summary: the common name", {{"subjectSummary", " \t"}, {"CertificateInfoSubjectCommonName", "alice"}}, "alice",
       "Issued by Unknown", false, false},
      {"no names: the e-mail", {{"emailAddress", "alice@example.org"}, {"CertificateInfoIsValid", false}}, "alice@example.org",
       "Issued by Unknown", false, false},
      {"an empty principal name counts", {{"userPrincipalName", ""}}, "", "Issued by Unknown", false, false},
      {"nothing at all", {}, "Unknown", "Issued by Unknown", false, false},
  };
  int row = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new cell for each case keeps texts and colours of the previous entry from standing in for
    // ones that were never set.
    CertificateTableCellView cell(look);
    cell.updateCellview(QVariantMap{{keyInputAttributeCertificates, c.entry}}, row);
    // The number shown counts from one: row 0 reads "1" and row 4 reads "5".
    EXPECT_EQ(cell.countLabel()->text(), QString::number(row + 1));
    EXPECT_EQ(cell.nameLabel()->text(), QString::fromUtf8(c.name));
    EXPECT_EQ(cell.issuedByLabel()->text(), QString::fromUtf8(c.issuedBy));
    if (c.expiryKnown) {
      EXPECT_EQ(cell.validToLabel()->text(), QStringLiteral("Expires: Mar 4, 2031"));
      EXPECT_NE(cell.validToLabel()->palette().color(QPalette::WindowText), kova::ui::colors::systemRedColor());
    } else {
      // A missing end date is shown in the warning colour, while the known date in 2031 above must
      // not be.
      EXPECT_EQ(cell.validToLabel()->text(), QStringLiteral("Expires: Unknown"));
      EXPECT_EQ(cell.validToLabel()->palette().color(QPalette::WindowText), kova::ui::colors::systemRedColor());
    }
    // An entry without a validity flag reads the same as one whose flag is false; the good text
    // needs the flag to be present and true.
    EXPECT_EQ(cell.validityStatusLabel()->text(),
              c.trusted ? QStringLiteral("This certificate is valid") : QStringLiteral("This certificate is not trusted"));
    EXPECT_EQ(cell.cellHeight(), 85);
    ++row;
  }
}

// A long name and issuer end with "…" inside the row's width, read whole by name and tool tip.
TEST_F(CertificatePages, CertificateRowElidesLongNamesAndIssuers) {
  // Padding brings both texts to 80 characters: the name has 41 of its own and gets 39 more, the
  // issuer has 42 and gets 38. That is too long for the 320 pixels given below.
  const QString name = QString(QStringLiteral("Alice Card of the engineering department ")).leftJustified(80, QLatin1Char('x'));
  const QString issuer = QString(QStringLiteral("Corporate Issuing Certification Authority ")).leftJustified(80, QLatin1Char('y'));
  CertificateTableCellView cell(look);
  cell.updateCellview(QVariantMap{{keyInputAttributeCertificates,
                                   QVariantMap{{"subjectSummary", name}, {"CertificateInfoIssuedBy", issuer}}}},
                      0);
  cell.resize(320, cell.cellHeight());
  cell.show();
  // The labels get their final widths when the cell is laid out, and the shortened text depends on
  // them, so the cell has to be on screen before it is measured.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&cell));
  const QString issuedBy = QStringLiteral("Issued by ") + issuer;
  for (const auto &[label, whole] : {std::pair<QLabel *, QString>{cell.nameLabel(), name}, {cell.issuedByLabel(), issuedBy}}) {
    SCOPED_TRACE(whole.toStdString());
    EXPECT_TRUE(label->text().endsWith(QStringLiteral("…"))) << label->text().toStdString();
    EXPECT_TRUE(cell.rect().contains(label->geometry()));
    // Ending with the ellipsis isn't enough: the shortened text must also fit the inner width of
    // the label, or it would be cut a second time when drawn.
    EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->contentsRect().width());
    EXPECT_EQ(label->accessibleName(), whole);
    EXPECT_EQ(label->toolTip(), whole);
  }
}

TEST_F(CertificatePages, CertificateRowOpensTheWholeCertificate) {
  CertificateTableCellView cell(look);
  cell.updateCellview(QVariantMap{{keyInputAttributeCertificates, entryFor(alice, "alice-id")}}, 0);
  // The cell is never shown, so its children would all report being invisible; isHidden tells
  // whether the button itself was hidden.
  EXPECT_TRUE(cell.moreCertificateInfoButton()->isHidden());
  const QString text = certificateFullText(alice);
  EXPECT_TRUE(text.contains(QStringLiteral("CN = Alice Card"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("SHA-256 Fingerprint:")));
  // Bytes that don't parse as a certificate give an empty text, which a caller can test for.
  EXPECT_TRUE(certificateFullText(QByteArray("not a certificate")).isEmpty());
}

// The "Certificate" row names the configured certificate's subject, read from the certificate.
TEST_F(CertificatePages, ProfileSummaryNamesTheConfiguredCertificate) {
  for (const auto &[what, configured, expected] :
       {std::tuple<const char *, QByteArray, QString>{"configured", alice, QStringLiteral("Alice Card")},
        {"none", QByteArray(), QStringLiteral("Unknown")}}) {
    SCOPED_TRACE(what);
    // The configured certificate is set before the cell is built and filled, as the row's value is
    // read while the cell updates. An empty one reads "Unknown".
    vpn->configured = configured;
    VPNProfileInfoTableCellView cell(look, *host, actions, &announcer);
    cell.updateCellview(QVariant::fromValue(vpn->profile), 0);
    const auto [title, value] = cell.settingRow(2);
    EXPECT_EQ(title, QStringLiteral("Certificate"));
    EXPECT_EQ(value, expected);
  }
}

TEST_F(CertificatePages, ConnectionScreenTitleIsTheProfilesUser) {
  RecordingRequests requests;
  // The factory holds a recording page under this screen's name, so the real page is built
  // directly on the same context.
  VPNConnectionViewController page(context, requests);
  struct Case {
    const char *what;
    QString userName;
    QVariantMap attributes;
    QString title;
  } cases[] = {
      {"the profile's user name", QStringLiteral("alice"), {{"user", "alice@example.org"}}, QStringLiteral("alice")},
      {"else its user attribute", QString(), {{"user", "alice@example.org"}}, QStringLiteral("alice@example.org")},
      {"else nothing", QString(), {}, QString()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    vpn->profile = profileWith(c.attributes);
    // The name belongs to the new profile made on the line above, so it must be set after that
    // assignment and before the title is read.
    vpn->profile->setUserName(c.userName);
    EXPECT_EQ(page.viewTitle(), c.title);
  }
  // Without a profile the title is empty, so the page has to cope with a null pointer here.
  vpn->profile.reset();
  EXPECT_EQ(page.viewTitle(), QString());
}

// A bar item titled with a character the icon font lacks is drawn with a font that has it.
TEST_F(CertificatePages, BarItemCharacterOutsideTheIconFontIsDrawn) {
  class MiddleItemPage : public BaseViewController {
  public:
    using BaseViewController::BaseViewController;
    // What this method returns appears in the window's multiProfileMenuButton, which is why the
    // test reads that button below.
    NavigationItemRef middleNavigationItemInfo() override {
      return NavigationItemInfo::itemWithTitle(QStringLiteral("❖"), QPixmap(), this, [] {});
    }
  };
  factory->registerPage(QStringLiteral("MiddleItemPage"),
                        [](const PageContext &c) -> BaseViewController * { return new MiddleItemPage(c); });
  host->pushViewController(QStringLiteral("MiddleItemPage"), {}, Transition::None);
  settle();
  FlatButton *item = window->multiProfileMenuButton();
  ASSERT_TRUE(item->isVisible());
  EXPECT_EQ(item->text(), QStringLiteral("❖"));
  // The layout picks substitute fonts as drawing text does, so its glyph runs tell which fonts are
  // really used; the button's font alone would only tell which one was asked for.
  QTextLayout layout(item->text(), item->font());
  layout.beginLayout();
  // Glyph runs exist only for text placed in a line, so one line is created even though the text
  // is a single character.
  layout.createLine();
  layout.endLayout();
  const QList<QGlyphRun> runs = layout.glyphRuns();
  // With no runs the loop below would check nothing and pass.
  ASSERT_FALSE(runs.isEmpty());
  for (const QGlyphRun &run : runs)
    EXPECT_TRUE(run.rawFont().supportsCharacter(QChar(0x2756))) << run.rawFont().familyName().toStdString();
}

TEST_F(CertificatePages, AboutShowsBothLogosAndASpinnerWhileChecking) {
  RecordingSettingsActions settings;
  AboutSettingsTabController about(context, settings);
  // The tab is built directly and not by the factory, so the test itself has to run this set-up
  // step before sizing and showing it.
  about.awakeFromNib();
  about.resize(360, 420);
  about.show(); // laid out: the logos are set
  EXPECT_FALSE(about.oemLogoImage()->pixmap().isNull());
  EXPECT_FALSE(about.kovaLogoImage()->pixmap().isNull());
  EXPECT_LE(about.kovaLogoImage()->pixmap().height(), 40);
  about.checkForUpdateButtonAction();
  // The spinner is looked up straight after the action, with no event processing between, so the
  // end of the check can't have removed it yet.
  CircularSpinner *spinner = activitySpinnerOf(about.progressLabel());
  ASSERT_NE(spinner, nullptr);
  EXPECT_EQ(spinner->radius(), 5);
  EXPECT_TRUE(about.waitActivity()->isVisible());
  EXPECT_EQ(about.waitActivity()->text(), QStringLiteral("Checking for software updates..."));
  KOVA_WAIT_TRUE(!about.isChecking(), 10000);
  // The same lookup gives null once the check is over: the spinner is taken off the label and not
  // just stopped.
  EXPECT_EQ(activitySpinnerOf(about.progressLabel()), nullptr);
  EXPECT_FALSE(about.waitActivity()->isVisible());
}

// In the dark appearance the About tab's check button and its result line read on the page.
TEST_F(CertificatePages, AboutReadsInTheDarkAppearance) {
  // The appearance is switched before the tab is built, so its controls take their colours from
  // the dark look from the start.
  look.setAppearance(Appearance::Dark);
  RecordingSettingsActions settings;
  AboutSettingsTabController about(context, settings);
  about.awakeFromNib();
  about.resize(360, 420);
  about.show();
  QCoreApplication::processEvents();
  const int page = look.tabSelectionColor().lightness();
  // Colours from the style reach the palette when a widget is polished, so this is forced before
  // the palette is read.
  about.checkForUpdateButton()->ensurePolished();
  // Lightness runs from 0 to 255. If the page were at 40, the button's text would need more than
  // 140 to pass; the absolute difference lets darker text count as well.
  EXPECT_GT(qAbs(about.checkForUpdateButton()->palette().color(QPalette::ButtonText).lightness() - page), 100);
  about.checkForUpdateButtonAction();
  KOVA_WAIT_TRUE(!about.isChecking(), 10000);
  const QColor result = about.updatedVersionLabel()->property("resultColor").value<QColor>();
  // The colour is a dynamic property that holds nothing until a result is shown. An invalid colour
  // would still have a lightness, so it is ruled out before the comparison.
  ASSERT_TRUE(result.isValid()) << about.updatedVersionLabel()->text().toStdString();
  EXPECT_GT(qAbs(result.lightness() - page), 60) << about.updatedVersionLabel()->text().toStdString();
  look.setAppearance(Appearance::Light);
}

// The tray's About window: once its texts are in, no line is drawn over another.
TEST_F(CertificatePages, AboutWindowTextsDoNotOverlap) {
  RecordingSettingsActions settings;
  // The pages must be registered before the menu action runs, because the bar gets the About page
  // from this factory.
  registerSettingsPages(*factory, settings, actions);
  RecordingRequests requests;
  MainMenuBarController bar(requests, *host, look, &announcer, factory.get(), [] { return true; });
  bar.showAboutAction();
  QWidget *about = nullptr;
  // The window isn't handed out, so it is searched for among the visible top-level widgets by its
  // title; each attempt assigns the result, leaving the pointer set when the wait ends.
  KOVA_WAIT_TRUE((about = [] {
                   for (QWidget *w : QApplication::topLevelWidgets())
                     if (w->isVisible() && w->windowTitle() == QStringLiteral("About Tarvena"))
                       return w;
                             return static_cast<QWidget *>(nullptr);
                           }()) != nullptr,
                           5000);
  auto *page = about->findChild<AboutSettingsTabController *>();
  ASSERT_NE(page, nullptr);
  KOVA_WAIT_TRUE(!page->isChecking(), 10000);
  // The result text changes sizes when the check ends; a short wait lets the layout follow before
  // positions are measured.
  QTest::qWait(50);
  QList<QLabel *> shown;
  for (QLabel *l : about->findChildren<QLabel *>())
    if (l->isVisible() && !l->text().isEmpty())
      shown << l;
  // With fewer than two labels there would be no pair to compare and the loops would pass without
  // checking anything.
  ASSERT_GE(shown.size(), 2);
  for (QLabel *l : shown) {
    SCOPED_TRACE(l->objectName().toStdString());
    // A wrapped label can be too low for its lines without touching another label, so its height
    // is compared with what its text needs at that width.
    if (l->wordWrap()) {
      EXPECT_GE(l->height(), l->heightForWidth(l->width()));
    }
    // Labels may sit in different parents, so their rectangles are brought to the window's
    // coordinates first. Rectangles that merely touch don't intersect: heights of 20 at y 10 and y
    // 30 pass.
    const QRect a(l->mapTo(about, QPoint(0, 0)), l->size());
    for (QLabel *other : shown) {
      // A label inside another lies within its rectangle by nature, so such pairs are left out.
      if (other == l || other->isAncestorOf(l) || l->isAncestorOf(other))
        continue;
      const QRect b(other->mapTo(about, QPoint(0, 0)), other->size());
      EXPECT_FALSE(a.intersects(b)) << "over " << other->objectName().toStdString();
    }
  }
  about->close();
}

// A certificate chosen from the profiles tab's "Certificate" row and saved is handed on even
// though the tab has made new cells meanwhile (a refresh reloads its table).
TEST_F(CertificatePages, CertificateSavedFromTheProfilesTabIsKept) {
  RecordingSettingsActions settings;
  // The tab takes its rows from this list, so it must be filled before the view is updated, or
  // there would be no cell at row 0.
  settings.profiles = {QVariant::fromValue(vpn->profile)};
  VPNProfilesSettingsTabController tab(context, settings, actions);
  tab.awakeFromNib();
  tab.updateView(host->appState());
  auto *cell = qobject_cast<VPNProfileInfoTableCellView *>(tab.tableView()->cellAt(0));
  ASSERT_NE(cell, nullptr);
  auto *list = qobject_cast<CertificateListViewController *>(factory->viewcontrollerOfType("CertificateListViewController"));
  // The list is given its rows before the cell opens it, since loading starts with the showing.
  list->setCertificateSource([this](const QString &) { return rows; });
  // Row 2 is the cell's "Certificate" row, the same one the summary test reads.
  cell->cellViewWasSelectedAtRow(2, 0);
  settle();
  ASSERT_EQ(window->topViewController(), list);
  ASSERT_TRUE(QTest::qWaitFor([list] { return !list->loading(); }, 5000));

  tab.updateView(host->appState());
  // Replaced cells are deleted later by the event loop; sending those events now makes the old
  // cell really disappear before the save. The cell pointer above must not be used from here on.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  list->tableView()->selectRowProgramatically(1, 0);
  list->rightNavigationItemInfo()->action();
  settle();
  // The certificate was recorded as text, one Latin-1 character per byte, so the expected call is
  // built the same way. Row 1 is Bob's, and the failure message prints only the number of calls
  // since the bytes aren't readable.
  EXPECT_TRUE(actions.calls.contains(QStringLiteral("certificateUpdate %1").arg(QString::fromLatin1(bob))))
      << actions.calls.size();
  EXPECT_TRUE(announcer.said.contains(QStringLiteral("configuration saved")));
}

// "Refresh Profile" while it is off (no tunnel) reads on the settings page in the dark appearance.
TEST_F(CertificatePages, RefreshProfileOffReadsInTheDarkAppearance) {
  look.setAppearance(Appearance::Dark);
  RecordingSettingsActions settings;
  VPNProfilesSettingsTabController tab(context, settings, actions);
  tab.awakeFromNib();
  tab.updateView(host->appState()); // disconnected
  // The button is off because the fixture's status starts as disconnected, and the view was
  // updated from that state.
  FlatButton *refresh = tab.refreshProfileButton();
  ASSERT_FALSE(refresh->isEnabled());
  EXPECT_GT(qAbs(refresh->titleColor().lightness() - look.grayBackgroundColor().lightness()), 60)
      << refresh->titleColor().name().toStdString();
  look.setAppearance(Appearance::Light);
}

} // namespace
