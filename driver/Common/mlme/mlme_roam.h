// Roaming decisions: whether the average signal is bad enough to look for
// another AP of the network, whether a better or at least a valid one is
// known, whether a lost link should start a roam, and whether an OS scan
// may be skipped under load. The periodic tick, connection control and the
// WDI roam task act on the answers.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// The average RSSI (dBm) is bad enough to ask the OS to roam, against the
// `RoamIndicateTh` limit raised by 5 dB for each OS roam since link up.
bool NeedRoamBadAvgRssi(AdapterContext* adapter, PortContext* port, int8_t averageRssi);
// A fresh repository entry of the port's network scores more than 8 above
// the current AP; bit n of bandMask allows band n.
bool CheckHasBetterAp(AdapterContext* adapter, PortContext* port, uint32_t bandMask);
// Some other AP of the network is in the preferred-SSID table (no
// freshness or score test).
bool MlmeChkHasValidRoamAp(AdapterContext* adapter, PortContext* port);
// The candidate may be roamed to from the current entry on a link of that
// authentication algorithm; false when either entry is missing.
bool MlmeAuthModeRoamAllowed(uint32_t portAlgorithm, const BssEntry* current,
                             const BssEntry* candidate);
// A lost link starts a roam instead of a link down: the port is marked
// and the old AP's repository entry sorts last.
bool LinkDownTriggerRoam(AdapterContext* adapter, PortContext* port);
// 1 to skip the OS's scan of that reason (the link is busy).
uint8_t MlmeIgnoreScanByThroughput(AdapterContext* adapter, PortContext* port, uint32_t reason);
// Asks connection control for the connect again (after a scan for a connect
// that found candidates a station port does not take itself: a Wi-Fi
// Direct client port's, or those of an attempt of another BSS type). A
// port running WPS ends its attempt instead; a connected port, a busy
// machine or an SSID it cannot use changes nothing.
void MlmeAutoReconnectLastSSID(AdapterContext* adapter, PortContext* port);
