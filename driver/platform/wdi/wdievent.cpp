/*
 * Builds status indications for the OS, fills property-query replies and writes records to the
 * system event log. Indications either go through WdiEventSendStatusIndicationEx or are handed to
 * generator functions as filled records or plain arguments. The sender first asks
 * WdiEventSanityCheck, then decides under TaskLock whether the indication ends the running task,
 * and only then calls NDIS. The task control block in the adapter is the shared state:
 * SendTaskIndication copies from it and the sender clears its Pending mark. Event log records take
 * a separate path, cut into chunks that WriteEntry turns into one log entry each.
 */
#include "driver/platform/wdi/wdievent.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>

#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/platform/ndis6/n6indicate_conn.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "driver/platform/wdi/wdimain.h"
#include "driver/platform/wdi/wditask.h"
#include "os/bytes.h"
#include "os/kernel/eventlog.h"

namespace {

struct SanityRow {
    NDIS_STATUS Code;
    uint32_t TaskOid;
    uint32_t Slot;
};

// Rows with the same code are alternatives, and a code without a row is not checked at all.
// ASSOCIATION_RESULT may belong to a connect or a roam; during a roam the first row fails on the
// task and the second decides. WdiEventSanityCheck sets no slot for it, so results pass until the
// completion itself has been sent.
constexpr SanityRow WdiEventSanityTable[] = {
    {NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE, OID_WDI_TASK_SCAN, WDI_COMPLETION_SLOT_SCAN},
    {NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE, OID_WDI_TASK_CONNECT,
     WDI_COMPLETION_SLOT_CONNECT},
    {NDIS_STATUS_WDI_INDICATION_ASSOCIATION_RESULT, OID_WDI_TASK_CONNECT,
     WDI_COMPLETION_SLOT_CONNECT},
    {NDIS_STATUS_WDI_INDICATION_ASSOCIATION_RESULT, OID_WDI_TASK_ROAM, WDI_COMPLETION_SLOT_ROAM},
    {NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE, OID_WDI_TASK_P2P_DISCOVER,
     WDI_COMPLETION_SLOT_P2P_DISCOVER},
};

// Sends an indication that belongs to the running task: its header copy with
// the given port id, its request id and TransactionId.
void SendTaskIndication(AdapterContext* adapter, uint16_t portId, NDIS_STATUS code,
                        NDIS_STATUS status) {
    // The three values are copied under one hold of the lock, so they belong to the same task. The
    // lock has to be released before the send, which takes it again in the sanity check and in the
    // completion test.
    NdisAcquireSpinLock(&adapter->TaskLock);
    WdiMessageHeader header = adapter->TaskCb.HeaderCopy;
    void* requestId = adapter->TaskCb.RequestId;
    const uint32_t transactionId = adapter->TaskCb.TransactionId;
    NdisReleaseSpinLock(&adapter->TaskLock);
    header.PortId = portId;
    // Passed as solicited (last argument 0), so it reaches the OS only when the code is the
    // completion code of the pending task.
    WdiEventSendStatusIndicationEx(adapter, &header, portId, requestId, code, transactionId,
                                   status, nullptr, 0, 0);
}

uint16_t PortIdOf(const PortContext* port) { return static_cast<uint16_t>(port->PortNumber); }

}  // namespace

