/*
 * Keeps the table of peers behind each port and sorts received frames to the state machines that
 * handle them. Entries come from one pool per adapter, are chained into a list per port and go
 * back to the pool on removal; the adapter's MacTabLock guards both lists. Insertion takes that
 * lock once, while removal takes it twice, with the slow work of draining frames and waiting for
 * receivers in between. MacTableReset removes all clients of a port through the same path. The
 * message numbers that ApMsgTypeSubst hands out are the ones under which the state machine tables
 * register their actions, so the two must change together.
 */
#include "driver/Common/ap/apmain.h"

#include <atomic>
#include <cstring>

#include "driver/Common/ap/ap_assoc.h"
#include "driver/Common/ap/ap_auth.h"
#include "driver/Common/ap/ap_disassoc.h"
#include "driver/Common/ap/ap_probe.h"
#include "driver/Common/ap/ap_ps.h"
#include "driver/Common/common.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeinfo_key.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlmesync_mactab_rx.h"
#include "driver/Common/recv_ba.h"
#include "driver/Common/recv_defrag.h"
#include "driver/Common/zqcmd_bss.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/wdi/wdidatapath.h"
#include "os/kernel/clock.h"

namespace {

constexpr uint32_t kAuthOpen = 1;
constexpr uint32_t kAuthShared = 2;
constexpr uint32_t kAuthWpsOnly = 0x80000004;
constexpr uint8_t kRate11Mbps = 3;
constexpr uint32_t kInternalCmdPeerRemoved = 0x10000029;

// Modes in which a peer needs no key handshake. MacTableSetToInitState starts such a peer with
// handshake state 0, and APSearchDestEntry lets it use its own rate without waiting for
// authorisation.
bool OpenAuthMode(uint32_t mode) {
    return mode == 0 || mode == kAuthOpen || mode == kAuthShared || mode == kAuthWpsOnly;
}

// The lowest bit of the first address byte marks multicast, and broadcast with it.
bool GroupAddress(const uint8_t address[6]) {
    return (address[0] & 0x01) != 0;
}

}  // namespace

uint16_t GetWlanRoleType(const PortContext* port) {
    if (port == nullptr) return WLAN_ROLE_NONE;
    switch (port->PortType) {
        case PORT_TYPE_STATION:
            // The join marks an infrastructure target joined as well, until
            // link up: only a port that wants an independent BSS holds an
            // ad hoc peer, or the access point's entry would not be found
            // while the station authenticates and associates.
            if (((port->PortFlags.load() & PORT_FLAG_IBSS_JOINED) != 0 &&
                 (port->Adapter == nullptr || port->Adapter->DesiredBssType == 2)) ||
                (port->Adapter != nullptr && port->Adapter->Defaults.OpMode == 1)) {
                return WLAN_ROLE_ADHOC;
            }
            return WLAN_ROLE_STATION;
        case PORT_TYPE_P2P_CLIENT:
            return WLAN_ROLE_P2P_CLIENT;
        case PORT_TYPE_P2P_DEVICE:
            return WLAN_ROLE_P2P_DEVICE;
        case PORT_TYPE_AP:
        case PORT_TYPE_P2P_GO:
            return WLAN_ROLE_STATION;
        default:
            return WLAN_ROLE_NONE;
    }
}

