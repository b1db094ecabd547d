// The gallery: every control of the window kit in every state, drawn under the offscreen
// platform in the light and the dark appearance. Each picture is saved as a test artefact in
// <build>/ui-gallery/<appearance>/ and probed for the colours it must show.
#include "qt_environment.h"
#include "ui/qt_wait.h"
#include "ui_test_support.h"

#include "ui/controls/activity.h"
#include "ui/controls/cell_table.h"
#include "ui/controls/circular_spinner.h"
#include "ui/controls/edit_text_box.h"
#include "ui/controls/flat_button.h"
#include "ui/controls/table_cells.h"
#include "ui/look/decoration.h"
#include "ui/pages/dialog_view_controller.h"
#include "ui/pages/privacy_policy_view_controller.h"
#include "ui/pages/splash_view_controller.h"
#include "ui/window/message_view.h"

#include <QDateTime>
#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace kova::ui;
using namespace kova::ui::test;

namespace {

// Puts controls, dialogs, banners and pages on screen, grabs the result as an image, and checks
// both its pixels and the widgets' own state. A test starts from the fixture's window objects,
// usually places widgets on a fresh sheet, and calls render, which lays out, saves the picture and
// returns it for probing. Positions are read after a render, because the layout has not placed the
// widgets before. Pictures are kept apart by appearance in folders made on demand here, and a
// repeated name replaces the earlier picture.
QString galleryDir(Appearance appearance) {
  const QString dir = QStringLiteral(KOVA_UI_GALLERY_DIR "/") +
                      (appearance == Appearance::Dark ? QStringLiteral("dark") : QStringLiteral("light"));
  QDir().mkpath(dir);
  return dir;
}

// Colours closer than `tolerance` in every channel count as the same (antialiasing, rounding).
bool near(const QColor &a, const QColor &b, int tolerance = 6) {
  // With the default tolerance a red of 100 matches 106 but not 107, and one channel outside the
  // range is enough to fail. Alpha is not compared.
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// Counts matching pixels, for shapes too thin or irregular to probe at one point. `area` is in
// image pixels, which equal widget coordinates at a device pixel ratio of 1, and must lie inside
// the image. QRect's right and bottom are the last pixels inside it, hence `<=`; an empty
// rectangle gives 0.
int countNear(const QImage &image, const QRect &area, const QColor &color, int tolerance = 40) {
  int count = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      count += near(image.pixelColor(x, y), color, tolerance) ? 1 : 0;
    }
  }
  return count;
}

// Runs every test once per appearance. The fixture `fx` supplies the look, window and page
// factory; `sheet` is the one root widget made by newSheet and is owned here.
class Gallery : public ::testing::TestWithParam<Appearance> {
protected:
  void SetUp() override {
    fx = std::make_unique<WindowFixture>(GetParam());
    fx->host.initializationState = 3;
  }
  void TearDown() override {
    // The sheet goes before the fixture because its cells and banners are made with the fixture's
    // look. It is null in a test that never asked for a sheet, which delete accepts.
    delete sheet;
    fx.reset();
  }
  const Look &look() const { return fx->look; }
  // A sheet of the page background to put controls on.
  QWidget *newSheet(QSize size) {
    // One sheet exists at a time. Deleting the old one deletes its children too, so pointers to
    // controls on it must not be used after this call.
    delete sheet;
    sheet = new QWidget;
    sheet->resize(size);
    decorateView(sheet, look().grayBackgroundColor(), 0, QColor(), 0);
    QPalette palette = sheet->palette();
    palette.setColor(QPalette::WindowText, look().kovaTitleColor());
    palette.setColor(QPalette::Text, look().kovaTitleColor());
    // Field backgrounds are set slightly off the page: lighter(130) turns an HSV value of 40 into
    // 52, while the light appearance gets only a 4 percent lift.
    palette.setColor(QPalette::Base, look().grayBackgroundColor().lighter(GetParam() == Appearance::Dark ? 130 : 104));
    sheet->setPalette(palette);
    return sheet;
  }
  // Shows the widget, lets pending events and 30 ms of timers run so that layout and painting
  // settle, then grabs it with its children. A failed save is reported but does not stop the test,
  // so the colour checks still run on the returned image.
  QImage render(QWidget *widget, const QString &name) {
    widget->show();
    QApplication::processEvents();
    QTest::qWait(30);
    QImage image = widget->grab().toImage();
    EXPECT_TRUE(image.save(galleryDir(GetParam()) + QLatin1Char('/') + name + QStringLiteral(".png")));
    return image;
  }
  std::unique_ptr<WindowFixture> fx;
  QWidget *sheet = nullptr;
};

