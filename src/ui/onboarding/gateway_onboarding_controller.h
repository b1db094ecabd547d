// The gateway onboarding: from a gateway address to a stored connection profile. One
// controller serves the saved-gateway screen and the server setup page (and the login page's
// full sign-in); the page it runs on is its OnboardingSurface.
//
//   fetch the gateway's authentication profiles  ("Fetching authentication servers...")
//   -> choose one (list page when there are two or more; none: the profile "default")
//   -> sign in by the profile's type: 2 client certificate ("XAuthViewController"),
//      3 web sign-on ("SAMLAuthenticationViewController"), else user name and password
//      ("LoginViewController", or credentials given beforehand)
//   -> download the profile ("Downloading VPN profile..."; the gateway may ask for the next
//      token: the sign-in page again, with its text)
//   -> the surface leaves, the profile goes to the application manager.
// An untrusted server certificate asks "Server certificate error"; Continue accepts that
// certificate for its host only and repeats the step that failed; Cancel ends idle. Every
// path that ends idle forgets the accepted certificates. Stored profiles are replaced only
// once the new one has downloaded.
//
// Threads: the controller lives on the main thread; network steps run on its own worker
// pool and hand their outcome back to the main thread. A second request of a running kind is
// dropped. The surface and the requests are borrowed and outlive the controller.
#pragma once

#include "app/manager/page_names.h"
#include "profile/gateway/client_certificate_auth_manager.h"
#include "profile/gateway/download_config.h"
#include "profile/model/kova_profile_manager.h"
#include "ui/pages/base_view_controller.h"

#include <QList>
#include <QObject>
#include <QThreadPool>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <optional>

namespace kova::ui {

inline constexpr const char *kLoginInformationMessageKey = "loginInformationMessage";
inline constexpr const char *kScreenNameKey = "screenName";

struct SignInCredentials {
  QString userName;
  QString password;
};

// What the onboarding asks of the application manager. Main thread.
class OnboardingRequests {
public:
  virtual ~OnboardingRequests() = default;
  // Writes the profile to the profile store as the default one before the hand-over; false,
  // with the cause when known, when it could not be written (full or read-only home). The
  // onboarding then hands nothing over and reports the failure.
  virtual bool storeKovaProfile(const profile::KovaProfilePtr &profile, QString *cause) = 0;
  // The hand-over of a profile storeKovaProfile kept: shows what follows (the connection screen).
  virtual void handleKovaProfileDownload(const profile::KovaProfilePtr &profile) = 0;
  // Removes the stored profiles; false when refused (a tunnel is up) or when the emptied store
  // could not be written, the old profiles then still stored and shown, and `cause` says why.
  virtual bool clearProfilesFromMultiProfileScreen(QString *cause) = 0;
  virtual void stopVPNConnection() = 0;
  virtual void startVPNConnection(const profile::KovaProfilePtr &profile) = 0;
  virtual void clearAcceptedCertifcates() = 0;
  // Makes the identities of inserted smart cards current before a sign-in may look for them.
  virtual void refreshKeychainForSmartCardItems() = 0;
  // Accepts the server certificate met last, for the host it was met on.
  // Accepts the certificate attached to the error the dialog was shown for (its user info).
  virtual void acceptLocalCertificate(const QVariantMap &shownFor) = 0;
  // The identity (certificate and private key) a certificate-information dictionary names.
  virtual std::optional<profile::ClientIdentity> clientIdentityForCertificate(const QVariantMap &certificateInfo) = 0;
  // The user name and password carried by the web sign-on's "sso_user" cookie for this gateway.
  virtual std::optional<SignInCredentials> ssoCredentialsFromCookies(const QVariantList &cookies,
                                                                     const QString &gatewayHost) = 0;
};

// The page an onboarding runs on. Main thread.
class OnboardingSurface {
public:
  virtual ~OnboardingSurface() = default;
  virtual BaseViewController &onboardingPage() = 0;
  // The gateway address of this attempt (asked afresh at every step).
  virtual QString onboardingAddress() const = 0;
  // A step runs: show the status and hold the controls as the page wants.
  virtual void onboardingBusy(const QString &status) = 0;
  // Back to idle (the page's reset).
  virtual void onboardingIdle() = 0;
  // The profile downloaded: the page leaves; the hand-over to the manager follows.
  virtual void onboardingFinished() = 0;
  // Replace the stored profiles with the new one (the saved-gateway screen's flow).
  virtual bool onboardingReplacesStoredProfiles() const { return false; }
  // A failed profile-list request after Cancel reads "Profile selection cancelled" (else it
  // is reported as any failure).
  virtual bool onboardingReportsCancelledFetchAsSelectionCancelled() const { return false; }
};

class GatewayOnboardingController : public QObject {
  Q_OBJECT
public:
  GatewayOnboardingController(OnboardingSurface &surface, OnboardingRequests &requests, QObject *parent = nullptr);
  ~GatewayOnboardingController() override;

