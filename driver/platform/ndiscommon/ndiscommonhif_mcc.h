// Two small services of the host interface: pre-calibration visits, which
// make the firmware calibrate on a channel before it is needed (a short
// channel grant on the last channel used, or on a fixed set of 5 GHz
// channels), and the transmit-ring pause of multi-channel operation: the
// ring of the link whose channel the radio left is paused in the device.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// Bring-up (port 0's creation) and internal command 0x10000300; nothing
// while a link holds or waits for its channel.
void DoPreCal(AdapterContext* adapter, PortContext* port);
// The visits of channels 44, 149, 153 and 161 that the adapter may use.
void DoStaticPreCal(AdapterContext* adapter, PortContext* port);
// The pause register's new value for the port: both pause bits clear
// outside multi-channel operation, else the port's ring bit (the Wi-Fi
// Direct ring for a group owner or client, the station's otherwise) set
// while the firmware reports the port's channel absent.
uint32_t MCCFetchTxRingPauseSettings(PortContext* port);
// Writes the pause register.
void MCCCurrentTxRingModify(AdapterContext* adapter, uint32_t value);