TEST_P(Gallery, Buttons) {
  QWidget *s = newSheet(QSize(420, 200));
  auto *grid = new QGridLayout(s);
  struct State {
    const char *name;
    bool enabled;
    bool down;
    bool focus;
  };
  // The order fixes the columns, and the checks below use it as an index: 0 enabled, 1 pressed, 2
  // disabled, 3 focused.
  const State states[] = {{"enabled", true, false, false}, {"pressed", true, true, false},
                          {"disabled", false, false, false}, {"focused", true, false, true}};
  QList<FlatButton *> blue, red, glyph;
  int column = 0;
  for (const State &state : states) {
    auto *b = new FlatButton(QString::fromLatin1(state.name), s);
    decorateControl(b, colors::actionButtonBlueColor(), Qt::white, fontWithControlTextStyle(6), 2, QColor(), 0);
    auto *r = new FlatButton(QStringLiteral("Cancel"), s);
    decorateControl(r, colors::otherButtonOrangeColor(), Qt::white, fontWithControlTextStyle(6), 2, QColor(), 0);
    auto *g = new FlatButton(QStringLiteral("2"), s);
    decorateControl(g, Qt::transparent, colors::applicationThemeColor(), fontIconWithStyle(6), 0, QColor(), 0);
    // Gives the button its spoken name as well as its glyph; the check at the end expects
    // "Settings" for "2".
    setTitleEx(g, QStringLiteral("2"));
    for (FlatButton *x : {b, r, g}) {
      x->setEnabled(state.enabled);
      x->setDown(state.down);
      x->setMinimumSize(90, 40);
    }
    grid->addWidget(b, 0, column);
    grid->addWidget(r, 1, column);
    grid->addWidget(g, 2, column);
    blue << b;
    red << r;
    glyph << g;
    ++column;
  }
  render(s, QStringLiteral("buttons"));
  // Focus is given after the first render, once the sheet is shown. The second render replaces
  // buttons.png and supplies the image that the checks read.
  glyph[3]->setFocus();
  const QImage image = render(s, QStringLiteral("buttons"));
  // Samples near the bottom edge at mid-width, not the centre, to miss the caption. For a button
  // 40 high the centre is 19 below the top and the offset is 17, so the probe is at 36, three
  // pixels above the last row.
  auto centreOf = [&](QWidget *w) { return image.pixelColor(w->geometry().center() + QPoint(0, w->height() / 2 - 3)); };
  EXPECT_TRUE(near(centreOf(blue[0]), colors::actionButtonBlueColor())) << centreOf(blue[0]).name().toStdString();
  QColor pressed = colors::actionButtonBlueColor();
  pressed.setAlphaF(0.8f);
  // The fill is compared exactly, alpha included, since the picture only holds the blend with the
  // background.
  EXPECT_EQ(blue[1]->currentFill(), pressed);
  // The tolerance is cut to 2 so that a modest shift from the full blue already counts as
  // different.
  EXPECT_FALSE(near(centreOf(blue[1]), colors::actionButtonBlueColor(), 2)) << "pressed shows the fill at 0.8";
  EXPECT_TRUE(near(centreOf(blue[2]), look().grayBackgroundColor())) << "disabled: no fill";
  // The fill was set with otherButtonOrangeColor(), so this also ties that colour to the system
  // red.
  EXPECT_TRUE(near(centreOf(red[0]), colors::systemRedColor()));
  // The disabled outline is grey and 2 points wide.
  EXPECT_TRUE(near(image.pixelColor(blue[2]->geometry().left() + 1, blue[2]->geometry().center().y()),
                   colors::systemGrayColor(), 30));
  // The gear glyph is drawn in the theme colour.
  EXPECT_GT(countNear(image, glyph[0]->geometry(), colors::applicationThemeColor()), 40);
  EXPECT_EQ(glyph[0]->accessibleName(), QStringLiteral("Settings"));
  EXPECT_EQ(blue[0]->accessibleName(), QStringLiteral("enabled"));
}