// Returns true when the code may go out, and in the same step marks a completion as sent. With a
// scan task running, the first SCAN_COMPLETE finds its slot 0, sets it to 1 and passes; a second
// one finds 1 and is refused. The caller must not hold TaskLock.
bool WdiEventSanityCheck(AdapterContext* adapter, NDIS_STATUS code) {
    WdiTaskControlBlock& cb = adapter->TaskCb;
    // The test and the mark are one step under the task lock: two
    // completions of one task racing here must not both pass.
    NdisAcquireSpinLock(&adapter->TaskLock);
    const uint32_t current = cb.CurrentTaskOid;
    bool named = false;
    bool passed = false;
    for (const auto& row : WdiEventSanityTable) {
        if (row.Code != code) continue;
        named = true;
        if (current == row.TaskOid && cb.CompletionSent[row.Slot].load() == 0) {
            passed = true;
            break;
        }
    }
    // Refused only if the code has rows and none of them fits. ROAM_COMPLETE has no row, so it
    // passes whatever task runs, yet its slot is set below and stops later association results of
    // that roam.
    if (named && !passed) {
        NdisReleaseSpinLock(&adapter->TaskLock);
        return false;
    }
    if (code == NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE) {
        cb.CompletionSent[WDI_COMPLETION_SLOT_SCAN] = 1;
    } else if (code == NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE) {
        cb.CompletionSent[WDI_COMPLETION_SLOT_CONNECT] = 1;
    } else if (code == NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE) {
        cb.CompletionSent[WDI_COMPLETION_SLOT_ROAM] = 1;
    } else if (code == NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE) {
        cb.CompletionSent[WDI_COMPLETION_SLOT_P2P_DISCOVER] = 1;
    }
    NdisReleaseSpinLock(&adapter->TaskLock);
    return true;
}

void WdiEventSendStatusIndicationEx(AdapterContext* adapter, WdiMessageHeader* header,
                                    uint16_t portId, void* requestId, NDIS_STATUS code,
                                    uint32_t transactionId, NDIS_STATUS status,
                                    const void* payload, uint32_t payloadLength,
                                    uint8_t unsolicited) {
    if (adapter == nullptr) return;
    if (!WdiEventSanityCheck(adapter, code)) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "%s refused by the indication guard",
                 WdiCodeToString(code));
        return;
    }
    if (header != nullptr) header->Status = static_cast<uint32_t>(status);

    const uint32_t headerSize = os::wdi::kWdiMessageHeaderSize;
    if (payload == nullptr) payloadLength = 0;
    uint8_t* buffer = nullptr;
    uint8_t fallback[os::wdi::kWdiMessageHeaderSize] = {};
    NDIS_STATUS headerStatus = status;
    // The length test comes first so the sum of header and payload cannot wrap in the allocation.
    // If it fails, or no memory is left, the payload is dropped and a bare header with
    // STATUS_INSUFFICIENT_RESOURCES is built in the stack buffer, so a pending task can still be
    // completed.
    if (payloadLength > UINT32_MAX - headerSize ||
        ALLOC_MEM(adapter, &buffer, payloadLength + headerSize, WDI_INDICATION_POOL_TAG) !=
            STATUS_SUCCESS) {
        buffer = nullptr;
        payloadLength = 0;
        headerStatus = STATUS_INSUFFICIENT_RESOURCES;
    }
    std::span<uint8_t> out = buffer != nullptr
                                 ? std::span<uint8_t>(buffer, payloadLength + headerSize)
                                 : std::span<uint8_t>(fallback);

    WdiMessageHeader h{};
    if (header != nullptr) {
        h = *header;
    } else {
        h.PortId = portId;
    }
    h.Status = static_cast<uint32_t>(headerStatus);
    h.TransactionId = transactionId;

    bool send = unsolicited != 0;
    bool completes = false;
    NdisAcquireSpinLock(&adapter->TaskLock);
    WdiTaskControlBlock& cb = adapter->TaskCb;
    // Test and clear share one hold of the lock, so of two racing senders only one completes the
    // task. The row index is bounds-checked before it indexes the table. The task's own
    // TransactionId replaces the one the caller passed.
    if (cb.Pending == 1 && unsolicited == 0 && cb.RowIndex < WDI_TASK_TABLE_SIZE &&
        gWdiTaskTable[cb.RowIndex].CompletionCode == code) {
        cb.Pending = 0;
        h.TransactionId = cb.TransactionId;
        completes = true;
    }
    NdisReleaseSpinLock(&adapter->TaskLock);
    if (completes) {
        // The control block is updated with no request and WDI_TASK_ROW_NONE before the OS is
        // told, because the OS may answer a completion with its next task.
        WdiUpdateCntlBlock(adapter, nullptr, WDI_TASK_ROW_NONE);
        send = true;
    }

    if (send) {
        os::ByteWriter w(out);
        os::wdi::WriteMessageHeader(w, h);
        w.Bytes(std::span<const uint8_t>(static_cast<const uint8_t*>(payload), payloadLength));
        NDIS_STATUS_INDICATION indication{};
        indication.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, 1,
                             NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
        indication.SourceHandle = adapter;
        indication.StatusCode = code;
        indication.RequestId = requestId;
        indication.StatusBuffer = out.data();
        indication.StatusBufferSize = static_cast<uint32_t>(w.Position());
        NdisMIndicateStatusEx(adapter->MiniportAdapterHandle, &indication);
    } else {
        DBGPRINT(DBG_WDI, DBG_LVL_INFO, "%s: no pending task to complete, dropped",
                 WdiCodeToString(code));
    }
    if (buffer != nullptr) FreeMemoryWithMetaData(buffer, payloadLength + headerSize);
}

