// Registers the sign-in and choice pages of this folder in the page factory under their class
// names, each made with the application's AuthenticationActions (borrowed; outlives the pages).
#pragma once

#include "ui/auth/authentication_actions.h"

namespace kova::ui {

class PageFactory;

void registerAuthenticationPages(PageFactory &factory, AuthenticationActions &actions);

} // namespace kova::ui
