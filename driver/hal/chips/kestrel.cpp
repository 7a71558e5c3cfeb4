/*
 * Describes the Kestrel chip and drives parts of its PCIe interface. KestrelChipSetup fills the
 * chip information and the operation table and installs the profile; later calls arrive through
 * that table, from the ROM wait and address translation to ring setup, DMA control and interrupts.
 * Between calls the interrupt handler keeps its state in RxPendingWord, which remembers rings with
 * work left, and HwRecoveryState, which admits one PCIe error recovery at a time. The ring order
 * in KestrelInitTxRxRing and the status bits the handler tests belong together.
 */
#include "driver/hal/chips/kestrel.h"

#include "driver/hal/chips/zqvarna3x_txd.h"

#include <cstring>

#include "driver/hal/chips/zqvarna3x_postdl.h"
#include "driver/hal/chips/zqvarna3x_rst.h"
#include "driver/Common/common.h"
#include "driver/hal/chips/zqvarna2x.h"
#include "driver/hal/chips/zqvarna3x.h"
#include "driver/hal/common/hal.h"
#include "driver/hal/common/hal_ser.h"
#include "driver/hal/common/hal_int.h"
#include "driver/hal/common/hal_pm.h"
#include "driver/hal/common/hal_rx.h"
#include "driver/hal/common/hal_rx_sniffer.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/n6pciint.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "driver/hal/chips/zqvarna3x_fwlog.h"
#include "driver/hal/common/hal_stastats.h"

