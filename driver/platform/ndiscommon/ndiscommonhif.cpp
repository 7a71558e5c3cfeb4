#include "driver/platform/ndiscommon/ndiscommonhif.h"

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
