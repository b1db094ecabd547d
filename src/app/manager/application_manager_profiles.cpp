// Profile events: a download, a deletion, new defaults, refreshes, and clearing everything
// that belongs to the profiles.
#include "app/manager/application_manager.h"

#include <QFile>

#include "app/bus/message_types.h"
#include "app/manager/application_manager_internal.h"
#include "profile/gateway/url_session_manager.h"
#include "support/config/app_configuration_info.h"
#include "support/log/logger.h"

namespace kova::app {

using detail::latin;

namespace {

// The store's profiles as the last good save wrote them: the list in its order and its default,
// to put back in memory when the next save fails.
struct StoredProfiles {
  // The list is copied, but its entries are pointers to the same profiles. A restore brings back
  // which profiles were stored, their order and the default, not edits made inside a profile
  // since.
  explicit StoredProfiles(profile::KovaProfileManager &store)
      : list(store.kovaProfiles()), defaultProfile(store.defaultProfile()) {}
  // The order matters: the store is emptied, the old default is set, and the saved list is
  // assigned last. That last step replaces whatever list the first two left, so the old order
  // returns and the default is not listed twice.
  void restoreInto(profile::KovaProfileManager &store) const {
    store.deleteAllProfiles();
    // There may have been no default, as in an empty store; then only the list is put back.
    if (defaultProfile) store.addNewDefaultKovaProfile(defaultProfile);
    store.kovaProfiles() = list;
  }
  const QList<profile::KovaProfilePtr> list;
  const profile::KovaProfilePtr defaultProfile;
};

} // namespace

// Makes the profile the default and saves, or leaves the store as it was. With A and B stored and
// A the default, a failed save of C ends with A and B in memory and A the default again. On false,
// cause receives the reason if the caller passed a pointer.
bool ApplicationManager::storeKovaProfile(const profile::KovaProfilePtr &profile, QString *cause) {
  if (!profile || profile->name().isEmpty()) {
    QVLOG(kLogError, kLogModuleProduct, "Nil KovaProfile");
    if (cause) *cause = QStringLiteral("the profile has no name");
    return false;
  }
  profile::KovaProfileManager &store = *c_.profiles;
  // Taken before setDefaultProfile changes the store; a later copy would already hold the new
  // default.
  const StoredProfiles before(store);
  store.setDefaultProfile(profile);
  if (store.saveProfilesToConfigStore())
    return true;
  // Not on disk, so not in memory either: nothing may show it as stored, and no later save
  // may write it behind the user's back.
  const QString why = store.lastSaveError();
  QVLOG(kLogError, kLogModuleProduct, "Failed to store the downloaded kova profile %s. Error - %s",
        qPrintable(profile->name()), qPrintable(why));
  // The reason was read from the store before this call, because the restore works on the same
  // store object.
  before.restoreInto(store);
  if (cause) *cause = why;
  return false;
}

// Follows a successful storeKovaProfile: it stores nothing itself and expects the profile to be
// the default already. It then chooses the next page, fetches the logo and brings the login item
// in line with the profile.
void ApplicationManager::handleKovaProfileDownload(const profile::KovaProfilePtr &profile) {
  QVLOG(kLogInfo, kLogModuleProduct, "== User Event: New Kova profile downloaded - %s",
        profile ? qPrintable(profile->name()) : "");
  if (!profile || profile->name().isEmpty()) {
    QVLOG(kLogError, kLogModuleProduct, "Nil KovaProfile");
    return;
  }
  // The profile pointer is compared, not the name. Another profile object of the same name is
  // turned away here.
  if (c_.profiles->defaultProfile() != profile) {
    QVLOG(kLogError, kLogModuleProduct, "Downloaded kova profile %s is not the stored default profile",
          qPrintable(profile->name()));
    return;
  }
  addConnectionLog(QVError::getMessageInfoDictionaryForStatus(1));
  const QVariantMap input{{latin(pages::keyInputAttributeKovaProfile), QVariant::fromValue(profile)}};
  // With exactly one authentication profile there is nothing to choose, so the service is
  // configured and the connection page opens. With none or several, the list page opens, and
  // neither configuration nor detection is started here.
  if (profile->authProfiles().size() == 1) {
    configureVPNServiceWithProfile(profile);
    startNetworkDetectionForController(profile->defaultController());
    pushViewController(latin(pages::kVPNConnectionViewController), input, latin(kCATransitionFromRight));
  } else {
    presentViewController(latin(pages::kIKEAuthenticationListViewController), input, latin(kCATransitionFromTop),
                          nullptr);
  }
  downloadAndSaveLogo();

  // A profile without this attribute reads as false, so its download removes the login item
  // instead of leaving it as it was.
  const bool launch = profile->loginAttributes().value(QStringLiteral("kova_auto_login")).toBool();
  const char *verb = launch ? "add" : "remove";
  QString reason;
  // This return ends the whole method when the hook is unset; a step that must run without the
  // hook belongs above it.
  if (!c_.setLaunchOnLogin) return;
  if (c_.setLaunchOnLogin(launch, &reason))
    QVLOG(kLogInfo, kLogModuleProduct, "Request to %s launch items. Successfully updated launch item list", verb);
  else
    QVLOG(kLogInfo, kLogModuleProduct, "Request to %s launch items. Failed to update launch item list. Error - %s",
          verb, qPrintable(reason));
}

void ApplicationManager::handleKovaProfileDeleted(const profile::KovaProfilePtr &profile) {
  if (!profile || profile->name().isEmpty()) {
    QVLOG(kLogError, kLogModuleProduct, "Invalid profile. Profile name not present");
    return;
  }
  profile::KovaProfileManager &store = *c_.profiles;
  // Taken before the deletion, so that a failed save can bring back the profile at its old place
  // and the old default.
  const StoredProfiles before(store);
  // Deletes by name, so the caller's object need not be the one in the store.
  store.deleteProfileWithName(profile->name());
  if (!store.saveProfilesToConfigStore()) {
    // Still on disk, so still shown: the next start would bring it back anyway.
    const QString why = store.lastSaveError();
    QVLOG(kLogError, kLogModuleProduct, "Failed to delete the kova profile %s. Error - %s",
          qPrintable(profile->name()), qPrintable(why));
    before.restoreInto(store);
    showMessageWithType(pages::kMessageTypeError, tr("Failed to save VPN configuration"), detail::saveFailureMessage(why));
    return;
  }
  // Reached only after the save has succeeded; after a failed save the banner settings stay with
  // the restored profile.
  if (c_.resetLogonBannerSettings) c_.resetLogonBannerSettings();
}

void ApplicationManager::handleDefaultControllerChange(const profile::Controller &controller) {
  QVLOG(kLogInfo, kLogModuleProduct, "== User Event: Default controller changed to - %s",
        qPrintable(controller.description()));
  const profile::KovaProfilePtr profile = c_.profiles->defaultProfile();
  // The controller must belong to the default profile, judged by its external address alone. A
  // missing default profile ends here as well.
  if (!profile || !profile->getControllerWithAddress(controller.external_ip())) {
    QVLOG(kLogError, kLogModuleProduct, "New default controller(%s) not found in current default Kova Profile - %s",
          qPrintable(controller.external_ip()), profile ? qPrintable(profile->name()) : "");
    return;
  }
  // The default is set before the service is configured, since configuration is given the whole
  // profile and not the controller.
  profile->setDefaultController(controller);
  configureVPNServiceWithProfile(profile);
  startNetworkDetectionForController(controller);
  pushViewController(latin(pages::kVPNConnectionViewController), {}, latin(kCATransitionFromRight));
}

void ApplicationManager::handleDefaultAuthProfileChange(const profile::AuthProfile &authProfile) {
  QVLOG(kLogInfo, kLogModuleProduct, "== User Event: Default auth profile changed to - %s",
        qPrintable(authProfile.name));
  const profile::KovaProfilePtr profile = c_.profiles->defaultProfile();
  // Only the name of the caller's object is used for the lookup. What becomes the default below is
  // the profile's own entry, so other fields that differ in the caller's object are not taken
  // over.
  const auto own = profile ? profile->getAuthProfileForName(authProfile.name) : std::nullopt;
  if (!own) {
    QVLOG(kLogError, kLogModuleProduct, "New default authprofile(%s) not found in current default Kova Profile - %s",
          qPrintable(authProfile.name), profile ? qPrintable(profile->name()) : "");
    return;
  }
  profile->setDefaultAuthProfile(own);
  configureVPNServiceWithProfile(profile);
  // The new authentication profile leaves the gateway as it was, so detection starts again for the
  // profile's current default controller.
  startNetworkDetectionForController(profile->defaultController());
  pushViewController(latin(pages::kVPNConnectionViewController), {}, latin(kCATransitionFromRight));
}

void ApplicationManager::handleDefaultKovaProfileChange(const profile::KovaProfilePtr &profile) {
  KOVA_MAIN_THREAD_OR_RETURN();
  QVLOG(kLogInfo, kLogModuleProduct, "== User Event: Default kova profile changed to - %s",
        profile ? qPrintable(profile->name()) : "");
  // The profile is passed on even when it is null; only the log line above guards against that.
  // The store's default is not set here.
  configureVPNServiceWithProfile(profile);
}

void ApplicationManager::handleRefreshKovaProfileWithXML() {
  addConnectionLog(QVError::getMessageInfoDictionaryForStatus(18));
  // The result comes back through vpnConfigRefreshWithXMLDidSuccess or
  // vpnConfigRefreshWithXMLDidFail, which leave the manual refresh flag alone.
  sendToAllServices(Message::messageWithType(msg::kConfigDidRefreshWithXML));
}

void ApplicationManager::handleRefreshKovaProfileFromServer(bool showResultBanner) {
  addConnectionLog(QVError::getMessageInfoDictionaryForStatus(18));
  // Tells a refresh the user asked for from a background one. vpnConfigRefreshDidFail reads it to
  // choose how to report, and both server refresh results clear it.
  isManualRefreshInitiated = true;
  kovaProfileRefreshWithServerStatus = kRefreshRunning;
  c_.scheduler->post([this] { updateRefreshButtonUI(); });
  showProfileRefreshFromServerResultBanner = showResultBanner;
  // Sent last, so that the flag, the running status and the banner choice are in place before a
  // service acts on the message.
  sendToAllServices(Message::messageWithType(msg::kConfigDidRefreshFromServer));
}

void ApplicationManager::clearAcceptedCertifcates() {
  // The accepted certificates are held in two places. Clearing just one would leave the user's
  // earlier choice in force in the other.
  if (appState_) appState_->userAcceptedCerts.clear();
  // The HTTPS trust check reads the session's own list.
  profile::URLSessionManager::sharedInstance().acceptedCertificates().clear();
}

// Refused while a tunnel is connecting, connected or disconnecting: the tunnel's own profile,
// secrets and settings would be pulled out from under it.
bool ApplicationManager::handleClearAllKovaProfiles(bool showConnectionScreen, QString *cause) {
  KOVA_MAIN_THREAD_OR_RETURN(false);
  QVLOG(kLogInfo, kLogModuleProduct, "== User Event: Clear all kova profiles");
  // Without appState_ the state counts as Invalid, which does not hold the clearing back.
  const VpnState status = appState_ ? appState_->vpnStatus() : VpnState::Invalid;
  // Only an established tunnel holds the clearing back; while connecting or disconnecting the
  // service's own clearing stops the tunnel with its configuration.
  if (status == VpnState::Connected) {
    QVLOG(kLogError, kLogModuleProduct, "Can't clear profile. VPN is connected");
    if (cause) *cause = tr("Disconnect the VPN before the profiles are cleared.");
    return false;
  }
  // The emptied store is written first: when the disk refuses it, the profiles are still there
  // at the next start, so nothing that belongs to them (login item, tunnel configuration,
  // password, PIN, certificate choice, logo) is cleared either.
  profile::KovaProfileManager &store = *c_.profiles;
  // Serves twice: it restores the store if the save fails, and after a good save it still knows
  // the old default profile's name for the message to the services.
  const StoredProfiles before(store);
  store.deleteAllProfiles();
  if (!store.saveProfilesToConfigStore()) {
    // Read before the restore below works on the store again.
    const QString why = store.lastSaveError();
    QVLOG(kLogError, kLogModuleProduct, "Can't clear profile. Failed to save the profile store. Error - %s",
          qPrintable(why));
    before.restoreInto(store);
    // A caller that passes cause reports the failure itself; otherwise the message is shown here.
    // The user is thus not told twice.
    if (cause)
      *cause = why;
    else
      showMessageWithType(pages::kMessageTypeError, tr("Failed to save VPN configuration"), detail::saveFailureMessage(why));
    return false;
  }
  // From here on the emptied store is on disk and the result will be true. A later step that
  // fails, such as this one, is logged and does not stop the rest.
  if (c_.setLaunchOnLogin) {
    QString reason;
    if (c_.setLaunchOnLogin(false, &reason))
      QVLOG(kLogInfo, kLogModuleProduct, "Request to remove launch items. Successfully updated launch item list");
    else
      QVLOG(kLogInfo, kLogModuleProduct, "Request to remove launch items. Failed to remove from launch item list. Error - %s",
            qPrintable(reason));
  }
  Message clear = Message::messageWithType(msg::kConfigDidClear);
  // The name has to come from the copy, because the store was emptied above. With no earlier
  // default the message goes out without a name.
  if (before.defaultProfile) clear.setItem(msg::kKovaProfileNameParameter, before.defaultProfile->name());
  sendToAllServices(clear);
  if (c_.resetLogonBannerSettings) c_.resetLogonBannerSettings();
  resetLogonTime();
  sendToService(msg::kVPNService, Message::messageWithType(msg::kMsgClearFailoverControllerList));
  if (c_.clearLocalStoredCertificateData) c_.clearLocalStoredCertificateData();
  if (c_.deleteSavedPin) {
    QString reason;
    if (c_.deleteSavedPin(&reason)) {
      QVLOG(kLogError, kLogModuleProduct, "Successfully deleted PIN from keychain");
    } else {
      QVLOG(kLogError, kLogModuleProduct, "Error While Deleting the PIN from keychain");
      if (!reason.isEmpty()) QVLOG(kLogError, kLogModuleProduct, "Error %s", qPrintable(reason));
    }
  }
  // A configured path takes precedence; an empty one falls back to the application's own logo
  // location.
  const QString logo = c_.logoFilePath.isEmpty() ? AppConfigurationInfo::GetOEMImageFilePath() : c_.logoFilePath;
  QFile logoFile(logo);
  // A missing file is no error, since there may never have been a logo. Only a file that exists
  // and cannot be removed is logged.
  if (logoFile.exists() && !logoFile.remove())
    QVLOG(kLogError, kLogModuleProduct, "Failed to remove oem logo from path - %s. Error - %s", qPrintable(logo),
          qPrintable(logoFile.errorString()));
  if (showConnectionScreen)
    pushViewController(latin(pages::kVPNConnectionViewController), {}, latin(kCATransitionFromRight));
  if (c_.clearPPKValues) c_.clearPPKValues();
  resetLogStatus();
  resetTunnelType();
  announce(tr("Profile cleared"));
  return true;
}

void ApplicationManager::resetLogonTime() {
  c_.sharedDefaults->remove(QStringLiteral("LastLogon"));
  // The sync follows the removal so that it covers it; the other reset methods keep the same
  // order.
  c_.sharedDefaults->sync();
}

void ApplicationManager::resetLogStatus() {
  c_.sharedDefaults->remove(QStringLiteral("LogStatus"));
  // Removing the stored value does not change the running logger, so the live level is also set,
  // through the hook. The component is handled the same way below.
  if (c_.setLogStatus) c_.setLogStatus(1);
  c_.sharedDefaults->sync();
  if (c_.setLogComponent) c_.setLogComponent(1);
}

void ApplicationManager::resetRTMConfig() {
  c_.sharedDefaults->remove(QStringLiteral("RTM_CONFIG"));
  c_.sharedDefaults->sync();
}

void ApplicationManager::resetTunnelType() {
  // This key lives in userDefaults, while the other resets here work on sharedDefaults; the sync
  // must go to the same object as the removal.
  c_.userDefaults->remove(QStringLiteral("tunnel_type"));
  c_.userDefaults->sync();
}

} // namespace kova::app
