// The Wi-Fi Direct side of discovery's alternation between search and
// listen: the device port's idle resets, the channel list the next search
// scans, whether a listen phase still fits into the discovery's time, and
// the test that keeps a station scan from disturbing a Wi-Fi Direct
// exchange.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// Back to idle with the discovery mode and listen setting (2 when 0); the
// next search's list built.
void P2pEnterIdleState(AdapterContext* adapter, PortContext* port, uint8_t mode,
                       uint8_t listenSetting);
// Idle with a random listen setting of 10 to 34 search cycles.
void P2pResetDiscoveryIdle(AdapterContext* adapter, PortContext* port);
// The device port after a scan: idle again, a group step waiting for the
// scan moved on.
void P2pRestoreStateAfterScan(AdapterContext* adapter, PortContext* port);
// 24 entries of the social channels 1, 6, 11 (or of the fixed listen
// channel once a list was prepared); 25 ms dwell.
void P2pFillSocialChannels(AdapterContext* adapter, PortContext* port);
// The list of the next search by discovery mode, handed to the adapter's
// scan request (or left to the firmware).
void P2pScanChannelUpdate(AdapterContext* adapter, PortContext* port);
// Whether a listen phase still fits: the time left of the discovery is at
// least the listen duration and 100 ms.
bool MlmeP2PIsListenAllowed(AdapterContext* adapter, PortContext* port);
// The grant of the listen channel (context: the device port): while a
// discovery runs in its search or listen state, the adapter's listen-phase
// timer is armed for the port's listen duration.
void MlmeP2PListenPhaseStartCallback(void* devicePort, uint32_t argument);
// The end of a listen phase of a discovery: the listen channel goes, and
// the next search part runs, or the discovery ends when none may.
void p2pStopListenPhase(AdapterContext* adapter, PortContext* port);
// The group port of an idle or forming Wi-Fi Direct port back on its
// listen channel at 20 MHz.
void P2pDefaultListenChannel(AdapterContext* adapter, PortContext* port);
// False while a Wi-Fi Direct exchange (formation, invitation, provisioning)
// runs on the device's roles.
bool P2PIsScanAllowed(AdapterContext* adapter, PortContext* port);
