// The access point's synchronisation machine (machine 13): probe requests
// answered with the BSS's probe response, other BSSs' beacons heard on the
// channel turning HT protection on, and probe responses, which only a
// Wi-Fi Direct search wants, dropped.
#pragma once
#include <cstdint>
#include <span>

#include "driver/Common/ap/ap_sanity.h"
#include "driver/platform/ndiscommon/adapter.h"

// Message 0: a probe request. Answered when it asks for any SSID and the
// port does not hide its own, or asks for the port's SSID (a Wi-Fi Direct
// group also answers "DIRECT-" requests).
void ApSyncMlmeSyncPeerProbeReqAction(AdapterContext* adapter, MlmeQueueElement* element);
// Message 1: another BSS's beacon.
void ApSyncPeerBeaconAction(AdapterContext* adapter, MlmeQueueElement* element);
// Message 2: a probe response heard on the channel.
void ApSyncPeerProbeRspAction(AdapterContext* adapter, MlmeQueueElement* element);

// The probe response to the requester, built into frame; its length (0 when
// it did not fit). The SSID goes in full even when the beacon hides it.
uint32_t MgntPktConstructAPProbRspFrame(AdapterContext* adapter, PortContext* port,
                                        const uint8_t requester[6], std::span<uint8_t> frame,
                                        const ApProbeReqInfo* request);

// Whether a probe request (header included) carries a P2P element; the
// element walk stops at the first element that passes the frame.
bool ApProbeReqHasP2pElement(std::span<const uint8_t> frame);
