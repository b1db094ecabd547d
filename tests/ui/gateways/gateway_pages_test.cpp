// The saved-gateway screen and the add/edit page in the real window, driven by clicks under the
// offscreen platform: add, edit, delete, the address check, the button states and a damaged
// archive.
#include "qt_environment.h"
#include "ui/qt_wait.h"
#include "ui_test_support.h"

#include "ui/controls/cell_table.h"
#include "ui/controls/edit_text_box.h"
#include "ui/controls/flat_button.h"
#include "ui/gateways/multi_profile_view_controller.h"
#include "ui/pages/dialog_view_controller.h"

#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QAccessible>
#include <QApplication>
#include <QTest>
#include <QVariantAnimation>

using namespace kova::ui;
using namespace kova::ui::test;
namespace pages = kova::app::pages;

namespace {

// Drives the real window over a temporary directory. The settings store and the archive path stay
// the same for a whole test, while makeWindow() can replace the window and the gateway store above
// them, so a test can put something on disk or in the settings and then see what a fresh start
// makes of it. The page lambdas hold a raw pointer to the gateway store, hence the window goes
// before the store in each path that drops either.
class GatewayPages : public ::testing::Test {
protected:
  // A fatal assertion here keeps the test body from running, so the tests may rely on a usable
  // directory. The settings store is made once per test, not in makeWindow(), because its values
  // have to survive a rebuilt window.
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    defaults_ = kova::profile::makeFileSettingsStore(dir_.filePath(QStringLiteral("defaults.ini")));
    makeWindow();
  }
  // Drops the window and its pages while the gateway store they point to is still alive.
  void TearDown() override { fx.reset(); }

  // Starts the screen anew: a new gateway store reads the same archive path and the same settings,
  // so what was saved comes back and what was held only in memory does not. It ends with the
  // gateway screen presented over a root page and the transition finished, which is the state that
  // the helpers below expect.
  void makeWindow() {
    // Has to come first: the assignment to gateways_ below destroys the previous store, and the
    // old window's pages still hold its address.
    fx.reset();
    kova::profile::SavedGateways::Options o;
    o.archivePath = dir_.filePath(QStringLiteral("MutltiProfiles.data"));
    o.userDefaults = defaults_.get();
    gateways_ = std::make_unique<kova::profile::SavedGateways>(o);
    fx = std::make_unique<WindowFixture>();
    // The lambdas copy this pointer, not the fixture's unique_ptr, so a page keeps the store that
    // was current when its factory was set up.
    kova::profile::SavedGateways *g = gateways_.get();
    fx->factory->registerPage(QLatin1String(pages::kMultiProfileViewController),
                              [g](const PageContext &c) -> BaseViewController * { return new MultiProfileViewController(c, g); });
    // Both pages get the same store, which is how a gateway saved on the add/edit page turns up in
    // the list without being read from disk again.
    fx->factory->registerPage(QLatin1String(pages::kAddProfileViewController),
                              [g](const PageContext &c) -> BaseViewController * { return new AddProfileViewController(c, g); });
    // The root page only records its hooks here; the gateway screen needs something beneath it to
    // be presented over, and these tests have no use for a connection page's own behaviour.
    fx->factory->registerPage(QStringLiteral("VPNConnectionViewController"),
                              [](const PageContext &c) -> BaseViewController * { return new HookRecordingPage(c, nullptr); });
    fx->host.pushViewController(QStringLiteral("VPNConnectionViewController"), {}, Transition::None);
    fx->window->showMainWindow();
    fx->host.presentViewController(QLatin1String(pages::kMultiProfileViewController), {}, Transition::FromTop, {});
    settle();
  }
  // Clicks sent while a page is still sliding could meet the page that is leaving, so each step
  // that changes the page waits here before it touches the next one.
  void settle() { KOVA_WAIT_TRUE(!fx->window->isTransitionRunning(), 5000); }
  // The factory keeps one page per class name, so this returns the page on show, not a copy. The
  // static_cast checks nothing and holds because makeWindow() registers this very class under this
  // name. Ask again after makeWindow(): the earlier pointer belonged to the old factory.
  MultiProfileViewController *screen() {
    return static_cast<MultiProfileViewController *>(fx->factory->viewcontrollerOfType(QLatin1String(pages::kMultiProfileViewController)));
  }
  AddProfileViewController *addPage() {
    return static_cast<AddProfileViewController *>(fx->factory->viewcontrollerOfType(QLatin1String(pages::kAddProfileViewController)));
  }
  // The check for an enabled control turns a click that would have no effect into a failure that
  // names the widget. A fatal assertion in a helper leaves only the helper, so the calling test
  // carries on after it.
  void click(QWidget *w) {
    ASSERT_TRUE(w->isEnabled()) << w->objectName().toStdString();
    QTest::mouseClick(w, Qt::LeftButton);
  }
  // The point is 4 pixels below the row's top edge, measured from the top and not from the middle,
  // so it does not move when the row is 54 pixels high instead of 32.
  void selectRow(int row) {
    QWidget *cell = screen()->tableView()->cellAt(row);
    ASSERT_NE(cell, nullptr);
    QTest::mouseClick(cell, Qt::LeftButton, {}, QPoint(cell->width() / 2, 4));
  }
  // Clears first, since key clicks insert into the existing text. The keys then go in one by one,
  // so the field's checks run on each partial text as they would for a user. With an empty text no
  // key is sent and the clearing is the whole change.
  void type(QLineEdit *field, const QString &text) {
    field->clear();
    QTest::keyClicks(field, text);
  }
  // Goes through the whole path by clicks, from Add to the return to the list. It does not look at
  // the outcome, so callers compare rows() afterwards; the address must pass the page's check or
  // the click on Save fails.
  void addGateway(const QString &name, const QString &address) {
    click(screen()->buttonAdd());
    settle();
    type(addPage()->vpnServerName(), name);
    type(addPage()->vpnServerUrl(), address);
    click(addPage()->buttonSave());
    settle();
  }
  // Reads the names off the cells and not out of the store, so a match also proves that the table
  // was reloaded. It returns the text as drawn, which for a long name is the shortened form ending
  // in "…".
  QStringList rows() {
    QStringList out;
    for (int i = 0; i < screen()->tableView()->rowCount(); ++i)
      out << screen()->tableView()->cellAt(i)->findChild<QLabel *>(QStringLiteral("nameTextField"))->text();
    return out;
  }

