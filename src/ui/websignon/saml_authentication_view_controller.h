// The web sign-on page: shows the gateway's sign-on address in an embedded browser (Qt
// WebEngine), follows the identity provider's pages wherever they lead, recognises the end of
// the sign-on by the gateway's end address, and hands the gateway's own cookies to the opener's
// dismiss callback under "keySAMLCookie" (nothing when cancelled or when there is none).
//
// Every refresh (updateView) starts again in a new browser with a new off-the-record profile,
// so nothing of an earlier sign-in or of another site survives. A server certificate the
// browser does not trust is accepted only when it verifies against the application's own trust
// store (system anchors and the trust folder) for the host it was shown for.
//
// Input keys: "addressName" (gateway, host[:port]) and "SAMLAuthPrfileName" (required),
// "isCreatingConnection" (present: the connecting titles). Main thread.
#pragma once

#include "ui/pages/base_view_controller.h"

#include <QList>
#include <QNetworkCookie>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineView>

class QLabel;
class QWebEngineCertificateError;

namespace kova::ui {

class CircularSpinner;
class FlatButton;

class SAMLAuthenticationViewController : public BaseViewController {
  Q_OBJECT
public:
  explicit SAMLAuthenticationViewController(const PageContext &context, QWidget *parent = nullptr);
  ~SAMLAuthenticationViewController() override;

  void awakeFromNib() override;
  void updateView(const app::ApplicationStateInfo *state) override;
  void viewWillAppear() override;
  NavigationItemRef rightNavigationItemInfo() override { return nullptr; }

  void loadWebViewRequest();
  void retryButtonClicked();
  void cancelButtonClicked();
  void cancelAuthPage();

  QWebEngineView *webView() const { return webView_; }
  FlatButton *retryButton() const { return retryButton_; }
  FlatButton *cancelButton() const { return cancelButton_; }
  QLabel *titleLabel() const { return titleLabel_; }
  QLabel *descriptionLabel() const { return descriptionLabel_; }
  bool isLoading() const { return loading_; }
  QString strControllerAddress() const { return strControllerAddress_; }
  QString authProfileName() const { return authProfileName_; }

protected:
  void viewWillLayout() override;

private:
  void makeWebView();
  void setLoading(bool loading);
  void loadFinished(bool ok);
  void certificateError(const QWebEngineCertificateError &error);
  void finishSignOn();

  FlatButton *retryButton_;
  FlatButton *cancelButton_;
  QLabel *titleLabel_;
  QLabel *descriptionLabel_;
  QWidget *waitActivity_;
  CircularSpinner *spinner_;
  QPointer<QWebEngineView> webView_;
  QPointer<QWebEnginePage> webPage_;
  QList<QNetworkCookie> cookies_; // of the current browser's profile
  QString strControllerAddress_;
  QString authProfileName_;
  bool loading_ = false;
  bool finished_ = false;
};

// Registers the page with the factory.
class PageFactory;
void registerWebSignOnPage(PageFactory &factory);

} // namespace kova::ui
