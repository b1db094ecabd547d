// The main window with the connection screen and the tray menu: what the program entry hands to
// the application manager as its createUINavigator. Made by createMainWindowNavigator with the
// connection pages over requests and the tray controller, which the window borrows as its
// TrayHooks; with saved gateways and onboarding requests also the pages that add a gateway and
// download its profile, with settings actions the settings window, and always the certificate
// list and the web sign-on page. The navigator owns them all. requests is borrowed and outlives
// the navigator. Main thread.
#pragma once

#include "app/manager/application_manager.h"
#include "app/manager/ui_navigator.h"
#include "ui/auth/authentication_actions.h"
#include "ui/connection/connection_requests.h"
#include "profile/savedgateways/saved_gateways.h"
#include "ui/onboarding/gateway_onboarding_controller.h"
#include "ui/settings/settings_actions.h"

#include <QString>

#include <memory>

namespace kova::app {

// resourceDir: empty for the look's default folder. With gateways and onboarding (borrowed,
// outliving the navigator) the saved-gateway, add, server setup and sign-in pages are there too;
// with settings (borrowed, outliving the navigator) the settings window; with auth (borrowed,
// outliving the navigator) the extended-authentication, PIN and choice pages. The certificate
// list (importing through the manager) and the web sign-on page are always there.
std::unique_ptr<UINavigator> createConnectionWindowNavigator(ApplicationManager &manager,
                                                             ui::ConnectionRequests &requests,
                                                             const QString &resourceDir = QString(),
                                                             kova::profile::SavedGateways *gateways = nullptr,
                                                             ui::OnboardingRequests *onboarding = nullptr,
                                                             ui::SettingsActions *settings = nullptr,
                                                             ui::AuthenticationActions *auth = nullptr);

} // namespace kova::app
