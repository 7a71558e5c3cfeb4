/*
 * Translates legacy firmware commands into unified ones, frames and queues them, and routes
 * unified events back to the waiting command and to legacy handlers. On the way out,
 * ZqCmdSendSetQueryCmdHelper finds a map row, its builder appends entries to a request, and
 * ZqCmdSendSetQueryUniCmdAdv frames each entry as its own message. On the way in,
 * RamModeUniEventHandler checks the header, runs the mapped handler and then completes the command
 * that waits for that event. Handlers either store results in the adapter or rebuild a legacy
 * event through nicUniEventHelper. A builder's query tag decides which answer is expected, so
 * builders and ZqCmdGetRspEventIDForUniCmdID must change together.
 */
#include "driver/Common/nic_uni_cmd_event.h"

#include "driver/Common/ap/ap_disassoc.h"
#include "driver/Common/nic_uni_cmd_map.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/common.h"
#include "driver/Common/diagcapture.h"
#include "driver/Common/diagcapture_csi.h"
#include "driver/Common/mlme/mlme_radio.h"
#include "driver/Common/nic_capability.h"
#include "driver/Common/nic_uni_cmd_bss.h"
#include "driver/Common/nic_uni_cmd_builder.h"
#include "driver/Common/recv_stats.h"
#include "driver/Common/nic_uni_event_handler.h"
#include "driver/hal/common/hal_factcal.h"
#include "driver/hal/common/hal_hwctrl.h"
#include "driver/Common/recv.h"
#include "driver/Common/recv_wow.h"
#include "driver/Common/recv_ba.h"
#include "driver/Common/recv_link.h"
#include "driver/Common/nic_uni_cmd_scan.h"
#include "driver/Common/recv_scan.h"
#include "driver/Common/recv_stats.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommonioctl.h"