// Maps by ranges: 0 to 6 stay as they are, 7 to 10 share 7, and then the numbers shift, so 11
// becomes 10 and 12 becomes 11. The large values map in pairs, such as 0x10000 and 0x1FFFF to 13;
// values between the two ends of a pair are not matched. Anything else is logged and becomes 1.
uint32_t WdiEventAssocStatusFromDot11(uint32_t s) {
    if (s <= 6) return s;
    if (s >= 7 && s <= 10) return 7;
    if (s == 11) return 10;
    if (s == 12) return 11;
    if (s == 0x10000 || s == 0x1FFFF) return 13;
    if (s == 0x20000 || s == 0x2FFFF) return 14;
    if (s == 0x30000 || s == 0x3FFFF) return 15;
    DBGPRINT(DBG_WDI, DBG_LVL_WARN, "association status 0x%x has no WDI value", s);
    return 1;
}

// Leaves the message header already in the buffer as it is except for its status field, and puts
// the reply behind it. A buffer with room for the header and 10 bytes, given a 16-byte reply, gets
// only the zero status: BytesWritten is the header size, BytesNeeded the header plus 16, and the
// result is STATUS_BUFFER_OVERFLOW. A null reply counts as empty.
NDIS_STATUS WdiEventFillQueryReply(AdapterContext*, NDIS_OID_REQUEST* request, const void* reply,
                                   uint32_t length) {
    const uint32_t headerSize = os::wdi::kWdiMessageHeaderSize;
    if (request == nullptr || request->Method.InformationBuffer == nullptr ||
        request->Method.OutputBufferLength < headerSize) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    std::span<uint8_t> buffer(static_cast<uint8_t*>(request->Method.InformationBuffer),
                              request->Method.OutputBufferLength);
    os::ByteWriter status(buffer.subspan(os::wdi::kStatusFieldOffset));
    status.U32(0);
    request->Method.BytesWritten = headerSize;
    request->Method.BytesNeeded = headerSize;
    if (reply == nullptr) length = 0;
    // Added in 64 bits, since a length near UINT32_MAX would wrap to a small number in 32 and pass
    // the size test below.
    const uint64_t needed = static_cast<uint64_t>(length) + headerSize;
    if (request->Method.OutputBufferLength < needed) {
        request->Method.BytesNeeded = static_cast<uint32_t>(std::min<uint64_t>(needed, UINT32_MAX));
        return STATUS_BUFFER_OVERFLOW;
    }
    os::ByteWriter w(buffer.subspan(headerSize));
    w.Bytes(std::span<const uint8_t>(static_cast<const uint8_t*>(reply), length));
    request->Method.BytesWritten = static_cast<uint32_t>(needed);
    return STATUS_SUCCESS;
}

void WdiEventIndicationDisconnectComplete(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    SendTaskIndication(adapter, PortIdOf(port), NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE,
                       STATUS_SUCCESS);
}

