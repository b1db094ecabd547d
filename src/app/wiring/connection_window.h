// The main window with the connection screen and the tray menu: what the program entry hands to
// the application manager as its createUINavigator. Made by createMainWindowNavigator with the
// connection pages over requests and the tray controller, which the window borrows as its
// TrayHooks. The navigator owns them all. requests is borrowed and outlives the navigator. Main thread.
#pragma once

#include "app/manager/application_manager.h"
#include "app/manager/ui_navigator.h"
#include "ui/connection/connection_requests.h"

#include <QString>

#include <memory>

namespace kova::app {

// resourceDir: empty for the look's default folder.
std::unique_ptr<UINavigator> createConnectionWindowNavigator(ApplicationManager &manager,
                                                             ui::ConnectionRequests &requests,
                                                             const QString &resourceDir = QString());

} // namespace kova::app