// Brings an entry to its starting state without touching its place in the world: list link, WLAN
// index, role, type, station record, entry number and timer survive. With fullClear every other
// field returns to its default, the address included; without it, fields not named below keep the
// values of the previous use. The callers hold the table's write lock.
void MacTableSetToInitState(AdapterContext* adapter, PortContext* port, MacTableEntry* entry,
                            uint8_t fullClear) {
    if (entry == nullptr) return;
    // Saved before the wipe below; losing the link would cut the list, and losing the index would
    // detach the slot from its WLAN number.
    MacTableEntry* next = entry->Next;
    const uint8_t wlanIndex = entry->WlanIndex;
    const uint16_t role = entry->RoleType;
    const uint32_t type = entry->TypeWord;
    const uint8_t staRec = entry->StaRecIndex;
    const uint8_t entryNumber = entry->EntryNumber;
    PlatformTimer* timer = entry->Timer;
    if (fullClear != 0 && wlanIndex < MAX_LEN_OF_MAC_TABLE) {
        // The timer is cancelled first so that it is not left running for a peer whose data is
        // being erased; the handle itself is put back afterwards.
        PlatformCancelTimer(timer, nullptr);
        *entry = MacTableEntry{};
    }
    entry->Timer = timer;
    entry->Next = next;
    entry->WlanIndex = wlanIndex;
    entry->RoleType = role;
    entry->TypeWord = type;
    entry->StaRecIndex = staRec;
    entry->EntryNumber = entryNumber;
    entry->TxWlanIndex = wlanIndex;
    entry->InUse = 1;
    entry->Adapter = adapter;
    entry->Port = port;
    // Without a port the authentication mode stays as it is, and the handshake state below follows
    // from that value.
    if (port != nullptr) {
        entry->AuthMode = port->Cipher.AuthAlgorithm;
        entry->Cipher = port->Cipher.UnicastCipher;
    }
    entry->KeyHandshakeState = OpenAuthMode(entry->AuthMode) ? 0 : 3;
    entry->LastRxSeq = 0xFFF;
    for (uint16_t& slot : entry->RxSeqCache) slot = 0xFFFF;
    std::memset(entry->ReplayCounter, 0, sizeof(entry->ReplayCounter));
    entry->KeyIndex = 0;
    entry->KeyLength = 0;
    entry->Authorised = 0;
    entry->PsState = 0;
    entry->AssocState = 0;
    entry->CapabilityInfo = 0;
    entry->MaxLegacyRateIndex = entry->MaxLegacyRateIndexCopy = kRate11Mbps;
    entry->AuthProgress = 0;
    entry->PeerState = 0;
    const uint8_t streams = adapter != nullptr ? adapter->TxStreamCount : 1;
    // Bytes 3, 4 and 5 of the HT capabilities hold the receive bits for MCS 0-7, 8-15 and 16-23.
    const bool mcs0to15 = entry->HtCapabilities[3] == 0xFF && entry->HtCapabilities[4] == 0xFF;
    const bool mcs16to23 = entry->HtCapabilities[5] != 0;
    // On an adapter with two transmit streams, 0xFF in both bytes gives 2, while 0xFF followed by
    // 0x00 gives 1. A null adapter counts as one stream and so gives 1.
    entry->SpatialStreams = (mcs0to15 && streams > 1 && (streams == 2 || !mcs16to23)) ? 2 : 1;
    for (uint32_t i = 0; i < MAC_PER_PEER_SLOTS; ++i) {
        entry->PerPeerSlots[i] = 0xFFFF;
        entry->PerPeerSlotBytes[i] = 0;
    }
}

