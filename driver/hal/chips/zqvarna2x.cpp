#include "driver/hal/chips/zqvarna2x.h"

#include "driver/hal/common/hal.h"
#include "driver/hal/common/hal_int.h"
#include "driver/hal/common/hal_pm.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/n6pciint.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"

namespace {

constexpr uint32_t kRxRing0Done = 1u << 2;  // host RX ring 0 (data)
constexpr uint32_t kRxRing1Done = 1u << 0;  // host RX ring 1 (firmware events)
constexpr uint32_t kRxRing2DoneWren = 1u << 1;
constexpr uint32_t kRxRing2Done = 1u << 22;
constexpr uint32_t kHdmaDump = 1u << 20;
constexpr uint32_t kTracedOnly = 1u << 21;
constexpr uint32_t kDownloadRingDone = 1u << 26;
constexpr uint32_t kCmdRingDone = 1u << 27;
constexpr uint32_t kFwToHostEnableBits = 0xFFFF;
constexpr uint32_t kL1Block = 1u << 9;
constexpr uint32_t kL1ssBlocks = 0xC00;
constexpr uint8_t kAspmAllowed = 0;
constexpr uint8_t kAspmL1Blocked = 1;
constexpr uint8_t kAspmL1ssBlocked = 2;

constexpr DriverOwnVariant kDriverOwn{true, false, true, true};

bool IsWren(const AdapterContext* adapter) { return adapter->PciDeviceId == PCI_DEVICE_ID_WREN; }

}  // namespace

NTSTATUS AsicVarna2xReadChipId(AdapterContext* adapter) {
    static constexpr ChipIdRegs kRegs{0x7C00E260, 0x18007001, 0xE0200, 0xE0020, {}};
    return HalReadChipIdThroughRemap(adapter, kRegs);
}

// ---------------------------------------------------------------- interrupts

bool AsicVarna2xPciIsr(AdapterContext* adapter, bool* queueDpc, uint32_t* targetProcessors) {
    return HalPciIsr(adapter, AsicVarna2xDisableInterrupt, queueDpc, targetProcessors);
}

bool AsicVarna2xPciMsr(AdapterContext* adapter, uint32_t messageId, bool* queueDpc,
                       uint32_t* targetProcessors) {
    DBGPRINT(DBG_DATAPATH, DBG_LVL_VERBOSE, "MSI message %u", messageId);
    return HalPciIsr(adapter, AsicVarna2xDisableInterrupt, queueDpc, targetProcessors);
}

void AsicVarna2xPciHandleInterrupt(AdapterContext* adapter) {
    HalPciHandleInterrupt(adapter, AsicVarna2xPciHandleInterruptCommon, AsicVarna2xEnableInterrupt);
}

void AsicVarna2xPciHandleInterruptInternal(AdapterContext* adapter) {
    HalPciHandleInterruptInternal(adapter, AsicVarna2xPciHandleInterruptCommon,
                                  AsicVarna2xEnableInterrupt);
}

