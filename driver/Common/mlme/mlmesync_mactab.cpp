/*
 * Moves peer entries between one adapter-wide free list and the lists of the ports, and finds
 * entries, ports and BSS slots by address, role, type or index. Both kinds of list are linked
 * through the same Next field, so an entry can be on only one of them at a time. A removal goes in
 * stages: unlink under the write lock, drop the lock while receive sections drain, take it again
 * to append to the free list, and tell the data path last. The pool has to be set up before the
 * first port list, because its setup wipes the entries and rebuilds the free list from nothing.
 */
#include "driver/Common/mlme/mlmesync_mactab.h"

#include <cstring>
#include <iterator>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlmesync_mactab_rx.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/wdi/wdidatapath.h"

namespace {

// Holds the MAC-table lock for reading until the end of the scope, so an early return out of a
// walk still releases it. The state filled in by the acquire has to be handed to the matching
// release, which is why the two live together and copying is forbidden: a copy would release the
// lock a second time.
class ReadLock {
  public:
    explicit ReadLock(AdapterContext* adapter) : lock_(&adapter->MacTabLock) {
        NdisAcquireRWLockRead(lock_, &state_);
    }
    ~ReadLock() { NdisReleaseRWLock(lock_, &state_); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

  private:
    NDIS_RW_LOCK_EX* lock_;
    LOCK_STATE_EX state_{};
};

AdapterContext* AdapterOf(const PortContext* port) {
    return port != nullptr ? port->Adapter : nullptr;
}

// Returns the first entry of the port's list that match accepts, or null for a null port, a port
// without an adapter or no match. match runs with the read lock held; the pointer is handed out
// after the lock is released.
template <typename Match>
MacTableEntry* Find(PortContext* port, const char* name, Match match) {
    AdapterContext* adapter = AdapterOf(port);
    if (adapter == nullptr) return nullptr;
    // The data paths look peers up per frame: whether the walk is traced is
    // asked once, not per entry.
    const bool trace = os::TraceEnabled(DBG_MLME, DBG_LVL_VERBOSE);
    ReadLock lock(adapter);
    for (MacTableEntry* e = port->MacTabHead; e != nullptr; e = e->Next) {
        if (trace) {
            os::TracePrint(DBG_MLME, DBG_LVL_VERBOSE, "%s: wlan %u role %u", name, e->WlanIndex,
                           e->RoleType);
        }
        if (match(*e)) return e;
    }
    return nullptr;
}

// Appends at the tail, so entries returned earlier stay nearer the head. The caller holds the
// write lock and has already taken the entry off its port's list, since Next is overwritten here.
// The other fields keep their old contents.
void FreeListAppend(MacTablePool* pool, MacTableEntry* entry) {
    entry->Next = nullptr;
    if (pool->FreeTail != nullptr) {
        pool->FreeTail->Next = entry;
    } else {
        pool->FreeHead = entry;
    }
    pool->FreeTail = entry;
    pool->FreeCount++;
}

void PortListAppend(PortContext* port, MacTableEntry* entry) {
    entry->Next = nullptr;
    if (port->MacTabTail != nullptr) {
        port->MacTabTail->Next = entry;
    } else {
        port->MacTabHead = entry;
    }
    port->MacTabTail = entry;
    port->MacTabCount++;
}

// Takes the head off the list and gives it back with Next cleared, or null when the list is empty.
// The caller holds the write lock.
MacTableEntry* PortListPop(PortContext* port) {
    MacTableEntry* entry = port->MacTabHead;
    if (entry == nullptr) return nullptr;
    port->MacTabHead = entry->Next;
    // With the last entry gone the tail must be cleared too, or the next append would link behind
    // an entry that has left the list.
    if (port->MacTabHead == nullptr) port->MacTabTail = nullptr;
    port->MacTabCount--;
    entry->Next = nullptr;
    return entry;
}

// The index masked without a branch, so that a bounds check the processor
// mispredicts cannot read past the table (the index may come from the
// firmware).
uint32_t SpeculationSafeIndex(uint32_t index, uint32_t size) {
    // The top bit of spread is set exactly when the index is out of range. For size 5, index 3
    // gives 3 | 1 = 3 with the top bit clear; index 5 gives 4 - 5, which wraps to all ones.
    const uint64_t spread = uint64_t{index} | (uint64_t{size} - 1 - index);
    // The inverted value is shifted as a signed number, so its top bit fills the whole word: all
    // ones for index 3, which passes through unchanged, and zero for index 5, which becomes index
    // 0.
    const uint64_t mask = static_cast<uint64_t>(~static_cast<int64_t>(spread) >> 63);
    return static_cast<uint32_t>(index & mask);
}

}  // namespace

void MlmeSyncInitMacTabPool(AdapterContext* adapter) {
    MacTablePool* pool = &adapter->MacTab;
    pool->FreeHead = pool->FreeTail = nullptr;
    pool->FreeCount = 0;
    pool->FreeCounter = 0;
    for (uint8_t i = 0; i < MAX_LEN_OF_MAC_TABLE; ++i) {
        MacTableEntry& e = pool->Entries[i];
        LOCK_STATE_EX state{};
        NdisAcquireRWLockWrite(&adapter->MacTabLock, &state);
        // The wipe comes first because it also clears the link, the indices and the back pointers
        // that the lines below fill in.
        e = MacTableEntry{};
        e.RoleType = MAC_ROLE_FREE;
        e.InUse = 0;
        e.Reserved = 0;
        // All three indices start as the position in the pool: entry 7 answers to 7 in each of
        // them.
        e.WlanIndex = e.StaRecIndex = e.EntryNumber = i;
        e.Adapter = adapter;
        e.Port = adapter->Ports[0];
        e.Timer = &pool->PeerTimers[i];
        // Entry 0 is set up like the others but never enters the free list here, so a table of 20
        // starts with 19 free entries.
        if (i >= 1) {
            FreeListAppend(pool, &e);
            pool->FreeCounter++;
        }
        NdisReleaseRWLock(&adapter->MacTabLock, &state);
    }
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "MAC table pool: %u free entries", pool->FreeCount);
}

