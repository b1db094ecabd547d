/*
 * Ties page names to lambdas that build the pages, so a page comes into being when the factory
 * runs its lambda with a context. The lambdas carry the saved gateways and the requests along and
 * hand each page the ones it works with.
 */
#include "ui/gateways/gateway_pages.h"

#include "app/manager/page_names.h"
#include "ui/gateways/add_profile_view_controller.h"
#include "ui/gateways/multi_profile_view_controller.h"
#include "ui/onboarding/server_authentication_view_controller.h"
#include "ui/pages/login_view_controller.h"

namespace kova::ui {

void registerGatewayPages(PageFactory &factory, profile::SavedGateways &gateways, OnboardingRequests &requests) {
  // Local pointers let the lambdas capture by value, so nothing they hold refers to this
  // function's frame after it returns.
  profile::SavedGateways *g = &gateways;
  OnboardingRequests *r = &requests;
  factory.registerPage(QLatin1String(app::pages::kMultiProfileViewController),
                       [g, r](const PageContext &c) -> BaseViewController * {
                         return new MultiProfileViewController(c, g, r);
                       });
  factory.registerPage(QLatin1String(app::pages::kAddProfileViewController),
                       [g](const PageContext &c) -> BaseViewController * { return new AddProfileViewController(c, g); });
  factory.registerPage(QLatin1String(app::pages::kServerAuthenticationViewController),
                       [r](const PageContext &c) -> BaseViewController * {
                         // This page takes the requests by reference and cannot do without them;
                         // the saved-gateway page takes a pointer that may be null.
                         return new ServerAuthenticationViewController(c, *r);
                       });
  factory.registerPage(QLatin1String(app::pages::kLoginViewController),
                       [r](const PageContext &c) -> BaseViewController * { return new LoginViewController(c, *r); });
}

} // namespace kova::ui
