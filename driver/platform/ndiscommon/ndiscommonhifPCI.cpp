#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"

HwIoRead32Fn gHwIoRead32 = nullptr;
HwIoWrite32Fn gHwIoWrite32 = nullptr;

namespace {

void WatchAccess(AdapterContext* adapter, uint32_t address) {
    if (adapter->Registry.MmioMonitorEn != 0 && adapter->ChipOps.CheckRegisterAddress != nullptr) {
        adapter->ChipOps.CheckRegisterAddress(address);
    }
}

}  // namespace

NTSTATUS HW_IO_READ32(AdapterContext* adapter, uint32_t address, uint32_t* value) {
    *value = 0;
    WatchAccess(adapter, address);
    if (gHwIoRead32 == nullptr) return STATUS_NOT_SUPPORTED;
    return gHwIoRead32(adapter, address, value);
}

NTSTATUS HW_IO_WRITE32(AdapterContext* adapter, uint32_t address, uint32_t value) {
    WatchAccess(adapter, address);
    if (gHwIoWrite32 == nullptr) return STATUS_NOT_SUPPORTED;
    return gHwIoWrite32(adapter, address, value);
}
