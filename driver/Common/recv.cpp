/*
 * Takes event packets from the firmware, checks their lengths and hands each to its handler.
 * FwRunningFlag chooses between the running firmware's format and the boot ROM's; both start
 * behind a descriptor whose length depends on the chip. Running-firmware events are looked up by
 * id in a table, and event 0xED leads to a second table and a switch keyed by the extended id.
 * Handlers store answers in the adapter first, and only then is the command that waits for the
 * event completed, so the order of those steps matters.
 */
#include "driver/Common/ap/ap_disassoc.h"
#include "driver/Common/diagcapture.h"
#include "driver/Common/diagcapture_csi.h"
#include "driver/Common/recv.h"
#include "driver/Common/recv_wow.h"
#include "driver/Common/recv_scan.h"
#include "driver/Common/recv_stats.h"

#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/mlme/mlme_radio.h"
#include "driver/Common/nic_capability.h"
#include "driver/Common/nic_uni_cmd_event.h"
#include "driver/Common/recv_ba.h"
#include "driver/Common/recv_link.h"
#include "driver/Common/zqcmd.h"
#include "driver/hal/common/hal_factcal.h"
#include "driver/hal/common/hal_hwctrl.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonioctl.h"
#include "driver/platform/ndiscommon/ndiscommonioctl_bf.h"

namespace {

constexpr size_t kLegacyHeaderLength = sizeof(LegacyEventHeader);
// Bytes before a boot ROM event's payload; the event id is the fifth of them.
constexpr size_t kRomHeadLength = 8;
constexpr uint32_t kRomVersionAddress = 0x88000004;

// The row exists so that this answer counts as handled and is not logged as an error. The waiting
// command is completed by RamModeEventHandler, as for other events.
void TraceAnswerToCommand(AdapterContext*, std::span<const uint8_t> event) {
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "event 0x0C, %zu bytes: answer to a station record",
             event.size());
}

// The legacy events of the running firmware.
constexpr FwEventRow kRamModeEvents[] = {
    {0x01, "ProcessNicCapabilityEvent", RecvNicCapabilityEvent},
    {0x02, "ProcessLinkQualityEvent", ProcessLinkQualityEvent},
    {0x05, "ProcessAccessReg", ProcessAccessReg},
    {0x07, "ProcessSleepyInfoEvent", ProcessSleepyInfoEvent},
    {0x0A, "ProcessRxAddBA", ProcessRxAddBA},
    {0x0B, "ProcessRxDelBA", ProcessRxDelBA},
    {0x0C, "station record answer", TraceAnswerToCommand},
    {0x0D, "ProcessScanDoneEvent", ProcessScanDoneEventRow},
    {0x0F, "ProcessTxDoneEvent", ProcessTxDoneEvent},
    {0x10, "ProcessChPrivilegeEvent", ProcessChPrivilegeEvent},
    {0x11, "ProcessBssAbsencePresenceEvent", ProcessBssAbsencePresenceEvent},
    {0x13, "ProcessBssBeaconTimeout", ProcessBssBeaconTimeout},
    {0x19, "ProcessAPClientAgeout", ProcessAPClientAgeout},
    {0x1B, "ProcessWowEvent", ProcessWowEventRow},
    {0x71, "ProcessWowEvent", ProcessWowEventRow},
    {0x72, "ProcessWowEvent", ProcessWowEventRow},
    {0x21, "ProcessStaStatisticsEvent", ProcessStaStatisticsEvent},
    {0x23, "ProcessNLOEvent", ProcessNLOEvent},
    {0x24, "ProcessAddKeyDone", ProcessAddKeyDone},
    {0x27, "ProcessFwLogEvent", ProcessFwLogEvent},
    {0x2E, "ProcessTxAddBA", ProcessTxAddBA},
    {0x3C, "ProcessCSIDataEvent", ProcessCSIDataEvent},
    {0x44, "ProcessGetChipReq", ProcessGetChipReq},
    {0x61, "ProcessCsaDoneEvent", ProcessCsaDoneEvent},
    {0x62, "ProcessWoWWakeReasonEvent", ProcessWoWWakeReasonEvent},
    {0x7C, "ProcessCoexCtrl", ProcessCoexCtrl},
    {0xCD, "ProcessWlanInfo", ProcessWlanInfo},
    {0xCE, "ProcessGetMIBInfoEvent", ProcessGetMIBInfoEvent},
    {0xDA, "ProcesPcieEnteredLinkStateCounterEvent", ProcesPcieEnteredLinkStateCounterEvent},
    {0xEC, "ProcessNicCapabilityTlvEvent", RecvNicCapabilityTlvEvent},
    {0xED, "ProcessLayer0ExtMagicEvent", ProcessLayer0ExtMagicEvent},
    {0xF0, "ProcessAssertDumpEvent", ProcessAssertDumpEvent},
    {0xF6, "ProcessHifControlEvent", ProcessHifControlEvent},
    {0xFD, "ProcessInitEventCmdResult", ProcessInitEventCmdResult},
};

