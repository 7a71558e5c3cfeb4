/*
 * Translates wake events from the firmware into a stored wake reason and flags that are worked off
 * once the adapter is in D0. A packet wake just marks a packet as pending. Other wakes set
 * WowReasonAtD0, and the older events WowLinkLostAtD0 as well. WowFinishWakeAtD0 consumes both
 * flags, called from here when the adapter is already in D0. The reason has to be stored before
 * its flag is set, since the flag is what triggers the indication.
 */
#include "driver/Common/recv_wow.h"

#include "driver/Common/bytes.h"
#include "driver/Common/common.h"
#include "driver/Common/mlme/mlme_wow.h"
#include "driver/Common/mlme/mlmeinfo_key.h"
#include "driver/Common/recv.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon_ctrl.h"

namespace {

constexpr size_t kPayloadAt = sizeof(LegacyEventHeader);
constexpr size_t kEventIdAt = offsetof(LegacyEventHeader, EventId);
// The firmware answered the access point's group rekey while the host
// slept (no wake): the u16 after the code is the key index it installed.
constexpr uint8_t kCodeGroupKeyRenewed = 10;
// One byte between the code and the index is skipped: with the 12-byte header the code is at 12
// and the index at 14 and 15.
constexpr size_t kRenewedKeyIndexAt = kPayloadAt + 2;

}  // namespace

// On false *reason is left untouched, so the caller must not store it.
bool WowReasonOfFirmwareCode(uint8_t code, uint32_t* reason) {
    switch (code) {
        case 0:
        case 1:
        case 15:
        case 16:
            *reason = WOW_REASON_PACKET;
            return true;
        case 3:
            *reason = WOW_REASON_GTK_ERROR;
            return true;
        case 8:
            *reason = WOW_REASON_MEDIA_DISCONNECT;
            return true;
        case 13:
            *reason = WOW_REASON_AP_LOST;
            return true;
        default:
            return false;
    }
}

void ProcessWoWWakeReasonEvent(AdapterContext* adapter, std::span<const uint8_t> event) {
    if (adapter == nullptr) return;
    ByteReader r(event);
    const uint8_t code = r.U8(kPayloadAt);
    if (!r.Ok()) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "wake-reason event of %zu bytes: no code", event.size());
        return;
    }
    // Caught before the reason lookup, which does not know code 10. A renewal is not a wake, so it
    // leaves the wake reason and the flags alone.
    if (code == kCodeGroupKeyRenewed) {
        const uint16_t keyIndex = r.U16(kRenewedKeyIndexAt);
        if (!r.Ok()) {
            DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "group-key renewal of %zu bytes: no key index",
                     event.size());
            return;
        }
        MlmeInfoGroupKeyRenewedByFw(adapter, adapter->Ports[0], keyIndex);
        return;
    }
    uint32_t reason = 0;
    if (!WowReasonOfFirmwareCode(code, &reason)) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_INFO, "firmware wake code %u: reason unchanged", code);
        return;
    }
    DBGPRINT(DBG_FWCMD, DBG_LVL_INFO, "firmware wake code %u: reason 0x%x", code, reason);
    WowSetWakeReason(adapter, reason);
    // A packet woke the host: the first frame after the return to D0 is it.
    if (reason == WOW_REASON_PACKET) {
        adapter->WowWakePending.store(1);
        return;
    }
    // No packet follows: the reason alone goes to the OS, in D0.
    adapter->WowReasonAtD0.store(1);
    // The flag is set before the power state is read, so a return to D0 in between still finds it.
    // If both paths get to WowFinishWakeAtD0, the exchange there lets one of them indicate.
    if (adapter->DevicePowerState.load() == DEVICE_STATE_D0) WowFinishWakeAtD0(adapter);
}

void WowFinishWakeAtD0(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    // The exchange comes first in the condition, so the flag is used up even without a port 0, and
    // then nothing is indicated.
    if (adapter->WowReasonAtD0.exchange(0) != 0 && adapter->Ports[0] != nullptr) {
        WoWIndicateWakeReason(adapter, adapter->Ports[0]);
    }
    // Comes after the wake reason so that the OS hears the cause before the link goes down. The
    // work is queued as an internal command, and a failed post is just logged.
    if (adapter->WowLinkLostAtD0.exchange(0) != 0) {
        uint32_t port = 0;
        const NTSTATUS status = ZQEnqueueInternalCmd(adapter, adapter->Ports[0],
                                                     INTERNAL_CMD_LINK_LOST, &port, sizeof(port));
        if (status != STATUS_SUCCESS) {
            DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "link lost while asleep: post 0x%08x",
                     static_cast<uint32_t>(status));
        }
    }
}

// The return value tells whether the id is known. STATUS_SUCCESS does not cover the link-lost
// post, which may still be waiting for D0 and whose failure WowFinishWakeAtD0 logs.
NTSTATUS ProcessWowEvent(AdapterContext* adapter, uint8_t eventId) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    uint32_t reason = WOW_REASON_NONE;
    switch (eventId) {
        case 0x1B:
            reason = WOW_REASON_MEDIA_DISCONNECT;
            break;
        case 0x71:
            reason = WOW_REASON_AP_LOST;
            break;
        case 0x72:
            reason = WOW_REASON_GTK_ERROR;
            break;
        default:
            return STATUS_INVALID_PARAMETER;
    }
    // Reason and packet length change under one lock, so a reader holding it cannot pair this
    // reason with the length of an earlier wake packet.
    NdisAcquireSpinLock(&adapter->WowLock);
    adapter->WowWakeReason = reason;
    adapter->WowWakePacketLength = 0;
    NdisReleaseSpinLock(&adapter->WowLock);
    adapter->WowWakeDisconnect = 1;
    // The OS hears why it woke, then of the lost link; both wait for D0
    // when the event comes in before it.
    adapter->WowReasonAtD0.store(1);
    adapter->WowLinkLostAtD0.store(1);
    if (adapter->DevicePowerState.load() == DEVICE_STATE_D0) WowFinishWakeAtD0(adapter);
    return STATUS_SUCCESS;
}

void ProcessWowEventRow(AdapterContext* adapter, std::span<const uint8_t> event) {
    ByteReader r(event);
    const uint8_t id = r.U8(kEventIdAt);
    // An event too short to hold an id is dropped silently. The null check on the adapter is left
    // to ProcessWowEvent.
    if (r.Ok()) ProcessWowEvent(adapter, id);
}
