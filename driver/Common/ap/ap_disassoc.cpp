/*
 * Ends the stay of clients on access-point and group-owner ports. Work arrives as MLME messages,
 * receive-path checks, a per-entry timer, firmware idle reports and an OS request. The
 * receive-path checks and the timer do not delete an entry themselves: they post an address and a
 * 16-bit value to the association machine, whose handler looks the client up again before acting.
 * Most removals end in ForgetClient, which must come last because it resets the table entry.
 * Frames to the peer all leave through ApSendGoodbye, and the port's last-answer time limits how
 * often strangers are answered.
 */
#include "driver/Common/ap/ap_disassoc.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "driver/Common/ap/ap_assoc.h"
#include "driver/Common/ap/ap_ps.h"
#include "driver/Common/ap/ap_sanity.h"
#include "driver/Common/ap/apmain.h"
#include "driver/Common/common.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlmesync_mactab_rx.h"
#include "driver/Common/recv.h"
#include "driver/Common/zqcmd_bss.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/wdi/wdievent_platform.h"
#include "os/kernel/clock.h"

namespace {

constexpr uint32_t kCallerApDisassoc = 0x00C40000;
constexpr uint32_t kMgmtTokenCounter = 3;
constexpr size_t kHeader = MGMT_HEADER_LENGTH;
constexpr uint32_t kAssociated = 2;
constexpr uint32_t kAuthenticatedOnly = 1;
constexpr uint32_t kPeerStateIdle = 1;
constexpr int64_t kClassErrorQuietTicks = 10'000'000;  // 1 s in 100 ns units
constexpr uint32_t kInternalCmdWlanIndexMismatch = 0x10000029;
constexpr uint32_t kCallerAgeout = 105;
constexpr uint32_t kCallerOidDisassociate = 16;
constexpr uint32_t kStallUs = 20'000;
constexpr uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

bool ApPort(const PortContext* port) {
    return port->PortType == PORT_TYPE_AP || port->PortType == PORT_TYPE_P2P_GO;
}

// One flag is enough: a port counts as running when it was started either as an access point or as
// a group owner.
bool BssRunning(const PortContext* port) {
    return port->ApStarted.load() != 0 || port->GoStarted.load() != 0;
}

// The message body of the peer messages: address, then a u16 reason.
bool ReadPeerMessage(const MlmeQueueElement* element, uint8_t peer[6], uint16_t* reason) {
    // A short body is refused before anything is read, so the outputs stay unset and the caller
    // must stop on false. The u16 is little-endian: bytes 07 00 read as 7. The pending-client
    // check uses the same layout but carries a WLAN index in that field.
    if (element->BodyLength < AP_PEER_MSG_LENGTH) return false;
    std::memcpy(peer, element->Body, 6);
    *reason = static_cast<uint16_t>(element->Body[6] | element->Body[7] << 8);
    return true;
}

// Only the address and the reason travel, never an entry pointer, because the entry may be gone or
// reused by the time ApPeerCleanupAction runs. That handler does the lookup anew. The layout must
// match ReadPeerMessage.
void PostPeerCleanup(AdapterContext* adapter, PortContext* port, const uint8_t peer[6],
                     uint16_t reason) {
    uint8_t body[AP_PEER_MSG_LENGTH];
    std::memcpy(body, peer, 6);
    body[6] = static_cast<uint8_t>(reason);
    body[7] = static_cast<uint8_t>(reason >> 8);
    MlmeEnqueue(adapter, port, AP_ASSOC_STATE_MACHINE, AP_MSG_PEER_CLEANUP, sizeof body, 0, body);
}

// The firmware forgets the client, its queued frames fail, its entry goes.
void ForgetClient(AdapterContext* adapter, PortContext* port, MacTableEntry* entry) {
    uint8_t address[6];
    // Address and indexes are copied first because the steps below still need them while the entry
    // is being taken apart. Callers in turn must not rely on the entry once this function returns.
    std::memcpy(address, entry->Addr, 6);
    const uint8_t wlanIndex = entry->WlanIndex;
    const uint8_t staRec = entry->StaRecIndex;
    ApPsForget(adapter, port, entry);
    // The idle state is stored before the update command, which is handed the entry; the record's
    // removal follows the update.
    entry->PeerState = kPeerStateIdle;
    ZqCmdSendStaRecUpdate(adapter, port, entry, nullptr);
    ZqCmdSendStaRecRemove(adapter, 0, staRec, port->BssIndex);
    PlatformIndicateTxAbortPendingPacketsByPeerAddr(adapter, port->PortNumber, address);
    // The count is shared with the idle reports, which raise it, and with the receive path, which
    // clears it, hence the atomic access. Zero here keeps the old client's reports from counting
    // against the next user of the slot.
    std::atomic_ref<uint8_t>(entry->AgeoutCount).store(0);
    // Last on purpose: this resets the entry that the steps above read.
    MacTableDeleteAndResetEntry(adapter, port, wlanIndex, address, 1);
}

// A client that leaves or is sent away: the OS is told with the status,
// then the client is forgotten.
void ClientGone(AdapterContext* adapter, PortContext* port, MacTableEntry* entry, uint32_t status) {
    uint8_t address[6];
    std::memcpy(address, entry->Addr, 6);
    // A client that never completed its association goes without a disassociation status to the
    // OS; the rest of the removal is the same.
    if (entry->AssocState == kAssociated) {
        APPlatformIndicateDisassociationStatus(adapter, port, address, status, kCallerApDisassoc);
    }
    ForgetClient(adapter, port, entry);
}

}  // namespace

