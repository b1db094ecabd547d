// The page framework: what every screen shown in the main window is and may do.
//
// Contract (read before writing a page):
// - A page is a BaseViewController: a widget that is its own content view. The page factory
//   (page_factory.h) makes one object per page class name and reuses it for the life of the
//   process, so a page keeps its fields between showings; reset what must not survive in
//   updateView or didAddToWindowController.
// - A page never navigates by itself: push, pop, present and dismiss go to the PageHost (the
//   application manager), which resolves the class name through the factory and hands the page
//   object to the navigator (the main window).
// - Each time the navigator shows a page it sets inputAttributes, isPresented,
//   previousViewController (and, for a presented page, dismissCallback), then calls
//   didAddToWindowController and updateView. While shown, the page gets updateView on every
//   refresh. When a push or pop replaces it: willRemoveFromWindowController before,
//   didRemoveFromWindowController after. A page covered by a presented page gets neither.
// - Results: a presented page asks to be dismissed and then calls its dismissCallback itself
//   (the navigator never calls it). A pushed list page reports through the callback of its
//   ViewConfigurationInfo when it leaves the window (table_page.h); defaultCancelDismissAction
//   clears that callback first, so a cancelled list reports nothing.
// - The navigation bar is drawn from left/middle/rightNavigationItemInfo and viewTitle. The
//   default right item is the settings gear ("2"); a one-character title is an icon-font glyph.
// - Set-up that needs the page's virtual functions goes in awakeFromNib, which the factory calls
//   once after construction. Every control gets an accessible name.
// - Pages are used on the main thread only. They hold no application state: every refresh hands
//   them the application state object.
#pragma once

#include "support/errors/qv_error.h"
#include "ui/controls/view_animations.h"
#include "ui/pages/input_keys.h"

#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

namespace kova::app {
class ApplicationStateInfo; // the application's state (app/state/application_state_info.h)
}

namespace kova::ui {

class Look;
class Announcer;
class Scheduler;
class BaseViewController;

using ResultCallback = std::function<void(const QVariant &result)>;
// A dialog's answer: the button number (1 or 2) and a result that is always empty.
using DialogCallback = std::function<void(int button, const QVariant &result)>;
using AcceptBlock = std::function<void(bool accepted)>;

// One button of the navigation bar.
struct NavigationItemInfo {
  std::function<void()> action; // bound to its target
  QPointer<QObject> target;     // the receiver the action belongs to
  QString title;                // one character: an icon-font glyph ("2" gear, "J" close, "K" add)
  QPixmap image;
  bool bEnabled = true;
  QString toolTip;
  QString accessibleName; // when the glyph's own name would not tell it from another control

  // Requires a title or an image, a target and an action; a call without them is a programming
  // error ("Invalid info provided to navigation item"), and the item is built all the same.
  static std::shared_ptr<NavigationItemInfo> itemWithTitle(const QString &title, const QPixmap &image,
                                                           QObject *target, std::function<void()> action);
};
using NavigationItemRef = std::shared_ptr<NavigationItemInfo>;

// How a page wants the bar and its own result to behave.
struct ViewConfigurationInfo {
  QString title;
  NavigationItemRef leftNavigationInfo;
  NavigationItemRef rightNavigationInfo;
  NavigationItemRef middleNavigationInfo;
  QString headerString;
  QString subHeaderString;
  QString informativeString;
  ResultCallback callback; // a list page's result
};
using ViewConfigurationRef = std::shared_ptr<ViewConfigurationInfo>;

// What pages (and the window) ask of the application manager. The application manager of src/app
// implements it; tests use a recording one.
class PageHost {
public:
  virtual ~PageHost() = default;
  virtual void pushViewController(const QString &pageClass, const QVariantMap &input, Transition transition) = 0;
  virtual void popViewControllerWithInput(const QVariantMap &input, Transition transition) = 0;
  virtual void presentViewController(const QString &pageClass, const QVariantMap &input, Transition transition,
                                     ResultCallback dismissCallback) = 0;
  virtual void dismissViewControllerWithAnimation(Transition transition) = 0;
  virtual void showDialogWithTitle(const QString &title, const QVariantMap &message, DialogCallback callback) = 0;
  virtual void showMessageWithType(unsigned type, const QString &title, const QVariantMap &message) = 0;
  virtual void hideMessage() = 0;
  virtual void terminateApplication(bool force) = 0;
  // The application state every refresh hands the pages; null before it exists.
  virtual const app::ApplicationStateInfo *appState() const = 0;
};

// The collaborators every page is made with (borrowed; they outlive the pages).
struct PageContext {
  PageHost *host = nullptr;
  const Look *look = nullptr;
  Announcer *announcer = nullptr;
  Scheduler *scheduler = nullptr;
};

class BaseViewController : public QWidget {
  Q_OBJECT
public:
  explicit BaseViewController(const PageContext &context, QWidget *parent = nullptr);

