/*
 * Runs the OS's WDI tasks one at a time through a single control block, TaskCb. WdiProcessTaskCmd
 * claims the block with a private copy of the message; WdiProcessQueuedTask then parses the copy
 * and calls the table row's handler, inline for a direct request or from a port work item.
 * Completions are built from the block, so they carry the task's own header, request id and
 * transaction id. An abort must name the running task. TaskLock guards the block, TaskMessageLock
 * the message copy and AbortTaskTidLock a bounded list of scan transaction ids; WdiInitTaskState
 * must run first.
 */
#include "driver/platform/wdi/wditask.h"

#include <cstring>
#include <new>

#include "driver/Common/common.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_radio.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2p_action.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_scan.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/wdimain.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/ndiswdi_action.h"
#include "driver/platform/wdi/ndiswdi_opmode.h"
#include "driver/platform/wdi/ndiswdi_port.h"
#include "driver/platform/wdi/ndiswdi_scan.h"
#include "driver/platform/wdi/wdidatapath.h"
#include "driver/platform/wdi/wdievent.h"
#include "os/kernel/verifier.h"

WdiTaskHandlerFn gWdiTaskStandIn = nullptr;

namespace {

// An abort waits at most 41 x 20,000 us, or 820 ms, for a connection that is about to come up.
constexpr uint32_t kAbortPollCount = 41;
constexpr uint32_t kAbortPollUs = 20'000;
constexpr uint8_t kPortTypeP2pDevice = 3;
constexpr uint8_t kPortTypeP2pClient = 5;

// The range is inclusive, so types 3, 4 and 5 count; a null port does not.
bool IsP2pPort(const PortContext* port) {
    return port != nullptr && port->PortType >= kPortTypeP2pDevice &&
           port->PortType <= kPortTypeP2pClient;
}

// An index outside the table gives nullptr, so callers test the returned row and need no range
// check of their own.
const WdiTaskTableRow* RowOf(uint16_t row) {
    return row < WDI_TASK_TABLE_SIZE ? &gWdiTaskTable[row] : nullptr;
}

// What a completion of the running task needs, taken under the task lock.
struct TaskSnapshot {
    uint8_t Pending = 0;
    uint8_t Active = 0;
    uint16_t RowIndex = WDI_TASK_ROW_NONE;
    uint32_t CurrentTaskOid = 0;
    uint32_t TransactionId = 0;
    void* RequestId = nullptr;
    WdiMessageHeader Header{};
};

// Copies the block in one hold of the lock, so the ids and header belong to the same task. The
// copy stays usable after the block is released or claimed again, but the lock is dropped on
// return: what it says about Pending may already be out of date.
TaskSnapshot Snapshot(AdapterContext* adapter) {
    TaskSnapshot s;
    NdisAcquireSpinLock(&adapter->TaskLock);
    const WdiTaskControlBlock& cb = adapter->TaskCb;
    s.Pending = cb.Pending;
    s.Active = cb.Active;
    s.RowIndex = cb.RowIndex;
    s.CurrentTaskOid = cb.CurrentTaskOid;
    s.TransactionId = cb.TransactionId;
    s.RequestId = cb.RequestId;
    s.Header = cb.HeaderCopy;
    NdisReleaseSpinLock(&adapter->TaskLock);
    return s;
}

// Ends an aborted task: the completion itself reports STATUS_SUCCESS and goes to the port named in
// the task's own header. The caller passes the snapshot, so the ids are those of the task it set
// out to abort, even if the block has changed since.
void SendRowCompletion(AdapterContext* adapter, const TaskSnapshot& s, NDIS_STATUS code) {
    WdiMessageHeader header = s.Header;
    WdiEventSendStatusIndicationEx(adapter, &header, header.PortId, s.RequestId, code,
                                   s.TransactionId, STATUS_SUCCESS, nullptr, 0, 0);
}

// ---------------------------------------------------------------- aborted scan-task list

// A broken link means the list was overwritten; nothing on it can be trusted.
bool LinksIntact(AbortTaskTidEntry* entry) {
    // Both neighbours must point back at the entry before Unlink writes through them.
    if (entry->Flink->Blink != entry || entry->Blink->Flink != entry) {
        os::VerifierFail("aborted scan-task list: corrupt entry %p", static_cast<void*>(entry));
        return false;
    }
    return true;
}

bool Unlink(AbortTaskTidEntry* entry) {
    if (!LinksIntact(entry)) return false;
    entry->Blink->Flink = entry->Flink;
    entry->Flink->Blink = entry->Blink;
    // With its links cleared the entry no longer leads anywhere, which is why RemoveMatching reads
    // the next entry before it unlinks one.
    entry->Flink = entry->Blink = nullptr;
    return true;
}

// The caller holds AbortTaskTidLock. On false nothing has been linked and the entry still belongs
// to the caller, who must free it.
bool InsertTail(AbortTaskTidEntry* head, AbortTaskTidEntry* entry) {
    AbortTaskTidEntry* tail = head->Blink;
    if (tail->Flink != head) {
        os::VerifierFail("aborted scan-task list: corrupt tail");
        return false;
    }
    entry->Flink = head;
    entry->Blink = tail;
    tail->Flink = entry;
    head->Blink = entry;
    return true;
}

// Counterpart of the placement new in enqueueAbortTaskTID: the destructor is called by hand, then
// the block is freed with the size it was allocated with. The entry must already be off the list.
void FreeTidEntry(AbortTaskTidEntry* entry) {
    entry->~AbortTaskTidEntry();
    FreeMemoryWithMetaData(entry, sizeof(AbortTaskTidEntry));
}

// With AbortTaskImprovement at 0 the list is neither filled, marked, searched nor trimmed, and
// checkAbortTaskTidStatus answers "not listed".
bool ListEnabled(AdapterContext* adapter) {
    return adapter != nullptr && adapter->WdiConfig.AbortTaskImprovement != 0;
}

// A test stand-in installed for the task handlers takes every task.
bool StandIn(AdapterContext* adapter, NDIS_OID_REQUEST* request, void* parameters,
             NTSTATUS* status) {
    if (gWdiTaskStandIn == nullptr) return false;
    *status = gWdiTaskStandIn(adapter, request, parameters);
    return true;
}

// The running task's completion: its row code, the task's header copy with
// the request's port as PortId, its request id and TransactionId.
void CompleteTask(AdapterContext* adapter, NDIS_OID_REQUEST* request, NDIS_STATUS status,
                  PortContext* port = nullptr) {
    TaskSnapshot s = Snapshot(adapter);
    const WdiTaskTableRow* row = RowOf(s.RowIndex);
    // Without a valid row there is no completion code to send, so a call that comes after the
    // block was released with no row does nothing.
    if (row == nullptr) return;
    WdiMessageHeader header = s.Header;
    if (port == nullptr) port = NdisWdiGetMpPortPtr(adapter, request);
    if (port != nullptr) header.PortId = static_cast<uint16_t>(port->PortNumber);
    WdiEventSendStatusIndicationEx(adapter, &header, header.PortId, s.RequestId,
                                   row->CompletionCode, s.TransactionId, status, nullptr, 0, 0);
}

// Tells a handler whether the function it called has already ended the task. The OID is compared
// too, so a different task that has taken the block since is not completed by mistake.
bool TaskStillPending(AdapterContext* adapter, uint32_t oid) {
    TaskSnapshot s = Snapshot(adapter);
    return s.Pending == 1 && s.CurrentTaskOid == oid;
}

bool IsLedChip(uint16_t id) {
    return id == 0x3A41 || id == 0x3A42 || id == 0x3A43 || id == 0x3A44 || id == 0x3A51 ||
           id == 0x3A52;
}

constexpr uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Ends a running connect or roam. If a link exists it is taken down; otherwise the connection
// state machine is reset. The row completion goes out after either path, and a block that holds
// some other task is refused without any change.
NTSTATUS AbortConnectOrRoam(AdapterContext* adapter, PortContext* port, uint32_t taskOid,
                            NDIS_STATUS completionCode) {
    TaskSnapshot s = Snapshot(adapter);
    if (s.CurrentTaskOid != taskOid) return STATUS_UNSUCCESSFUL;
    bool connected = MlmeCntlPortConnected(port);
    // While a scan runs there is no waiting: the scan is stopped and the connection state read
    // above decides the path. Without one, the loop gives a connection under way time to finish,
    // so that it can be ended as a connection.
    if ((adapter->AdapterFlags.load() & AF_SCAN_RUNNING) != 0) {
        ScanResetNeighborAPInfoList(adapter);
        ZqCmdSendAbortScan(adapter, port);
        ClearAdapterFlagLocked(adapter, AF_SCAN_RUNNING, __func__);
    } else {
        for (uint32_t i = 0; i < kAbortPollCount && !connected; ++i) {
            NdisCommonDelayUs(kAbortPollUs);
            connected = MlmeCntlPortConnected(port);
        }
    }
    if (connected) {
        // WdiTaskDisconnect sets this mark to 1 for a disconnect the OS asked for. This one comes
        // from the abort, so it runs with the mark at 0.
        if (port != nullptr && port->PortNumber < WDI_MAX_PORTS) {
            adapter->DisconnectWait[port->PortNumber] = 0;
        }
        // Code at DISPATCH_LEVEL must not block, so there the disconnect is handed to the internal
        // command queue and the abort goes on without its result.
        if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
            ZQEnqueueInternalCmd(adapter, port, INTERNAL_CMD_DISCONNECT, nullptr, 0);
        } else if (DisconnectRequest(adapter, port, 0) == STATUS_INVALID_DEVICE_STATE) {
            DBGPRINT(DBG_WDI, DBG_LVL_WARN, "abort: no connection to end");
        }
    } else {
        // The reset is waited for, so the OS hears of the completion only after the state machine
        // has finished with the old attempt.
        MlmeCntlSetSmReset(adapter, port);
        MlmeCntlWaitSmResetDone(adapter, port);
    }
    SendRowCompletion(adapter, s, completionCode);
    return STATUS_SUCCESS;
}

