#include "support/errors/connection_texts.h"

#include "support/errors/product_error_codes.h"
#include "support/errors/qv_error.h"

namespace kova {

namespace {

ConnectionTexts stateTexts(VpnState state) {
  ConnectionTexts t;
  switch (state) {
  case VpnState::Invalid:
    t = {"VPN DISCONNECTED", "CLICK TO CONNECT", "VPN Disconnected you click to connect", "VPN Disconnected",
         "VPN Disconnected", {}, {}};
    break;
  case VpnState::Disconnected:
    t = {"VPN DISCONNECTED", "CLICK TO CONNECT", "VPN Disconnected click to connect", "VPN Disconnected",
         "VPN Disconnected", {}, {}};
    break;
  case VpnState::Connecting:
    t = {"VPN CONNECTING", "Please wait...", "VPN Connecting Please wait...", "VPN Connecting Please wait...",
         "VPN Connecting", {}, {}};
    break;
  case VpnState::Connected:
    t = {"VPN CONNECTED", "CLICK TO DISCONNECT", "VPN Connected click to disconnect", "VPN Connected",
         "VPN Connected", {}, {}};
    break;
  case VpnState::Disconnecting:
    t = {"VPN DISCONNECTING", "Please wait...", "VPN Disconnecting Please wait...", "VPN Disconnecting",
         "VPN Disconnecting", {}, {}};
    break;
  }
  return t;
}

} // namespace

ConnectionTexts connectionTexts(VpnState state, int32_t reason, const QString &cause, bool captivePortal) {
  ConnectionTexts t = stateTexts(state);
  // Behind a captive portal a connect cannot get through until the person has signed in to the
  // network's own page: the hint says so instead of inviting a connect that will stop.
  if (captivePortal && (state == VpnState::Invalid || state == VpnState::Disconnected)) {
    t.hint = "SIGN IN TO NETWORK FIRST";
    t.buttonHelp = "VPN Disconnected. This network asks you to sign in to its page first; then click to connect";
  }
  if (reason == 0)
    return t;
  const bool product = reason > kErrorBase && reason < kErrMaxError;
  const std::optional<Error> error = product ? QVError::errorWithIKECode(reason) : QVError::errorWithCode(reason);
  if (error) {
    t.bannerTitle = error->localizedDescription();
    t.bannerAdvice = error->localizedRecoverySuggestion();
  }
  // A row without advice still tells the person what to do next.
  if (t.bannerAdvice.trimmed().isEmpty())
    t.bannerAdvice = QStringLiteral("Connect again. If it fails again, send the logs to your administrator.");
  t.bannerDetail = cause.isEmpty() ? t.bannerAdvice : cause;
  return t;
}

} // namespace kova