bool ApSendGoodbye(AdapterContext* adapter, PortContext* port, uint8_t subtype, const uint8_t to[6],
                   uint16_t reason) {
    uint8_t* block = nullptr;
    // A success status with a null block is treated as a failure too, since the header is written
    // straight into the block.
    if (MlmeAllocateMemoryEx(adapter, kCallerApDisassoc, &block) != STATUS_SUCCESS ||
        block == nullptr) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "subtype %u to a client: no MLME block", subtype);
        return false;
    }
    FillMgmtMacHeader(adapter, port, std::span<uint8_t, MGMT_HEADER_LENGTH>(block, kHeader),
                      subtype, 0, to, port->CurrentBssid);
    // The frame body is just the reason, low byte first: reason 7 is sent as 07 00, and the length
    // is the header plus 2.
    block[kHeader] = static_cast<uint8_t>(reason);
    block[kHeader + 1] = static_cast<uint8_t>(reason >> 8);
    const uint8_t token = NextSeqToken(adapter, kMgmtTokenCounter, true);
    // True means that the request was accepted for sending, not that the peer received the frame.
    return NdisCommonHifMiniportMMRequest(adapter, block, kHeader + 2, token) == STATUS_SUCCESS;
}

// Sends the frame only. The client's table entry and its firmware record are left as they are, so
// whoever posts this message must see to the removal separately.
void ApAssocMlmeDisassocReqAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    uint8_t peer[6];
    uint16_t reason = 0;
    if (port == nullptr || !ReadPeerMessage(element, peer, &reason)) return;
    ApSendGoodbye(adapter, port, AP_SUBTYPE_DISASSOC, peer, reason);
}

void ApAssocPeerDisassocReqAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr || element == nullptr) return;
    // The length is capped at the largest MLME message so that the span cannot run past the
    // element's body, whatever length was recorded.
    const std::span<const uint8_t> frame(element->Body,
                                         std::min<uint32_t>(element->BodyLength, MAX_MLME_MSG_LEN));
    uint8_t from[6];
    uint16_t reason = 0;
    if (!ApSanityPeerDeauthSanity(adapter, frame, from, &reason)) return;
    MacTableEntry* entry = MacTableLookup(adapter, port, from);
    if (entry == nullptr) {
        // A stranger's class-2 frame: answered like its data would be.
        if (std::memcmp(frame.data() + 4, port->MacAddress, 6) == 0) {
            // Offset 4 is address 1, the receiver, after two bytes of frame control and two of
            // duration. Only a frame sent to this port's own address is answered, so broadcasts
            // and frames meant for another BSS cause no reply.
            ApSendDeauthOnClassError(adapter, port, from);
        }
        return;
    }
    // A zero TxWlanIndex marks an entry with no live client behind it; the clean-up handler and
    // the OS request apply the same test.
    if (element->SenderWlanIndex >= MAX_LEN_OF_MAC_TABLE || entry->TxWlanIndex == 0) return;
    DBGPRINT(DBG_SOFTAP, DBG_LVL_INFO, "client disassociated, reason %u", reason);
    // The client said it leaves: the OS hears so even when the association
    // had not completed on this side.
    APPlatformIndicateDisassociationStatus(
        adapter, port, from, AP_DISASSOC_BY_PEER_DISASSOC + reason, kCallerApDisassoc);
    // ClientGone is not used here because it would tell the OS only about an associated client,
    // and the OS has already been told above.
    ForgetClient(adapter, port, entry);
}

void ApPeerCleanupAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    uint8_t peer[6];
    uint16_t reason = 0;
    if (port == nullptr || !ReadPeerMessage(element, peer, &reason)) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "peer clean-up without port or body");
        return;
    }
    MacTableEntry* entry = MacTableLookup(adapter, port, peer);
    // Several bad frames from one client can queue several clean-ups. The first one removes the
    // client and the later ones end here without effect.
    if (entry == nullptr || entry->TxWlanIndex == 0) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_TRACE, "peer clean-up for a client already gone");
        return;
    }
    // The status is the base plus the reason: reason 6 becomes 0x00020006.
    ClientGone(adapter, port, entry, AP_DISASSOC_BY_PEER_DISASSOC + reason);
}

void ApHoldPendingClient(AdapterContext* adapter, PortContext* port, MacTableEntry* entry) {
    if (adapter == nullptr || port == nullptr || entry == nullptr || entry->Timer == nullptr) {
        return;
    }
    // The entry's own timer from the pool, made for this port the first
    // time (a slot that served another port's peer is made again).
    PlatformTimer* timer = entry->Timer;
    // A timer is bound to the port it was created for, and the callback receives that port as its
    // owner. Left with the old owner, the expiry would be posted to the wrong port.
    if (timer->Created == 1 && timer->Owner != port) PlatformReleaseTimer(timer);
    if (timer->Created != 1) {
        PlatformCreateTimer(port, timer, ApPendingTimerCallback, 0, "ApPendingTimer");
    }
    // Armed again, the wait starts over.
    PlatformCancelTimer(timer, nullptr);
    // With the 5,000 ms lifetime, a client that authenticates at 0 s and asks to associate at 3 s
    // is checked at 8 s, not at 5 s.
    PlatformArmTimer(port, timer, AP_PENDING_LIFETIME_MS);
}

void ApPendingTimerCallback(void*, PortContext* owner, PlatformTimer* timer, void*) {
    if (owner == nullptr || owner->Adapter == nullptr || timer == nullptr) return;
    AdapterContext* adapter = owner->Adapter;
    MacTablePool& pool = adapter->MacTab;
    // The timer's place in the pool is what identifies the entry, so a pointer outside the array
    // is rejected before the subtraction. The timer at position 7 belongs to the entry at position
    // 7.
    if (timer < pool.PeerTimers || timer >= pool.PeerTimers + MAX_LEN_OF_MAC_TABLE) return;
    const MacTableEntry& entry = pool.Entries[timer - pool.PeerTimers];
    // The peer it was armed for, by index and address: the MLME thread
    // checks both again before it lets anybody go.
    uint8_t body[AP_PEER_MSG_LENGTH];
    LOCK_STATE_EX state{};
    // Address and index are read under one lock so that they describe the same client even if the
    // slot is being changed. The lock is dropped before the message is queued.
    NdisAcquireRWLockRead(&adapter->MacTabLock, &state);
    std::memcpy(body, entry.Addr, 6);
    body[6] = entry.WlanIndex;
    NdisReleaseRWLock(&adapter->MacTabLock, &state);
    // The index fits one byte, so the high half of the u16 is zero: index 12 travels as 0C 00.
    body[7] = 0;
    MlmeEnqueue(adapter, owner, AP_ASSOC_STATE_MACHINE, AP_MSG_PENDING_AGEOUT, sizeof body, 0,
                body);
}

void ApPendingAgeoutAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    uint8_t peer[6];
    uint16_t wlanIndex = 0;
    // The BSS may have stopped between the timer's expiry and this message, so the port is checked
    // again. The value read as a reason elsewhere is the WLAN index here, and it is bounded before
    // it is narrowed to a byte.
    if (port == nullptr || !ReadPeerMessage(element, peer, &wlanIndex) || !ApPort(port) ||
        !BssRunning(port) || wlanIndex >= MAX_LEN_OF_MAC_TABLE) {
        return;
    }
    MacTableEntry* e = MlmeSyncMacTabMatchedWlanIdx(port, static_cast<uint8_t>(wlanIndex));
    // The index alone proves nothing, since the slot may have passed to another client meanwhile;
    // the address must match as well. The port's own entry and a client that has since become
    // associated are left alone.
    if (e == nullptr || e->InUse == 0 || std::memcmp(e->Addr, peer, 6) != 0 ||
        std::memcmp(e->Addr, port->MacAddress, 6) == 0 || e->AssocState == kAssociated) {
        return;
    }
    // Re-armed meanwhile (it authenticated or asked again): its new wait runs.
    if (e->Timer != nullptr && e->Timer->Pending.load() != 0) return;
    DBGPRINT(DBG_SOFTAP, DBG_LVL_INFO, "client %u did not associate in time: let go", wlanIndex);
    // The client is dropped silently: no frame goes to it and no disassociation status goes to the
    // OS.
    ForgetClient(adapter, port, e);
}

void ApReleasePendingTimers(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    // The whole timer pool is walked rather than the port's client list, so a timer whose client
    // has already left is found too. Timers owned by other ports are skipped.
    for (PlatformTimer& timer : adapter->MacTab.PeerTimers) {
        if (timer.Created != 1 || timer.Owner != port) continue;
        // Cancelled before it is released, so that an armed timer is not torn down while it is
        // still waiting.
        PlatformCancelTimer(&timer, nullptr);
        PlatformReleaseTimer(&timer);
    }
}

void ApAuthDeauthReqAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    uint8_t peer[6];
    uint16_t reason = 0;
    if (port == nullptr || element->SenderWlanIndex >= MAX_LEN_OF_MAC_TABLE ||
        !ReadPeerMessage(element, peer, &reason)) {
        return;
    }
    // The entry goes first, so that nothing more is sent to the client
    // once it has been told to leave.
    MacTableDeleteAndResetEntry(adapter, port, element->SenderWlanIndex, peer, 1);
    ApSendGoodbye(adapter, port, AP_SUBTYPE_DEAUTH, peer, reason);
}

void ApAuthDeauthSendToPeer(AdapterContext* adapter, uint32_t portNumber,
                            const uint8_t peerAndReason[AP_PEER_MSG_LENGTH]) {
    if (adapter == nullptr || peerAndReason == nullptr || portNumber >= MAX_PORT_NUM) return;
    PortContext* port = adapter->Ports[portNumber];
    if (port == nullptr) return;
    const uint16_t reason = static_cast<uint16_t>(peerAndReason[6] | peerAndReason[7] << 8);
    // The first six bytes of the buffer serve directly as the address. No table entry is looked up
    // or changed, so this also works for a peer that has none.
    ApSendGoodbye(adapter, port, AP_SUBTYPE_DEAUTH, peerAndReason, reason);
}

void ApSendDeauthOnClassError(AdapterContext* adapter, PortContext* port, const uint8_t sender[6]) {
    if (adapter == nullptr || port == nullptr || sender == nullptr) return;
    if (MacTableLookup(adapter, port, sender) != nullptr) {
        // This comes before the time check on purpose: a known sender is cleaned up even when the
        // answer itself is held back.
        PostPeerCleanup(adapter, port, sender, AP_REASON_CLASS2_FROM_NONAUTH);
    }
    // One answer per port and second: a stranger's burst (or many
    // strangers) costs one frame. Receive rings race here, so the time is
    // claimed with a compare-exchange.
    const uint64_t now = static_cast<uint64_t>(os::Clock::SystemTime());
    uint64_t last = port->LastClassErrorDeauthTime.load();
    // Zero means that no answer was ever sent. With the last answer at 50,000,000 ticks, a frame
    // at 55,000,000 is held back and one at 60,000,000 is answered. When the exchange fails,
    // `last` is reloaded, so a ring that lost the race sees the winner's time and gives up. The
    // second is claimed before sending, so a failed send uses it up as well.
    do {
        if (last != 0 && now < last + kClassErrorQuietTicks) {
            DBGPRINT(DBG_SOFTAP, DBG_LVL_TRACE, "class-2/3 answer held back");
            return;
        }
    } while (!port->LastClassErrorDeauthTime.compare_exchange_weak(last, now));
    ApSendGoodbye(adapter, port, AP_SUBTYPE_DEAUTH, sender, AP_REASON_CLASS2_FROM_NONAUTH);
}