TEST_P(Gallery, GlyphsAndTextStyles) {
  QWidget *s = newSheet(QSize(520, 420));
  auto *grid = new QGridLayout(s);
  const QString glyphs = QStringLiteral("1245678ABCDEFGHJKLMNO");
  QList<QLabel *> labels;
  int i = 0;
  for (QChar glyph : glyphs) {
    // Skipping does not advance `i`, so the grid has no hole: '5' takes cell 3 and '7' takes cell
    // 4.
    if (glyph == QLatin1Char('3') || glyph == QLatin1Char('6')) {
      continue; // no such glyphs
    }
    auto *label = new QLabel(s);
    decorateControl(label, Qt::transparent, look().kovaTitleColor(), fontIconWithStyle(6), 0, QColor(), 0);
    label->setAlignment(Qt::AlignCenter);
    setStringWithAccessibilty(label, QString(glyph));
    label->setMinimumSize(44, 44);
    grid->addWidget(label, i / 8, i % 8);
    labels << label;
    ++i;
  }
  // The 20 glyphs, eight to a row, fill rows 0 to 2, so the text styles start at row 3, two to a
  // row and four columns wide each. Style 5 lands in row 5 at column 4, style 12 in row 9 at
  // column 0.
  for (unsigned style = 0; style <= 12; ++style) {
    auto *label = new QLabel(QStringLiteral("Text style %1").arg(style), s);
    decorateControl(label, Qt::transparent, look().kovaTitleColor(), fontWithControlTextStyle(style), 0, QColor(), 0);
    grid->addWidget(label, 3 + style / 2, style % 2 * 4, 1, 4);
  }
  const QImage image = render(s, QStringLiteral("glyphs-and-text-styles"));
  for (QLabel *label : labels) {
    // An undrawn glyph would leave only the background in the label, so more than 60 pixels must
    // be close to the text colour.
    EXPECT_GT(countNear(image, label->geometry(), look().kovaTitleColor()), 60)
        << "glyph " << label->text().toStdString() << " is drawn";
    EXPECT_NE(label->accessibleName(), label->text()) << "glyph " << label->text().toStdString() << " has a spoken label";
  }
  EXPECT_TRUE(near(image.pixelColor(2, 2), look().grayBackgroundColor()));
}

TEST_P(Gallery, FieldsSpinnersAndOverlay) {
  QWidget *s = newSheet(QSize(360, 300));
  auto *layout = new QVBoxLayout(s);
  auto *empty = new EditTextBox(s);
  empty->setPlaceholderText(QStringLiteral("Gateway address"));
  auto *filled = new EditTextBox(s);
  filled->setText(QStringLiteral("vpn.example.com"));
  auto *secret = new SecureEditTextBox(s);
  secret->setText(QStringLiteral("secret"));
  auto *disabled = new EditTextBox(s);
  disabled->setText(QStringLiteral("disabled"));
  disabled->setEnabled(false);
  // The casts give the braced list a single element type, which the range loop needs in order to
  // deduce it.
  for (QLineEdit *field : {static_cast<QLineEdit *>(empty), static_cast<QLineEdit *>(filled),
                           static_cast<QLineEdit *>(secret), static_cast<QLineEdit *>(disabled)}) {
    field->setMinimumHeight(30);
    field->setFont(fontWithControlTextStyle(4));
    layout->addWidget(field);
  }
  auto *progress = new QLabel(s);
  progress->setFixedSize(24, 24);
  layout->addWidget(progress, 0, Qt::AlignHCenter);
  auto *box = new QWidget(s);
  box->setFixedHeight(100);
  layout->addWidget(box);
  // Rendered once before the activities start, so `progress` and `box` already have their place on
  // the sheet when the spinner and the overlay are put on them.
  render(s, QStringLiteral("fields"));
  startActivity(progress, 10);
  startActivityOverlay(box, 10);
  const QImage image = render(s, QStringLiteral("fields-spinner-overlay"));
  CircularSpinner *spinner = activitySpinnerOf(progress);
  ASSERT_NE(spinner, nullptr);
  // geometry() is relative to the parent, so this probe relies on the spinner being a direct child
  // of the sheet.
  EXPECT_GT(countNear(image, spinner->geometry(), colors::appActivityIndicatorColor(), 60), 20);
  // The overlay darkens the box with black at half alpha.
  const QColor overlay = image.pixelColor(box->geometry().topLeft() + QPoint(4, 4));
  // Half alpha black halves each channel, so a background of 240 must come out near 120; the
  // tolerance of 4 absorbs rounding.
  EXPECT_TRUE(near(overlay, QColor(look().grayBackgroundColor().red() / 2, look().grayBackgroundColor().green() / 2,
                                   look().grayBackgroundColor().blue() / 2),
                   4));
}