// Moves the head of the free pool to the end of the port's list and returns it, or null when the
// pool is empty. It does not look for an existing entry, so a caller that may already know the
// address has to call MacTableLookup first. The pointer is returned after the lock is released.
MacTableEntry* MacTableInsertEntry(AdapterContext* adapter, PortContext* port,
                                   const uint8_t address[6], uint8_t fullClear) {
    if (adapter == nullptr || port == nullptr || address == nullptr) return nullptr;
    // A peer that (re)associates never continues an old reassembly. The
    // reassembly lock is not taken under the table's: the receive path
    // reads the table while it holds the reassembly lock.
    OspreyClearRxFragOfPeer(adapter, port, address);
    LOCK_STATE_EX state{};
    NdisAcquireRWLockWrite(&adapter->MacTabLock, &state);
    MacTablePool* pool = &adapter->MacTab;
    MacTableEntry* entry = pool->FreeHead;
    if (entry == nullptr) {
        NdisReleaseRWLock(&adapter->MacTabLock, &state);
        DBGPRINT(DBG_SOFTAP, DBG_LVL_ERROR, "MacTableInsertEntry: pool exhausted");
        return nullptr;
    }
    pool->FreeHead = entry->Next;
    // When the last free entry is handed out the tail must go too, or it would still point into
    // what is now a port's list.
    if (pool->FreeHead == nullptr) pool->FreeTail = nullptr;
    pool->FreeCount--;
    // MacTableSetToInitState carries the link over, so it is cut here; otherwise the port's new
    // tail would lead back into the free pool.
    entry->Next = nullptr;
    // Corrected before the reset, because the reset keeps whatever station record index it finds.
    if (entry->StaRecIndex != entry->WlanIndex) entry->StaRecIndex = entry->WlanIndex;
    MacTableSetToInitState(adapter, port, entry, fullClear);
    // Must follow the reset, as a full clear erases the address.
    std::memcpy(entry->Addr, address, sizeof(entry->Addr));
    port->PeerCount++;
    switch (port->PortType) {
        case PORT_TYPE_STATION:
            entry->TypeWord = CONNECTION_INFRA_STA;
            entry->RoleType = 1;
            break;
        case PORT_TYPE_AP:
            entry->TypeWord = CONNECTION_INFRA_AP;
            entry->RoleType = 1;
            break;
        case PORT_TYPE_P2P_GO:
            entry->TypeWord = CONNECTION_P2P_GO;
            entry->RoleType = 2;
            break;
        case PORT_TYPE_P2P_CLIENT:
            // The client port's owner goes by the role every lookup of a
            // client port's peer asks for (GetWlanRoleType); with another
            // one the join would add a second entry and link up find none.
            entry->TypeWord = CONNECTION_P2P_GC;
            entry->RoleType = WLAN_ROLE_P2P_CLIENT;
            break;
        default:
            entry->RoleType = 1;
            break;
    }
    // Appending at the tail keeps the entries in order of arrival. Only the first entry of an
    // empty list also becomes the head.
    if (port->MacTabTail != nullptr) {
        port->MacTabTail->Next = entry;
    } else {
        port->MacTabHead = entry;
    }
    port->MacTabTail = entry;
    port->MacTabCount++;
    NdisReleaseRWLock(&adapter->MacTabLock, &state);
    return entry;
}

MacTableEntry* MacTableLookup(AdapterContext* adapter, PortContext* port,
                              const uint8_t address[6]) {
    if (adapter == nullptr || port == nullptr) return nullptr;
    return MlmeSyncMacTabMatchedBssid(port, address);
}