void MlmeSyncInitMacTab(AdapterContext* adapter, PortContext* port, uint8_t insertDefaults) {
    if (adapter == nullptr || port == nullptr) return;
    // Zeroing the list alone would lose these entries to the pool for good.
    if (port->MacTabHead != nullptr) MlmeSyncDeInitMacTab(adapter, port);
    port->MacTabHead = port->MacTabTail = nullptr;
    port->MacTabCount = 0;
    port->PeerCount = 0;
    if (insertDefaults == 1) {
        // Both default entries are inserted under the port's own address and are told apart only
        // by the role and type set afterwards. Either insert may yield null; the port then goes
        // without that entry, and DefaultWlanIndex is set only from the first.
        MacTableEntry* first = MacTableInsertEntry(adapter, port, port->MacAddress, 1);
        if (first != nullptr) {
            first->RoleType = MAC_ROLE_DEFAULT0;
            first->Port = port;
            first->TypeWord = MAC_TYPE_DEFAULT0;
            port->DefaultWlanIndex = first->WlanIndex;
        }
        MacTableEntry* second = MacTableInsertEntry(adapter, port, port->MacAddress, 1);
        if (second != nullptr) {
            second->RoleType = MAC_ROLE_DEFAULT1;
            second->Port = port;
            second->TypeWord = MAC_TYPE_DEFAULT1;
        }
    }
    // The print takes the read lock itself, so it has to run with the lock not held.
    MlmeSyncMacTabPrint(port);
}

void MlmeSyncDeInitMacTab(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    // The indices are noted while the entries still belong to this port, because an entry may be
    // handed out again once it is back in the pool. One place per table entry is enough, as an
    // entry sits on one list at most.
    uint8_t datapathPeers[MAX_LEN_OF_MAC_TABLE] = {};
    uint32_t peers = 0;
    MacTableEntry* leaving = nullptr;
    LOCK_STATE_EX state{};
    NdisAcquireRWLockWrite(&adapter->MacTabLock, &state);
    while (MacTableEntry* e = PortListPop(port)) {
        if (e->DatapathPeer == 1) {
            e->DatapathPeer = 0;
            datapathPeers[peers++] = e->WlanIndex;
        }
        // The popped entries are chained through their own Next, which needs no allocation but
        // reverses them: a list A, B, C goes back to the pool as C, B, A.
        e->Next = leaving;
        leaving = e;
    }
    port->PeerCount = 0;
    NdisReleaseRWLock(&adapter->MacTabLock, &state);
    // Out of the list, but a receive pass may still hold them: they go back
    // to the pool, to be handed out again, once no pass that saw them runs.
    if (leaving != nullptr) {
        // The wait must happen without the lock: a receive section looks peers up under the read
        // lock, so waiting here with the write lock held could block the very section that is
        // waited for.
        MacTabWaitForRxSections(adapter);
        NdisAcquireRWLockWrite(&adapter->MacTabLock, &state);
        while (leaving != nullptr) {
            MacTableEntry* next = leaving->Next;
            FreeListAppend(&adapter->MacTab, leaving);
            leaving = next;
        }
        NdisReleaseRWLock(&adapter->MacTabLock, &state);
    }
    // The data path hears of its peers leaving outside the table lock.
    for (uint32_t i = 0; i < peers; ++i) {
        WdiInjectDatapathFrame(adapter, datapathPeers[i]);
        WdiDeleteDatapathPeer(adapter, datapathPeers[i]);
    }
}