// The scan abort's work, under the MLME handler's mark.
NTSTATUS AbortScanClaimed(AdapterContext* adapter, PortContext* port, uint32_t flags,
                          uint32_t current);

}  // namespace

// ---------------------------------------------------------------- state

void WdiInitTaskState(AdapterContext* adapter) {
    // Must run before a task is accepted or the scan list is touched: the functions below take
    // these locks without checking that they exist.
    NdisAllocateSpinLock(&adapter->TaskLock);
    NdisAllocateSpinLock(&adapter->TaskMessageLock);
    NdisAllocateSpinLock(&adapter->AbortTaskTidLock);
    NdisCommonInitPortWorkItems(adapter);
    // Row 0 is a valid table index, so an idle block has to name "no row" explicitly.
    adapter->TaskCb.RowIndex = WDI_TASK_ROW_NONE;
    // An empty list is a head linked to itself. The walks below stop when they come back to the
    // head, and the ready mark is set last, once the links and the count are valid.
    adapter->AbortTaskTidHead.Flink = &adapter->AbortTaskTidHead;
    adapter->AbortTaskTidHead.Blink = &adapter->AbortTaskTidHead;
    adapter->AbortTaskTidCount = 0;
    adapter->AbortTaskTidListReady = 1;
}

void WdiReleaseTaskState(AdapterContext* adapter) {
    // Frees the message copy and empties the block first, then drops the remaining scan entries.
    // No completion is sent for a task that was still pending.
    WdiUpdateCntlBlock(adapter, nullptr, WDI_TASK_ROW_NONE);
    ClearAbortTaskTidList(adapter);
}

// ---------------------------------------------------------------- task start

NDIS_STATUS WdiTaskCmdSanity(AdapterContext* adapter, NDIS_OID_REQUEST*) {
    // An early check without the lock, to refuse a task cheaply. WdiUpdateCntlBlock tests Pending
    // again under TaskLock, and that test decides.
    return adapter->TaskCb.Pending == 1 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

// Accepts a task: checks the port and that the block is free, claims the block, lists a scan and
// then starts the work. Success means the task was accepted; the handler's own result is not
// returned from here.
NDIS_STATUS WdiProcessTaskCmd(AdapterContext* adapter, NDIS_OID_REQUEST* request) {
    const uint32_t n = request->PortNumber;
    PortContext* port = n < MAX_PORT_NUM ? adapter->Ports[n] : nullptr;
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    if (WdiTaskCmdSanity(adapter, request) != STATUS_SUCCESS) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "%s refused: a task is pending",
                 WdiCodeToString(request->Method.Oid));
        return STATUS_UNSUCCESSFUL;
    }
    if (adapter->PortQueuedOidRequest[n].load() != nullptr) return STATUS_UNSUCCESSFUL;
    if ((adapter->AdapterFlags.load() & AF_POWER_RESUME) != 0) {
        ClearAdapterFlagLocked(adapter, AF_POWER_RESUME, __func__);
    }
    const int row = WdiFindTaskRow(request->Method.Oid);
    if (row < 0) return STATUS_UNSUCCESSFUL;

    // AbortScanClaimed sets this mark to 1, so it is cleared here before a new task can start.
    adapter->ScanAbortMark = 0;
    NTSTATUS status = WdiUpdateCntlBlock(adapter, request, static_cast<uint16_t>(row));
    if (status != STATUS_SUCCESS) return status;
    // The claim has just given the task its serial. It is read before the work is started, because
    // the work item needs it to recognise its task.
    NdisAcquireSpinLock(&adapter->TaskLock);
    const uint32_t serial = adapter->TaskCb.TaskSerial;
    NdisReleaseSpinLock(&adapter->TaskLock);
    // Only an accepted scan goes on the aborted list: a refused one would
    // leave an entry nothing ever removes.
    if (request->Method.Oid == OID_WDI_TASK_SCAN) {
        // Listed before the handler can run, so that the id is already there when the scan or its
        // abort looks it up.
        WdiMessageHeader header;
        WdiRequestMessage(request, &header, nullptr, nullptr);
        enqueueAbortTaskTID(adapter, header.TransactionId);
    }
    // A direct request runs to the end of its handler within this call and passes no serial.
    if (WdiIsDirectRequest(adapter, request)) {
        WdiProcessQueuedTask(port, nullptr);
    } else {
        // The item carries its task: by the time it runs, that task may have
        // ended and another (on another port) begun.
        NdisCommonQueuePortWorkItem(adapter, port, request, WdiProcessQueuedTask,
                                    reinterpret_cast<void*>(static_cast<uintptr_t>(serial)));
    }
    return STATUS_SUCCESS;
}

