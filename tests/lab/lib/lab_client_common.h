// What the lab clients share: one UDP socket for IKE and ESP, a TUN device, the engine's IKE
// glue with the kit's ESP, the status lines the lab scripts read, and the run loop.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ike/core/ike.h"
#include "platform/core/poll_event_loop.h"
#include "tunnel/engine/vpn_connection.h"
#include "tunnel/ikeglue/ike_glue.h"

namespace kova::lab {

extern kova::platform::PollEventLoop *loop;
extern std::string user, password, route, statusFile;
extern bool prompt, signalled;
extern bool quitConnected;  // --quit-connected: end the run (with a Delete) once the tunnel is up
extern int exitCode;
extern FILE *record;          // --record: every IKE message in and out, as hex lines
extern std::vector<int> drop;  // numbers (1-based) of our IKE messages to lose on the way out

// Prints one line and appends it to the status file.
void say(const std::string &line);
void parseAddr(const char *text, vsk_ipaddr *out);

// The connection with the defaults every client starts from.
VpnConnection *newConnection(int ikeVersion, int authType);

// Walks the options; `own` sees each first and says whether it took it. Returns --seconds.
int parseOptions(int argc, char **argv, VpnConnection *c,
                 const std::function<bool(const std::string &key, const std::string &value)> &own);
// Without --prompt the credentials go with the connection; with it the user answers the prompt.
void applyCredentials(VpnConnection *c);

// Decides what a datagram that is not a keepalive is: returns false for ESP.
using IkeIntake = bool (*)(const vsk_ipaddr *src, uint16_t port, uint8_t *data, uint32_t len);
void setIkeIntake(IkeIntake intake);
// The IKEv1 and IKEv2 intakes (the IKEv2 one also takes port 500 without the marker).
bool ikev1Intake(const vsk_ipaddr *src, uint16_t port, uint8_t *data, uint32_t len);
bool ikev2Intake(const vsk_ipaddr *src, uint16_t port, uint8_t *data, uint32_t len);

// The IKE endpoint: bound to any port, watched by the loop.
bool openIkeSocket(ConnectionData *d);
void closeIkeSocket(VpnConnection *, ConnectionData *d);
// Every IKE message we send passes the recorder (and the loss simulation) when either is asked for.
void installSendRecorder();
// The endpoint as the IKEv1 clients open it: the socket, then the recorder.
bool openIkeSocketRecorded(VpnConnection *, ConnectionData *d);
void recordLine(char dir, const uint8_t *d, uint32_t n);

// Publishes the connection, the hooks and the loop, and opens the TUN device.
bool start(VpnConnection *c, kova::platform::PollEventLoop &l);
// The glue with the product's IKE settings callbacks, the kit's ESP and the lab's endpoint; a
// client adds its own parts.
IkeGlueHost glueHost();
// SIGTERM / SIGINT end the run cleanly (the demo stops us that way).
void stopOnSignals();
void closeSignalPipe();
void sayIpsecStats();
void sayEspCounts();
// Releases the engine, the kit, the device and the connection.
void finish(VpnConnection *c);
// Starts the engine on the glue installed before, connects, and runs the loop until the engine
// publishes its end, a signal comes or `seconds` pass; then prints the counters, ends the
// connection and releases everything (finish). `connected` runs once the connection has been
// asked for. Returns the exit code for the lab script, 2 when the engine did not start.
int runEngine(VpnConnection *c, kova::platform::PollEventLoop &l, int seconds,
              const std::function<void()> &connected = {});

}  // namespace kova::lab
