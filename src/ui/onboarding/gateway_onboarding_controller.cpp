/*
 * Takes the user from a typed gateway address to a stored VPN profile. start() checks the address
 * and fetches the authentication profiles; the chosen profile's type leads to a SAML, certificate
 * or credential page, and that page's answer starts the profile download, whose result is parsed,
 * stored and handed on. Gateway requests run on a small thread pool, and postOutcome brings their
 * results back to this object's thread, where the surface and the state are handled.
 * configDownloader_ carries the choices from step to step, attempt_ tells a current outcome from
 * an abandoned one, and cancelledByUser_ makes late results go unused. Each kind of request has a
 * running flag that admits one at a time.
 */
#include "ui/onboarding/gateway_onboarding_controller.h"

#include "app/manager/page_names.h"
#include "platform/core/pool_task.h"
#include "profile/gateway/gateway_address.h"
#include "profile/model/kova_profile.h"
#include "support/errors/qv_error.h"
#include "support/log/logger.h"
#include "ui/look/accessibility.h"
#include "ui/look/decoration.h"
#include "ui/look/programming_error.h"
#include "ui/look/scheduler.h"

#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QUrl>

namespace kova::ui {

namespace {
constexpr std::int32_t kModule = kLogModuleProduct;
// How long afterPageLeft waits before the next page or prompt is presented, so that it does not
// start while the last page is still leaving.
constexpr int kChoiceDelayMs = 600;

using profile::AuthProfile;
using profile::GatewayError;

// An untrusted server certificate is kept apart from other failures because the user can accept it
// and try again, while the others end in a banner.
bool isUntrusted(const GatewayError &error) { return error.code == profile::kServerUntrustedErrorCode; }

// The gateway turned the credentials down: it answered the sign-in, or the profile request that
// follows a failed sign-in, with 401 or 403.
bool isRefusedSignIn(const GatewayError &error) {
  // When the error carries no status, the value is an invalid QVariant and toInt() gives 0, which
  // matches neither 401 nor 403, so such an error counts as an ordinary failure.
  const QVariant status = error.userInfo.value(QLatin1String(profile::kHTTPStatusCodeKey));
  return error.code == profile::kURLErrorBadServerResponse && (status.toInt() == 401 || status.toInt() == 403);
}

// The address may end in a port. QUrl takes the URL apart, and host() returns the name without it,
// which is the form passed on with the SAML cookies.
QString hostOf(const QString &address) {
  const QUrl url(profile::gatewayUrl(address, QStringLiteral("/")));
  return url.host();
}
} // namespace

GatewayOnboardingController::GatewayOnboardingController(OnboardingSurface &surface, OnboardingRequests &requests,
                                                         QObject *parent)
    : QObject(parent), surface_(surface), requests_(requests) {
  // Two threads, because the profile fetch and the profile download have separate running flags:
  // one of each can be blocked in a request at the same time.
  pool_.setMaxThreadCount(2);
}

// Workers hold a plain pointer to this object, so it may not go away before they end. The requests
// are cancelled first, since waitForDone() would otherwise last as long as the slowest one.
// Outcomes they still post are discarded by Qt together with the object.
GatewayOnboardingController::~GatewayOnboardingController() {
  cancelledByUser_ = true;
  profile::URLSessionManager::sharedInstance().cancelAllDataTask();
  certificateSignIn_.cancelNetworkOperation();
  pool_.waitForDone();
}

// Queued even when called on this object's own thread: the call returns first and the step runs
// later from the event loop. Steps still waiting when the object is destroyed never run.
void GatewayOnboardingController::post(std::function<void()> step) {
  QMetaObject::invokeMethod(this, std::move(step), Qt::QueuedConnection);
}

// The last act of a worker. The attempt number was read when the request started; if start() has
// raised attempt_ from 3 to 4 since then, an outcome carrying 3 clears its running flag and does
// nothing else.
void GatewayOnboardingController::postOutcome(quint64 attempt, std::atomic<bool> *running, std::function<void()> step) {
  post([this, attempt, running, step = std::move(step)] {
    // Cleared before the attempt check, so that an abandoned request does not block later ones,
    // and before the step, because a step may start the next request under the same flag, as the
    // certificate sign-in does with downloadConfig().
    if (running)
      *running = false;
    if (attempt != attempt_) {
      // The user cancelled that attempt and started another: its outcome must not touch this one.
      QVLOG(kLogInfo, kModule, "Outcome of an abandoned onboarding attempt dropped");
      return;
    }
    step();
  });
}

// The work runs off this object's thread. It should use copies captured beforehand and reach the
// surface or the controller's state through postOutcome.
void GatewayOnboardingController::runInBackground(std::function<void()> work) {
  pool_.start(kova::platform::releasingOpenSslThreadState(std::move(work)));
}

// Reads the address from the surface at each call, so a retry after the certificate dialog uses
// what the surface holds at that moment.
profile::Controller GatewayOnboardingController::gatewayFromAddress() const {
  return profile::Controller(surface_.onboardingAddress(), QString(), QString());
}

// Puts a text under the same key the gateway errors use, so the message display gets one shape of
// map whether the error arose here or in a request.
QVariantMap GatewayOnboardingController::errorInfo(const QString &description) const {
  return {{QString::fromLatin1(NSLocalizedDescriptionKey), description}};
}

void GatewayOnboardingController::start() {
  // Raised before the address is checked, so even a start that stops at an invalid address makes
  // the outcomes of earlier attempts stale.
  ++attempt_;
  const QString address = surface_.onboardingAddress();
  if (!profile::isValidGatewayAddress(address)) {
    // Only a host name or address with an optional port goes into a URL.
    surface_.onboardingPage().host().showMessageWithType(
        1, localized("Invalid user input"),
        errorInfo(localized("Enter a server address: a host name or IP address, optionally with :port")));
    return;
  }
  downloadAuthProfilesFromController(gatewayFromAddress(), true);
}

// ---- authentication profiles

void GatewayOnboardingController::downloadAuthProfilesFromController(const profile::Controller &gateway,
                                                                     bool validateServerCertificate) {
  // exchange() tests and sets the flag in one step. From here on, the posted outcome is what
  // clears it.
  if (fetchRunning_.exchange(true)) {
    return; // one at a time; a second request is dropped
  }
  authenticationProfilesDownloadDidStart();
  // A new object for each fetch, so no user name, password or chosen profile is carried over from
  // the fetch before.
  configDownloader_ = std::make_shared<profile::QVDownloadConfig>(gateway, std::nullopt, QString(), QString());
  cancelledByUser_ = false;
  // The worker shares ownership, so the object outlives the request even if configDownloader_ is
  // replaced or reset meanwhile.
  auto downloader = configDownloader_;
  const quint64 attempt = attempt_;
  runInBackground([this, downloader, validateServerCertificate, attempt] {
    GatewayError error;
    // Blocks the worker. No value means failure, described in error; an empty list is a success
    // and later leads to the default profile.
    const std::optional<QList<AuthProfile>> profiles = downloader->getAuthProfiles(validateServerCertificate, &error);
    postOutcome(attempt, &fetchRunning_, [this, profiles, error] {
      if (profiles) {
        if (cancelledByUser_) {
          QVLOG(kLogInfo, kModule, "Auth profiles arrived after the user cancelled");
          return;
        }
        authenticationProfilesDownloadDidFinishSuccessfully(*profiles);
      } else if (isUntrusted(error)) {
        // After a cancel nobody should be asked about the certificate any more, so the accepted
        // ones are dropped and no dialog opens.
        if (cancelledByUser_)
          requests_.clearAcceptedCertifcates();
        else
          showSSLCertificateError(error);
      } else {
        // A fetch broken off by a cancel can end here too; the handler tells it from a real
        // failure by isActivityInProgress_.
        authenticationProfilesDownloadDidFinishWithError(error.userInfo);
      }
    });
  });
}

void GatewayOnboardingController::authenticationProfilesDownloadDidStart() {
  isActivityInProgress_ = true;
  // A new try: the banner of the last one is over.
  surface_.onboardingPage().host().hideMessage();
  surface_.onboardingBusy(localized("Fetching authentication servers..."));
}

void GatewayOnboardingController::authenticationProfilesDownloadDidFinishWithError(const QVariantMap &userInfo) {
  requests_.clearAcceptedCertifcates();
  BaseViewController &page = surface_.onboardingPage();
  // Still true means the fetch failed by itself. A cancel has already cleared it through
  // resetViewControllerDataModels(), which also made the surface idle, so the other two branches
  // only choose the wording.
  if (isActivityInProgress_) {
    page.host().showMessageWithType(1, localized("Download failed"), userInfo);
    resetViewControllerDataModels();
  } else if (surface_.onboardingReportsCancelledFetchAsSelectionCancelled()) {
    page.host().showMessageWithType(1, localized("Profile selection cancelled"), {});
  } else {
    page.host().showMessageWithType(1, localized("Download failed"), userInfo);
  }
}

void GatewayOnboardingController::showSSLCertificateError(const GatewayError &error) {
  QVLOG(kLogInfo, kModule, "SSLCertificateError %s", qPrintable(error.localizedDescription()));
  // The retry validates the server again, so the acceptance has to be recorded before the request
  // starts. It repeats the whole fetch with a new download object.
  askAboutServerCertificate(error, [this, error] {
    requests_.acceptLocalCertificate(error.userInfo);
    downloadAuthProfilesFromController(gatewayFromAddress(), true);
  });
}

// Shared by the four certificate questions. Button 1 runs onContinue; any other result ends the
// attempt and drops the certificates accepted so far.
void GatewayOnboardingController::askAboutServerCertificate(const GatewayError &error, std::function<void()> onContinue) {
  QPointer<GatewayOnboardingController> self(this);
  surface_.onboardingPage().host().showDialogWithTitle(
      localized("Server certificate error"), BaseViewController::getInvalidSSLMessage(error),
      [self, onContinue](int button, const QVariant &) {
        // This check also protects onContinue: the callers' lambdas hold a plain this, which is
        // valid only while the controller lives.
        if (!self)
          return;
        if (button == 1) {
          onContinue();
        } else {
          QVLOG(kLogInfo, kModule, "SSLCertificate Cancel action");
          self->endIdle();
        }
      });
}

void GatewayOnboardingController::authenticationProfilesDownloadDidFinishSuccessfully(
    const QList<AuthProfile> &profiles) {
  isActivityInProgress_ = false;
  surface_.onboardingIdle();
  // With two or more profiles the user picks one. A single profile is taken without asking, and an
  // empty list gives the default profile, so 0 or 1 entries go straight to the sign-in step.
  if (profiles.size() >= 2) {
    showAuthProfiles(profiles);
    return;
  }
  const AuthProfile chosen = profiles.isEmpty() ? AuthProfile::defaultAuthProfile() : profiles.first();
  // Must be set before the sign-in step, because both ways of starting a profile download refuse
  // to run without an authentication profile.
  configDownloader_->authProfile = chosen;
  chooseSignInMethod(chosen, false);
}

// Picks the page by profile type; a type that is neither SAML nor certificate gets the credential
// page. afterChoice is true when the list page has just closed, in which case the next page waits
// for it to leave.
void GatewayOnboardingController::chooseSignInMethod(const AuthProfile &authProfile, bool afterChoice) {
  auto next = [this, authProfile] {
    if (authProfile.profileType == AuthProfile::kTypeSaml) {
      QVLOG(kLogInfo, kModule, "SAML based auth profile");
      presentSAMLViewController(authProfile.name);
    } else if (authProfile.profileType == AuthProfile::kTypeCertificate) {
      QVLOG(kLogInfo, kModule, "Certificate based auth profile");
      presentCertificatesListViewController();
    } else {
      QVLOG(kLogInfo, kModule, "Credential based auth profile");
      presentLoginViewController(QString());
    }
  };
  if (!afterChoice) {
    next();
    return;
  }
  afterPageLeft(next);
}

void GatewayOnboardingController::afterPageLeft(std::function<void()> step) {
  // A page that just asked to leave is still sliding away; the next one follows it.
  QPointer<GatewayOnboardingController> self(this);
  // The page's scheduler is not told about this object, so the step checks the guarded pointer
  // itself. That also lets callers pass steps that capture a plain this.
  auto delayed = [self, step] {
    if (self)
      step();
  };
  if (Scheduler *scheduler = surface_.onboardingPage().context().scheduler)
    scheduler->schedule(kChoiceDelayMs, delayed);
  else
    QTimer::singleShot(kChoiceDelayMs, this, delayed);
}

void GatewayOnboardingController::showAuthProfiles(const QList<AuthProfile> &profiles) {
  // Presenting a page is GUI work and must happen on this object's thread; a call from elsewhere
  // is reported and nothing is shown.
  if (QThread::currentThread() != thread()) {
    reportProgrammingError(QStringLiteral("Funtion - %1 line - %2 Error - GUI update message called on background thread")
                               .arg(QLatin1String(__func__))
                               .arg(__LINE__));
    return;
  }
  if (profiles.isEmpty()) {
    reportProgrammingError(QStringLiteral("Auth profile list is empty. Expected 2 or more auth profiles"));
    return;
  }
  authenticationProfiles_ = profiles;
  // The list page takes its input as a KovaProfile, so the authentication profiles are wrapped in
  // one that has no controllers.
  auto listProfile = std::make_shared<profile::KovaProfile>(QList<profile::Controller>(), profiles, QVariantMap());
  BaseViewController &page = surface_.onboardingPage();
  QPointer<GatewayOnboardingController> self(this);
  page.presentViewController(
      QLatin1String(app::pages::kWebAuthenticationListViewController),
      {{QLatin1String(keyInputAttributeKovaProfile), QVariant::fromValue(listProfile)},
       {QLatin1String(app::pages::keyAddressName), surface_.onboardingAddress()}},
      Transition::FromTop, [self](const QVariant &result) {
        if (!self)
          return;
        // A page closed without a choice returns something that is not an AuthProfile. A missing
        // download object counts as cancelled too, since the choice would have nowhere to go.
        if (!result.canConvert<AuthProfile>() || !self->configDownloader_) {
          self->selectionCancelled();
          return;
        }
        const AuthProfile chosen = result.value<AuthProfile>();
        // The announcer is optional; without one the choice goes on unannounced.
        if (Announcer *announcer = self->surface_.onboardingPage().context().announcer)
          announcer->postAccessibilityNotification(QStringLiteral("selected Auth profile"));
        self->configDownloader_->authProfile = chosen;
        self->chooseSignInMethod(chosen, true);
      });
}

// Common end for a page left without an answer: accepted certificates are dropped and the surface
// is made idle before the banner appears.
void GatewayOnboardingController::selectionCancelled() {
  requests_.clearAcceptedCertifcates();
  resetViewControllerDataModels();
  surface_.onboardingPage().host().showMessageWithType(1, localized("Profile selection cancelled"), {});
}

// ---- sign-in pages

void GatewayOnboardingController::presentLoginViewController(const QString &message) {
  // With preset credentials no page is presented: they are copied into the download object and the
  // download starts at once.
  if (preset_ && configDownloader_) {
    if (!message.isEmpty()) {
      // The credentials came from the sign-in page itself, which cannot ask over itself.
      QVLOG(kLogInfo, kModule, "Next token asked during a full sign-in");
      configDownloader_->isPinBasedAuth = false;
      kovaProfileDownloadDidFinishWithError(errorInfo(message));
      return;
    }
    // The credentials were typed before the download started.
    configDownloader_->userName = preset_->userName;
    configDownloader_->password = preset_->password;
    downloadKovaProfileWithValidServerCert(true);
    return;
  }
  // The message is added only when there is one, such as the gateway's next-token prompt; an
  // ordinary sign-in passes just the address.
  QVariantMap input{{QLatin1String(app::pages::keyAddressName), surface_.onboardingAddress()}};
  if (!message.isEmpty())
    input.insert(QLatin1String(kLoginInformationMessageKey), message);
  QPointer<GatewayOnboardingController> self(this);
  surface_.onboardingPage().presentViewController(
      QLatin1String(app::pages::kLoginViewController), input, Transition::FromTop, [self](const QVariant &result) {
        if (!self)
          return;
        const QVariantMap answer = result.toMap();
        // A result that is not a map turns into an empty one here, so closing the page without an
        // answer ends as a cancelled selection.
        if (answer.isEmpty() || !self->configDownloader_) {
          self->selectionCancelled();
          return;
        }
        // Kept in the download object rather than passed along, because the retry after a
        // certificate question reads them from there, and the finished profile gets them from
        // there as well.
        self->configDownloader_->userName = answer.value(QLatin1String(keyInputAttributeUsername)).toString();
        self->configDownloader_->password = answer.value(QLatin1String(keyInputAttributePassword)).toString();
        self->downloadKovaProfileWithValidServerCert(true);
      });
}

void GatewayOnboardingController::presentCertificatesListViewController() {
  QPointer<GatewayOnboardingController> self(this);
  surface_.onboardingPage().presentViewController(
      QLatin1String(app::pages::kXAuthViewController),
      {{QLatin1String(keyInputAttributeXauthType), 2},
       {QLatin1String(kScreenNameKey), QStringLiteral("serverAuthentication")},
       {QLatin1String(app::pages::keyAddressName), surface_.onboardingAddress()}},
      Transition::FromTop, [self](const QVariant &result) {
        if (!self)
          return;
        // The map goes on unchanged to the certificate download, which stores it so that a retry
        // need not ask the user to choose again.
        const QVariantMap certificate = result.toMap();
        if (certificate.isEmpty()) {
          QVLOG(kLogInfo, kModule, "No Certificate was selected,Profile selection was cancelled.");
          self->selectionCancelled();
          return;
        }
        self->downloadKovaProfileForCertificate(certificate);
      });
}

void GatewayOnboardingController::presentSAMLViewController(const QString &authProfileName) {
  QVariantMap input{{QLatin1String(app::pages::keyAddressName), surface_.onboardingAddress()}};
  // An unnamed profile leaves the key out instead of passing an empty name.
  if (!authProfileName.isEmpty())
    input.insert(QLatin1String(app::pages::keySAMLAuthProfileName), authProfileName);
  QVLOG(kLogInfo, kModule, "Presenting SAMLAuthenticationViewController");
  QPointer<GatewayOnboardingController> self(this);
  surface_.onboardingPage().presentViewController(
      QLatin1String(app::pages::kSAMLAuthenticationViewController), input, Transition::FromTop,
      [self](const QVariant &result) {
        if (!self)
          return;
        const QVariantMap answer = result.toMap();
        if (answer.isEmpty() || !self->configDownloader_) {
          QVLOG(kLogInfo, kModule, "cancelled from SAMLAuthenticationViewController");
          self->selectionCancelled();
          return;
        }
        QVLOG(kLogInfo, kModule, "provided valid credentials from SAMLAuthViewController");
        const QVariantList cookies = answer.value(QLatin1String(app::pages::keySAMLCookie)).toList();
        // Queued, so the page's callback returns before the cookies are evaluated and a download
        // starts. The controller and the download object are checked again because either may be
        // gone by then.
        self->post([self, cookies] {
          if (!self || !self->configDownloader_)
            return;
          const std::optional<SignInCredentials> credentials =
              self->requests_.ssoCredentialsFromCookies(cookies, hostOf(self->surface_.onboardingAddress()));
          if (!credentials) {
            self->errorInvalidResponse();
            return;
          }
          QVLOG(kLogInfo, kModule, "Got Valid SAML UserName %s, password *****", qPrintable(credentials->userName));
          // From here a SAML sign-in is an ordinary credential download: the user name and
          // password derived from the cookies take the place of typed ones.
          self->configDownloader_->userName = credentials->userName;
          self->configDownloader_->password = credentials->password;
          self->downloadKovaProfileWithValidServerCert(true);
        });
      });
}

void GatewayOnboardingController::errorInvalidResponse() {
  QVLOG(kLogError, kModule, "SAML Auth - Error Invalid Response");
  surface_.onboardingPage().host().showMessageWithType(1, localized("Download failed"),
                                                       profile::gatewayProductError(-15).userInfo);
  endIdle();
}

// ---- profile download

void GatewayOnboardingController::downloadKovaProfileWithValidServerCert(bool validateServerCertificate) {
  // All preconditions are tested before the running flag is taken, so an early return leaves the
  // flag clear. The message names the first missing part.
  if (!configDownloader_ || !configDownloader_->controller || !configDownloader_->authProfile) {
    reportProgrammingError(!configDownloader_               ? QStringLiteral("QVDownloadConfig object is nil")
                           : !configDownloader_->controller ? QStringLiteral("Controller object is nil in QVDownloadConfig")
                                                            : QStringLiteral("AuthProfile object is nil in QVDownloadConfig"));
    return;
  }
  if (downloadRunning_.exchange(true))
    return;
  kovaProfileDownloadDidStart();
  if (configDownloader_->isPinBasedAuth)
    QVLOG(kLogInfo, kModule, "perform auth in the next token mode");
  // A new download starts uncancelled; otherwise a cancel of an earlier request would make
  // handleProfileData() throw this result away.
  cancelledByUser_ = false;
  auto downloader = configDownloader_;
  const quint64 attempt = attempt_;
  runInBackground([this, downloader, validateServerCertificate, attempt] {
    GatewayError error;
    // The next-token answer is checked against the server like any other sign-in.
    // The client's default limit: a gateway that stalls or trickles ends as a failed download.
    const std::optional<QByteArray> data =
        downloader->downloadConfigFromExternalIP(profile::kDefaultGatewayTimeoutSeconds, &error, validateServerCertificate);
    // The next-token mode holds for one request. It is cleared before the outcome is posted, so
    // when the gateway asks for another token, the outcome can set it again without this line
    // undoing it.
    downloader->isPinBasedAuth = false;
    postOutcome(attempt, &downloadRunning_, [this, data, error, downloader] {
      if (data) {
        handleProfileData(*data, true);
        return;
      }
      if (error.code == profile::kNextPinErrorCode && !cancelledByUser_ && preset_) {
        // The credentials were typed on the page that runs this download: nobody has typed a
        // token, so nothing is sent; the page stays busy until the user cancels or edits.
        QVLOG(kLogInfo, kModule, "Handle Next Token %s", "(full sign-in: waiting for the user)");
      } else if (error.code == profile::kNextPinErrorCode && !cancelledByUser_) {
        // The controller waits for the user now, not for the network. With the activity flag
        // clear, a cancel during the prompt reports that nothing was running.
        surface_.onboardingIdle();
        isActivityInProgress_ = false;
        QVLOG(kLogInfo, kModule, "Handle Next Token %s", "(gateway prompt)");
        downloader->isPinBasedAuth = true;
        // For this error the description is itself a map holding the text. If it is not, the
        // prompt comes out empty and the page opens without a message.
        const QString prompt = error.userInfo.value(QLatin1String(NSLocalizedDescriptionKey)).toMap()
                                   .value(QStringLiteral("keyMessage")).toString();
        // The sign-in page asks again once its last showing has left.
        afterPageLeft([this, prompt] { presentLoginViewController(prompt); });
      } else if (isUntrusted(error)) {
        if (cancelledByUser_) {
          requests_.clearAcceptedCertifcates();
        } else {
          QVLOG(kLogInfo, kModule, "Handling profile download SSL error");
          showSSLCertificateErrorProfileDownload(error);
        }
      } else if (isRefusedSignIn(error) && !cancelledByUser_) {
        signInRefused();
      } else {
        kovaProfileDownloadDidFinishWithError(error.userInfo);
      }
    });
  });
}

void GatewayOnboardingController::signInRefused() {
  QVLOG(kLogError, kModule, "The gateway refused the sign-in");
  const QVariantMap refused = profile::gatewayProductError(-2).userInfo;
  isActivityInProgress_ = false;
  // Mirrors the choice in chooseSignInMethod(): a type other than SAML and certificate means that
  // the user typed a name and password, so asking again makes sense.
  const bool typedCredentials = configDownloader_ && configDownloader_->authProfile &&
                                configDownloader_->authProfile->profileType != AuthProfile::kTypeSaml &&
                                configDownloader_->authProfile->profileType != AuthProfile::kTypeCertificate;
  if (preset_ || !typedCredentials) {
    // The sign-in page runs this attempt itself (or nothing was typed): it stays, with its
    // address and user name.
    requests_.clearAcceptedCertifcates();
    resetViewControllerDataModels();
    surface_.onboardingPage().host().showMessageWithType(1, localized("Sign-in refused"), refused);
    return;
  }
  // Ask again on the sign-in page; the chosen authentication profile and any accepted server
  // certificate stay for the new try.
  surface_.onboardingIdle();
  // The page opens without a message of its own and the reason follows as a banner, which is
  // hidden when the next download starts. Until then the download object keeps the chosen profile.
  afterPageLeft([this, refused] {
    presentLoginViewController(QString());
    surface_.onboardingPage().host().showMessageWithType(1, localized("Sign-in refused"), refused);
  });
}

// First half of a certificate sign-in: the worker authenticates with the client certificate, and
// on success downloadConfig() fetches the profile in a second request.
void GatewayOnboardingController::downloadKovaProfileForCertificate(const QVariantMap &certificateInfo) {
  if (!configDownloader_ || !configDownloader_->authProfile) {
    reportProgrammingError(QStringLiteral("AuthProfile object is nil in QVDownloadConfig"));
    return;
  }
  if (downloadRunning_.exchange(true))
    return;
  kovaProfileDownloadDidStart();
  // Stored before anything can fail, because the retry after a server certificate question starts
  // from this copy.
  userSelectedCertificate_ = certificateInfo;
  identity_ = requests_.clientIdentityForCertificate(certificateInfo);
  if (!identity_) {
    // No worker was started, so no outcome will clear the flag. Left set, it would make later
    // downloads return without doing anything.
    downloadRunning_ = false;
    kovaProfileDownloadDidFinishWithError(errorInfo(localized("The chosen certificate's private key could not be read.")));
    return;
  }
  cancelledByUser_ = false;
  // Address, profile and identity are copied on this thread, so the worker reads neither the
  // surface nor members that may change meanwhile.
  const QString address = surface_.onboardingAddress();
  const AuthProfile authProfile = *configDownloader_->authProfile;
  const profile::ClientIdentity identity = *identity_;
  const quint64 attempt = attempt_;
  runInBackground([this, address, authProfile, identity, attempt] {
    std::optional<QByteArray> body;
    std::optional<GatewayError> error;
    // The callback has to run before this call returns: it writes to two locals by reference, and
    // they are read right afterwards.
    certificateSignIn_.authenticateServerForHostAddress(
        address, authProfile, identity, [&](const std::optional<QByteArray> &b, const std::optional<GatewayError> &e) {
          body = b;
          error = e;
        });
    if (error) {
      QVLOG(kLogError, kModule, "Failed to valide server response. Error - %s", qPrintable(error->localizedDescription()));
      const GatewayError failure = *error;
      postOutcome(attempt, &downloadRunning_, [this, failure] {
        if (isUntrusted(failure)) {
          if (cancelledByUser_)
            requests_.clearAcceptedCertifcates();
          else
            showSSLCertificateErrorCertProfileDownload(failure);
          return;
        }
        // Only the description is passed on for the banner; the other entries of the error are
        // left out.
        kovaProfileDownloadDidFinishWithError(
            {{QLatin1String(NSLocalizedDescriptionKey), failure.userInfo.value(QLatin1String(NSLocalizedDescriptionKey))}});
      });
      return;
    }
    if (!body || body->isEmpty()) {
      // Nothing to go on: end the wait instead of spinning until Cancel.
      postOutcome(attempt, &downloadRunning_,
                  [this] { kovaProfileDownloadDidFinishWithError(profile::gatewayProductError(-15).userInfo); });
      return;
    }
    // The body only has to be present; its content is not used. The outcome releases
    // downloadRunning_ before the step runs, so downloadConfig() can take the same flag.
    postOutcome(attempt, &downloadRunning_, [this] { downloadConfig(); });
  });
}

// Second half of the certificate sign-in. Unlike the other starts it leaves cancelledByUser_
// alone, so a cancel made during the first half still discards the profile. The busy display of
// the first half stays on.
void GatewayOnboardingController::downloadConfig() {
  if (!configDownloader_ || !configDownloader_->controller)
    return;
  if (downloadRunning_.exchange(true))
    return;
  QVLOG(kLogInfo, kModule, "Requesting to get kova profile");
  auto downloader = configDownloader_;
  const quint64 attempt = attempt_;
  runInBackground([this, downloader, attempt] {
    GatewayError error;
    const std::optional<QByteArray> data =
        downloader->doGETConfigOperation(downloader->controller->external_ip(), true, &error, QString());
    postOutcome(attempt, &downloadRunning_, [this, data, error] {
      // Three results: data with content is parsed, an empty answer counts as a failed download,
      // and no data at all is judged by the error.
      if (data && !data->isEmpty()) {
        handleProfileData(*data, false);
      } else if (data) {
        QVLOG(kLogError, kModule, "Kova Profile couldn't download");
        kovaProfileDownloadDidFinishWithError(profile::gatewayProductError(-15).userInfo);
      } else if (isUntrusted(error)) {
        if (cancelledByUser_)
          requests_.clearAcceptedCertifcates();
        else
          showSSLCertificateErrorConfigDownload(error);
      } else {
        kovaProfileDownloadDidFinishWithError(error.userInfo);
      }
    });
  });
}

// Both download paths meet here. withCredentials is true for the user name and password path and
// false after a certificate sign-in, which has none to store.
void GatewayOnboardingController::handleProfileData(const QByteArray &data, bool withCredentials) {
  if (cancelledByUser_) {
    QVLOG(kLogInfo, kModule, "Profile arrived after the user cancelled");
    return;
  }
  auto profile = std::make_shared<profile::KovaProfile>(profile::KovaProfile::fromConfigData(data));
  // Added before the profile is stored, and while the download object still exists; the success
  // handler releases it.
  if (withCredentials && configDownloader_) {
    profile->setUserName(configDownloader_->userName);
    profile->setPassword(configDownloader_->password);
  }
  // Data that did not parse reports the profile's own error, or the general product error when the
  // profile has none, so the banner has a cause to show.
  if (!profile->isInititalized()) {
    kovaProfileDownloadDidFinishWithError(
        profile->error().isNull() ? profile::gatewayProductError(-15).userInfo : profile->error().toError().userInfo);
    return;
  }
  if (profile->name().isEmpty()) {
    // The manager stores no profile without a name: that download did not give a profile.
    QVLOG(kLogError, kModule, "Downloaded profile has no name");
    kovaProfileDownloadDidFinishWithError(profile::gatewayProductError(-15).userInfo);
    return;
  }
  kovaProfileDownloadDidFinishSuccessfully(profile);
}

void GatewayOnboardingController::kovaProfileDownloadDidStart() {
  isActivityInProgress_ = true;
  // A new try (the right password after a wrong one): the banner of the last one is over.
  surface_.onboardingPage().host().hideMessage();
  surface_.onboardingBusy(localized("Downloading VPN profile..."));
}

void GatewayOnboardingController::kovaProfileDownloadDidFinishWithError(const QVariantMap &userInfo) {
  // An acceptance does not outlive a failed attempt: the next try has to ask about the certificate
  // again.
  requests_.clearAcceptedCertifcates();
  isActivityInProgress_ = false;
  resetViewControllerDataModels();
  surface_.onboardingPage().host().showMessageWithType(1, localized("Download failed"), userInfo);
  QVLOG(kLogInfo, kModule, "kovaProfileDownloadDidFinishWithError");
}

void GatewayOnboardingController::kovaProfileDownloadDidFinishSuccessfully(const profile::KovaProfilePtr &profile) {
  QVLOG(kLogInfo, kModule, "kovaProfileDownloadDidFinishSuccessfully");
  isActivityInProgress_ = false;
  // The attempt is over and the profile already holds its credentials. A page answer that still
  // arrives finds no download object and is treated as a cancelled selection.
  configDownloader_.reset();
  QString cause;
  // The old profiles go only now that the new one is here. When they cannot go, they stay the
  // stored ones and the new one is not stored beside them.
  if (surface_.onboardingReplacesStoredProfiles() && !requests_.clearProfilesFromMultiProfileScreen(&cause)) {
    QVLOG(kLogError, kModule, "Stored profiles could not be cleared before the new one: %s", qPrintable(cause));
    reportStoreFailure(cause);
    return;
  }
  if (!requests_.storeKovaProfile(profile, &cause)) {
    QVLOG(kLogError, kModule, "The downloaded profile could not be stored: %s", qPrintable(cause));
    reportStoreFailure(cause);
    return;
  }
  // Reached only when the store succeeded, so the surface never reports success for a profile that
  // was not saved; the profile is handed on last.
  surface_.onboardingFinished();
  requests_.handleKovaProfileDownload(profile);
}

// Not shown as stored: the page stays idle and says why.
void GatewayOnboardingController::reportStoreFailure(const QString &cause) {
  endIdle();
  surface_.onboardingPage().host().showMessageWithType(1, localized("Failed to save VPN configuration"),
                                                       QVError::getMessageInfoWithSuggestion(-4, cause));
}

void GatewayOnboardingController::showSSLCertificateErrorProfileDownload(const GatewayError &error) {
  QVLOG(kLogInfo, kModule, "SSLCertificateError %s", qPrintable(error.localizedDescription()));
  askAboutServerCertificate(error, [this, error] {
    QVLOG(kLogInfo, kModule, "SSLCertificate OK action");
    requests_.acceptLocalCertificate(error.userInfo);
    // A retry needs both the name and the password. If either is empty the attempt ends, and
    // endIdle() also drops the certificate accepted just above.
    if (configDownloader_ && !configDownloader_->userName.isEmpty() && !configDownloader_->password.isEmpty())
      downloadKovaProfileWithValidServerCert(true);
    else
      endIdle();
  });
}

void GatewayOnboardingController::showSSLCertificateErrorCertProfileDownload(const GatewayError &error) {
  askAboutServerCertificate(error, [this, error] {
    // Without the stored choice there is nothing to sign in with. Otherwise the whole certificate
    // sign-in is repeated, including loading the identity.
    if (!userSelectedCertificate_) {
      endIdle();
      return;
    }
    requests_.acceptLocalCertificate(error.userInfo);
    downloadKovaProfileForCertificate(*userSelectedCertificate_);
  });
}

void GatewayOnboardingController::showSSLCertificateErrorConfigDownload(const GatewayError &error) {
  askAboutServerCertificate(error, [this, error] {
    // The sign-in itself has already succeeded, so only the second request is repeated.
    requests_.acceptLocalCertificate(error.userInfo);
    downloadConfig(); // on the worker, not in the dialog's callback
  });
}

// ---- reset and cancel

void GatewayOnboardingController::endIdle() {
  // Ends an attempt without a banner; callers that have something to report show it themselves.
  requests_.clearAcceptedCertifcates();
  isActivityInProgress_ = false;
  resetViewControllerDataModels();
}

void GatewayOnboardingController::resetViewControllerDataModels() {
  isActivityInProgress_ = false;
  // The session manager is shared, so it is left alone when no request of this controller is
  // running. After a cancel the flags stay set until the worker returns and its outcome is
  // delivered.
  if (fetchRunning_ || downloadRunning_) {
    profile::URLSessionManager::sharedInstance().cancelAllDataTask();
    certificateSignIn_.cancelNetworkOperation();
  }
  surface_.onboardingIdle();
}

// Returns whether there was an activity to stop. The cancel is recorded either way, and before the
// requests are broken off, so their outcomes already see it. During a fetch this gives true; while
// a sign-in page waits for input it gives false.
bool GatewayOnboardingController::cancelCurrentOperation() {
  requests_.clearAcceptedCertifcates();
  cancelledByUser_ = true;
  if (!isActivityInProgress_)
    return false;
  QVLOG(kLogInfo, kModule, "Cancelling current running Operation");
  resetViewControllerDataModels();
  return true;
}

} // namespace kova::ui
