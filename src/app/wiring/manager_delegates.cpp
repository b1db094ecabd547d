/*
 * Shows the privacy page for the VPN service through the manager, and fetches a gateway's logo in
 * one blocking call.
 */
#include "app/wiring/manager_delegates.h"

#include "app/manager/page_names.h"
#include "profile/gateway/download_config.h"

namespace kova::app {

void ManagerVPNDelegate::presentPrivacyPage(std::function<void()> accept) {
  if (!accept) return;
  m_.presentViewController(QString::fromLatin1(pages::kPrivacyPolicyViewController), {},
                           QString::fromLatin1(kCATransitionFromTop), [accept](const QVariant &result) {
                             // accept runs only on a true result; closing the page with any other
                             // result drops the request silently.
                             if (result.toBool()) accept();
                           });
}

LogoAnswer fetchGatewayLogo(const profile::Controller &gateway, bool overTunnel) {
  profile::Controller target = gateway;
  // Always the validating path: over the tunnel the inner address is the one asked.
  if (overTunnel) target.address = gateway.internal_ip;
  profile::QVDownloadConfig download(target, std::nullopt, QString(), QString());
  profile::GatewayError error;
  LogoAnswer answer;
  answer.body = download.downloadLogo(false, &error);
  // The error is passed on only without a body, so a caller can test either field.
  if (!answer.body) answer.error = error;
  return answer;
}

} // namespace kova::app
