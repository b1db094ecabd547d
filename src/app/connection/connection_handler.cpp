/*
 * Turns a button press into one step and carries out the part that needs no screen. decide() picks
 * the step from the values it is given; press() acts on it through the collaborators and notes in
 * holding_ or pinPending_ what must still follow. stateChanged() takes up a held press and
 * pinVerified() finishes one that waited for a PIN. Each press overwrites both flags, so at most
 * one of them is set at a time.
 */
#include "app/connection/connection_handler.h"

#include "support/log/logger.h"

#include <utility>

namespace kova::app {

using certificates::SavedPinCheck;

const char *connectStepName(ConnectStep step) {
  switch (step) {
  case ConnectStep::downloadProfile: return "downloadProfile";
  case ConnectStep::hold: return "hold";
  case ConnectStep::connect: return "connect";
  case ConnectStep::askForPin: return "askForPin";
  case ConnectStep::stop: return "stop";
  case ConnectStep::none: return "none";
  }
  return "?";
}

ConnectionHandler::ConnectionHandler(Collaborators collaborators, QObject *parent)
    : QObject(parent), c_(std::move(collaborators)) {}

// The profile check comes before the state, so an unusable profile gives downloadProfile even
// while the tunnel is Connected. The PIN check is passed as a function because reading the card
// can block; it runs only when the earlier checks have not settled the step.
ConnectStep ConnectionHandler::decide(const ConnectPress &press, const std::function<SavedPinCheck()> &pin) {
  if (!press.profileUsable) return ConnectStep::downloadProfile;
  switch (press.state) {
  case VpnState::Invalid:
  case VpnState::Disconnected:
    // The VPN service holds back connects while it detects the network, and the button may not
    // show that yet: the press waits for the detection's end.
    if (press.detectingNetwork) return ConnectStep::hold;
    if (press.certificate.isEmpty() || !pin) return ConnectStep::connect;
    switch (pin()) {
    case SavedPinCheck::askForPin:
      return ConnectStep::askForPin;
    case SavedPinCheck::notNeeded:
    case SavedPinCheck::savedPin:
    case SavedPinCheck::cardBlocked: // the connection policy refuses it, naming the card
      return ConnectStep::connect;
    }
    return ConnectStep::askForPin;
  case VpnState::Connecting:
  case VpnState::Connected:
    return ConnectStep::stop;
  case VpnState::Disconnecting:
    return ConnectStep::none;
  }
  return ConnectStep::none;
}

SavedPinCheck ConnectionHandler::savedPin(const QByteArray &certificate) const {
  // Without a certificate or a reading function there is nothing to ask for, and notNeeded lets
  // decide() go on to connect.
  if (certificate.isEmpty() || !c_.readSavedPin) return SavedPinCheck::notNeeded;
  return c_.readSavedPin(certificate);
}

ConnectStep ConnectionHandler::press(const ConnectPress &p, const profile::KovaProfilePtr &profile) {
  const ConnectStep step = decide(p, [&] { return savedPin(p.certificate); });
  // Presses are not queued: a second press during detection only sets the flag again, and one
  // connect follows.
  holding_ = step == ConnectStep::hold;
  pinPending_ = false;
  switch (step) {
  case ConnectStep::hold:
    QVLOG(kLogInfo, kLogModuleProduct, "Network detection is in progress. Connecting once it has ended");
    break;
  case ConnectStep::connect:
    if (c_.applyRefreshFile) c_.applyRefreshFile();
    if (c_.startVPNConnection) c_.startVPNConnection(profile);
    break;
  case ConnectStep::askForPin:
    QVLOG(kLogError, kLogModuleProduct, "Failed to extract PIN in the Keychain Error - %s", "no saved PIN");
    // Applied now, before the PIN page, because pinVerified() starts the connection without
    // applying the file itself.
    if (c_.applyRefreshFile) c_.applyRefreshFile();
    pinFor_ = profile;
    pinPending_ = true;
    break;
  case ConnectStep::stop:
    if (c_.stopVPNConnection) c_.stopVPNConnection();
    break;
  case ConnectStep::downloadProfile:
  case ConnectStep::none:
    break;
  }
  return step;
}

ConnectStep ConnectionHandler::stateChanged(const ConnectPress &p, const profile::KovaProfilePtr &profile) {
  // While detection still runs the flag stays set, so a later state is checked again.
  if (!holding_ || p.detectingNetwork) return ConnectStep::none;
  holding_ = false;
  // Only a connection that is still down is started; one the network's trust started stays.
  if (!p.profileUsable || (p.state != VpnState::Invalid && p.state != VpnState::Disconnected))
    return ConnectStep::none;
  // The decision is made afresh with the current values, so a held press can still end in
  // askForPin; the caller has to act on the returned step as after a direct press.
  return press(p, profile);
}

void ConnectionHandler::pinVerified() {
  if (!pinPending_) return;
  pinPending_ = false;
  // Flag and profile are cleared before the start, so a second call does nothing. The flag, not
  // the pointer, tells whether a press waits, since a null profile is a valid choice here.
  const profile::KovaProfilePtr profile = std::exchange(pinFor_, nullptr);
  if (c_.startVPNConnection) c_.startVPNConnection(profile);
}

} // namespace kova::app
