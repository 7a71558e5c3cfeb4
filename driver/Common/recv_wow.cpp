#include "driver/Common/recv_wow.h"

#include "driver/Common/bytes.h"
#include "driver/Common/common.h"
#include "driver/Common/mlme/mlme_wow.h"
#include "driver/Common/recv.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon_ctrl.h"

namespace {

constexpr size_t kPayloadAt = sizeof(LegacyEventHeader);
constexpr size_t kEventIdAt = offsetof(LegacyEventHeader, EventId);

}  // namespace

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
    uint32_t reason = 0;
    if (!WowReasonOfFirmwareCode(code, &reason)) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_INFO, "firmware wake code %u: reason unchanged", code);
        return;
    }
    DBGPRINT(DBG_FWCMD, DBG_LVL_INFO, "firmware wake code %u: reason 0x%x", code, reason);
    WowSetWakeReason(adapter, reason);
    // A packet woke the host: the first frame after the return to D0 is it.
    if (reason == WOW_REASON_PACKET) adapter->WowWakePending.store(1);
}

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
    NdisAcquireSpinLock(&adapter->WowLock);
    adapter->WowWakeReason = reason;
    adapter->WowWakePacketLength = 0;
    NdisReleaseSpinLock(&adapter->WowLock);
    adapter->WowWakeDisconnect = 1;
    uint32_t port = 0;
    return ZQEnqueueInternalCmd(adapter, adapter->Ports[0], INTERNAL_CMD_LINK_LOST, &port,
                                sizeof(port));
}

void ProcessWowEventRow(AdapterContext* adapter, std::span<const uint8_t> event) {
    ByteReader r(event);
    const uint8_t id = r.U8(kEventIdAt);
    if (r.Ok()) ProcessWowEvent(adapter, id);
}