// Releases the block when request is null, otherwise claims it for that request. Every failure of
// a claim leaves the block as it was, and the private copy is freed if another task got there
// first.
NTSTATUS WdiUpdateCntlBlock(AdapterContext* adapter, NDIS_OID_REQUEST* request, uint16_t row) {
    WdiTaskControlBlock& cb = adapter->TaskCb;
    if (request == nullptr) {
        // The message is detached under its own lock and freed after it. WdiProcessQueuedTask
        // parses under the same lock, so the copy cannot be freed in the middle of a parse.
        NdisAcquireSpinLock(&adapter->TaskMessageLock);
        uint8_t* message = cb.PrivateMessage;
        const uint32_t length = cb.PrivateMessageLength;
        cb.PrivateMessage = nullptr;
        cb.PrivateMessageLength = 0;
        NdisReleaseSpinLock(&adapter->TaskMessageLock);
        if (message != nullptr) FreeMemoryWithMetaData(message, length);

        // TaskSerial is deliberately not among the fields cleared: it has to go on counting, or a
        // late work item could match a new task that was given the same number.
        NdisAcquireSpinLock(&adapter->TaskLock);
        cb.RequestCopy = NDIS_OID_REQUEST{};
        cb.CurrentTaskOid = 0;
        cb.RequestId = nullptr;
        cb.Active = 0;
        cb.Pending = 0;
        cb.RowIndex = row;
        cb.AbortRequested = 0;
        cb.Direct = 0;
        cb.HeaderCopy = WdiMessageHeader{};
        NdisReleaseSpinLock(&adapter->TaskLock);
        // A switch report that found the block held left its change
        // deferred; the control thread applies it now the block is free.
        MlmeRadioSwitchPostDeferred(adapter);
        return STATUS_SUCCESS;
    }

    WdiMessageHeader header;
    if (!WdiRequestMessage(request, &header, nullptr, nullptr)) return NDIS_STATUS_INVALID_LENGTH;
    const uint32_t length = request->Method.InputBufferLength;
    uint8_t* copy = nullptr;
    // The copy is made before TaskLock is taken, so the spin lock is held only for the second
    // check of Pending and the field updates.
    if (ALLOC_MEM(adapter, &copy, length, WDI_TASK_MESSAGE_POOL_TAG) != STATUS_SUCCESS) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(copy, request->Method.InformationBuffer, length);

    NdisAcquireSpinLock(&adapter->TaskLock);
    if (cb.Pending == 1) {
        // A direct OID raced this one to the block.
        NdisReleaseSpinLock(&adapter->TaskLock);
        FreeMemoryWithMetaData(copy, length);
        return STATUS_UNSUCCESSFUL;
    }
    // The task goes on after the OID call has returned, so the block keeps its own request and
    // points it at the private message instead of the OS's buffer.
    cb.RequestCopy = *request;
    cb.RequestCopy.Method.InformationBuffer = copy;
    // The copy holds only the message; nothing may write past it.
    cb.RequestCopy.Method.OutputBufferLength = length;
    cb.CurrentTaskOid = request->Method.Oid;
    cb.RequestId = request->RequestId;
    cb.Active = 1;
    cb.AbortRequested = 0;
    cb.Direct = WdiIsDirectRequest(adapter, request) ? 1 : 0;
    cb.HeaderCopy = header;
    // TaskLock has already raised the IRQL to DISPATCH_LEVEL, which the Dpr form requires. The
    // order is TaskLock, then TaskMessageLock; taking them the other way round elsewhere could
    // deadlock.
    NdisDprAcquireSpinLock(&adapter->TaskMessageLock);
    cb.PrivateMessage = copy;
    cb.PrivateMessageLength = length;
    NdisDprReleaseSpinLock(&adapter->TaskMessageLock);
    cb.Pending = 1;
    cb.RowIndex = row;
    // Zero is skipped when the counter wraps: after 0xFFFFFFFF comes 1. A serial of 0 would reach
    // WdiProcessQueuedTask as a null task and be taken for a direct call, which skips the check
    // for a stale item.
    cb.TaskSerial = cb.TaskSerial + 1 == 0 ? 1 : cb.TaskSerial + 1;
    cb.TransactionId = header.TransactionId;
    NdisReleaseSpinLock(&adapter->TaskLock);
    return STATUS_SUCCESS;
}