// The efuse read answer: {u32 address, u32, 16 data bytes}; a shorter one
// leaves the last block as it was.
void StoreEfuseBlock(AdapterContext* adapter, std::span<const uint8_t> event) {
    // The data starts behind two 32-bit words, of which only the first, the address, is used.
    constexpr size_t kDataAt = kLegacyHeaderLength + 8;
    ByteReader reader(event);
    const std::span<const uint8_t> block = reader.Bytes(kDataAt, sizeof(adapter->EfuseBlock));
    if (block.empty()) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "efuse read answer of %zu bytes dropped", event.size());
        return;
    }
    std::memcpy(adapter->EfuseBlock, block.data(), block.size());
    // Stored last, so that whoever sees the new address finds the matching data already in
    // EfuseBlock. The read cannot run short here, since the data lies behind the address and was
    // already found complete.
    adapter->EfuseBlockAddress.store(reader.U32(kLegacyHeaderLength));
}

// The e-fuse free-block answer: payload bytes 0 and 2, kept for the private
// e-fuse request.
void StoreEfuseFreeBlock(AdapterContext* adapter, std::span<const uint8_t> event) {
    ByteReader reader(event);
    const uint8_t first = reader.U8(kLegacyHeaderLength);
    const uint8_t second = reader.U8(kLegacyHeaderLength + 2);
    // Checked once after both reads and before either store, so a short event leaves the old pair
    // whole and never mixes one new byte with one old.
    if (!reader.Ok()) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "efuse status of %zu bytes dropped", event.size());
        return;
    }
    adapter->EfuseFreeBlock[0] = first;
    adapter->EfuseFreeBlock[1] = second;
}

// The hardware radio switch: payload byte 0, 1 on and 0 off.
void HardwareRadioSwitch(AdapterContext* adapter, std::span<const uint8_t> event) {
    ByteReader reader(event);
    const uint8_t state = reader.U8(kLegacyHeaderLength);
    if (!reader.Ok()) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "radio switch event of %zu bytes dropped", event.size());
        return;
    }
    // The byte is passed on as it came; values other than 0 and 1 are not filtered here.
    MlmeRadioSwitchReport(adapter, state);
}

// Extended events (event 0xED) with a handler of their own; rows without
// one are traced and dropped.
constexpr FwEventRow kExtEventsDropped[] = {
    {0x01, "efuse read answer", StoreEfuseBlock},
    {0x04, "nicExtEventPhyIcsRawData", nicExtEventPhyIcsRawData},
    {0x35, "ProcessBfEvent", ProcessBfEvent},
    {0x4D, "efuse status", StoreEfuseFreeBlock},
    {0x9A, "hardware radio switch", HardwareRadioSwitch},
    {0x9B, "factCalAddData", factCalProcessEvent},
    {0x9C, "Bluetooth status", nullptr},
};

}  // namespace

// Runs the first row whose id matches, so a second row with the same id would never be reached.
// True means a row was found, not that a handler ran: extended event 0x9C has a null handler, is
// traced, and still returns true, which keeps the caller from treating it as unknown.
bool RecvRunEventRow(AdapterContext* adapter, std::span<const FwEventRow> table, uint32_t eventId,
                     std::span<const uint8_t> event) {
    for (const FwEventRow& row : table) {
        if (row.EventId != eventId) continue;
        if (row.Handler != nullptr) {
            row.Handler(adapter, event);
        } else {
            DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "%s: event 0x%02x, %zu bytes, dropped", row.Name,
                     eventId, event.size());
        }
        return true;
    }
    return false;
}

// Number of bytes in front of the event itself. Both packet handlers add it to each offset, so a
// wrong value shifts the length, the id and the payload together.
uint32_t RecvEventDescriptorLength(uint16_t deviceId) {
    if (ZqCmdIsFirstGenerationChip(deviceId)) return 24;
    if (IsKestrelDeviceId(deviceId)) return 32;
    return 16;
}