  // Members are destroyed in reverse order: the window first, then the gateways, the settings, and
  // this directory last, so no file vanishes while a store may still use it.
  QTemporaryDir dir_;
  std::shared_ptr<kova::profile::SettingsStore> defaults_;
  std::unique_ptr<kova::profile::SavedGateways> gateways_;
  std::unique_ptr<WindowFixture> fx;
};

// One session from the empty list to a single renamed gateway, then the same archive read by a
// second store. The steps depend on each other: the rename acts on row 0 and the deletion on row 1
// of the list built at the start.
TEST_F(GatewayPages, AddEditAndDeleteByClicks) {
  EXPECT_TRUE(screen()->buttonAdd()->isEnabled());
  EXPECT_FALSE(screen()->buttonEdit()->isEnabled());
  EXPECT_FALSE(screen()->buttonDelete()->isEnabled());
  EXPECT_FALSE(screen()->buttonProceed()->isEnabled());

  addGateway(QStringLiteral("Office"), QStringLiteral("vpn.example.com"));
  addGateway(QStringLiteral("Lab"), QStringLiteral("192.0.2.7:4443"));
  EXPECT_EQ(rows(), (QStringList{"Office", "Lab"}));
  // The announcer collects what was said, so the test asks whether the text is among it and does
  // not depend on what was announced last.
  EXPECT_TRUE(fx->announcer.said.contains(QStringLiteral("server details added successfully")));

  selectRow(0);
  EXPECT_TRUE(screen()->buttonEdit()->isEnabled());
  EXPECT_TRUE(screen()->buttonDelete()->isEnabled());
  // Edit opens the same cached page as Add, filled from the selected row. Save is available before
  // anything is typed because the stored name and address already pass the check.
  click(screen()->buttonEdit());
  settle();
  EXPECT_EQ(addPage()->vpnServerName()->text(), QStringLiteral("Office"));
  EXPECT_TRUE(addPage()->buttonSave()->isEnabled());
  type(addPage()->vpnServerName(), QStringLiteral("Head office"));
  click(addPage()->buttonSave());
  settle();
  EXPECT_EQ(rows(), (QStringList{"Head office", "Lab"}));
  EXPECT_TRUE(fx->announcer.said.contains(QStringLiteral("server details updated")));

  selectRow(1);
  click(screen()->buttonDelete());
  // Delete only asks at first; the row must go after button 1 and not before. The row list is
  // compared straight after that click without waiting, so the removal has to happen within the
  // click itself.
  auto *dialog = fx->window->sharedDialog();
  ASSERT_TRUE(dialog->isShowing());
  EXPECT_TRUE(dialog->descriptionLabel()->text().contains(QStringLiteral("Are you sure you want to delete 'Lab'?")));
  QTest::mouseClick(dialog->button1(), Qt::LeftButton);
  EXPECT_EQ(rows(), QStringList{"Head office"});

  // A new store reads the same list back with the same identifiers.
  kova::profile::SavedGateways::Options o;
  // The first store is still alive when the second one reads the file, which shows that the
  // changes were written as they were made and not when the store was destroyed.
  o.archivePath = gateways_->archivePath();
  o.userDefaults = defaults_.get();
  kova::profile::SavedGateways again(o);
  again.configureProfilesData();
  ASSERT_EQ(again.arrayProfiles().size(), 1);
  EXPECT_EQ(again.arrayProfiles().first()->strVpnName, QStringLiteral("Head office"));
  // Office was added first and has been renamed since, and Lab was deleted after it. The
  // identifier is still 1, so editing keeps the entry's identity instead of replacing it with a
  // new one.
  EXPECT_EQ(again.arrayProfiles().first()->vpnId, 1);
}

