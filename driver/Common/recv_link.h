// Firmware events about a link and its peer: link quality, the firmware's
// idle notice, transmit results the driver tracks, the peer's absence and
// presence, beacon loss and the firmware's key-done answer. Each reads its
// payload through bounds-checked readers; a short event changes nothing.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

void ProcessLinkQualityEvent(AdapterContext* adapter, std::span<const uint8_t> event);
void ProcessSleepyInfoEvent(AdapterContext* adapter, std::span<const uint8_t> event);
void ProcessTxDoneEvent(AdapterContext* adapter, std::span<const uint8_t> event);
void ProcessBssAbsencePresenceEvent(AdapterContext* adapter, std::span<const uint8_t> event);
// The group owner's announced channel switch is done (event 0x61).
void ProcessCsaDoneEvent(AdapterContext* adapter, std::span<const uint8_t> event);
void ProcessBssBeaconTimeout(AdapterContext* adapter, std::span<const uint8_t> event);
void ProcessAddKeyDone(AdapterContext* adapter, std::span<const uint8_t> event);

// The port's signal averages of the firmware's link-quality reports, one
// sample per chain (dBm).
void UpdateLinkQualityRssiAvg(PortContext* port, int8_t rssi0, int8_t rssi1, int8_t rssi2);