namespace {

// Marks both the command entries and the temporary legacy event blocks that are allocated here.
constexpr uint32_t kUniEntryTag = os::PoolTag("54ZQ");
constexpr size_t kUniHdr = CMD_TX_DESCRIPTOR_LENGTH;
constexpr uint8_t kCmdPacketType = 0xA0;
constexpr uint8_t kUniOptionQuery = 0x02;
constexpr uint8_t kUniOptionSet = 0x06;
constexpr uint8_t kUniOptionSetAck = 0x07;
constexpr uint32_t kDw0Unified = 0x41000000;
constexpr uint32_t kDw1Unified = 0x00004000;
constexpr size_t kTlvAt = 4;  // first element behind the 4-byte fixed part
// Counted from the start of the framed command, not of the payload. The tag stands 8 bytes into
// the payload here, whereas the builders below place their first element at byte 4.
constexpr size_t kStaRecFirstTagAt = CMD_UNIFIED_HEADER_LENGTH + 8;

// Packs an element head into one word, tag in the low half and length in the high half, matching
// the field order of UniTlv in little-endian memory. Tag 1 with length 16 gives 0x00100001. The
// length counts the 4-byte head itself but not the fixed part in front of the element.
uint32_t TlvWord(uint16_t tag, uint16_t length) { return (uint32_t{length} << 16) | tag; }

// The legacy commands of the newer generation and their unified forms.
constexpr UniCmdMapRow UniCmdMap[] = {
    {0x03, 0, 0, "nicUniCmdScanReqV2", nicUniCmdScanReqV2},
    {0x1B, 0, 0, "nicUniCmdScanCancel", nicUniCmdScanCancel},
    {0x61, 0, 0, "nicUniCmdSchedScanEnable", nicUniCmdSchedScanEnable},
    {0x62, 0, 0, "nicUniCmdSchedScanReq", nicUniCmdSchedScanReq},
    {0x11, 0, 0, "nicUniCmdBssActivateCtrl", nicUniCmdBssActivateCtrl},
    {0x70, 0, 0, "nicUniCmdCustomerCfg", nicUniCmdCustomerCfg},
    {0xCA, 0, 0, "nicUniCmdChipCfg", nicUniCmdChipCfg},
    {0xC4, 0, 0, "nicUniCmdSwDbgCtrl", nicUniCmdSwDbgCtrl},
    {0x0A, 0, 0, "nicUniCmdSetRxFilter", nicUniCmdSetRxFilter},
    {0x28, 0, 0, "nicUniCmdSetMbmc", nicUniCmdSetMbmc},
    {0x04, 0, 0, "nicUniCmdPowerCtrl", nicUniCmdPowerCtrl},
    {0x0F, 0, 0, "nicUniCmdSetDomainV2", nicUniCmdSetDomainV2},
    {0x14, 0, 0, "nicUniCmdRemoveStaRec", nicUniCmdRemoveStaRec},
    {0x18, 0, 0, "nicUniCmdBcnContent", nicUniCmdBcnContent},
    {0x17, 0, 0, "nicUniCmdPmDisable", nicUniCmdPmDisable},
    {0x16, 0, 0, "nicUniCmdPmEnable", nicUniCmdPmEnable},
    {0x12, 0, 0, "nicUniCmdSetBssInfo", nicUniCmdSetBssInfo},
    {0x19, 0, 0, "nicUniCmdSetBssRlm", nicUniCmdSetBssRlm},
    {0x13, 0, 0, "nicUniCmdUpdateStaRec", nicUniCmdUpdateStaRec},
    {0x1C, 0, 0, "nicUniCmdChPrivilege", nicUniCmdChPrivilege},
    {0xC5, 0, 0, "nicUniCmdWsysFwLog2Host", nicUniCmdWsysFwLog2Host},
    {0xC1, 0, 0, "nicUniCmdSetMultiAddr", nicUniCmdSetMultiAddr},
    {0x8A, 0, 0, "nicUniCmdNicCapability", nicUniCmdNicCapability},
    {0x02, 0, 0, "nicUniCmdWsysFwBasicConfig", nicUniCmdWsysFwBasicConfig},
    {0x58, 0, 0, "nicUniCmdSetSuspendMode", nicUniCmdSetSuspendMode},
    {0x05, 0, 0, "nicUniCmdPowerSaveMode", nicUniCmdPowerSaveMode},
    {0x1E, 0, 0, "nicUniCmdSetWmmPsTestParams", nicUniCmdSetWmmPsTestParams},
    {0xED, 0, 0x94, "nicUniCmdTwtArgtUpdate", nicUniCmdTwtArgtUpdate},
    {0xED, 0, 0x1E, "nicUniCmdBFAction", nicUniCmdBFAction},
    {0xED, 0, 0x81, "nicUniCmdSerAction", nicUniCmdSerAction},
    {0xED, 0, 0x3C, "nicUniCmdGetTsf", nicUniCmdGetTsf},
    {0x1D, 0, 0, "nicUniCmdUpdateEdcaSet", nicUniCmdUpdateEdcaSet},
    {0xC0, 0, 0, "nicUniCmdAccessReg", nicUniCmdAccessReg},
    {0xB0, 0, 0, "nicUniCmdUpdateMuEdca", nicUniCmdUpdateMuEdca},
    {0xB1, 0, 0, "nicUniCmdUpdateSrParams", nicUniCmdUpdateSrParams},
    {0xFC, 0, 0, "nicUniCmdSetMonitor", nicUniCmdSetMonitor},
    {0x07, 0, 0, "nicUniCmdInstallKey", nicUniCmdInstallKey},
    {0x08, 0, 0, "nicUniCmdInstallDefaultKey", nicUniCmdInstallDefaultKey},
    {0xF6, 0, 0, "nicUniCmdHifCtrl", nicUniCmdHifCtrl},
    {0x85, 0, 0, "nicUniCmdGetStaStatistics", nicUniCmdGetStaStatistics},
    {0x81, 0, 0, "nicUniCmdGetLinkQuality", nicUniCmdGetLinkQuality},
    {0x5D, 0, 0, "nicUniCmdSetCountryPwrLimitPerRate", nicUniCmdSetCountryPwrLimitPerRate},
    {0x93, 0, 0, "nicUniCmdSetIcsSniffer", nicUniCmdSetIcsSniffer},
    {0x4C, 0, 0, "nicUniCmdSetCSI", nicUniCmdSetCSI},
    {0xED, 0, 0x21, "nicUniCmdEfuseBufferMode", nicUniCmdEfuseBufferMode},
    {0xED, 0, 0xA8, "nicUniCmdSR", nicUniCmdSR},
    {0xED, 0, 0xBF, "nicUniCmdBtCtrl", nicUniCmdBtCtrl},
    {0xED, 0, 0x01, "nicUniCmdEfuseAccess", nicUniCmdEfuseAccess},
    // The free-block count of the private e-fuse request.
    {0xED, 0, 0x4F, "nicUniCmdEfuseFreeBlock", nicUniCmdEfuseFreeBlock},
    {0xED, 0, 190, "nicUniCmdFactCal", nicUniCmdFactCal},
    // The legacy wake-on-WLAN records: the newer generation takes its own
    // unified suspend records instead.
    {0xED, 0, 0x18, "nicUniCmdNotSupport", nicUniCmdNotSupport},
    {0x4A, 0, 0, "nicUniCmdNotSupport", nicUniCmdNotSupport},
};

// Unified events and their handlers. The ids of answers are fixed by the
// expected-event table; 0x04 is the firmware log, 0x7C calibration data.
constexpr UniEventMapRow UniEventMap[] = {
    {0x01, "nicUniCmdEventResultToHif", nicUniCmdEventResultToHif},
    {0x04, "nicUniEventFwLog2Host", nicUniEventFwLog2Host},
    {0x06, "nicUniCmdEventQueryMcrRead", nicUniCmdEventQueryMcrRead},
    {0x07, "nicUniCmdEventQueryChipCfg", nicUniCmdEventQueryChipCfg},
    {0x08, "nicUniEventSleepNotify", nicUniEventSleepNotify},
    {0x09, "nicUniEventBeaconTimeout", nicUniEventBeaconTimeout},
    {0x0A, "nicUniEventBssIsAbsence", nicUniEventBssIsAbsence},
    {0x0C, "nicUniEventBaOffload", nicUniEventBaOffload},
    {0x0D, "nicUniEventStatusToHost", nicUniEventStatusToHost},
    {0x0E, "nicUniEventScanDone", nicUniEventScanDone},
    {0x11, "nicUniEventWow", nicUniEventWow},
    {0x12, "nicUniEventAddKeyDone", nicUniEventAddKeyDone},
    {0x13, "nicUniEventSap", nicUniEventSap},
    {0x16, "nicUniEventCsiData", nicUniEventCsiData},
    {0x1B, "nicUniEventCountdown", nicUniEventCountdown},
    {0x20, "nicUniEventStaRec", nicUniEventStaRec},
    {0x21, "nicUniEventBssER", nicUniEventBssER},
    {0x23, "nicUniCmdEventStatistics", nicUniCmdEventStatistics},
    {0x25, "nicUniCmdEventQuerySRInfo", nicUniCmdEventQuerySRInfo},
    {0x27, "nicUniCmdEventChMngrHandleChEvent", nicUniCmdEventChMngrHandleChEvent},
    {0x2A, "nicUniEventHifCtrl", nicUniEventHifCtrl},
    {0x2C, "nicUniEventCoreDump", nicUniEventCoreDump},
    {0x33, "nicUniCmdEventBF", nicUniCmdEventBF},
    {0x43, "nicUniCmdEventQueryNicCapabilityV2", nicUniCmdEventQueryNicCapabilityV2},
    {0x48, "nicUniEventEfuseCtrl", nicUniEventEfuseCtrl},
    {0x4A, "nicUniEventPhyIcsRawData", nicUniEventPhyIcsRawData},
    {0x5A, "nicUniEventRadioStatus", nicUniEventRadioStatus},
    {0x7B, "nicUniEventBtCtrl", nicUniEventBtCtrl},
    {0x7C, "nicUniEventFactCal", nullptr},
};

// Legacy handlers that unified events are re-issued to.
constexpr FwEventRow LegacyEventTable[] = {
    {0xED, "ProcessLayer0ExtMagicEvent", ProcessLayer0ExtMagicEvent},
    {0x10, "ProcessChPrivilegeEvent", ProcessChPrivilegeEvent},
    {0x07, "ProcessSleepyInfoEvent", ProcessSleepyInfoEvent},
    {0x11, "ProcessBssAbsencePresenceEvent", ProcessBssAbsencePresenceEvent},
    {0x0F, "ProcessTxDoneEvent", ProcessTxDoneEvent},
    {0x05, "ProcessAccessReg", ProcessAccessReg},
    {0x2E, "ProcessTxAddBA", ProcessTxAddBA},
    {0x0A, "ProcessRxAddBA", ProcessRxAddBA},
    {0x0B, "ProcessRxDelBA", ProcessRxDelBA},
    {0x13, "ProcessBssBeaconTimeout", ProcessBssBeaconTimeout},
    {0x19, "ProcessAPClientAgeout", ProcessAPClientAgeout},
    {0x24, "ProcessAddKeyDone", ProcessAddKeyDone},
    {0x02, "ProcessLinkQualityEvent", ProcessLinkQualityEvent},
    {0x21, "ProcessStaStatisticsEvent", ProcessStaStatisticsEvent},
    {0x44, "ProcessGetChipReq", ProcessGetChipReq},
    {0x3C, "ProcessCSIDataEvent", ProcessCSIDataEvent},
    {0x61, "ProcessCsaDoneEvent", ProcessCsaDoneEvent},
    {0xF6, "ProcessHifControlEvent", ProcessHifControlEvent},
    {0x5B, "ProcessWoWWakeReasonEvent", ProcessWoWWakeReasonEvent},
    // The firmware log, so that the unified log reaches the same output.
    {0x27, "ProcessFwLogEvent", ProcessFwLogEvent},
};

// Releases what a builder appended, whether or not it was sent, and leaves the request empty so
// that a second call finds nothing to free.
void FreeEntries(UniCmdRequest* request) {
    UniCmdEntry* entry = request->Head;
    while (entry != nullptr) {
        // The link lives inside the block, so it has to be read before the block goes.
        UniCmdEntry* next = entry->Next;
        // The size is recomputed from PayloadLength and must equal the size allocated.
        // PayloadLength therefore has to stay as nicUniCmdAllocEntry set it, even if a builder
        // fills less.
        FreeMemoryWithMetaData(entry, sizeof(UniCmdEntry) + entry->PayloadLength);
        entry = next;
    }
    request->Head = request->Tail = nullptr;
    request->EntryCount = 0;
}

}  // namespace

