/*
 * Wires the main window to the application manager and owns what the window needs. Requests from
 * pages go through ApplicationManagerPageHost to the manager, with transitions turned into names
 * on the way; the window's string overloads turn such names back. WindowParts makes the look,
 * scheduler, announcer, host, factory and tray in dependency order, and ApplicationMainWindow
 * inherits it ahead of the controller so that they outlive the window.
 */
#include "ui/window/application_window.h"

#include "app/manager/application_manager.h"
#include "ui/look/accessibility.h"
#include "ui/look/look.h"
#include "ui/look/scheduler.h"
#include "ui/pages/page_factory.h"
#include "ui/window/main_window_controller.h"

namespace kova::ui {

void ApplicationManagerPageHost::pushViewController(const QString &pageClass, const QVariantMap &input,
                                                    Transition transition) {
  manager_.pushViewController(pageClass, input, QString::fromLatin1(transitionName(transition)));
}

void ApplicationManagerPageHost::popViewControllerWithInput(const QVariantMap &input, Transition transition) {
  manager_.popViewControllerWithInput(input, QString::fromLatin1(transitionName(transition)));
}

void ApplicationManagerPageHost::presentViewController(const QString &pageClass, const QVariantMap &input,
                                                       Transition transition, ResultCallback dismissCallback) {
  manager_.presentViewController(pageClass, input, QString::fromLatin1(transitionName(transition)),
                                 std::move(dismissCallback));
}

void ApplicationManagerPageHost::dismissViewControllerWithAnimation(Transition transition) {
  manager_.dismissViewControllerWithAnimation(QString::fromLatin1(transitionName(transition)));
}

void ApplicationManagerPageHost::showDialogWithTitle(const QString &title, const QVariantMap &message,
                                                     DialogCallback callback) {
  // The manager's callback reports a button number alone, so the page's callback gets an empty
  // QVariant as its second argument. The test is made inside because the wrapping lambda is itself
  // never empty.
  manager_.showDialogWithTitle(title, message, [callback = std::move(callback)](int button) {
    if (callback) {
      callback(button, QVariant());
    }
  });
}

void ApplicationManagerPageHost::showMessageWithType(unsigned type, const QString &title, const QVariantMap &message) {
  manager_.showMessageWithType(type, title, message);
}

void ApplicationManagerPageHost::hideMessage() { manager_.hideMessage(); }

void ApplicationManagerPageHost::terminateApplication(bool force) { manager_.terminateApplication(force); }

const app::ApplicationStateInfo *ApplicationManagerPageHost::appState() const { return manager_.appState(); }

namespace {

// The window's collaborators, made before the window and destroyed after it: the pages are
// registered and the tray made once the factory stands, before the window asks for a page.
struct WindowParts {
  // Members are made in the order of their declaration, not of this list. The factory's context
  // holds the addresses of the four before it, so factory has to stay declared after them, and
  // tray, which is handed the factory, last.
  WindowParts(app::ApplicationManager &manager, const QString &resourceDir,
              const std::function<void(PageFactory &)> &registerPages, const TrayMaker &makeTray)
      : look(resourceDir.isEmpty() ? Look::defaultResourceDir() : resourceDir), host(manager),
        factory(PageContext{&host, &look, &announcer, &scheduler}) {
    factory.registerStandardPages();
    if (registerPages) {
      registerPages(factory);
    }
    if (makeTray) {
      tray = makeTray(host, look, &announcer, factory);
    }
  }
  Look look;
  QtScheduler scheduler;
  AtSpiAnnouncer announcer;
  ApplicationManagerPageHost host;
  PageFactory factory;
  std::unique_ptr<TrayHooks> tray;
};

// Bases are built left to right and destroyed in reverse. WindowParts therefore has to come first:
// the controller's constructor uses these objects, and its destructor still asks the factory for
// the dialog and takes the factory's pages out of the window.
class ApplicationMainWindow : private WindowParts, public MainWindowController {
public:
  ApplicationMainWindow(app::ApplicationManager &manager, const QString &resourceDir,
                        const std::function<void(PageFactory &)> &registerPages, const TrayMaker &makeTray)
      : WindowParts(manager, resourceDir, registerPages, makeTray),
        MainWindowController(look, host, factory, &announcer, scheduler, tray.get()) {}
};

} // namespace

std::unique_ptr<app::UINavigator> createMainWindowNavigator(app::ApplicationManager &manager,
                                                            std::function<void(PageFactory &)> registerPages,
                                                            const QString &resourceDir, TrayMaker makeTray) {
  // Both functions are used during construction only and are not kept by the window.
  return std::make_unique<ApplicationMainWindow>(manager, resourceDir, registerPages, makeTray);
}

} // namespace kova::ui
