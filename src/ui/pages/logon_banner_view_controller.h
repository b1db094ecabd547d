// The logon-banner page: shows the profile's banner (HTML from the gateway) with an agree and a
// disconnect button and reports the answer, 28 (agreed) or 44 (declined). A presented page is
// dismissed from the top and then hands the answer to its dismiss callback; a page without one
// emits answered().
//
// The banner is outside input, so its view is restricted: a QTextBrowser (no script engine)
// that loads no resource at all (no remote content, no images, no style sheets) and never
// navigates; a link the user clicks goes to the desktop's URL handler, http and https only.
// Main thread.
#pragma once

#include "ui/pages/base_view_controller.h"

#include <QTextBrowser>
#include <QUrl>

#include <functional>

namespace kova::ui {

class FlatButton;

// A text browser that loads nothing: every resource request answers empty.
class RestrictedTextBrowser : public QTextBrowser {
  Q_OBJECT
public:
  explicit RestrictedTextBrowser(QWidget *parent = nullptr);
  QVariant loadResource(int type, const QUrl &name) override;
  int resourceRequests() const { return resourceRequests_; }

private:
  int resourceRequests_ = 0;
};

class LogonBannerViewController : public BaseViewController {
  Q_OBJECT
public:
  enum : unsigned { kAgreed = 28, kDeclined = 44 };

  explicit LogonBannerViewController(const PageContext &context, QWidget *parent = nullptr);

  void awakeFromNib() override;
  ViewConfigurationRef createDefaultViewConfigurationInfo() override;
  void updateView(const app::ApplicationStateInfo *state) override;
  void showBannerWithMessage(const QString &html, const QUrl &baseUrl);
  void userDidAgree();
  void userDidDisagree();

  // Where a clicked link goes (the desktop's handler by default); http and https only.
  void setUrlOpener(std::function<void(const QUrl &)> opener) { urlOpener_ = std::move(opener); }
  static bool isOpenableLink(const QUrl &url);

  RestrictedTextBrowser *webview() const { return webview_; }
  FlatButton *agreedButton() const { return agreedButton_; }
  FlatButton *disconnectNowButton() const { return disconnectNowButton_; }

signals:
  void answered(unsigned code);

protected:
  void viewWillAppear() override;

private:
  void answer(unsigned code);
  void linkClicked(const QUrl &url);

  RestrictedTextBrowser *webview_;
  FlatButton *agreedButton_;
  FlatButton *disconnectNowButton_;
  std::function<void(const QUrl &)> urlOpener_;
};

} // namespace kova::ui
