// The window headless: the start-up as the application manager drives it (splash, the connection
// screen pushed from the right, a page presented and dismissed, a dialog answered by a click, a
// banner that hides at 6 s on a fake clock), and the navigator's edge cases.
#include "qt_environment.h"
#include "ui/qt_wait.h"
#include "ui_test_support.h"

#include "ui/controls/flat_button.h"
#include "ui/look/decoration.h"
#include "ui/look/programming_error.h"
#include "ui/pages/dialog_view_controller.h"
#include "ui/pages/splash_view_controller.h"
#include "ui/window/message_view.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPropertyAnimation>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace kova::ui;
using namespace kova::ui::test;

namespace {

class WindowStartup : public ::testing::Test {
protected:
  void SetUp() override {
    previousHandler_ = setProgrammingErrorHandler([this](const QString &text) { errors.push_back(text); });
    fx = std::make_unique<WindowFixture>();
    for (const char *name : {"VPNConnectionViewController", "PresentedPage", "ListPage", "OtherPage"}) {
      fx->factory->registerPage(QString::fromLatin1(name), [this](const PageContext &c) -> BaseViewController * {
        return new HookRecordingPage(c, &journal);
      });
    }
  }
  void TearDown() override {
    fx.reset();
    setProgrammingErrorHandler(previousHandler_);
  }
  // The start-up steps of the application manager, in order.
  void startUp() {
    fx->host.initializationState = 0;
    fx->host.pushViewController(QStringLiteral("SplashViewController"), {}, Transition::None);
    fx->window->showMainWindow();
    fx->host.initializationState = 2;
    fx->host.pushViewController(QStringLiteral("VPNConnectionViewController"), {}, Transition::FromRight);
    fx->window->updateUI();
  }
  // The window redrawn, shown at its full height and active.
  ::testing::AssertionResult showActiveWindow() {
    fx->window->updateUI();
    fx->window->showMainWindow();
    QWidget *window = fx->window->window();
    if (!QTest::qWaitFor([&] { return window->isVisible() && window->height() == 500; }, 3000))
      return ::testing::AssertionFailure() << "the window was not shown at its full height";
    window->activateWindow();
    if (!QTest::qWaitForWindowActive(window))
      return ::testing::AssertionFailure() << "the window did not become active";
    return ::testing::AssertionSuccess();
  }
  void waitForTransitions() {
    KOVA_WAIT_TRUE(!fx->window->isTransitionRunning(), 5000);
  }
  BaseViewController *page(const char *name) { return fx->factory->viewcontrollerOfType(QString::fromLatin1(name)); }

