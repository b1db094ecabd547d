/*
 * Builds the main window's navigator by giving createMainWindowNavigator two callbacks, one that
 * registers page makers and one that makes the tray controller. The optional collaborators decide
 * which page groups are registered. The connection page reaches the window through a shared slot,
 * which is filled only once the navigator has been returned.
 */
#include "assembly/app/connection_window.h"

#include "ui/auth/authentication_pages.h"
#include "ui/certificates/certificate_list_view_controller.h"
#include "ui/connection/vpn_connection_view_controller.h"
#include "ui/gateways/gateway_pages.h"
#include "ui/pages/page_factory.h"
#include "ui/settings/settings_tabs.h"
#include "ui/tray/main_menu_bar_controller.h"
#include "ui/websignon/saml_authentication_view_controller.h"
#include "ui/window/application_window.h"
#include "ui/controls/flat_button.h"
#include "ui/window/main_window_controller.h"
#include "app/manager/page_names.h"

namespace kova::app {

std::unique_ptr<UINavigator> createConnectionWindowNavigator(ApplicationManager &manager,
                                                             ui::ConnectionRequests &requests,
                                                             const QString &resourceDir, kova::profile::SavedGateways *gateways,
                                                             ui::OnboardingRequests *onboarding,
                                                             ui::SettingsActions *settings,
                                                             ui::AuthenticationActions *auth) {
  // The connection page is made on its first push, once the window stands: it then takes the
  // window's saved-gateway button, which a locked-down profile disables.
  auto window = std::make_shared<ui::MainWindowController *>(nullptr);
  // The callback copies the shared pointer, so the slot outlives this function; capturing the
  // local by reference would leave page makers with a dangling one.
  auto navigator = ui::createMainWindowNavigator(
      manager,
      [&manager, &requests, gateways, onboarding, settings, auth, window](ui::PageFactory &pages) {
        pages.registerPage(QLatin1String(kova::app::pages::kVPNConnectionViewController),
                           [&requests, window](const ui::PageContext &c) -> ui::BaseViewController * {
                             auto *page = new ui::VPNConnectionViewController(c, requests);
                             // While the slot is null, the page is still made but gets no button
                             // from here.
                             if (*window) page->setMultiProfileMenuButton((*window)->multiProfileMenuButton());
                             return page;
                           });
        // Both are needed: with gateways set and onboarding null, none of these pages is
        // registered and nothing is reported.
        if (gateways && onboarding)
          ui::registerGatewayPages(pages, *gateways, *onboarding);
        if (settings && auth) ui::registerSettingsPages(pages, *settings, *auth);
        ui::registerCertificatePages(
            pages,
            [&manager](const QString &path, const QString &passphrase) {
              return manager.installCertificateFromPath(path, passphrase);
            },
            [&requests](const QVariantMap &entry) {
              // Card presence is asked only for a smart card entry; any other entry gives false
              // even with a card inserted.
              return requests.isSmartCardCertificate(entry) && requests.isPIVCardPresent();
            });
        ui::registerWebSignOnPage(pages);
        if (auth) ui::registerAuthenticationPages(pages, *auth);
      },
      resourceDir,
      [&requests](ui::PageHost &host, const ui::Look &look, ui::Announcer *announcer, ui::PageFactory &pages) {
        return std::make_unique<ui::MainMenuBarController>(requests, host, look, announcer, &pages);
      });
  *window = dynamic_cast<ui::MainWindowController *>(navigator.get());
  // The slot does not own the window. Returning moves only the unique_ptr, so the stored address
  // stays valid while the navigator lives; a navigator of another class leaves the slot null.
  return navigator;
}

} // namespace kova::app