// Also finishes a disconnect that was waiting for this event. The disassociation goes first and
// the disconnect completion second; the wait mark is then cleared, so a later disassociation does
// not complete it again.
void WdiEventIndicationDisassociation(AdapterContext* adapter, PortContext* port,
                                      const uint8_t peerAddress[6], uint32_t status) {
    if (adapter == nullptr || port == nullptr) return;
    WdiGeneratorDisassociation(adapter, port, peerAddress, status);
    const uint32_t n = port->PortNumber;
    if (n < WDI_MAX_PORTS && adapter->DisconnectWait[n] == 1) {
        WdiEventIndicationDisconnectComplete(adapter, port);
        adapter->DisconnectWait[n] = 0;
    }
}

void WdiEventIndicationApAssociationRequestReceived(AdapterContext* adapter, PortContext* port,
                                                    const uint8_t peer[6], uint8_t reassoc,
                                                    std::span<const uint8_t> requestBody) {
    if (adapter == nullptr || port == nullptr || peer == nullptr) return;
    WdiGeneratorEventApAssociationRequestReceived(adapter, port, peer, reassoc, requestBody, {});
}

void WdiEventIndicateLinkStateChange(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    os::wdi::WdiLinkStateChange record{};
    std::memcpy(record.Parameters.PeerMacAddress, port->CurrentBssid, 6);
    const uint64_t speed = port->CurrentLinkRate.load() / 1000;
    record.Parameters.TxLinkSpeed = static_cast<uint32_t>(std::min<uint64_t>(speed, UINT32_MAX));
    record.Parameters.RxLinkSpeed = record.Parameters.TxLinkSpeed;
    // -100 dBm and below is quality 0, -50 dBm and above 100.
    const int rssi = std::clamp<int>(port->RssiAvg[0], -100, -50);
    // The clamp keeps the result between 0 and 100 and so within a byte: -70 gives (-70 + 100) * 2
    // = 60, while -30 is first clamped to -50 and gives 100.
    record.Parameters.LinkQuality = static_cast<uint8_t>((rssi + 100) * 2);
    WdiGeneratorLinkStateChange(adapter, port, record);
}

void WdiEventIndicateRoamingNeeded(AdapterContext* adapter, PortContext* port, uint32_t reason) {
    if (adapter == nullptr || port == nullptr) return;
    WdiGeneratorRoamingNeeded(adapter, port, os::wdi::WdiRoamingNeeded{reason});
}

void WdiEventIndicateWowWakeReason(AdapterContext* adapter, PortContext* port, uint32_t reason,
                                   uint32_t patternId, std::span<const uint8_t> packet) {
    if (adapter == nullptr || port == nullptr) return;
    DBGPRINT(DBG_WDI, DBG_LVL_INFO, "wake reason 0x%x, pattern %u, packet of %zu bytes", reason,
             patternId, packet.size());
    os::wdi::WdiWakeReasonIndication record{};
    record.Reason = reason;
    record.PatternId = patternId;
    // An empty packet leaves the presence bit clear. Otherwise the record points at the caller's
    // bytes without copying them, so they must stay valid during the generator call.
    if (!packet.empty()) {
        record.Presence = os::wdi::WDI_WAKE_PACKET_PRESENT;
        record.Packet = {static_cast<uint32_t>(packet.size()),
                         const_cast<uint8_t*>(packet.data())};
    }
    WdiGeneratorEventIndicateWakeReason(adapter, port, record);
}

void WdiEventIndicationFirmwareStalled(AdapterContext* adapter, uint32_t reason) {
    if (adapter == nullptr) return;
    // Every bit of the reason must be enabled: reason 0x3 with only 0x1 enabled is not reported,
    // and a reason of 0 passes.
    if ((adapter->WdiConfig.FwStallRecovery & reason) != reason) {
        DBGPRINT(DBG_WDI, DBG_LVL_INFO, "firmware stall 0x%x not reported (enabled 0x%x)", reason,
                 adapter->WdiConfig.FwStallRecovery);
        return;
    }
    WdiEventSendStatusIndicationEx(adapter, nullptr, os::wdi::kWdiPortIdAdapter, nullptr,
                                   NDIS_STATUS_WDI_INDICATION_FIRMWARE_STALLED, 0, STATUS_SUCCESS,
                                   nullptr, 0, 1);
}

