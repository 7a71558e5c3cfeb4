// Network-list offload around a sleep: the offload record's reset at
// bring-up, when the firmware runs the offload (switched on on the way to a
// sleep the OS wants to be woken from by a network it listed, off again
// after it), and what a frame the offload matched leaves of the wake.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

// Empties the offload record (no list, not running) with its start word at
// its initial value.
void NloStateInit(AdapterContext* adapter);
// The OS set a list and asked, for this sleep, to be woken by a network of
// it: wake on WLAN is armed with the offload-discovery wake event.
bool NloOffloadWanted(const AdapterContext* adapter);
// On the way to a sleep: when the offload is wanted and not running yet,
// the firmware is given the stored list again and starts the offload.
void NloSwitchForSleep(AdapterContext* adapter, PortContext* port);
// Back in D0 with the firmware kept: the offload the sleep started stops.
void NloSwitchAfterWake(AdapterContext* adapter, PortContext* port);
// A frame the offload matched is the wake: the reason becomes the
// offload-discovery one and its body (when shorter than the wake-packet
// buffer) the wake packet, replacing whatever was kept.
void NloKeepWakeFrame(AdapterContext* adapter, std::span<const uint8_t> frame);
