// The provider's assembly: the one place where the tunnel engine's parts are put together. One
// list, in one order, fills the IKE glue's host table and every callback slot of the IKE settings
// record, the IKE engine's customisation hooks, the transport table, the data path's hooks, the
// watcher hooks and the TUN batch hook.
// Each slot is marked required or optional where it is filled. A required slot left unset is
// logged by name with the configuration error code and nothing is installed, so the engine's
// start fails with that code.
//
// Threading: call on the provider's event-loop thread before the first start (main() does).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ike/core/ike_custom.h"
#include "tunnel/datapath/datapath.h"
#include "tunnel/engine/vpn_connection.h"
#include "tunnel/ikeglue/ike_glue.h"
#include "tunnel/netwatch/engine_timers.h"

// Every table the assembly fills; nothing is live until kova_provider_install copies it in.
struct ProviderAssembly {
  TunnelSuite transports[2]{};    // operations only; the identifier bytes stay the engine's
  IkeGlueHost glue{};             // with glue.settings: the IKE settings record's callbacks
  IkeCustomHooks ikeHooks{};      // the IKE engine's customisation hooks
  DatapathHooks datapath{};
  NetwatchHooks watch{};
  void (*tunBatch)(VpnConnection *conn, bool open) = nullptr;
  void (*packetWorkers)(VpnConnection *conn, bool start) = nullptr;
};

// Fills `parts` from the one list. A slot whose name `leaveUnset` answers true for stays empty
// (tests take the assembly apart with it).
void kova_provider_fill(ProviderAssembly &parts,
                        const std::function<bool(std::string_view slot)> &leaveUnset = nullptr);
// Names of the slots the provider cannot run without, in list order ("ikeSettings.funcPtrXauth").
std::vector<std::string> kova_provider_required_slots();
// Logs each required slot `parts` lacks; 0 when none is missing, else kErrInvalidConfiguration.
int32_t kova_provider_check(const ProviderAssembly &parts);
// Checks `parts`, then copies every table into the part that reads it. Installs nothing when
// the check fails, and returns its result.
int32_t kova_provider_install(const ProviderAssembly &parts);
// The product's start-up: fill, check, install.
int32_t kova_provider_assemble();
// The product's IKE glue host with only what speaks to the IKE engine: the settings record's
// callback slots, IKEv1's SA deletion and the credential reset. For lab clients and tests that
// stand in for the endpoint, the timers and the watches themselves.
IkeGlueHost kova_provider_ike_callbacks();
// The product's customisation hooks of the IKE engine, for the same lab clients and tests.
IkeCustomHooks kova_provider_ike_hooks();
