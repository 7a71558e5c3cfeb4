// The MAC table: the adapter's pool of 20 peers, each port's list of the
// peers it uses, the lookups over them and the port accessors. Every walk of
// a list holds the adapter's MAC-table lock (read for lookups, write for
// changes); a returned entry is used after the lock is released: the MLME,
// control and port tasks do not change one port's list at the same time, and
// the receive path holds entries in receive sections (mlmesync_mactab_rx.h).
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint8_t MAC_NO_WLAN_INDEX = 0xFF;

void MlmeSyncInitMacTabPool(AdapterContext* adapter);
// A new port's list; with insertDefaults its two default entries. Entries
// the port still held from an earlier life go back to the pool first.
void MlmeSyncInitMacTab(AdapterContext* adapter, PortContext* port, uint8_t insertDefaults = 1);
// Every entry of a deleted port goes back to the pool once no pass holds it.
void MlmeSyncDeInitMacTab(AdapterContext* adapter, PortContext* port);
// Takes the entry out of the port's list (a data-path peer is deleted) and to
// the pool once no receive pass holds it; port 0's role-0 entry stays, last.
void MlmeSyncRemoveMacTab(PortContext* port, MacTableEntry* entry);
// The same with the lock held for writing and the entry free at once: only
// for a table no receive pass reads. datapathPeer is set for a data-path
// peer, which the caller tells once the lock is released.
bool MlmeSyncRemoveMacTabLocked(PortContext* port, MacTableEntry* entry, uint8_t* datapathPeer);

MacTableEntry* MlmeSyncMacTabMatchedBssid(PortContext* port, const uint8_t address[6]);
MacTableEntry* MlmeSyncMacTabMatchedBssidOnly(PortContext* port, const uint8_t address[6]);
MacTableEntry* MlmeSyncMacTabMatchedRoleType(PortContext* port, uint16_t role);
MacTableEntry* MlmeSyncMacTabMatchedPort(PortContext* port, uint16_t value);
MacTableEntry* MlmeSyncMacTabMatchedWlanIdx(PortContext* port, uint8_t wlanIndex);
MacTableEntry* MlmeSyncMacTabMatchedStaRecIdx(AdapterContext* adapter, uint8_t index);
uint16_t MlmeSyncMacTabWlanIdxToRoleType(PortContext* port, uint8_t wlanIndex);
uint8_t MlmeSyncMacTabRoleTypeToWlanIdx(PortContext* port, uint16_t role);
PortContext* GetPortByWlanIdx(AdapterContext* adapter, uint8_t wlanIndex);
void MlmeSyncMacTabPrint(PortContext* port);

PortContext* GetPortByType(AdapterContext* adapter, uint32_t portType);
PortContext* GetConnectedStaPort(AdapterContext* adapter);
// The Wi-Fi Direct client-role ports: 0 the first slot, 1 the second; none
// for any other value or an empty slot.
PortContext* GetP2pPort(AdapterContext* adapter, uint32_t which);
// The port's BSS index when it is a slot (0 to 4), else 255.
uint8_t GetPortBssIndex(AdapterContext* adapter, PortContext* port);
BssSlot* GetBssSlotByIndex(AdapterContext* adapter, uint32_t bssIndex);
BssSlot* GetPortBssSlot(AdapterContext* adapter, PortContext* port);
PortContext* GetPortByBssIndex(AdapterContext* adapter, uint32_t bssIndex);