// The ink colour of a painted glyph: the most opaque pixel's.
QColor inkOf(const QIcon &icon, const QSize &size) {
  const QImage image = icon.pixmap(size).toImage();
  QColor ink;
  // Keeps the first pixel with the highest alpha: for alphas 0, 90, 255, 255 it is the third. A
  // fully transparent image never beats the starting value of 0 and leaves the colour invalid,
  // which then differs from the colours expected.
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (const QColor c = image.pixelColor(x, y); c.alpha() > (ink.isValid() ? ink.alpha() : 0)) ink = c;
  // Smoothed strokes may have no fully opaque pixel, and QColor compares alpha too, so the alpha
  // is raised to match an opaque palette colour.
  if (ink.isValid()) ink.setAlpha(255);
  return ink;
}

// The selected row shows (its own background, in the dark appearance the platform's highlight),
// Edit is the turned pencil in its state's colour, and a row grows to show its address over 0.2 s.
TEST_F(GatewayPages, SelectedRowEditGlyphAndExpansion) {
  addGateway(QStringLiteral("Office"), QStringLiteral("vpn.example.com"));
  addGateway(QStringLiteral("Lab"), QStringLiteral("192.0.2.7:4443"));
  ASSERT_EQ(rows(), (QStringList{"Office", "Lab"}));
  FlatButton *edit = screen()->buttonEdit();
  EXPECT_TRUE(edit->text().isEmpty());
  EXPECT_EQ(edit->accessibleName(), QStringLiteral("Edit"));
  ASSERT_FALSE(edit->icon().isNull());
  EXPECT_EQ(inkOf(edit->icon(), edit->iconSize()), kova::ui::colors::grayLabelColor());

  // Grabs the row as drawn and reads a pixel 6 from its right edge, away from the letters of the
  // short names used here.
  const auto background = [this](int row) {
    QWidget *cell = screen()->tableView()->cellAt(row);
    return cell->grab().toImage().pixelColor(cell->width() - 6, cell->height() / 2);
  };
  // Both expected colours are computed when this list is built, before the first change of
  // appearance inside the loop.
  for (const auto &[appearance, selected] :
       {std::pair<Appearance, QColor>{Appearance::Light, QColor(215, 217, 221)},
        {Appearance::Dark, screen()->palette().color(QPalette::Highlight)}}) {
    SCOPED_TRACE(appearance == Appearance::Dark ? "dark" : "light");
    fx->look.setAppearance(appearance);
    // Choosing row 0 and then row 1 makes the selection move in both passes, and it proves that a
    // row that was selected a moment ago gets its ordinary background back.
    selectRow(0);
    selectRow(1);
    EXPECT_EQ(background(1), selected);
    EXPECT_NE(background(0), selected);
  }
  fx->look.setAppearance(Appearance::Light);
  ASSERT_TRUE(edit->isEnabled());
  EXPECT_EQ(inkOf(edit->icon(), edit->iconSize()), QColor(Qt::white));

  auto *cell = qobject_cast<AddressProfileCellView *>(screen()->tableView()->cellAt(0));
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->height(), 32);
  QTest::mouseClick(cell->buttonExpandCollapse(), Qt::LeftButton);
  ASSERT_NE(cell->heightAnimation(), nullptr);
  EXPECT_EQ(cell->heightAnimation()->duration(), 200);
  // Read right after the click, when the animation has only begun; a height of 54 already would
  // mean that the row jumped.
  EXPECT_LT(cell->height(), 54) << "grows, does not jump";
  KOVA_WAIT_EQ(cell->height(), 54, 3000);
  EXPECT_TRUE(cell->ipAddressTextField()->isVisible());
  // A screen reader hears the arrow as expanded, and folds the row back with its press action.
  QAccessibleInterface *arrow = QAccessible::queryAccessibleInterface(cell->buttonExpandCollapse());
  ASSERT_NE(arrow, nullptr);
  EXPECT_TRUE(arrow->state().expandable && arrow->state().expanded && !arrow->state().collapsed);
  ASSERT_NE(arrow->actionInterface(), nullptr);
  arrow->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  ASSERT_TRUE(QTest::qWaitFor([&] { return cell->height() == 32; }, 3000));
  EXPECT_TRUE(arrow->state().collapsed && !arrow->state().expanded);
}

