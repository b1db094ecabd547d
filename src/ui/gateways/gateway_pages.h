// Registers the pages a user adds a gateway and gets its profile with: the saved-gateway screen,
// the add/edit page, the server setup page and the sign-in page. The web sign-on, certificate
// choice and authentication-profile list pages are registered by their own folders. The saved
// gateways and the requests are borrowed and outlive the factory's pages.
#pragma once

#include "profile/savedgateways/saved_gateways.h"
#include "ui/onboarding/gateway_onboarding_controller.h"
#include "ui/pages/page_factory.h"

namespace kova::ui {

void registerGatewayPages(PageFactory &factory, profile::SavedGateways &gateways, OnboardingRequests &requests);

} // namespace kova::ui
