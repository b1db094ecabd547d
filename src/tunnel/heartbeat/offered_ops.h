// Engine operations the provider does not call in the present design but that belong to the
// engine's interface: transport shortcuts, the older status-record builder and the version query.
#pragma once

#include <cstdint>
#include <vector>

struct QVBuffer;

void Plugin_VPNTunnelEnvironmentEvent();
void Plugin_VPNTunnelDisconnect();
// Builds the 1032-byte status records for a request type (the records are not delivered:
// they are returned). Type 6 drains the engine's log buffer in pieces of at most 1023 bytes.
std::vector<std::vector<uint8_t>> Plugin_VPNTunnelIPCReceivedMessage(void *session, uint32_t sessionNumber, int64_t type);
// The engine's log buffer (none until one is set); Plugin_VPNTunnelIPCReceivedMessage drains it.
void set_engine_log_buffer(QVBuffer *buffer);
extern uint32_t g_ipcSessionRef;
// Asks the gateway's inner side for its version over HTTP on a worker (answer read and dropped,
// each read at most 1023 bytes, 5 s limit per wait).
void update_plugin();
