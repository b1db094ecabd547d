// The kit's rules one by one: palette, text and icon styles, glyph labels, decoration, the
// spinner and activity, input fields, the page framework and factory, the dialog, the privacy
// page and list pages.
#include "qt_environment.h"
#include "ui/qt_wait.h"
#include "ui_test_support.h"

#include "ui/controls/activity.h"
#include "ui/controls/no_event_view.h"
#include "ui/controls/cell_table.h"
#include "ui/controls/circular_spinner.h"
#include "ui/controls/table_cells.h"
#include "ui/controls/edit_text_box.h"
#include "ui/controls/flat_button.h"
#include "ui/controls/view_animations.h"
#include "ui/look/decoration.h"
#include "ui/look/programming_error.h"
#include "ui/pages/dialog_view_controller.h"
#include "ui/pages/privacy_policy_view_controller.h"
#include "ui/pages/splash_view_controller.h"
#include "ui/pages/table_page.h"

#include <QAccessible>
#include <QClipboard>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstdlib>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QTextBrowser>
#include <QTextDocument>
#include <QVariantAnimation>

#include <gtest/gtest.h>

using namespace kova::ui;
using namespace kova::ui::test;

namespace {

// Gives each test a window and collects reported programming errors in a list instead of passing
// them to the usual handler, so tests can expect misuse to be reported. The list grows through the
// test, which is why some tests compare all of it and others look only at the last entry.
class Kit : public ::testing::Test {
protected:
  void SetUp() override {
    // Installed before the window is built, so that errors reported while it is being built are
    // collected too.
    previous_ = setProgrammingErrorHandler([this](const QString &text) { errors.push_back(text); });
    fx = std::make_unique<WindowFixture>();
  }
  void TearDown() override {
    // The window goes while the collecting handler is still in place. The previous handler is then
    // put back, because the lambda refers to this fixture and would dangle in the next test.
    fx.reset();
    setProgrammingErrorHandler(previous_);
  }
  std::unique_ptr<WindowFixture> fx;
  QStringList errors;
  ProgrammingErrorHandler previous_;
};

// Checks the numbered styles, including what an unknown number does: a usable font comes back and
// the error is reported.
TEST_F(Kit, TextAndIconStyles) {
  EXPECT_EQ(fontWithControlTextStyle(12).pixelSize(), fontWithControlTextStyle(4).pixelSize());
  EXPECT_EQ(fontWithControlTextStyle(12).family(), fontWithControlTextStyle(4).family());
  EXPECT_EQ(fontWithControlTextStyle(13).family(), QStringLiteral("zarvokova"));
  EXPECT_EQ(fontWithControlTextStyle(13).pixelSize(), 30);
  EXPECT_TRUE(fontWithControlTextStyle(9).bold());
  EXPECT_EQ(fontIconWithStyle(1).pixelSize(), 16);
  EXPECT_EQ(fontIconWithStyle(9).pixelSize(), 38);
  // No error so far means that the two messages expected below come from the two calls that follow
  // and from nothing else.
  EXPECT_TRUE(errors.isEmpty());
  // Icon style 10 is not defined, so a font of 26 pixels is returned with a report. The report
  // speaks of ControlTextStyle although an icon font was asked for, and the expected text below
  // relies on that wording.
  EXPECT_EQ(fontIconWithStyle(10).pixelSize(), 26);
  fontWithControlTextStyle(14);
  EXPECT_EQ(errors, (QStringList{QStringLiteral("ControlTextStyle 10 not implemeted. Returning default system font"),
                                 QStringLiteral("ControlTextStyle 14 not implemeted. Returning default system font")}));
  // The result can be empty, so it is tested before it is dereferenced.
  ASSERT_TRUE(fontIconWithCustomSize(50));
  EXPECT_EQ(fontIconWithCustomSize(50)->pixelSize(), 50);
}

// Uses separate Look objects, so the appearance of the fixture's window plays no part. Some
// colours are pinned to exact values and others only to a relation, such as the title colour
// differing between the two appearances.
TEST_F(Kit, PaletteAndShades) {
  Look light(resourceDir());
  light.setAppearance(Appearance::Light);
  Look dark(resourceDir());
  dark.setAppearance(Appearance::Dark);
  EXPECT_EQ(light.grayBackgroundColor(), QColor(0xf2, 0xf2, 0xf2));
  EXPECT_NE(light.kovaTitleColor(), dark.kovaTitleColor());
  EXPECT_LT(dark.grayBackgroundColor().lightness(), 80);
  EXPECT_EQ(light.tableSeparatorColor(), light.grayBackgroundColor());
  EXPECT_EQ(colors::actionButtonBlueColor(), QColor(0, 72, 118));
  // Despite its name this colour equals the system red; the focus ring test further down relies on
  // that when it calls the Cancel button red.
  EXPECT_EQ(colors::otherButtonOrangeColor(), colors::systemRedColor());
  // Without a catalogue the fixed fallbacks answer.
  Look bare(QStringLiteral("/nonexistent"));
  bare.setAppearance(Appearance::Light);
  EXPECT_EQ(bare.kovaTitleColor(), QColor(Qt::black));
  EXPECT_EQ(bare.elephantGrayColor(), QColor(51, 51, 51));
  // Lighter and darker shades move the HSV value and stay within 0 and 1: 0.9 ends at 1.0 and 0.0
  // stays at 0.0. Away from the limits the darker step is 0.15, so 0.65 becomes 0.5. The
  // tolerances allow for QColor storing its components as integers.
  EXPECT_NEAR(colors::lighterColor(QColor::fromHsvF(0.5f, 0.5f, 0.9f)).valueF(), 1.0, 1e-3);
  EXPECT_NEAR(colors::darkerColor(QColor::fromHsvF(0.5f, 0.5f, 0.0f)).valueF(), 0.0, 1e-6);
  EXPECT_NEAR(colors::darkerColor(QColor::fromHsvF(0.5f, 0.5f, 0.65f)).valueF(), 0.5, 1e-3);
}

// The product wordmark stays readable on the dark window: its word is drawn light there.
TEST_F(Kit, WordmarkFollowsTheAppearance) {
  // Averages the lightness of the nearly opaque pixels to the right of the mark, which is taken to
  // be as wide as the logo is high, plus a fifth: for a logo 50 high the scan starts at column 60.
  // A missing or blank image has no such pixels and gives -1, which the assertion below catches.
  const auto wordLightness = [](const Look &look) {
    const QImage logo = look.imageWithName(QStringLiteral("kova_logo")).toImage();
    long sum = 0, count = 0;
    for (int y = 0; y < logo.height(); ++y)
      for (int x = logo.height() + logo.height() / 5; x < logo.width(); ++x) // right of the mark
        if (const QColor c = logo.pixelColor(x, y); c.alpha() > 200) {
          sum += c.lightness();
          ++count;
        }
    return count ? sum / count : -1L;
  };
  Look light(resourceDir());
  light.setAppearance(Appearance::Light);
  Look dark(resourceDir());
  dark.setAppearance(Appearance::Dark);
  ASSERT_GT(wordLightness(light), 0);
  EXPECT_LT(wordLightness(light), 100);
  EXPECT_GT(wordLightness(dark), 140);
  // Fixed limits alone would not show that the word stands out, so its lightness is also compared
  // with the background it is drawn on.
  EXPECT_GT(qAbs(wordLightness(dark) - dark.grayBackgroundColor().lightness()), 80);
  // An image without a dark form is the same in both.
  EXPECT_EQ(light.imageWithName(QStringLiteral("error")).toImage(), dark.imageWithName(QStringLiteral("error")).toImage());
}

// The logos' wordmarks read on the About tab in both appearances: the lightest ink of the
// dark forms, the darkest of the light ones, at 4.5:1 or more on the tab.
TEST_F(Kit, LogosReadOnTheAboutTabInBothAppearances) {
  for (Appearance appearance : {Appearance::Light, Appearance::Dark}) {
    Look look(resourceDir());
    look.setAppearance(appearance);
    for (const char *name : {"oem_logo", "kova_logo"}) {
      SCOPED_TRACE(std::string(name) + (appearance == Appearance::Dark ? " dark" : " light"));
      const QImage logo = look.imageWithName(QString::fromLatin1(name)).toImage();
      ASSERT_FALSE(logo.isNull());
      const QColor tab = look.tabSelectionColor();
      // The wordmark: the opaque pixels outside the mark's square, on the right half.
      int ink = 0, readable = 0;
      for (int y = 0; y < logo.height(); ++y)
        for (int x = logo.width() / 2; x < logo.width(); ++x)
          if (const QColor c = logo.pixelColor(x, y); c.alpha() == 255) {
            ++ink;
            if (colors::contrastRatio(c, tab) >= 4.5) ++readable;
          }
      // With no ink at all the share below would read 0 >= 0 and pass, so an empty right half has
      // to fail here.
      ASSERT_GT(ink, 0);
      // Nine tenths in whole numbers: of 200 ink pixels at least 180 must reach the contrast. The
      // remaining tenth leaves room for a few pixels of another colour.
      EXPECT_GE(readable * 10, ink * 9) << readable << " of " << ink << " wordmark pixels read on " << tab.name().toStdString();
    }
  }
}

// A known glyph has a label for the description and a shorter spoken name. Text that is no glyph
// comes back unchanged in both; "MM" shows that the whole string is looked up, since "M" alone
// would give Error.
TEST_F(Kit, GlyphLabels) {
  struct Case {
    const char *item;
    const char *label;  // the glyph's label: the description
    const char *spoken; // what a sighted person reads: the name
  } cases[] = {{"M", "Error Icon", "Error"},       {"1", "Kova VPN Image", "Kova VPN"},
               {"2", "Settings", "Settings"},      {"J", "Close", "Close"},
               {"7", "VPN Profiles Image", "VPN profiles"},
               {"Q", "Q", "Q"},                    {"MM", "MM", "MM"},
               {"", "", ""}};
  for (const Case &c : cases) {
    EXPECT_EQ(AccessibilityUtils::getAccessilitylabelforItem(QString::fromLatin1(c.item)), QString::fromLatin1(c.label));
    EXPECT_EQ(AccessibilityUtils::spokenNameForItem(QString::fromLatin1(c.item)), QString::fromLatin1(c.spoken));
  }
  // A null string stays null and does not turn into an empty one.
  EXPECT_TRUE(AccessibilityUtils::getAccessilitylabelforItem(QString()).isNull());
  QLabel label;
  // The same label is used for all three calls, so the later ones also show that the description
  // set for a glyph is removed when ordinary text or nothing follows.
  setStringWithAccessibilty(&label, QStringLiteral("M"));
  EXPECT_EQ(label.text(), QStringLiteral("M"));
  EXPECT_EQ(label.accessibleName(), QStringLiteral("Error"));
  EXPECT_EQ(label.accessibleDescription(), QStringLiteral("Error Icon"));
  // An ordinary text names the label by itself, with no description to hear twice.
  setStringWithAccessibilty(&label, QStringLiteral("Connected"));
  EXPECT_EQ(label.accessibleName(), QStringLiteral("Connected"));
  EXPECT_TRUE(label.accessibleDescription().isEmpty());
  setStringWithAccessibilty(&label, QString());
  EXPECT_EQ(label.text(), QString(QLatin1String("")));
}

// An announcement is a named status object for the screen reader to read, made only while an
// assistive technology listens.
TEST_F(Kit, AnnouncementsOnlyWhileAnAssistiveTechnologyListens) {
  // Searches the application's widgets by object name and accessible name together, so other
  // announcements and other widgets with the same text are not counted.
  const auto announced = [](const QString &text) {
    int n = 0;
    for (QWidget *w : QApplication::allWidgets())
      if (w->objectName() == QStringLiteral("kovaAnnouncement") && w->accessibleName() == text) ++n;
    return n;
  };
  {
    AtSpiAnnouncer silent(nullptr, [] { return false; });
    silent.postAccessibilityNotification(QStringLiteral("Application opened"));
    // Announcements are not made within the call, so the test allows some time before it concludes
    // that none will come.
    QTest::qWait(300);
    EXPECT_EQ(announced(QStringLiteral("Application opened")), 0);
  }
  AtSpiAnnouncer listened(nullptr, [] { return true; });
  listened.postAccessibilityNotification(QStringLiteral("Application opened"));
  listened.postAccessibilityNotification(QString()); // nothing to say
  // Exactly one object must appear for the one text. By the time it does, the null text posted
  // after it has had its turn of the event loop in part, and the check below finds nothing made
  // for it.
  EXPECT_TRUE(QTest::qWaitFor([&] { return announced(QStringLiteral("Application opened")) == 1; }, 5000));
  EXPECT_EQ(announced(QString()), 0);
}

// An invalid colour means "leave it as it is" for both the background and the border, while the
// width is always taken. The border goes from red at width 1 to width 0 and back to 1, and it is
// still red although no later call names the colour.
TEST_F(Kit, DecorationKeepsTheBorderColourWhenGivenNone) {
  QWidget view;
  decorateView(&view, Qt::white, 2, Qt::red, 1);
  decorateView(&view, QColor(), 0, QColor(), 0);
  EXPECT_EQ(viewDecoration(&view).borderColor, QColor(Qt::red));
  EXPECT_EQ(viewDecoration(&view).borderWidth, 0);
  decorateView(&view, QColor(), 0, QColor(), 1);
  EXPECT_EQ(viewDecoration(&view).borderColor, QColor(Qt::red));
  EXPECT_EQ(viewDecoration(&view).background, QColor(Qt::white));
  FlatButton button;
  decorateControl(&button, colors::actionButtonBlueColor(), Qt::white, fontWithControlTextStyle(6), 2, QColor(), 0);
  EXPECT_EQ(button.text(), QStringLiteral(" ")) << "an empty title becomes one space";
  EXPECT_EQ(button.decoratedBackgroundColor(), colors::actionButtonBlueColor());
  // Disabling hides the fill without forgetting it: the decorated colour is back as soon as the
  // button is enabled, with no second call to decorateControl().
  button.setEnabled(false);
  EXPECT_FALSE(button.currentFill().isValid());
  button.setEnabled(true);
  EXPECT_EQ(button.currentFill(), colors::actionButtonBlueColor());
  // An empty text measures one line of "X".
  EXPECT_NEAR(textDrawingSize(QString(), 200, fontWithControlTextStyle(4)).height(),
              QFontMetricsF(fontWithControlTextStyle(4)).height(), 2.0);
}

// A disabled button's title: black, unless the page decorated it for its disabled state (a grey
// that reads on the light and the dark window alike).
TEST_F(Kit, DisabledButtonTitleKeepsThePagesDisabledColour) {
  FlatButton plain(QStringLiteral("Proceed"));
  decorateControl(&plain, colors::actionButtonBlueColor(), Qt::white, fontWithControlTextStyle(6), 2, QColor(), 0);
  EXPECT_EQ(plain.titleColor(), QColor(Qt::white));
  plain.setEnabled(false);
  EXPECT_EQ(plain.titleColor(), QColor(Qt::black));

  FlatButton edit(QStringLiteral("Edit"));
  // The order matters: the button is disabled before it is decorated, so the grey is stored as the
  // title colour of the disabled state. The plain button above was decorated while enabled and
  // therefore falls back to black.
  edit.setEnabled(false);
  decorateControl(&edit, Qt::transparent, colors::grayLabelColor(), fontWithControlTextStyle(8), 2, colors::grayLabelColor(), 1);
  EXPECT_EQ(edit.titleColor(), colors::grayLabelColor());
  edit.setEnabled(true);
  decorateControl(&edit, colors::actionButtonBlueColor(), Qt::white, fontWithControlTextStyle(8), 2, QColor(), 0);
  EXPECT_EQ(edit.titleColor(), QColor(Qt::white));
  // Decorating the enabled button in between has not replaced the grey. The two states keep their
  // own title colours, and the button switches between them without being decorated again.
  edit.setEnabled(false);
  EXPECT_EQ(edit.titleColor(), colors::grayLabelColor());
}

// Covers the spinner's drawing, then the activity that takes a control's place, then the overlay
// on a whole view. Each of them is started twice to show that a repeated start adds nothing.
TEST_F(Kit, SpinnerAndActivity) {
  CircularSpinner comet(QRect(0, 0, 80, 80), 12, 3, 6, Qt::red);
  QImage canvas(80, 80, QImage::Format_ARGB32);
  comet.render(&canvas);
  EXPECT_EQ(comet.lastSegmentCount(), 120);
  EXPECT_EQ(comet.lastRoundCapCount(), 1);
  EXPECT_TRUE(comet.hasRotationAnimation());
  // Drawing once more must not start another rotation, or each repaint would add an animation.
  comet.render(&canvas);
  EXPECT_EQ(comet.findChildren<QVariantAnimation *>().size(), 1) << "no second rotation";

  QWidget parent;
  auto *control = new QLabel(&parent);
  control->setGeometry(100, 100, 24, 24);
  startActivity(control, 10);
  startActivity(control, 10);
  EXPECT_EQ(parent.findChildren<CircularSpinner *>().size(), 1);
  // isHidden() tells whether the widget itself was hidden. The parent is never shown in this test,
  // so isVisible() would be false in any case and prove nothing.
  EXPECT_TRUE(control->isHidden());
  EXPECT_EQ(activitySpinnerOf(control)->radius(), 10);
  EXPECT_EQ(activitySpinnerOf(control)->thickness(), 3);
  stopActivity(control);
  QApplication::processEvents();
  EXPECT_FALSE(control->isHidden());
  // After the stop there is no spinner to look up, so code that asks for it has to expect null.
  EXPECT_EQ(activitySpinnerOf(control), nullptr);

  QWidget view;
  view.resize(200, 200);
  startActivityOverlay(&view, 10);
  startActivityOverlay(&view, 10);
  QApplication::processEvents();
  EXPECT_EQ(view.findChildren<NoEventView *>().size(), 1);
  stopActivityOverlay(&view);
  stopActivityOverlay(&view); // none: nothing happens
  EXPECT_EQ(activityOverlayOf(&view), nullptr);
}

// The shake's red border outlasts the shake and fades over 5 s; a fade starts at the opacity
// the view shows.
TEST_F(Kit, ShakeBorderFadesOverFiveSecondsAndFadeStartsWhereTheViewIs) {
  QWidget field;
  field.resize(120, 24);
  field.show();
  // The starting border, grey at width 0.5, is what the view must return to at the end; the checks
  // after the callback compare against these two values.
  decorateView(&field, QColor(), 2, Qt::gray, 0.5);
  bool done = false;
  performShakeAnimation(&field, 7, [&] { done = true; });
  QTest::qWait(1200); // the shake itself is over after 0.4 s
  // A look at the middle of the fade, after about 1.2 s: the border is wider than before and
  // already partly transparent. rgb() leaves the alpha out, so the red can be compared while it
  // fades.
  const ViewDecoration during = viewDecoration(&field);
  EXPECT_GT(during.borderWidth, 0.5);
  EXPECT_EQ(during.borderColor.rgb(), colors::systemRedColor().rgb());
  EXPECT_LT(during.borderColor.alphaF(), 1.0);
  EXPECT_GT(during.borderColor.alphaF(), 0.0);
  // The callback belongs to the end of the fade, not of the shake, so it must not have run yet.
  EXPECT_FALSE(done);
  ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 15000));
  EXPECT_EQ(viewDecoration(&field).borderWidth, 0.5);
  EXPECT_EQ(viewDecoration(&field).borderColor, QColor(Qt::gray));

  QLabel saved(QStringLiteral("Configuration saved"));
  saved.show();
  auto *half = new QGraphicsOpacityEffect(&saved);
  half->setOpacity(0.4);
  saved.setGraphicsEffect(half);
  // Fades towards 0 from the 0.4 set above. A fade that began at full opacity would make a
  // half-faded message flash up first.
  performFadeoutAnimation(&saved, 0.0, 4.0);
  // The effect is fetched from the widget again because setGraphicsEffect() deletes the effect it
  // replaces; the pointer in half may no longer be valid after the call.
  const auto *fading = qobject_cast<QGraphicsOpacityEffect *>(saved.graphicsEffect());
  ASSERT_NE(fading, nullptr);
  EXPECT_LE(fading->opacity(), 0.41);
}