std::span<const UniCmdMapRow> nicUniCmdMap() { return UniCmdMap; }
std::span<const UniEventMapRow> nicUniEventMap() { return UniEventMap; }

// ---------------------------------------------------------------- commands

int nicUniCmdLookupMap(uint8_t commandId, uint8_t extendedId) {
    return nicUniCmdLookupRows(UniCmdMap, commandId, extendedId);
}

// Returns the index of the first matching row, or -1, so among rows with equal keys the earlier
// one wins. Taking the rows as a parameter lets the same search run over a table other than
// UniCmdMap.
int nicUniCmdLookupRows(std::span<const UniCmdMapRow> rows, uint8_t commandId,
                        uint8_t extendedId) {
    for (size_t i = 0; i < rows.size(); ++i) {
        const UniCmdMapRow& row = rows[i];
        // Tested before the ids, so a disabled row cannot hide a later row with the same key.
        if (row.Marker == UNI_CMD_MAP_ROW_DISABLED) continue;
        // Exactly one key is compared. Command 0xED with a nonzero extended id is matched by that
        // extended id alone: 0xED/0x21 passes the 0x94 and 0x1E rows and stops at
        // nicUniCmdEfuseBufferMode. For other commands the extended id is ignored. A row with a
        // nonzero extended id must therefore belong to 0xED, as the row's own legacy id is not
        // looked at in that case.
        const bool match = (commandId == 0xED && extendedId != 0)
                               ? row.LegacyExtendedId == extendedId
                               : row.LegacyId == commandId;
        if (match) return static_cast<int>(i);
    }
    return -1;
}

// Allocates head and payload as one block and returns null on a missing port, a missing adapter or
// lack of memory. The caller owns the entry until it is appended to a request; from then on
// FreeEntries releases it.
UniCmdEntry* nicUniCmdAllocEntry(PortContext* port, uint8_t commandId, uint32_t payloadLength) {
    AdapterContext* adapter = port != nullptr ? port->Adapter : nullptr;
    void* block = nullptr;
    if (adapter == nullptr ||
        ALLOC_MEM(adapter, &block, sizeof(UniCmdEntry) + payloadLength, kUniEntryTag) !=
            STATUS_SUCCESS) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "unified command 0x%02x: no entry", commandId);
        return nullptr;
    }
    // Builders write just the fields they translate and count on the remaining payload bytes,
    // padding and reserved ones included, being zero.
    std::memset(block, 0, sizeof(UniCmdEntry) + payloadLength);
    auto* entry = static_cast<UniCmdEntry*>(block);
    entry->CommandId = commandId;
    entry->PayloadLength = payloadLength;
    // Points into the same block right behind the head, so the payload is never freed on its own
    // and dies with the entry.
    entry->Payload = static_cast<uint8_t*>(block) + sizeof(UniCmdEntry);
    // By default no answer event is expected for the commands whose answer depends on the tag. A
    // builder that wants one has to set its own tag.
    entry->QueryTag = UNI_QUERY_TAG_NONE;
    return entry;
}

// Adds at the tail, so entries are sent in the order in which they were appended. The request
// takes over the entry, which must not sit in another list, because its link is overwritten.
void nicUniCmdAppendEntry(UniCmdRequest* request, UniCmdEntry* entry) {
    entry->Next = nullptr;
    if (request->Tail == nullptr) {
        request->Head = entry;
    } else {
        request->Tail->Next = entry;
    }
    request->Tail = entry;
    request->EntryCount++;
}

