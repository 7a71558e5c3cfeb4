// Candidate scoring and ordering: the two score formulas, the per-channel AP
// counts of the last scan that feed them, the sort of a BSS table by score
// and the order in which the BSS list is reported to the OS.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// The score's signal term: 0 at -98 dBm and below, 200 from -48 dBm up.
uint16_t SignalTerm(int8_t r);
// An RSSI of 0 stands for the entry's own.
uint32_t BssEntAddRssiWeight(AdapterContext* adapter, const BssEntry* entry, int8_t rssi);
uint16_t scanCalculateTotalScore(AdapterContext* adapter, const BssEntry* entry, int8_t rssi);
uint16_t scanCalculateScoreByBandwidth(const BssEntry* entry);
uint16_t scanCalculateScoreByClientCnt(const BssEntry* entry);
uint16_t scanCalculateScoreByChnlInfo(AdapterContext* adapter, uint8_t channel);
uint32_t scanCalculateTotalScoreV2(AdapterContext* adapter, const BssEntry* entry, int8_t rssi);
// The rate (100 kbit/s) the entry's PHY would give at that signal.
uint32_t scanCalculateDatarateByRssi(AdapterContext* adapter, const BssEntry* entry, int8_t rssi);

void ScanTblApNumInit(AdapterContext* adapter);
void ScanTblApNumOfCh(AdapterContext* adapter);

// Scores every entry and orders the table by score, then RSSI, both
// descending. The order is found on indexes; each entry then moves at most
// once, through one pooled spare. Entries equal in both keep their order.
void BssTableSortByRssi(AdapterContext* adapter, BssTable* table);

// The report order of the BSS list: strongest first, the last entry of the
// connect attempt's SSID ahead of all, entries at -99 dBm or below left
// behind in their order. Source: the repository when it exists, else the
// scan table. Returns the number of indexes written, 0 when the report order
// is left to the caller. The caller holds the repository lock word.
uint32_t BssListSortForReport(AdapterContext* adapter, uint32_t order[BSS_TABLE_SIZE]);
// The same over any run of entries.
uint32_t BssListSortEntriesForReport(AdapterContext* adapter, const BssEntry* entries,
                                     uint32_t count, uint32_t order[BSS_TABLE_SIZE]);