// Pops entries until the wanted one turns up, sets the others aside and appends them again at the
// end. The caller holds the write lock and sets *datapathPeer to 0 beforehand, as it is only ever
// set to 1 here. Returns true when the entry left the list; it is then on no list, and the caller
// has to return it to the pool.
bool MlmeSyncUnlinkMacTabLocked(PortContext* port, MacTableEntry* entry, uint8_t* datapathPeer) {
    MacTableEntry* kept = nullptr;
    MacTableEntry* keptTail = nullptr;
    auto keep = [&](MacTableEntry* e) {
        e->Next = nullptr;
        if (keptTail != nullptr) {
            keptTail->Next = e;
        } else {
            kept = e;
        }
        keptTail = e;
    };
    bool removed = false;
    while (MacTableEntry* e = PortListPop(port)) {
        if (e != entry) {
            keep(e);
            continue;
        }
        // Port 0 keeps its role-0 entry: it is set aside like the others, the result is false and
        // its data-path flag stays.
        if (e->RoleType == MAC_ROLE_DEFAULT0 && port->PortNumber == 0) {
            keep(e);
        } else {
            if (e->DatapathPeer == 1) {
                // Clearing the flag together with the unlink makes sure the data-path peer is
                // reported for deletion once only.
                e->DatapathPeer = 0;
                *datapathPeer = 1;
            }
            removed = true;
        }
        break;
    }
    // Entries behind the removed one were never popped, so the order rotates: taking C out of A,
    // B, C, D leaves D, A, B. If the entry was not on the list, everything was popped and the old
    // order comes back.
    while (kept != nullptr) {
        MacTableEntry* next = kept->Next;
        PortListAppend(port, kept);
        kept = next;
    }
    return removed;
}

// Unlinks the entry in place, without disturbing the order of the rest, and reports its
// predecessor so that MlmeSyncPutBackMacTabLocked can restore the position. *after is null for the
// head and is not written when the result is false. Unlike the removal, this leaves the data-path
// flag alone and makes no exception for port 0.
bool MlmeSyncTakeOutMacTabLocked(PortContext* port, MacTableEntry* entry, MacTableEntry** after) {
    MacTableEntry* before = nullptr;
    for (MacTableEntry* e = port->MacTabHead; e != nullptr; before = e, e = e->Next) {
        if (e != entry) continue;
        if (before != nullptr) {
            before->Next = e->Next;
        } else {
            port->MacTabHead = e->Next;
        }
        // When the only entry goes, before is null, so head and tail both end up null.
        if (port->MacTabTail == e) port->MacTabTail = before;
        port->MacTabCount--;
        e->Next = nullptr;
        *after = before;
        return true;
    }
    return false;
}

// Relinks an entry taken out earlier, behind the same predecessor where possible. The entry must
// be on no list, and the caller holds the write lock.
void MlmeSyncPutBackMacTabLocked(PortContext* port, MacTableEntry* entry, MacTableEntry* after) {
    bool listed = false;
    // The predecessor may have left the list in the meantime, so it is searched for by pointer
    // value alone and dereferenced only once found. A null or vanished predecessor puts the entry
    // at the head.
    for (const MacTableEntry* e = port->MacTabHead; e != nullptr && !listed; e = e->Next) {
        listed = e == after;
    }
    if (after != nullptr && listed) {
        entry->Next = after->Next;
        after->Next = entry;
        if (port->MacTabTail == after) port->MacTabTail = entry;
    } else {
        entry->Next = port->MacTabHead;
        port->MacTabHead = entry;
        if (port->MacTabTail == nullptr) port->MacTabTail = entry;
    }
    port->MacTabCount++;
}