// Removes a peer (unlink set) or resets it in place. Both WLAN index and address must match, since
// an index may have passed to another peer. The result is false for bad arguments or an index that
// is not in the port's list; true says only that the index was found, for an entry with another
// address is left alone. The caller must not hold MacTabLock, which is taken and released here
// twice.
bool MacTableDeleteAndResetEntry(AdapterContext* adapter, PortContext* port, uint8_t wlanIndex,
                                 const uint8_t address[6], uint8_t unlink) {
    if (wlanIndex >= MAX_LEN_OF_MAC_TABLE) return false;
    if (adapter == nullptr || port == nullptr || address == nullptr) return false;
    // The block-ack tear-down looks the peer up itself (under the table's
    // read lock), so it runs before the write lock is taken.
    MacTableEntry* leaving = MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex);
    if (leaving != nullptr && std::memcmp(leaving->Addr, address, sizeof(leaving->Addr)) == 0) {
        BATableTearRECEntry(adapter, port, 0, wlanIndex, 1);
        BATableTearORIEntry(adapter, port, 0, wlanIndex, 1, 1);
        // A client's keys leave with it, before its WLAN index can be given
        // again: frames under its old key must not pass as a newcomer's.
        if (port->PortType == PORT_TYPE_AP || port->PortType == PORT_TYPE_P2P_GO) {
            MlmeInfoRemovePeerKeys(adapter, port, leaving);
        }
    }
    LOCK_STATE_EX state{};
    NdisAcquireRWLockWrite(&adapter->MacTabLock, &state);
    MacTableEntry* entry = nullptr;
    // Looked up afresh under the write lock: the pointer found above may be out of date by now.
    for (MacTableEntry* e = port->MacTabHead; e != nullptr; e = e->Next) {
        if (e->WlanIndex == wlanIndex) {
            entry = e;
            break;
        }
    }
    if (entry == nullptr) {
        NdisReleaseRWLock(&adapter->MacTabLock, &state);
        return false;
    }
    bool removed = false;
    bool takenOut = false;
    MacTableEntry* after = nullptr;
    uint8_t datapathPeer = 0;
    bool drain = false;
    if (std::memcmp(entry->Addr, address, sizeof(entry->Addr)) == 0) {
        drain = true;
        // The test keeps the count from wrapping below zero.
        if (port->PeerCount > 0) port->PeerCount--;
        if (unlink != 0) removed = MlmeSyncUnlinkMacTabLocked(port, entry, &datapathPeer);
        // An entry reset in place (or port 0's own, which stays) is out of
        // its list meanwhile and comes back to its place reset.
        if (!removed) takenOut = MlmeSyncTakeOutMacTabLocked(port, entry, &after);
    }
    NdisReleaseRWLock(&adapter->MacTabLock, &state);
    // Frames that waited for the client fail; none is left for the next
    // client of the WLAN index. Completing them to the OS happens outside
    // the table's lock.
    if (drain) APCleanUcPsq(adapter, wlanIndex);
    if (removed || takenOut) {
        // A receive pass that found the entry before it went out of its list
        // reads it to the pass's end: the reset waits for those passes.
        MacTabWaitForRxSections(adapter);
        NdisAcquireRWLockWrite(&adapter->MacTabLock, &state);
        // An entry on its way to the pool gets only the sequence and replay reset below;
        // MacTableInsertEntry initialises the rest when the slot is used again. The in-place reset
        // has no such later step, so it does a full clear here, which also erases the address.
        if (unlink == 0) MacTableSetToInitState(adapter, port, entry, 1);
        entry->VhtOpWidth = 255;
        entry->LastRxSeq = 0xFFF;
        for (uint16_t& slot : entry->RxSeqCache) slot = 0xFFFF;
        std::memset(entry->ReplayCounter, 0, sizeof(entry->ReplayCounter));
        // Freeing comes last: from this point the slot and its WLAN index can be handed out again.
        // An entry that stays goes back behind the neighbour remembered in after.
        if (removed) {
            MlmeSyncFreeMacTabEntryLocked(adapter, entry);
        } else {
            MlmeSyncPutBackMacTabLocked(port, entry, after);
        }
        NdisReleaseRWLock(&adapter->MacTabLock, &state);
    }
    // The unlink step reports here whether the datapath knew the peer. Both calls run without the
    // lock, and the frame is injected before the peer is deleted.
    if (datapathPeer == 1) {
        WdiInjectDatapathFrame(adapter, wlanIndex);
        WdiDeleteDatapathPeer(adapter, wlanIndex);
    }
    // The command carries just the one-byte WLAN index, and it is queued only for entries that
    // really left the list.
    if (removed) ZQEnqueueInternalCmd(adapter, port, kInternalCmdPeerRemoved, &wlanIndex, 1);
    // MacTableInsertEntry gives role type 2 to the entries of a group owner, so finding none means
    // that its last one is gone.
    if (port->PortType == PORT_TYPE_P2P_GO && MlmeSyncMacTabMatchedRoleType(port, 2) == nullptr) {
        port->PortFlags.fetch_and(~PORT_FLAG_AP_ASSOC_ACCEPTED);
    }
    return true;
}

