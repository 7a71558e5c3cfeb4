// The 2.4 GHz traffic mode and the Bluetooth coexistence hints: while the
// station is connected on 2.4 GHz it shares the radio with the adapter's
// Bluetooth side. Once a second the traffic of the last two seconds picks
// a traffic mode for the firmware (neutral, transmit-heavy, receive-heavy)
// and the Bluetooth advertising and page-scan settings, which go to the
// registry values the Bluetooth filter driver reads.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// The traffic-mode choice; the one-second work sends a changed mode. Returns
// this second's receive rate.
uint32_t CoexTputModeMonitor(AdapterContext* adapter);
// The Bluetooth advertising and page-scan choice, written when it changed.
void CoexDynamicAdvPageScanStatMonitor(AdapterContext* adapter);
// Write the two values of the Bluetooth side; the status of the open or
// the write.
NTSTATUS CoexSetBtDynamicAdv(AdapterContext* adapter, uint32_t advSwitch, uint32_t interval);
NTSTATUS CoexSetBtDynamicPageScan(AdapterContext* adapter, uint32_t interval, uint32_t type);
// The one-second steps: the hints (DynamicAdvEn), then the traffic mode,
// sent to the firmware when it changed.
void CoexPeriodic1s(AdapterContext* adapter);

// Where the Bluetooth filter driver reads its settings.
inline constexpr char16_t kBtFilterParameters[] =
    u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Services\\QVOBTFilterX64\\Parameters";