TEST_F(Kit, FieldsPastePlainTextAndSelectAll) {
  EditTextBox field;
  field.resize(200, 30);
  // The clipboard takes ownership of this object. It carries the same word as HTML and as plain
  // text, so the field has a choice, and only the plain form may arrive.
  auto *mime = new QMimeData;
  mime->setHtml(QStringLiteral("<b>bold</b>"));
  mime->setText(QStringLiteral("bold"));
  QGuiApplication::clipboard()->setMimeData(mime);
  QTest::keyClick(&field, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(field.text(), QStringLiteral("bold"));
  // Ctrl+Shift+V and Ctrl+B are not among the handled shortcuts. The helper returns false for
  // them, which leaves them to the usual key handling.
  QKeyEvent shiftPaste(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_FALSE(handleKeyEquivalent(&field, &shiftPaste));
  QKeyEvent other(QEvent::KeyPress, Qt::Key_B, Qt::ControlModifier);
  EXPECT_FALSE(handleKeyEquivalent(&field, &other));
  SecureEditTextBox secret;
  secret.setText(QStringLiteral("hunter2"));
  QTest::keyClick(&secret, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(secret.selectedText().size(), 7);
  // A long text loses the side inset in the plain field, never in the secure one.
  field.setText(QString(60, QLatin1Char('w')));
  EXPECT_EQ(field.sideInset(), 0);
  field.setText(QStringLiteral("short"));
  EXPECT_EQ(field.sideInset(), 8);
  secret.setText(QString(60, QLatin1Char('w')));
  EXPECT_EQ(secret.sideInset(), 8);
}

// Builds a page directly, outside the factory, and checks what the base class supplies: the
// settings item on the right, the certificate dialog's values and the settings action.
TEST_F(Kit, PageFrameworkDefaults) {
  HookRecordingPage page(fx->context, nullptr);
  // The configuration is looked at only after this hook, which is what the window calls when it
  // takes a page.
  page.didAddToWindowController();
  ASSERT_TRUE(page.viewConfigurationInfo());
  NavigationItemRef right = page.viewConfigurationInfo()->rightNavigationInfo;
  EXPECT_EQ(right->title, QStringLiteral("2"));
  EXPECT_EQ(right->toolTip, QStringLiteral("VPN Settings"));
  // Disables the stored item itself; the page's getter must still answer with an enabled one.
  right->bEnabled = false;
  EXPECT_TRUE(page.rightNavigationItemInfo()->bEnabled) << "the right item is always enabled";
  // An empty error still gives a complete message of six entries. Its description is an empty
  // string, so code that reads the entry finds something there.
  const QVariantMap ssl = BaseViewController::getInvalidSSLMessage(kova::Error{});
  EXPECT_EQ(ssl.size(), 6);
  EXPECT_EQ(ssl.value(QString::fromLatin1(NSLocalizedDescriptionKey)).toString(), QString());
  EXPECT_EQ(ssl.value(QString::fromLatin1(keyInputAttributeDialogType)).toInt(), 2);
  // Return in that dialog is Cancel: an untrusted server is never trusted by a key press.
  EXPECT_EQ(ssl.value(QString::fromLatin1(keyInputAttributeDialogDefaultButton)).toInt(), 2);
  // With neither a title nor an image there would be nothing to show or press, and that is
  // reported as a programming error.
  NavigationItemInfo::itemWithTitle(QString(), QPixmap(), nullptr, nullptr);
  EXPECT_EQ(errors.last(), QStringLiteral("Invalid info provided to navigation item"));
  // The page does not open the settings itself but asks its host, whose recorded calls show the
  // request and its transition.
  page.showSettingViewButtonAction();
  EXPECT_EQ(fx->host.calls.last(), QStringLiteral("present SettingViewController fromTop"));
}

// viewcontrollerOfType() returns the cached page while createNewViewcontrollerOfType() makes
// another on each call. A new page does not take the cached one's place, as the comparison with
// the first pointer afterwards shows.
TEST_F(Kit, FactoryCachesOnePagePerClass) {
  BaseViewController *a = fx->factory->viewcontrollerOfType(QStringLiteral("SplashViewController"));
  EXPECT_EQ(a, fx->factory->viewcontrollerOfType(QStringLiteral("SplashViewController")));
  BaseViewController *fresh = fx->factory->createNewViewcontrollerOfType(QStringLiteral("SplashViewController"));
  EXPECT_NE(fresh, a);
  EXPECT_NE(fx->factory->createNewViewcontrollerOfType(QStringLiteral("SplashViewController")), fresh);
  EXPECT_EQ(fx->factory->viewcontrollerOfType(QStringLiteral("SplashViewController")), a);
  // An unknown name gives null and a report, so callers that use names from elsewhere have to test
  // the result.
  EXPECT_EQ(fx->factory->viewcontrollerOfType(QStringLiteral("NoSuchPage")), nullptr);
  EXPECT_EQ(errors.last(), QStringLiteral("Failed to load view controller NoSuchPage from nib"));
  fx->window.reset(); // the window gives its pages back first
  fx->factory->cleanup();
  // cleanup() drops the pages but not the knowledge of how to make them: the factory still builds
  // a page when asked afterwards.
  EXPECT_NE(fx->factory->viewcontrollerOfType(QStringLiteral("DialogViewController")), nullptr);
}

// The text depends on the state number and the flag together: state 3 has two texts, one for each
// value of the flag. A number with no text of its own, such as 7, leaves the previous one
// standing.
TEST_F(Kit, SplashStates) {
  auto *splash = qobject_cast<SplashViewController *>(fx->factory->viewcontrollerOfType(QStringLiteral("SplashViewController")));
  splash->resize(320, 400);
  splash->renderInitializationState(3, false);
  EXPECT_EQ(splash->statusLabel()->text(), QStringLiteral("Preparing to download..."));
  splash->renderInitializationState(3, true);
  EXPECT_EQ(splash->statusLabel()->text(), QStringLiteral("Profile found..."));
  splash->renderInitializationState(2, true);
  EXPECT_EQ(splash->statusLabel()->text(), QStringLiteral("Detecting downloaded profile..."));
  splash->renderInitializationState(7, true);
  EXPECT_EQ(splash->statusLabel()->text(), QStringLiteral("Detecting downloaded profile...")) << "unchanged";
  EXPECT_EQ(splash->rightNavigationItemInfo(), nullptr);
}

// Adds helpers for the window's one shared dialog. Because a request made while it is showing is
// dropped, each case closes the dialog before the next one opens it.
class DialogRules : public Kit {
protected:
  DialogViewController *dialog() { return fx->window->sharedDialog(); }
  // Builds the smallest message that a dialog accepts without a report. The default type gives the
  // "Warning" that starts the spoken text in the layout test.
  QVariantMap message(const QString &b1, const QString &b2 = QString(), int type = 3) {
    QVariantMap m{{QString::fromLatin1(keyInputAttributeDialogButton1String), b1},
                  {QString::fromLatin1(keyInputAttributeDialogType), type},
                  {QString::fromLatin1(NSLocalizedDescriptionKey), QStringLiteral("Profile saved.")}};
    // Tests for null and not for empty, so a caller can leave the second title out entirely or
    // pass one of blanks, which is a case of its own below.
    if (!b2.isNull()) {
      m.insert(QString::fromLatin1(keyInputAttributeDialogButton2String), b2);
    }
    return m;
  }
};

// A long title and a long path read whole inside the box: both wrap within the labels' width.
TEST_F(DialogRules, LongTitleAndPathWrapInsideTheBox) {
  // The path has no spaces, so wrapping at words alone could not keep it inside the box.
  const QString path = QStringLiteral("/home/someone/.local/share/Tarvena/Logs/Tarvena-logs-2026-12-27-09-58-12.tar.bz2");
  QVariantMap m = message(QStringLiteral("OK"));
  m.insert(QString::fromLatin1(NSLocalizedDescriptionKey), QStringLiteral("Logs were saved at ") + path);
  fx->window->showDialogWithTitle(QStringLiteral("Failed to send generated log file to the network administrator"), m,
                                  DialogCallback());
  QLabel *title = dialog()->titleLabel();
  QLabel *text = dialog()->descriptionLabel();
  // Makes sure that the title is really too wide for one line; with a wider box or a smaller font
  // the height check below would otherwise prove nothing.
  ASSERT_GT(title->fontMetrics().horizontalAdvance(title->text()), title->width());
  EXPECT_GE(title->height(), 2 * title->fontMetrics().height()) << "the title is cut to one line";
  // Lays the label's text out again at the label's width. idealWidth() is the width that the text
  // really takes up, so a piece that cannot be broken shows as a larger number. The margin is set
  // to zero because a document's own margin would take room that the comparison does not expect.
  QTextDocument laidOut;
  laidOut.setDocumentMargin(0);
  laidOut.setHtml(text->text());
  laidOut.setTextWidth(text->width());
  EXPECT_LE(laidOut.idealWidth(), text->width()) << "the path runs out of the box";
  // The spoken message must hold the path in one piece, however it is broken up on screen.
  EXPECT_TRUE(dialog()->accessibilityDialogMsg().contains(path));
  // The box holds its labels.
  EXPECT_LE(text->geometry().right(), dialog()->dialogView()->width());
  dialog()->closeDialog();
}

// Goes through the layouts in turn: one button in the middle, two buttons from the left, and then
// the faulty requests, which are reported but still give a dialog that can be closed.
TEST_F(DialogRules, LayoutsAndDefaults) {
  fx->window->showDialogWithTitle(QString(), message(QStringLiteral("OK")), DialogCallback());
  EXPECT_TRUE(dialog()->isButton1Centred());
  EXPECT_TRUE(dialog()->button2()->isHidden());
  EXPECT_EQ(dialog()->titleLabel()->text(), QStringLiteral("Confirmation"));
  // A dialog to assistive technologies, read by the title it shows.
  QAccessibleInterface *box = QAccessible::queryAccessibleInterface(dialog()->dialogView());
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->role(), QAccessible::Dialog);
  EXPECT_EQ(box->text(QAccessible::Name), QStringLiteral("Confirmation"));
  EXPECT_TRUE(dialog()->accessibilityDialogMsg().startsWith(QStringLiteral("Warning Profile saved.")));
  // Whole-number division, as in a layout: a box 401 wide with a button of 100 puts it at 150.
  EXPECT_EQ(dialog()->button1()->x(), (dialog()->dialogView()->width() - dialog()->button1()->width()) / 2);
  dialog()->closeDialog();
  // Titles of spaces count as empty.
  fx->window->showDialogWithTitle(QStringLiteral("T"), message(QStringLiteral("OK"), QStringLiteral("   ")), DialogCallback());
  EXPECT_TRUE(dialog()->isButton1Centred());
  dialog()->closeDialog();
  fx->window->showDialogWithTitle(QStringLiteral("T"), message(QStringLiteral("Continue"), QStringLiteral("Cancel"), 2),
                                  DialogCallback());
  EXPECT_FALSE(dialog()->isButton1Centred());
  EXPECT_EQ(dialog()->button1()->x(), 32);
  // Two buttons start 32 from the left with 16 between them: if the first is 100 wide, the second
  // stands at 148.
  EXPECT_EQ(dialog()->button2()->x(), 32 + dialog()->button1()->width() + 16);
  dialog()->closeDialog();
  // No button titles at all: reported, and button 1 says OK.
  fx->window->showDialogWithTitle(QStringLiteral("T"), {{QString::fromLatin1(keyInputAttributeDialogType), 1}},
                                  DialogCallback());
  EXPECT_TRUE(errors.contains(QStringLiteral("Both dialog buttons string are null")));
  EXPECT_EQ(dialog()->button1()->text(), QStringLiteral("OK"));
  dialog()->closeDialog();
  fx->window->showDialogWithTitle(QStringLiteral("T"), message(QStringLiteral("OK"), QString(), 9), DialogCallback());
  EXPECT_TRUE(errors.contains(QStringLiteral("Dialog type is invalid")));
  dialog()->closeDialog();
  // The dialog was closed by the line before, so this second call has nothing to close. It is
  // reported and does no other harm.
  dialog()->closeDialog();
  EXPECT_EQ(errors.last(), QStringLiteral("Close dialog is called, but it's not showing"));
}

TEST_F(DialogRules, SecondRequestIsDroppedAndEscapeCallsNothing) {
  int first = 0, second = 0;
  fx->window->showDialogWithTitle(QStringLiteral("First"), message(QStringLiteral("OK")),
                                  DialogCallback([&](int b, const QVariant &) { first = b; }));
  // Disabled on purpose: if the second request touched the shown dialog before being refused, it
  // would show as a button enabled again.
  dialog()->button1()->setEnabled(false);
  fx->window->showDialogWithTitle(QStringLiteral("Second"), message(QStringLiteral("Yes")),
                                  DialogCallback([&](int b, const QVariant &) { second = b; }));
  EXPECT_EQ(dialog()->titleLabel()->text(), QStringLiteral("First"));
  EXPECT_FALSE(dialog()->button1()->isEnabled()) << "a refused second dialog leaves the shown one's buttons";
  dialog()->button1()->setEnabled(true);
  QTest::mouseClick(dialog()->button1(), Qt::LeftButton);
  // The callback receives the number of the button pressed, here 1; the dropped request's callback
  // never runs.
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_FALSE(fx->announcer.said.contains(QStringLiteral("Dialog closed")));
  // A callback may open the next dialog.
  fx->window->showDialogWithTitle(QStringLiteral("A"), message(QStringLiteral("OK")), DialogCallback([&](int, const QVariant &) {
                                    fx->window->showDialogWithTitle(QStringLiteral("B"), message(QStringLiteral("OK")),
                                                                    DialogCallback());
                                  }));
  // The callback opens B from inside this click. That works only if A is already closed when its
  // callback runs, since a request made while a dialog shows is dropped.
  QTest::mouseClick(dialog()->button1(), Qt::LeftButton);
  EXPECT_TRUE(dialog()->isShowing());
  EXPECT_EQ(dialog()->titleLabel()->text(), QStringLiteral("B"));
  dialog()->closeDialog();
  int escaped = 0;
  fx->window->showDialogWithTitle(QStringLiteral("E"), message(QStringLiteral("OK")),
                                  DialogCallback([&](int, const QVariant &) { ++escaped; }));
  // Escape closes the dialog without choosing a button, so code waiting for an answer gets none.
  QTest::keyClick(dialog(), Qt::Key_Escape);
  EXPECT_FALSE(dialog()->isShowing());
  EXPECT_EQ(escaped, 0);
}

TEST_F(Kit, PrivacyPageAcceptsOnce) {
  fx->host.initializationState = 3;
  fx->host.pushViewController(QStringLiteral("SplashViewController"), {}, Transition::None);
  int accepted = 0;
  // The block travels inside the input map as a variant. It adds the flag as 0 or 1, so a refusal
  // would not count and a second acceptance would show as 2.
  QVariantMap input{{QString::fromLatin1(kAcceptBlockKey), QVariant::fromValue(AcceptBlock([&](bool yes) { accepted += yes; }))}};
  fx->host.presentViewController(QStringLiteral("PrivacyPolicyViewController"), input, Transition::FromTop, nullptr);
  auto *privacy = qobject_cast<PrivacyPolicyViewController *>(fx->window->topViewController());
  ASSERT_NE(privacy, nullptr);
  // Two different sizes force the page to lay itself out twice; the heading must still occur once,
  // so the text is not appended with each layout.
  privacy->resize(300, 400);
  privacy->resize(310, 400);
  EXPECT_EQ(privacy->privacyTextView()->toPlainText().count(QStringLiteral("Privacy policy")), 1);
  EXPECT_EQ(fx->window->navRightItem()->text(), QStringLiteral("J"));
  QTest::mouseClick(privacy->buttonAccept(), Qt::LeftButton);
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(fx->host.calls.last(), QStringLiteral("dismiss fromTop"));
  // Closing with the glyph leaves the block uncalled; Accept without a block only closes.
  fx->host.presentViewController(QStringLiteral("PrivacyPolicyViewController"), input, Transition::FromTop, nullptr);
  // The page behind the earlier pointer is used again here and below, because the factory presents
  // the same cached object each time.
  fx->window->navRightItem()->click();
  EXPECT_EQ(accepted, 1);
  fx->host.presentViewController(QStringLiteral("PrivacyPolicyViewController"), {}, Transition::FromTop, nullptr);
  // The input is empty this time, so there is no block to call, and Accept just returns to the
  // page underneath.
  QTest::mouseClick(privacy->buttonAccept(), Qt::LeftButton);
  EXPECT_EQ(fx->window->topViewController()->pageClassName(), QStringLiteral("SplashViewController"));
}

// The focus ring reads where it is drawn, in both appearances: on the red Cancel and the dark
// blue buttons, on a bare glyph of the bar, and round the privacy text (which draws none itself).
TEST(FocusRings, ReadOnTheRedAndDarkButtonsTheBarsGlyphsAndThePrivacyText) {
  for (Appearance appearance : {Appearance::Light, Appearance::Dark}) {
    SCOPED_TRACE(appearance == Appearance::Dark ? "dark" : "light");
    // Not a test of the Kit fixture, because each appearance needs a window of its own.
    WindowFixture fx(appearance);
    fx.host.initializationState = 3;
    fx.host.pushViewController(QStringLiteral("SplashViewController"), {}, Transition::None);
    fx.host.presentViewController(QStringLiteral("PrivacyPolicyViewController"), {}, Transition::None, nullptr);
    auto *privacy = qobject_cast<PrivacyPolicyViewController *>(fx.window->topViewController());
    ASSERT_NE(privacy, nullptr);
    // The privacy page has no red button, so one is added as its child and raised above the text
    // that would otherwise cover it.
    auto *cancel = new FlatButton(QStringLiteral("Cancel"), privacy);
    decorateControl(cancel, colors::otherButtonOrangeColor(), Qt::white, fontWithControlTextStyle(6), 2, QColor(), 0);
    cancel->setGeometry(20, 20, 120, 34);
    cancel->show();
    cancel->raise();
    QWidget *window = fx.window->window();
    fx.window->showMainWindow();
    // Waits until the window has reached its full height, since positions and pictures taken while
    // it is still growing would not match.
    KOVA_WAIT_TRUE(window->isVisible() && window->height() == 500, 3000);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::qWait(50); // past the page's own focus pass
    const struct {
      const char *what;
      QWidget *control;
    } controls[] = {{"the red Cancel", cancel},
                    {"the dark blue Accept", privacy->buttonAccept()},
                    {"the bar's close glyph", fx.window->navRightItem()},
                    {"the privacy text", privacy->privacyTextView()}};
    for (const auto &c : controls) {
      SCOPED_TRACE(c.what);
      ASSERT_TRUE(c.control->isVisible());
      // The count of changed pixels must reach half the outline at a thickness of one: 154 for the
      // Cancel of 120 by 34, whose full outline has about 308. A ring in a colour too close to its
      // surroundings would change too few.
      EXPECT_GE(pixelsTheFocusChanges(window, c.control), c.control->width() + c.control->height())
          << c.control->width() << "x" << c.control->height();
    }
  }
}

// The smallest list page that works: it names the cell class and fills each cell from the content
// entry with the same index, leaving the rest to the base class.
class Gateways : public BaseTableViewController {
public:
  using BaseTableViewController::BaseTableViewController;
  QString cellClassForRow(int) override { return QStringLiteral("TitleValueTableCellView"); }
  void decorateTableCellView(BaseTableCellView *cell, int row) override { cell->updateCellview(contentArray().at(row), row); }
};

// Opens the same list three times and leaves it without a choice, with row 1 chosen, and by
// cancelling. Success reports in both cases, so a receiver has to expect an invalid value;
// cancelling does not report.
TEST_F(Kit, ListPageReportsTheChosenRowWhenItLeaves) {
  fx->factory->registerPage<Gateways>(QStringLiteral("Gateways"));
  fx->factory->registerPage(QStringLiteral("Home"), [](const PageContext &c) -> BaseViewController * {
    return new HookRecordingPage(c, nullptr);
  });
  fx->host.pushViewController(QStringLiteral("Home"), {}, Transition::None);
  // Taken from the factory before it is pushed. The factory keeps one page per name, so the
  // content set here is on the page that the pushes below show.
  auto *list = static_cast<Gateways *>(fx->factory->viewcontrollerOfType(QStringLiteral("Gateways")));
  list->setContentArray({QVariantMap{{QStringLiteral("keyInputAttributeTitle"), QStringLiteral("a")}},
                         QVariantMap{{QStringLiteral("keyInputAttributeTitle"), QStringLiteral("b")}}});
  QList<QVariant> results;
  // Each opening gets its own configuration, because the callback is part of it. The rows are
  // loaded again after the push.
  auto open = [&] {
    auto config = std::make_shared<ViewConfigurationInfo>();
    config->callback = [&](const QVariant &row) { results.push_back(row); };
    fx->host.pushViewController(QStringLiteral("Gateways"),
                                {{QString::fromLatin1(keyInputAttributeViewConfigurationInfo), QVariant::fromValue(config)}},
                                Transition::FromRight);
    list->reloadTable();
  };
  open();
  list->defaultSuccessDismissAction(); // left with no row chosen
  ASSERT_EQ(results.size(), 1);
  // No choice is reported as an invalid variant, which differs from row 0 and from an empty map.
  EXPECT_FALSE(results[0].isValid());
  open();
  // Chosen from code and not by a click; the badge has to follow all the same, on this row and on
  // no other.
  list->tableView()->selectRowProgramatically(1, 0);
  EXPECT_TRUE(list->tableView()->cellAt(1)->isSelectionBadgeShown());
  EXPECT_FALSE(list->tableView()->cellAt(0)->isSelectionBadgeShown());
  list->defaultSuccessDismissAction();
  ASSERT_EQ(results.size(), 2);
  // The callback gets the row's whole content entry and not its index.
  EXPECT_EQ(results[1].toMap().value(QStringLiteral("keyInputAttributeTitle")).toString(), QStringLiteral("b"));
  open();
  list->defaultCancelDismissAction(); // cancelled: reports nothing
  EXPECT_EQ(results.size(), 2);
}

// Whether two colours agree within a rounding step per channel.
bool near(const QColor &a, const QColor &b) {
  // Up to 3 of 255 per channel, with alpha left out: 100 matches 103 but not 104.
  return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3 && std::abs(a.blue() - b.blue()) <= 3;
}

// The knob colour over the track, as drawn.
QColor over(QColor knob, const QColor &track) {
  // The usual blend of a half-transparent colour over an opaque one: a knob channel of 51 with
  // alpha 140 over a track of 242 gives 51 * 0.549 + 242 * 0.451, about 137.
  const qreal a = knob.alphaF();
  return QColor::fromRgbF(knob.redF() * a + track.redF() * (1 - a), knob.greenF() * a + track.greenF() * (1 - a),
                          knob.blueF() * a + track.blueF() * (1 - a));
}

// A list page's scroll bar is drawn in the appearance: the track in the page's background, the
// knob in the appearance's grey (lighter than the track on the dark page, darker on the light
// one), and it follows a change of appearance.
TEST(ListScroller, FollowsTheAppearance) {
  WindowFixture fx(Appearance::Light);
  fx.factory->registerPage<Gateways>(QStringLiteral("Gateways"));
  auto *list = static_cast<Gateways *>(fx.factory->viewcontrollerOfType(QStringLiteral("Gateways")));
  QVariantList rows;
  // Thirty rows are more than the window can show, so the scroll bar is there to be looked at.
  for (int i = 0; i < 30; ++i) rows << QVariantMap{{QStringLiteral("keyInputAttributeTitle"), QStringLiteral("Gateway %1").arg(i)}};
  list->setContentArray(rows);
  fx.host.pushViewController(QStringLiteral("Gateways"), {}, Transition::None);
  list->reloadTable();
  fx.window->showMainWindow();
  QScrollBar *bar = list->tableView()->verticalScrollBar();
  KOVA_WAIT_TRUE(bar->isVisible() && bar->height() > 100, 5000);

  // Comes back to the light appearance at the end, so a colour that stuck after the dark one would
  // be noticed.
  for (Appearance appearance : {Appearance::Light, Appearance::Dark, Appearance::Light}) {
    SCOPED_TRACE(appearance == Appearance::Dark ? "dark" : "light");
    fx.look.setAppearance(appearance);
    static_cast<BaseViewController *>(list)->viewWillLayout(); // what a theme change runs on the shown page
    // QScrollBar keeps its own way of filling this option protected, so the values are copied by
    // hand. The style needs them to work out where the knob lies.
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.orientation = Qt::Vertical;
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.sliderPosition = option.sliderValue = bar->value();
    option.pageStep = bar->pageStep();
    option.singleStep = bar->singleStep();
    option.subControls = QStyle::SC_All;
    const QRect knobRect = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
    ASSERT_TRUE(knobRect.isValid());
    // The track is read 4 pixels above the bar's lower end. With more than 10 pixels free below
    // the knob, that point cannot lie on the knob itself.
    ASSERT_LT(knobRect.bottom() + 10, bar->height()) << "the track shows below the knob";
    const QImage picture = bar->grab().toImage();
    const qreal scale = picture.devicePixelRatio();
    // The grabbed picture is in device pixels and the positions are in logical ones: at a ratio of
    // 2 the point (5, 100) is read at (10, 200).
    auto at = [&](QPoint p) { return picture.pixelColor(QPoint(qRound(p.x() * scale), qRound(p.y() * scale))); };
    const QColor track = fx.look.grayBackgroundColor();
    QColor knob = fx.look.elephantGrayColor();
    // The knob is drawn partly transparent, so its grey is never seen as it is; the expected
    // colour is this one laid over the track.
    knob.setAlpha(140);
    const QColor trackSeen = at(QPoint(bar->width() / 2, bar->height() - 4));
    const QColor knobSeen = at(knobRect.center());
    EXPECT_TRUE(near(trackSeen, track)) << trackSeen.name().toStdString() << " for " << track.name().toStdString();
    EXPECT_TRUE(near(knobSeen, over(knob, track))) << knobSeen.name().toStdString() << " for "
                                                  << over(knob, track).name().toStdString();
    if (appearance == Appearance::Dark) {
      // Being lighter is not enough: a distance of 40 keeps the knob visible against the track.
      EXPECT_GT(knobSeen.lightness(), trackSeen.lightness() + 40) << "a light knob on the dark page";
    } else {
      EXPECT_LT(knobSeen.lightness() + 40, trackSeen.lightness()) << "a dark knob on the light page";
    }
  }
}

} // namespace

namespace kova::ui::test {
namespace {

// A list's rows to assistive technologies: list items named by their texts, the chosen one
// selected; Up and Down move between them, Enter and Space choose like a click.
TEST(CellList, RowsAreListItemsWithTheirSelectionAndKeys) {
  Look look(resourceDir());
  SingleCellSelectionTableView table;
  table.resize(300, 300);
  QList<QLabel *> names;
  table.setRowSource([] { return 3; }, [&](int row) {
    auto *cell = new BaseTableCellView(look);
    auto *name = new QLabel(QStringLiteral("Gateway %1").arg(row + 1), cell);
    names << name;
    return cell;
  });
  std::vector<std::int64_t> chosen;
  // Only the first number, the row, is kept; the choices are compared as a list, which checks
  // their order and that none is reported twice.
  table.setSelectionHandler([&](std::int64_t row, std::int64_t) { chosen.push_back(row); });
  table.reloadData();
  table.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&table));
  table.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&table));

  QAccessibleInterface *first = QAccessible::queryAccessibleInterface(table.cellAt(0));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->role(), QAccessible::ListItem);
  EXPECT_EQ(first->text(QAccessible::Name), QStringLiteral("Gateway 1"));
  EXPECT_EQ(first->parent()->role(), QAccessible::List);
  EXPECT_FALSE(first->state().selected);

  // The focus runs 0, 1, 2, stays at 2 on the third Down, and returns to 1 with Up, so the Return
  // that follows has to choose row 1.
  table.cellAt(0)->setFocus(Qt::TabFocusReason);
  QTest::keyClick(table.cellAt(0), Qt::Key_Down);
  EXPECT_TRUE(table.cellAt(1)->hasFocus());
  QTest::keyClick(table.cellAt(1), Qt::Key_Down);
  QTest::keyClick(table.cellAt(2), Qt::Key_Down); // past the last row the focus stays
  EXPECT_TRUE(table.cellAt(2)->hasFocus());
  QTest::keyClick(table.cellAt(2), Qt::Key_Up);
  EXPECT_TRUE(chosen.empty()) << "moving is not choosing";
  QTest::keyClick(table.cellAt(1), Qt::Key_Return);
  EXPECT_EQ(chosen, (std::vector<std::int64_t>{1}));
  // Choosing another row takes the selection along: the table has one selected row at most, and
  // the accessible state must agree with it.
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(table.cellAt(1))->state().selected);
  EXPECT_FALSE(QAccessible::queryAccessibleInterface(table.cellAt(0))->state().selected);
  QTest::keyClick(table.cellAt(1), Qt::Key_Up);
  QTest::keyClick(table.cellAt(0), Qt::Key_Space);
  EXPECT_EQ(chosen, (std::vector<std::int64_t>{1, 0}));
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(table.cellAt(0))->state().selected);
  // An assistive technology chooses a row with its press action.
  QAccessibleActionInterface *third = QAccessible::queryAccessibleInterface(table.cellAt(2))->actionInterface();
  ASSERT_NE(third, nullptr);
  // Row 2 has neither the focus nor the selection at this point, so the action has to work on its
  // own row and go through the same handler as a click.
  third->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(chosen, (std::vector<std::int64_t>{1, 0, 2}));
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(table.cellAt(2))->state().selected);
}