// Finds the peer for a destination and fills in what sending to it needs. Each output pointer may
// be null. When no single peer matches, the outputs still get usable values for the port as a
// whole and the result is null; only null arguments leave them unwritten.
MacTableEntry* APSearchDestEntry(AdapterContext* adapter, PortContext* port,
                                 const uint8_t destination[6], uint32_t* assocState,
                                 uint8_t* wlanIndex, uint8_t* psState, uint8_t* rateIndex) {
    if (adapter == nullptr || port == nullptr || destination == nullptr) return nullptr;
    MacTableEntry* entry =
        GroupAddress(destination) ? nullptr : MacTableLookup(adapter, port, destination);
    if (entry == nullptr) {
        // Group addresses count as associated (2), so that broadcast is not held up for lack of an
        // entry; an unknown single address gets 0.
        if (assocState != nullptr) *assocState = GroupAddress(destination) ? 2 : 0;
        if (wlanIndex != nullptr) *wlanIndex = MlmeSyncMacTabRoleTypeToWlanIdx(port, 0);
        if (psState != nullptr) *psState = 0;
        if (rateIndex != nullptr) *rateIndex = port->BasicRateIndex;
        return nullptr;
    }
    if (assocState != nullptr) *assocState = entry->AssocState;
    if (wlanIndex != nullptr) *wlanIndex = entry->TxWlanIndex;
    if (psState != nullptr) *psState = entry->PsState;
    // A peer under a keyed mode is held to the port's basic rate until it is authorised, which
    // covers the frames of its handshake. Open modes get the peer's own rate at once.
    if (rateIndex != nullptr) {
        *rateIndex = (OpenAuthMode(entry->AuthMode) || entry->Authorised != 0)
                         ? entry->MaxLegacyRateIndexCopy
                         : port->BasicRateIndex;
    }
    return entry;
}

// Sends away every client of a port in three passes: collect under the read lock, notify the
// associated ones, then remove each. It may wait between the passes, and must not be called with
// MacTabLock held.
void MacTableReset(AdapterContext* adapter, uint32_t portNumber) {
    if (adapter == nullptr || portNumber >= MAX_PORT_NUM) return;
    PortContext* port = adapter->Ports[portNumber];
    if (port == nullptr) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "MacTableReset: no port %u", portNumber);
        return;
    }
    // The clients are collected under the lock; the frames, the OS's
    // indications, the firmware's records and the removals (which take the
    // lock themselves) follow after it is released. The port's own entries
    // carry its own address: every other entry is a client, whatever its
    // role type.
    struct Client {
        uint8_t wlanIndex;
        uint8_t address[6];
        bool associated;
    };
    // Copies, not pointers: entries may change hands once the lock is released, and the address
    // lets the last pass tell.
    Client clients[MAX_LEN_OF_MAC_TABLE] = {};
    uint32_t count = 0;
    LOCK_STATE_EX state{};
    NdisAcquireRWLockRead(&adapter->MacTabLock, &state);
    for (MacTableEntry* e = port->MacTabHead; e != nullptr && count < MAX_LEN_OF_MAC_TABLE;
         e = e->Next) {
        if (e->InUse == 0 || std::memcmp(e->Addr, port->MacAddress, 6) == 0) continue;
        clients[count].wlanIndex = e->WlanIndex;
        std::memcpy(clients[count].address, e->Addr, 6);
        clients[count].associated = e->AssocState == 2;
        ++count;
    }
    NdisReleaseRWLock(&adapter->MacTabLock, &state);
    bool goodbyes = false;
    for (uint32_t i = 0; i < count; ++i) {
        // A client that never completed association gets neither an indication nor a frame, but is
        // still removed below.
        if (!clients[i].associated) continue;
        APPlatformIndicateDisassociationStatus(adapter, port, clients[i].address,
                                               AP_DISASSOC_BY_PEER_DISASSOC + AP_REASON_INACTIVITY,
                                               0x00C40000);
        goodbyes = true;
        ApSendGoodbye(adapter, port, AP_SUBTYPE_DISASSOC, clients[i].address, AP_REASON_INACTIVITY);
    }
    // The frames leave before the firmware forgets the clients.
    if (goodbyes) NdisCommonDelayUs(KeGetCurrentIrql() >= DISPATCH_LEVEL ? 10'000 : 20'000);
    for (uint32_t i = 0; i < count; ++i) {
        MacTableEntry* e = MlmeSyncMacTabMatchedWlanIdx(port, clients[i].wlanIndex);
        // During the wait a client may have left and its index may have gone to a newcomer, who
        // must not be removed in its place.
        if (e == nullptr || std::memcmp(e->Addr, clients[i].address, 6) != 0) continue;
        ApPsForget(adapter, port, e);
        e->PeerState = 1;
        std::atomic_ref<uint8_t>(e->AgeoutCount).store(0);
        // Commands to the firmware are issued only below DISPATCH_LEVEL; above that the loop goes
        // straight on to the host's own clean-up. The update precedes the removal of the same
        // record.
        if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
            ZqCmdSendStaRecUpdate(adapter, port, e, nullptr);
            ZqCmdSendStaRecRemove(adapter, 0, e->StaRecIndex, port->BssIndex);
        }
        PlatformIndicateTxAbortPendingPacketsByPeerAddr(adapter, port->PortNumber,
                                                        clients[i].address);
        // This must be the last step for the client, as e may belong to someone else once the
        // entry is back in the pool.
        MacTableDeleteAndResetEntry(adapter, port, clients[i].wlanIndex, clients[i].address, 1);
    }
    // Frames queued for the whole group go after the clients, when nobody is left to receive them.
    APCleanBmcPsq(adapter, portNumber);
    port->PortFlags.fetch_and(~PORT_FLAG_AP_ASSOC_ACCEPTED);
    if (port->PeerCount == 0 || MlmeSyncMacTabMatchedRoleType(port, 2) == nullptr) {
        // Clears the two low bits and keeps the others: 0x0007 becomes 0x0004.
        port->ApHtProtection = static_cast<uint16_t>(port->ApHtProtection & ~0x3);
    }
}