void WdiEventIndicationSendActionComplete(AdapterContext* adapter, PortContext* port,
                                          uint8_t requestFlag, NDIS_STATUS status) {
    if (adapter == nullptr || port == nullptr) return;
    NdisAcquireSpinLock(&adapter->TaskLock);
    const uint32_t transactionId = adapter->TaskCb.TransactionId;
    NdisReleaseSpinLock(&adapter->TaskLock);
    if (transactionId == 0) return;
    SendTaskIndication(adapter, PortIdOf(port),
                       requestFlag != 0
                           ? NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE
                           : NDIS_STATUS_WDI_INDICATION_SEND_RESPONSE_ACTION_FRAME_COMPLETE,
                       status);
}

void WdiEventSetRadioState(AdapterContext* adapter, uint16_t portId, uint8_t solicited,
                           NDIS_STATUS status) {
    if (adapter == nullptr) return;
    // Only the value 1 answers the running task; any other value goes to the generator, which is
    // given no port id.
    if (solicited == 1) {
        SendTaskIndication(adapter, portId, NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE,
                           status);
        return;
    }
    WdiGeneratorSetRadioState(adapter, status);
}

void PlatformIndicateScanStatus(AdapterContext* adapter, PortContext* port, NDIS_STATUS status,
                                uint8_t clearScanFlags, uint8_t reset) {
    if (adapter == nullptr) return;
    // Without a port the scan is that of the pending task's port.
    if (port == nullptr) {
        NdisAcquireSpinLock(&adapter->TaskLock);
        const uint32_t n = adapter->TaskCb.HeaderCopy.PortId;
        NdisReleaseSpinLock(&adapter->TaskLock);
        // A port id outside the table, or one without a port, falls back to port 0.
        port = n < MAX_PORT_NUM ? adapter->Ports[n] : nullptr;
        if (port == nullptr) port = adapter->Ports[0];
        if (port == nullptr) return;
    }
    switch (port->PortType) {
        case PORT_TYPE_STATION:
            N6PlatformIndicateScanStatus(adapter, port, status, clearScanFlags, reset);
            return;
        case PORT_TYPE_P2P_DEVICE:
        case PORT_TYPE_P2P_GO:
        case PORT_TYPE_P2P_CLIENT:
            P2pMsIndicateDiscoverComplete(adapter, port);
            return;
        default:
            return;
    }
}

// ---------------------------------------------------------------- system event log

namespace {

constexpr uint32_t kEntryOverhead = 56;
// Counted in bytes despite the name: the sum and the flag written after the chunk, 4 bytes each.
// It is added to the dump size so that both count as dump data.
constexpr uint32_t kScrambleWords = 8;

bool WriteEntry(void* ioObject, uint32_t eventId, uint32_t sequence, uint32_t record,
                std::span<const uint8_t> chunk, uint32_t padded, uint8_t scramble) {
    if (padded > EVENT_LOG_CHUNK_SIZE || chunk.size() > padded) return false;
    const uint32_t entrySize = padded + kEntryOverhead;
    if (entrySize > ERROR_LOG_MAXIMUM_SIZE) {
        DBGPRINT(DBG_WDI, DBG_LVL_ERROR, "event log: entry of %u bytes, limit %u", entrySize,
                 ERROR_LOG_MAXIMUM_SIZE);
        return false;
    }
    void* entry = IoAllocateErrorLogEntry(ioObject, static_cast<uint8_t>(entrySize));
    if (entry == nullptr) {
        DBGPRINT(DBG_WDI, DBG_LVL_ERROR, "event log: no entry");
        return false;
    }
    // The entry's own copy of the chunk, padded with zeros; the scramble
    // works on it, never on the caller's data.
    uint8_t data[EVENT_LOG_CHUNK_SIZE] = {};
    if (!chunk.empty()) std::memcpy(data, chunk.data(), chunk.size());
    uint32_t sum = 0;
    const size_t words = chunk.size() / 4;
    // The first pass adds up the whole 32-bit words and the second XORs each with the sum, which
    // has to be complete before the first word changes. Words 1 and 2 give the sum 3 and are
    // stored as 2 and 1. XOR with the sum, written behind the data, restores them. A remainder of
    // 1 to 3 bytes is neither summed nor changed.
    if (scramble != 0) {
        for (size_t i = 0; i < words; ++i) {
            uint32_t word = 0;
            os::ByteReader(std::span<const uint8_t>(data + 4 * i, 4)).U32(&word);
            sum += word;
        }
        for (size_t i = 0; i < words; ++i) {
            uint32_t word = 0;
            os::ByteReader(std::span<const uint8_t>(data + 4 * i, 4)).U32(&word);
            os::ByteWriter(std::span<uint8_t>(data + 4 * i, 4)).U32(word ^ sum);
        }
    }
    std::span<uint8_t> bytes(static_cast<uint8_t*>(entry), entrySize);
    // The fields are written in sequence, so the zero runs put the rest in place: dump size at
    // byte 2, event id at 12, sequence at 24 and record at 28. A change to one width moves
    // everything behind it.
    os::ByteWriter head(bytes);
    head.Zeros(2);
    head.U16(static_cast<uint16_t>(padded + kScrambleWords));
    head.Zeros(8);
    head.U32(eventId);
    head.Zeros(8);
    head.U32(sequence);
    head.U32(record);
    os::ByteWriter dump(bytes.subspan(kErrorLogDumpOffset));
    dump.Bytes(std::span<const uint8_t>(data).first(padded));
    dump.U32(scramble != 0 ? sum : 0);
    dump.U32(scramble != 0 ? 1 : 0);
    // Hands the entry over to the system, which also releases it; it must not be touched
    // afterwards.
    IoWriteErrorLogEntry(entry);
    return true;
}

}  // namespace

