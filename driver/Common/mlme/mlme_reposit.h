// The repository of every BSS heard by recent scans (merged from the scan
// table, aged, pruned), the preferred-SSID table of the connected network
// and the table of BSSs a connection failed with.
//
// The repository's lock word also keeps the scan table still for its
// readers on other threads (the BSS-list query, the flush): the scan action
// writes the scan table only while it holds the word.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint64_t REPOSIT_HIDDEN_AGE_SECONDS = 90;

// The lock word, taken by compare-and-exchange with up to 100 tries 100 us
// apart; false when another holder kept it all that time (it is then never
// taken from that holder).
bool MlmeRepositLock(AdapterContext* adapter);
void MlmeRepositUnlock(AdapterContext* adapter);

// The side tables that live as long as the repository: taken at MLME start,
// released at halt.
NTSTATUS MlmeRepositSideTablesInit(AdapterContext* adapter);
void MlmeRepositSideTablesFree(AdapterContext* adapter);

// Empties the repository (entries, times, count) under the lock word.
void MlmeRepositTableReset(AdapterContext* adapter);

// Merges the scan table into the repository; false when there is no
// repository, the adapter is halting or the lock word stayed held. A forced
// merge (after each frame of a scan) takes the scan entries written since
// the last merge; other merges take every scan entry.
bool MlmeUpdateRepositTabFromScanTab(AdapterContext* adapter, uint8_t force,
                                     uint8_t countryDecisionAllowed);
// The same with the lock word already held by the caller (no country
// decision and no 6 GHz pruning: the caller runs those after releasing it).
bool MlmeUpdateRepositTabLocked(AdapterContext* adapter, uint8_t force);
// The merge after one scan frame, the lock word held: only the entries the
// frame wrote. The walks over whole tables (the clean-channel counts, the
// age-out) wait for the merge at the scan's end, so a frame costs the same
// however many BSSs are known.
bool MlmeUpdateRepositTabFromFrameLocked(AdapterContext* adapter);
// Records that a scan-table entry was written, for the next forced merge.
void MlmeRepositMarkScanEntry(AdapterContext* adapter, int index);
void MlmeRepositForgetScanEntries(AdapterContext* adapter);
// Rebuilds the repository's BSSID index after entries were moved by other
// means; the caller holds the lock word.
void MlmeRepositRebuildIndex(AdapterContext* adapter);

void MlmeRemoveAgeOutScanEntry(AdapterContext* adapter);
void MlmeRepositKeep6gOnly(AdapterContext* adapter);
void BssRepositTableDeleteEntryEx(AdapterContext* adapter, const uint8_t bssid[6], uint8_t channel,
                                  const uint8_t* ssid, uint8_t ssidLen);
// The repository entry of that BSSID and band class (channel above 14 or
// not), BSS_NOT_FOUND without one; the caller holds the lock word.
int MlmeRepositSearchByBandClass(AdapterContext* adapter, const uint8_t bssid[6], uint8_t channel);
// The repository entry of that BSSID and band; the caller holds the lock word.
int MlmeRepositSearch(AdapterContext* adapter, const uint8_t bssid[6], uint32_t band);

void MlmeUpdatePreferSsidTab(AdapterContext* adapter, uint8_t fromRepository);
void MlmeRemoveAgeOutPreferSsidTab(AdapterContext* adapter);

FailBssEntry* SetFailBssInfo(AdapterContext* adapter, PortContext* port);
void RemoveAgeOutFailBssTab(AdapterContext* adapter);
FailBssEntry* GetCurrentFailBss(PortContext* port, FailBssTable* table);
// The first record of another SSID than the port's, the one a full table
// gives up; none when every record holds the port's SSID.
FailBssEntry* GetIrrelevantBssFromFailBssTab(const PortContext* port, FailBssTable* table);

// Traces the tables: mode 1 or 4 the scan table, 2 or 4 the repository.
void MlmeDumpScanTab(AdapterContext* adapter, uint32_t mode);
