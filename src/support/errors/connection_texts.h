// What the person meets for a tunnel state and, when an attempt ended in failure, its reason:
// the one table of the state's texts (the screens localise the English keys they are given).
#pragma once

#include <QString>

#include <cstdint>

#include "support/common/vpn_state.h"

namespace kova {

struct ConnectionTexts {
  const char *status = "";       // the connection screen's status line
  const char *hint = "";         // the line under it
  const char *buttonHelp = "";   // the connect button's description
  const char *announcement = ""; // what a screen reader is told when the state is reached
  const char *notification = ""; // a desktop notification's title
  QString bannerTitle;           // with a reason: the error banner's title (what failed)
  QString bannerDetail;          // with a reason: its detail line (the provider's cause, or what to do)
  QString bannerAdvice;          // with a reason: what to do (the code's advice, never empty)
};

// reason: a product error code (-14999 .. -14962) or a catalogue code (-1 .. -36); 0 for none.
// cause: the provider's words for the failure, when it gave any. captivePortal: the network
// asks the person to sign in to its own page first.
ConnectionTexts connectionTexts(VpnState state, int32_t reason = 0, const QString &cause = {},
                                bool captivePortal = false);

} // namespace kova