// Sends one legacy command in unified form. The builder only fills the request; sending starts
// after it has succeeded, so a failed translation puts nothing on the queue. With several entries,
// every one gets the same callbacks and context, and the status returned is that of the last. The
// command class serves the trace alone.
NTSTATUS ZqCmdSendSetQueryCmdHelper(PortContext* port, uint8_t commandId, uint8_t commandClass,
                                    uint8_t extendedId, uint8_t setQuery, uint8_t option,
                                    std::span<const uint8_t> payload, FwCmdCallbacks callbacks,
                                    void* callbackContext, uint32_t callbackArgument) {
    if (port == nullptr || port->Adapter == nullptr) return STATUS_UNSUCCESSFUL;
    AdapterContext* adapter = port->Adapter;
    // Checked before the builder runs, so a halted adapter or one with a timed-out command costs
    // no allocation. ZqCmdSendSetQueryUniCmdAdv checks again for each entry, since the state can
    // change in between.
    if (adapter->HaltByte.load() != 0 || adapter->CmdTimedOut.load() != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    const int index = nicUniCmdLookupMap(commandId, extendedId);
    if (index < 0) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "command 0x%02x/0x%02x has no unified form", commandId,
                 extendedId);
        return STATUS_NOT_SUPPORTED;
    }
    const UniCmdMapRow& row = UniCmdMap[index];
    UniCmdRequest request;
    request.LegacyId = commandId;
    request.LegacyExtendedId = extendedId;
    request.Set = setQuery;
    // Legacy options 5 and 13 ask for an acknowledgement, others do not. This is a starting value
    // that the builder may override.
    request.NeedAck = (option == 5 || option == 13) ? 1 : 0;
    request.LegacyOption = option;
    request.Callbacks = callbacks;
    // A view of the caller's bytes, not a copy; builders must take what they need before they
    // return.
    request.LegacyPayload = payload;
    request.CallbackContext = callbackContext;
    request.CallbackArgument = callbackArgument;
    // Stays in force for a row without a builder, which is then refused like a failed translation.
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    if (row.Builder != nullptr) status = row.Builder(port, &request);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "%s: command 0x%02x ext 0x%02x class 0x%02x: 0x%08x",
                 row.Name, commandId, extendedId, commandClass, static_cast<uint32_t>(status));
        // A builder may have appended entries before it failed, so the list is released on this
        // path too.
        FreeEntries(&request);
        return status;
    }
    NTSTATUS last = STATUS_SUCCESS;
    for (UniCmdEntry* entry = request.Head; entry != nullptr; entry = entry->Next) {
        // Set and NeedAck come from the request rather than from the parameters, because a builder
        // may have changed them, as nicUniCmdEfuseBufferMode does.
        last = ZqCmdSendSetQueryUniCmdAdv(port, entry->CommandId, request.Set, request.NeedAck,
                                          request.LegacyOption, callbacks,
                                          {entry->Payload, entry->PayloadLength}, callbackContext,
                                          callbackArgument, entry->QueryTag);
    }
    // The entries can go even though messages may still be queued: each payload was copied into
    // its message's own buffer during framing.
    FreeEntries(&request);
    return last;
}