namespace {

// A row gives a chip address, its window offset and a length: 0x70026A50 lies 0x6A50 into the
// infrastructure row and lands at 0x56A50. Window offset 0x10000 has no row, because the L1 remap
// window is there. The zero row ends the table.
constexpr ChipAddressMapRow kMap[] = {
    {0x7C020000, 0x00000, 0x10000},  // DMA engine, host interrupts, DMA scheduler
    {0x7C060000, 0x20000, 0x10000},  // ownership and low-power control
    {0x7C090000, 0x30000, 0x10000},  // L1 remap control, L2 address
    {0x64010000, 0x40000, 0x10000},  // L2 data window
    {0x70020000, 0x50000, 0x10000},  // infrastructure
    {0x74030000, 0xF0000, 0x10000},  // PCIe MAC
    {0, 0, 0},
};

// L1: the control register's upper half selects the 64 KB page of the chip
// bus shown at window offset 0x10000. L2: the address register selects what
// the data window at chip address 0x64010000 shows.
constexpr RemapWindowDesc kRemapL1{0x7C095000, 0xFFFF0000, 16, 0x10000};
constexpr RemapWindowDesc kRemapL2{0x7C095004, 0, 0, 0x64010000};
constexpr RemapWindowDescriptor kRemapWindows{&kRemapL1, &kRemapL2};

// The initialisers are matched by position. All sixteen groups get the same two values, 0x100 and
// 0x003, and the 32-entry list wraps, so entry 17 holds 1 as entry 1 does. Register triples are
// address, mask and shift: 0x7C02601C carries one field in bits 0 to 11 and another in bits 16 to
// 27.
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

const char* PwrLimitFileOf(const AdapterContext* adapter) {
    return adapter->ModuleFormFactor == KESTREL_FORM_FACTOR_S ? "qvowl5s.dat" : "qvowl5.dat";
}

void KestrelFillChipInfo(const AdapterContext* adapter, ChipInfo* info) {
    HalChipInfoCommon(info);
    info->FwRamImageName = "WIFI_RAM_IMAGE_KESTREL_1_1.bin";
    info->RomPatchImageName = "WIFI_KESTREL_ROMPATCH_1_1_hdr.bin";
    info->EepromImageName = "EEPROM_KESTREL.bin";
    info->PwrLimitFileName = PwrLimitFileOf(adapter);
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
    // A code matches as a prefix: a product name of QV-PSW-2301 followed by anything counts.
    // strnlen keeps to the code's array, and an empty code is skipped because comparing zero bytes
    // would match every name.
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

std::span<const ChipAddressMapRow> KestrelChipAddressMap() { return kMap; }
std::span<const char[KESTREL_PRODUCT_CODE_SIZE]> KestrelPcieSwitchProducts() {
    return kPcieSwitchProducts;
}

void KestrelInitChipOps(ChipOps* ops) {
    *ops = ChipOps{};
    AsicVarna3xFillStartupOps(ops);
    AsicVarna3xFillResetOps(ops);
    ops->ProcessStaStatistics = AsicVarna3xProcessStaStatistics;
    ops->CcifSetFwLogReadPointer = kestrel_ccif_set_fw_log_read_pointer;
    ops->PreFirmwareDownloadInit = KestrelPreFirmwareDownloadInit;
    ops->LoadRomPatch = AsicVarna3xLoadRomPatch;
    ops->LoadFirmware = AsicVarna3xLoadFirmware;
    ops->EraseFirmware = AsicVarna3xEraseFirmware;
    ops->TranslateChipAddress = KestrelTranslateChipAddress;
    ops->XmitWriteTxD = AsicVarna3xXmitWriteTxD;
    ops->CmdHeaderLength = AsicVarna3xCmdHeaderLength;
    ops->PCIeFormFactor = KestrelPCIeFormFactor;
    // An entry this helper also sets must be assigned below it, or the Kestrel version is lost.
    AsicVarna3xFillIntPmOps(ops);
    ops->PdmaWaitIdle = AsicVarna3xHalPdmaWaitIdle;
    ops->InitTxRxRing = KestrelInitTxRxRing;
    ops->PdmaConfig = KestrelPdmaConfig;
    ops->PdmaTxRxEnable = AsicVarna2xPdmaTxRxEnable;
    ops->HdmaPrefetchConfig = KestrelHdmaPrefetchConfig;
    ops->DmaschedInit = AsicVarna3xDmaschedInit;
    ops->PciXmitStartTxRx = AsicVarna3xPciXmitStartTxRx;
    ops->PcieRemapSetup = AsicVarna3xSetAddrRemap;
    ops->ChipResetSequence = KestrelL0ResetPulse;
    ops->ReadHostIntStatus = AsicVarna2xHdmaReadIntStatus;
    ops->CmdSendMsg = NdisCommonHifPciCmdSendMsg;
    ops->PciProcessRxSwDefinedPacket = AsicVarna3xPciProcessRxSwDefinedPacket;
    ops->PciProcessRxPacket = AsicVarna3xPciProcessRxPacket;
    ops->RecvProcessIcsLog = AsicVarna3xRecvProcessIcsLog;
    ops->PciProcessRxSnifferPacket = AsicVarna3xPciProcessRxSnifferPacket;
    ops->PciHandleInterruptCommon = KestrelPciHandleInterruptCommon;
    ops->ConfigIntMask = KestrelConfigIntMask;
    ops->PcieAspmCtl = KestrelPcieAspmCtl;
}

// Replaces the file name alone, for when ModuleFormFactor has changed since KestrelFillChipInfo
// ran; the rest of ChipInfo is kept.
void KestrelApplyFormFactor(AdapterContext* adapter) {
    adapter->ChipInfo.PwrLimitFileName = PwrLimitFileOf(adapter);
}

void KestrelChipSetup(AdapterContext* adapter) {
    KestrelFillChipInfo(adapter, &adapter->ChipInfo);
    KestrelInitChipOps(&adapter->ChipOps);
    HalInstallChipProfile(adapter, false, VARNA3X_CMD_RING);
}

NTSTATUS KestrelReadChipId(AdapterContext* adapter) {
    // 0x70011840 lies in no row of kMap, so it is read through the L1 remap control at 0x7C095000:
    // page 0x7001 is selected and the register shows at window offset 0x10000 + 0x1840.
    static constexpr ChipIdRegs kRegs{0x7C095000, 0x70011840, 0x10200, 0x10020, kChipIdTraced};
    return HalReadChipIdThroughRemap(adapter, kRegs);
}

NTSTATUS KestrelPreFirmwareDownloadInit(AdapterContext* adapter) {
    if (adapter->Registry.RomVer == 0) {
        ChipInfo fresh{};
        KestrelFillChipInfo(adapter, &fresh);
        HalRefreshChipInfo(adapter, fresh);
    }
    const NTSTATUS status = HalPreDownloadWaitRomReady(adapter, VARNA3X_ROM_READY_READS);
    if (!NT_SUCCESS(status)) return status;
    if (adapter->Registry.EnablePcieSwitch == 1) {
        // Cleared first so that a repeated run does not keep a match from before. With the setting
        // other than 1 the flag is left alone.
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

void KestrelPdmaConfig(AdapterContext* adapter, uint8_t enable) {
    constexpr uint32_t kConfigExtra = 0x7C0242B4;
    AsicVarna3xHdmaControl(adapter, enable);
    HalRegSetBits(adapter, kConfigExtra, 1u << 28);
}

// Enabling goes in three steps: kEnableFirst, then kEnableSecond, and the run bits last, after the
// optional index-log registers. Disabling clears bits, waits for the engine to go idle and then
// resets the ring indexes, in that order so that indexes do not move under a running transfer.
void AsicVarna3xHdmaControl(AdapterContext* adapter, uint8_t enable) {
    constexpr uint32_t kEnableFirst = 0x50001070;
    constexpr uint32_t kEnableSecond = 0x208000;
    // The zero bits are 0, 2, 15, 21, 27 and 28. That takes back both bits of kEnableSecond but
    // just bit 28 of kEnableFirst.
    constexpr uint32_t kDisableMask = 0xE7DF7FFA;
    constexpr uint32_t kFwIndexLogBase = 0x7C027030;
    constexpr uint32_t kEnableRun = HDMA_GLO_TX_DMA_EN | HDMA_GLO_RX_DMA_EN | (1u << 26);
    struct Write {
        uint32_t Register;
        uint32_t Value;
    };
    static constexpr Write kFwIndexLog[] = {{0x7C0270F0, 0x00660077},
                                            {0x7C0270F4, 0x00001100},
                                            {0x7C0270F8, 0x0030004F},
                                            {0x7C0270FC, 0x00542200}};
    uint32_t value = 0;
    HW_IO_READ32(adapter, HDMA_GLO_CFG, &value);
    if (enable != 0) {
        value |= kEnableFirst;
        HW_IO_WRITE32(adapter, HDMA_GLO_CFG, value);
        value |= kEnableSecond;
    } else {
        value &= kDisableMask;
    }
    HW_IO_WRITE32(adapter, HDMA_GLO_CFG, value);
    if (enable == 0) {
        const bool idle = HdmaWaitIdle(adapter, 0, HDMA_IDLE_WAIT_COUNT,
                                          HDMA_IDLE_WAIT_US);
        DBGPRINT(DBG_INIT, DBG_LVL_INFO, "DMA disabled, idle %d", idle);
        HW_IO_WRITE32(adapter, HDMA_RST_TX_INDEX, 0xFFFFFFFF);
        HW_IO_WRITE32(adapter, HDMA_RST_RX_INDEX, 0xFFFFFFFF);
    }
    HW_IO_READ32(adapter, HDMA_GLO_CFG, &value);
    DBGPRINT(DBG_INIT, DBG_LVL_INFO, "DMA configuration 0x%08x", value);
    if (enable != 0) {
        if (adapter->Registry.FWIndexLogCheck != 0) {
            uint32_t base = 0;
            HW_IO_READ32(adapter, kFwIndexLogBase, &base);
            HW_IO_WRITE32(adapter, kFwIndexLogBase, base);
            for (const Write& w : kFwIndexLog) HW_IO_WRITE32(adapter, w.Register, w.Value);
        }
        HW_IO_WRITE32(adapter, HDMA_GLO_CFG, value | kEnableRun);
    }
}

void KestrelInitTxRxRing(HifPciContext* hif) {
    // The first list gives the hardware rings for transmit rings 0 to 3, where 2 carries commands
    // and 3 the firmware download; the second maps receive rings 0, 1 and 2 to hardware rings 2, 0
    // and 1. KestrelPciHandleInterruptCommon tests status bits 2, 0 and 1 for the same receive
    // rings, so a change here must be made there too.
    static constexpr HdmaRingMap kRings{{0, 1, VARNA3X_CMD_RING, 16}, {2, 0, 1}};
    HalHdmaInitTxRxRing(hif, kRings, true);
}

void KestrelHdmaPrefetchConfig(AdapterContext* adapter) {
    struct Write {
        uint32_t Register;
        uint32_t Value;
    };
    // Applied from top to bottom. The upper halves run on end to end: a low half of 4 is followed
    // by a step of 0x40, one of 0x10 by a step of 0x100, so enlarging one entry means moving those
    // after it. The index resets come last, once the windows are set.
    static constexpr Write kWindows[] = {
        {HDMA_RX_PREFETCH_BASE + 0x0, 0x00000004}, {HDMA_RX_PREFETCH_BASE + 0x4, 0x00400004},
        {HDMA_RX_PREFETCH_BASE + 0x8, 0x00800004}, {HDMA_RX_PREFETCH_BASE + 0xC, 0x00C00004},
        {HDMA_TX_PREFETCH_BASE + 0x0, 0x01000010}, {HDMA_TX_PREFETCH_BASE + 0x4, 0x02000010},
        {HDMA_TX_PREFETCH_BASE + 0x8, 0x03000010}, {HDMA_TX_PREFETCH_BASE + 0xC, 0x04000010},
        {HDMA_TX_PREFETCH_BASE + 0x3C, 0x05000004}, {HDMA_TX_PREFETCH_BASE + 0x40, 0x05400004},
        {0x7C024298, 0x00000F00},                  {0x7C02429C, 0x00007F00},
        {HDMA_RST_TX_INDEX, 0xFFFFFFFF},           {HDMA_RST_RX_INDEX, 0xFFFFFFFF}};
    HalRegClearBits(adapter, HDMA_GLO_CFG, HDMA_GLO_PREFETCH_CHAIN);
    for (const Write& w : kWindows) HW_IO_WRITE32(adapter, w.Register, w.Value);
}

void KestrelL0ResetPulse(AdapterContext* adapter) {
    struct Bits {
        uint32_t Register;
        uint32_t Mask;
    };
    static constexpr Bits kPulse[] = {{0x70026A50, 0xFFF80000}, {0x70026A6C, 0x1}, {0x7002842C, 0x2}};
    constexpr uint32_t kPulseUs = 1000;
    // All bits are set before the delay and cleared after it, so the three registers are held
    // together for the full 1000 microseconds.
    for (const Bits& b : kPulse) HalRegSetBits(adapter, b.Register, b.Mask);
    NdisCommonDelayUs(kPulseUs);
    for (const Bits& b : kPulse) HalRegClearBits(adapter, b.Register, b.Mask);
}

namespace {
// Bits 0 to 3 belong to the software word RxPendingWord and follow the driver's ring numbers; they
// are not the status bits, where ring 0 is bit 2.
constexpr uint32_t kRxPendingRing0 = 1u << 0;
constexpr uint32_t kRxPendingRing1 = 1u << 1;
constexpr uint32_t kRxPendingRing2 = 1u << 2;
constexpr uint32_t kRxPendingRing0Left = 1u << 3;
constexpr uint32_t kCmdRingDone = 1u << 25;
constexpr uint32_t kDownloadRingDone = 1u << 26;
// RxRetryCount[1] holds two counters: ring 1 in the low half and ring 2 in the high half, so three
// retries of ring 2 add 0x30000.
constexpr uint32_t kRetryHighHalf = 1u << 16;
}  // namespace

NTSTATUS KestrelPciHandleInterruptCommon(AdapterContext* adapter) {
    HifPciContext* hif = adapter->HifPciContext;
    const uint32_t status = HalIntRead(adapter, HDMA_HOST_INT_STATUS);
    if (hif != nullptr) hif->LastIntStatus.store(status);
    if (status == DEVICE_GONE) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "interrupt status all ones: device gone");
        return STATUS_UNSUCCESSFUL;
    }
    const uint32_t pcie = HalIntRead(adapter, PCIE_MAC_INT_STATUS);
    if ((status & (1u << 31)) != 0) DBGPRINT(DBG_DATAPATH, DBG_LVL_INFO, "interrupt bit 31");
    const uint32_t rx = status & adapter->ChipInfo.RxIntMask;
    const uint32_t tx = status & adapter->ChipInfo.TxIntMask;
    // Acknowledged before the rings are served, so that a frame arriving meanwhile raises its bit
    // anew instead of being lost with the old one. Bits outside the masks are not written back.
    HW_IO_WRITE32(adapter, HDMA_HOST_INT_STATUS, rx | tx | (status & INT_SOFTWARE));

    if (pcie != DEVICE_GONE && (pcie & VARNA3X_PCIE_ERROR) != 0) {
        // Masks the error source first, so that it does not keep interrupting while recovery is
        // pending.
        HalRegClearBits(adapter, PCIE_MAC_INT_ENABLE, VARNA3X_PCIE_ERROR);
        adapter->PcieErrorCount.fetch_add(1);
        if (adapter->ChipOps.CheckCbInfraStatus != nullptr &&
            adapter->ChipOps.CheckCbInfraStatus(adapter)) {
            ZQEnqueueErrorRecovery(adapter, RECOVERY_TYPE_CB_INFRA);
        } else {
            uint32_t idle = 0;
            // The exchange from 0 to 1 lets one caller start a recovery; an error that finds
            // another value there is logged and asks for nothing.
            if (adapter->HwRecoveryState.compare_exchange_strong(idle, 1)) {
                // A refused request must not leave the recovery marked as
                // running: nothing would ever clear it.
                if (!NT_SUCCESS(ZQEnqueueErrorRecovery(adapter, RECOVERY_TYPE_PCIE_ERROR))) {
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
            // A nonzero result means the ring has more to do, so the pending bits make a later
            // call return to it without a new interrupt bit. Success clears kRxPendingRing0Left
            // alone; kRxPendingRing0 stays as it is.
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
            // Bit numbers in the word equal ring numbers, so each ring with work left wakes its
            // own thread.
            const uint32_t word = pending.load();
            for (uint32_t ring = 0; ring < HIF_RX_RING_COUNT; ++ring) {
                if ((word & (1u << ring)) != 0) KeSetEvent(&hif->RxRing[ring].RxThread.WorkEvent);
            }
        }
    }
    if ((status & INT_SOFTWARE) != 0) ProcessSoftwareInterrupt(adapter);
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
    // A nonzero mode other than 1 moves state 0 to 2, mode 1 moves 2 to 1, and mode 0 leads back
    // to 0 from either. Other requests, such as mode 1 in state 0 or a repeated mode 0, change
    // nothing. The modes 2, 1, 0 in turn write hold, hold, normal.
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
    // Zero means no change of state. The write stays under the lock so that the register follows
    // the same order as the state.
    if (ltr != 0) HW_IO_WRITE32(adapter, PCIE_MAC_LTR_VALUE, ltr);
    NdisReleaseSpinLock(&adapter->AspmLock);
}

uint8_t KestrelPCIeFormFactor(AdapterContext* adapter) {
    constexpr uint32_t kEfuseBlock = 0xA70;
    constexpr uint32_t kFormFactorByte = 1;
    return HalPCIeFormFactor(adapter, kEfuseBlock, kFormFactorByte);
}
