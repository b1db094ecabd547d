// The connect decision, without a widget: what a press of the connection screen's button or the
// tray's Connect does for the state it finds, a press held while the network is being detected,
// and the one reading of the saved smart-card PIN. The screens do the navigation a decision asks
// for (the PIN page, the onboarding) and render the state they are given. Main thread.
#pragma once

#include "profile/model/kova_profile_manager.h"
#include "support/certificates/smart_card_pin.h"
#include "support/common/vpn_state.h"

#include <QByteArray>
#include <QObject>

#include <functional>

namespace kova::app {

// What a press finds.
struct ConnectPress {
  bool profileUsable = false; // the profile store's default profile is usable
  VpnState state = VpnState::Invalid;
  bool detectingNetwork = false;
  QByteArray certificate; // the connection's client certificate (DER); empty for none
};

enum class ConnectStep {
  downloadProfile, // no usable profile: the caller opens the onboarding
  hold,            // network detection runs: carried out once it has ended
  connect,         // started (after the pending refresh file)
  askForPin,       // the caller shows the PIN page, then calls pinVerified
  stop,            // a connect under way or made is stopped
  none,            // a disconnect under way takes no press
};

const char *connectStepName(ConnectStep step);

class ConnectionHandler : public QObject {
  Q_OBJECT
public:
  struct Collaborators {
    // Starts a connection with that profile (null: the store's default profile).
    std::function<void(const profile::KovaProfilePtr &)> startVPNConnection;
    std::function<void()> stopVPNConnection;
    // Applies a pending profile-refresh file before a connect.
    std::function<void()> applyRefreshFile;
    // The card and the Secret Service; blocks within the card's time limits.
    std::function<certificates::SavedPinCheck(const QByteArray &certificate)> readSavedPin;
  };

  explicit ConnectionHandler(Collaborators collaborators, QObject *parent = nullptr);

  // The decision alone; pin is asked only for a down tunnel with a certificate.
  static ConnectStep decide(const ConnectPress &press, const std::function<certificates::SavedPinCheck()> &pin);

  // A press: carries out connect and stop; the caller does what downloadProfile and askForPin
  // ask for. profile: the connection profile (null: the default profile).
  ConnectStep press(const ConnectPress &press, const profile::KovaProfilePtr &profile);
  // Each state the screens are given: a held press is carried out once detection has ended, if
  // the profile is usable and the tunnel still down; otherwise dropped. none when nothing was held or it was dropped.
  ConnectStep stateChanged(const ConnectPress &press, const profile::KovaProfilePtr &profile);
  // The PIN page verified and saved the PIN: the connection of the press that asked starts.
  void pinVerified();
  bool isHolding() const { return holding_; }

  // The one saved-PIN reading, for every place that asks before a certificate is used.
  certificates::SavedPinCheck savedPin(const QByteArray &certificate) const;

private:
  Collaborators c_;
  bool holding_ = false;
  profile::KovaProfilePtr pinFor_;
  bool pinPending_ = false;
};

} // namespace kova::app