// Decides whether a station may join. Null arguments refuse; no access point port, or a policy
// that is off, admits everyone.
bool ApCheckAccessControlList(AdapterContext* adapter, const uint8_t address[6]) {
    if (adapter == nullptr || address == nullptr) return false;
    const PortContext* ap = adapter->ApPort;
    if (ap == nullptr || ap->AclPolicy == AP_ACL_POLICY_OFF) return true;
    bool listed = false;
    // The stored count is capped at the array's size, so the loop stays within the slots.
    const uint32_t count = ap->AclCount < AP_ACL_SLOTS ? ap->AclCount : AP_ACL_SLOTS;
    for (uint32_t i = 0; i < count && !listed; ++i) {
        listed = std::memcmp(ap->AclEntries[i], address, 6) == 0;
    }
    // Any policy other than ALLOW works as a deny list. An empty list therefore refuses everyone
    // under ALLOW and admits everyone otherwise.
    const bool allowed = ap->AclPolicy == AP_ACL_POLICY_ALLOW ? listed : !listed;
    if (!allowed) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_INFO, "access list refuses %02x:%02x:%02x:%02x:%02x:%02x",
                 address[0], address[1], address[2], address[3], address[4], address[5]);
    }
    return allowed;
}

// Shared key, mode 2, becomes 1, and modes 3 to 7 keep their number. Everything else becomes 0,
// including open (1), 8 and above, and the WPS-only value.
uint8_t AuthModeToBssInfoAuthType(uint32_t authMode) {
    if (authMode == kAuthShared) return 1;
    if (authMode >= 3 && authMode <= 7) return static_cast<uint8_t>(authMode);
    return 0;
}

void ApAssocStateMachineInit(AdapterContext*, StateMachine* machine, StateMachineFunc* table) {
    if (machine != nullptr && table != nullptr) {
        // One state with six messages, all set to Drop until an action is registered, so a message
        // without a handler is discarded. The table's storage belongs to the caller and is sized
        // by these two numbers. Messages 1, 2 and 3 arrive from ApMsgTypeSubst as disassociation,
        // association and reassociation.
        StateTableInit(machine, table, 1, 6, Drop, 0, 0);
        StateTableSetAction(machine, 0, 0, ApAssocMlmeDisassocReqAction);
        StateTableSetAction(machine, 0, 1, ApAssocPeerDisassocReqAction);
        StateTableSetAction(machine, 0, 2, ApAssocPeerAssocReqAction);
        StateTableSetAction(machine, 0, 3, ApAssocPeerReassocReqAction);
        StateTableSetAction(machine, 0, AP_MSG_PENDING_AGEOUT, ApPendingAgeoutAction);
        StateTableSetAction(machine, 0, AP_MSG_PEER_CLEANUP, ApPeerCleanupAction);
    }
}

