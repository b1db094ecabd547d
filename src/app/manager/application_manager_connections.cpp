// Starting and stopping connections: a user's request becomes one message to the VPN service.
#include "app/manager/application_manager.h"

#include "app/bus/message_types.h"
#include "app/manager/application_manager_internal.h"
#include "support/log/logger.h"

namespace kova::app {

using detail::latin;

// Reduces the profile to names and an address and lets startVPNConnectionForKovaProfile look them
// up again. A missing controller or auth profile becomes an empty string, which that method reads
// as a request for the default. A null profile is ignored without a message.
void ApplicationManager::startVPNConnection(const profile::KovaProfilePtr &profile) {
  if (!profile) return;
  QVLOG(kLogInfo, kLogModuleProduct, "== User Event: Request to start vpn connection for profile - %s",
        qPrintable(profile->name()));
  const auto gateway = profile->defaultController();
  const auto auth = profile->defaultAuthProfile();
  startVPNConnectionForKovaProfile(profile->name(), gateway ? gateway->external_ip() : QString(),
                                   auth ? auth->name : QString());
}

// Starts with the stored default profile. If there is none, or it is not initialized, the failure
// goes both to the connection log and to the user as status -12, and nothing is sent to the
// service.
void ApplicationManager::startVPNConnectionWithDefaultProfile() {
  const profile::KovaProfilePtr profile = c_.profiles->defaultProfile();
  QVLOG(kLogInfo, kLogModuleProduct, "== User Event: Request to start vpn connection with default profile - %s",
        profile ? qPrintable(profile->name()) : "");
  if (profile && profile->isInititalized()) {
    const auto gateway = profile->defaultController();
    const auto auth = profile->defaultAuthProfile();
    startVPNConnectionForKovaProfile(profile->name(), gateway ? gateway->external_ip() : QString(),
                                     auth ? auth->name : QString());
    return;
  }
  addConnectionLog(QVError::getMessageInfoDictionaryForStatus(-12));
  const auto error = QVError::errorWithCode(-12);
  showMessageWithType(pages::kMessageTypeError, tr("Failed to start VPN connection"),
                      error ? error->userInfo : QVariantMap());
}

// The other start methods in this file end here. An empty argument selects the default for that
// part, while a name or address that is given is looked up as it stands and not replaced by the
// default if the lookup finds nothing.
void ApplicationManager::startVPNConnectionForKovaProfile(const QString &profileName, const QString &controllerAddress,
                                                          const QString &authProfileName) {
  QVLOG(kLogInfo, kLogModuleProduct,
        "== User Event: Start VPN connection request. Kova Profile - %s Controller IP - %s Auth Profile - %s",
        qPrintable(profileName), qPrintable(controllerAddress), qPrintable(authProfileName));
  const profile::KovaProfilePtr profile =
      profileName.isEmpty() ? c_.profiles->defaultProfile() : c_.profiles->getProfileWithName(profileName);
  std::optional<profile::AuthProfile> auth;
  std::optional<profile::Controller> gateway;
  if (profile) {
    auth = authProfileName.isEmpty() ? profile->defaultAuthProfile() : profile->getAuthProfileForName(authProfileName);
    gateway = controllerAddress.isEmpty() ? profile->defaultController()
                                          : profile->getControllerWithAddress(controllerAddress);
  }
  // All three parts must be resolved before anything is changed, so a refused request leaves the
  // stored defaults as they were.
  if (!profile || !auth || !gateway) {
    showMessageWithType(pages::kMessageTypeError, tr("Failed to initiate VPN connection"),
                        detail::errorMessage(tr("Invalid VPN profile"), tr("Download the VPN profile again")));
    return;
  }
  // The choice becomes the default and is saved before the connect message goes out. Later steps
  // that start with the default profile, such as the one after the logon banner, therefore reuse
  // this profile, controller and auth profile.
  profile->setDefaultAuthProfile(auth);
  profile->setDefaultController(gateway);
  c_.profiles->setDefaultProfile(profile);
  c_.profiles->saveProfilesToConfigStore();
  if (c_.initializeLogonBanner) c_.initializeLogonBanner(profile);
  QVLOG(kLogError, kLogModuleProduct, "Sending vpn connect message to vpn service");
  Message m = Message::messageWithType(msg::kVPNConnect);
  m.setItem(msg::kKovaProfileNameParameter, profile->name());
  m.setItem(msg::kAuthProfileNameParameter, auth->name);
  m.setItem(msg::kControllerParameter, gateway->external_ip());
  sendToService(msg::kVPNService, m);
}

// Main thread only; elsewhere it returns without acting. Unlike
// startVPNConnectionWithDefaultProfile, an unusable default profile leads to the connection page
// and not to an error message.
void ApplicationManager::checkProfileAndStartVPNConnection() {
  KOVA_MAIN_THREAD_OR_RETURN();
  const profile::KovaProfilePtr profile = c_.profiles->defaultProfile();
  if (profile && profile->isInititalized()) {
    QVLOG(kLogDebug, kLogModuleProduct, "Default kova profile is initialized. Starting kova connection");
    startVPNConnectionWithDefaultProfile();
    return;
  }
  QVLOG(kLogError, kLogModuleProduct, "Default kova profile is not initialized. Profile Name - %s",
        profile ? qPrintable(profile->name()) : "");
  pushViewController(latin(pages::kVPNConnectionViewController), {}, latin(kCATransitionFromRight));
}

// Makes the profile the default and asks the service to prepare for it without recreating the VPN
// configuration. No connect message is sent.
void ApplicationManager::configureVPNServiceWithProfile(const profile::KovaProfilePtr &profile) {
  if (!profile) return;
  c_.profiles->setDefaultProfile(profile);
  c_.profiles->saveProfilesToConfigStore();
  Message m = Message::messageWithType(msg::kVPNPrepareForConnect);
  m.setItem(msg::kKovaProfileNameParameter, profile->name());
  m.setItem(msg::kRecreateVPNConfigurationParameter, false);
  sendToService(msg::kVPNService, m);
}

// Stores the setting in the default profile, then has the service recreate the VPN configuration.
// The save comes before the message. Without a default profile the message is still sent, but
// carries no profile name.
void ApplicationManager::handleConnectOnDemand(bool enable) {
  const profile::KovaProfilePtr profile = c_.profiles->defaultProfile();
  if (profile) profile->setConnectOnDemand(enable);
  c_.profiles->saveProfilesToConfigStore();
  Message m = Message::messageWithType(msg::kVPNPrepareForConnect);
  if (profile) m.setItem(msg::kKovaProfileNameParameter, profile->name());
  m.setItem(msg::kRecreateVPNConfigurationParameter, true);
  sendToService(msg::kVPNService, m);
}

} // namespace kova::app
