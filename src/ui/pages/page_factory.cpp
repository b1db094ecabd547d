/*
 * Makes pages on request and keeps ownership of them. Both request methods build through
 * loadViewControllerOfType and differ in where the page is recorded: uiSet_ for reuse, uncached_
 * for deletion only. The QPointers turn null when a page is destroyed elsewhere, so a dead entry
 * is neither returned nor deleted twice.
 */
#include "ui/pages/page_factory.h"

#include "app/manager/page_names.h"
#include "ui/look/decoration.h"
#include "ui/look/programming_error.h"
#include "ui/pages/dialog_view_controller.h"
#include "ui/pages/logon_banner_view_controller.h"
#include "ui/pages/privacy_policy_view_controller.h"
#include "ui/pages/splash_view_controller.h"

namespace kova::ui {

PageFactory::PageFactory(const PageContext &context) : context_(context) { uiSet_.reserve(5); }

PageFactory::~PageFactory() {
  cleanup();
  for (const auto &page : uncached_) {
    delete page.data();
  }
}

void PageFactory::registerStandardPages() {
  registerPage<SplashViewController>(QLatin1String(app::pages::kSplashViewController));
  registerPage<PrivacyPolicyViewController>(QLatin1String(app::pages::kPrivacyPolicyViewController));
  registerPage<DialogViewController>(QLatin1String(app::pages::kDialogViewController));
  registerPage<LogonBannerViewController>(QLatin1String(app::pages::kLogonBannerViewController));
}

// Registering a name again replaces its maker, but a page already cached under that name stays in
// use.
void PageFactory::registerPage(const QString &className, Maker maker) { makers_.insert(className, std::move(maker)); }

BaseViewController *PageFactory::viewcontrollerOfType(const QString &className) {
  if (auto it = uiSet_.find(className); it != uiSet_.end() && *it) {
    return *it;
  }
  BaseViewController *page = loadViewControllerOfType(className);
  if (page && enableViewControllerCaching()) {
    uiSet_.insert(className, page);
  } else if (page) {
    uncached_.push_back(page);
  }
  return page;
}

BaseViewController *PageFactory::createNewViewcontrollerOfType(const QString &className) {
  BaseViewController *page = loadViewControllerOfType(className);
  if (page) {
    uncached_.push_back(page);
  }
  return page;
}

// Pointers handed out earlier for cached pages dangle after this. Makers and uncached pages are
// kept, so the next request builds a new page.
void PageFactory::cleanup() {
  for (const auto &page : uiSet_) {
    delete page.data();
  }
  uiSet_.clear();
}

BaseViewController *PageFactory::loadViewControllerOfType(const QString &className) {
  auto it = makers_.find(className);
  BaseViewController *page = it == makers_.end() ? nullptr : (*it)(context_);
  if (!page) {
    reportProgrammingError(QStringLiteral("Failed to load view controller %1 from nib").arg(className));
    return nullptr;
  }
  page->setObjectName(className);
  page->awakeFromNib();
  // Localising comes after awakeFromNib so that it also covers texts set there.
  localizeView(page->contentView());
  return page;
}

} // namespace kova::ui