TEST_P(Gallery, Cells) {
  QWidget *s = newSheet(QSize(320, 420));
  auto *layout = new QVBoxLayout(s);
  auto *table = new SingleCellSelectionTableView(s);
  layout->addWidget(table);
  const QVariantList rows = {
      QVariant(QStringLiteral("Connection profile")),
      QVariantMap{{QStringLiteral("keyInputAttributeTitle"), QStringLiteral("Server")},
                  {QStringLiteral("keyInputAttributeDescription"), QStringLiteral("vpn.example.com")}},
      QStringList{QStringLiteral("Assigned IP"), QStringLiteral("10.30.0.7")},
      QVariantMap{{QStringLiteral("KovaMessageStatusCode"), -14983},
                  {QStringLiteral("KovaMessageLocalizedConnectionLogString"), QStringLiteral("IKE timed out")},
                  {QStringLiteral("EventTime"), QDateTime(QDate(2026, 3, 4), QTime(9, 5, 6))}},
      QVariantMap{{QStringLiteral("KovaMessageStatusCode"), 1},
                  {QStringLiteral("KovaMessageLocalizedConnectionLogString"), QStringLiteral("Connected")},
                  {QStringLiteral("EventTime"), QDateTime(QDate(2026, 3, 4), QTime(9, 6, 0))}},
      QVariantMap{{QStringLiteral("icon"), QStringLiteral("4")}, {QStringLiteral("title"), QStringLiteral("Network")}}};
  // Runs parallel to `rows`: entry n names the cell class that can read the data of row n. The row
  // count comes from `rows` alone, so a row added there needs a class here at the same index.
  const QStringList classes = {QStringLiteral("HeaderTableCellView"), QStringLiteral("TitleValueTableCellView"),
                               QStringLiteral("TwoColumnTableCellView"), QStringLiteral("LogsTableCellView"),
                               QStringLiteral("LogsTableCellView"), QStringLiteral("SettingTabViewItemAccessoryView")};
  const TableCellRegistry registry = TableCellRegistry::withStandardCells();
  // Both closures hold local variables by reference, so the table may be reloaded only while this
  // test body runs. Each cell is made by class name, filled, then told whether its row is selected
  // at that moment.
  table->setRowSource([&] { return static_cast<int>(rows.size()); },
                      [&](int row) {
                        BaseTableCellView *cell = registry.make(classes[row], look());
                        cell->updateCellview(rows[row], row);
                        cell->updateCellSelection(table->selectedRow() == row);
                        return cell;
                      });
  // -1 means that the selection handler has not run.
  int clicked = -1;
  table->setSelectionHandler([&](std::int64_t row, std::int64_t) {
    clicked = static_cast<int>(row);
    // Selection is applied as cells are built, so the reload runs the row source again and marks
    // the clicked row.
    table->reloadData();
  });
  table->reloadData();
  render(s, QStringLiteral("cells"));
  QTest::mouseClick(table->cellAt(1), Qt::LeftButton, {}, QPoint(20, 20));
  EXPECT_EQ(clicked, 1);
  EXPECT_EQ(table->selectedRow(), 1);
  QApplication::processEvents();
  const QImage image = render(s, QStringLiteral("cells-selected"));
  // Cells are looked up after the click, because the reload made new ones and earlier pointers may
  // no longer be on show.
  auto *titleValue = qobject_cast<TitleValueTableCellView *>(table->cellAt(1));
  ASSERT_NE(titleValue, nullptr);
  EXPECT_TRUE(titleValue->isSelectionBadgeShown());
  EXPECT_FALSE(table->cellAt(2)->isSelectionBadgeShown());
  EXPECT_EQ(titleValue->accessibleName(), QStringLiteral("Server vpn.example.com, clickable item"));
  // Row 3 carries status -14983 and must describe itself in red; row 4 carries status 1 and keeps
  // the normal title colour.
  auto *errorLog = qobject_cast<LogsTableCellView *>(table->cellAt(3));
  auto *okLog = qobject_cast<LogsTableCellView *>(table->cellAt(4));
  EXPECT_EQ(errorLog->descriptionColor(), colors::systemRedColor());
  EXPECT_EQ(okLog->descriptionColor(), look().kovaTitleColor());
  // The badge is green where it is drawn.
  const QRect badge(titleValue->cellSelectionLabel()->mapTo(s, QPoint(0, 0)), titleValue->cellSelectionLabel()->size());
  EXPECT_GT(countNear(image, badge, colors::darkerColor(colors::systemGreenColor()), 30), 40);
  // A click below the last row changes nothing.
  clicked = -1;
  // The point is two pixels up from the bottom of the viewport, so the six rows must end above it.
  // `clicked` was reset, so -1 shows that the handler stayed quiet, and row 1 must remain
  // selected.
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, QPoint(10, table->viewport()->height() - 2));
  EXPECT_EQ(clicked, -1);
  EXPECT_EQ(table->selectedRow(), 1);
}