uint8_t RecvDispatchFwEventPacket(AdapterContext* adapter, std::span<const uint8_t> packet) {
    if (adapter == nullptr) return 0;
    // The flag is read afresh for each packet, so a change of firmware state takes effect with the
    // next one.
    if (adapter->FwRunningFlag.load() != 0) return RamModeEventHandler(adapter, packet);
    return RomModeEventHandler(adapter, packet);
}

uint8_t RamModeEventHandler(AdapterContext* adapter, std::span<const uint8_t> packet) {
    const uint32_t descriptor = RecvEventDescriptorLength(adapter->PciDeviceId);
    ByteReader reader(packet);
    // The event's first two bytes give its length, counted from the end of the descriptor and
    // including the header.
    const uint16_t length = reader.U16(descriptor);
    // The length must cover the header and fit the packet. With a 16-byte descriptor and an
    // 80-byte packet, length 60 is accepted and the last 4 bytes are ignored; length 70 would need
    // 86 bytes, so the event is dropped.
    if (!reader.Ok() || !reader.Has(descriptor, kLegacyHeaderLength) ||
        length < kLegacyHeaderLength || !reader.Has(descriptor, length)) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "event dropped: length %u in a %zu-byte packet", length,
                 packet.size());
        return 0;
    }
    const std::span<const uint8_t> event = packet.subspan(descriptor, length);
    ByteReader header(event);
    const uint8_t id = header.U8(offsetof(LegacyEventHeader, EventId));
    const uint8_t option = header.U8(offsetof(LegacyEventHeader, Option));
    // The option bit counts on Kestrel chips only. The unified handler gets the whole event with
    // its header, and its result is returned at once, so none of the completion steps below run
    // for it here.
    if (IsKestrelDeviceId(adapter->PciDeviceId) && (option & FW_EVENT_OPTION_UNIFIED) != 0) {
        return RamModeUniEventHandler(adapter, event);
    }
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "event 0x%02x seq %u length %u", id,
             header.U8(offsetof(LegacyEventHeader, Sequence)), length);
    // The handler runs before the waiting command is completed, so a woken caller finds the state
    // the handler stored.
    const bool handled = RecvRunEventRow(adapter, kRamModeEvents, id, event);
    if (!handled) DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "event 0x%02x has no handler", id);
    const std::span<const uint8_t> payload = event.subspan(kLegacyHeaderLength);
    ZqCmdUpdateCmdMsgBufferFromEvent(adapter, event.first(kLegacyHeaderLength), false, payload);
    // Reached for unknown ids too: a command may wait for an event that has no row, and without
    // this call it would not be completed here.
    ZqCmdEventCompleteWaitingFwCmd(adapter, id, event, FW_CMD_NO_SLOT, STATUS_SUCCESS, false);
    return handled ? 1 : 0;
}

uint8_t RomModeEventHandler(AdapterContext* adapter, std::span<const uint8_t> packet) {
    const uint32_t descriptor = RecvEventDescriptorLength(adapter->PciDeviceId);
    ByteReader reader(packet);
    // Only the eight head bytes are required here; each case checks the payload it needs, which
    // may be empty.
    if (!reader.Has(descriptor, kRomHeadLength)) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "boot ROM event dropped: %zu bytes", packet.size());
        return 0;
    }
    const uint8_t id = reader.U8(descriptor + 4);
    ByteReader payload(reader.Tail(descriptor + kRomHeadLength));
    // True for the 24- and 32-byte descriptors, the first-generation and Kestrel chips. Only for
    // them is the version register's value kept.
    const bool family = descriptor != 16;
    uint8_t handled = 0;
    switch (id) {
        case 1:
            DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "boot ROM event 1: %u", payload.U8(0));
            handled = payload.Ok() ? 1 : 0;
            break;
        case 2: {
            const uint32_t address = payload.U32(0);
            const uint32_t value = payload.U32(4);
            // Leaving with handled still 0 after a failed read is what leads to the too-short
            // message behind the switch.
            if (!payload.Ok()) break;
            if (family && address == kRomVersionAddress) adapter->RomAnswers.RomVersion.store(value);
            DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "boot ROM register 0x%08x = 0x%08x", address, value);
            handled = 1;
            break;
        }
        case 3:
            DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "boot ROM reports a failure");
            break;
        case 4: {
            const uint8_t answer = payload.U8(0);
            if (!payload.Ok()) break;
            adapter->RomAnswers.PatchSemaphore.store(answer);
            handled = 1;
            break;
        }
        case 6: {
            const uint8_t status = payload.U8(0);
            const uint32_t value = payload.U32(4);
            if (!payload.Ok()) break;
            // The value goes in before the status, so a reader that waits for the status finds the
            // value belonging to it.
            adapter->RomAnswers.BtPatchValue.store(value);
            adapter->RomAnswers.BtPatchStatus.store(status);
            handled = 1;
            break;
        }
        case 8:
            // A notice on Kestrel chips only; elsewhere id 8 falls through to the unknown events.
            // Kind 1 with error 0 is the one combination traced quietly; others are logged as
            // errors.
            if (IsKestrelDeviceId(adapter->PciDeviceId)) {
                const uint8_t kind = payload.U8(0);
                const uint8_t error = payload.U8(1);
                const uint32_t value = payload.U32(4);
                if (!payload.Ok()) break;
                DBGPRINT(DBG_FWCMD, (error != 0 || kind != 1) ? DBG_LVL_ERROR : DBG_LVL_TRACE,
                         "firmware notice kind %u error %u value 0x%08x", kind, error, value);
                handled = 1;
                break;
            }
            [[fallthrough]];
        default:
            DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "boot ROM event %u unknown", id);
            break;
    }
    // Separates a payload that ran short from an unknown id or a reported failure, which read no
    // payload and so leave Ok() true.
    if (handled == 0 && !payload.Ok()) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "boot ROM event %u too short", id);
    }
    // Runs for each event that had a full head, even one that was not handled, so the waiting
    // command is released. The event passed is empty: what the ROM answered is in RomAnswers,
    // stored before this point.
    ZqCmdEventCompleteWaitingFwCmd(adapter, id, {}, FW_CMD_NO_SLOT, STATUS_SUCCESS, false);
    return handled;
}