// Runs the claimed task: confirms that the item still belongs to it, picks the handler by request
// type, parses the message copy into the row's buffer and calls the handler. It returns nothing,
// so failures show only in the log or in a completion.
void WdiProcessQueuedTask(PortContext* port, void* task) {
    if (port == nullptr || port->Adapter == nullptr ||
        port->Adapter->Signature != ADAPTER_SIGNATURE) {
        DBGPRINT(DBG_WDI, DBG_LVL_ERROR, "queued task: no adapter");
        return;
    }
    AdapterContext* adapter = port->Adapter;
    WdiTaskControlBlock& cb = adapter->TaskCb;
    NdisAcquireSpinLock(&adapter->TaskLock);
    const uint16_t rowIndex = cb.RowIndex;
    const NDIS_REQUEST_TYPE type = cb.RequestCopy.RequestType;
    // A work item runs only the task it was queued for, while that task is
    // still the pending one (a direct call passes no task: it runs inline).
    const auto serial = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(task));
    const bool current = task == nullptr || (cb.Pending == 1 && cb.TaskSerial == serial &&
                                             cb.RequestCopy.PortNumber == port->PortNumber);
    NdisReleaseSpinLock(&adapter->TaskLock);
    if (!current) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "port %u work item: its task is no longer pending",
                 port->PortNumber);
        return;
    }
    const WdiTaskTableRow* row = RowOf(rowIndex);
    if (row == nullptr) return;

    // Set and method requests share the set handler; the two query types share the query handler.
    WdiTaskHandlerFn handler = nullptr;
    if (type == NdisRequestSetInformation || type == NdisRequestMethod) {
        handler = row->SetHandler;
    } else if (type == NdisRequestQueryInformation || type == NdisRequestQueryStatistics) {
        handler = row->QueryHandler;
    }
    if (handler == nullptr) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "%s: no handler for request type %u", row->Name,
                 static_cast<uint32_t>(type));
        return;
    }

    // The buffer belongs to the table row and is used again for the next task of that kind. It is
    // therefore zeroed before parsing, and what the parser attached to it is released after the
    // handler.
    void* buffer = adapter->TaskParamBuffer[rowIndex];
    NTSTATUS status = STATUS_SUCCESS;
    if (row->Parse != nullptr && buffer != nullptr) {
        // Parsed under the message lock: an abort may end the task and free
        // the copy meanwhile.
        NdisAcquireSpinLock(&adapter->TaskMessageLock);
        if (cb.PrivateMessage != nullptr &&
            cb.PrivateMessageLength >= os::wdi::kWdiMessageHeaderSize) {
            // The parser sees only the TLVs behind the message header. A message that is just a
            // header gives an empty span, which is still passed to the parser.
            std::span<const uint8_t> message(cb.PrivateMessage, cb.PrivateMessageLength);
            std::span<const uint8_t> tlvs = message.subspan(os::wdi::kWdiMessageHeaderSize);
            std::memset(buffer, 0, row->ParamSize);
            status = row->Parse(static_cast<uint32_t>(tlvs.size()), tlvs.data(), &adapter->TlvCtx,
                                buffer);
        }
        NdisReleaseSpinLock(&adapter->TaskMessageLock);
    }
    if (status == STATUS_SUCCESS) {
        status = handler(adapter, &cb.RequestCopy, buffer);
        DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "%s handler: 0x%08x", row->Name,
                 static_cast<uint32_t>(status));
    } else if (row->Oid == OID_WDI_TASK_SCAN) {
        // A scan whose message cannot be read never reaches connection
        // control, so its abort would find no scan to end: it ends here,
        // failed, and the adapter takes the next task.
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "%s: parse 0x%08x, task ended", row->Name,
                 static_cast<uint32_t>(status));
        adapter->ScanCompletionOwed = 1;
        PlatformIndicateScanStatus(adapter, port, status, 1, 0);
    } else {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "%s: parse 0x%08x, task left pending", row->Name,
                 static_cast<uint32_t>(status));
    }
    // Runs after a failed parse as well, so whatever was attached before the error is released
    // too. Handlers must not keep pointers into the buffer past their return.
    if (row->Free != nullptr && buffer != nullptr) row->Free(buffer);
}

// Returns STATUS_SUCCESS when the block names no row, so a caller has to treat that value as "no
// task" and not as a completion code.
NDIS_STATUS WdiGetPendingTaskCompletionCode(AdapterContext* adapter) {
    const WdiTaskTableRow* row = RowOf(Snapshot(adapter).RowIndex);
    return row != nullptr ? row->CompletionCode : STATUS_SUCCESS;
}

// Ends a pending scan or discovery as aborted so that a reset does not run into it. With another
// task, or none, in the block it returns at once.
void WdiCompletePendingScanForReset(AdapterContext* adapter) {
    NdisAcquireSpinLock(&adapter->TaskLock);
    // A discovery is a scan too: the reset ends it first, and its search
    // with it.
    const uint32_t task = adapter->TaskCb.CurrentTaskOid;
    const bool scanPending = adapter->TaskCb.Pending == 1 &&
                             (task == OID_WDI_TASK_SCAN || task == OID_WDI_TASK_P2P_DISCOVER);
    // The port comes from the task's own request copy and may be gone by now. The abort command
    // needs a port, while the status is indicated either way.
    const uint32_t n = adapter->TaskCb.RequestCopy.PortNumber;
    NdisReleaseSpinLock(&adapter->TaskLock);
    if (!scanPending) return;
    PortContext* port = n < MAX_PORT_NUM ? adapter->Ports[n] : nullptr;
    if (task == OID_WDI_TASK_P2P_DISCOVER && port != nullptr &&
        (adapter->AdapterFlags.load() & AF_SCAN_RUNNING) != 0) {
        ZqCmdSendAbortScan(adapter, port);
    }
    PlatformIndicateScanStatus(adapter, port, NDIS_STATUS_REQUEST_ABORTED, 1, 1);
    // The search's own end may be reporting on the MLME thread right now,
    // its completion still to come: the reset waits for it (briefly) rather
    // than find the task still pending.
    constexpr uint32_t kTries = 200;
    // 200 tries of 100 us make at most 20 ms. The loop ends early once the block is free or holds
    // another task, and after the limit the reset goes on regardless.
    constexpr uint32_t kWaitUs = 100;
    auto discoveryPending = [adapter] {
        NdisAcquireSpinLock(&adapter->TaskLock);
        const bool pending = adapter->TaskCb.Pending.load() == 1 &&
                             adapter->TaskCb.CurrentTaskOid == OID_WDI_TASK_P2P_DISCOVER;
        NdisReleaseSpinLock(&adapter->TaskLock);
        return pending;
    };
    for (uint32_t i = 0; i < kTries && discoveryPending(); ++i) NdisCommonDelayUs(kWaitUs);
}

// ---------------------------------------------------------------- abort

NTSTATUS WdiPropertySetTaskAbort(AdapterContext* adapter, NDIS_OID_REQUEST* request, void*) {
    const int row = WdiFindPropertyRow(OID_WDI_ABORT_TASK);
    if (row < 0 || WdiPropertyCmdSanity(adapter, request, row) != STATUS_SUCCESS) {
        return STATUS_UNSUCCESSFUL;
    }
    const uint8_t* tlvs = nullptr;
    uint32_t length = 0;
    os::wdi::WdiCancelParameters cancel{};
    bool parsed = WdiRequestMessage(request, nullptr, &tlvs, &length) &&
                  gWdiPropertyTable[row].Parse(length, tlvs, &adapter->TlvCtx, &cancel) ==
                      STATUS_SUCCESS;
    NTSTATUS status = WdiTaskAbort(adapter, request, parsed ? &cancel : nullptr);
    DBGPRINT(DBG_WDI, DBG_LVL_INFO, "abort: 0x%08x", static_cast<uint32_t>(status));
    // The free runs even if parsing failed; cancel was zero-initialised, so it is in a defined
    // state then too.
    gWdiPropertyTable[row].Free(&cancel);
    return STATUS_SUCCESS;
}

