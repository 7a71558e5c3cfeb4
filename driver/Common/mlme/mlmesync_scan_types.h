// The scan in progress: the request record that connection control fills
// and the synchronisation machine sends, and the adapter's scan state.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/ndiscommon_types.h"

inline constexpr uint32_t SCAN_MAX_CHANNELS = 118;
inline constexpr uint32_t SCAN_MAX_SSIDS = 4;
inline constexpr uint32_t SCAN_MAX_BSSIDS = 4;
inline constexpr uint32_t SCAN_MAX_SHORT_SSIDS = 4;
inline constexpr uint32_t SCAN_SSID_LENGTH = 32;
inline constexpr uint32_t SCAN_EXTRA_IE_MAX = 600;
inline constexpr uint8_t SCAN_BSSID_NO_SSID = 4;

// Channel kinds.
inline constexpr uint32_t SCAN_CHANNEL_ALL = 0;
inline constexpr uint32_t SCAN_CHANNEL_24G_ONLY = 1;
inline constexpr uint32_t SCAN_CHANNEL_5G_ONLY = 2;
inline constexpr uint32_t SCAN_CHANNEL_SPLIT = 3;
inline constexpr uint32_t SCAN_CHANNEL_LISTED = 4;
inline constexpr uint32_t SCAN_CHANNEL_LISTED_WITH_BSSIDS = 8;

// SSID types.
inline constexpr uint8_t SCAN_SSID_WILDCARD = 1;
inline constexpr uint8_t SCAN_SSID_P2P_WILDCARD = 2;
inline constexpr uint8_t SCAN_SSID_LISTED = 4;
inline constexpr uint8_t SCAN_SSID_ROAMING = 8;

struct ScanChannelEntry {
    uint32_t Band = 0;  // 1 2.4 GHz, 2 5 GHz, 3 6 GHz
    uint8_t Channel = 0;
};

struct ScanReqParams {
    uint8_t ScanType = 0;  // 1 active, 0 passive
    uint32_t ScanReason = 0;
    uint8_t BssIndex = 0;
    uint8_t SsidType = 0;
    uint8_t SsidCount = 0;
    uint8_t SsidLength[SCAN_MAX_SSIDS] = {};
    uint8_t Ssid[SCAN_MAX_SSIDS][SCAN_SSID_LENGTH] = {};
    uint8_t ShortSsidCount = 0;
    uint8_t BssidCount = 0;
    uint8_t Bssid[SCAN_MAX_BSSIDS][6] = {};
    uint8_t BssidChannel[SCAN_MAX_BSSIDS] = {};
    uint8_t BssidSsidIndex[SCAN_MAX_BSSIDS] = {};
    uint8_t ShortSsid[SCAN_MAX_SHORT_SSIDS][4] = {};
    uint8_t V2Passthrough[4] = {};
    uint16_t DfsDwellTime = 0;
    uint16_t ChannelDwellTime = 0;
    uint16_t MinDwellTime = 0;
    uint8_t Unused = 0;
    uint8_t Version2 = 0;
    uint8_t StationMark = 0;  // 5 for station scans
    uint8_t V2Byte = 0;
    uint32_t ChannelKind = 0;
    uint8_t ChannelCount = 0;
    ScanChannelEntry Channels[SCAN_MAX_CHANNELS] = {};
    uint8_t SplitStart = 0;
    uint8_t SplitCount = 0;
    uint8_t SplitStep = 0;
    uint8_t ScansSent = 0;
    uint8_t ListenPhaseCount = 0;
    uint8_t ScanToken = 0;
    uint16_t ExtraIeLength = 0;
    uint8_t ExtraIe[SCAN_EXTRA_IE_MAX] = {};
};

// Per port: the copy of the OS's probe-request elements kept for the
// probe-request builder.
struct ScanPortElements {
    uint8_t* Data = nullptr;
    uint32_t Length = 0;
};

struct MlmeScanRegion {
    ScanReqParams ScanReq{};
    uint32_t ScanPortNumber = 0;
    uint64_t ScanStartTime = 0;  // 100 ns system time
    uint8_t ScanDone = 0;
    uint8_t RebootScanPhase = 0;  // 0 none, 1 armed, 2 sent, 3 done, 4 connect requested
    uint8_t RebootScanRetryCount = 0;
    uint8_t BssListFlushed = 0;
    uint8_t RepositUpdatePending = 0;
    uint8_t RoamScanPending = 0;
    uint8_t ScanForDesiredSsid = 0;
    uint8_t ChannelRequestOnConnect = 0;
    uint8_t DomainAfterScan = 0;
    uint8_t FirstScan = 1;  // 1 until a scan list has completed
    ScanPortElements ScanElements[MAX_PORT_NUM] = {};
};
