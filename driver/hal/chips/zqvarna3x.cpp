#include "driver/hal/chips/zqvarna3x.h"

#include "driver/hal/common/hal_int.h"
#include "driver/hal/common/hal_pm.h"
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

namespace {
constexpr DriverOwnVariant kDriverOwn{false, true, false, false};

void ConfigIntMask(AdapterContext* adapter, uint8_t enable) {
    if (adapter->ChipOps.ConfigIntMask == nullptr) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "chip has no ConfigIntMask routine");
        return;
    }
    adapter->ChipOps.ConfigIntMask(adapter, enable);
}

NTSTATUS CommonPass(AdapterContext* adapter) {
    if (adapter->ChipOps.PciHandleInterruptCommon == nullptr) return STATUS_UNSUCCESSFUL;
    return adapter->ChipOps.PciHandleInterruptCommon(adapter);
}
}  // namespace

bool AsicVarna3xPciIsr(AdapterContext* adapter, bool* queueDpc, uint32_t* targetProcessors) {
    return HalPciIsr(adapter, AsicVarna3xDisableInterrupt, queueDpc, targetProcessors);
}

bool AsicVarna3xPciMsr(AdapterContext* adapter, uint32_t messageId, bool* queueDpc,
                       uint32_t* targetProcessors) {
    DBGPRINT(DBG_DATAPATH, DBG_LVL_VERBOSE, "MSI message %u", messageId);
    return HalPciIsr(adapter, AsicVarna3xDisableInterrupt, queueDpc, targetProcessors);
}

void AsicVarna3xPciHandleInterrupt(AdapterContext* adapter) {
    HalPciHandleInterrupt(adapter, CommonPass, AsicVarna3xEnableInterrupt);
}

void AsicVarna3xPciHandleInterruptInternal(AdapterContext* adapter) {
    HalPciHandleInterruptInternal(adapter, CommonPass, AsicVarna3xEnableInterrupt);
}

void AsicVarna3xDisableInterrupt(AdapterContext* adapter) { ConfigIntMask(adapter, 0); }

void AsicVarna3xEnableInterrupt(AdapterContext* adapter) {
    if (adapter->Registry.FWIndexLogCheck != 0) {
        const uint32_t fwEnable = HalIntRead(adapter, FW_TO_HOST_ENABLE);
        if (fwEnable != DEVICE_GONE && (fwEnable & VARNA3X_FW_LOG_INT) == 0) {
            HW_IO_WRITE32(adapter, FW_TO_HOST_ENABLE, fwEnable | VARNA3X_FW_LOG_INT);
            DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "firmware log interrupt on: 0x%08x",
                     HalIntRead(adapter, FW_TO_HOST_ENABLE));
        }
    }
    ConfigIntMask(adapter, 0);
    ConfigIntMask(adapter, 1);
}

void AsicVarna3xProcessSoftwareInterrupt(AdapterContext* adapter) {
    DBGPRINT(DBG_DATAPATH, DBG_LVL_INFO, "firmware software interrupt 0x%08x",
             HalIntRead(adapter, FW_TO_HOST_STATUS));
}

NTSTATUS AsicVarna3xHifPciPmSetDriverOwn(AdapterContext* adapter) {
    return HalHifPciPmSetDriverOwn(adapter, kDriverOwn);
}

void AsicVarna3xPcieLTRValue(AdapterContext* adapter, uint8_t mode, uint8_t noOwnership) {
    HalPcieLTRValue(adapter, mode, noOwnership, true);
}

NTSTATUS AsicVarna3xSysinfraWakeup(AdapterContext* adapter) { return AsicSysinfraWakeup(adapter); }
void AsicVarna3xLowPowerEnableInit(AdapterContext* adapter) { AsicLowPowerEnableInit(adapter); }
void AsicVarna3xAutoDetectL1ssCap(AdapterContext* adapter) { AsicAutoDetectL1ssCap(adapter); }

void AsicVarna3xFillIntPmOps(ChipOps* ops) {
    ops->DisableInterrupt = AsicVarna3xDisableInterrupt;
    ops->EnableInterrupt = AsicVarna3xEnableInterrupt;
    ops->PciHandleInterrupt = AsicVarna3xPciHandleInterrupt;
    ops->PciIsr = AsicVarna3xPciIsr;
    ops->PciMsr = AsicVarna3xPciMsr;
    ops->ReadHostIntStatus = AsicReadHostIntStatus;
    ops->HifPciPmSetDriverOwn = AsicVarna3xHifPciPmSetDriverOwn;
    ops->SysinfraWakeup = AsicVarna3xSysinfraWakeup;
    ops->PmSetFwOwn = AsicPmSetFwOwn;
    ops->PmIsDriverOwn = AsicPmIsDriverOwn;
    ops->PmSetDriverOwn = AsicPmSetDriverOwn;
    ops->PcieConfigAspmL1ss = AsicPcieConfigAspmL1ss;
    ops->PcieMacL1ssEnable = AsicPcieMacL1ssEnable;
    ops->LowPowerEnableInit = AsicVarna3xLowPowerEnableInit;
    ops->PcieLTRValue = AsicVarna3xPcieLTRValue;
    ops->AutoDetectL1ssCap = AsicVarna3xAutoDetectL1ssCap;
}
