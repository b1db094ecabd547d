// Wires the packet path, the timers, the address watch, the local-address helper and the
// heartbeat into the IKE glue's host table and into each other. The provider calls it once at
// start-up, before the first connect.
#pragma once

void kova_datapath_install();
