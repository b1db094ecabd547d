// The window as the application wires it: everything the main window needs, made together and
// owned together, behind the application manager's UINavigator.
//
// createMainWindowNavigator is what the program entry hands to the application manager as its
// createUINavigator: it loads the look from the resource folder, makes the announcer, the
// scheduler, the page factory (the standard pages registered; later screens register theirs
// through registerPages) and the main window, and answers the navigator the manager keeps.
// ApplicationManagerPageHost is how pages reach the real application manager. Main thread.
#pragma once

#include "app/manager/ui_navigator.h"
#include "ui/pages/base_view_controller.h"

#include <functional>
#include <memory>

namespace kova::app {
class ApplicationManager;
}

namespace kova::ui {

class Announcer;
class Look;
class PageFactory;
class TrayHooks;

// Makes the tray menu once the pages are registered; the window borrows it as its TrayHooks and
// the navigator owns it.
using TrayMaker = std::function<std::unique_ptr<TrayHooks>(PageHost &host, const Look &look, Announcer *announcer,
                                                           PageFactory &factory)>;

// Pages' requests, forwarded to the application manager.
class ApplicationManagerPageHost : public PageHost {
public:
  explicit ApplicationManagerPageHost(app::ApplicationManager &manager) : manager_(manager) {}
  void pushViewController(const QString &pageClass, const QVariantMap &input, Transition transition) override;
  void popViewControllerWithInput(const QVariantMap &input, Transition transition) override;
  void presentViewController(const QString &pageClass, const QVariantMap &input, Transition transition,
                             ResultCallback dismissCallback) override;
  void dismissViewControllerWithAnimation(Transition transition) override;
  void showDialogWithTitle(const QString &title, const QVariantMap &message, DialogCallback callback) override;
  void showMessageWithType(unsigned type, const QString &title, const QVariantMap &message) override;
  void hideMessage() override;
  void terminateApplication(bool force) override;
  const app::ApplicationStateInfo *appState() const override;

private:
  app::ApplicationManager &manager_;
};

// registerPages: called with the factory before the first page is asked for (the later screens
// register themselves there). resourceDir: empty for Look::defaultResourceDir(). makeTray: empty
// for a window without a tray menu.
std::unique_ptr<app::UINavigator> createMainWindowNavigator(app::ApplicationManager &manager,
                                                            std::function<void(PageFactory &)> registerPages = {},
                                                            const QString &resourceDir = QString(),
                                                            TrayMaker makeTray = {});

} // namespace kova::ui