// A name of 80 characters (and a long address) fits the row: it ends with "…", is read whole,
// and the arrow, the name and the current-gateway tick stay inside the row, the row inside the
// list, which does not scroll sideways. A short name is shown whole.
TEST_F(GatewayPages, LongNamesAreElidedWithEveryControlInsideTheRow) {
  // The phrase has 58 characters, so 22 of the filler are added. leftJustified() would leave a
  // longer phrase uncut, which is why the length is asserted before anything is built on it.
  const QString longName = QString(QStringLiteral("Headquarters gateway for the whole engineering department ")).leftJustified(80, QLatin1Char('x'));
  ASSERT_EQ(longName.size(), 80);
  const QString longAddress = QStringLiteral("vpn-gateway-with-a-rather-long-host-name.engineering.example.com:4443");
  addGateway(longName, longAddress);
  addGateway(QStringLiteral("Lab"), QStringLiteral("192.0.2.7"));
  SingleCellSelectionTableView *table = screen()->tableView();
  ASSERT_EQ(table->rowCount(), 2);
  auto *cell = qobject_cast<AddressProfileCellView *>(table->cellAt(0));
  ASSERT_NE(cell, nullptr);
  // The row is opened so that its address label is visible and can be measured with the rest.
  QTest::mouseClick(cell->buttonExpandCollapse(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return cell->height() == 54; }, 3000));
  cell->buttonCheck()->show(); // as on the connected gateway's row
  // Showing the tick takes width from the name. The layout and the shortening must run again
  // before the positions are read, or the test would measure the row as it was without the tick.
  QCoreApplication::processEvents();

  const QRect row = cell->rect();
  QWidget *const controls[] = {cell->buttonExpandCollapse(), cell->nameTextField(), cell->buttonCheck(),
                               cell->ipAddressTextField()};
  for (QWidget *w : controls) {
    SCOPED_TRACE(w->objectName().toStdString());
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(row.contains(w->geometry())) << "row " << row.width() << " wide, control at " << w->geometry().x()
                                             << "+" << w->geometry().width();
  }
  // right() is the last column inside the rectangle, so a strict comparison means that the name
  // and the tick share no column.
  EXPECT_LT(cell->nameTextField()->geometry().right(), cell->buttonCheck()->geometry().left());
  const QWidget *viewport = cell->parentWidget();
  EXPECT_LE(cell->geometry().right(), viewport->rect().right()) << "the row is wider than the list";
  EXPECT_TRUE(cell->nameTextField()->text().endsWith(QStringLiteral("…"))) << cell->nameTextField()->text().toStdString();
  // The shortened text has to fit the label as well; an ellipsis at the end alone would not show
  // that enough was cut.
  EXPECT_LE(cell->nameTextField()->fontMetrics().horizontalAdvance(cell->nameTextField()->text()),
            cell->nameTextField()->contentsRect().width());
  EXPECT_TRUE(cell->ipAddressTextField()->text().endsWith(QStringLiteral("…")));
  EXPECT_EQ(cell->nameTextField()->accessibleName(), longName);
  EXPECT_EQ(cell->nameTextField()->toolTip(), longName);
  EXPECT_EQ(qobject_cast<AddressProfileCellView *>(table->cellAt(1))->nameTextField()->text(), QStringLiteral("Lab"));
}

