// The page factory: turns a page class name into a page object. Pages register a maker under
// their class name; viewcontrollerOfType answers the cached page of that class when there is one
// and otherwise makes, localises and caches it, so a page lives from its first request until the
// factory goes (the factory owns its pages). createNewViewcontrollerOfType makes a fresh, uncached
// page (the About window's). An unregistered class is a programming error and yields nothing.
// Made once by the application with the page context; main thread.
#pragma once

#include "ui/pages/base_view_controller.h"

#include <QHash>
#include <QPointer>

#include <functional>

namespace kova::ui {

class PageFactory {
public:
  using Maker = std::function<BaseViewController *(const PageContext &)>;

  explicit PageFactory(const PageContext &context);
  ~PageFactory();
  PageFactory(const PageFactory &) = delete;
  PageFactory &operator=(const PageFactory &) = delete;

  // Registers the pages of this folder (splash, privacy policy, dialog).
  void registerStandardPages();
  void registerPage(const QString &className, Maker maker);
  template <typename Page> void registerPage(const QString &className) {
    registerPage(className, [](const PageContext &c) -> BaseViewController * { return new Page(c); });
  }

  BaseViewController *viewcontrollerOfType(const QString &className);
  BaseViewController *createNewViewcontrollerOfType(const QString &className);
  bool enableViewControllerCaching() const { return true; }
  // Forgets the cached pages (they are deleted).
  void cleanup();
  const PageContext &context() const { return context_; }

private:
  BaseViewController *loadViewControllerOfType(const QString &className);

  PageContext context_;
  QHash<QString, Maker> makers_;
  QHash<QString, QPointer<BaseViewController>> uiSet_;
  QList<QPointer<BaseViewController>> uncached_;
};

} // namespace kova::ui
