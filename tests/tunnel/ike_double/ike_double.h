// A stand-in for the IKE glue and the data path behind the transport table, for driving the
// engine entry without an IKE engine; the one test double of the transport operations. It records what the engine hands it and, when asked,
// plays a gateway: it hands a tunnel configuration to the provider, parks an XAuth request
// or ends the connection with a status code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct VpnConnection;

namespace ike_double {

struct Calls {
  int init = 0, connect = 0, close = 0, envhdlr = 0, apply = 0, permit = 0;
  std::vector<std::vector<uint8_t>> applied;  // packets handed to m_apply (without header)
  std::vector<uint8_t> lastHeader;            // the 4 bytes in front of the last packet
  std::vector<std::string> xauthUsers;        // users the parked continuation received
  std::vector<std::string> xauthPasswords;
};

Calls &calls();
// Puts the double's operations into both rows of the engine's transport table.
void install();
// install(), then forgets every call and setting.
void reset();

// Result of isakmp_init (0 by default).
void setInitResult(int32_t rc);
// Called by isakmp_connect when set.
void setOnConnect(std::function<void(VpnConnection *)> fn);

// Parks an XAuth request on the record, as the IKE engine's XAuth callback would.
void parkXauth(VpnConnection *conn);

// Gateway play for the provider process, configured from the environment:
//   KOVA_DOUBLE_ASSIGNED_IP, KOVA_DOUBLE_NETMASK, KOVA_DOUBLE_DNS (comma list, up to 2),
//   KOVA_DOUBLE_XAUTH=1 (ask the application first), KOVA_DOUBLE_FAIL_AFTER_MS=<ms> and
//   KOVA_DOUBLE_FAIL_CODE=<code> (end the connection), KOVA_DOUBLE_RECONFIGURE_AFTER_MS=<ms>
//   with KOVA_DOUBLE_ASSIGNED_IP2 (configure again with another inner address),
//   KOVA_DOUBLE_TRACE=<file> (one line per event the double sees).
void playGatewayFromEnvironment(VpnConnection *conn);

} // namespace ike_double