// The list is one Tab stop, as every list is: Tab meets one row and none of the arrows; on the
// focused row Right opens its address and Left closes it (a second press changes nothing), Down
// moves on, and the arrows stay buttons a reader finds in their rows, named and pressable.
TEST_F(GatewayPages, TheListIsOneTabStopAndRightAndLeftOpenAndCloseTheFocusedRowsAddress) {
  addGateway(QStringLiteral("Office"), QStringLiteral("vpn.example.com"));
  addGateway(QStringLiteral("Lab"), QStringLiteral("192.0.2.7"));
  SingleCellSelectionTableView *table = screen()->tableView();
  ASSERT_EQ(table->rowCount(), 2);
  // Keyboard focus is only given to widgets of an active window, and the whole test reads the
  // focus widget.
  fx->window->window()->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(fx->window->window()));

  QWidget *at = screen()->buttonAdd();
  at->setFocus(Qt::TabFocusReason);
  QList<QWidget *> inList;
  // Walks from Add to Cancel by Tab and notes the stops inside the table. The limit of 12 ends the
  // walk when Cancel is out of reach, which the assertion after the loop reports.
  for (int i = 0; i < 12 && at != screen()->buttonCancel(); ++i) {
    QTest::keyClick(at, Qt::Key_Tab);
    at = QApplication::focusWidget();
    ASSERT_NE(at, nullptr);
    if (table->isAncestorOf(at)) inList << at;
  }
  ASSERT_EQ(at, screen()->buttonCancel()) << "Tab did not reach Cancel";
  ASSERT_EQ(inList, QList<QWidget *>{table->cellAt(0)}) << inList.size() << " stops in the list";

  auto *office = qobject_cast<AddressProfileCellView *>(table->cellAt(0));
  auto *lab = qobject_cast<AddressProfileCellView *>(table->cellAt(1));
  ASSERT_TRUE(office && lab);
  office->setFocus(Qt::TabFocusReason);
  QAccessibleInterface *arrow = QAccessible::queryAccessibleInterface(office->buttonExpandCollapse());
  ASSERT_NE(arrow, nullptr);
  // The second press comes with the row already open: Right must leave it at 54 and not fold it as
  // a toggle would. The loop for Left checks the same at 32.
  for (int press = 0; press < 2; ++press) {
    QTest::keyClick(office, Qt::Key_Right);
    KOVA_WAIT_EQ(office->height(), 54, 3000);
    EXPECT_TRUE(office->ipAddressTextField()->isVisible());
    EXPECT_TRUE(arrow->state().expanded) << press;
  }
  EXPECT_TRUE(office->hasFocus());
  for (int press = 0; press < 2; ++press) {
    QTest::keyClick(office, Qt::Key_Left);
    KOVA_WAIT_EQ(office->height(), 32, 3000);
    EXPECT_TRUE(arrow->state().collapsed) << press;
  }
  EXPECT_TRUE(office->hasFocus());
  QTest::keyClick(office, Qt::Key_Down);
  ASSERT_TRUE(lab->hasFocus());
  QTest::keyClick(lab, Qt::Key_Right);
  KOVA_WAIT_EQ(lab->height(), 54, 3000);
  EXPECT_EQ(office->height(), 32) << "only the focused row opens";

  // The arrow is still read inside its row, by its name, with its state and its press action.
  QAccessibleInterface *row = QAccessible::queryAccessibleInterface(office);
  ASSERT_NE(row, nullptr);
  bool found = false;
  for (int i = 0; i < row->childCount(); ++i)
    found = found || row->child(i)->object() == office->buttonExpandCollapse();
  EXPECT_TRUE(found) << "the arrow is off the tree";
  EXPECT_EQ(arrow->text(QAccessible::Name), QStringLiteral("Address of Office"));
  EXPECT_FALSE(arrow->state().focusable);
  ASSERT_NE(arrow->actionInterface(), nullptr);
  // The arrow takes no keyboard focus, yet a reader can still press it: the row, closed by Left
  // earlier, opens again.
  arrow->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  KOVA_WAIT_EQ(office->height(), 54, 3000);
}

