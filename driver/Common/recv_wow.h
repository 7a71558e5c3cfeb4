// The firmware's wake-on-WLAN events: the wake-reason event (0x62, or 0x5B
// rebuilt from the unified one) and the older single-purpose events 0x1B,
// 0x71 and 0x72, which carry the reason in their id and end the station's
// link. Each turns the firmware's reason into the pending wake reason the OS
// is told of after the return to D0.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

// The pending wake reason of a firmware wake code; false for a code that
// leaves the pending reason as it is.
bool WowReasonOfFirmwareCode(uint8_t code, uint32_t* reason);
// The event from its legacy header on; a payload too short for its code
// byte changes nothing.
void ProcessWoWWakeReasonEvent(AdapterContext* adapter, std::span<const uint8_t> event);
// The status of the link-lost post.
NTSTATUS ProcessWowEvent(AdapterContext* adapter, uint8_t eventId);
// What a wake without a packet leaves for the return to D0: the OS is told
// the pending reason, then a link the firmware lost is taken down. Called by
// the events when the adapter is in D0 already, and by the return to D0.
void WowFinishWakeAtD0(AdapterContext* adapter);
// The event table's entry for 0x1B, 0x71 and 0x72 (id read from the header).
void ProcessWowEventRow(AdapterContext* adapter, std::span<const uint8_t> event);