// Called through the 0xED row of the legacy table, so RamModeEventHandler counts the event as
// handled whatever the extended id is, and completes the waiting command afterwards.
void ProcessLayer0ExtMagicEvent(AdapterContext* adapter, std::span<const uint8_t> event) {
    ByteReader header(event);
    const uint8_t ext = header.U8(offsetof(LegacyEventHeader, ExtEventId));
    if (adapter == nullptr || !header.Ok()) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "extended event without adapter or header");
        return;
    }
    // The table comes first: an id with a row there, even one without a handler, never reaches the
    // switch.
    if (RecvRunEventRow(adapter, kExtEventsDropped, ext, event)) return;
    ByteReader payload(header.Tail(sizeof(LegacyEventHeader)));
    switch (ext) {
        case 0x2C: {
            const uint8_t sensor = payload.U8(0);
            // The value sits at offset 4; the three bytes behind the sensor number are skipped.
            const uint32_t temperature = payload.U32(4);
            if (payload.Ok()) {
                DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "temperature %u: %u", sensor, temperature);
            }
            break;
        }
        case 0x3C: {
            const uint16_t index = payload.U16(0);
            const uint32_t low = payload.U32(4);
            const uint32_t high = payload.U32(8);
            if (payload.Ok()) {
                // The high word is printed first, so the two halves read as one 64-bit number:
                // high 1 and low 2 give 0x0000000100000002. Nothing is stored.
                DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "TSF %u: 0x%08x%08x", index, high, low);
            }
            break;
        }
        case 0xA8: {
            const uint8_t kind = payload.U8(0);
            // Kind 1 needs 20 payload bytes and kind 4 needs 32; other kinds get 0 and are
            // ignored, as is a report that is too short.
            const size_t needed = kind == 1 ? 20 : kind == 4 ? 32 : 0;
            if (needed != 0 && payload.Has(0, needed)) {
                // The answers of the tools' spatial-reuse queries: kind 1
                // answers the first query, kind 4 the second; each is kept
                // for the request that waits for it.
                const std::span<const uint8_t> answer = payload.Bytes(8, needed - 8);
                // Past the 8 leading bytes the answer is 12 bytes for kind 1 and 24 for kind 4, so
                // the two copy sizes must not exceed those. The lock keeps a reader that also
                // takes it from seeing a half-written answer.
                NdisAcquireSpinLock(&adapter->PrivateStateLock);
                if (kind == 1) {
                    std::memcpy(adapter->SrAnswer15, answer.data(), PRIVATE_SR_ANSWER_15);
                } else {
                    std::memcpy(adapter->SrAnswer18, answer.data(), PRIVATE_SR_ANSWER_18);
                }
                NdisReleaseSpinLock(&adapter->PrivateStateLock);
                DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "spatial reuse report kind %u", kind);
            }
            break;
        }
        default:
            DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "extended event 0x%02x, %zu bytes", ext,
                     event.size());
            break;
    }
}
