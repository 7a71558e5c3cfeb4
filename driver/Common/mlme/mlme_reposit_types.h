// The longer-lived BSS tables beside the repository: the failed-BSS table,
// the preferred-SSID table, the per-channel AP counts of the last scan, the
// repository's BSSID index and the scan action's frame buffers; and what a
// port keeps of the BSS list it reported.
#pragma once
#include <cstdint>

#include "driver/Common/mlme/mlme_bss_types.h"
#include "driver/Common/rlm/rlm_types.h"

inline constexpr uint32_t FAIL_BSS_TABLE_SIZE = 64;

struct FailBssEntry {
    uint8_t Bssid[6];
    uint8_t Ssid[MAX_LEN_OF_SSID];
    uint8_t SsidLen;
    uint32_t Band;
    uint8_t Channel;
    uint64_t LastFailTime;  // system time, 100 ns units
    uint16_t AssocFailCount;
    uint16_t AuthFailCount;
};

struct FailBssTable {
    uint16_t Count = 0;
    FailBssEntry Entries[FAIL_BSS_TABLE_SIZE] = {};
};

// The BSSs of the connected SSID, with the time each was last merged.
struct PreferSsidTable {
    BssTable Table;
    uint64_t UpdateTime[BSS_TABLE_SIZE];
};

struct ScanChannelApRecord {
    uint8_t Channel = 0;
    uint16_t ApCount = 0;
};
// Per channel of the adapter's channel list: the scan-table entries on it.
struct ScanChannelApCount {
    uint16_t Count = 0;
    ScanChannelApRecord Records[CHANNEL_LIST_MAX] = {};
};

// The three frame buffers of the scan action (WPS of the beacon, WPS of the
// probe response, the element copy), taken once with the repository.
inline constexpr uint32_t SCAN_FRAME_SCRATCH_BYTES = 3 * BSS_FRAME_COPY_SIZE;

struct MlmeRepositRegion {
    ::FailBssTable FailBssTab{};
    ::PreferSsidTable* PreferSsidTab = nullptr;  // with the repository
    BssTable* SsidTab = nullptr;                 // output of the SSID sort, with the repository
    ::ScanChannelApCount ScanChannelApCount{};
    // BSSID index of the repository (bucket = entry index + 1, 0 empty),
    // rebuilt whenever entries move; kept under the lock word.
    uint16_t RepositIndex[BSS_INDEX_BUCKETS] = {};
    // Scan-table entries written since the last merge, one bit each.
    uint64_t ScanEntriesWritten[BSS_TABLE_SIZE / 64] = {};
    uint8_t* ScanFrameScratch = nullptr;
    uint8_t BssListReportSort = 1;  // the BSS list is reported in score order
    uint32_t BssDeviceContext = 0;  // handed to the OS with every BSS entry
    uint8_t GoPrefer5G = 0;         // the group-owner preferred-5 GHz private setting
};

inline constexpr uint32_t PORT_PHY_COUNTER_ROWS = 16;

// What a port keeps of the network it is on, of the BSS list, and the
// dialog token of the action frames the OS builds.
struct MlmeRepositPortRegion {
    uint8_t Ssid[MAX_LEN_OF_SSID] = {};
    uint8_t SsidLen = 0;
    uint64_t LastBssListFlushTime = 0;
    uint64_t LastBssListReportTime = 0;
    uint8_t ActionDialogToken = 0;  // the last handed to the OS

    // The counters the OS's statistics query reports: the MAC counters in
    // their published order, and one row per supported PHY type in the
    // order of the adapter's list; the last refresh of the firmware's
    // retry counters (100 ns) and the multi-channel-pending byte that
    // holds it off.
    uint64_t MacCounters[13] = {};
    uint64_t PhyCounters[PORT_PHY_COUNTER_ROWS][18] = {};
    uint64_t LastRetryRefreshTime = 0;
    // Set: a port reset leaves the adapter's transmit statistics alone.
    uint8_t KeepStatistics = 0;
    uint8_t MccPending = 0;
};
