// The synchronisation machine's scan side: the machine's table, the scan
// start, the scan end and its time-out; the scan channel lists and split
// scans; the MLME's derived channel tables.
#pragma once
#include <cstdint>
#include <span>

#include "driver/Common/mlme/mlmeconnect.h"
#include "driver/platform/ndiscommon/adapter.h"

// Sync machine states and messages.
inline constexpr uint32_t SyncStateIdle = 0;
inline constexpr uint32_t SyncStateJoin = 1;
inline constexpr uint32_t SyncStateScan = 2;
inline constexpr uint32_t SyncStateSplitScan = 3;
inline constexpr uint32_t SyncMsgScanReq = 0;
inline constexpr uint32_t SyncMsgJoinReq = 1;
inline constexpr uint32_t SyncMsgStartReq = 2;
inline constexpr uint32_t SyncMsgPeerBeacon = 3;
inline constexpr uint32_t SyncMsgPeerProbeRsp = 4;
inline constexpr uint32_t SyncMsgBeaconTimeout = 7;
inline constexpr uint32_t SyncMsgPeerProbeReq = 9;
inline constexpr uint32_t SyncMsgReset = 10;

inline constexpr uint32_t SCAN_REQUEST_TIMEOUT_MS = 9000;
inline constexpr uint32_t SCAN_START_FAIL_TIMEOUT_MS = 40;

// ---------------------------------------------------------------- machine

void MlmeSyncScanReqAction(AdapterContext* adapter, MlmeQueueElement* element);
void MlmeSyncInvalidStateWhenStart(AdapterContext* adapter, MlmeQueueElement* element);
void MlmeSyncBeaconTimeoutAction(AdapterContext* adapter, MlmeQueueElement* element);
void MlmeSyncResetAction(AdapterContext* adapter, MlmeQueueElement* element);
// The callback of N6PlatformScanRequestTimeoutTimer (owner: port 0): posts
// CntlMsgScanTimedOut to port 0's connection control.
void MlmeSyncScanRequestTimeoutTimerCallback(void* systemSpecific1, PortContext* owner,
                                             PlatformTimer* timer, void* systemSpecific3);
// The scan time-out's work, on the MLME thread: the OS's scan (or Wi-Fi
// Direct discovery) is ended as done.
void MlmeSyncScanTimedOut(AdapterContext* adapter, PortContext* owner);
// The scan's running mark and the 40 ms time-out after a scan start that
// failed; a scan the driver started itself (no OS scan pending) ends at
// once with a failure status instead, since the time-out only acts for OS
// scans.
void MlmeSyncScanStartFailed(AdapterContext* adapter, PortContext* port);

// Signed average of the receive chains' RSSI; 0 for no value.
int8_t RxChainRssiAverage(AdapterContext* adapter, int8_t rssi0, int8_t rssi1, int8_t rssi2);
bool IsRnrScanreq(AdapterContext* adapter, PortContext* port);

// ---------------------------------------------------------------- channel lists and split scans

uint8_t MlmeSyncBuildChannelListForScan(AdapterContext* adapter);
NTSTATUS MlmeSyncScanBuildChannelList(AdapterContext* adapter, PortContext* port);
void MlmeSyncDecideSplitScanChList(AdapterContext* adapter, PortContext* port);
bool MlmeSyncIsSplitScanAllowed(AdapterContext* adapter, PortContext* port);
void MlmeSyncChListMarkObssChannels(AdapterContext* adapter);
void MlmeSyncChListClearObssMark(AdapterContext* adapter);

// ---------------------------------------------------------------- MLME channel tables

bool MlmeCheckABSkipChannel(uint8_t channel);
void MlmeUpdateABCleanChannelList(AdapterContext* adapter);
void MlmeUpdateGoPreferredCleanChannelList(AdapterContext* adapter);
void MlmeDumpGoPreferredChannelList(AdapterContext* adapter);
// Writes the all-channel rows the scan channels and the preferred SSIDs
// mark into out; returns the number written (at most out's size).
uint32_t MlmeGetSsidChnlListForScan(AdapterContext* adapter, PortContext* port,
                                    std::span<const ScanChannel> scanChannels,
                                    std::span<ScanChannel> out);
void MlmeMarkPreferSsidChannels(AdapterContext* adapter, PortContext* port);
