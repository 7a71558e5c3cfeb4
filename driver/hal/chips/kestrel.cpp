#include "driver/hal/chips/kestrel.h"

#include <cstring>

#include "driver/hal/chips/zqvarna3x.h"
#include "driver/hal/common/hal.h"
#include "driver/hal/common/hal_int.h"
#include "driver/hal/common/hal_pm.h"
#include "driver/platform/ndiscommon/n6pciint.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

constexpr ChipAddressMapRow kMap[] = {
    {0x7C020000, 0x0D0000, 0x10000},  // DMA engine and host interrupts
    {0x7C060000, 0x0E0000, 0x10000},  // ownership and firmware state
    {0x7C000000, 0x0F0000, 0x10000},  // remap and reset control
    {0x74030000, 0x110000, 0x10000},  // PCIe MAC
    {0x70020000, 0x1F0000, 0x10000},  // infrastructure
    {0x54000000, 0x002000, 0x1000},   // host DMA marks
    {0x820C0000, 0x008000, 0x4000},   // packet buffer manager
    {0x820C8000, 0x00C000, 0x2000},   // packet switch
    {0x820D0000, 0x120000, 0x10000},  // station table
    {0, 0, 0},
};

constexpr RemapWindowDesc kRemapL1{0x7C0500D0, 0xFFFF0000, 16, 0x130000};
constexpr RemapWindowDesc kRemapL2{0x7C095000, 0xFFFFF000, 12, 0x180000};
constexpr RemapWindowPair kRemapWindows{&kRemapL1, &kRemapL2};

constexpr DmaschedConfig kDmasched = {
    1,
    0x0FFF,
    0x0FFF,
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {0x100, 0x100, 0x100, 0x100, 0x100, 0x100, 0x100, 0x100,
     0x100, 0x100, 0x100, 0x100, 0x100, 0x100, 0x100, 0x100},
    {0x003, 0x003, 0x003, 0x003, 0x003, 0x003, 0x003, 0x003,
     0x003, 0x003, 0x003, 0x003, 0x003, 0x003, 0x003, 0x003},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
     0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    0,
    0,
    {DMASCHED_GROUPS,
     {0x7C02601C, 0x00000FFF, 0},
     {0x7C02601C, 0x0FFF0000, 16},
     0x7C026010,
     1u << 16,
     {0x7C026020, 0x0FFF0000, 16},
     {0x7C026020, 0x00000FFF, 0},
     0x7C026060,
     0xF,
     0x7C02600C,
     1u << 16,
     0x7C026070,
     0xF,
     0x7C026018,
     0x000000FF,
     0,
     0x0000FF00,
     8},
};

constexpr char kPcieSwitchProducts[][KESTREL_PRODUCT_CODE_SIZE] = {"QV-PSW-2301", "QV-PSW-2412"};

constexpr uint32_t kChipIdTraced[] = {0x10204, 0x10208};

void KestrelFillChipInfo(AdapterContext* adapter) {
    ChipInfo* info = &adapter->ChipInfo;
    HalChipInfoCommon(info);
    info->FwRamImageName = "WIFI_RAM_IMAGE_KESTREL_1_1.bin";
    info->RomPatchImageName = "WIFI_KESTREL_ROMPATCH_1_1_hdr.bin";
    info->EepromImageName = "EEPROM_KESTREL.bin";
    info->PwrLimitFileName =
        adapter->ModuleFormFactor == KESTREL_FORM_FACTOR_S ? "qvowl5s.dat" : "qvowl5.dat";
    info->MaxBandwidth = CHIP_BW_160;
    info->PcieLinkRetrainCap = 1;
    info->TasCap = 1;
    info->DynamicDtimMode = 1;
    info->L1ssCapReg = 0x74030D04;
    info->DlyIntValue = 0x33;
    info->RxIntMask = 0xF;
    info->TxIntMask = 0x260000F0;
    info->StaRecLenCap = 11454;
    static constexpr uint32_t kCalIds[] = {100, 101, 200, 208};
    HalSetCalIds(info, kCalIds);
    info->DmaschedTable = &kDmasched;
    info->RemapWindows = &kRemapWindows;
}

