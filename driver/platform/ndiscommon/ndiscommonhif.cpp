#include "driver/platform/ndiscommon/ndiscommonhif.h"

#include "driver/Common/common.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"

ControlThreadHandlerFn gControlThreadHandler = nullptr;
IntHandlerThreadHandlerFn gIntHandlerThreadHandler = nullptr;

NTSTATUS NdisCommonHifControlThreadHandler(PortContext* port, uint32_t commandId, uint8_t* payload,
                                           uint32_t payloadLength) {
    if (gControlThreadHandler == nullptr) return STATUS_NOT_SUPPORTED;
    return gControlThreadHandler(port, commandId, payload, payloadLength);
}

NTSTATUS NdisCommonHifIntHandlerThreadHandler(PortContext* port, uint32_t commandId) {
    if (gIntHandlerThreadHandler == nullptr) return STATUS_NOT_SUPPORTED;
    return gIntHandlerThreadHandler(port, commandId);
}

NTSTATUS NdisCommonHifCmdSendMsg(AdapterContext* adapter, CmdMsg* message) {
    if (adapter == nullptr || adapter->ChipOps.CmdSendMsg == nullptr) return STATUS_NOT_SUPPORTED;
    return adapter->ChipOps.CmdSendMsg(adapter, message);
}

NTSTATUS NdisCommonHifPmSetDriverOwn(AdapterContext*) { return STATUS_NOT_SUPPORTED; }
NTSTATUS NdisCommonHifPmSetFwOwn(AdapterContext*, uint8_t) { return STATUS_NOT_SUPPORTED; }
NTSTATUS NdisCommonHifWakeupChip(AdapterContext* adapter) {
    if (adapter->ChipOps.SysinfraWakeup == nullptr) return STATUS_SUCCESS;
    return adapter->ChipOps.SysinfraWakeup(adapter);
}
void NdisCommonHifCreateThreads(AdapterContext*) {}
void NdisCommonHifExitThreads(AdapterContext*) {}

NTSTATUS NdisCommonHifInterfaceDriverEntry(void*, const char16_t*) { return STATUS_SUCCESS; }
void NdisCommonHifInterfaceDriverUnload(void*) {}
void* NdisCommonHifGetDeviceObject(AdapterContext* adapter) {
    return adapter != nullptr ? adapter->MiniportAdapterHandle : nullptr;
}

void IoErrRecovery(AdapterContext* adapter, bool countRead) {
    HifPciContext* hif = adapter->HifPciContext;
    if (!countRead || hif == nullptr) return;
    const uint32_t count = hif->RemovedReadCount.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count != HIF_REMOVED_READS_FIRST_RESET && count != HIF_REMOVED_READS_SECOND_RESET) return;
    if (count == HIF_REMOVED_READS_SECOND_RESET) {
        hif->RemovedReadCount.store(0, std::memory_order_relaxed);
    }
    DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "%u register reads found the device gone: reset", count);
    const uint32_t type = RECOVERY_TYPE_PLATFORM_RESET;
    const NTSTATUS status = ZQEnqueueInternalCmd(adapter, adapter->Ports[0],
                                                 INTERNAL_CMD_ERROR_RECOVERY, &type, sizeof(type));
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "platform-level reset request refused 0x%08x",
                 static_cast<uint32_t>(status));
    }
}