NTSTATUS AsicVarna2xPciHandleInterruptCommon(AdapterContext* adapter) {
    HifPciContext* hif = adapter->HifPciContext;
    uint32_t status = HalIntRead(adapter, HOST_INT_STATUS);
    if (status == DEVICE_GONE) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "interrupt status all ones: device gone%s",
                 (adapter->AdapterFlags.load() & AF_SUSPENDED) != 0 ? " (suspended)" : "");
        return STATUS_UNSUCCESSFUL;
    }
    const uint32_t pcie = HalIntRead(adapter, PCIE_MAC_INT_STATUS);
    const uint32_t fw = HalIntRead(adapter, FW_TO_HOST_STATUS);
    const uint32_t ring2Bit = IsWren(adapter) ? kRxRing2DoneWren : kRxRing2Done;
    if (!N6PciRxRingDue(hif, 0, status & kRxRing0Done)) status &= ~kRxRing0Done;
    if (!N6PciRxRingDue(hif, 2, status & ring2Bit)) status &= ~ring2Bit;
    if ((status & kRxRing0Done) != 0 && RxDmaqStat(adapter, 0) == 0) status &= ~kRxRing0Done;

    HW_IO_WRITE32(adapter, HOST_INT_STATUS, status);
    HW_IO_WRITE32(adapter, PCIE_MAC_INT_STATUS, pcie);
    if (hif != nullptr) hif->LastIntStatus.store(status);
    DBGPRINT(DBG_DATAPATH, DBG_LVL_VERBOSE, "interrupt 0x%08x pcie 0x%08x fw 0x%08x", status, pcie,
             fw);

    const bool pcieError = pcie != DEVICE_GONE && (pcie & VARNA2X_PCIE_ERROR) != 0;
    const bool fwError = fw != DEVICE_GONE && (fw & FW_STATUS_ERROR) != 0;
    if (pcieError || fwError) {
        HW_IO_WRITE32(adapter, FW_TO_HOST_STATUS, fwError ? FW_STATUS_ERROR : 0);
        if (pcieError) {
            adapter->PcieErrorCount.fetch_add(1);
            HalPostRecovery(adapter, RECOVERY_TYPE_PCIE_ERROR);
        }
        if (fwError) {
            adapter->FwErrorCount.fetch_add(1);
            HalPostRecovery(adapter, RECOVERY_TYPE_FW_ERROR);
        }
        return STATUS_UNSUCCESSFUL;
    }

    if ((status & (1u << 31)) != 0) DBGPRINT(DBG_DATAPATH, DBG_LVL_INFO, "interrupt bit 31");
    if ((status & kDownloadRingDone) != 0) N6PciTxRingCmdDmaDoneInterrupt(hif, 3, false);
    if ((status & kCmdRingDone) != 0) N6PciTxRingCmdDmaDoneInterrupt(hif, 2, false);
    if ((status & kTracedOnly) != 0) DBGPRINT(DBG_DATAPATH, DBG_LVL_INFO, "interrupt bit 21");
    const uint32_t ringBits[HIF_RX_RING_COUNT] = {kRxRing0Done, kRxRing1Done, ring2Bit};
    for (uint32_t ring = 0; ring < HIF_RX_RING_COUNT; ++ring) {
        if ((status & ringBits[ring]) == 0) continue;
        if (adapter->Registry.OpMode == 1) {
            DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "RX ring %u done, not served in this mode", ring);
            continue;
        }
        N6PciGetRxDonePktByRing(hif, ring);
    }
    if ((status & kHdmaDump) != 0) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "interrupt bit 20: DMA state");
        if (adapter->ChipOps.ShowHdmaInfo != nullptr) adapter->ChipOps.ShowHdmaInfo(adapter);
    }
    if ((status & INT_SOFTWARE) != 0) AsicVarna2xProcessSoftwareInterrupt(adapter);
    return STATUS_SUCCESS;
}

void AsicVarna2xDisableInterrupt(AdapterContext* adapter) {
    HW_IO_WRITE32(adapter, HOST_INT_ENABLE, 0);
    HalRegisterUpdate(adapter, PCIE_MAC_INT_ENABLE, VARNA2X_PCIE_ERROR, 0);
}

void AsicVarna2xEnableInterrupt(AdapterContext* adapter) {
    HW_IO_WRITE32(adapter, HOST_INT_ENABLE, 0);
    HW_IO_WRITE32(adapter, HOST_INT_ENABLE, IsWren(adapter) ? VARNA2X_INT_MASK_WREN : VARNA2X_INT_MASK);
    HalRegisterUpdate(adapter, FW_TO_HOST_ENABLE, 0, kFwToHostEnableBits);
    HalRegisterUpdate(adapter, PCIE_MAC_INT_ENABLE, 0, VARNA2X_PCIE_ERROR);
}

void AsicVarna2xProcessSoftwareInterrupt(AdapterContext* adapter) {
    DBGPRINT(DBG_DATAPATH, DBG_LVL_INFO, "firmware software interrupt 0x%08x",
             HalIntRead(adapter, FW_TO_HOST_STATUS));
}

// ---------------------------------------------------------------- ownership and link power

NTSTATUS AsicVarna2xHifPciPmSetDriverOwn(AdapterContext* adapter) {
    return HalHifPciPmSetDriverOwn(adapter, kDriverOwn);
}

void AsicVarna2xPcieLTRValue(AdapterContext* adapter, uint8_t mode, uint8_t noOwnership) {
    HalPcieLTRValue(adapter, mode, noOwnership, false);
}