  std::unique_ptr<WindowFixture> fx;
  QStringList journal;
  QStringList errors;
  ProgrammingErrorHandler previousHandler_;
};

TEST_F(WindowStartup, SplashThenConnectionScreenPushedFromTheRight) {
  fx->host.pushViewController(QStringLiteral("SplashViewController"), {}, Transition::None);
  auto *splash = qobject_cast<SplashViewController *>(fx->window->topViewController());
  ASSERT_NE(splash, nullptr);
  fx->window->showMainWindow();
  KOVA_WAIT_TRUE(fx->window->window()->isVisible(), 2000);
  // State 0: the product logo, no status, no bar buttons.
  EXPECT_FALSE(splash->kovalogoImageView()->pixmap().isNull());
  EXPECT_TRUE(splash->statusLabel()->isHidden());
  EXPECT_TRUE(fx->window->navRightItem()->isHidden());
  EXPECT_TRUE(fx->window->navLeftItem()->isHidden());
  EXPECT_TRUE(fx->announcer.said.contains(QStringLiteral("Application opened")));

  fx->host.initializationState = 2;
  fx->host.pushViewController(QStringLiteral("VPNConnectionViewController"), {}, Transition::FromRight);
  BaseViewController *connection = fx->window->topViewController();
  ASSERT_EQ(connection, page("VPNConnectionViewController"));
  EXPECT_GT(connection->x(), 0) << "the new page starts to the right of the page area";
  EXPECT_EQ(journal, (QStringList{QStringLiteral("VPNConnectionViewController.didAdd"),
                                  QStringLiteral("VPNConnectionViewController.updateView")}));
  EXPECT_EQ(connection->previousViewController(), splash);
  waitForTransitions();
  EXPECT_EQ(connection->pos(), QPoint(0, 0));
  EXPECT_TRUE(splash->isHidden());
  // Not ready yet: the gear shows but is disabled; at state 3 the next redraw enables it.
  EXPECT_FALSE(fx->window->navRightItem()->isHidden());
  EXPECT_FALSE(fx->window->navRightItem()->isEnabled());
  fx->host.initializationState = 3;
  fx->window->updateUI();
  EXPECT_TRUE(fx->window->navRightItem()->isEnabled());
  EXPECT_EQ(fx->window->navRightItem()->text(), QStringLiteral("2"));
  EXPECT_EQ(fx->window->navRightItem()->accessibleName(), QStringLiteral("Settings"));
  EXPECT_EQ(fx->window->navRightItem()->toolTip(), QStringLiteral("VPN Settings"));
  EXPECT_EQ(fx->window->navRightItem()->font().family(), QStringLiteral("zarvokova"));
}

TEST_F(WindowStartup, PresentAndDismissCallTheHooksInOrder) {
  startUp();
  fx->host.initializationState = 3;
  waitForTransitions();
  journal.clear();
  QVariant result;
  bool called = false;
  fx->host.presentViewController(QStringLiteral("PresentedPage"), {{QStringLiteral("k"), 1}}, Transition::FromTop,
                                 [&](const QVariant &r) {
                                   called = true;
                                   result = r;
                                 });
  BaseViewController *presented = page("PresentedPage");
  BaseViewController *connection = page("VPNConnectionViewController");
  EXPECT_EQ(journal, (QStringList{QStringLiteral("PresentedPage.didAdd"), QStringLiteral("PresentedPage.updateView")}))
      << "the page below gets no hook";
  EXPECT_TRUE(presented->isPresented());
  EXPECT_EQ(connection->presentedViewController(), presented);
  EXPECT_LT(presented->y(), 0) << "moves in from the top";
  waitForTransitions();

  journal.clear();
  presented->defaultSuccessDismissAction(); // a presented page closes itself...
  EXPECT_EQ(fx->host.calls.last(), QStringLiteral("dismiss fromTop"));
  EXPECT_EQ(journal, (QStringList{QStringLiteral("PresentedPage.willRemove"),
                                  QStringLiteral("VPNConnectionViewController.updateView"),
                                  QStringLiteral("PresentedPage.didRemove")}));
  EXPECT_EQ(fx->window->topViewController(), connection);
  EXPECT_EQ(connection->presentedViewController(), nullptr);
  EXPECT_FALSE(called) << "the navigator never calls the dismiss callback";
  presented->dismissCallback()(QStringLiteral("done")); // ...and reports its result itself
  EXPECT_TRUE(called);
  EXPECT_EQ(result.toString(), QStringLiteral("done"));
  waitForTransitions();
  EXPECT_TRUE(presented->isHidden());
  EXPECT_TRUE(connection->isVisible());
}

TEST_F(WindowStartup, DialogAnsweredByAClick) {
  startUp();
  int answered = 0;
  fx->host.showDialogWithTitle(QStringLiteral("Quit"),
                               {{QString::fromLatin1(keyInputAttributeDialogButton1String), QStringLiteral("OK")},
                                {QString::fromLatin1(keyInputAttributeDialogButton2String), QStringLiteral("Cancel")},
                                {QString::fromLatin1(keyInputAttributeDialogType), 2},
                                {QString::fromLatin1(NSLocalizedDescriptionKey), QStringLiteral("Are you sure you want to quit?")},
                                {QString::fromLatin1(NSLocalizedRecoverySuggestionErrorKey),
                                 QStringLiteral("This will close any active VPN connection.")}},
                               [&](int button, const QVariant &) { answered = button; });
  auto *dialog = fx->window->sharedDialog();
  ASSERT_TRUE(dialog->isShowing());
  EXPECT_EQ(dialog->parentWidget(), fx->window->rootContentView());
  EXPECT_EQ(dialog->titleLabel()->text(), QStringLiteral("Quit"));
  EXPECT_EQ(dialog->dialogImageView()->text(), QStringLiteral("O"));
  EXPECT_EQ(dialog->dialogImageView()->accessibleName(), QStringLiteral("Warning"));
  EXPECT_EQ(dialog->dialogImageView()->accessibleDescription(), QStringLiteral("Warning Icon"));
  EXPECT_EQ(dialog->button1()->x(), 32);
  EXPECT_EQ(dialog->button2()->x(), 32 + dialog->button1()->width() + 16);
  EXPECT_TRUE(dialog->accessibilityDialogMsg().startsWith(QStringLiteral("Warning Are you sure")));
  QTest::mouseClick(dialog->button2(), Qt::LeftButton);
  EXPECT_EQ(answered, 2);
  EXPECT_FALSE(dialog->isShowing());
  EXPECT_TRUE(fx->announcer.said.contains(QStringLiteral("Dialog closed")));
}

TEST_F(WindowStartup, BannerHidesAtSixSecondsOnTheFakeClock) {
  startUp();
  MessageView *banner = fx->window->messageView();
  fx->host.showMessageWithType(1, QStringLiteral("Connection failed"),
                               {{QString::fromLatin1(NSLocalizedDescriptionKey), QStringLiteral("The gateway did not answer.")}});
  ASSERT_TRUE(banner->isMessageVisible());
  EXPECT_EQ(banner->imageView()->text(), QStringLiteral("M"));
  EXPECT_EQ(banner->accessibilityMsg(),
            QStringLiteral("Error Connection failed\n\nThe gateway did not answer.\n"));
  EXPECT_EQ(fx->announcer.said.last(), banner->accessibilityMsg());
  KOVA_WAIT_TRUE(!banner->isSliding(), 3000);
  EXPECT_EQ(banner->pos(), banner->shownPosition());

  fx->scheduler.advance(4000);
  fx->host.showMessageWithType(4, QStringLiteral("Connected"), {}); // a second message 4 s later
  fx->scheduler.advance(5999);
  EXPECT_TRUE(banner->isMessageVisible());
  EXPECT_TRUE(banner->isHideTimerPending()) << "each message gets a full 6 seconds";
  EXPECT_FALSE(banner->isSliding());
  fx->scheduler.advance(1);
  EXPECT_FALSE(banner->isHideTimerPending());
  EXPECT_TRUE(banner->isSliding());
  KOVA_WAIT_TRUE(!banner->isMessageVisible(), 3000);

  // The last message comes back without a time limit.
  fx->window->showLastMessageAction();
  EXPECT_TRUE(banner->isMessageVisible());
  EXPECT_FALSE(banner->isHideTimerPending());
  EXPECT_EQ(banner->imageView()->text(), QStringLiteral("N"));
}

// While the banner shows, the page ends above it: a button at the page's bottom stays in reach;
// once the banner has slid out the page has its full height again.
TEST_F(WindowStartup, BannerLeavesThePagesButtonsInReach) {
  startUp();
  BaseViewController *shown = fx->window->topViewController();
  ASSERT_NE(shown, nullptr);
  auto *next = new FlatButton(QStringLiteral("Next"), shown);
  const auto placeAtBottom = [shown, next] { next->setGeometry(20, shown->height() - 50, 120, 30); };
  placeAtBottom();
  next->show();
  const int fullHeight = shown->height();
  MessageView *banner = fx->window->messageView();
  fx->window->showMessageWithType(1, QStringLiteral("Download failed"),
                                  {{QStringLiteral("NSLocalizedDescription"), QStringLiteral("User authentication failed.")}});
  KOVA_WAIT_TRUE(!banner->isSliding(), 5000);
  EXPECT_LT(shown->height(), fullHeight) << banner->takesRoom() << " rect " << fx->window->pageRect().height() << " top "
                                         << (fx->window->topViewController() == shown);
  placeAtBottom();
  const QRect button(next->mapToGlobal(QPoint(0, 0)), next->size());
  const QRect strip(banner->mapToGlobal(QPoint(0, 0)), banner->size());
  EXPECT_FALSE(button.intersects(strip)) << "button " << button.y() << "+" << button.height() << ", banner at " << strip.y();
  fx->window->hideMessage();
  KOVA_WAIT_TRUE(!banner->isMessageVisible(), 5000);
  EXPECT_EQ(shown->height(), fullHeight);
}

TEST_F(WindowStartup, MessageDuringSlideOutComesBackIn) {
  startUp();
  MessageView *banner = fx->window->messageView();
  fx->window->showMessageWithType(3, QStringLiteral("Certificate installed successfully"), {});
  EXPECT_EQ(banner->imageView()->text(), QStringLiteral("O"));
  fx->window->hideMessage();
  ASSERT_TRUE(banner->isSliding());
  fx->window->showMessageWithType(1, QStringLiteral("Failed"), {});
  KOVA_WAIT_TRUE(!banner->isSliding(), 5000);
  EXPECT_TRUE(banner->isMessageVisible());
  EXPECT_EQ(banner->pos(), banner->shownPosition());
  EXPECT_TRUE(banner->isHideTimerPending());
}

TEST_F(WindowStartup, PopWithNoInputClearsInputAndGivesTheDefaultBar) {
  startUp();
  auto config = std::make_shared<ViewConfigurationInfo>();
  config->title = QStringLiteral("Gateways");
  fx->host.pushViewController(QStringLiteral("ListPage"),
                              {{QString::fromLatin1(keyInputAttributeViewConfigurationInfo), QVariant::fromValue(config)}},
                              Transition::FromRight);
  EXPECT_EQ(fx->window->navTitleLabel()->text(), QStringLiteral("Gateways"));
  EXPECT_FALSE(fx->window->navTitleLabel()->isHidden());
  BaseViewController *connection = page("VPNConnectionViewController");
  connection->setInputAttributes({{QStringLiteral("x"), 1}});
  journal.clear();
  fx->host.popViewControllerWithInput({}, Transition::FromLeft);
  EXPECT_EQ(journal, (QStringList{QStringLiteral("ListPage.willRemove"), QStringLiteral("VPNConnectionViewController.didAdd"),
                                  QStringLiteral("VPNConnectionViewController.updateView"),
                                  QStringLiteral("ListPage.didRemove")}));
  EXPECT_TRUE(connection->inputAttributes().isEmpty());
  EXPECT_EQ(connection->viewConfigurationInfo()->rightNavigationInfo->title, QStringLiteral("2"));
  EXPECT_TRUE(fx->window->navTitleLabel()->isHidden());
}

TEST_F(WindowStartup, PushingTheShownPageAgainOnlyRefreshesIt) {
  startUp();
  waitForTransitions();
  journal.clear();
  fx->host.pushViewController(QStringLiteral("VPNConnectionViewController"), {{QStringLiteral("n"), 2}},
                              Transition::FromRight);
  EXPECT_EQ(journal, QStringList{QStringLiteral("VPNConnectionViewController.updateView")});
  EXPECT_EQ(page("VPNConnectionViewController")->inputAttributes().value(QStringLiteral("n")).toInt(), 2);
  EXPECT_FALSE(fx->window->isTransitionRunning());
}

TEST_F(WindowStartup, PresentWithoutCallbackStillCountsAsPresented) {
  startUp();
  fx->host.presentViewController(QStringLiteral("OtherPage"), {}, Transition::FromTop, nullptr);
  EXPECT_TRUE(page("OtherPage")->isPresented());
  fx->host.dismissViewControllerWithAnimation(Transition::FromTop);
  EXPECT_EQ(fx->window->topViewController(), page("VPNConnectionViewController"));
  // Dismissing a page that was pushed does nothing.
  fx->host.dismissViewControllerWithAnimation(Transition::FromTop);
  EXPECT_EQ(fx->window->topViewController(), page("VPNConnectionViewController"));
}

TEST_F(WindowStartup, PopWithoutPreviousPageIsRefused) {
  fx->host.pushViewController(QStringLiteral("OtherPage"), {}, Transition::None);
  fx->host.popViewControllerWithInput({}, Transition::FromLeft);
  EXPECT_EQ(fx->window->topViewController(), page("OtherPage"));
  ASSERT_FALSE(errors.isEmpty());
  EXPECT_EQ(errors.last(), QStringLiteral("Can't pop view controller OtherPage. View controller doesn't have previous "
                                          "view controller"));
  fx->window->pushViewController(nullptr, {}, Transition::None);
  EXPECT_TRUE(errors.last().startsWith(QStringLiteral("Can't change window content view")));
}

TEST_F(WindowStartup, PinPageIsNotPresentedWhileTheScreenIsLocked) {
  fx->factory->registerPage(QStringLiteral("PINVerificationViewController"),
                            [this](const PageContext &c) -> BaseViewController * { return new HookRecordingPage(c, &journal); });
  startUp();
  fx->window->setDeviceLocked(true);
  fx->host.presentViewController(QStringLiteral("PINVerificationViewController"), {}, Transition::FromTop, nullptr);
  EXPECT_EQ(fx->window->topViewController(), page("VPNConnectionViewController"));
}

// The 2 s fold into the tray: a show during it ends with the window whole and shown; a second
// hide during it keeps the height the window had before the first.
TEST_F(WindowStartup, FoldInterruptedByAShowOrASecondHide) {
  startUp();
  QWidget *w = fx->window->window();
  // The drop at start is over: the window is whole.
  KOVA_WAIT_TRUE(w->isVisible() && w->height() == 500, 5000);
  const int full = w->height();

  fx->window->hideMainWindow();
  KOVA_WAIT_TRUE(w->height() < full - 20, 5000); // folding
  fx->window->showMainWindow();
  EXPECT_EQ(w->height(), full);
  QTest::qWait(2500); // past the end the fold would have had
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->height(), full);

