// The main window and its page navigator.
//
// MainWindowController owns the borderless window that hangs under the tray icon: a header with
// the product name and the close button, the navigation bar drawn from the shown page, the page
// area, the message banner and the in-window dialog. It shows one page at a time, keeps the page
// chain through the pages' previousViewController links, and animates page exchanges (push:
// the new page pushes the old one out; present: the new page moves in over it; dismiss: the
// presented page slides away, 0.5 s each).
//
// It is the application manager's UINavigator: pages come by class name and are made (once per
// class) by the page factory; the same operations also take page objects. It calls the
// page hooks in this order: push/pop: old.willRemove, new.didAdd, new.updateView, old.didRemove;
// present: new.didAdd, new.updateView (the page below gets nothing); dismiss: below.updateView,
// presented.didRemove. Collaborators are borrowed and outlive it. Main thread only: a call from
// another thread is a programming error and changes nothing.
#pragma once

#include "app/manager/ui_navigator.h"
#include "ui/controls/view_animations.h"
#include "ui/pages/base_view_controller.h"

#include <QPointer>
#include <QPropertyAnimation>
#include <QRect>

#include <optional>
#include <QWidget>

#include <cstdint>
#include <functional>

class QLabel;

namespace kova::ui {

class Look;
class Announcer;
class Scheduler;
class PageFactory;
class FlatButton;
class MessageView;
class DialogViewController;

// What the window needs of the tray (menu-bar) controller; absent in tests.
class TrayHooks {
public:
  virtual ~TrayHooks() = default;
  // The tray icon's rectangle on the screen; an empty rectangle when it is not known.
  virtual QRect statusButtonRect() const = 0;
  // YES while the window must wait for the tray icon to be placed before it is shown.
  virtual bool checkstatusbarwindow() const = 0;
  virtual void updateMenuBar(const app::ApplicationStateInfo *state) = 0;
};

// Where the window goes (Qt coordinates: y down). It hangs 2 points below a tray icon in the upper
// half of the screen (above one in the lower half), 30 points left of the icon, or flush with the
// right edge of the visible area when it would run past it. With no tray icon the icon's rectangle
// counts as empty at the screen's top-left corner. The window always stays inside the visible area.
QPoint mainWindowOrigin(const QRect &trayButton, const QRect &screen, const QRect &visible, const QSize &window);

class MainWindow : public QWidget {
  Q_OBJECT
public:
  explicit MainWindow(QWidget *parent = nullptr);
  bool isObscured() const { return isObscured_; }
  std::function<void()> onThemeChange;
  // Escape pressed in the window.
  std::function<void()> onEscape;

protected:
  void changeEvent(QEvent *event) override;

private:
  bool isObscured_ = true;
};

class MainWindowController : public QObject, public app::UINavigator {
  Q_OBJECT
public:
  MainWindowController(Look &look, PageHost &host, PageFactory &factory, Announcer *announcer, Scheduler &scheduler,
                       TrayHooks *tray = nullptr);
  ~MainWindowController() override;

  // --- the application manager's navigator: pages by class name, transitions by name
  void pushViewController(const QString &pageClass, const QVariantMap &input, const QString &transition) override;
  void popViewControllerWithInput(const QVariantMap &input, const QString &transition) override;
  void presentViewController(const QString &pageClass, const QVariantMap &input, const QString &transition,
                             app::DismissCallback dismissCallback) override;
  void dismissViewControllerWithAnimation(const QString &transition) override;
  void showDialogWithTitle(const QString &title, const QVariantMap &message, app::DialogCallback callback) override;
  // The entry is in the connection log already; the page shown refreshes through updateUI.
  void connectionLogAdded(const QVariantMap &entry) override {}
  bool topViewControllerNeedsContinuousRefresh() const override;

  // --- the same operations on page objects
  void pushViewController(BaseViewController *page, const QVariantMap &input, Transition transition);
  void popViewControllerWithInput(const QVariantMap &input, Transition transition);
  void presentViewController(BaseViewController *page, const QVariantMap &input, Transition transition,
                             ResultCallback dismissCallback);
  void dismissViewControllerWithAnimation(Transition transition);
  BaseViewController *topViewController() const { return vpnContentViewController_; }
  void updateUI() override;
  void showSSLWarningPopup(const kova::Error &error) override;
  void updateRefreshProfileButtonUI() override;
  void hideMessage() override;
  void hideErrorMessage() override;
  void showMessageWithType(unsigned type, const QString &title, const QVariantMap &message) override;
  void showDialogWithTitle(const QString &title, const QVariantMap &message, DialogCallback callback);
  void closeDialog() override;
  void showMainWindow() override;
  void hideMainWindow() override;
  void orderWindowFront() override;
  bool isApplicationForeground() const override { return shouldUpdateWindow(); }
  void handleInputAction(std::uint64_t action) override;