TEST_P(Gallery, DialogsOfEachType) {
  // The same shared dialog is prepared again for each type, so this also covers reuse: the
  // single-button type 3 follows the two-button type 2.
  for (unsigned type = 1; type <= 4; ++type) {
    QWidget *s = newSheet(QSize(320, 420));
    auto *dialog = fx->window->sharedDialog();
    const bool two = type == 2;
    QVariantMap message{{QString::fromLatin1(keyInputAttributeDialogButton1String), two ? QStringLiteral("Continue") : QStringLiteral("OK")},
                        {QString::fromLatin1(NSLocalizedDescriptionKey), QStringLiteral("The gateway's certificate is not trusted.")},
                        {QString::fromLatin1(NSLocalizedRecoverySuggestionErrorKey), QStringLiteral("Continue only if you trust this network.")}};
    if (two) {
      message.insert(QString::fromLatin1(keyInputAttributeDialogButton2String), QStringLiteral("Cancel"));
    }
    dialog->prepareDialogWithTitle(QString(), type, message, [](int, const QVariant &) {});
    dialog->showDialogForParentView(s);
    const QImage image = render(s, QStringLiteral("dialog-type-%1").arg(type));
    // Types 2 and 3 share the warning yellow; type 1 is red and type 4 green.
    const QColor glyphColor = type == 1 ? colors::systemRedColor()
                              : type == 4 ? colors::vpnGreeColor()
                                          : colors::warningYellowColor();
    // The image view's position is mapped to the sheet, because the grabbed picture uses the
    // sheet's coordinates.
    const QRect glyph(dialog->dialogImageView()->mapTo(s, QPoint(0, 0)), dialog->dialogImageView()->size());
    EXPECT_GT(countNear(image, glyph, glyphColor, 30), 200) << "type " << type;
    // Overlay: black at 0.7 over the page background.
    const QColor bg = look().grayBackgroundColor();
    // Black at 0.7 leaves 0.3 of the background: 240 becomes 72.
    EXPECT_TRUE(near(image.pixelColor(3, 3), QColor(qRound(bg.red() * 0.3), qRound(bg.green() * 0.3), qRound(bg.blue() * 0.3)), 4));
    // The first button is centred only when there is no second one beside it.
    EXPECT_EQ(dialog->isButton1Centred(), !two);
    // Closed while its parent sheet still exists; the next pass deletes that sheet in newSheet.
    dialog->closeDialog();
  }
}