void ApSendDeauthAndDisassoc(AdapterContext* adapter, PortContext* port, uint8_t wlanIndex,
                             const uint8_t sender[6]) {
    if (adapter == nullptr || port == nullptr || sender == nullptr) return;
    if (const MacTableEntry* entry = MacTableLookup(adapter, port, sender); entry != nullptr) {
        // The entry found by address disagrees with the index the frame came in with; the frame's
        // index is reported through an internal command, and the clean-up goes on regardless.
        if (entry->WlanIndex != wlanIndex) {
            ZQEnqueueInternalCmd(adapter, port, kInternalCmdWlanIndexMismatch, &wlanIndex, 1);
        }
        PostPeerCleanup(adapter, port, sender, AP_REASON_CLASS2_FROM_NONAUTH);
    }
    // The deauthentication is tried only if the disassociation was accepted, so a lack of blocks
    // is not met with a second request. The one-second limit does not apply on this path.
    if (ApSendGoodbye(adapter, port, AP_SUBTYPE_DISASSOC, sender, AP_REASON_CLASS3_FROM_NONASSOC)) {
        ApSendGoodbye(adapter, port, AP_SUBTYPE_DEAUTH, sender, AP_REASON_CLASS3_FROM_NONASSOC);
    }
}

bool ApDataCheckClass2Class3Error(AdapterContext* adapter, PortContext* port, uint16_t wlanIndex,
                                  const uint8_t* header) {
    if (adapter == nullptr || port == nullptr || header == nullptr) return true;
    // Address 2, the transmitter, lies behind frame control (2), duration (2) and address 1 (6),
    // which gives offset 10.
    const uint8_t* sender = header + 10;
    // Inside a receive pass the pass's own lookup of the client serves.
    const MacTableEntry* entry = MacTabRxPeerOfWlanIdx(port, static_cast<uint8_t>(wlanIndex));
    // An index that now belongs to a different address is treated as no entry at all, so a stale
    // index cannot lend one client's association to another sender.
    if (entry != nullptr && std::memcmp(entry->Addr, sender, 6) != 0) entry = nullptr;
    if (entry == nullptr) {
        ApSendDeauthOnClassError(adapter, port, sender);
        return true;
    }
    if (wlanIndex < MAX_LEN_OF_MAC_TABLE) {
        // The only way for a frame to pass: known index, matching address, associated. Each other
        // path returns true, whether or not an answer was sent.
        if (entry->AssocState == kAssociated) return false;
        if (entry->AssocState == kAuthenticatedOnly) {
            ApSendDeauthAndDisassoc(adapter, port, static_cast<uint8_t>(wlanIndex), sender);
        } else {
            ApSendDeauthOnClassError(adapter, port, sender);
        }
        return true;
    }
    // For an index outside the table a group owner drops the frame without a word, while other
    // ports still answer the sender.
    if (port->PortType != PORT_TYPE_P2P_GO) ApSendDeauthOnClassError(adapter, port, sender);
    return true;
}

NTSTATUS ApAgeoutPeerRequest(AdapterContext* adapter, MacTableEntry* entry) {
    if (adapter == nullptr || entry == nullptr) return STATUS_SUCCESS;
    // The client's own port, whatever its number.
    PortContext* port = entry->Port;
    if (port == nullptr || !ApPort(port) || entry->WlanIndex >= MAX_LEN_OF_MAC_TABLE ||
        std::memcmp(entry->Addr, port->MacAddress, 6) == 0) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_TRACE, "ageout report for no client");
        return STATUS_SUCCESS;
    }
    const uint8_t tolerance = adapter->Registry.P2PAgeout;
    const bool associated = entry->AssocState == kAssociated;
    // The receive path clears the count when the client is heard.
    std::atomic_ref<uint8_t> count(entry->AgeoutCount);
    // With a tolerance of 3, the first three reports in a row only raise the count and the fourth
    // sends the client away. With 0 the first report does. Anything heard in between starts the
    // count again.
    if (associated && count.load() < tolerance) {
        count.fetch_add(1);
        return STATUS_SUCCESS;
    }
    // Idle reports do not remove a client that is not associated; its pending timer limits how
    // long it may stay.
    if (!associated) return STATUS_SUCCESS;
    uint8_t address[6];
    std::memcpy(address, entry->Addr, 6);
    DBGPRINT(DBG_SOFTAP, DBG_LVL_INFO, "client idle for %u reports: sent away", count.load());
    // A goodbye that cannot be sent is only logged. The client is idle and is removed all the
    // same.
    if (!ApSendGoodbye(adapter, port, AP_SUBTYPE_DEAUTH, address, AP_REASON_INACTIVITY)) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "ageout: deauthentication not sent");
    }
    APPlatformIndicateDisassociationStatus(
        adapter, port, address, AP_DISASSOC_BY_PEER_DISASSOC + AP_REASON_INACTIVITY, kCallerAgeout);
    ForgetClient(adapter, port, entry);
    return STATUS_SUCCESS;
}

