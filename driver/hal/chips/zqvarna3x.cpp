#include "driver/hal/chips/zqvarna3x.h"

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