TEST_P(Gallery, BannersOfEachType) {
  for (unsigned type : {1u, 3u, 4u}) {
    QWidget *s = newSheet(QSize(320, 200));
    MessageView banner(look(), &fx->announcer, fx->scheduler);
    banner.setParent(s);
    banner.showMessageWithType(type, QStringLiteral("Profile refresh"),
                               {{QString::fromLatin1(NSLocalizedDescriptionKey), QStringLiteral("The profile was updated.")},
                                {QString::fromLatin1(NSLocalizedRecoverySuggestionErrorKey), QStringLiteral("Nothing else to do.")}});
    // The banner slides in, so its geometry is final only after the slide. Probing earlier would
    // sample a moving strip.
    KOVA_WAIT_TRUE(!banner.isSliding(), 3000);
    const QImage image = render(s, QStringLiteral("banner-type-%1").arg(type));
    const QRect strip = banner.geometry();
    // Sampled at mid-width, six pixels up from the bottom of the strip, where its plain background
    // should show.
    EXPECT_TRUE(near(image.pixelColor(strip.center().x(), strip.bottom() - 6), look().infoMessageViewColor()));
    const QColor glyph = type == 1 ? colors::systemRedColor() : type == 4 ? colors::vpnGreeColor() : colors::warningYellowColor();
    const QRect glyphArea(banner.imageView()->mapTo(s, QPoint(0, 0)), banner.imageView()->size());
    EXPECT_GT(countNear(image, glyphArea, glyph, 30), 100) << "type " << type;
    banner.hide();
    // The banner is a stack object, and a Qt parent deletes its children, so it is taken off the
    // sheet while both are alive.
    banner.QWidget::setParent(nullptr);
  }
}

TEST_P(Gallery, SplashAndPrivacyPages) {
  // Both pages come from the factory and are rendered as windows of their own, without a sheet.
  // They are hidden after use, not deleted here.
  auto *splash = qobject_cast<SplashViewController *>(fx->factory->viewcontrollerOfType(QStringLiteral("SplashViewController")));
  splash->resize(320, 418);
  splash->renderInitializationState(0, false);
  QImage image = render(splash, QStringLiteral("splash-state-0"));
  EXPECT_TRUE(near(image.pixelColor(4, 4), look().grayBackgroundColor()));
  // The logo must show more than 200 pixels close to the action blue; the wide tolerance of 40
  // lets softened edges count.
  EXPECT_GT(countNear(image, splash->kovalogoImageView()->geometry(), colors::actionButtonBlueColor(), 40), 200);
  splash->renderInitializationState(1, false);
  image = render(splash, QStringLiteral("splash-state-1"));
  EXPECT_EQ(splash->statusLabel()->text(), QStringLiteral("Initializing..."));
  splash->hide();

  auto *privacy = qobject_cast<PrivacyPolicyViewController *>(
      fx->factory->viewcontrollerOfType(QStringLiteral("PrivacyPolicyViewController")));
  privacy->resize(320, 418);
  image = render(privacy, QStringLiteral("privacy-policy"));
  const QRect accept = privacy->buttonAccept()->geometry();
  // Uses the same near-bottom offset as the button test, to read the fill and not the caption.
  EXPECT_TRUE(near(image.pixelColor(accept.center() + QPoint(0, accept.height() / 2 - 3)), colors::actionButtonBlueColor()));
  privacy->hide();
}

// The second lambda names the runs, so a failure reads as Appearances/Gallery.Cells/Dark rather
// than ending in an index. Such names must be unique and may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Appearances, Gallery, ::testing::Values(Appearance::Light, Appearance::Dark),
                         [](const auto &info) { return info.param == Appearance::Dark ? "Dark" : "Light"; });

} // namespace
