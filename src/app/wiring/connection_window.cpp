#include "app/wiring/connection_window.h"

#include "ui/connection/vpn_connection_view_controller.h"
#include "ui/look/accessibility.h"
#include "ui/look/look.h"
#include "ui/look/scheduler.h"
#include "ui/pages/page_factory.h"
#include "ui/tray/main_menu_bar_controller.h"
#include "ui/window/application_window.h"
#include "ui/window/main_window_controller.h"

namespace kova::app {

namespace {

using namespace kova::ui;

// The window's collaborators, made before the window and destroyed after it; the tray comes
// last, once the pages it may open are registered.
struct ConnectionWindowParts {
  ConnectionWindowParts(ApplicationManager &manager, ConnectionRequests &requests, const QString &resourceDir)
      : look(resourceDir.isEmpty() ? Look::defaultResourceDir() : resourceDir), host(manager),
        factory(PageContext{&host, &look, &announcer, &scheduler}),
        tray(registerPages(factory, requests), host, look, &announcer, &factory) {}
  // Static: it runs while the parts are being made. Answers the requests for the tray.
  static ConnectionRequests &registerPages(PageFactory &pages, ConnectionRequests &requests) {
    pages.registerStandardPages();
    registerConnectionPages(pages, requests);
    return requests;
  }
  Look look;
  QtScheduler scheduler;
  AtSpiAnnouncer announcer;
  ApplicationManagerPageHost host;
  PageFactory factory;
  MainMenuBarController tray;
};

class ConnectionMainWindow : private ConnectionWindowParts, public MainWindowController {
public:
  ConnectionMainWindow(ApplicationManager &manager, ConnectionRequests &requests, const QString &resourceDir)
      : ConnectionWindowParts(manager, requests, resourceDir),
        MainWindowController(look, host, factory, &announcer, scheduler, &tray) {}
};

} // namespace

std::unique_ptr<UINavigator> createConnectionWindowNavigator(ApplicationManager &manager,
                                                             ui::ConnectionRequests &requests,
                                                             const QString &resourceDir) {
  return std::make_unique<ConnectionMainWindow>(manager, requests, resourceDir);
}

} // namespace kova::app
