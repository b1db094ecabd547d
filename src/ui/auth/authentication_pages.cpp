#include "ui/auth/authentication_pages.h"

#include "ui/auth/authentication_lists.h"
#include "ui/auth/pin_verification_view_controller.h"
#include "ui/auth/xauth_view_controller.h"
#include "ui/pages/page_factory.h"

namespace kova::ui {

namespace {

template <typename Page> void add(PageFactory &factory, const char *name, AuthenticationActions &actions) {
  AuthenticationActions *a = &actions;
  factory.registerPage(QLatin1String(name),
                       [a](const PageContext &context) -> BaseViewController * { return new Page(context, *a); });
}

} // namespace

void registerAuthenticationPages(PageFactory &factory, AuthenticationActions &actions) {
  add<PINVerificationViewController>(factory, kPINVerificationViewControllerName, actions);
  add<XAuthViewController>(factory, "XAuthViewController", actions);
  add<BasicAuthenticationListViewController>(factory, "BasicAuthenticationListViewController", actions);
  add<IKEAuthenticationListViewController>(factory, "IKEAuthenticationListViewController", actions);
  add<WebAuthenticationListViewController>(factory, "WebAuthenticationListViewController", actions);
  add<ControllersViewController>(factory, "ControllersViewController", actions);
}

} // namespace kova::ui
