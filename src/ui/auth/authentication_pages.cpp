/*
 * Binds six page names to creators, so the page factory can build an authentication page by name
 * with the application's AuthenticationActions.
 */
#include "ui/auth/authentication_pages.h"

#include "app/manager/page_names.h"
#include "ui/auth/authentication_lists.h"
#include "ui/auth/pin_verification_view_controller.h"
#include "ui/auth/xauth_view_controller.h"
#include "ui/pages/page_factory.h"

namespace kova::ui {

namespace {

// Page must have a constructor callable with a context and the actions. The creator keeps the
// address of the actions, not a copy, so that object must live as long as the factory can still
// make pages.
template <typename Page> void add(PageFactory &factory, const char *name, AuthenticationActions &actions) {
  AuthenticationActions *a = &actions;
  factory.registerPage(QLatin1String(name),
                       [a](const PageContext &context) -> BaseViewController * { return new Page(context, *a); });
}

} // namespace

void registerAuthenticationPages(PageFactory &factory, AuthenticationActions &actions) {
  add<PINVerificationViewController>(factory, app::pages::kPINVerificationViewController, actions);
  add<XAuthViewController>(factory, app::pages::kXAuthViewController, actions);
  add<BasicAuthenticationListViewController>(factory, app::pages::kBasicAuthenticationListViewController, actions);
  add<IKEAuthenticationListViewController>(factory, app::pages::kIKEAuthenticationListViewController, actions);
  add<WebAuthenticationListViewController>(factory, app::pages::kWebAuthenticationListViewController, actions);
  add<ControllersViewController>(factory, app::pages::kControllersViewController, actions);
}

} // namespace kova::ui