  // --- window
  // Moves the window under the tray icon; while the launch flag is set and the tray is not
  // waited for, also shows it and clears the flag.
  void positionMainWindow(QWidget *window);
  void showWindow();
  void hideWindow();
  bool shouldUpdateWindow() const;
  void updateNavigationBar();
  void minimizeWindow() { hideWindow(); }
  void terminateApplication();
  void showLastMessageAction();
  void themeChangedOnMainThread();
  // Pages that present the smart-card PIN page are refused while the screen is locked.
  void setDeviceLocked(bool locked) { deviceLocked_ = locked; }
  // The application's launch flag (borrowed; it outlives this controller): set at the launch, it
  // makes the window's first placement under the tray icon show the window, and that placement
  // clears it. Without one no placement shows the window.
  void setFirstAppLaunchFlag(bool *isFirstAppLaunch) { isFirstAppLaunch_ = isFirstAppLaunch; }

  MainWindow *window() const { return window_; }
  TrayHooks *trayHooks() const { return tray_; }
  QWidget *rootContentView() const { return rootContentView_; }
  QWidget *scrollView() const { return scrollView_; }
  // Where the shown page sits: the content area, above the banner while one shows.
  QRect pageRect() const;
  MessageView *messageView() const { return messageView_; }
  FlatButton *navLeftItem() const { return navLeftItem_; }
  FlatButton *navRightItem() const { return navRightItem_; }
  FlatButton *multiProfileMenuButton() const { return multiProfileMenuButton_; }
  QLabel *navTitleLabel() const { return navTitleLabel_; }
  QLabel *windowTitleLabel() const { return windowTitleLabel_; }
  FlatButton *closeButton() const { return closeButton_; }
  FlatButton *minimizeButton() const { return minimizeButton_; }
  DialogViewController *sharedDialog() const;
  bool isTransitionRunning() const { return transitionsRunning_ > 0; }

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void buildWindow();
  void restyle();
  bool onMainThread(const char *function, int line) const;
  void pushViewControllerInternal(BaseViewController *page, const QVariantMap &input, Transition transition,
                                  ResultCallback dismissCallback, bool moveIn);
  // Focuses the shown page's initial control (or the bar's first), now and after its layout.
  void focusShownPage();
  // Counts a page's slide as a running transition until it stops.
  void countTransition(QAbstractAnimation *slide);
  void exchangeViews(BaseViewController *from, BaseViewController *to, Transition transition, bool moveIn);
  void installPageView(BaseViewController *page);
  void applyItem(FlatButton *button, const NavigationItemRef &item);

  Look &look_;
  PageHost &host_;
  PageFactory &factory_;
  Announcer *announcer_;
  Scheduler &scheduler_;
  TrayHooks *tray_;

  QPointer<BaseViewController> vpnContentViewController_;
  MainWindow *window_ = nullptr;
  QWidget *rootContentView_ = nullptr;
  QWidget *headerView_ = nullptr;
  QWidget *navigationBar_ = nullptr;
  QWidget *vpnParentContentView_ = nullptr;
  QWidget *scrollView_ = nullptr;
  MessageView *messageView_ = nullptr;
  FlatButton *multiProfileMenuButton_ = nullptr;
  FlatButton *navLeftItem_ = nullptr;
  FlatButton *navRightItem_ = nullptr;
  QLabel *navTitleLabel_ = nullptr;
  QLabel *windowTitleLabel_ = nullptr;
  FlatButton *closeButton_ = nullptr;
  FlatButton *minimizeButton_ = nullptr;
  int transitionsRunning_ = 0;
  // The frame before the fold: the window system may still report the folded one after it.
  std::optional<QRect> unfoldedGeometry_;
  QPointer<QPropertyAnimation> fold_; // the running fold, if any
  bool deviceLocked_ = false;
  bool *isFirstAppLaunch_ = nullptr;
};

} // namespace kova::ui
