// The adapter's state around the OS's scan requests: the completion owed to
// the OS, the overrides and marks other subsystems set that decide whether
// and where a scan runs, and what the per-port gates read.
#pragma once
#include <atomic>
#include <cstdint>

#include "driver/platform/ndiscommon/ndiscommon_types.h"

inline constexpr uint32_t BTM_CHANNEL_SLOTS = 4;

struct WdiScanRegion {
    // 1 while the OS is owed a scan completion.
    std::atomic<uint8_t> ScanCompletionOwed{0};
    uint8_t PrivateScanActive = 0;
    uint8_t PrivateScanDone = 0;
    // Monitor mode: received frames of ring 0 go to the capture. The
    // receive pass reads it while the private request changes it.
    std::atomic<uint8_t> SnifferModeOn{0};
    uint64_t HwTestEventTime = 0;  // 100 ns system time, 0 when none
    // Candidate channels of the last BSS transition request; 0 ends the list.
    uint8_t BtmChannelsValid = 0;
    uint8_t BtmChannels[BTM_CHANNEL_SLOTS] = {};
    uint8_t BtmBands[BTM_CHANNEL_SLOTS] = {};
    uint8_t ReassociateRequested = 0;
    uint8_t RoamIndicated = 0;
    uint8_t ScanAtReset = 0;  // an OS scan was pending at the last reset of port 0
    uint8_t ScanFilterChannelOn = 0;
    uint8_t ScanFilterChannel = 0;
    uint8_t LegacyP2pScanChannelOn = 0;
    uint8_t LegacyScanChannel = 0;
    uint8_t P2pScanChannel = 0;
    uint32_t MeasuredThroughput = 0;
    uint8_t FwCap5GhzDisabled = 0;

    // Per port.
    uint8_t HostFipsMode[MAX_PORT_NUM] = {};
    uint8_t RoamingNeeded[MAX_PORT_NUM] = {};
    uint32_t RoamingScanCount[MAX_PORT_NUM] = {};
    uint64_t LastBssListFlushTime[MAX_PORT_NUM] = {};
    uint64_t LastBssListQueryTime[MAX_PORT_NUM] = {};
    uint64_t LastScanDoneTime[MAX_PORT_NUM] = {};
};