// A valid name is typed first so that the address alone decides whether Save is available, and the
// last step turns this round.
TEST_F(GatewayPages, TypedAddressIsCheckedBeforeSave) {
  click(screen()->buttonAdd());
  settle();
  type(addPage()->vpnServerName(), QStringLiteral("x"));
  // Each entry breaks a different rule: a scheme, a path, a user part, a port above 65535, a
  // space, and a colon with no port after it.
  for (const char *bad : {"https://vpn.example.com", "vpn.example.com/path", "user@host", "host:99999", "a b", "host:"}) {
    type(addPage()->vpnServerUrl(), QString::fromLatin1(bad));
    EXPECT_FALSE(addPage()->buttonSave()->isEnabled()) << bad;
    EXPECT_FALSE(addPage()->messageLabel()->text().isEmpty()) << bad;
  }
  // These pass: a host name, an IPv4 address, an IPv6 address in brackets with a port, and a
  // single-label name with a port.
  for (const char *good : {"vpn.example.com", "10.1.2.3", "[2001:db8::1]:443", "gw:8443"}) {
    type(addPage()->vpnServerUrl(), QString::fromLatin1(good));
    EXPECT_TRUE(addPage()->buttonSave()->isEnabled()) << good;
  }
  // The address field still holds "gw:8443", which passes, so the empty name alone disables Save.
  type(addPage()->vpnServerName(), QString());
  EXPECT_FALSE(addPage()->buttonSave()->isEnabled());
  // Cancel hands back nothing and writes nothing.
  click(addPage()->buttonCancel());
  settle();
  EXPECT_TRUE(rows().isEmpty());
  // Nothing was saved in this test, so the file must not exist at all; merely opening the pages
  // does not create it.
  EXPECT_FALSE(QFile::exists(gateways_->archivePath()));
}

// No default profile and a cleared gateway left behind: the screen's refresh makes it the
// automatic entry, and the key is consumed.
TEST_F(GatewayPages, ClearedGatewayBecomesTheAutomaticEntryOnRefresh) {
  QString error;
  // Saved directly into the store, not by clicks, so that a kept entry is in the archive before
  // the window is rebuilt.
  ASSERT_TRUE(gateways_->addProfile(QStringLiteral("kept.example"), QStringLiteral("Kept"), &error)) << error.toStdString();
  defaults_->setValue(QLatin1String(kova::profile::kClearedProfileKey), QStringLiteral("cleared.example"));
  makeWindow();
  EXPECT_EQ(rows(), (QStringList{QStringLiteral("Kept"), QStringLiteral("UserController2")}));
  // An invalid value means that the key is gone. Were it left in the settings, a later refresh
  // could add the entry again; the call to updateUI() and the count of two check that as well.
  EXPECT_FALSE(defaults_->value(QLatin1String(kova::profile::kClearedProfileKey)).isValid());
  fx->window->updateUI();
  EXPECT_EQ(rows().size(), 2);
}

// Puts unreadable bytes where the archive belongs. The user must be told once, saving must be
// refused, and the file must stay byte for byte as it was, so that nothing overwrites data that
// could not be read.
TEST_F(GatewayPages, DamagedArchiveIsShownAndKept) {
  const QByteArray junk("this is not an archive");
  {
    // The inner block closes the file and so flushes the bytes before makeWindow() lets a new
    // store read them.
    QFile f(gateways_->archivePath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(junk);
  }
  // The screen is made anew (the factory keeps one per run).
  makeWindow();
  EXPECT_EQ(fx->host.calls.filter(QStringLiteral("banner 1 Saved gateways")).size(), 1) << fx->host.calls.join('\n').toStdString();
  // Refreshes do not say it again.
  for (int i = 0; i < 3; ++i)
    fx->window->updateUI();
  EXPECT_EQ(fx->host.calls.filter(QStringLiteral("banner 1 Saved gateways")).size(), 1) << fx->host.calls.join('\n').toStdString();
  click(screen()->buttonAdd());
  settle();
  type(addPage()->vpnServerName(), QStringLiteral("n"));
  type(addPage()->vpnServerUrl(), QStringLiteral("n.example"));
  click(addPage()->buttonSave());
  // No wait for a transition here: the refused save leaves the add page up, with the reason in its
  // message label.
  EXPECT_TRUE(addPage()->messageLabel()->text().contains(QStringLiteral("damaged")));
  QFile f(gateways_->archivePath());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), junk);
}

} // namespace