// Checks that the named task is the one running, undoes what an action frame holds, then passes
// the rest to the row's abort handler. A row without one is completed here directly.
NTSTATUS WdiTaskAbort(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                      const os::wdi::WdiCancelParameters* parameters) {
    if (parameters == nullptr) return NDIS_STATUS_INVALID_DATA;
    // Noted before the checks, so the id is kept even if the abort is then refused.
    // AbortScanClaimed uses it to mark the scan's entry.
    if (parameters->TaskOid == OID_WDI_TASK_SCAN && adapter->WdiConfig.AbortTaskImprovement != 0) {
        adapter->AbortedScanTransactionId = parameters->TransactionId;
    }
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    NTSTATUS status = WdiAbortCmdSanity(adapter, request, parameters->TaskOid);
    if (status != STATUS_SUCCESS) return status;

    // An action frame's exchange ends with its task: a frame still waiting
    // for its channel never goes out, and channel time held for it goes back.
    if (parameters->TaskOid == OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME ||
        parameters->TaskOid == OID_WDI_TASK_SEND_RESPONSE_ACTION_FRAME) {
        ActionDropStoredFrame(adapter, port, false);
        // One that waits for the shared radio is taken back too; its
        // machine returns to idle without a completion of its own.
        if (ActionDropPresenceFrame(adapter, port)) {
            MlmeEnqueue(adapter, port, ACTION_STATE_MACHINE, ACTION_MSG_CHANNEL_WAIT_ABORTED, 0, 0,
                        nullptr);
        }
        // Both timers are stopped before the channel time is given back, since they belong to the
        // exchange that is being ended.
        if (adapter->ChPrivilegeHeld.load() == 1) {
            PlatformCancelTimer(&port->ChannelSwitchTimer, nullptr);
            PlatformCancelTimer(&port->P2pPublicActionFrameSendTaskTimer, nullptr);
            ZqCmdChPrivilageAbort(adapter, port);
        }
    }

    // Stays set until the block is next claimed or released.
    adapter->TaskCb.AbortRequested = 1;
    request->Method.Oid = parameters->TaskOid;
    request->Method.OutputBufferLength = os::wdi::kWdiMessageHeaderSize;

    // A fresh snapshot is taken because the task may have ended while its frame was being dropped.
    // There is nothing left to abort then, and that counts as success.
    TaskSnapshot s = Snapshot(adapter);
    if (s.Pending != 1) return STATUS_SUCCESS;
    const WdiTaskTableRow* row = RowOf(s.RowIndex);
    if (row == nullptr) return STATUS_SUCCESS;
    // On an adapter that is halting or removed the abort handler is skipped, and the completion is
    // all that is sent.
    const bool stopping = (adapter->AdapterFlags.load() & (AF_HALTING | AF_REMOVED)) != 0;
    if (stopping || row->AbortHandler == nullptr) {
        SendRowCompletion(adapter, s, row->CompletionCode);
        return STATUS_SUCCESS;
    }
    return row->AbortHandler(adapter, port);
}

// Passes only if a task is pending and active and its OID is the one named, so a late abort cannot
// hit the task that followed.
NTSTATUS WdiAbortCmdSanity(AdapterContext* adapter, NDIS_OID_REQUEST*, uint32_t taskOid) {
    TaskSnapshot s = Snapshot(adapter);
    if (s.Pending != 1 || s.Active != 1) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "abort of %s: no task pending", WdiCodeToString(taskOid));
        return STATUS_UNSUCCESSFUL;
    }
    if (taskOid != s.CurrentTaskOid) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "abort of %s while %s runs", WdiCodeToString(taskOid),
                 WdiCodeToString(s.CurrentTaskOid));
        return STATUS_UNSUCCESSFUL;
    }
    if (taskOid == OID_WDI_TASK_SCAN || taskOid == OID_WDI_TASK_P2P_DISCOVER) {
        // Both flags are set even if the scan has not begun yet. WdiTaskAbortScanRequest tests the
        // pending flag, and for a discovery this is what lets it through, since its OID is not the
        // scan's.
        SetAdapterFlagLocked(adapter, AF_SCAN_RUNNING | AF_OS_SCAN_PENDING, __func__);
    }
    return STATUS_SUCCESS;
}

// Refuses unless an OS scan is flagged or the scan task holds the block. Flags and OID are read
// before the claim and handed on, so the work below acts on the state seen at entry.
NTSTATUS WdiTaskAbortScanRequest(AdapterContext* adapter, PortContext* port) {
    const uint32_t flags = adapter->AdapterFlags.load();
    const uint32_t current = Snapshot(adapter).CurrentTaskOid;
    if ((flags & AF_OS_SCAN_PENDING) == 0 && current != OID_WDI_TASK_SCAN) {
        return STATUS_UNSUCCESSFUL;
    }
    // The scan's marks and its end are the MLME thread's as well: the abort
    // works on them while no message runs (a scan start under way finishes
    // first). The firmware's scan-done may still race it for the end.
    const bool claimed = MlmeClaimHandler(adapter);
    // The work is done even if the claim failed; only a claim that succeeded is released.
    const NTSTATUS status = AbortScanClaimed(adapter, port, flags, current);
    if (claimed) MlmeReleaseHandler(adapter);
    return status;
}

namespace {

NTSTATUS AbortScanClaimed(AdapterContext* adapter, PortContext* port, uint32_t flags,
                          uint32_t current) {
    // A discovery alternates searching with listening, so its listen state and phase timer are
    // cleared first; otherwise the timer could fire after the abort. A P2P port also gives up
    // channel time it was still waiting for.
    if (current == OID_WDI_TASK_P2P_DISCOVER && (flags & AF_SCAN_RUNNING) != 0) {
        if ((flags & AF_CH_PRIVILEGE_PENDING) != 0 && IsP2pPort(port)) {
            ZqCmdChPrivilageAbort(adapter, port);
        }
        MlmeSyncP2pSetListenState(adapter, port, 0, 0, 0, 0);
        PlatformCancelTimer(&adapter->P2pListenPhaseTimer, nullptr);
    }
    ScanResetNeighborAPInfoList(adapter);
    if (port != nullptr && port->PortNumber < MAX_PORT_NUM) {
        adapter->RoamingNeeded[port->PortNumber] = 0;
    }
    // Stopped before the scan is ended, so that the timeout does not report the same scan again.
    PlatformCancelTimer(&adapter->ScanRequestTimeoutTimer, nullptr);
    if (adapter->WdiConfig.RebootScanEnhancement != 0 && !IsP2pPort(port) &&
        (adapter->RebootScanPhase == 2 || adapter->RebootScanPhase == 3)) {
        adapter->RebootScanPhase = 0;
    }
    // An id of 0 means that no abort has named a scan, so there is no entry to mark.
    if (adapter->AbortedScanTransactionId != 0 && adapter->WdiConfig.AbortTaskImprovement != 0) {
        setIsAbortedTID(adapter);
    }
    // Set before the abort command goes out, so it is in place when the firmware answers. The next
    // accepted task clears it.
    adapter->ScanAbortMark = 1;
    NTSTATUS status = ZqCmdSendAbortScan(adapter, port);
    // The scan is ended on the driver's side even if the command could not be sent; the returned
    // status is the command's.
    MlmeSyncScanComplete(adapter, port, STATUS_SUCCESS);
    return status;
}

}  // namespace

// The OID passed here must match the running task, so a connect abort cannot end a roam; the roam
// version below differs only in its OID and completion code.
NTSTATUS WdiTaskAbortConnectRequest(AdapterContext* adapter, PortContext* port) {
    return AbortConnectOrRoam(adapter, port, OID_WDI_TASK_CONNECT,
                              NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE);
}