void ApMlmeStateMachineInit(AdapterContext*, StateMachine* machine, StateMachineFunc* table) {
    if (machine != nullptr && table != nullptr) {
        // Two messages are laid out but only message 0 has an action; message 1 stays with Drop.
        StateTableInit(machine, table, 1, 2, Drop, 0, 0);
        StateTableSetAction(machine, 0, 0, ApAuthDeauthReqAction);
    }
}

void ApAuthStateMachineInit(AdapterContext* adapter, StateMachine* machine,
                            StateMachineFunc* table) {
    if (machine != nullptr && table != nullptr) {
        // Message 0 keeps Drop: received frames arrive as 1 for authentication and 2 for
        // deauthentication.
        StateTableInit(machine, table, 1, 3, Drop, 0, 0);
        StateTableSetAction(machine, 0, 1, ApAuthPeerAuthAtAuthRspIdleAction);
        StateTableSetAction(machine, 0, 2, ApAuthPeerDeauthReqAction);
    }
    // The random seed is set even when no machine or table is given, as it depends on the adapter
    // alone.
    if (adapter != nullptr) SetRandomSeed(adapter, static_cast<uint32_t>(os::Clock::SystemTime()));
}

void ApSyncStateMachineInit(AdapterContext*, StateMachine* machine, StateMachineFunc* table) {
    if (machine != nullptr && table != nullptr) {
        // ApMsgTypeSubst sends probe requests here as 0, beacons as 1 and probe responses as 2,
        // the last two only while no discovery scan claims them.
        StateTableInit(machine, table, 1, 3, Drop, 0, 0);
        StateTableSetAction(machine, 0, 0, ApSyncMlmeSyncPeerProbeReqAction);
        StateTableSetAction(machine, 0, 1, ApSyncPeerBeaconAction);
        StateTableSetAction(machine, 0, 2, ApSyncPeerProbeRspAction);
    }
}

// The five EAPOL types 0 to 4 serve directly as message numbers. A higher type returns false and
// leaves *msgId as it was.
bool ApWpaEapolTypeSubst(uint8_t eapolType, uint32_t* msgId) {
    if (msgId == nullptr || eapolType > 4) return false;
    *msgId = eapolType;
    return true;
}