// A row is read once, by its title and its value: a blank value as "Empty", never as a hole,
// and none of the labels that show them on the tree besides.
TEST(CellList, RowsReadTheirValueOnceAndABlankOneAsEmpty) {
  Look look(resourceDir());
  struct Case {
    const char *cell;
    QVariant row;
    const char *name;
  };
  // The description key is present with an empty text, which is the case of a setting that has a
  // name but no value yet.
  const QVariantMap blankServer{{QStringLiteral("keyInputAttributeTitle"), QStringLiteral("Server")},
                                {QStringLiteral("keyInputAttributeDescription"), QString()}};
  const QVariantMap server{{QStringLiteral("keyInputAttributeTitle"), QStringLiteral("Server")},
                           {QStringLiteral("keyInputAttributeDescription"), QStringLiteral("gw.example")}};
  // The two cell classes take their content in different shapes, a map and a list of two strings.
  // Only the first adds that it can be clicked, and a value of blanks counts as empty just like
  // one of no characters.
  const Case cases[] = {
      {"TitleValueTableCellView", blankServer, "Server Empty, clickable item"},
      {"TitleValueTableCellView", server, "Server gw.example, clickable item"},
      {"TwoColumnTableCellView", QStringList{QStringLiteral("SSID"), QString()}, "SSID Empty"},
      {"TwoColumnTableCellView", QStringList{QStringLiteral("SSID"), QStringLiteral("  ")}, "SSID Empty"},
      {"TwoColumnTableCellView", QStringList{QStringLiteral("SSID"), QStringLiteral("lab")}, "SSID lab"},
  };
  const TableCellRegistry registry = TableCellRegistry::withStandardCells();
  for (const Case &c : cases) {
    // The cell is made without a parent, so the pointer here owns it and removes it before the
    // next case.
    std::unique_ptr<BaseTableCellView> cell(registry.make(QLatin1String(c.cell), look));
    ASSERT_NE(cell, nullptr) << c.cell;
    cell->updateCellview(c.row, 0);
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(cell.get());
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->text(QAccessible::Name), QLatin1String(c.name)) << c.cell;
    // The row's name already contains both texts. A label left among the children would make a
    // reader say them again.
    for (int i = 0; i < face->childCount(); ++i) {
      EXPECT_EQ(qobject_cast<QLabel *>(face->child(i)->object()), nullptr) << c.cell << ": a label on the tree";
    }
  }
  // A row holding rows of its own (a profile and its settings) reads its own texts; the inner
  // rows are read by themselves.
  BaseTableCellView outer(look);
  new QLabel(QStringLiteral("Profile 1"), &outer);
  auto *inner = new BaseTableCellView(look, &outer);
  new QLabel(QStringLiteral("Server gw.example"), inner);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(&outer)->text(QAccessible::Name), QStringLiteral("Profile 1"));
  EXPECT_EQ(QAccessible::queryAccessibleInterface(inner)->text(QAccessible::Name), QStringLiteral("Server gw.example"));
}

