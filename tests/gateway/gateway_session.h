// The shared HTTPS session as a gateway test starts it.
#pragma once

#include <QString>

#include <optional>

#include "profile/gateway/url_session_manager.h"

namespace kova::test {

// Trusts only the certificates in `trustFolder`: no certificate accepted by the user, no
// pinned server certificate, no tunnel status provider and no cookies left from before.
inline void resetGatewaySession(const QString &trustFolder) {
  auto &session = kova::profile::URLSessionManager::sharedInstance();
  session.acceptedCertificates().clear();
  session.setTrustFolder(trustFolder);
  session.setServerCertRef(std::nullopt);
  session.setVpnStatusProvider(nullptr);
  session.clearCookies();
}

}  // namespace kova::test