// The SMBIOS product name is platform data: it need not be terminated, so
// the comparison stays inside its 64 bytes.
bool IsPcieSwitchProduct(const char (&productName)[64]) {
    for (const auto& code : kPcieSwitchProducts) {
        const size_t codeLength = strnlen(code, sizeof(code));
        if (codeLength != 0 && codeLength <= sizeof(productName) &&
            std::memcmp(productName, code, codeLength) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

void fwLogMmioHandler() {}

std::span<const ChipAddressMapRow> KestrelChipAddressMap() { return kMap; }
std::span<const char[KESTREL_PRODUCT_CODE_SIZE]> KestrelPcieSwitchProducts() {
    return kPcieSwitchProducts;
}

void KestrelInitChipOps(ChipOps* ops) {
    *ops = ChipOps{};
    ops->PreFirmwareDownloadInit = KestrelPreFirmwareDownloadInit;
    ops->TranslateChipAddress = KestrelTranslateChipAddress;
    AsicVarna3xFillIntPmOps(ops);
    ops->PciHandleInterruptCommon = KestrelPciHandleInterruptCommon;
    ops->ConfigIntMask = KestrelConfigIntMask;
    ops->PcieAspmCtl = KestrelPcieAspmCtl;
}

void KestrelChipSetup(AdapterContext* adapter) {
    KestrelFillChipInfo(adapter);
    KestrelInitChipOps(&adapter->ChipOps);
    HalInstallChipProfile(adapter, false, VARNA3X_CMD_RING);
}

NTSTATUS KestrelReadChipId(AdapterContext* adapter) {
    static constexpr ChipIdRegs kRegs{0x7C095000, 0x70011840, 0x10200, 0x10020, kChipIdTraced};
    return HalReadChipIdThroughRemap(adapter, kRegs);
}

NTSTATUS KestrelPreFirmwareDownloadInit(AdapterContext* adapter) {
    if (adapter->Registry.RomVer == 0) KestrelFillChipInfo(adapter);
    const NTSTATUS status = HalPreDownloadWaitRomReady(adapter, VARNA3X_ROM_READY_READS);
    if (!NT_SUCCESS(status)) return status;
    if (adapter->Registry.EnablePcieSwitch == 1) {
        adapter->PcieSwitchProduct = 0;
        if (IsPcieSwitchProduct(adapter->SmbiosStrings[0])) {
            adapter->PcieSwitchProduct = 1;
            DBGPRINT(DBG_INIT, DBG_LVL_INFO, "platform puts the adapter behind a PCIe switch");
        }
    }
    return status;
}

bool KestrelTranslateChipAddress(uint32_t chipAddress, uint32_t* windowOffset) {
    return HalTranslateByMap(kMap, KESTREL_DIRECT_LIMIT, chipAddress, windowOffset);
}

namespace {
constexpr uint32_t kRxPendingRing0 = 1u << 0;
constexpr uint32_t kRxPendingRing1 = 1u << 1;
constexpr uint32_t kRxPendingRing2 = 1u << 2;
constexpr uint32_t kRxPendingRing0Left = 1u << 3;
constexpr uint32_t kCmdRingDone = 1u << 25;
constexpr uint32_t kDownloadRingDone = 1u << 26;
constexpr uint32_t kRetryHighHalf = 1u << 16;
}  // namespace

NTSTATUS KestrelPciHandleInterruptCommon(AdapterContext* adapter) {
    HifPciContext* hif = adapter->HifPciContext;
    const uint32_t status = HalIntRead(adapter, HOST_INT_STATUS);
    if (hif != nullptr) hif->LastIntStatus.store(status);
    if (status == DEVICE_GONE) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "interrupt status all ones: device gone");
        return STATUS_UNSUCCESSFUL;
    }
    const uint32_t pcie = HalIntRead(adapter, PCIE_MAC_INT_STATUS);
    if ((status & (1u << 31)) != 0) DBGPRINT(DBG_DATAPATH, DBG_LVL_INFO, "interrupt bit 31");
    const uint32_t rx = status & adapter->ChipInfo.RxIntMask;
    const uint32_t tx = status & adapter->ChipInfo.TxIntMask;
    HW_IO_WRITE32(adapter, HOST_INT_STATUS, rx | tx | (status & INT_SOFTWARE));

    if (pcie != DEVICE_GONE && (pcie & VARNA3X_PCIE_ERROR) != 0) {
        HalRegisterUpdate(adapter, PCIE_MAC_INT_ENABLE, VARNA3X_PCIE_ERROR, 0);
        adapter->PcieErrorCount.fetch_add(1);
        if (adapter->ChipOps.CheckCbInfraStatus != nullptr &&
            adapter->ChipOps.CheckCbInfraStatus(adapter)) {
            HalPostRecovery(adapter, RECOVERY_TYPE_CB_INFRA);
        } else {
            uint32_t idle = 0;
            if (adapter->HwRecoveryState.compare_exchange_strong(idle, 1)) {
                // A refused request must not leave the recovery marked as
                // running: nothing would ever clear it.
                if (!NT_SUCCESS(HalPostRecovery(adapter, RECOVERY_TYPE_PCIE_ERROR))) {
                    adapter->HwRecoveryState.store(0);
                }
            } else {
                DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "PCIe error during hardware recovery");
            }
        }
        return STATUS_UNSUCCESSFUL;
    }

    std::atomic<uint32_t>& pending = adapter->RxPendingWord;
    if (rx != 0 || pending.load() != 0) {
        if ((status & (1u << 2)) != 0 || (pending.load() & (kRxPendingRing0 | kRxPendingRing0Left)) != 0) {
            if (N6PciGetRxDonePktByRing(hif, 0) != 0) {
                pending.fetch_or(kRxPendingRing0 | kRxPendingRing0Left);
                adapter->RxRetryCount[0].fetch_add(1);
            } else {
                pending.fetch_and(~kRxPendingRing0Left);
            }
        }
        if ((status & (1u << 0)) != 0 || (pending.load() & kRxPendingRing1) != 0) {
            if (N6PciGetRxDonePktByRing(hif, 1) != 0) {
                pending.fetch_or(kRxPendingRing1);
                adapter->RxRetryCount[1].fetch_add(1);
            }
        }
        if ((status & (1u << 1)) != 0 || (pending.load() & kRxPendingRing2) != 0) {
            if (N6PciGetRxDonePktByRing(hif, 2) != 0) {
                pending.fetch_or(kRxPendingRing2);
                adapter->RxRetryCount[1].fetch_add(kRetryHighHalf);
            }
        }
        if (adapter->Registry.TxRxThreadMode != 0 && hif != nullptr) {
            const uint32_t word = pending.load();
            for (uint32_t ring = 0; ring < HIF_RX_RING_COUNT; ++ring) {
                if ((word & (1u << ring)) != 0) KeSetEvent(&hif->RxRing[ring].RxThread.WorkEvent);
            }
        }
    }
    if ((status & INT_SOFTWARE) != 0) AsicVarna3xProcessSoftwareInterrupt(adapter);
    if ((status & kDownloadRingDone) != 0) N6PciTxRingCmdDmaDoneInterrupt(hif, 3, false);
    if ((status & kCmdRingDone) != 0) N6PciTxRingCmdDmaDoneInterrupt(hif, 2, true);
    return STATUS_SUCCESS;
}

void KestrelConfigIntMask(AdapterContext* adapter, uint8_t enable) {
    HW_IO_WRITE32(adapter, enable != 0 ? HOST_INT_ENABLE_SET : HOST_INT_ENABLE_CLR, VARNA3X_INT_MASK);
    DBGPRINT(DBG_DATAPATH, DBG_LVL_VERBOSE, "interrupt enable 0x%08x",
             HalIntRead(adapter, HOST_INT_ENABLE));
}

void KestrelPcieAspmCtl(AdapterContext* adapter, uint8_t mode) {
    NdisAcquireSpinLock(&adapter->AspmLock);
    uint8_t& state = adapter->AspmState;
    uint32_t ltr = 0;
    if (mode == 1) {
        if (state == 2) {
            state = 1;
            ltr = LTR_VALUE_HOLD;
        }
    } else if (mode != 0) {
        if (state == 0) {
            state = 2;
            ltr = LTR_VALUE_HOLD;
        }
    } else if (state != 0) {
        state = 0;
        ltr = LTR_VALUE_NORMAL;
    }
    if (ltr != 0) HW_IO_WRITE32(adapter, PCIE_MAC_LTR_VALUE, ltr);
    NdisReleaseSpinLock(&adapter->AspmLock);
}