  fx->window->hideMainWindow();
  KOVA_WAIT_TRUE(w->height() < full - 20, 5000);
  fx->window->hideMainWindow();
  KOVA_WAIT_TRUE(!w->isVisible(), 5000);
  fx->window->showMainWindow();
  KOVA_WAIT_EQ(w->height(), full, 5000);
}

// A page shown again while it still slides away (dismissed, then presented again; pushed, then
// popped back to at once) takes the slide over: the slides end, and the page follows the page
// area again when it changes (a banner, a resize).
TEST_F(WindowStartup, APageShownAgainWhileItSlidesAwayEndsTheSlidesAndKeepsTheLayout) {
  startUp();
  fx->host.initializationState = 3;
  waitForTransitions();
  BaseViewController *connection = page("VPNConnectionViewController");
  const struct {
    const char *what;
    std::function<void()> away;
    std::function<void()> back;
    const char *shown;
  } cases[] = {
      {"dismissed, then presented again",
       [&] {
         fx->host.presentViewController(QStringLiteral("PresentedPage"), {}, Transition::None, nullptr);
         fx->host.dismissViewControllerWithAnimation(Transition::FromTop);
       },
       [&] { fx->host.presentViewController(QStringLiteral("PresentedPage"), {}, Transition::FromTop, nullptr); },
       "PresentedPage"},
      {"pushed, then popped back to",
       [&] { fx->host.pushViewController(QStringLiteral("ListPage"), {}, Transition::FromRight); },
       [&] { fx->host.popViewControllerWithInput({}, Transition::FromLeft); }, "VPNConnectionViewController"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    c.away();
    ASSERT_TRUE(fx->window->isTransitionRunning());
    QTest::qWait(100); // part of the way
    c.back();
    KOVA_WAIT_TRUE(!fx->window->isTransitionRunning(), 3000);
    BaseViewController *shown = fx->window->topViewController();
    ASSERT_EQ(shown, page(c.shown));
    KOVA_WAIT_EQ(shown->pos(), QPoint(0, 0), 2000);
    const int fullHeight = shown->height();
    fx->window->showMessageWithType(1, QStringLiteral("Failed"), {});
    KOVA_WAIT_TRUE(!fx->window->messageView()->isSliding(), 5000);
    EXPECT_LT(shown->height(), fullHeight) << "the page ends above the banner";
    fx->window->hideMessage();
    KOVA_WAIT_TRUE(!fx->window->messageView()->isMessageVisible(), 5000);
    EXPECT_EQ(shown->height(), fullHeight);
    if (shown != connection) {
      fx->host.dismissViewControllerWithAnimation(Transition::None);
    }
    waitForTransitions();
  }
}

// A hide during the opening drop folds from the height the drop had reached, but the height to
// come back to is the whole window's: shown again during that fold or after it, the window is whole.
TEST_F(WindowStartup, AHideDuringTheOpeningDropComesBackWhole) {
  startUp();
  QWidget *w = fx->window->window();
  KOVA_WAIT_TRUE(w->isVisible() && w->height() == 500, 5000);
  fx->window->hideMainWindow();
  KOVA_WAIT_TRUE(!w->isVisible(), 5000);
  for (bool showDuringTheFold : {true, false}) {
    SCOPED_TRACE(showDuringTheFold ? "shown again during the fold" : "shown again after the fold");
    fx->window->showMainWindow();
    // The drop held at 40% of its way, whatever the machine's load.
    QPropertyAnimation *drop = nullptr;
    for (auto *a : w->findChildren<QPropertyAnimation *>()) {
      if (a->propertyName() == "geometry" && a->state() == QAbstractAnimation::Running) {
        drop = a;
      }
    }
    ASSERT_NE(drop, nullptr);
    drop->pause();
    drop->setCurrentTime(drop->duration() * 2 / 5);
    ASSERT_LT(w->height(), 480) << "the drop is under way";
    ASSERT_GT(w->height(), 20);
    fx->window->hideMainWindow();
    if (showDuringTheFold) {
      QTest::qWait(100);
      fx->window->showMainWindow();
    } else {
      KOVA_WAIT_TRUE(!w->isVisible(), 5000);
      fx->window->showMainWindow();
    }
    KOVA_WAIT_EQ(w->height(), 500, 3000);
    QTest::qWait(400); // past the end of any drop
    EXPECT_EQ(w->height(), 500);
    EXPECT_EQ(w->minimumSize(), QSize(320, 500)) << "the size is fixed again";
    fx->window->hideMainWindow();
    KOVA_WAIT_TRUE(!w->isVisible(), 5000);
  }
}

// A long message is read whole: the strip grows to its text and stays inside the window; a
// longer one still keeps the whole text in the tool tip.
TEST_F(WindowStartup, LongBannerTextIsNotCutAtTheWindowsBottom) {
  startUp();
  MessageView *banner = fx->window->messageView();
  struct Case {
    const char *what;
    int lines;
    bool toolTip;
  } cases[] = {{"one sentence", 1, false}, {"three sentences", 3, false}, {"forty sentences", 40, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    QStringList lines;
    for (int i = 0; i < c.lines; ++i)
      lines << QStringLiteral("Extended user authentication failed on the gateway, line %1.").arg(i + 1);
    fx->window->showMessageWithType(1, QStringLiteral("XAuth failed"),
                                    {{QStringLiteral("NSLocalizedDescription"), lines.join(QLatin1Char(' '))}});
    KOVA_WAIT_TRUE(!banner->isSliding(), 5000);
    QCoreApplication::processEvents();
    QWidget *parent = banner->parentView();
    ASSERT_NE(parent, nullptr);
    EXPECT_LE(banner->geometry().bottom(), parent->height() + 2);
    EXPECT_GE(banner->geometry().top(), 0);
    if (!c.toolTip) {
      EXPECT_GE(banner->messageTF()->height(), banner->messageTF()->heightForWidth(banner->messageTF()->width()));
    }
    if (c.lines > 1) {
      EXPECT_GT(banner->height(), 112) << "the strip grew to its text";
    }
    EXPECT_EQ(banner->messageTF()->toolTip().isEmpty(), !c.toolTip);
    fx->window->hideMessage();
    KOVA_WAIT_TRUE(!banner->isMessageVisible(), 5000);
  }
}

// A bar item that is off reads on the bar in both appearances (the gear while starting).
TEST(WindowTheme, DisabledBarItemReadsOnTheBar) {
  for (Appearance appearance : {Appearance::Light, Appearance::Dark}) {
    SCOPED_TRACE(appearance == Appearance::Dark ? "dark" : "light");
    WindowFixture fx(appearance);
    fx.factory->registerPage(QStringLiteral("VPNConnectionViewController"),
                             [](const PageContext &c) -> BaseViewController * { return new HookRecordingPage(c, nullptr); });
    fx.host.initializationState = 2; // starting: the bar's items are off
    fx.host.pushViewController(QStringLiteral("VPNConnectionViewController"), {}, Transition::None);
    fx.window->showMainWindow();
    FlatButton *gear = fx.window->navRightItem();
    ASSERT_TRUE(gear->isVisible());
    ASSERT_FALSE(gear->isEnabled());
    EXPECT_GT(qAbs(gear->titleColor().lightness() - fx.look.grayBackgroundColor().lightness()), 60)
        << gear->titleColor().name().toStdString() << " on " << fx.look.grayBackgroundColor().name().toStdString();
    // Off by its grey glyph alone: no box round it (its edges show the bar).
    const QImage drawn = gear->grab().toImage();
    int boxed = 0;
    for (int x = 0; x < drawn.width(); ++x)
      for (int y : {1, drawn.height() / 2 > 0 ? drawn.height() - 2 : 1})
        if (drawn.pixelColor(x, y).rgb() == colors::systemGrayColor().rgb()) ++boxed;
    EXPECT_EQ(boxed, 0) << "the disabled gear is drawn in a box";
  }
}

// The bar's blue words read as text on the bar: the application's blue in the light
// appearance, a lighter tone of it in the dark one, at 4.5:1 or more.
TEST(WindowTheme, BarItemsReadAsTextInBothAppearances) {
  for (Appearance appearance : {Appearance::Light, Appearance::Dark}) {
    SCOPED_TRACE(appearance == Appearance::Dark ? "dark" : "light");
    WindowFixture fx(appearance);
    fx.factory->registerPage(QStringLiteral("VPNConnectionViewController"),
                             [](const PageContext &c) -> BaseViewController * { return new HookRecordingPage(c, nullptr); });
    fx.host.initializationState = 3;
    fx.host.pushViewController(QStringLiteral("VPNConnectionViewController"), {}, Transition::None);
    fx.window->showMainWindow();
    FlatButton *item = fx.window->navRightItem();
    ASSERT_TRUE(item->isVisible());
    ASSERT_TRUE(item->isEnabled());
    const QColor ink = item->titleColor();
    const QColor bar = fx.look.grayBackgroundColor();
    EXPECT_GE(colors::contrastRatio(ink, bar), 4.5) << ink.name().toStdString() << " on " << bar.name().toStdString();
    EXPECT_NEAR(ink.hslHueF(), colors::applicationThemeColor().hslHueF(), 0.02) << "the same blue";
    if (appearance == Appearance::Light) {
      EXPECT_EQ(ink, colors::applicationThemeColor());
    }
  }
}

TEST(WindowPosition, HangsUnderTheTrayIcon) {
  const QRect screen(0, 0, 1440, 900);
  const QRect visible(0, 24, 1440, 876);
  const QSize window(320, 500);
  // Far right: flush with the visible width; at x = 800: 30 points to its left.
  EXPECT_EQ(mainWindowOrigin(QRect(1400, 0, 30, 24), screen, visible, window), QPoint(1120, 26));
  EXPECT_EQ(mainWindowOrigin(QRect(800, 0, 30, 24), screen, visible, window), QPoint(770, 26));
  // No tray icon, or one near the left edge: the window stays inside the visible area
  // (30 points left of the icon and 2 below the screen's top would be off it).
  EXPECT_EQ(mainWindowOrigin(QRect(), screen, visible, window), QPoint(0, 24));
  EXPECT_EQ(mainWindowOrigin(QRect(10, 0, 30, 24), screen, visible, window), QPoint(0, 26));
  // A panel on the left: the visible area starts at x = 64.
  EXPECT_EQ(mainWindowOrigin(QRect(70, 0, 30, 24), screen, QRect(64, 24, 1376, 876), window), QPoint(64, 26));
  // A second screen to the right of the first: flush with its own right edge.
  EXPECT_EQ(mainWindowOrigin(QRect(2850, 0, 30, 24), QRect(1440, 0, 1440, 900), QRect(1440, 24, 1440, 876), window),
            QPoint(2560, 26));
  // A tray at the bottom of the screen: the window stands above it.
  EXPECT_EQ(mainWindowOrigin(QRect(800, 870, 30, 30), screen, visible, window), QPoint(770, 870 - 500 - 2));
}

} // namespace

namespace {

class FakeTray : public TrayHooks {
public:
  QRect statusButtonRect() const override { return rect; }
  bool checkstatusbarwindow() const override { return waiting; }
  void updateMenuBar(const kova::app::ApplicationStateInfo *) override { ++menuUpdates; }
  QRect rect;
  bool waiting = true;
  int menuUpdates = 0;
};

TEST(WindowTray, StaysHiddenUntilTheTrayIconIsPlacedAndRefreshesTheMenu) {
  WindowFixture fx;
  FakeTray tray;
  MainWindowController window(fx.look, fx.host, *fx.factory, &fx.announcer, fx.scheduler, &tray);
  window.pushViewController(QStringLiteral("SplashViewController"), {}, QString());
  window.showMainWindow();
  EXPECT_FALSE(window.window()->isVisible()) << "waits for the tray icon";
  window.updateUI();
  EXPECT_EQ(tray.menuUpdates, 1);
  tray.waiting = false;
  tray.rect = QRect(300, 0, 24, 24);
  window.positionMainWindow(window.window());
  EXPECT_EQ(window.window()->pos(), QPoint(270, 26));
  window.showMainWindow();
  EXPECT_TRUE(window.window()->isVisible());
  // A tray icon at the screen's left edge: the shown window lies inside the usable screen.
  tray.rect = QRect(0, 0, 24, 24);
  window.positionMainWindow(window.window());
  const QRect usable = window.window()->screen()->availableGeometry();
  EXPECT_TRUE(usable.contains(window.window()->frameGeometry()))
      << window.window()->frameGeometry().x() << "," << window.window()->frameGeometry().y() << " in " << usable.width()
      << "x" << usable.height();
  window.hideMainWindow();
  EXPECT_EQ(fx.announcer.said.last(), QStringLiteral("Kova window minimized"));
  KOVA_WAIT_TRUE(!window.window()->isVisible(), 5000);
}

// At the launch the window appears once it is placed under the tray icon, and only then: not
// while the tray is still waited for, not at a later placement once the user has hidden it, and
// not without a launch flag.
TEST(WindowTray, TheLaunchsFirstPlacementShowsTheWindowOnce) {
  WindowFixture fx;
  FakeTray tray;
  bool firstLaunch = true;
  fx.factory->registerPage(QStringLiteral("Home"), [](const PageContext &c) -> BaseViewController * {
    return new HookRecordingPage(c, nullptr);
  });
  MainWindowController window(fx.look, fx.host, *fx.factory, &fx.announcer, fx.scheduler, &tray);
  window.setFirstAppLaunchFlag(&firstLaunch);
  window.pushViewController(QStringLiteral("Home"), {}, QString());
  auto *home = static_cast<HookRecordingPage *>(window.topViewController());
  window.showMainWindow();
  tray.rect = QRect(300, 0, 24, 24);
  window.positionMainWindow(window.window()); // the tray is still waited for
  EXPECT_FALSE(window.window()->isVisible());
  EXPECT_TRUE(firstLaunch);

  tray.waiting = false;
  const int updates = home->updates;
  window.positionMainWindow(window.window());
  EXPECT_TRUE(window.window()->isVisible()) << "the launch's first placement shows the window";
  EXPECT_EQ(window.window()->pos(), QPoint(270, 26));
  EXPECT_FALSE(firstLaunch);
  EXPECT_EQ(home->updates, updates + 1) << "the page is refreshed as it appears";

  window.hideMainWindow();
  KOVA_WAIT_TRUE(!window.window()->isVisible(), 5000);
  tray.rect = QRect(500, 0, 24, 24);
  window.positionMainWindow(window.window());
  EXPECT_EQ(window.window()->pos(), QPoint(470, 26));
  EXPECT_FALSE(window.window()->isVisible()) << "a later placement leaves a hidden window hidden";

  // No launch flag: a placement only moves the window.
  FakeTray other;
  other.waiting = false;
  MainWindowController plain(fx.look, fx.host, *fx.factory, &fx.announcer, fx.scheduler, &other);
  plain.positionMainWindow(plain.window());
  EXPECT_FALSE(plain.window()->isVisible());
}

} // namespace

namespace {

TEST(WindowTheme, FollowsTheDesktopSchemeWhenItChanges) {
  qputenv("KOVA_APPEARANCE", "light");
  WindowFixture fx;
  fx.look.followDesktopAppearance();
  fx.window->themeChangedOnMainThread();
  const QColor light = viewDecoration(fx.window->window()).background;
  qputenv("KOVA_APPEARANCE", "dark");
  fx.window->themeChangedOnMainThread();
  qunsetenv("KOVA_APPEARANCE");
  EXPECT_EQ(fx.look.appearance(), Appearance::Dark);
  const QColor dark = viewDecoration(fx.window->window()).background;
  EXPECT_EQ(dark, fx.look.grayBackgroundColor());
  EXPECT_GT(light.lightness(), 200);
  EXPECT_LT(dark.lightness(), 80);
}

} // namespace

namespace {

// A page whose Next is made before the Cancel on its left, as some pages make them.
class TwoButtonPage : public BaseViewController {
public:
  explicit TwoButtonPage(const PageContext &context) : BaseViewController(context) {
    next = new FlatButton(QStringLiteral("Next"), this);
    next->setObjectName(QStringLiteral("next"));
    cancel = new FlatButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    auto *row = new QHBoxLayout(this);
    row->addWidget(cancel);
    row->addWidget(next);
  }
  FlatButton *next;
  FlatButton *cancel;
};

// A page with a named field above its button, as the sign-in pages are.
class FieldPage : public BaseViewController {
public:
  explicit FieldPage(const PageContext &context) : BaseViewController(context) {
    filler = new QWidget(this); // focusable but nameless: never where the focus lands
    filler->setFocusPolicy(Qt::StrongFocus);
    field = new QLineEdit(this);
    field->setObjectName(QStringLiteral("field"));
    field->setAccessibleName(QStringLiteral("User name"));
    button = new FlatButton(QStringLiteral("Connect"), this);
    button->setObjectName(QStringLiteral("button"));
    auto *column = new QVBoxLayout(this);
    column->addWidget(filler);
    column->addWidget(button);
    column->addWidget(field);
  }
  QWidget *filler;
  QLineEdit *field;
  FlatButton *button;
};

// A page with a way back of its own (as Settings' Done or a page's Cancel), or through its bar.
class EscapablePage : public BaseViewController {
public:
  EscapablePage(const PageContext &context, bool barBack) : BaseViewController(context), barBack_(barBack) {
    field = new QLineEdit(this);
    field->setObjectName(QStringLiteral("field"));
    (new QHBoxLayout(this))->addWidget(field);
  }
  NavigationItemRef leftNavigationItemInfo() override {
    if (!barBack_) return nullptr;
    return NavigationItemInfo::itemWithTitle(QStringLiteral("Back"), QPixmap(), this, [this] { defaultSuccessDismissAction(); });
  }
  bool goBack() override {
    if (barBack_) return false;
    defaultSuccessDismissAction();
    return true;
  }
  QLineEdit *field;

private:
  bool barBack_;
};

} // namespace

// Escape goes back one level, with the focus in a field too: a dialog closes, a pushed page
// leaves through its bar's left item, a presented page through its own way back; the window
// stays. Ctrl+Q asks the application to quit from the window as from the tray's menu.
TEST_F(WindowStartup, EscapeGoesBackOneLevelAndTheQuitShortcutWorksInTheWindow) {
  for (bool barBack : {true, false}) {
    fx->factory->registerPage(barBack ? QStringLiteral("BarBackPage") : QStringLiteral("OwnBackPage"),
                              [barBack](const PageContext &c) -> BaseViewController * { return new EscapablePage(c, barBack); });
  }
  startUp();
  fx->host.initializationState = 3;
  ASSERT_TRUE(showActiveWindow());
  QWidget *window = fx->window->window();
  BaseViewController *connection = page("VPNConnectionViewController");

  fx->host.pushViewController(QStringLiteral("BarBackPage"), {}, Transition::None);
  fx->host.presentViewController(QStringLiteral("OwnBackPage"), {}, Transition::None, nullptr);
  fx->host.showDialogWithTitle(QStringLiteral("Quit"),
                               {{QString::fromLatin1(keyInputAttributeDialogButton1String), QStringLiteral("OK")},
                                {QString::fromLatin1(keyInputAttributeDialogType), 1},
                                {QString::fromLatin1(NSLocalizedDescriptionKey), QStringLiteral("Sure?")}},
                               [](int, const QVariant &) {});
  waitForTransitions();
  const struct {
    const char *what;
    std::function<bool()> reached;
  } steps[] = {
      {"the dialog closes", [&] { return !fx->window->sharedDialog()->isShowing(); }},
      {"the presented page leaves by its own way", [&] { return fx->host.calls.last() == QStringLiteral("dismiss fromTop"); }},
      {"the pushed page leaves through its bar", [&] { return fx->window->topViewController() == connection; }},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.what);
    QWidget *focused = QApplication::focusWidget() ? QApplication::focusWidget() : window;
    if (auto *top = dynamic_cast<EscapablePage *>(fx->window->topViewController()); top && !fx->window->sharedDialog()->isShowing()) {
      top->field->setFocus();
      focused = top->field;
    }
    QTest::keyClick(focused, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor(step.reached, 3000));
    waitForTransitions();
    EXPECT_TRUE(window->isVisible());
  }
  // The first page has no way back: the window hides (see the reading-order walk).
  fx->host.calls.clear();
  QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(fx->host.calls, QStringList{QStringLiteral("terminate 0")});
}