// Frames one unified payload and queues it. STATUS_PENDING means the message was accepted; any
// other status means that nothing stays queued and the message, if there was one, has been freed.
NTSTATUS ZqCmdSendSetQueryUniCmdAdv(PortContext* port, uint8_t commandId, uint8_t set,
                                    uint8_t needAck, uint8_t option, FwCmdCallbacks callbacks,
                                    std::span<const uint8_t> payload, void* callbackContext,
                                    uint32_t callbackArgument, uint16_t queryTag) {
    if (port == nullptr || port->Adapter == nullptr) return STATUS_UNSUCCESSFUL;
    AdapterContext* adapter = port->Adapter;
    const uint32_t recovery = adapter->FwRecoveryState.load();
    // Refuses commands while the firmware is not running and recovery is in state 1 or 2. In other
    // recovery states, or with the running flag set, the command goes on to the checks below.
    if (adapter->FwRunningFlag.load() == 0 && (recovery == 1 || recovery == 2)) {
        // fetch_add yields the count before the addition, so one is added to trace the number of
        // this refusal.
        uint32_t refused = adapter->UniCmdRefusedInRecovery.fetch_add(1) + 1;
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "unified command 0x%02x refused in recovery (%u)",
                 commandId, refused);
        return STATUS_UNSUCCESSFUL;
    }
    if (adapter->HaltByte.load() != 0 || adapter->CmdTimedOut.load() != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    if (payload.empty()) return STATUS_INSUFFICIENT_RESOURCES;
    const uint32_t total = CMD_UNIFIED_HEADER_LENGTH + static_cast<uint32_t>(payload.size());
    // The total is merged by OR into the first descriptor word below, whose upper bits hold fixed
    // flags. A value above 16 bits would spill into them, and the 16-bit length in the unified
    // header needs the bound as well.
    if (total > 0xFFFF) return STATUS_INVALID_PARAMETER;
    CmdMsg* message = ZqCmdAllocCmdMsg(adapter, total);
    if (message == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    message->Class = FW_CMD_CLASS_NORMAL;
    // The unified id travels in the extended id field of the message, while the class is the
    // normal one for every unified command.
    message->ExtendedId = commandId;
    // Keeps the legacy option for the driver's own bookkeeping. The option byte the firmware sees
    // is computed separately below.
    message->Option = option;
    message->QueueId = ZqCmdGetQueueId(FW_CMD_CLASS_NORMAL);
    message->Callback = callbacks.Completion;
    message->EventCallback = callbacks.OnEvent;
    message->CallbackContext = callbackContext;
    message->CallbackArgument = callbackArgument;
    // Kept with the message because the id alone does not tell which event answers: command 0x0E
    // is answered by 0x43 for tag 3 but by 0x07 for tag 2.
    message->QueryTag = queryTag;
    message->Port = port;
    message->CommandRing = 1;

    // A query goes out as 0x02 whatever its caller's option; a set carries
    // the acknowledgement request.
    const uint8_t uniOption = set == 0 ? kUniOptionQuery : needAck ? kUniOptionSetAck : kUniOptionSet;
    ByteWriter writer({message->Buffer, message->BufferLength});
    // Two descriptor words come first, then the unified header at kUniHdr, then the payload. The
    // total in the first word covers all three.
    writer.U32(0, total | kDw0Unified);
    writer.U32(4, kDw1Unified);
    // Counts the unified header and the payload but not the descriptor in front: a 20-byte payload
    // gives 36.
    writer.U16(kUniHdr + offsetof(UniCmdHeader, Length),
               static_cast<uint16_t>(sizeof(UniCmdHeader) + payload.size()));
    writer.U16(kUniHdr + offsetof(UniCmdHeader, CommandId), commandId);
    writer.U8(kUniHdr + offsetof(UniCmdHeader, PacketType), kCmdPacketType);
    // The firmware's answer carries the sequence of its command, so each framed message draws a
    // token of its own, also when one legacy command became several entries.
    writer.U8(kUniHdr + offsetof(UniCmdHeader, Sequence),
              NextSeqToken(adapter, SEQ_TOKEN_FW_CMD, true));
    writer.U8(kUniHdr + offsetof(UniCmdHeader, Option), uniOption);
    writer.Bytes(CMD_UNIFIED_HEADER_LENGTH, payload);

    NTSTATUS status = ZqCmdEnqueueFWCmd(adapter, port, message, callbacks);
    // On STATUS_PENDING the message belongs to the queue and must not be touched here any more.
    // With any other status it is still owned by this function and would leak without the free.
    if (status != STATUS_PENDING) ZqCmdFreeCmdMsg(adapter, message);
    return status;
}

// Derives the expected answer from the command id, the query tag and, for one command, the framed
// bytes. A register set keeps the tag 0xFF, which fails the test for 0x0D and yields no event,
// while a register query with tag 0 or 1 waits for 0x06.
uint16_t ZqCmdGetRspEventIDForUniCmdID(AdapterContext* adapter, uint16_t commandId,
                                       std::span<const uint8_t> commandBuffer, uint16_t queryTag) {
    if (commandBuffer.empty()) return FW_EVENT_NONE_UNIFIED;
    // These two answers are expected only while the firmware runs; otherwise the ids fall through
    // to the switch, which has no case for them and reports no answer.
    if (adapter != nullptr && adapter->FwRunningFlag.load() == 1) {
        ByteReader reader(commandBuffer);
        // The read comes before Ok() on purpose: a command too short to hold the tag clears Ok(),
        // and a value from a failed read is then not trusted. Event 0x12 is the one mapped to
        // nicUniEventAddKeyDone.
        if (commandId == 0x03 && reader.U16(kStaRecFirstTagAt) == 0x27 && reader.Ok()) return 0x12;
        if (commandId == 0x2D) return 0x48;
    }
    switch (commandId) {
        case 0x0D:
            return queryTag <= 1 ? 0x06 : FW_EVENT_NONE_UNIFIED;
        case 0x0E:
            // Tag 3 is what nicUniCmdNicCapability sets, and tag 2 is what nicUniCmdChipCfg sets
            // for a query.
            if (queryTag == 3) return 0x43;
            return (queryTag == 0 || queryTag == 2) ? 0x07 : FW_EVENT_NONE_UNIFIED;
        case 0x23:
            return (queryTag == 1 || queryTag == 2 || queryTag == 6) ? 0x23
                                                                      : FW_EVENT_NONE_UNIFIED;
        case 0x25:
            return (queryTag == 0xC0 || queryTag == 0xCB) ? 0x25 : FW_EVENT_NONE_UNIFIED;
        case 0x27:
            return (queryTag == 0 || queryTag == 2 || queryTag == 3) ? 0x27
                                                                      : FW_EVENT_NONE_UNIFIED;
        // These commands are answered by the event of the same number, whatever the tag.
        case 0x1A:
        case 0x28:
        case 0x33:
        case 0x7C:
        case 0x80:
            return commandId;
        default:
            return FW_EVENT_NONE_UNIFIED;
    }
}

// Translates an 8-byte record of address and value into command 0x0D. Addresses with top byte 0x99
// take a longer element under tag 1, the rest a plain one under tag 0. The value is written for a
// query as well, so the layout does not depend on the direction.
NTSTATUS nicUniCmdAccessReg(PortContext* port, UniCmdRequest* request) {
    ByteReader legacy(request->LegacyPayload);
    if (request->LegacyId != 0xC0 || legacy.Size() != 8) return UNI_CMD_BUILDER_MISMATCH;
    const uint32_t address = legacy.U32(0);
    const uint32_t value = legacy.U32(4);
    const bool rf = (address >> 24) == 0x99;
    // The 4-byte fixed part is included here but not in the element length: 20 goes with an
    // element of 16, and 16 with an element of 12.
    UniCmdEntry* entry = nicUniCmdAllocEntry(port, 0x0D, rf ? 20 : 16);
    if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    ByteWriter writer({entry->Payload, entry->PayloadLength});
    const uint16_t tag = rf ? 1 : 0;
    if (rf) {
        writer.U32(kTlvAt, TlvWord(tag, 16));
        // Bits 16 to 23 of the address are repeated in a field of their own, and the full address
        // still follows. For 0x99020010 the field holds 0x02.
        writer.U16(8, static_cast<uint16_t>((address >> 16) & 0xFF));
        writer.U32(12, address);
        writer.U32(16, value);
    } else {
        writer.U32(kTlvAt, TlvWord(tag, 12));
        writer.U32(8, address);
        writer.U32(12, value);
    }
    // Only a query sets the tag and so expects event 0x06. A set keeps the default tag and waits
    // for no answer event.
    if (request->Set == 0) entry->QueryTag = tag;
    nicUniCmdAppendEntry(request, entry);
    return STATUS_SUCCESS;
}

// Carries a text line into command 0x0E. The legacy record must have exactly the size of
// ChipConfigRecord, and the unified payload has a fixed size however short the line is.
NTSTATUS nicUniCmdChipCfg(PortContext* port, UniCmdRequest* request) {
    ByteReader legacy(request->LegacyPayload);
    if (request->LegacyId != 0xCA || legacy.Size() != sizeof(ChipConfigRecord)) {
        return UNI_CMD_BUILDER_MISMATCH;
    }
    // 4 bytes of fixed part, 4 of element head, 8 of fields and padding, and 320 of text, which
    // therefore starts at byte 16.
    constexpr uint32_t kLength = 336;
    constexpr size_t kTextMax = 320;
    UniCmdEntry* entry = nicUniCmdAllocEntry(port, 0x0E, kLength);
    if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    const uint16_t textLength = legacy.U16(offsetof(ChipConfigRecord, TextLength));
    // The length field of some lines stops short of their value (the
    // multi-channel lines count five characters after the name, one less
    // than a five-digit quota with its blank needs): the line goes whole, up
    // to its NUL, and the field is passed on as it is.
    const std::span<const uint8_t> text = legacy.Bytes(offsetof(ChipConfigRecord, Text), kTextMax);
    // Without a NUL in the text, find stops at the end and the line counts as the full 320
    // characters.
    const size_t line = static_cast<size_t>(std::find(text.begin(), text.end(), 0) - text.begin());
    // Takes the longer of field and line, capped to the text area: a field of 20 with a
    // 21-character line copies 21, and a field of 400 copies 320.
    const size_t copy = std::min<size_t>(std::max<size_t>(textLength, line), kTextMax);
    ByteWriter writer({entry->Payload, entry->PayloadLength});
    writer.U32(kTlvAt, TlvWord(2, kLength - kTlvAt));
    writer.U16(8, legacy.U16(0));
    writer.U8(10, legacy.U8(2));
    writer.U8(11, legacy.U8(3));
    // May be smaller than the number of characters copied below. It repeats the legacy field and
    // is not recomputed from the line.
    writer.U16(12, textLength);
    writer.Bytes(16, legacy.Bytes(offsetof(ChipConfigRecord, Text), copy));
    if (request->Set == 0) entry->QueryTag = 2;
    nicUniCmdAppendEntry(request, entry);
    return STATUS_SUCCESS;
}

// Builds command 0x2D with element tag 2. BinMode decides whether the image bytes travel along:
// the payload has 1036 bytes with them and 12 without. The adapter is read before anything is
// allocated, so the port must already have been checked, as ZqCmdSendSetQueryCmdHelper does.
NTSTATUS nicUniCmdEfuseBufferMode(PortContext* port, UniCmdRequest* request) {
    ByteReader legacy(request->LegacyPayload);
    if (request->LegacyId != 0xED || request->LegacyExtendedId != 0x21 || legacy.Size() < 4) {
        return UNI_CMD_BUILDER_MISMATCH;
    }
    constexpr uint32_t kPieceData = 1024;
    const bool bufferMode = port->Adapter->Registry.BinMode != 0;
    const uint32_t length = bufferMode ? 12 + kPieceData : 12;
    // An EEPROM piece is always a set the firmware acknowledges.
    request->Set = 1;
    // Takes effect because the sender reads both flags from the request after the builder returns;
    // together they make the option byte 0x07.
    request->NeedAck = 1;
    UniCmdEntry* entry = nicUniCmdAllocEntry(port, 0x2D, length);
    if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    ByteWriter writer({entry->Payload, entry->PayloadLength});
    writer.U32(kTlvAt, TlvWord(2, static_cast<uint16_t>(length - kTlvAt)));
    writer.U8(8, legacy.U8(0));
    writer.U8(9, legacy.U8(1));
    const uint16_t count = legacy.U16(2);
    writer.U16(10, count);
    // The data area has a fixed size, so 1024 bytes are taken whatever the count says. With a
    // count of zero the area stays zeroed but is still sent.
    if (count != 0 && bufferMode) writer.Bytes(12, legacy.Bytes(4, kPieceData));
    nicUniCmdAppendEntry(request, entry);
    return STATUS_SUCCESS;
}

// Uses the same command 0x2D as the image piece but element tag 1. The 24 legacy bytes, two words
// and a 16-byte block, keep their order and move to byte 8, which gives 32 bytes with the fixed
// part and the head.
NTSTATUS nicUniCmdEfuseAccess(PortContext* port, UniCmdRequest* request) {
    ByteReader legacy(request->LegacyPayload);
    if (request->LegacyId != 0xED || request->LegacyExtendedId != 0x01 || legacy.Size() != 24) {
        return UNI_CMD_BUILDER_MISMATCH;
    }
    constexpr uint32_t kLength = 32;
    UniCmdEntry* entry = nicUniCmdAllocEntry(port, 0x2D, kLength);
    if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    ByteWriter writer({entry->Payload, entry->PayloadLength});
    writer.U32(kTlvAt, TlvWord(1, kLength - kTlvAt));
    writer.U32(8, legacy.U32(0));
    writer.U32(12, legacy.U32(4));
    writer.Bytes(16, legacy.Bytes(8, 16));
    // Set for reads and writes alike. With running firmware, command 0x2D expects event 0x48
    // regardless of the tag, and nicUniEventEfuseCtrl takes that event.
    entry->QueryTag = 1;
    nicUniCmdAppendEntry(request, entry);
    return STATUS_SUCCESS;
}

// The request is a bare element head of length 4 without a body, and the legacy payload is
// ignored. Tag 3 makes event 0x43 the expected answer.
NTSTATUS nicUniCmdNicCapability(PortContext* port, UniCmdRequest* request) {
    if (request->LegacyId != 0x8A) return UNI_CMD_BUILDER_MISMATCH;
    UniCmdEntry* entry = nicUniCmdAllocEntry(port, 0x0E, 8);
    if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    ByteWriter writer({entry->Payload, entry->PayloadLength});
    writer.U32(kTlvAt, TlvWord(3, 4));
    entry->QueryTag = 3;
    nicUniCmdAppendEntry(request, entry);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- events

uint8_t RamModeUniEventHandler(AdapterContext* adapter, std::span<const uint8_t> event) {
    // Returns 1 when the event was handled and a waiting command was completed with it, and 0 when
    // it was dropped or its query has to go on waiting.
    ByteReader header(event);
    const uint16_t length = header.U16(offsetof(UniEventHeader, Length));
    const uint8_t id = header.U8(offsetof(UniEventHeader, EventId));
    // The length field must equal the received size exactly, neither shorter nor longer. The
    // fields read above are not used before this check has passed.
    if (!header.Has(0, sizeof(UniEventHeader)) || length != event.size()) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "unified event dropped: %zu bytes", event.size());
        return 0;
    }
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "unified event 0x%02x seq %u length %u option 0x%02x", id,
             header.U8(offsetof(UniEventHeader, Sequence)), length,
             header.U8(offsetof(UniEventHeader, Option)));
    const UniEventMapRow* match = nullptr;
    for (const UniEventMapRow& row : UniEventMap) {
        if (row.EventId == id) {
            match = &row;
            break;
        }
    }
    bool handled;
    if (match != nullptr) {
        // Calibration data arrives in pieces, so its handler has to say whether the query is
        // finished. The handler type of the table returns nothing, which is why this row holds a
        // null handler and is called directly.
        if (id == 0x7C) {
            handled = nicUniEventFactCal(adapter, event);
        } else {
            if (match->Handler != nullptr) {
                DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "%s: unified event 0x%02x", match->Name, id);
                match->Handler(adapter, event);
            } else {
                DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "%s: unified event 0x%02x dropped", match->Name,
                         id);
            }
            // An event with a row counts as handled even if its handler is null or found the
            // content too short. The waiting command is then completed rather than left to time
            // out.
            handled = true;
        }
    } else {
        // The time-stamp answer has no handler; under the test setting it
        // still completes its query.
        handled = id == 0x1A && (adapter->Registry.SigmaEn & 1) != 0;
        if (!handled) DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "unified event 0x%02x has no handler", id);
    }
    // Also the way out for a calibration piece that is not the last: its data is kept, but the
    // query stays open.
    if (!handled) return 0;
    // Must follow the handler. The waiting command resumes on this call and may read at once what
    // the handler stored, such as the efuse block in the adapter.
    ZqCmdEventCompleteWaitingFwCmd(adapter, id, event, FW_CMD_NO_SLOT, STATUS_SUCCESS, true);
    return 1;
}

