#include "driver/platform/ndis6/n6indicate_conn.h"

#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "driver/platform/wdi/wditask.h"

namespace {

constexpr uint32_t kNativeRefusedFirst = 0x40030002;
constexpr uint32_t kNativeRefusedLast = 0x40030005;
constexpr uint32_t kNativeConnectionCompletion = 0x40030005;

}  // namespace

void N6PlatformIndicateScanStatus(AdapterContext* adapter, PortContext* port, NDIS_STATUS status,
                                  uint8_t clearScanFlags, uint8_t) {
    if (adapter == nullptr || port == nullptr) return;
    if (clearScanFlags != 0) {
        ClearAdapterFlagLocked(adapter, AF_SCAN_RUNNING | AF_OS_SCAN_PENDING, __func__);
    }
    // One completion per owed scan: the byte is taken, not read.
    if (adapter->ScanCompletionOwed.exchange(0) == 0) return;
    if (port->PortNumber == 0) adapter->TaskCb.CompletionSent[WDI_COMPLETION_SLOT_SCAN] = 0;
    WdiScanComplete(adapter, port, status);
    if (adapter->ScanRequestTimeoutTimer.Created != 0) {
        PlatformCancelTimer(&adapter->ScanRequestTimeoutTimer, nullptr);
    }
}

void N6PlatformIndicateRadioManually(AdapterContext* adapter) {
    WdiGeneratorSetRadioState(adapter, STATUS_SUCCESS);
}

void N6PlatformIndicateSetRadioState(AdapterContext* adapter, uint16_t portId) {
    WdiEventSetRadioState(adapter, portId, 0, STATUS_SUCCESS);
}

void PlatformIndicateDot11Status(AdapterContext* adapter, PortContext*, uint32_t code,
                                 const void*, uint32_t) {
    if (adapter == nullptr || (adapter->AdapterFlags.load() & AF_HALTING) != 0) return;
    if (code >= kNativeRefusedFirst && code <= kNativeRefusedLast) {
        DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "native status 0x%08x not delivered", code);
        return;
    }
    DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "native status 0x%08x", code);
}

void N6PlatformIndicateScanDoneHook(AdapterContext*, PortContext* port) {
    DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "split scan done on port %u",
             port != nullptr ? port->PortNumber : 0u);
}

void PlatformNoOpCallback(void*, PortContext*, PlatformTimer*, void*) {}

NDIS_STATUS N6PlatformIndicateConnectionCompletion(AdapterContext* adapter, PortContext* port,
                                                   NDIS_STATUS status, uint32_t callerCode) {
    if (adapter == nullptr || port == nullptr) return STATUS_SUCCESS;
    const uint32_t native[2] = {0x00080180u, static_cast<uint32_t>(status)};
    PlatformIndicateDot11Status(adapter, port, kNativeConnectionCompletion, native,
                                sizeof(native));
    NdisAcquireSpinLock(&adapter->TaskLock);
    WdiMessageHeader header = adapter->TaskCb.HeaderCopy;
    void* requestId = adapter->TaskCb.RequestId;
    const uint32_t transactionId = adapter->TaskCb.TransactionId;
    const uint32_t task = adapter->TaskCb.CurrentTaskOid;
    NdisReleaseSpinLock(&adapter->TaskLock);
    NDIS_STATUS code = NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE;
    if (task == OID_WDI_TASK_ROAM) {
        port->RoamState[0] = 0;
        port->RoamState[1] = 0;
        code = NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE;
    }
    header.PortId = static_cast<uint16_t>(port->PortNumber);
    DBGPRINT(DBG_WDI, DBG_LVL_INFO, "connection completion on port %u, status 0x%x (caller %u)",
             port->PortNumber, status, callerCode);
    WdiEventSendStatusIndicationEx(adapter, &header, header.PortId, requestId, code, transactionId,
                                   status == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL,
                                   nullptr, 0, 0);
    if (status != STATUS_SUCCESS) port->LinkFailureMark = 1;
    return STATUS_SUCCESS;
}

void N6PlatformIndicateConnectionStartHook(AdapterContext*, PortContext* port, uint32_t callerCode) {
    DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "connection start on port %u (caller %u)",
             port != nullptr ? port->PortNumber : 0u, callerCode);
}