// Without a pointer: Tab walks the header, the bar and the page in reading order, Enter and
// Space press the focused button, and Escape hides the window. The window is a frame to
// assistive technologies and its glyph buttons are named by their action.
TEST_F(WindowStartup, KeysWalkTheWindowInReadingOrderAndEscapeHidesIt) {
  fx->factory->registerPage(QStringLiteral("TwoButtonPage"),
                            [](const PageContext &c) -> BaseViewController * { return new TwoButtonPage(c); });
  startUp();
  fx->host.initializationState = 3;
  fx->host.pushViewController(QStringLiteral("TwoButtonPage"), {}, Transition::None);
  ASSERT_TRUE(showActiveWindow());
  QWidget *window = fx->window->window();
  auto *page = static_cast<TwoButtonPage *>(fx->window->topViewController());
  QCoreApplication::processEvents();
  // The page change left the focus on the page's first control; the walk starts at the top.
  EXPECT_EQ(QApplication::focusWidget(), page->cancel);
  fx->window->closeButton()->setFocus(Qt::OtherFocusReason);

  QStringList order{QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString()};
  for (int i = 0; i < 8 && QApplication::focusWidget() != page->next; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    order << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString());
  }
  EXPECT_EQ(order.first(), QStringLiteral("closeButton"));
  EXPECT_LT(order.indexOf(QStringLiteral("closeButton")), order.indexOf(QStringLiteral("navRightItem")))
      << order.join(QStringLiteral(" > ")).toStdString();
  EXPECT_LT(order.indexOf(QStringLiteral("navRightItem")), order.indexOf(QStringLiteral("cancel")))
      << order.join(QStringLiteral(" > ")).toStdString();
  EXPECT_LT(order.indexOf(QStringLiteral("cancel")), order.indexOf(QStringLiteral("next")))
      << "Cancel is on the left: " << order.join(QStringLiteral(" > ")).toStdString();

  int pressed = 0;
  QObject::connect(page->next, &QAbstractButton::clicked, [&pressed] { ++pressed; });
  QTest::keyClick(page->next, Qt::Key_Return);
  KOVA_WAIT_EQ(pressed, 1, 1000);
  QTest::keyClick(page->next, Qt::Key_Space);
  KOVA_WAIT_EQ(pressed, 2, 1000);

  QAccessibleInterface *frame = QAccessible::queryAccessibleInterface(window);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->role(), QAccessible::Window);
  QAccessibleInterface *close = QAccessible::queryAccessibleInterface(fx->window->closeButton());
  EXPECT_EQ(close->text(QAccessible::Name), QStringLiteral("Close"));
  EXPECT_EQ(fx->window->navRightItem()->accessibleDescription(), QStringLiteral("Settings"));
  // The layout is fixed: so is the window's size.
  EXPECT_EQ(window->minimumSize(), QSize(320, 500));
  EXPECT_EQ(window->maximumSize(), QSize(320, 500));

  QTest::keyClick(page->next, Qt::Key_Escape);
  KOVA_WAIT_TRUE(!window->isVisible(), 4000);
  EXPECT_TRUE(fx->announcer.said.contains(QStringLiteral("Kova window minimized")));
}