// Cuts the data into chunks of 184 bytes that share one record number. 400 bytes make three
// entries of 184, 184 and 32 with the sequences 0x10003, 0x20003 and 0x30003: the entry's number
// in the upper half, the count in the lower. Empty or null data still writes one entry without
// data. The first entry that fails ends the record with false, while the earlier ones stay
// written.
bool WriteSystemEventLog(AdapterContext* adapter, uint32_t eventId, uint8_t scramble,
                         const void* data, uint32_t length) {
    if (data == nullptr) length = 0;
    const uint32_t chunks = (length + EVENT_LOG_CHUNK_SIZE - 1) / EVENT_LOG_CHUNK_SIZE;
    const uint32_t total = chunks > 0 ? chunks : 1;
    if (adapter == nullptr) {
        DBGPRINT(DBG_WDI, DBG_LVL_ERROR, "event log 0x%08x: no adapter", eventId);
        return false;
    }
    if (adapter->WdiConfig.EnableSystemEventLog == 0) return false;
    const uint32_t record =
        std::atomic_ref<uint32_t>(adapter->EventLogSequence).fetch_add(1) + 1;
    void* ioObject = NdisCommonHifGetDeviceObject(adapter);
    std::span<const uint8_t> all(static_cast<const uint8_t*>(data), length);
    for (uint32_t i = 0; i < total; ++i) {
        const size_t offset = static_cast<size_t>(i) * EVENT_LOG_CHUNK_SIZE;
        const size_t chunkLength =
            i + 1 < total ? EVENT_LOG_CHUNK_SIZE : all.size() - std::min(all.size(), offset);
        std::span<const uint8_t> chunk = all.subspan(std::min(all.size(), offset), chunkLength);
        // Only the last chunk is padded, up to the next multiple of 4: 5 bytes become 8, and 32
        // stay 32.
        const uint32_t padded = i + 1 < total ? EVENT_LOG_CHUNK_SIZE
                                              : static_cast<uint32_t>((chunkLength + 3) & ~3u);
        const uint32_t sequence = ((i + 1) << 16) | total;
        if (!WriteEntry(ioObject, eventId, sequence, record, chunk, padded, scramble)) return false;
    }
    return true;
}

void WdiEventIndicationFtAssocParamsNeeded(AdapterContext* adapter, PortContext* port,
                                           const uint8_t* target) {
    WdiGeneratorFtAssocParamsNeeded(adapter, port, target);
}