NTSTATUS WdiTaskAbortRoamRequest(AdapterContext* adapter, PortContext* port) {
    return AbortConnectOrRoam(adapter, port, OID_WDI_TASK_ROAM,
                              NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE);
}

// ---------------------------------------------------------------- aborted scan-task list

void enqueueAbortTaskTID(AdapterContext* adapter, uint32_t transactionId) {
    // Remembers a scan's transaction id so that a later abort can mark it. Running out of memory
    // is only logged: the scan goes on without an entry.
    if (!ListEnabled(adapter)) return;
    void* mem = nullptr;
    if (ALLOC_MEM(adapter, &mem, sizeof(AbortTaskTidEntry), ABORT_TASK_TID_POOL_TAG) !=
        STATUS_SUCCESS) {
        DBGPRINT(DBG_WDI, DBG_LVL_ERROR, "aborted list: no memory for 0x%x", transactionId);
        return;
    }
    // Allocated and built before the lock is taken; the entries are also freed after it is
    // released, which keeps the hold short.
    auto* entry = new (mem) AbortTaskTidEntry{};
    entry->TransactionId = transactionId;
    AbortTaskTidEntry* evicted = nullptr;
    bool added = false;
    NdisAcquireSpinLock(&adapter->AbortTaskTidLock);
    AbortTaskTidEntry* head = &adapter->AbortTaskTidHead;
    if (adapter->AbortTaskTidListReady == 1) {
        // Bounded: the oldest entry gives way to the newest.
        if (adapter->AbortTaskTidCount >= ABORT_TASK_TID_LIST_MAX && head->Flink != head) {
            evicted = head->Flink;
            if (Unlink(evicted)) {
                adapter->AbortTaskTidCount--;
            } else {
                evicted = nullptr;
            }
        }
        if (adapter->AbortTaskTidCount < ABORT_TASK_TID_LIST_MAX && InsertTail(head, entry)) {
            adapter->AbortTaskTidCount++;
            added = true;
        }
    }
    NdisReleaseSpinLock(&adapter->AbortTaskTidLock);
    if (evicted != nullptr) FreeTidEntry(evicted);
    // Reached when the list is not ready, still full or corrupt: the entry was not linked, so it
    // is still owned here.
    if (!added) FreeTidEntry(entry);
}

// Marks the scan named by the last scan abort. The entry stays on the list, so
// checkAbortTaskTidStatus can still tell "aborted" from "not listed". If an id occurs twice, the
// oldest entry gets the mark.
void setIsAbortedTID(AdapterContext* adapter) {
    if (!ListEnabled(adapter)) return;
    const uint32_t aborted = adapter->AbortedScanTransactionId;
    NdisAcquireSpinLock(&adapter->AbortTaskTidLock);
    AbortTaskTidEntry* head = &adapter->AbortTaskTidHead;
    for (AbortTaskTidEntry* e = head->Flink; e != head; e = e->Flink) {
        if (e->TransactionId == aborted) {
            e->Aborted = 1;
            break;
        }
    }
    NdisReleaseSpinLock(&adapter->AbortTaskTidLock);
}

// Gives one of three answers: not listed, listed, or listed and aborted. It changes nothing, so
// the entry stays until it is dequeued, evicted or cleared.
uint32_t checkAbortTaskTidStatus(AdapterContext* adapter, uint32_t transactionId) {
    if (!ListEnabled(adapter)) return ABORT_TID_NOT_LISTED;
    uint32_t result = ABORT_TID_NOT_LISTED;
    NdisAcquireSpinLock(&adapter->AbortTaskTidLock);
    AbortTaskTidEntry* head = &adapter->AbortTaskTidHead;
    for (AbortTaskTidEntry* e = head->Flink; e != head; e = e->Flink) {
        if (e->TransactionId == transactionId) {
            result = e->Aborted == 1 ? ABORT_TID_ABORTED : ABORT_TID_LISTED;
            break;
        }
    }
    NdisReleaseSpinLock(&adapter->AbortTaskTidLock);
    return result;
}

namespace {

// Unlinks the entries that match onto a private chain, freed after the lock.
template <typename Match>
void RemoveMatching(AdapterContext* adapter, Match match) {
    // The predicate runs with the spin lock held, so it must be short and must not block or take
    // the same lock.
    AbortTaskTidEntry* freeChain = nullptr;
    NdisAcquireSpinLock(&adapter->AbortTaskTidLock);
    AbortTaskTidEntry* head = &adapter->AbortTaskTidHead;
    for (AbortTaskTidEntry* e = head->Flink; e != head && e != nullptr;) {
        AbortTaskTidEntry* next = e->Flink;
        if (match(e)) {
            // A corrupt link stops the walk. Entries already moved to the private chain are still
            // freed below; the rest stay where they are.
            if (!Unlink(e)) break;
            adapter->AbortTaskTidCount--;
            // Flink is used again as the link of the private chain, which is possible because
            // Unlink has already detached the entry.
            e->Flink = freeChain;
            freeChain = e;
        }
        e = next;
    }
    NdisReleaseSpinLock(&adapter->AbortTaskTidLock);
    while (freeChain != nullptr) {
        AbortTaskTidEntry* next = freeChain->Flink;
        FreeTidEntry(freeChain);
        freeChain = next;
    }
}

}  // namespace

// Removes every entry with this id, not just the first one; an id that is not listed changes
// nothing.
void dequeueAbortTaskTID(AdapterContext* adapter, uint32_t transactionId) {
    if (!ListEnabled(adapter)) return;
    RemoveMatching(adapter,
                   [transactionId](const AbortTaskTidEntry* e) {
                       return e->TransactionId == transactionId;
                   });
}

void ClearAbortTaskTidList(AdapterContext* adapter) {
    // The ready mark is tested instead of the configuration, so entries are freed even if
    // AbortTaskImprovement has been switched off since. An unprepared head has null links and must
    // not be walked.
    if (adapter == nullptr || adapter->AbortTaskTidListReady != 1) return;
    RemoveMatching(adapter, [](const AbortTaskTidEntry* e) {
        DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "aborted list: drop 0x%x", e->TransactionId);
        return true;
    });
}

// ---------------------------------------------------------------- handlers

NTSTATUS WdiTaskOpen(AdapterContext*, NDIS_OID_REQUEST*, void*) { return STATUS_SUCCESS; }
// Like the open handler above, does no work and sends no completion itself.
NTSTATUS WdiTaskClose(AdapterContext*, NDIS_OID_REQUEST*, void*) { return STATUS_SUCCESS; }

// The discovery starts with its completion not yet sent.
NTSTATUS WdiTaskP2pDiscover(AdapterContext* adapter, NDIS_OID_REQUEST* request, void* params) {
    adapter->TaskCb.CompletionSent[WDI_COMPLETION_SLOT_P2P_DISCOVER] = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (StandIn(adapter, request, params, &status)) return status;
    return NdisWdiSetOidDot11P2PDiscoverRequest(adapter, request, params);
}