// The list is one Tab stop (the arrows move within it): Tab enters on the first row, or the
// selected one, leaves at the next control, and comes back to the row it left.
TEST(CellList, TheListIsOneTabStopThatComesBackToTheRowItLeft) {
  Look look(resourceDir());
  QWidget window;
  auto *layout = new QVBoxLayout(&window);
  auto *before = new QPushButton(QStringLiteral("Before"));
  layout->addWidget(before);
  auto *table = new SingleCellSelectionTableView;
  layout->addWidget(table);
  table->setRowSource([] { return 3; }, [&](int row) {
    auto *cell = new BaseTableCellView(look);
    new QLabel(QStringLiteral("Gateway %1").arg(row + 1), cell);
    return cell;
  });
  // The rows are built before the second button is created, because Qt puts widgets into the focus
  // chain in the order in which they are made.
  table->reloadData();
  auto *after = new QPushButton(QStringLiteral("After")); // after the rows in the focus chain
  layout->addWidget(after);
  window.resize(300, 400);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  // Sends the key to the widget that has the focus and returns the one that has it afterwards, so
  // each expectation below is one step of a walk.
  const auto tabFrom = [](QWidget *from) {
    QTest::keyClick(from, Qt::Key_Tab);
    return QApplication::focusWidget();
  };
  const auto backFrom = [](QWidget *from) {
    // Shift+Tab reaches Qt as the Backtab key together with the Shift modifier, so both are given.
    QTest::keyClick(from, Qt::Key_Backtab, Qt::ShiftModifier);
    return QApplication::focusWidget();
  };
  before->setFocus(Qt::TabFocusReason);
  EXPECT_EQ(tabFrom(before), table->cellAt(0));
  EXPECT_EQ(tabFrom(table->cellAt(0)), after) << "the other rows are no Tab stops";
  EXPECT_EQ(backFrom(after), table->cellAt(0));
  // Moving by arrows takes the Tab stop along: after two steps row 2 is the only way in, and rows
  // 0 and 1 are passed over in both directions.
  QTest::keyClick(table->cellAt(0), Qt::Key_Down);
  QTest::keyClick(table->cellAt(1), Qt::Key_Down);
  ASSERT_TRUE(table->cellAt(2)->hasFocus());
  EXPECT_EQ(tabFrom(table->cellAt(2)), after);
  EXPECT_EQ(backFrom(after), table->cellAt(2)) << "back on the row it left";
  EXPECT_EQ(backFrom(table->cellAt(2)), before);

  // Rebuilt with a selection and no row focused before: Tab enters on the selected row.
  SingleCellSelectionTableView fresh;
  fresh.setRowSource([] { return 3; }, [&](int) { return new BaseTableCellView(look); });
  // Set before any row exists, so the reload has to apply the selection to the new cells as it
  // builds them.
  fresh.setSelectedRow(1);
  fresh.reloadData();
  EXPECT_EQ(fresh.tabStopRow(), 1);
  for (int row = 0; row < 3; ++row) {
    // The stop is kept in the rows' focus policies: exactly one may accept Tab. Two would make the
    // list two stops, and none would make it unreachable by keyboard.
    EXPECT_EQ(bool(fresh.cellAt(row)->focusPolicy() & Qt::TabFocus), row == 1) << row;
  }
}

} // namespace
} // namespace kova::ui::test
