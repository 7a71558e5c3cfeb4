// Neighbour access points for 6 GHz scans. Access points on 2.4 and 5 GHz
// name their 6 GHz neighbours in reduced neighbour report elements; after a
// scan connection control reads those elements into a list of records, each
// one short scan of up to four BSSIDs with their channels, SSIDs and short
// SSIDs, and turns the records one at a time into neighbour-report scans
// (channel kind 8).
//
// The list's lock guards linking and unlinking only: parsing and filling
// run on the MLME or the control thread and own the record they hold.
#pragma once
#include <cstdint>
#include <span>

#include "driver/Common/dot11_elements.h"
#include "driver/Common/mlme/mlmesync_scan_types.h"
#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t NEIGHBOR_AP_POOL_TAG = os::PoolTag("08ZQ");
inline constexpr uint32_t NEIGHBOR_AP_BSSIDS = 4;
inline constexpr uint32_t NEIGHBOR_AP_SSIDS = 4;
inline constexpr uint32_t NEIGHBOR_AP_CHANNELS = 4;
inline constexpr uint32_t NEIGHBOR_AP_ELEMENT_MAX = 34;
inline constexpr uint8_t NEIGHBOR_AP_NO_SSID = 4;
// The element the parser reads, under the name its callers know it by.
inline constexpr uint8_t ELEMENT_ID_RNR = kEidReducedNeighborReport;

struct NeighborAPSsid {
    uint32_t Length = 0;
    uint8_t Ssid[SCAN_SSID_MAX] = {};
};

// One short scan of up to four 6 GHz BSSIDs.
struct NeighborAPInfo {
    NeighborAPInfo* Flink = nullptr;
    NeighborAPInfo* Blink = nullptr;
    uint8_t BssidCount = 0;
    uint8_t ShortSsidCount = 0;
    uint8_t SsidCount = 0;
    NeighborAPSsid Ssids[NEIGHBOR_AP_SSIDS] = {};  // of the reporting access points
    uint8_t ScanType = SCAN_TYPE_ACTIVE;
    uint8_t ChannelCount = 0;
    ScanChannel Channels[NEIGHBOR_AP_CHANNELS] = {};
    uint8_t BssIndex = 0;
    uint8_t Bssid[NEIGHBOR_AP_BSSIDS][6] = {};
    uint8_t BssidChannel[NEIGHBOR_AP_BSSIDS] = {};
    uint8_t BssidSsidIndex[NEIGHBOR_AP_BSSIDS] = {};  // NEIGHBOR_AP_NO_SSID: none
    uint16_t DfsDwellTime = 0;
    uint16_t ChannelDwellTime = 0;
    uint16_t MinDwellTime = 0;
    uint16_t ElementLength = 0;
    // A short-SSID list element: FF, 1 + 4n, 58, the n short SSIDs.
    uint8_t Elements[NEIGHBOR_AP_ELEMENT_MAX] = {};
};

// List primitives.
void ScanInitNeighborAPInfoList(AdapterContext* adapter);
NeighborAPInfo* ScanAllocNeighborAPInfo(AdapterContext* adapter);
void ScanFreeNeighborAPInfo(AdapterContext* adapter, NeighborAPInfo* record);
void ScanInsertNeighborAPInfo(AdapterContext* adapter, NeighborAPInfo* record);
// The first (or last) record, taken off the list; none when it is empty.
NeighborAPInfo* ScanRemoveNeighborAPInfo(AdapterContext* adapter);
NeighborAPInfo* ScanRemoveTailNeighborAPInfo(AdapterContext* adapter);
// Clears the reports-collected mark, then frees every record.
void ScanResetNeighborAPInfoList(AdapterContext* adapter);
// Reset, then the lock goes (adapter halt).
void ScanDeInitNeighborAPInfoList(AdapterContext* adapter);

// Reads one reduced neighbour report element (from its element id; length
// is the element's whole length) heard from an access point with the SSID
// given. A field whose entries would run past the element spoils the whole
// element: nothing of it is taken.
void scanParseRnrElement(AdapterContext* adapter, PortContext* port, const uint8_t* element,
                         uint32_t length, const uint8_t* ssid, uint8_t ssidLength);
// The neighbour-report scan of a record.
void scanFillScanReqFromNeighborAPInfo(AdapterContext* adapter, PortContext* port,
                                       const NeighborAPInfo* record, ScanReqParams* out);
