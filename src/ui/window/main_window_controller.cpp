/*
 * Drives the frameless main window: its bar, the page on show, the banner, the dialog and the
 * window's opening and folding. Navigation requests change vpnContentViewController_, the current
 * page, and link pages through their previous page, so pop and dismiss can go back. Changes of
 * page run through a fixed order of notices, a slide, a state update, the bar and the focus.
 * transitionsRunning_ holds back resizing while pages slide, and deferred steps compare their page
 * with the current one before they act, since another request may have come in between.
 */
#include "ui/window/main_window_controller.h"

#include "app/manager/page_names.h"
#include "app/state/application_state_info.h"
#include "support/config/app_configuration_info.h"
#include "support/log/logger.h"
#include "ui/controls/flat_button.h"
#include "ui/look/accessibility.h"
#include "ui/look/decoration.h"
#include "ui/look/desktop_identity.h"
#include "ui/look/look.h"
#include "ui/look/programming_error.h"
#include "ui/look/scheduler.h"
#include "ui/pages/dialog_view_controller.h"
#include "ui/pages/page_factory.h"
#include "ui/window/message_view.h"

#include <QAccessible>
#include <algorithm>

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPropertyAnimation>
#include <QShortcut>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

namespace kova::ui {

namespace {
constexpr int kWindowWidth = 320;
constexpr int kWindowHeight = 500;
constexpr int kHeaderHeight = 34;
constexpr int kBarHeight = 48;
constexpr int kTransitionMs = 500;

QString rectText(const QRect &r) {
  return QStringLiteral("{{%1, %2}, {%3, %4}}").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}
} // namespace

// Works out the window's top left corner from the tray button. With a 24 by 24 button at (1800,
// 0), a 1920 by 1080 screen whose usable area starts at y 24, and a 320 by 500 window, x would end
// at 2090, so it becomes 1920 - 320 = 1600, and y is 24 + 2 = 26.
QPoint mainWindowOrigin(const QRect &trayButton, const QRect &screen, const QRect &visible, const QSize &window) {
  // QRect::right() is the last pixel inside, hence the + 1 for the real edge. The window normally
  // starts 30 pixels left of the button and is aligned to the right edge when it would pass it.
  int x = trayButton.x() + window.width() - 30 > visible.right() + 1 ? visible.right() + 1 - window.width()
                                                                      : trayButton.x() - 30;
  int y = 0;
  // A tray in the lower half of the screen (a bottom panel) gets the window above it.
  if (!trayButton.isEmpty() && trayButton.center().y() > screen.center().y()) {
    // For a button at y 1056 and a window 500 high this gives 554, which leaves a gap of 2 pixels
    // above the button.
    y = trayButton.y() - window.height() - 2;
  } else {
    y = (trayButton.isEmpty() ? screen.y() + trayButton.height() : trayButton.bottom() + 1) + 2;
  }
  // A tray near the screen's left edge (or none at all) would put the window partly off the
  // screen: keep it inside the usable area, the left and top edges first when it is too big.
  x = qMax(visible.left(), qMin(x, visible.right() + 1 - window.width()));
  // The outer qMax wins when the window is higher than the usable area, so its top edge with the
  // header stays visible.
  y = qMax(visible.top(), qMin(y, visible.bottom() + 1 - window.height()));
  return QPoint(x, y);
}

MainWindow::MainWindow(QWidget *parent) : QWidget(parent) {
  installAccessibleRoles();
  // A frame to assistive technologies, as the desktop's own windows are.
  setAccessibleRole(this, QAccessible::Window);
  setObjectName(QStringLiteral("MainWindow"));
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  setWindowTitle(AppConfigurationInfo::GetProductName());
  setAccessibleName(AppConfigurationInfo::GetProductName());
  // A shortcut of the window's, so that no list or field inside it keeps the key.
  auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  escape->setContext(Qt::WindowShortcut);
  connect(escape, &QShortcut::activated, this, [this] {
    if (onEscape) onEscape();
  });
  QVLOG(kLogInfo, kLogModuleProduct, "Initializing main window");
}

void MainWindow::changeEvent(QEvent *event) {
  QWidget::changeEvent(event);
  switch (event->type()) {
  case QEvent::ActivationChange:
    // Kept from activation alone: the window counts as obscured when it is not the active one,
    // whether or not something covers it.
    isObscured_ = !isActiveWindow();
    QVLOG(kLogDebug, kLogModuleProduct, isObscured_ ? "Window will resign key window" : "Window will become key window");
    break;
  case QEvent::ApplicationPaletteChange:
  case QEvent::ThemeChange:
    if (onThemeChange) {
      onThemeChange();
    }
    break;
  default:
    break;
  }
}

// The collaborators are borrowed and must outlive this object. The tray and the announcer may be
// null, and the uses here test for that.
MainWindowController::MainWindowController(Look &look, PageHost &host, PageFactory &factory, Announcer *announcer,
                                           Scheduler &scheduler, TrayHooks *tray)
    : look_(look), host_(host), factory_(factory), announcer_(announcer), scheduler_(scheduler), tray_(tray) {
  applyDesktopIdentity(look_.resourceDir());
  buildWindow();
}

MainWindowController::~MainWindowController() {
  // Pages belong to the factory: take them out of the window before it goes.
  if (scrollView_) {
    for (auto *page : scrollView_->findChildren<BaseViewController *>(Qt::FindDirectChildrenOnly)) {
      page->hide();
      page->setParent(nullptr);
    }
  }
  // A dialog on show is a child of the window's content, so it would be deleted with the window
  // although the factory owns it; it is taken out just as the pages are.
  if (DialogViewController *dialog = sharedDialog(); dialog && dialog->isShowing()) {
    dialog->hide();
    dialog->setParent(nullptr);
  }
  // The banner is also a child of the window's content. Deleting a child first removes it from its
  // parent, so the window does not delete it again.
  delete messageView_;
  delete window_;
}

// Looked up in the factory on each call. The cast gives null when the factory has no such page or
// it is of another type, and callers have to test for that.
DialogViewController *MainWindowController::sharedDialog() const {
  return qobject_cast<DialogViewController *>(
      factory_.viewcontrollerOfType(QLatin1String(app::pages::kDialogViewController)));
}

// Builds the widget tree once, then the banner, and styles it last, since restyle touches the
// widgets made before it. The window has no parent, so the destructor deletes it; the widgets
// below belong to it.
void MainWindowController::buildWindow() {
  window_ = new MainWindow;
  window_->setWindowIcon(applicationIcon(look_.resourceDir()));
  // The layout is fixed: the window tells the window manager so, and tiling or maximising
  // leaves it whole.
  window_->setFixedSize(kWindowWidth, kWindowHeight);
  // Escape goes back one level: a dialog closes, a page with a way back (its bar's left item,
  // or its own) takes it, and only where there is none does the window hide.
  window_->onEscape = [this] {
    if (DialogViewController *dialog = sharedDialog(); dialog && dialog->isShowing()) {
      dialog->cancelOperation();
    } else if (navLeftItem_->isVisibleTo(window_) && navLeftItem_->isEnabled()) {
      navLeftItem_->click();
    } else if (!vpnContentViewController_ || !vpnContentViewController_->goBack()) {
      minimizeWindow();
    }
  };
  // The quit shortcut of the tray's menu, in the window too.
  auto *quit = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Q")), window_);
  quit->setContext(Qt::WindowShortcut);
  connect(quit, &QShortcut::activated, this, [this] { terminateApplication(); });
  // Queued, so the restyling runs from the event loop after the window has finished handling the
  // change event, not in the middle of it.
  window_->onThemeChange = [this] { QMetaObject::invokeMethod(this, [this] { themeChangedOnMainThread(); }, Qt::QueuedConnection); };
  rootContentView_ = new QWidget(window_);
  rootContentView_->setObjectName(QStringLiteral("rootContentView"));
  // Holds the focus between pages, but Tab passes it by: only controls are reached by keys.
  rootContentView_->setFocusPolicy(Qt::ClickFocus);
  // The content keeps its full size while the window drops down or folds up: the window's
  // frame reveals or hides it from the top edge, as a frame animation does.
  rootContentView_->setGeometry(0, 0, kWindowWidth, kWindowHeight);

  headerView_ = new QWidget(rootContentView_);
  headerView_->setObjectName(QStringLiteral("headerView"));
  headerView_->setFixedHeight(kHeaderHeight);
  windowTitleLabel_ = new QLabel(headerView_);
  windowTitleLabel_->setObjectName(QStringLiteral("windowTitleLabel"));
  closeButton_ = new FlatButton(QStringLiteral("J"), headerView_);
  closeButton_->setObjectName(QStringLiteral("closeButton"));
  closeButton_->setFixedSize(30, 30);
  minimizeButton_ = new FlatButton(QStringLiteral("J"), headerView_);
  minimizeButton_->setObjectName(QStringLiteral("minimizeButton"));
  minimizeButton_->setFixedSize(30, 30);
  auto *header = new QHBoxLayout(headerView_);
  header->setContentsMargins(14, 2, 6, 2);
  header->addWidget(windowTitleLabel_, 1);
  header->addWidget(minimizeButton_);
  header->addWidget(closeButton_);

  navigationBar_ = new QWidget(rootContentView_);
  navigationBar_->setObjectName(QStringLiteral("navigationBar"));
  navigationBar_->setFixedHeight(kBarHeight);
  navLeftItem_ = new FlatButton(QString(), navigationBar_);
  navLeftItem_->setObjectName(QStringLiteral("navLeftItem"));
  navRightItem_ = new FlatButton(QString(), navigationBar_);
  navRightItem_->setObjectName(QStringLiteral("navRightItem"));
  multiProfileMenuButton_ = new FlatButton(QString(), navigationBar_);
  multiProfileMenuButton_->setObjectName(QStringLiteral("multiProfileMenuButton"));
  navTitleLabel_ = new QLabel(navigationBar_);
  navTitleLabel_->setObjectName(QStringLiteral("navTitleLabel"));
  navTitleLabel_->setAlignment(Qt::AlignCenter);
  setAccessibleRole(navTitleLabel_, QAccessible::Heading);
  for (FlatButton *b : {navLeftItem_, navRightItem_}) {
    b->setFixedSize(44, 44);
  }
  multiProfileMenuButton_->setMinimumHeight(36);
  auto *bar = new QHBoxLayout(navigationBar_);
  bar->setContentsMargins(6, 2, 6, 2);
  bar->setSpacing(4);
  bar->addWidget(navLeftItem_);
  bar->addStretch(1);
  bar->addWidget(navTitleLabel_);
  bar->addWidget(multiProfileMenuButton_);
  bar->addStretch(1);
  bar->addWidget(navRightItem_);
  // Tab follows the bar from left to right.
  QWidget::setTabOrder(navLeftItem_, multiProfileMenuButton_);
  QWidget::setTabOrder(multiProfileMenuButton_, navRightItem_);

  vpnParentContentView_ = new QWidget(rootContentView_);
  vpnParentContentView_->setObjectName(QStringLiteral("vpnParentContentView"));
  scrollView_ = new QWidget(vpnParentContentView_);
  scrollView_->setObjectName(QStringLiteral("scrollView"));
  scrollView_->setFocusPolicy(Qt::ClickFocus);
  // Pages are placed in scrollView_ by hand, without a layout, so its resize events have to be
  // watched for the page to follow.
  scrollView_->installEventFilter(this);
  auto *area = new QVBoxLayout(vpnParentContentView_);
  area->setContentsMargins(0, 0, 0, 0);
  area->addWidget(scrollView_);

  // Without margins or spacing the page area gets what the header and the bar leave: 500 - 34 - 48
  // = 418 pixels of height at a width of 320.
  auto *root = new QVBoxLayout(rootContentView_);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  root->addWidget(headerView_);
  root->addWidget(navigationBar_);
  root->addWidget(vpnParentContentView_, 1);

  // Set-up of the outlets.
  minimizeButton_->hide();
  closeButton_->setToolTip(localized("Hide Window"));
  connect(closeButton_, &QAbstractButton::clicked, this, &MainWindowController::minimizeWindow);
  connect(minimizeButton_, &QAbstractButton::clicked, this, &MainWindowController::minimizeWindow);
  messageView_ = new MessageView(look_, announcer_, scheduler_);
  messageView_->setParent(rootContentView_);
  messageView_->hideMessage();
  // While the banner shows, the page ends above it: its buttons stay in reach.
  connect(messageView_, &MessageView::shownChanged, this, [this] {
    if (transitionsRunning_ == 0 && vpnContentViewController_)
      vpnContentViewController_->setGeometry(pageRect());
  });
  navTitleLabel_->hide();
  restyle();
  nameGlyph(closeButton_, QStringLiteral("J"));
  nameGlyph(minimizeButton_, QStringLiteral("J"));
  if (tray_ && tray_->checkstatusbarwindow()) {
    // Placed when the tray icon is (the tray controller calls positionMainWindow).
  } else {
    positionMainWindow(window_);
  }
}

// Fits the current page to a resized page area. During a slide this is skipped, because setting
// the geometry would throw the moving page to its end position; the slide's own end does the
// fitting then. The event is passed on, not consumed.
bool MainWindowController::eventFilter(QObject *watched, QEvent *event) {
  if (watched == scrollView_ && event->type() == QEvent::Resize && transitionsRunning_ == 0 &&
      vpnContentViewController_) {
    vpnContentViewController_->setGeometry(pageRect());
  }
  return QObject::eventFilter(watched, event);
}

// Gives the widgets the look's current colours and fonts. It runs at build time and again after
// each theme change, so it sets full values and relies on nothing that was set before.
void MainWindowController::restyle() {
  decorateView(window_, look_.grayBackgroundColor(), 0, QColor(), 0);
  decorateView(vpnParentContentView_, Qt::transparent, 0, QColor(), 0);
  decorateView(scrollView_, Qt::transparent, 0, QColor(), 0);
  decorateView(rootContentView_, Qt::transparent, 0, QColor(), 0);
  decorateView(navigationBar_, look_.grayBackgroundColor(), 0, QColor(), 0);
  QColor line = look_.kovaTitleColor();
  line.setAlpha(40);
  decorateView(headerView_, look_.grayBackgroundColor(), 0, line, 0);
  for (FlatButton *b : {navLeftItem_, navRightItem_, multiProfileMenuButton_}) {
    decorateControl(b, Qt::transparent, look_.barItemColor(), fontIconWithStyle(8), 0, QColor(), 0);
    // Off (the gear while the application starts): a grey of the appearance, not black on the bar.
    b->setDisabledTitleColor(look_.elephantGrayColor());
  }
  for (FlatButton *b : {closeButton_, minimizeButton_}) {
    decorateControl(b, Qt::transparent, look_.kovaTitleColor(), fontIconWithStyle(0), 0, QColor(), 0);
  }
  multiProfileMenuButton_->show();
  decorateControl(windowTitleLabel_, Qt::transparent, look_.kovaTitleColor(), fontWithControlTextStyle(5), 0, QColor(),
                  0);
  windowTitleLabel_->setText(AppConfigurationInfo::GetProductName());
  decorateControl(navTitleLabel_, Qt::transparent, look_.kovaTitleColor(), fontWithControlTextStyle(7), 0, QColor(), 0);
  // Widgets that paint from the palette instead of a decoration take these colours over from the
  // window.
  QPalette palette = window_->palette();
  palette.setColor(QPalette::Window, look_.grayBackgroundColor());
  palette.setColor(QPalette::WindowText, look_.kovaTitleColor());
  palette.setColor(QPalette::Base, look_.grayBackgroundColor());
  palette.setColor(QPalette::Text, look_.kovaTitleColor());
  window_->setPalette(palette);
}

// The look has to switch first, as the steps after it read their colours from it. Pages set their
// own colours in viewWillLayout, which is why the current page is asked to run it again.
void MainWindowController::themeChangedOnMainThread() {
  look_.followDesktopAppearance();
  restyle();
  messageView_->restyle();
  if (vpnContentViewController_) {
    vpnContentViewController_->viewWillLayout();
    vpnContentViewController_->update();
  }
  // Comes after restyle, which gives the bar's buttons a common font and shows the middle one;
  // this puts back the font and visibility that the current page's items ask for.
  updateNavigationBar();
}

// Guards the navigation methods, since Qt widgets may be touched on the main thread alone. A call
// from another thread is reported with the caller's function and line, and the caller then returns
// without changing anything.
bool MainWindowController::onMainThread(const char *function, int line) const {
  if (QThread::currentThread() == thread()) {
    return true;
  }
  reportProgrammingError(QStringLiteral("Funtion - %1 line - %2 Error - GUI update message called on background thread")
                             .arg(QString::fromLatin1(function))
                             .arg(line));
  return false;
}

// The area a page may fill, in scrollView_ coordinates: the whole of it, or the part above a
// banner that takes room.
QRect MainWindowController::pageRect() const {
  QRect r = scrollView_->rect();
  QWidget *bannerParent = messageView_ ? messageView_->parentView() : nullptr;
  if (messageView_ && messageView_->takesRoom() && bannerParent) {
    // The banner and the page area have different parents, so the position is converted through
    // global coordinates. With an area 418 high and a banner top at 358, the bottom becomes 357
    // and the page 358 high. A top at or above 0 is ignored, as it would leave the page no height.
    const int bannerTop = scrollView_->mapFromGlobal(bannerParent->mapToGlobal(messageView_->shownPosition())).y();
    if (bannerTop > 0 && bannerTop <= r.bottom())
      r.setBottom(bannerTop - 1);
  }
  return r;
}

// Puts a page on top of the page area at its full size. Setting a new parent hides a widget, so
// show comes after it, and the parent is left alone when it is already right.
void MainWindowController::installPageView(BaseViewController *page) {
  if (page->parentWidget() != scrollView_) {
    page->setParent(scrollView_);
  }
  page->setGeometry(pageRect());
  page->show();
  page->raise();
  // Tab goes from the bar into the page in the order its controls are seen; once more after the
  // page has laid itself out.
  orderTabsVisually(page, navRightItem_);
  // By the time the timer fires the page may have been deleted or replaced; the guarded pointer
  // and the comparison cover both cases.
  QPointer<BaseViewController> shown(page);
  QTimer::singleShot(0, this, [this, shown] {
    if (shown && shown == vpnContentViewController_) {
      orderTabsVisually(shown, navRightItem_);
    }
  });
}

// Shows one page in place of another, with a slide unless there is nothing to slide from. With
// moveIn the new page moves over the old one, which stays still; without it both move together.
// The caller has to make the new page current first, because the end of the slide hides the old
// page by comparing it with the current one.
void MainWindowController::exchangeViews(BaseViewController *from, BaseViewController *to, Transition transition,
                                         bool moveIn) {
  const QRect area = scrollView_->rect();
  installPageView(to);
  // Without a slide the new page is already in place, so the old one is hidden at once.
  if (!from || from == to || transition == Transition::None) {
    if (from && from != to) {
      from->hide();
    }
    return;
  }
  // The start lies one full page area away. With an area of 320 by 418, FromRight starts at (320,
  // 0) and FromTop at (0, -418), and a pushed-out page ends at the negated point, here (-320, 0)
  // or (0, 418).
  QPoint enterFrom;
  switch (transition) {
  case Transition::FromRight:
    enterFrom = QPoint(area.width(), 0);
    break;
  case Transition::FromLeft:
    enterFrom = QPoint(-area.width(), 0);
    break;
  case Transition::FromTop:
    enterFrom = QPoint(0, -area.height());
    break;
  case Transition::FromBottom:
    enterFrom = QPoint(0, area.height());
    break;
  // Handled by the return above; listed so that the switch names each value.
  case Transition::None:
    break;
  }
  // installPageView has just placed the page at its final position, so it is moved out before the
  // first frame of the slide is drawn.
  to->move(enterFrom);
  auto *in = new QPropertyAnimation(to, "pos", to);
  in->setDuration(kTransitionMs);
  in->setEasingCurve(QEasingCurve::InOutQuad);
  in->setStartValue(enterFrom);
  in->setEndValue(QPoint(0, 0));
  // Counted before the start, so a resize or a banner during the slide leaves the page's geometry
  // alone.
  countTransition(in);
  QPointer<BaseViewController> leaving(from);
  // Runs when the slide reaches its end, not when it is stopped early. Qt reports the state change
  // before finished, so this slide is already off the count when the test for 0 is made.
  connect(in, &QAbstractAnimation::finished, this, [this, leaving] {
    if (leaving && leaving != vpnContentViewController_) {
      leaving->hide(); // replaced: out of the page area until it is shown again
    }
    if (vpnContentViewController_) {
      vpnContentViewController_->move(0, 0);
      // A banner that came during the slide takes its room now.
      if (transitionsRunning_ == 0)
        vpnContentViewController_->setGeometry(pageRect());
    }
  });
  if (!moveIn) {
    // Push: the old page leaves the other way.
    auto *out = new QPropertyAnimation(from, "pos", from);
    out->setDuration(kTransitionMs);
    out->setEasingCurve(QEasingCurve::InOutQuad);
    out->setStartValue(QPoint(0, 0));
    out->setEndValue(-enterFrom);
    out->start(QAbstractAnimation::DeleteWhenStopped);
  }
  in->start(QAbstractAnimation::DeleteWhenStopped);
}

// Shared way in for pushed and presented pages. The new page gets its input before it is shown and
// its state after didAddToWindowController. A pushed-away page hears willRemove before the
// exchange and didRemove after it; a page that is presented over hears neither, since it stays
// below.
void MainWindowController::pushViewControllerInternal(BaseViewController *page, const QVariantMap &input,
                                                      Transition transition, ResultCallback dismissCallback,
                                                      bool moveIn) {
  if (!onMainThread(__func__, __LINE__)) {
    return;
  }
  if (!page) {
    reportProgrammingError(QStringLiteral(
        "Can't change window content view. New view controller is either nil or not derived from BaseViewController"));
    return;
  }
  // A dismiss callback is what marks a page as presented; pushViewController passes none, and
  // presentViewController supplies an empty one when its caller has none.
  const bool presenting = static_cast<bool>(dismissCallback);
  // Pushing the current page again only refreshes it. Linking it as usual would make it its own
  // previous page, and going back would lead nowhere; its link, presented mark and callback stay
  // as they were.
  if (page == vpnContentViewController_) {
    QVLOG(kLogError, kLogModuleProduct, "Ignoring new view controller [%s] being pushed. Current view controller is same",
          page->pageClassName().toUtf8().constData());
    page->setInputAttributes(input);
    page->updateView(host_.appState());
    updateNavigationBar();
    focusShownPage(); // a prompt that comes back is typed into again
    return;
  }
  // Guarded, because the page's notices and updates run before the last use below.
  QPointer<BaseViewController> old(vpnContentViewController_);
  if (old && !presenting) {
    old->willRemoveFromWindowController();
  }
  page->setInputAttributes(input);
  page->setIsPresented(presenting);
  // Made current before the exchange and the notices, so code that runs during them already finds
  // the new page.
  vpnContentViewController_ = page;
  page->setPreviousViewController(old);
  if (presenting) {
    if (old) {
      old->setPresentedViewController(page);
    }
    page->setDismissCallback(std::move(dismissCallback));
  }
  exchangeViews(old, page, transition, moveIn);
  page->didAddToWindowController();
  page->updateView(host_.appState());
  if (old && !presenting) {
    old->didRemoveFromWindowController();
  }
  updateNavigationBar();
  focusShownPage();
}

void MainWindowController::pushViewController(BaseViewController *page, const QVariantMap &input,
                                              Transition transition) {
  pushViewControllerInternal(page, input, transition, nullptr, false);
}

// Shows a page over the current one, which keeps its place below. While deviceLocked_ is set a PIN
// page is not presented, and its callback is not called.
void MainWindowController::presentViewController(BaseViewController *page, const QVariantMap &input,
                                                 Transition transition, ResultCallback dismissCallback) {
  if (page && page->pageClassName() == QLatin1String(app::pages::kPINVerificationViewController) && deviceLocked_) {
    QVLOG(kLogInfo, kLogModuleProduct, "not presenting PINVerificationViewController");
    return;
  }
  if (!dismissCallback) {
    dismissCallback = [](const QVariant &) {}; // a presented page always counts as presented
  }
  pushViewControllerInternal(page, input, transition, std::move(dismissCallback), true);
}

// Goes back to the previous page with new input. Unlike a dismissal, a pop with nothing to go back
// to is reported as a programming error and leaves the page as it is.
void MainWindowController::popViewControllerWithInput(const QVariantMap &input, Transition transition) {
  if (!onMainThread(__func__, __LINE__)) {
    return;
  }
  BaseViewController *shown = vpnContentViewController_;
  BaseViewController *previous = shown ? shown->previousViewController() : nullptr;
  if (!shown || !previous) {
    const QString name = shown ? shown->pageClassName() : QString();
    reportProgrammingError(
        QStringLiteral("Can't pop view controller %1. View controller doesn't have previous view controller").arg(name));
    QVLOG(kLogError, kLogModuleProduct, "Can't pop view controller %s. View controller doesn't have previous view controller",
          name.toUtf8().constData());
    return;
  }
  shown->willRemoveFromWindowController();
  previous->setInputAttributes(input);
  vpnContentViewController_ = previous;
  exchangeViews(shown, previous, transition, false);
  previous->didAddToWindowController();
  previous->updateView(host_.appState());
  // The popped page hears this while it may still be sliding out; exchangeViews hides it when the
  // slide ends.
  shown->didRemoveFromWindowController();
  updateNavigationBar();
  focusShownPage();
}

// Takes the presented page away and uncovers the one below. The dismiss callback is not called
// here: the page calls it itself, before or after this. When the current page is not a presented
// one the call does nothing, so repeating it over a pushed page does no harm.
void MainWindowController::dismissViewControllerWithAnimation(Transition transition) {
  if (!onMainThread(__func__, __LINE__)) {
    return;
  }
  BaseViewController *shown = vpnContentViewController_;
  if (!shown || !shown->isPresented()) {
    return;
  }
  BaseViewController *below = shown->previousViewController();
  shown->willRemoveFromWindowController();
  vpnContentViewController_ = below;
  // The page below is installed first, which raises it, so the leaving page has to be raised again
  // afterwards to slide away on top.
  if (below) {
    below->setPresentedViewController(nullptr);
    installPageView(below);
    below->move(0, 0);
    shown->raise(); // the presented page slides away over the page below
  }
  QPointer<BaseViewController> leaving(shown);
  // The leaving page may be current again by the time the slide ends, and then it must not be
  // hidden. Installing the current page once more fits it to the room a banner has taken or given
  // back meanwhile.
  auto done = [this, leaving] {
    if (leaving && leaving != vpnContentViewController_) {
      leaving->hide();
    }
    if (vpnContentViewController_) {
      installPageView(vpnContentViewController_);
    }
  };
  // Without a transition the clean-up runs at once; otherwise it is handed to the slide, which is
  // counted so that resizes wait for it.
  if (transition == Transition::None) {
    done();
  } else if (QAbstractAnimation *slide = performSlideAnimation(shown, transition, done)) {
    countTransition(slide);
  }
  // The page below gets a state update but no didAddToWindowController, matching the presentation,
  // which did not tell it that it was removed.
  if (below) {
    below->updateView(host_.appState());
  }
  shown->didRemoveFromWindowController();
  updateNavigationBar();
  focusShownPage();
}

// Adds a slide to transitionsRunning_. While that is above 0, resizes and banner changes do not
// touch the page's geometry.
void MainWindowController::countTransition(QAbstractAnimation *slide) {
  // Counted until it stops for any reason: a page shown again while it slides away starts a
  // movement of its own, which stops the slide short of its end.
  ++transitionsRunning_;
  connect(slide, &QAbstractAnimation::stateChanged, this,
          [this](QAbstractAnimation::State now, QAbstractAnimation::State before) {
            if (now == QAbstractAnimation::Stopped && before != QAbstractAnimation::Stopped) {
              --transitionsRunning_;
            }
          });
}

// Moves the focus to where the current page wants it, or else to the first named control in the
// window. An open dialog keeps the focus.
void MainWindowController::focusShownPage() {
  const auto focus = [this] {
    if (DialogViewController *dialog = sharedDialog(); dialog && dialog->isShowing()) {
      return; // the dialog keeps it until it closes
    }
    BaseViewController *page = vpnContentViewController_;
    QWidget *target = page ? page->initialFocusWidget() : nullptr;
    if (!target) {
      target = firstNamedControl(rootContentView_); // the bar's items, else the header's close
    }
    if (target) {
      target->setFocus(Qt::OtherFocusReason);
    }
  };
  focus();
  // Once more after the page has laid itself out and shown what its state asks for.
  QPointer<BaseViewController> shown(vpnContentViewController_);
  // The comparison keeps a late timer from taking the focus from a page that has replaced this
  // one.
  QTimer::singleShot(0, this, [this, shown, focus] {
    if (shown && shown == vpnContentViewController_) {
      focus();
    }
  });
}

// Puts a page's item on a button of the bar. Without an item the button is hidden and the rest is
// left as it was, since a hidden button cannot be clicked.
void MainWindowController::applyItem(FlatButton *button, const NavigationItemRef &item) {
  button->setVisible(static_cast<bool>(item));
  if (!item) {
    return;
  }
  // The bar is filled again on each refresh. If the old connections stayed, three refreshes would
  // make one click run the action three times.
  button->disconnect(this);
  QObject::disconnect(button, &QAbstractButton::clicked, nullptr, nullptr);
  // The action and a guarded pointer to its target are copied, so the click does not need the item
  // to live on and does nothing once the target has been deleted.
  std::function<void()> action = item->action;
  QPointer<QObject> target = item->target;
  connect(button, &QAbstractButton::clicked, this, [action, target] {
    if (action && target) {
      action();
    }
  });
  button->setToolTip(item->toolTip);
  // A one-character title is an icon-font glyph when the icon font has it; anything else ("❖")
  // is drawn with the text font, which has it.
  const QFont glyphFont = fontIconWithStyle(6);
  const bool glyph = item->title.size() == 1 && QFontMetrics(glyphFont).inFontUcs4(item->title.at(0).unicode());
  // Three cases: a glyph or an empty title takes the icon font, a single character missing from it
  // takes text style 8, and a longer word takes text style 6.
  button->setFont(glyph || item->title.isEmpty()     ? glyphFont
                  : item->title.size() == 1 ? fontWithControlTextStyle(8)
                                            : fontWithControlTextStyle(6));
  // The side items: a glyph in a square, a word ("Cancel", "Save") as wide as it reads.
  if (button == navLeftItem_ || button == navRightItem_) {
    // A word 34 pixels wide gives 34 + 16 = 50 and a button 50 wide; a glyph gives 0 and falls
    // back to 44. The size is set in both cases, so a button that held a word before shrinks
    // again.
    const int word = item->title.size() > 1 ? QFontMetrics(button->font()).horizontalAdvance(item->title) + 16 : 0;
    button->setFixedSize(std::max(44, word), 44);
  }
  setTitleEx(button, item->title);
  button->setFocusPolicy(Qt::StrongFocus);
}

// Rebuilds the bar from what the current page answers now. Without a page the items are null, so
// the buttons and the title are hidden.
void MainWindowController::updateNavigationBar() {
  BaseViewController *page = vpnContentViewController_;
  const NavigationItemRef left = page ? page->leftNavigationItemInfo() : nullptr;
  const NavigationItemRef right = page ? page->rightNavigationItemInfo() : nullptr;
  applyItem(navLeftItem_, left);
  applyItem(navRightItem_, right);
  // Set to the plain text first, so the description given for a page with a middle item does not
  // stay on for the next page.
  navTitleLabel_->setAccessibleDescription(QStringLiteral("title"));
  const NavigationItemRef middle = page ? page->middleNavigationItemInfo() : nullptr;
  applyItem(multiProfileMenuButton_, middle);
  if (middle) {
    multiProfileMenuButton_->setAccessibleName(localized("Saved gateways"));
    multiProfileMenuButton_->setAccessibleDescription(QStringLiteral("MultiProfiles View"));
    navTitleLabel_->setAccessibleDescription(QStringLiteral("logged in username"));
  }
  const app::ApplicationStateInfo *state = host_.appState();
  // The side items stay off until the state reports 3, whatever the page says about them; a
  // missing state counts as not ready. The middle item is not held back by this.
  const bool ready = state && state->applicationInitializationState() == 3;
  navLeftItem_->setEnabled(ready && left && left->bEnabled);
  navRightItem_->setEnabled(ready && right && right->bEnabled);
  const QString title = page ? page->viewTitle() : QString();
  if (!title.isEmpty()) {
    navTitleLabel_->setText(title);
    navTitleLabel_->show();
  } else {
    navTitleLabel_->clear();
    navTitleLabel_->hide();
  }
  // The name derived from the glyph is set first, and a name given by the page then replaces it.
  if (right) {
    nameGlyph(navRightItem_, right->title);
    if (!right->accessibleName.isEmpty()) {
      navRightItem_->setAccessibleName(right->accessibleName);
    }
  }
  if (left) {
    nameGlyph(navLeftItem_, left->title);
    if (!left->accessibleName.isEmpty()) {
      navLeftItem_->setAccessibleName(left->accessibleName);
    }
  }
}

// The tray is refreshed even while the window is hidden. The page is skipped then, and showWindow
// brings it up to date when it opens the window.
void MainWindowController::updateUI() {
  if (tray_) {
    tray_->updateMenuBar(host_.appState());
  }
  if (shouldUpdateWindow()) {
    updateNavigationBar();
    if (vpnContentViewController_) {
      vpnContentViewController_->updateView(host_.appState());
    }
  }
}

void MainWindowController::showSSLWarningPopup(const kova::Error &error) {
  BaseViewController *page = vpnContentViewController_;
  // The page is asked through Qt's meta-object, so this class needs no knowledge of the page's
  // type, and a page without the method is passed over. The lookup needs the signature in Qt's
  // normalised form, without const, reference or spaces.
  if (page && page->metaObject()->indexOfMethod("showSSLCertificateLogoDownloadError(QVariantMap)") >= 0) {
    QMetaObject::invokeMethod(page, "showSSLCertificateLogoDownloadError", Q_ARG(QVariantMap, error.userInfo));
  }
}

// Refreshes the tray and, when it is the current page, the settings page. Other pages are left
// alone, so what the user is doing there is not disturbed.
void MainWindowController::updateRefreshProfileButtonUI() {
  if (tray_) {
    tray_->updateMenuBar(host_.appState());
  }
  if (vpnContentViewController_ &&
      vpnContentViewController_->pageClassName() == QLatin1String(app::pages::kSettingViewController)) {
    vpnContentViewController_->updateView(host_.appState());
  }
}

void MainWindowController::hideMessage() { messageView_->hideMessage(); }

void MainWindowController::hideErrorMessage() { messageView_->hideErrorMessage(); }

void MainWindowController::showMessageWithType(unsigned type, const QString &title, const QVariantMap &message) {
  // The field being corrected keeps the focus; the banner is announced, and Tab reaches its close.
  QWidget *focused = QApplication::focusWidget();
  // The focus stays only on a visible, named control of this window. Elsewhere it is moved before
  // the banner shows, so that Tab has a useful starting point.
  if (!focused || focused->window() != window_ || !focused->isVisible() || !hasAccessibleName(focused)) {
    focusShownPage();
  }
  messageView_->showMessageWithType(type, title, message);
}

void MainWindowController::showLastMessageAction() { messageView_->showLastMessage(); }

// Uses the one dialog of the factory and lays it over the whole content, header and bar included.
// Without a dialog the request is dropped and the callback is not called.
void MainWindowController::showDialogWithTitle(const QString &title, const QVariantMap &message,
                                               DialogCallback callback) {
  DialogViewController *dialog = sharedDialog();
  if (!dialog) {
    return;
  }
  // A missing type reads as 0.
  const unsigned type = message.value(QString::fromLatin1(keyInputAttributeDialogType)).toUInt();
  dialog->prepareDialogWithTitle(title, type, message, std::move(callback));
  dialog->showDialogForParentView(rootContentView_);
}

void MainWindowController::closeDialog() {
  if (DialogViewController *dialog = sharedDialog()) {
    dialog->closeDialog();
  }
}

// Places the window by the tray button on the primary screen. Without a tray the button is an
// empty rectangle, and mainWindowOrigin then keeps the window at the top left of the usable area.
void MainWindowController::positionMainWindow(QWidget *window) {
  const QRect tray = tray_ ? tray_->statusButtonRect() : QRect();
  QScreen *screen = QGuiApplication::primaryScreen();
  const QRect screenRect = screen ? screen->geometry() : QRect(0, 0, 1280, 800);
  const QRect visible = screen ? screen->availableGeometry() : screenRect;
  const QPoint origin = mainWindowOrigin(tray, screenRect, visible, window->size());
  window->move(origin);
  // Shows the window once, at the first placement of a first launch; the mark is cleared inside,
  // so later placements only move it. It waits as long as the tray says that its own window is not
  // settled.
  if ((!tray_ || !tray_->checkstatusbarwindow()) && isFirstAppLaunch_ && *isFirstAppLaunch_) {
    // The launch's window appears once it hangs where it belongs, its page up to date.
    window->show();
    window->raise();
    *isFirstAppLaunch_ = false;
    if (window == window_ && vpnContentViewController_) {
      vpnContentViewController_->updateView(host_.appState());
    }
  }
  QVLOG(kLogInfo, kLogModuleProduct, "Tray button rect - %s", rectText(tray).toUtf8().constData());
  QVLOG(kLogInfo, kLogModuleProduct, "Screen rect - %s", rectText(visible).toUtf8().constData());
  QVLOG(kLogInfo, kLogModuleProduct, "Final window position - {%d, %d}", origin.x(), origin.y());
}

void MainWindowController::showMainWindow() {
  closeButton_->setFocus(Qt::OtherFocusReason);
  showWindow();
}

void MainWindowController::hideMainWindow() { hideWindow(); }

void MainWindowController::orderWindowFront() {
  window_->raise();
  window_->activateWindow();
}

// Brings the window up from whichever state it is in: folding, visible, waiting for the tray, or
// hidden. A hidden window drops down from its top edge over 250 ms.
void MainWindowController::showWindow() {
  if (announcer_) {
    announcer_->postAccessibilityNotification(QStringLiteral("Application opened"));
  }
  if (fold_ && fold_->state() == QAbstractAnimation::Running) {
    // Shown again while it folds: the fold stops and the window is whole again.
    fold_->stop();
    fold_->deleteLater();
    window_->setFixedSize(kWindowWidth, kWindowHeight);
    window_->setGeometry(unfoldedGeometry_.value_or(window_->geometry()));
    unfoldedGeometry_.reset();
    orderWindowFront();
  } else if (window_->isVisible()) {
    orderWindowFront();
  } else if (tray_ && tray_->checkstatusbarwindow()) {
    QVLOG(kLogInfo, kLogModuleProduct, "hide app until window is positoned during launch macOS12");
    // The window stays hidden here, but its page is updated so that it is current when the window
    // is placed and shown.
    if (vpnContentViewController_) {
      vpnContentViewController_->updateView(host_.appState());
    }
  } else {
    // Drops down from its top edge.
    const QRect full = unfoldedGeometry_.value_or(window_->geometry());
    unfoldedGeometry_.reset();
    window_->setMinimumHeight(1); // the drop grows the frame from its top edge
    // Set to one pixel of height before show, so the full window does not flash up ahead of the
    // drop.
    window_->setGeometry(full.x(), full.y(), full.width(), 1);
    window_->show();
    orderWindowFront();
    auto *drop = new QPropertyAnimation(window_, "geometry", window_);
    drop->setDuration(250);
    drop->setStartValue(QRect(full.x(), full.y(), full.width(), 1));
    drop->setEndValue(full);
    // The drop lowered the minimum height to 1; this makes the size fixed again at its end.
    connect(drop, &QAbstractAnimation::finished, window_, [this] { window_->setFixedSize(kWindowWidth, kWindowHeight); });
    drop->start(QAbstractAnimation::DeleteWhenStopped);
    if (vpnContentViewController_) {
      vpnContentViewController_->updateView(host_.appState());
    }
  }
  if (announcer_) {
    announcer_->postAccessibilityNotification(QStringLiteral("Application opened"));
  }
  closeButton_->setFocus(Qt::OtherFocusReason);
}

// Folds the window up to its top edge over two seconds and then hides it. The full frame is kept
// in unfoldedGeometry_, from which showWindow opens it again, even in the middle of the fold.
void MainWindowController::hideWindow() {
  if (announcer_) {
    announcer_->postAccessibilityNotification(QStringLiteral("Kova window minimized"));
  }
  if (!window_->isVisible()) {
    return;
  }
  if (fold_ && fold_->state() == QAbstractAnimation::Running) {
    return; // already folding: the height to come back to is the one it had before
  }
  // The whole frame, also when the opening drop has shown only part of it so far.
  const QRect full(window_->geometry().topLeft(), QSize(kWindowWidth, kWindowHeight));
  unfoldedGeometry_ = full;
  window_->setMinimumHeight(1); // the fold shrinks the frame to its top edge
  auto *fold = new QPropertyAnimation(window_, "geometry", window_);
  fold_ = fold;
  fold->setDuration(2000);
  fold->setEasingCurve(QEasingCurve::Linear);
  fold->setStartValue(window_->geometry()); // from the height it shows now
  fold->setEndValue(QRect(full.x(), full.y(), full.width(), 1));
  // Hidden first, so the return to the full size is not seen. The full frame is restored because
  // the fold leaves the window one pixel high.
  connect(fold, &QAbstractAnimation::finished, this, [this, full] {
    window_->hide();
    window_->setFixedSize(kWindowWidth, kWindowHeight);
    window_->setGeometry(full);
  });
  fold->start(QAbstractAnimation::DeleteWhenStopped);
}

bool MainWindowController::shouldUpdateWindow() const {
  // Qt counts a minimised window as visible, so both have to be tested.
  return window_->isVisible() && !window_->isMinimized();
}

// The navigator's side of pushing: the class name becomes the factory's page and the transition
// name its enum value. A null page is passed on and reported by pushViewControllerInternal.
void MainWindowController::pushViewController(const QString &pageClass, const QVariantMap &input,
                                              const QString &transition) {
  pushViewController(factory_.viewcontrollerOfType(pageClass), input, transitionFromName(transition));
}

void MainWindowController::popViewControllerWithInput(const QVariantMap &input, const QString &transition) {
  popViewControllerWithInput(input, transitionFromName(transition));
}

void MainWindowController::presentViewController(const QString &pageClass, const QVariantMap &input,
                                                 const QString &transition, app::DismissCallback dismissCallback) {
  presentViewController(factory_.viewcontrollerOfType(pageClass), input, transitionFromName(transition),
                        std::move(dismissCallback));
}

void MainWindowController::dismissViewControllerWithAnimation(const QString &transition) {
  dismissViewControllerWithAnimation(transitionFromName(transition));
}

void MainWindowController::showDialogWithTitle(const QString &title, const QVariantMap &message,
                                               app::DialogCallback callback) {
  // The manager's callback takes the button alone, so a value given by the dialog ends here. The
  // wrapper is never empty, which is why the original callback is tested inside it.
  showDialogWithTitle(title, message, DialogCallback([callback = std::move(callback)](int button, const QVariant &) {
                        if (callback) {
                          callback(button);
                        }
                      }));
}

bool MainWindowController::topViewControllerNeedsContinuousRefresh() const {
  return vpnContentViewController_ && vpnContentViewController_->viewNeedContiniousRefresh();
}

void MainWindowController::handleInputAction(std::uint64_t action) {
  QVLOG(kLogInfo, kLogModuleProduct, "Input Actions - %llu", static_cast<unsigned long long>(action));
  if (vpnContentViewController_) {
    vpnContentViewController_->handleInputAction(action);
  }
}

// Asks the host for an unforced end; the window's quit shortcut comes here.
void MainWindowController::terminateApplication() { host_.terminateApplication(false); }

} // namespace kova::ui