// Maps a received 802.11 frame to a state machine and a message number by its frame control,
// looking into the body only where the subtype is not enough. False means that the frame is not
// for these machines, and then neither output has been written. Every read past the 24-byte header
// is preceded by its own length check, or by one that covers it.
bool ApMsgTypeSubst(AdapterContext* adapter, PortContext* port, std::span<const uint8_t> frame,
                    MlmeMachineId* machine, uint32_t* msgId) {
    constexpr size_t kHeader = 24;
    // 24 bytes of header, 8 of LLC/SNAP and 1 of version put the type at offset 33, so at least 34
    // bytes are needed.
    constexpr size_t kEapolTypeAt = 33;  // header, LLC/SNAP, version
    constexpr size_t kAuthSequenceAt = 26;
    constexpr size_t kCategoryAt = 24;
    constexpr size_t kP2pSubtypeAt = 29;
    constexpr uint8_t kCategoryVendor = 127;
    constexpr uint8_t kP2pOui[4] = {0x50, 0x6F, 0x9A, 0x09};
    constexpr uint32_t kWpsRegistrarRunning = 5;
    if (adapter == nullptr || port == nullptr || machine == nullptr || msgId == nullptr) {
        return false;
    }
    if (frame.size() < kHeader) return false;
    // Bits 2-3 hold the type and bits 4-7 the subtype. A first byte of 0xB0 gives type 0 and
    // subtype 11, authentication; 0x08 gives type 2, data.
    const uint8_t type = (frame[0] >> 2) & 0x3;
    const uint8_t subtype = (frame[0] >> 4) & 0xF;
    if (type == 2) {
        // The WSC machine's messages come from the EAP frames of a WPS
        // registration; its classifier is not in place, so they stay out.
        if (port->WpsStateWord >= kWpsRegistrarRunning) return false;
        if (frame.size() <= kEapolTypeAt) return false;
        if (!ApWpaEapolTypeSubst(frame[kEapolTypeAt], msgId)) return false;
        *machine = AP_WPA_STATE_MACHINE;
        return true;
    }
    if (type != 0) return false;
    const bool htPort = port->PhyMode >= 5 && port->PhyMode <= 13;
    // Action frames, subtypes 13 and 14, are taken only on ports whose mode lies in 5 to 13.
    if (subtype >= 13 && !htPort) return false;
    const PortContext* device = GetPortByType(adapter, PORT_TYPE_P2P_DEVICE);
    // While a P2P device port is in discovery and a scan runs, beacons and probe responses are the
    // scan's results and go to the SYNC machine, not to the access point's.
    const bool scanForDiscovery = (adapter->AdapterFlags.load() & AF_SCAN_RUNNING) != 0 &&
                                  device != nullptr && device->P2pDiscoveryState > 0;
    const auto take = [&](MlmeMachineId m, uint32_t msg) {
        *machine = m;
        *msgId = msg;
        return true;
    };
    switch (subtype) {
        case 0:
            return take(AP_ASSOC_STATE_MACHINE, 2);
        case 2:
            return take(AP_ASSOC_STATE_MACHINE, 3);
        case 4:
            return take(AP_SYNC_STATE_MACHINE, 0);
        case 5:
            return scanForDiscovery ? take(SYNC_STATE_MACHINE, 4) : take(AP_SYNC_STATE_MACHINE, 2);
        case 8:
            return scanForDiscovery ? take(SYNC_STATE_MACHINE, 3) : take(AP_SYNC_STATE_MACHINE, 1);
        case 10:
            return take(AP_ASSOC_STATE_MACHINE, 1);
        case 11: {
            // The shared-key third frame is the only protected one; its
            // sequence number lies under WEP, so the machine reads it after
            // decrypting.
            if ((frame[1] & 0x40) != 0) return take(AP_AUTH_STATE_MACHINE, 1);
            if (frame.size() < kAuthSequenceAt + 2) return false;
            // The sequence number is little-endian. Stations send 1 and 3; 2 and 4 are an access
            // point's answers and are not accepted here.
            const uint16_t sequence =
                static_cast<uint16_t>(frame[kAuthSequenceAt] | frame[kAuthSequenceAt + 1] << 8);
            if (sequence != 1 && sequence != 3) return false;
            return take(AP_AUTH_STATE_MACHINE, 1);
        }
        case 12:
            return take(AP_AUTH_STATE_MACHINE, 2);
        case 13:
        case 14: {
            if (frame.size() <= kCategoryAt) return false;
            // The top bit marks an error reply and is dropped, so 0x83 is handled as category 3.
            const uint8_t category = frame[kCategoryAt] & 0x7F;
            if (category != kCategoryVendor) {
                // Categories up to 21 are their own message numbers; 22 to 126 share message 13.
                return take(ACTION_STATE_MACHINE, category > 21 ? 13u : category);
            }
            // The OUI and its type fill offsets 25 to 28 and the subtype is at 29, so a frame
            // needs 30 bytes to be looked at.
            if (frame.size() <= kP2pSubtypeAt ||
                std::memcmp(frame.data() + kCategoryAt + 1, kP2pOui, sizeof kP2pOui) != 0) {
                return false;
            }
            const bool groupOwner = port->PortType == PORT_TYPE_P2P_GO && port->InUse != 0;
            const uint8_t p2pSubtype = frame[kP2pSubtypeAt];
            // Only a group owner port in use takes these, and only subtypes 0 to 3, which become
            // the message number unchanged.
            if (!groupOwner || p2pSubtype > 3) return false;
            return take(P2P_ACTION_STATE_MACHINE, p2pSubtype);
        }
        default:
            return false;
    }
}