  // Credentials known beforehand (the login page's full sign-in): no sign-in page is shown
  // for a user-name-and-password profile. Cleared by clearPresetCredentials.
  void setPresetCredentials(const SignInCredentials &credentials) { preset_ = credentials; }
  void clearPresetCredentials() { preset_.reset(); }

  // Starts with the surface's address: the authentication-profile download.
  void start();
  // Cancel: stops the running requests and resets. False when nothing was running.
  bool cancelCurrentOperation();
  bool isActivityInProgress() const { return isActivityInProgress_; }
  bool isHttpOperationsCancelledByUser() const { return cancelledByUser_.load(); }

  // --- the steps (main thread)
  void downloadAuthProfilesFromController(const profile::Controller &gateway, bool validateServerCertificate);
  void authenticationProfilesDownloadDidStart();
  void authenticationProfilesDownloadDidFinishSuccessfully(const QList<profile::AuthProfile> &profiles);
  void authenticationProfilesDownloadDidFinishWithError(const QVariantMap &userInfo);
  void showAuthProfiles(const QList<profile::AuthProfile> &profiles);
  void presentLoginViewController(const QString &message);
  void presentCertificatesListViewController();
  void presentSAMLViewController(const QString &authProfileName);
  void errorInvalidResponse();
  void showSSLCertificateError(const profile::GatewayError &error);
  void downloadKovaProfileWithValidServerCert(bool validateServerCertificate);
  void downloadKovaProfileForCertificate(const QVariantMap &certificateInfo);
  void kovaProfileDownloadDidStart();
  void kovaProfileDownloadDidFinishWithError(const QVariantMap &userInfo);
  void kovaProfileDownloadDidFinishSuccessfully(const profile::KovaProfilePtr &profile);
  void reportStoreFailure(const QString &cause);
  void showSSLCertificateErrorProfileDownload(const profile::GatewayError &error);
  void showSSLCertificateErrorCertProfileDownload(const profile::GatewayError &error);
  void showSSLCertificateErrorConfigDownload(const profile::GatewayError &error);
  void resetViewControllerDataModels();

  // The downloader of the current attempt (tests read its next-token flag).
  std::shared_ptr<profile::QVDownloadConfig> configDownloader() const { return configDownloader_; }

private:
  void chooseSignInMethod(const profile::AuthProfile &authProfile, bool afterChoice);
  // Runs `step` once a page that just left has finished sliding away (the page scheduler's delay).
  void afterPageLeft(std::function<void()> step);
  // "Server certificate error": Continue runs `onContinue`, anything else ends idle.
  void askAboutServerCertificate(const profile::GatewayError &error, std::function<void()> onContinue);
  void downloadConfig();
  void selectionCancelled();
  // Wrong credentials: "User authentication failed." on the sign-in page, the user name kept.
  void signInRefused();
  void endIdle();
  void post(std::function<void()> step);
  // Hands a worker's outcome to the main thread: clears `running`, then runs `step` unless a
  // newer attempt has started meanwhile.
  void postOutcome(quint64 attempt, std::atomic<bool> *running, std::function<void()> step);
  void runInBackground(std::function<void()> work);
  profile::Controller gatewayFromAddress() const;
  void handleProfileData(const QByteArray &data, bool withCredentials);
  QVariantMap errorInfo(const QString &description) const;

  OnboardingSurface &surface_;
  OnboardingRequests &requests_;
  QThreadPool pool_;
  profile::ClientCerificateAuthManager certificateSignIn_;
  std::shared_ptr<profile::QVDownloadConfig> configDownloader_;
  QList<profile::AuthProfile> authenticationProfiles_;
  std::optional<QVariantMap> userSelectedCertificate_;
  std::optional<profile::ClientIdentity> identity_;
  std::optional<SignInCredentials> preset_;
  std::atomic<bool> cancelledByUser_{false};
  std::atomic<bool> fetchRunning_{false};
  std::atomic<bool> downloadRunning_{false};
  bool isActivityInProgress_ = false;
  quint64 attempt_ = 0; // one per start
};

} // namespace kova::ui