// After every change of page, dialog and banner the focus is on a named control a person sees:
// the page's first input (before a button above it, never a nameless filler), the bar's first
// item on a page without controls, the dialog's default button; an error banner leaves it in
// the field being corrected, and Tab reaches the banner's close. The banner is an alert, the
// dialog a dialog, the bar's title a heading.
TEST_F(WindowStartup, FocusLandsOnANamedShownControlAfterEveryChange) {
  fx->factory->registerPage(QStringLiteral("FieldPage"),
                            [](const PageContext &c) -> BaseViewController * { return new FieldPage(c); });
  startUp();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !fx->window->isTransitionRunning(); }, 5000));
  fx->host.initializationState = 3;
  ASSERT_TRUE(showActiveWindow());
  QWidget *window = fx->window->window();
  auto fields = [&] { return static_cast<FieldPage *>(page("FieldPage")); };
  const auto named = [](QWidget *w) {
    QAccessibleInterface *face = w ? QAccessible::queryAccessibleInterface(w) : nullptr;
    return face && !face->text(QAccessible::Name).isEmpty();
  };
  const struct {
    const char *what;
    std::function<void()> change;
    std::function<QWidget *()> expected; // null: any named shown control
  } steps[] = {
      {"pushed", [&] { fx->host.pushViewController(QStringLiteral("FieldPage"), {}, Transition::FromRight); },
       [&] { return static_cast<QWidget *>(fields()->field); }},
      {"popped", [&] { fx->host.popViewControllerWithInput({}, Transition::FromLeft); }, nullptr},
      {"presented", [&] { fx->host.presentViewController(QStringLiteral("FieldPage"), {}, Transition::FromBottom, nullptr); },
       [&] { return static_cast<QWidget *>(fields()->field); }},
      {"the same page again", [&] { fx->host.presentViewController(QStringLiteral("FieldPage"), {}, Transition::None, nullptr); },
       [&] { return static_cast<QWidget *>(fields()->field); }},
      {"an error while correcting",
       [&] {
         fields()->button->setFocus(Qt::OtherFocusReason);
         fx->host.showMessageWithType(1, QStringLiteral("Sign-in failed"),
                                      {{QString::fromLatin1(NSLocalizedDescriptionKey), QStringLiteral("Wrong password")}});
       },
       [&] { return static_cast<QWidget *>(fields()->button); }},
      {"a dialog", [&] {
         fx->host.showDialogWithTitle(QStringLiteral("Quit"),
                                      {{QString::fromLatin1(keyInputAttributeDialogButton1String), QStringLiteral("OK")},
                                       {QString::fromLatin1(keyInputAttributeDialogType), 1},
                                       {QString::fromLatin1(NSLocalizedDescriptionKey), QStringLiteral("Sure?")}},
                                      [](int, const QVariant &) {});
       },
       [&] { return static_cast<QWidget *>(fx->window->sharedDialog()->defaultButton()); }},
      {"the dialog closed", [&] { fx->window->sharedDialog()->button1Action(); },
       [&] { return static_cast<QWidget *>(fields()->button); }},
      {"dismissed", [&] { fx->host.dismissViewControllerWithAnimation(Transition::FromTop); }, nullptr},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fx->window->isTransitionRunning(); }, 5000));
    const auto landed = [&] {
      QWidget *f = QApplication::focusWidget();
      return f && named(f) && f->isVisible() && (!step.expected || f == step.expected());
    };
    const bool reached = QTest::qWaitFor(landed, 2000); // the focus follows the page's layout pass
    QWidget *focused = QApplication::focusWidget();
    EXPECT_TRUE(reached) << (focused ? focused->metaObject()->className() : "nothing") << " "
                         << (focused ? focused->objectName().toStdString() : std::string());
  }

  const auto role = [](QWidget *w) { return QAccessible::queryAccessibleInterface(w)->role(); };
  MessageView *banner = fx->window->messageView();
  ASSERT_TRUE(banner->isVisible());
  EXPECT_EQ(role(banner), QAccessible::AlertMessage);
  auto *bannerClose = banner->findChild<QWidget *>(QStringLiteral("closButton"));
  ASSERT_NE(bannerClose, nullptr);
  EXPECT_TRUE(bannerClose->focusPolicy() & Qt::TabFocus);
  EXPECT_TRUE(named(bannerClose));
  EXPECT_TRUE(fx->announcer.said.filter(QStringLiteral("Wrong password")).size() == 1) << fx->announcer.said.join('|').toStdString();
  EXPECT_EQ(role(fx->window->sharedDialog()->dialogView()), QAccessible::Dialog);
  auto *title = window->findChild<QLabel *>(QStringLiteral("navTitleLabel"));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(role(title), QAccessible::Heading);
}