// Copies packet type, sequence, option and S2D index from the unified header into a legacy header,
// appends the payload and looks the legacy id up in LegacyEventTable. The legacy handler thus sees
// the sequence of the original command. A truncated unified header, an oversized result or lack of
// memory drops the event.
void nicUniEventHelper(AdapterContext* adapter, std::span<const uint8_t> uniEvent,
                       uint8_t legacyId, uint8_t legacyExtId, std::span<const uint8_t> payload) {
    ByteReader uni(uniEvent);
    const uint16_t packetType = uni.U16(offsetof(UniEventHeader, PacketType));
    const uint8_t sequence = uni.U8(offsetof(UniEventHeader, Sequence));
    const uint8_t option = uni.U8(offsetof(UniEventHeader, Option));
    const uint8_t s2d = uni.U8(offsetof(UniEventHeader, S2dIndex));
    const uint32_t size = static_cast<uint32_t>(sizeof(LegacyEventHeader) + payload.size());
    // The legacy length field has 16 bits, so a larger event could not state its own size.
    if (!uni.Ok() || size > 0xFFFF) return;
    uint8_t* block = nullptr;
    if (ALLOC_MEM(adapter, &block, size, kUniEntryTag) != STATUS_SUCCESS) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "legacy event 0x%02x dropped: no memory", legacyId);
        return;
    }
    // Header bytes that are not written below reach the handler as zero.
    std::memset(block, 0, size);
    ByteWriter writer({block, size});
    writer.U16(offsetof(LegacyEventHeader, Length), static_cast<uint16_t>(size));
    writer.U16(offsetof(LegacyEventHeader, PacketType), packetType);
    writer.U8(offsetof(LegacyEventHeader, EventId), legacyId);
    writer.U8(offsetof(LegacyEventHeader, Sequence), sequence);
    writer.U8(offsetof(LegacyEventHeader, Option), option);
    writer.U8(offsetof(LegacyEventHeader, ExtEventId), legacyExtId);
    writer.U8(offsetof(LegacyEventHeader, S2dIndex), s2d);
    writer.Bytes(sizeof(LegacyEventHeader), payload);
    if (!RecvRunEventRow(adapter, LegacyEventTable, legacyId, {block, size})) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "legacy event 0x%02x has no handler", legacyId);
    }
    // The block lives only for the duration of the call, so a legacy handler must copy whatever it
    // wants to keep.
    FreeMemoryWithMetaData(block, size);
}

