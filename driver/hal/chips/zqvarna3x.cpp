#include "driver/hal/chips/zqvarna3x.h"

#include "driver/hal/chips/zqvarna2x_fwdl.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"

namespace {
constexpr uint32_t kRomVersionRegister = 0x88000004;
}

void AsicVarna3xQueryRomVersion(AdapterContext* adapter) {
    if (adapter->Registry.RomVer != 0) return;
    uint32_t value = 0;
    HW_IO_READ32(adapter, kRomVersionRegister, &value);
    if (value == 0) DBGPRINT(DBG_INIT, DBG_LVL_WARN, "ROM version register reads 0");
    adapter->HwVersionIndex = value & 0xFF;
}

NTSTATUS AsicVarna3xLoadRomPatch(AdapterContext* adapter) {
    return FwDlLoadRomPatch(adapter, FwDlGeneration::Varna3x);
}

NTSTATUS AsicVarna3xLoadFirmware(AdapterContext* adapter) {
    return FwDlLoadFirmware(adapter, FwDlGeneration::Varna3x);
}

NTSTATUS AsicVarna3xEraseFirmware(AdapterContext*) {
    DBGPRINT(DBG_INIT, DBG_LVL_INFO, "erase: a running firmware is kept");
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS AsicVarna3xDownloadBufferBin(AdapterContext* adapter) {
    return AsicVarna2xDownloadBufferBin(adapter);
}