NTSTATUS WdiTaskScan(AdapterContext* adapter, NDIS_OID_REQUEST* request, void* params) {
    NTSTATUS status = STATUS_SUCCESS;
    if (StandIn(adapter, request, params, &status)) return status;
    return NdisWdiSetOidDot11ScanRequest(adapter, request,
                                         static_cast<const os::wdi::WdiScanParameters*>(params));
}

// Sends the scan's completion with a fixed code instead of the row's, with the ids of whatever the
// block holds at that moment. It must therefore be called before the block is released. The port
// given replaces the one in the header.
void WdiScanComplete(AdapterContext* adapter, PortContext* port, NDIS_STATUS status) {
    if (adapter == nullptr || port == nullptr) return;
    TaskSnapshot s = Snapshot(adapter);
    WdiMessageHeader header = s.Header;
    header.PortId = static_cast<uint16_t>(port->PortNumber);
    WdiEventSendStatusIndicationEx(adapter, &header, header.PortId, s.RequestId,
                                   NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE, s.TransactionId,
                                   status, nullptr, 0, 0);
}

// Works like WdiScanComplete, but the status sent is STATUS_SUCCESS whatever way the discovery
// ended.
void WdiP2pDiscoverComplete(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    TaskSnapshot s = Snapshot(adapter);
    WdiMessageHeader header = s.Header;
    header.PortId = static_cast<uint16_t>(port->PortNumber);
    WdiEventSendStatusIndicationEx(adapter, &header, header.PortId, s.RequestId,
                                   NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE,
                                   s.TransactionId, STATUS_SUCCESS, nullptr, 0, 0);
}

// Lets other modules end the running task without knowing its kind: the row supplies the code. The
// request may be null here because the port is given.
void WdiCompleteRunningTask(AdapterContext* adapter, PortContext* port, NTSTATUS status) {
    if (adapter == nullptr || port == nullptr) return;
    CompleteTask(adapter, nullptr, status, port);
}

// ---------------------------------------------------------------- plain action frames

namespace {

// The sender's refusal ends the OS's task at once; a frame on its way ends
// it through the action-frame machine.
NTSTATUS SendActionFrameTask(AdapterContext* adapter, NDIS_OID_REQUEST* request, void* params,
                             bool isRequest) {
    NTSTATUS status = STATUS_SUCCESS;
    if (StandIn(adapter, request, params, &status)) return status;
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    const auto* parsed = static_cast<const os::wdi::WdiSendActionFrame*>(params);
    if (parsed == nullptr) return NDIS_STATUS_INVALID_DATA;
    status = isRequest ? NdisWdiSendRequestActionFrame(adapter, port, parsed)
                       : NdisWdiSendResponseActionFrame(adapter, port, parsed);
    // The completion carries a general failure, while the sender's exact status goes back to the
    // caller. On success nothing is sent here, since the frame's outcome is not known yet.
    if (status != STATUS_SUCCESS) {
        WdiEventIndicationSendActionComplete(adapter, port, isRequest ? 1 : 0,
                                             STATUS_UNSUCCESSFUL);
    }
    return status;
}

}  // namespace

NTSTATUS WdiTaskSendRequestActionFrame(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                       void* params) {
    return SendActionFrameTask(adapter, request, params, true);
}

NTSTATUS WdiTaskSendResponseActionFrame(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                        void* params) {
    return SendActionFrameTask(adapter, request, params, false);
}

// ---------------------------------------------------------------- port, mode, radio, reset

NTSTATUS WdiTaskCreatePort(AdapterContext* adapter, NDIS_OID_REQUEST* request, void* params) {
    NTSTATUS status = STATUS_SUCCESS;
    if (StandIn(adapter, request, params, &status)) return status;
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    const auto* parsed = static_cast<const os::wdi::WdiCreatePortParameters*>(params);
    // The TLV parameters are copied into the driver's own structure. If the message had none, a
    // null pointer is passed on instead of a zeroed structure, so that the two cases stay
    // distinct.
    NdisWdiCreatePortParameters create{};
    if (parsed != nullptr) {
        create.OpModeMask = parsed->OpModeMask;
        create.PortNumber = parsed->NdisPortNumber;
        create.HasMacAddress =
            (parsed->Presence & os::wdi::WDI_CREATE_PORT_MAC_PRESENT) != 0 ? 1 : 0;
        std::memcpy(create.MacAddress, parsed->MacAddress, MAC_ADDRESS_LENGTH);
    }
    status = NdisWdiTaskCreatePort(adapter, port, request, parsed != nullptr ? &create : nullptr);
    // A port that could not be created still ends the task, so that the OS
    // is not left waiting for a completion that never comes.
    if (status != STATUS_SUCCESS && TaskStillPending(adapter, OID_WDI_TASK_CREATE_PORT)) {
        CompleteTask(adapter, request, status, port);
    }
    if (IsLedChip(adapter->PciDeviceId) && adapter->Registry.OemLedMode == 1 &&
        port->PortNumber == 0) {
        // Applied only to port 0 on the listed devices with OemLedMode 1, and whether or not the
        // create succeeded. This port is the one the request came in on.
        if (adapter->RadioOnMark != 0) {
            ZqCmdLedCtrl(adapter, adapter->Radio.Software);
        } else {
            MlmeRadioOff(adapter, port);
        }
    }
    return status;
}

NTSTATUS WdiTaskDeletePort(AdapterContext* adapter, NDIS_OID_REQUEST* request, void* params) {
    NTSTATUS status = STATUS_SUCCESS;
    if (StandIn(adapter, request, params, &status)) return status;
    const auto* parsed = static_cast<const os::wdi::WdiDeletePortParameters*>(params);
    NdisWdiDeletePortParameters remove{};
    if (parsed != nullptr) remove.PortNumber = parsed->PortId;
    // The port is looked up by the request's own number and may be null; the check is left to the
    // delete call. The port to delete is named separately, in the parameters.
    const uint32_t n = request->PortNumber;
    PortContext* requestPort = n < MAX_PORT_NUM ? adapter->Ports[n] : nullptr;
    return NdisWdiTaskDeletePort(adapter, requestPort, request,
                                 parsed != nullptr ? &remove : nullptr);
}

NTSTATUS WdiTaskChangeOperationMode(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                    void* params) {
    NTSTATUS status = STATUS_SUCCESS;
    if (StandIn(adapter, request, params, &status)) return status;
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    const auto* parsed = static_cast<const os::wdi::WdiChangeOperationModeParameters*>(params);
    if (parsed == nullptr) return NDIS_STATUS_INVALID_DATA;
    // This status stands unless one of the known modes matches the OS's value, so an unknown mode
    // fails but still completes the task below.
    status = NDIS_STATUS_INVALID_DATA;
    static constexpr uint32_t kModes[] = {OP_MODE_STATION,    OP_MODE_MONITOR, OP_MODE_AP,
                                          OP_MODE_P2P_DEVICE, OP_MODE_P2P_GO,  OP_MODE_P2P_CLIENT};
    for (uint32_t mode : kModes) {
        const uint32_t osValue = NdisWdiGetOpModeValue(adapter, mode);
        // A value of 0 marks a mode that has no OS equivalent. It is excluded so that a request
        // with mode 0 does not match it.
        if (osValue != 0 && osValue == parsed->OperationMode) {
            status = NdisWdiSetCurrentOperationMode(adapter, port, parsed->OperationMode);
            break;
        }
    }
    CompleteTask(adapter, request, status, port);
    return status;
}