// For an entry already taken out of its port's list. The caller holds the write lock and has made
// sure that no receive section can still be using the entry.
void MlmeSyncFreeMacTabEntryLocked(AdapterContext* adapter, MacTableEntry* entry) {
    FreeListAppend(&adapter->MacTab, entry);
}

bool MlmeSyncRemoveMacTabLocked(PortContext* port, MacTableEntry* entry, uint8_t* datapathPeer) {
    // Only for a table no receive pass reads: the entry is free at once.
    const bool removed = MlmeSyncUnlinkMacTabLocked(port, entry, datapathPeer);
    if (removed) FreeListAppend(&port->Adapter->MacTab, entry);
    return removed;
}

void MlmeSyncRemoveMacTab(PortContext* port, MacTableEntry* entry) {
    AdapterContext* adapter = AdapterOf(port);
    if (adapter == nullptr || entry == nullptr) return;
    uint8_t datapathPeer = 0;
    LOCK_STATE_EX state{};
    NdisAcquireRWLockWrite(&adapter->MacTabLock, &state);
    const bool removed = MlmeSyncUnlinkMacTabLocked(port, entry, &datapathPeer);
    NdisReleaseRWLock(&adapter->MacTabLock, &state);
    // An entry that was not on the list, or that port 0 keeps, must not reach the pool: appending
    // it would overwrite the Next of an entry that may still be listed.
    if (removed) {
        // Back to the pool only once no receive pass may still hold it.
        MacTabWaitForRxSections(adapter);
        NdisAcquireRWLockWrite(&adapter->MacTabLock, &state);
        FreeListAppend(&adapter->MacTab, entry);
        NdisReleaseRWLock(&adapter->MacTabLock, &state);
    }
    if (datapathPeer == 1) {
        WdiInjectDatapathFrame(adapter, entry->WlanIndex);
        WdiDeleteDatapathPeer(adapter, entry->WlanIndex);
    }
}

MacTableEntry* MlmeSyncMacTabMatchedBssid(PortContext* port, const uint8_t address[6]) {
    if (address == nullptr) return nullptr;
    return Find(port, __func__, [address](const MacTableEntry& e) {
        return std::memcmp(e.Addr, address, sizeof(e.Addr)) == 0;
    });
}

// Finds the same entry as MlmeSyncMacTabMatchedBssid, but logs an error when there is no port or
// its list is empty.
MacTableEntry* MlmeSyncMacTabMatchedBssidOnly(PortContext* port, const uint8_t address[6]) {
    if (port == nullptr || port->MacTabHead == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "%s: no port or no peers", __func__);
        return nullptr;
    }
    return MlmeSyncMacTabMatchedBssid(port, address);
}

MacTableEntry* MlmeSyncMacTabMatchedRoleType(PortContext* port, uint16_t role) {
    return Find(port, __func__, [role](const MacTableEntry& e) { return e.RoleType == role; });
}

// The value is compared with the entry's role, not with a port, so the result equals that of
// MlmeSyncMacTabMatchedRoleType.
MacTableEntry* MlmeSyncMacTabMatchedPort(PortContext* port, uint16_t value) {
    return Find(port, __func__, [value](const MacTableEntry& e) { return e.RoleType == value; });
}

MacTableEntry* MlmeSyncMacTabMatchedWlanIdx(PortContext* port, uint8_t wlanIndex) {
    if (port == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "%s: no port", __func__);
        return nullptr;
    }
    return Find(port, __func__,
                [wlanIndex](const MacTableEntry& e) { return e.WlanIndex == wlanIndex; });
}

// Searches the whole pool instead of a port's list, so it also matches free entries: a result does
// not show that the peer is in use.
MacTableEntry* MlmeSyncMacTabMatchedStaRecIdx(AdapterContext* adapter, uint8_t index) {
    if (adapter == nullptr) return nullptr;
    ReadLock lock(adapter);
    for (MacTableEntry& e : adapter->MacTab.Entries) {
        if (e.StaRecIndex == index) return &e;
    }
    return nullptr;
}