// The result tells the dispatcher whether the waiting query may end. It is false for an event too
// short to read and for each piece before the last.
bool nicUniEventFactCal(AdapterContext* adapter, std::span<const uint8_t> event) {
    ByteReader reader(event);
    const uint16_t tag = reader.U16(16);
    if (!reader.Ok()) return false;
    // An element with another tag stores nothing but is reported as handled, which completes the
    // waiting query.
    if (tag != 0) return true;
    const uint32_t id = reader.U32(20);
    const uint32_t kind = reader.U32(24);
    const uint32_t dataLength = reader.U32(28);
    const uint8_t type = reader.U8(32);
    const uint8_t last = reader.U8(33);
    if (!reader.Ok()) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "calibration piece of %zu bytes dropped", event.size());
        return false;
    }
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "calibration %u type %u piece kind %u, %u bytes, last %u",
             id, type, kind, dataLength, last);
    // The cache refuses a piece that claims more than the event carries and
    // spoils its record, as with the legacy event; the last piece still ends
    // the query that waits for it.
    factCalAddData(adapter, kind != 0 ? 1 : 0, type, id, reader.Tail(36), dataLength, last);
    // Only the value 1 ends the query. For three pieces marked 0, 0 and 1, the first two are
    // stored while the query waits, and the third completes it.
    return last == 1;
}

// Turns a register answer into the 8-byte form of the legacy record, address then value. It first
// updates the buffer of the waiting command and then re-issues the answer as legacy event 0x05 for
// ProcessAccessReg.
void nicUniCmdEventQueryMcrRead(AdapterContext* adapter, std::span<const uint8_t> event) {
    ByteReader reader(event);
    const bool rf = reader.U16(16) != 0;
    // A nonzero tag at byte 16 means the longer element, where one more word stands before the
    // address. Address and value then move from bytes 20 and 24 to 24 and 28, mirroring the two
    // layouts of nicUniCmdAccessReg.
    const uint32_t address = reader.U32(rf ? 24 : 20);
    const uint32_t value = reader.U32(rf ? 28 : 24);
    if (!reader.Ok()) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "register answer too short: %zu bytes", event.size());
        return;
    }
    uint8_t answer[8];
    ByteWriter writer(answer);
    writer.U32(0, address);
    writer.U32(4, value);
    // The first 16 bytes of the event are passed along as its header, next to the rebuilt answer.
    ZqCmdUpdateCmdMsgBufferFromEvent(adapter, reader.Bytes(0, sizeof(UniEventHeader)), true,
                                     answer);
    nicUniEventHelper(adapter, event, 0x05, 0, answer);
}