NTSTATUS WdiTaskSetRadioState(AdapterContext* adapter, NDIS_OID_REQUEST* request, void* params) {
    NTSTATUS status = STATUS_SUCCESS;
    if (StandIn(adapter, request, params, &status)) return status;
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    const auto* parsed = static_cast<const os::wdi::WdiSetRadioStateParameters*>(params);
    uint8_t completeNow = 0;
    // The sanity step can settle the request by setting completeNow; its status is then final and
    // the radio is left alone. Otherwise the status of the actual change replaces it. Either way
    // the event below reports the result.
    status = NdisWdiTaskSetRadioStateSanity(adapter, port, request, &completeNow, parsed);
    if (completeNow == 0) status = NdisWdiTaskSetRadioState(adapter, port, request, parsed);
    WdiEventSetRadioState(adapter, static_cast<uint16_t>(port->PortNumber), 1, status);
    return status;
}

// Ends one peer's link, or a group owner's links to all peers when the address is broadcast. A
// group owner disassociates the peer; other ports take down their own connection.
NTSTATUS WdiTaskDisconnect(AdapterContext* adapter, NDIS_OID_REQUEST* request, void* params) {
    NTSTATUS status = STATUS_SUCCESS;
    if (StandIn(adapter, request, params, &status)) return status;
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    const auto* parsed = static_cast<const os::wdi::WdiDisconnectParameters*>(params);
    if (port == nullptr || parsed == nullptr || port->PortNumber >= WDI_MAX_PORTS) {
        return STATUS_UNSUCCESSFUL;
    }
    std::atomic<uint8_t>& wait = adapter->DisconnectWait[port->PortNumber];
    const bool groupOwner = port->PortType == PORT_TYPE_P2P_GO;
    const bool broadcast = std::memcmp(parsed->PeerMacAddress, kBroadcast, 6) == 0;
    const MacTableEntry* peer = MlmeSyncMacTabMatchedBssid(port, parsed->PeerMacAddress);
    // An unknown peer is an error except for a group owner's broadcast, which matches no table
    // entry. The completion is still sent, so the OS is not left waiting.
    if (peer == nullptr && !(broadcast && groupOwner)) {
        WdiEventIndicationDisconnectComplete(adapter, port);
        wait = 0;
        return STATUS_UNSUCCESSFUL;
    }
    // Set before the disconnect starts, because its end may be reported from another thread before
    // this function returns.
    wait = 1;
    if (port->PortType == PORT_TYPE_P2P_GO || port->PortType == PORT_TYPE_P2P_CLIENT) {
        adapter->PortOp[port->PortNumber].MiracastActive = 0;
        ZQCmdUpdateMiracastMode(adapter, 0);
    }
    if (groupOwner) {
        status = NdisWdiSetOidDot11DisassociatePeerRequest(adapter, port, parsed->PeerMacAddress,
                                                           parsed->ReasonCode);
        if (status != STATUS_SUCCESS || !broadcast) {
            WdiEventIndicationDisconnectComplete(adapter, port);
            if (status != STATUS_SUCCESS && status != STATUS_PENDING &&
                KeGetCurrentIrql() != DISPATCH_LEVEL) {
                wait = 0;
            }
        } else {
            // If the mark has been cleared in the meantime no completion is sent from here, which
            // avoids a second one.
            if (wait == 1) WdiEventIndicationDisconnectComplete(adapter, port);
            wait = 0;
        }
        return status;
    }
    // peer cannot be null here: the one case that passes without a peer belongs to a group owner,
    // and that branch has returned.
    WdiInjectDatapathFrame(adapter, peer->WlanIndex);
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        ZQEnqueueInternalCmd(adapter, port, INTERNAL_CMD_DISCONNECT, parsed,
                             sizeof(os::wdi::WdiDisconnectParameters));
        return STATUS_SUCCESS;
    }
    status = DisconnectRequest(adapter, port, 0);
    // With no connection to end, no later event would complete the task, so it is completed here.
    // Success and pending leave the mark at 1.
    if (status == STATUS_INVALID_DEVICE_STATE) {
        WdiEventIndicationDisconnectComplete(adapter, port);
        wait = 0;
    } else if (status != STATUS_SUCCESS && status != STATUS_PENDING) {
        wait = 0;
    }
    return status;
}

NTSTATUS WdiTaskDot11Reset(AdapterContext* adapter, NDIS_OID_REQUEST* request, void* params) {
    NTSTATUS status = STATUS_SUCCESS;
    if (StandIn(adapter, request, params, &status)) return status;
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    const auto* parsed = static_cast<const os::wdi::WdiDot11ResetParameters*>(params);
    if (port == nullptr || parsed == nullptr) return STATUS_UNSUCCESSFUL;
    // The network is taken down before the address changes and brought up again afterwards, so it
    // does not run with one address while the port holds another.
    if ((parsed->Presence & os::wdi::WDI_DOT11_RESET_MAC_PRESENT) != 0) {
        ZqCmdActivateDeactivateNetwork(adapter, port, 0);
        std::memcpy(port->MacAddress, parsed->ConfiguredMacAddress, MAC_ADDRESS_LENGTH);
        NdisCommonNotifyPortState(port, 0, 255);
        ZqCmdActivateDeactivateNetwork(adapter, port, 1);
    }
    if (port->PortType != PORT_TYPE_NONE && port->PortType != PORT_TYPE_AP) {
        if (port->PortType > PORT_TYPE_P2P_DEVICE && port->PortNumber < MAX_PORT_NUM) {
            adapter->PortOp[port->PortNumber].MiracastActive = 0;
            ZQCmdUpdateMiracastMode(adapter, 0);
        }
        // A running station scan is ended before the reset, and its flag is cleared last, after
        // its completion has been handled.
        if (port->PortType == PORT_TYPE_STATION &&
            (adapter->AdapterFlags.load() & AF_SCAN_RUNNING) != 0) {
            ScanResetNeighborAPInfoList(adapter);
            ZqCmdSendAbortScan(adapter, port);
            MlmeSyncScanComplete(adapter, port, STATUS_SUCCESS);
            ClearAdapterFlagLocked(adapter, AF_SCAN_RUNNING, __func__);
        }
        status = NdisWdiMPInfoResetRequest(adapter, port, parsed->ResetType);
    } else {
        // AP ports, and ports with no type yet, take this path, which has no use for the reset
        // type.
        status = NdisWdiApInfoResetRequest(adapter, port);
    }
    // Sent whether the reset worked or not, with its status, so the task ends either way.
    CompleteTask(adapter, request, status, port);
    return status;
}
