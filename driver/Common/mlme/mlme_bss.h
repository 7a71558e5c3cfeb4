// BSS entries and tables: insert or update an entry from a parsed beacon or
// probe response, the searches and deletes, the security parse of an entry's
// elements and the 6 GHz admission filter.
#pragma once
#include <cstdint>
#include <span>

#include "driver/Common/mlme/mlmesync_beacon.h"
#include "driver/platform/ndiscommon/adapter.h"

inline constexpr int BSS_NOT_FOUND = -1;

// The receive data of a frame that goes into an entry.
struct BssRxData {
    int8_t Rssi = 0;
    int8_t RssiChain0 = 0;
    int8_t RssiChain1 = 0;
    uint8_t RxChannel = 0;
    bool Beacon = false;
    std::span<const uint8_t> Frame;
};

void BssTableInit(BssTable* table);
void MlmeBssTableInit(BssTable* table);
// Rebuilds the BSSID index after entries were moved by other means.
void BssTableReindex(BssTable* table);

// The repository: allocated and emptied at MLME start, released at halt
// once no reader holds its lock word.
NTSTATUS MlmeRepositTableInit(AdapterContext* adapter);
void MlmeFreeRepositTable(AdapterContext* adapter);
// Index of the repository entry with that BSSID and band, or BSS_NOT_FOUND.
int RepositTabSearch(AdapterContext* adapter, PortContext* port, const BssRepositTable* table,
                     uint32_t band, const uint8_t bssid[6]);

// Index among the first count (at most 256) entries of the first one with
// that BSSID in the band class of the channel (above 14 or not), or
// BSS_NOT_FOUND.
int RepositTabSearchByBssid(const BssEntry* entries, uint32_t count, const uint8_t bssid[6],
                            uint8_t channel);

int BssTableSetEntry(AdapterContext* adapter, PortContext* port, BssTable* table,
                     const uint8_t bssid[6], const BeaconParseResult& parsed, const BssRxData& rx);

// The entry of the BSSID in the channel's band class. While the port's WPS
// session searches for its registrar (state 2, phase 3, push button or a
// PIN method), only the one access point that search finds in the table
// can be found; when it finds none, or several (a session overlap), the
// search is the plain one.
int BssTableSearch(AdapterContext* adapter, PortContext* port, BssTable* table,
                   const uint8_t bssid[6], uint8_t channel);
int BssTableSearchByBssidBand(AdapterContext* adapter, PortContext* port, const BssTable* table,
                              uint32_t band, const uint8_t bssid[6]);
int BssTableSearchForSet(const BssTable* table, const uint8_t bssid[6], const uint8_t* ssid,
                         uint8_t ssidLen, uint8_t channel);
int BssSearchByBssidAndSsid(const BssTable* table, const uint8_t bssid[6], const uint8_t* ssid,
                            uint8_t ssidLen, uint8_t channel);
int BssTableSearchBySsidBssid(const BssTable* table, const uint8_t* ssid, uint8_t ssidLen,
                              const uint8_t bssid[6]);
int BssTableSearchBySsidOnly(const BssTable* table, const uint8_t* ssid, uint8_t ssidLen);
int BssTableSearchByBssidOnly(const BssTable* table, const uint8_t bssid[6]);
int BssTableFindPreferredBand(const BssTable* table, uint32_t band);
BssEntry* GetCurrentBssEntry(PortContext* port, BssTable* table);
int MlmeGetWorstRssiBssFromBssTab(AdapterContext* adapter, const BssTable* table);
void BssTableDeleteEntry(BssTable* table, const uint8_t bssid[6], uint8_t channel);
void BssTableDeleteEntryEx(BssTable* table, const uint8_t bssid[6], uint8_t channel,
                           const uint8_t* ssid, uint8_t ssidLen);

void BssEntrySet(AdapterContext* adapter, PortContext* port, BssEntry* entry, const uint8_t bssid[6],
                 const BeaconParseResult& parsed, const BssRxData& rx);
void BssCipherParse(AdapterContext* adapter, BssEntry* entry);
// Marks an entry whose elements hold a WSC element as a WPS access point,
// with the version its version2 subelement names (0x10 without one).
void WscCheckWPSAP(BssEntry* entry);
void BSSCheck6GFilterAction(AdapterContext* adapter, PortContext* port, uint8_t channel,
                            uint32_t band, const uint8_t* he6gOperation, uint8_t* action);