// MAC_ROLE_FREE also stands for an index that is not on this port's list.
uint16_t MlmeSyncMacTabWlanIdxToRoleType(PortContext* port, uint8_t wlanIndex) {
    const MacTableEntry* e = MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex);
    return e != nullptr ? e->RoleType : MAC_ROLE_FREE;
}

uint8_t MlmeSyncMacTabRoleTypeToWlanIdx(PortContext* port, uint16_t role) {
    const MacTableEntry* e = MlmeSyncMacTabMatchedRoleType(port, role);
    return e != nullptr ? e->WlanIndex : MAC_NO_WLAN_INDEX;
}

// Asks the ports in use one after another, taking and releasing the lock for each, so the search
// is not one snapshot of all lists.
PortContext* GetPortByWlanIdx(AdapterContext* adapter, uint8_t wlanIndex) {
    if (adapter == nullptr) return nullptr;
    for (PortContext* port : adapter->Ports) {
        if (port == nullptr || port->InUse == 0) continue;
        const MacTableEntry* e = MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex);
        // The answer is the port named in the entry, not the one whose list it was found on.
        if (e != nullptr) return e->Port;
    }
    return nullptr;
}

void MlmeSyncMacTabPrint(PortContext* port) {
    AdapterContext* adapter = AdapterOf(port);
    if (adapter == nullptr) return;
    ReadLock lock(adapter);
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "port %u: %u MAC table entries", port->PortNumber,
             port->MacTabCount);
    for (const MacTableEntry* e = port->MacTabHead; e != nullptr; e = e->Next) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE,
                 "  wlan %u role %u type 0x%x %02x:%02x:%02x:%02x:%02x:%02x", e->WlanIndex,
                 e->RoleType, e->TypeWord, e->Addr[0], e->Addr[1], e->Addr[2], e->Addr[3],
                 e->Addr[4], e->Addr[5]);
    }
}

PortContext* GetPortByType(AdapterContext* adapter, uint32_t portType) {
    if (adapter == nullptr) return nullptr;
    for (PortContext* port : adapter->Ports) {
        // Only the low byte of the wanted type counts: 0x102 finds a port of type 2. The first
        // match in slot order wins.
        if (port != nullptr && port->InUse != 0 && port->PortType == (portType & 0xFF)) {
            return port;
        }
    }
    return nullptr;
}

PortContext* GetConnectedStaPort(AdapterContext* adapter) {
    if (adapter == nullptr) return nullptr;
    for (PortContext* port : adapter->Ports) {
        if (port == nullptr || port->InUse == 0) continue;
        if (port->PortType != PORT_TYPE_STATION && port->PortType != PORT_TYPE_P2P_CLIENT) continue;
        if ((port->PortFlags.load() & (PORT_FLAG_CONNECTED | PORT_FLAG_IBSS_JOINED)) != 0) {
            return port;
        }
    }
    // Without a connected client the first port is returned, whatever its state, so a non-null
    // result does not prove a connection; callers that need one must check the flags.
    return adapter->Ports[0];
}

PortContext* GetP2pPort(AdapterContext* adapter, uint32_t which) {
    // The client-role slots the operation-mode change fills and empties.
    if (adapter == nullptr || which >= std::size(adapter->P2pClientPorts)) return nullptr;
    return adapter->P2pClientPorts[which];
}

// 255 serves for both a null port and a port whose index lies outside the slots, so the result
// must be checked before it is used as an index.
uint8_t GetPortBssIndex(AdapterContext*, PortContext* port) {
    if (port == nullptr || port->BssIndex >= BSS_SLOT_COUNT) return 255;
    return port->BssIndex;
}

BssSlot* GetBssSlotByIndex(AdapterContext* adapter, uint32_t bssIndex) {
    if (adapter == nullptr || bssIndex >= BSS_SLOT_COUNT) return nullptr;
    return &adapter->BssSlots[SpeculationSafeIndex(bssIndex, BSS_SLOT_COUNT)];
}

BssSlot* GetPortBssSlot(AdapterContext* adapter, PortContext* port) {
    if (port == nullptr) return nullptr;
    return GetBssSlotByIndex(adapter, port->BssIndex);
}

// Null can mean an index out of range or a slot whose Owner is null.
PortContext* GetPortByBssIndex(AdapterContext* adapter, uint32_t bssIndex) {
    BssSlot* slot = GetBssSlotByIndex(adapter, bssIndex);
    return slot != nullptr ? slot->Owner : nullptr;
}