void nicUniEventEfuseCtrl(AdapterContext* adapter, std::span<const uint8_t> event) {
    constexpr size_t kSelectAt = 16;
    constexpr size_t kBlockAt = 60;
    ByteReader reader(event);
    const uint16_t select = reader.U16(kSelectAt);
    if (!reader.Ok()) return;
    if (select == 1) {
        const uint8_t first = reader.U8(20);
        const uint8_t second = reader.U8(22);
        // Both counts are read before either is stored, so a truncated answer leaves the previous
        // pair intact.
        if (!reader.Ok()) {
            DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "efuse free-block answer of %zu bytes dropped",
                     event.size());
            return;
        }
        adapter->EfuseFreeBlock[0] = first;
        adapter->EfuseFreeBlock[1] = second;
        return;
    }
    // Other selections carry nothing that is kept; they are traced and still complete the waiting
    // command.
    if (select != 2) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "efuse control answer %u", select);
        return;
    }
    // The length comes from the destination, so the copy below cannot overrun it. An event that
    // ends before the whole block gives an empty span and leaves the old block and address in
    // place.
    const std::span<const uint8_t> block = reader.Bytes(kBlockAt, sizeof(adapter->EfuseBlock));
    if (block.empty()) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "efuse block answer of %zu bytes dropped", event.size());
        return;
    }
    std::memcpy(adapter->EfuseBlock, block.data(), block.size());
    constexpr size_t kAddressAt = 20;
    // Stored after the copy, so the new address appears only once its bytes are in place. The read
    // cannot fail here, because a block at byte 60 was already found inside the event.
    adapter->EfuseBlockAddress.store(reader.U32(kAddressAt));
}

void nicUniEventRadioStatus(AdapterContext* adapter, std::span<const uint8_t> event) {
    constexpr size_t kTagAt = 16;
    constexpr size_t kStateAt = 20;
    ByteReader reader(event);
    const uint16_t tag = reader.U16(kTagAt);
    const uint8_t state = reader.U8(kStateAt);
    // One check covers both reads. Only the first element is looked at, so a state behind an
    // element with another tag is not found.
    if (!reader.Ok() || tag != 0) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "radio status of %zu bytes, tag %u: ignored",
                 event.size(), tag);
        return;
    }
    MlmeRadioSwitchReport(adapter, state);
}

// Each element with tag 0 becomes one legacy event 0x07, so an event with two such elements runs
// ProcessSleepyInfoEvent twice.
void nicUniEventSleepNotify(AdapterContext* adapter, std::span<const uint8_t> event) {
    nicUniEventForEachTlv(event, [&](uint16_t tag, std::span<const uint8_t> tlv) {
        ByteReader element(tlv);
        // The first byte behind the element head. An element that consists of the head alone fails
        // this read and is skipped, without ending the walk.
        const uint8_t notice = element.U8(sizeof(UniTlv));
        if (tag != 0 || !element.Ok()) return;
        uint8_t payload[4] = {notice, 0, 0, 0};
        nicUniEventHelper(adapter, event, 0x07, 0, payload);
    });
}

// Picks three fields from the legacy record and reorders them: the words at bytes 4 and 6 go
// first, the byte at 1 after them. The element of 12 bytes ends in three zero bytes. Legacy
// records longer than 8 bytes are accepted and the surplus is ignored.
NTSTATUS nicUniCmdWsysFwBasicConfig(PortContext* port, UniCmdRequest* request) {
    ByteReader legacy(request->LegacyPayload);
    if (request->LegacyId != 0x02 || legacy.Size() < 8) return UNI_CMD_BUILDER_MISMATCH;
    UniCmdEntry* entry = nicUniCmdAllocEntry(port, 0x0B, 16);
    if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    ByteWriter writer({entry->Payload, entry->PayloadLength});
    writer.U32(kTlvAt, TlvWord(3, 12));
    writer.U16(8, legacy.U16(4));
    writer.U16(10, legacy.U16(6));
    writer.U8(12, legacy.U8(1));
    // Command 0x0B has no entry in ZqCmdGetRspEventIDForUniCmdID, so no answer event is expected
    // in spite of this tag.
    entry->QueryTag = 3;
    nicUniCmdAppendEntry(request, entry);
    return STATUS_SUCCESS;
}

// Keeps two bytes of the 36-byte legacy record, those at 0 and 3. The rest of the record is not
// passed on.
NTSTATUS nicUniCmdHifCtrl(PortContext* port, UniCmdRequest* request) {
    ByteReader legacy(request->LegacyPayload);
    if (request->LegacyId != 0xF6 || legacy.Size() != 36) return UNI_CMD_BUILDER_MISMATCH;
    UniCmdEntry* entry = nicUniCmdAllocEntry(port, 0x07, 16);
    if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    ByteWriter writer({entry->Payload, entry->PayloadLength});
    // Goes into the fixed part in front of the element, which the other builders here leave at
    // zero.
    writer.U8(0, legacy.U8(0));
    writer.U32(kTlvAt, TlvWord(0, 12));
    writer.U8(8, legacy.U8(3));
    nicUniCmdAppendEntry(request, entry);
    return STATUS_SUCCESS;
}

// Re-issues each element with tag 0 as legacy event 0xF6 for ProcessHifControlEvent.
void nicUniEventHifCtrl(AdapterContext* adapter, std::span<const uint8_t> event) {
    nicUniEventForEachTlv(event, [&](uint16_t tag, std::span<const uint8_t> tlv) {
        ByteReader element(tlv);
        // Bytes 12 to 15 of the element, its head included, so an element needs at least 16 bytes.
        // In the first element they are bytes 28 to 31 of the event.
        const std::span<const uint8_t> state = element.Bytes(12, 4);
        if (tag != 0 || !element.Ok()) return;
        // The legacy payload has its full size, but only the first four bytes are filled from the
        // event; the others stay zero.
        uint8_t payload[HIF_CTRL_PAYLOAD] = {};
        std::memcpy(payload, state.data(), state.size());
        nicUniEventHelper(adapter, event, 0xF6, 0, payload);
    });
}