void AsicVarna2xPcieMacL1Ctrl(AdapterContext* adapter, uint8_t allow) {
    if ((adapter->Registry.PciLinkCtrl & 0x2) == 0) return;
    NdisAcquireSpinLock(&adapter->AspmLock);
    uint8_t& state = adapter->AspmState;
    if (allow != 0 && state < kAspmL1ssBlocked) {
        HalRegisterUpdate(adapter, PCIE_MAC_L1_BLOCKS, kL1Block, 0);
        state = kAspmL1ssBlocked;
    } else if (allow == 0 && state != kAspmL1Blocked) {
        HalRegisterUpdate(adapter, PCIE_MAC_L1_BLOCKS, 0, kL1Block);
        state = kAspmL1Blocked;
    }
    NdisReleaseSpinLock(&adapter->AspmLock);
}

void AsicVarna2xPcieAspmCtl(AdapterContext* adapter, uint8_t mode) {
    NdisAcquireSpinLock(&adapter->AspmLock);
    uint8_t& state = adapter->AspmState;
    if (adapter->AspmLinkHold == 1 && state == kAspmL1Blocked) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "ASPM held for the link");
    } else if (mode == 0) {
        if (state != kAspmAllowed) {
            HalRegisterUpdate(adapter, PCIE_MAC_L1_BLOCKS, kL1Block | kL1ssBlocks, 0);
            state = kAspmAllowed;
            HW_IO_WRITE32(adapter, PCIE_MAC_LTR_VALUE, LTR_VALUE_NORMAL);
        }
    } else if (mode == 1) {
        if (adapter->AspmLinkHold == 0 && state == kAspmAllowed && adapter->AspmPlatformQuirk == 0) {
            DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "ASPM block not needed");
        } else if (state == kAspmL1ssBlocked ||
                   (state == kAspmAllowed && adapter->AspmPlatformQuirk == 1)) {
            HalRegisterUpdate(adapter, PCIE_MAC_L1_BLOCKS, 0, kL1Block | kL1ssBlocks);
            state = kAspmL1Blocked;
            HW_IO_WRITE32(adapter, PCIE_MAC_LTR_VALUE, LTR_VALUE_HOLD);
        }
    } else if (state == kAspmAllowed) {
        HalRegisterUpdate(adapter, PCIE_MAC_L1_BLOCKS, 0, kL1ssBlocks);
        state = kAspmL1ssBlocked;
        HW_IO_WRITE32(adapter, PCIE_MAC_LTR_VALUE, LTR_VALUE_HOLD);
    }
    NdisReleaseSpinLock(&adapter->AspmLock);
}

void AsicVarna2xFillIntPmOps(ChipOps* ops) {
    ops->DisableInterrupt = AsicVarna2xDisableInterrupt;
    ops->EnableInterrupt = AsicVarna2xEnableInterrupt;
    ops->PciHandleInterrupt = AsicVarna2xPciHandleInterrupt;
    ops->PciIsr = AsicVarna2xPciIsr;
    ops->PciMsr = AsicVarna2xPciMsr;
    ops->ReadHostIntStatus = AsicReadHostIntStatus;
    ops->HifPciPmSetDriverOwn = AsicVarna2xHifPciPmSetDriverOwn;
    ops->SysinfraWakeup = AsicSysinfraWakeup;
    ops->PmSetFwOwn = AsicPmSetFwOwn;
    ops->PmIsDriverOwn = AsicPmIsDriverOwn;
    ops->PmSetDriverOwn = AsicPmSetDriverOwn;
    ops->PcieConfigAspmL1ss = AsicPcieConfigAspmL1ss;
    ops->PcieMacL1ssEnable = AsicPcieMacL1ssEnable;
    ops->LowPowerEnableInit = AsicLowPowerEnableInit;
    ops->PcieLTRValue = AsicVarna2xPcieLTRValue;
    ops->PcieMacL1Ctrl = AsicVarna2xPcieMacL1Ctrl;
    ops->PcieAspmCtl = AsicVarna2xPcieAspmCtl;
    ops->AutoDetectL1ssCap = AsicAutoDetectL1ssCap;
}