  // The class name pages are addressed by (the factory sets it).
  QString pageClassName() const { return objectName(); }

  // --- overridable operations
  virtual void awakeFromNib() {}
  virtual ViewConfigurationRef createDefaultViewConfigurationInfo();
  virtual void updateView(const app::ApplicationStateInfo *state);
  virtual bool viewNeedContiniousRefresh() const { return false; }
  virtual void resetViewControllerDataModels() {}
  virtual void lockDownAllControls(const QVariant &profile) {}
  virtual void didAddToWindowController();
  virtual void willRemoveFromWindowController() {}
  virtual void didRemoveFromWindowController() {}
  virtual NavigationItemRef leftNavigationItemInfo();
  virtual NavigationItemRef middleNavigationItemInfo();
  virtual NavigationItemRef rightNavigationItemInfo();
  virtual void handleInputAction(std::uint64_t action);
  virtual void viewWillAppear() {}
  virtual void viewDidAppear() {}
  // Called before each layout pass (show and resize).
  virtual void viewWillLayout() {}
  // Escape with nothing else taking it: a page whose way back is not its bar's left item (an
  // in-page Cancel, the bar's Done) takes it here and answers true; false hides the window.
  virtual bool goBack() { return false; }
  // Where the focus goes each time the navigator shows the page: its first named input, else its
  // first named control; null leaves it to the bar.
  virtual QWidget *initialFocusWidget();

  // --- navigation requests, forwarded unchanged to the host
  void pushViewController(const QString &pageClass, const QVariantMap &input, Transition transition);
  void popViewControllerWithInput(const QVariantMap &input, Transition transition);
  void presentViewController(const QString &pageClass, const QVariantMap &input, Transition transition,
                             ResultCallback dismissCallback);
  void dismissViewControllerWithAnimation(Transition transition);

  // --- bar actions
  void showSettingViewButtonAction();
  // Presented: dismissed from the top; pushed: popped to the left with no input.
  void defaultSuccessDismissAction();
  // Clears the result callback first, then as defaultSuccessDismissAction.
  void defaultCancelDismissAction();

  // The server-certificate warning dialog message for a failed trust check (five entries).
  static QVariantMap getInvalidSSLMessage(const kova::Error &error);

  // --- fields
  // The bar's title: the view configuration's, unless the page names its own.
  virtual QString title() const { return viewConfigurationInfo_ ? viewConfigurationInfo_->title : QString(); }
  QString viewTitle() const { return title(); }
  QWidget *contentView() { return this; }
  const app::ApplicationStateInfo *appState() const;

  BaseViewController *previousViewController() const { return previousViewController_; }
  void setPreviousViewController(BaseViewController *page) { previousViewController_ = page; }
  BaseViewController *presentedViewController() const { return presentedViewController_; }
  void setPresentedViewController(BaseViewController *page) { presentedViewController_ = page; }
  bool isPresented() const { return isPresented_; }
  void setIsPresented(bool presented) { isPresented_ = presented; }
  const ResultCallback &dismissCallback() const { return dismissCallback_; }
  void setDismissCallback(ResultCallback callback) { dismissCallback_ = std::move(callback); }
  const ViewConfigurationRef &viewConfigurationInfo() const { return viewConfigurationInfo_; }
  void setViewConfigurationInfo(ViewConfigurationRef info) { viewConfigurationInfo_ = std::move(info); }
  const QVariantMap &inputAttributes() const { return inputAttributes_; }
  virtual void setInputAttributes(const QVariantMap &input) { inputAttributes_ = input; }

  const PageContext &context() const { return context_; }
  PageHost &host() const { return *context_.host; }
  const Look &look() const { return *context_.look; }

protected:
  void showEvent(QShowEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

  PageContext context_;

private:
  QPointer<BaseViewController> previousViewController_;
  QPointer<BaseViewController> presentedViewController_;
  bool isPresented_ = false;
  ResultCallback dismissCallback_;
  ViewConfigurationRef viewConfigurationInfo_;
  QVariantMap inputAttributes_;
};

} // namespace kova::ui

Q_DECLARE_METATYPE(kova::ui::ViewConfigurationRef)
Q_DECLARE_METATYPE(kova::ui::AcceptBlock)