void ProcessAPClientAgeout(AdapterContext* adapter, std::span<const uint8_t> event) {
    if (adapter == nullptr) return;
    // The payload follows the event's header; byte 0 names the record.
    if (event.size() <= sizeof(LegacyEventHeader)) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "ageout event of %zu bytes refused", event.size());
        return;
    }
    const uint8_t staRec = event[sizeof(LegacyEventHeader)];
    // The client in a port's list whose station record it is: the pool
    // keeps the record index of free entries too.
    MacTableEntry* entry = nullptr;
    LOCK_STATE_EX state{};
    NdisAcquireRWLockRead(&adapter->MacTabLock, &state);
    for (PortContext* port : adapter->Ports) {
        if (port == nullptr || !ApPort(port)) continue;
        // The walk stops at the first match, and only entries linked to a running port object of
        // the right type are considered.
        for (MacTableEntry* e = port->MacTabHead; e != nullptr && entry == nullptr; e = e->Next) {
            if (e->InUse != 0 && e->StaRecIndex == staRec) entry = e;
        }
        if (entry != nullptr) break;
    }
    NdisReleaseRWLock(&adapter->MacTabLock, &state);
    if (entry == nullptr) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_TRACE, "ageout of station record %u: no client", staRec);
        return;
    }
    ApAgeoutPeerRequest(adapter, entry);
}

NTSTATUS ApOidDisassociatePeerRequest(AdapterContext* adapter, uint32_t portIndex,
                                      const uint8_t peer[6], uint32_t* bytesRead) {
    if (adapter == nullptr || peer == nullptr || portIndex >= MAX_PORT_NUM) {
        return STATUS_INVALID_PARAMETER;
    }
    PortContext* port = adapter->Ports[portIndex];
    if (port == nullptr || !ApPort(port) || !BssRunning(port)) {
        // Nothing runs to disassociate from: refused, and nothing done.
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Set only once the port has been accepted, so a refused request leaves the caller's count
    // untouched.
    if (bytesRead != nullptr) *bytesRead = 12;
    if (std::memcmp(peer, kBroadcast, 6) == 0) {
        MacTableReset(adapter, portIndex);
        return STATUS_SUCCESS;
    }
    MacTableEntry* entry = MacTableLookup(adapter, port, peer);
    // A client that is unknown or not associated is already in the state the OS wants, so the
    // request succeeds without a frame or an indication.
    if (entry == nullptr || entry->TxWlanIndex == 0 || entry->AssocState != kAssociated) {
        return STATUS_SUCCESS;
    }
    uint8_t address[6];
    std::memcpy(address, entry->Addr, 6);
    ApSendGoodbye(adapter, port, AP_SUBTYPE_DEAUTH, address, AP_REASON_INACTIVITY);
    // The frame leaves before the firmware forgets the client.
    NdisCommonDelayUs(kStallUs);
    uint8_t record[AP_DISASSOC_RECORD];
    APBuildDisassocParams(adapter, address, AP_REASON_CLASS3_FROM_NONASSOC, record);
    PlatformIndicateAPStatus(adapter, port->PortNumber, AP_STATUS_DISASSOCIATION, 0, record,
                             sizeof record, kCallerOidDisassociate);
    ForgetClient(adapter, port, entry);
    return STATUS_SUCCESS;
}
