/*
 * Runs the DMA engine, DMA scheduler, interrupts and PCIe link power of the Varna2x chips, passing
 * shared Hal helpers the ring numbers, masks and callbacks that differ here. Two fill routines put
 * these functions into ChipOps. At start the scheduler is set first, then the rings with their
 * prefetch windows, then the ready mark. An interrupt pass reads the status, drops rings that are
 * not due, writes the rest back, then either queues error recovery or serves the rings. Link power
 * is a three-state machine kept in AspmState under AspmLock.
 */
#include "driver/hal/chips/zqvarna2x.h"

#include "driver/hal/chips/zqvarna2x_txd.h"

#include "driver/Common/recv.h"
#include "driver/Common/common.h"
#include "driver/hal/common/hal.h"
#include "driver/hal/common/hal_ser.h"
#include "driver/hal/common/hal_int.h"
#include "driver/hal/common/hal_pm.h"
#include "driver/hal/common/hal_rx.h"
#include "driver/hal/common/hal_rx_sniffer.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/n6pciint.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "driver/hal/common/hal_stastats.h"

namespace {

// Each row gives a chip address, its offset in the register window and its length: DMASCHED_REFILL
// at 0x7C026010 falls in the first row and sits at offset 0x6010. Offsets must not overlap or
// reach 0x80000, where the remap window starts.
constexpr ChipAddressMapRow kMap[] = {
    {0x7C020000, 0x00000, 0x10000},  // DMA engine, host interrupts, DMA scheduler
    {0x74030000, 0x10000, 0x10000},  // PCIe MAC
    {0x7C060000, 0x20000, 0x10000},  // ownership and low-power control
    {0x7C000000, 0x30000, 0x10000},  // remap and reset control
    {0x80000000, 0x50000, 0x01000},  // window remap register
    {0x54000000, 0x60000, 0x01000},  // host DMA marks
    {0, 0, 0},
};

constexpr uint32_t kEnableBits = 0x50209070;
// An AND mask that clears bits 0, 2, 15, 21, 27 and 28. Of the bits in kEnableBits, 4, 5, 6, 12
// and 30 therefore stay set after a switch-off.
constexpr uint32_t kDisableMask = 0xE7DF7FFA;
constexpr uint32_t kTxRxEnable = HDMA_GLO_TX_DMA_EN | HDMA_GLO_RX_DMA_EN;
// Hardware ring behind host RX ring 2. The interrupt bit that reports it differs by chip as well,
// so ring number and bit must be changed together.
constexpr uint32_t kRxRing2Wren = 1;
constexpr uint32_t kRxRing2 = 4;

constexpr uint32_t kFieldBits = 4;
constexpr uint32_t kFieldMask = 0xF;
// Quotas and option values are 12 bits wide; a register holds one in bits 0 to 11 and another in
// bits 16 to 27.
constexpr uint32_t kQuotaMask = 0xFFF;

// Eight 4-bit fields share a register. Queue 10 to group 3 gives base + 4, shift 8, mask 0xF00 and
// value 0x300. Nothing is checked here: callers refuse values out of range first, and a group has
// to fit the 4 bits.
void SetMapField(AdapterContext* adapter, uint32_t base, uint32_t index, uint32_t group) {
    const uint32_t shift = kFieldBits * (index % 8);
    HalRegWriteField(adapter, base + 4 * (index / 8), kFieldMask << shift, group << shift);
}


// For host rings 0 and 1 and Wren's ring 2 the bit number equals the hardware ring in
// AsicVarna2xInitTxRxRing: 2, 0 and 1. Hardware ring 4 of the other chips reports on bit 22
// instead.
constexpr uint32_t kRxRing0Done = 1u << 2;  // host RX ring 0 (data)
constexpr uint32_t kRxRing1Done = 1u << 0;  // host RX ring 1 (firmware events)
constexpr uint32_t kRxRing2DoneWren = 1u << 1;
constexpr uint32_t kRxRing2Done = 1u << 22;
constexpr uint32_t kHdmaDump = 1u << 20;
constexpr uint32_t kTracedOnly = 1u << 21;
constexpr uint32_t kDownloadRingDone = 1u << 26;
constexpr uint32_t kCmdRingDone = 1u << 27;
constexpr uint32_t kFwToHostEnableBits = 0xFFFF;
// These bits are blocks: setting one forbids the link state, clearing it allows the state again.
constexpr uint32_t kL1Block = 1u << 9;
constexpr uint32_t kL1ssBlocks = 0xC00;
// Values of AspmState, not ordered by strictness: 1 blocks L1 itself, 2 stands for blocked
// substates. AsicVarna2xPcieMacL1Ctrl compares with less-than, so renumbering would change the
// states it acts on.
constexpr uint8_t kAspmAllowed = 0;
constexpr uint8_t kAspmL1Blocked = 1;
constexpr uint8_t kAspmL1ssBlocked = 2;


bool IsWren(const AdapterContext* adapter) { return adapter->PciDeviceId == PCI_DEVICE_ID_WREN; }

}  // namespace

constexpr DriverOwnVariant kDriverOwn{true, false, true, true, AsicVarna2xRestoreDma};

NTSTATUS AsicVarna2xReadChipId(AdapterContext* adapter) {
    // The remap register comes first, then the value to put in it. That register lies in the fixed
    // 0x7C000000 row of kMap and needs no remap itself, while 0xE0200 and 0xE0020 lie inside the
    // remap window.
    static constexpr ChipIdRegs kRegs{0x7C00E260, 0x18007001, 0xE0200, 0xE0020, {}};
    return HalReadChipIdThroughRemap(adapter, kRegs);
}

// The span covers the closing zero row too, so code that walks it by size meets that row.
std::span<const ChipAddressMapRow> AsicVarna2xChipAddressMap() { return kMap; }

bool AsicVarna2xHalPdmaWaitIdle(AdapterContext* adapter, uint32_t count, uint32_t delayUs) {
    return HalPdmaWaitIdle(adapter, count, delayUs);
}

void AsicVarna2xPdmaConfig(AdapterContext* adapter, uint8_t enable) {
    AsicVarna2xHdmaControl(adapter, enable);
}

void AsicVarna2xHdmaControl(AdapterContext* adapter, uint8_t enable) {
    uint32_t value = 0;
    HW_IO_READ32(adapter, HDMA_GLO_CFG, &value);
    // Bits outside the two constants carry over from the register, so other settings in it survive
    // the switch.
    value = enable != 0 ? value | kEnableBits : value & kDisableMask;
    HW_IO_WRITE32(adapter, HDMA_GLO_CFG, value);
    if (enable == 0) {
        // The enables are already cleared, so the engine can run dry. Resetting the indexes while
        // it still moved data would change ring positions under it.
        const bool idle = HdmaWaitIdle(adapter, 0, HDMA_IDLE_WAIT_COUNT,
                                          HDMA_IDLE_WAIT_US);
        DBGPRINT(DBG_INIT, DBG_LVL_INFO, "DMA disabled, idle %d", idle);
        HW_IO_WRITE32(adapter, HDMA_RST_TX_INDEX, 0xFFFFFFFF);
        HW_IO_WRITE32(adapter, HDMA_RST_RX_INDEX, 0xFFFFFFFF);
    }
    HW_IO_READ32(adapter, HDMA_GLO_CFG, &value);
    DBGPRINT(DBG_INIT, DBG_LVL_INFO, "DMA configuration 0x%08x", value);
    // Transmit and receive start in a last write of their own, once the configuration bits are in
    // place. It builds on the value just read back.
    if (enable != 0) HW_IO_WRITE32(adapter, HDMA_GLO_CFG, value | kTxRxEnable);
}

// The argument runs opposite to AsicVarna2xPdmaConfig: 1 stops both directions, and any other
// value, 0 included, starts them. There is no idle wait and no index reset here.
void AsicVarna2xPdmaTxRxEnable(AdapterContext* adapter, uint8_t stop) {
    if (stop == 1) {
        HalRegClearBits(adapter, HDMA_GLO_CFG, kTxRxEnable);
    } else {
        HalRegSetBits(adapter, HDMA_GLO_CFG, kTxRxEnable);
    }
}

void AsicVarna2xInitTxRxRing(HifPciContext* hif) {
    const AdapterContext* adapter = hif->Adapter;
    // The position in a list is the host ring, the value the hardware ring. TX 2 is the command
    // ring and TX 3 the firmware download ring, the numbers the interrupt handler also uses.
    const HdmaRingMap map{
        {0, 1, hif->CmdRingNumber, hif->FwDlRingNumber},
        {2, 0, static_cast<uint8_t>(adapter->PciDeviceId == PCI_DEVICE_ID_WREN ? kRxRing2Wren
                                                                                : kRxRing2)}};
    HalHdmaInitTxRxRing(hif, map, false);
}

void AsicVarna2xHdmaSetPrefetch(AdapterContext* adapter) {
    struct Window {
        uint32_t Register;
        uint32_t Value;
    };
    // The upper half of each value steps by 0x40 per window: receive takes 0x000 to 0x100, the
    // loop below gives TX rings 0 to 6 0x140 to 0x2C0, and TX rings 16 and 17 (+ 0x40, + 0x44)
    // take 0x340 and 0x380. A new ring needs a start no other ring uses.
    static constexpr Window kWindows[] = {
        {HDMA_RX_PREFETCH_BASE + 0x0, 0x00000004}, {HDMA_RX_PREFETCH_BASE + 0x8, 0x00400004},
        {HDMA_RX_PREFETCH_BASE + 0xC, 0x00800004}, {HDMA_RX_PREFETCH_BASE + 0x10, 0x00C00004},
        {HDMA_RX_PREFETCH_BASE + 0x14, 0x01000004}, {HDMA_TX_PREFETCH_BASE + 0x40, 0x03400004},
        {HDMA_TX_PREFETCH_BASE + 0x44, 0x03800004}};
    HalRegClearBits(adapter, HDMA_GLO_CFG, HDMA_GLO_PREFETCH_CHAIN);
    for (const Window& w : kWindows) HW_IO_WRITE32(adapter, w.Register, w.Value);
    // The last turn, ring 6, writes 0x01400004 + 6 * 0x00400000 = 0x02C00004.
    for (uint32_t ring = 0; ring < 7; ++ring) {
        HW_IO_WRITE32(adapter, HDMA_TX_PREFETCH_BASE + 4 * ring, 0x01400004 + ring * 0x00400000);
    }
    HW_IO_WRITE32(adapter, HDMA_RST_TX_INDEX, 0xFFFFFFFF);
}

void AsicVarna2xPdmaInitRing(HifPciContext* hif) {
    PdmaInitRing(hif, AsicVarna2xInitTxRxRing, AsicVarna2xHdmaSetPrefetch);
}

NTSTATUS AsicVarna2xPciXmitStartTxRx(AdapterContext* adapter) {
    // A chip with no scheduler routine skips this step. The ready mark below has to stay behind
    // the ring set-up it stands for.
    if (adapter->ChipOps.DmaschedInit != nullptr) adapter->ChipOps.DmaschedInit(adapter);
    AsicVarna2xPdmaInitRing(adapter->HifPciContext);
    AsicVarna2xHdmaMarkReady(adapter);
    return STATUS_SUCCESS;
}

void AsicVarna2xRestoreDma(AdapterContext* adapter) {
    // The rings are rebuilt only if the check asks for it; the delayed-interrupt setting and the
    // ready mark are written on both paths.
    if (AsicVarna2xHdmaCheckReinit(adapter)) AsicVarna2xPdmaInitRing(adapter->HifPciContext);
    HalHdmaSetDelayedInterrupt(adapter);
    AsicVarna2xHdmaMarkReady(adapter);
}

bool asicVarna2xHdmaPollingAllIdle(AdapterContext* adapter) {
    return HdmaPollingAllIdle(adapter);
}

uint32_t AsicVarna2xHdmaReadIntStatus(AdapterContext* adapter) {
    return HalHdmaReadIntStatus(adapter);
}

void AsicVarna2xPciProcessRxSwDefinedPacket(HifPciContext* hif, RxDmaqPacket* packet) {
    AdapterContext* adapter = hif->Adapter;
    // The event is passed as a view of the DMA buffer, and the packet is freed on the next line. A
    // handler that needs the bytes later has to copy them.
    RecvDispatchFwEventPacket(adapter, {packet->DmaBuffer, packet->ReceivedBytes});
    RxDmaqFree(adapter, packet);
}

// Does not fill DmaschedInit, which AsicVarna2xPciXmitStartTxRx tests for null. No slot is set
// both here and in AsicVarna2xFillIntPmOps, so the order of the two calls does not matter.
void AsicVarna2xInitDmaChipOps(ChipOps* ops) {
    ops->CmdSendMsg = NdisCommonHifPciCmdSendMsg;
    ops->PciProcessRxSwDefinedPacket = AsicVarna2xPciProcessRxSwDefinedPacket;
    ops->PciProcessRxPacket = AsicVarna2xPciProcessRxPacket;
    ops->RecvProcessIcsLog = AsicVarna2xRecvProcessIcsLog;
    ops->PciProcessRxSnifferPacket = AsicVarna2xPciProcessRxSnifferPacket;
    ops->PdmaWaitIdle = AsicVarna2xHalPdmaWaitIdle;
    ops->PdmaConfig = AsicVarna2xPdmaConfig;
    ops->PdmaTxRxEnable = AsicVarna2xPdmaTxRxEnable;
    ops->PciXmitStartTxRx = AsicVarna2xPciXmitStartTxRx;
    ops->ReadHostIntStatus = AsicVarna2xHdmaReadIntStatus;
    ops->XmitWriteTxD = AsicVarna2xXmitWriteTxD;
}

// ---- DMA scheduler ----

void ospreyHalDmaschedSetRefill(AdapterContext* adapter, uint32_t group, bool refillOn) {
    if (group >= DMASCHED_GROUPS) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "DMA scheduler: no group %u", group);
        return;
    }
    // The register bit means refill off, so the sense is inverted: switching refill off for group
    // 3 sets bit 19, switching it on clears that bit.
    if (refillOn) {
        HalRegClearBits(adapter, DMASCHED_REFILL, 1u << (16 + group));
    } else {
        HalRegSetBits(adapter, DMASCHED_REFILL, 1u << (16 + group));
    }
}

void ospreyHalDmaschedSetMaxQuota(AdapterContext* adapter, uint32_t group, uint32_t quota) {
    if (group >= DMASCHED_GROUPS) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "DMA scheduler: no group %u", group);
        return;
    }
    // Each group has one word with the maximum in the upper half and the minimum in the lower.
    // Group 2 with maximum 0x40 and minimum 0x10 gives 0x00400010 at 0x7C026028. A quota has to
    // fit 12 bits, 0 to 4095.
    HalRegWriteField(adapter, DMASCHED_QUOTA_BASE + 4 * group, kQuotaMask << 16, quota << 16);
}

void ospreyHalDmaschedSetMinQuota(AdapterContext* adapter, uint32_t group, uint32_t quota) {
    if (group >= DMASCHED_GROUPS) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "DMA scheduler: no group %u", group);
        return;
    }
    HalRegWriteField(adapter, DMASCHED_QUOTA_BASE + 4 * group, kQuotaMask, quota);
}

void ospreyHalDmaschedSetQueueMapping(AdapterContext* adapter, uint32_t queue, uint32_t group) {
    // The queue picks the register and field, the group is the value stored. The map has room for
    // four registers, or 32 queues, before the priority map begins at 0x7C026070.
    if (queue >= DMASCHED_QUEUES || group >= DMASCHED_GROUPS) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "DMA scheduler: queue %u group %u refused", queue, group);
        return;
    }
    SetMapField(adapter, DMASCHED_QUEUE_MAP_BASE, queue, group);
}

void ospreyHalDmaschedSetUserDefinedPriority(AdapterContext* adapter, uint32_t priority,
                                             uint32_t group) {
    // A priority past the last field would reach the next register.
    if (priority >= DMASCHED_PRIORITIES || group >= DMASCHED_GROUPS) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "DMA scheduler: priority %u group %u refused", priority,
                 group);
        return;
    }
    SetMapField(adapter, DMASCHED_PRIORITY_MAP_BASE, priority, group);
}

void ospreyHalDmaschedSetOption1(AdapterContext* adapter, uint32_t value) {
    HalRegWriteField(adapter, DMASCHED_OPTIONS, kQuotaMask, value);
}

// Shares its register with option 1, which sits in bits 0 to 11; a value of 0x123 is written here
// as 0x01230000.
void ospreyHalDmaschedSetOption2(AdapterContext* adapter, uint32_t value) {
    HalRegWriteField(adapter, DMASCHED_OPTIONS, kQuotaMask << 16, value << 16);
}

void ospreyHalDmaschedSetSchedControl(AdapterContext* adapter, bool on) {
    if (on) {
        HalRegSetBits(adapter, DMASCHED_CONTROL, DMASCHED_CONTROL_FLAG);
    } else {
        HalRegClearBits(adapter, DMASCHED_CONTROL, DMASCHED_CONTROL_FLAG);
    }
}

// The table goes through the checked setters, so a group out of range is warned about and skipped
// while the rest is still programmed. The control flag comes last, after the quotas and mappings.
void ospreyHalDmaschedProgram(AdapterContext* adapter, const DmaschedConfig& config) {
    ospreyHalDmaschedSetOption1(adapter, config.Option1);
    ospreyHalDmaschedSetOption2(adapter, config.Option2);
    for (uint32_t g = 0; g < DMASCHED_GROUPS; ++g) {
        ospreyHalDmaschedSetRefill(adapter, g, config.Refill[g] != 0);
        ospreyHalDmaschedSetMaxQuota(adapter, g, config.MaxQuota[g]);
        ospreyHalDmaschedSetMinQuota(adapter, g, config.MinQuota[g]);
    }
    for (uint32_t q = 0; q < DMASCHED_QUEUES; ++q) {
        ospreyHalDmaschedSetQueueMapping(adapter, q, config.QueueGroup[q]);
    }
    for (uint32_t p = 0; p < DMASCHED_PRIORITIES; ++p) {
        ospreyHalDmaschedSetUserDefinedPriority(adapter, p, config.PriorityGroup[p]);
    }
    ospreyHalDmaschedSetSchedControl(adapter, config.SchedControl != 0);
}

// ---------------------------------------------------------------- interrupts

bool AsicVarna2xPciIsr(AdapterContext* adapter, bool* queueDpc, uint32_t* targetProcessors) {
    return HalPciIsr(adapter, AsicVarna2xDisableInterrupt, queueDpc, targetProcessors);
}

bool AsicVarna2xPciMsr(AdapterContext* adapter, uint32_t messageId, bool* queueDpc,
                       uint32_t* targetProcessors) {
    // The message number goes to the trace alone. A message is handled like a line interrupt, and
    // the status register tells the handler what happened.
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

// Fails if the device is gone or an error went to recovery; in both cases the rings are not
// served.
NTSTATUS AsicVarna2xPciHandleInterruptCommon(AdapterContext* adapter) {
    HifPciContext* hif = adapter->HifPciContext;
    uint32_t status = HalIntRead(adapter, HDMA_HOST_INT_STATUS);
    // A PCIe device that has dropped off the bus reads as all ones, which would otherwise look
    // like all interrupts pending at once.
    if (status == DEVICE_GONE) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "interrupt status all ones: device gone%s",
                 (adapter->AdapterFlags.load() & AF_SUSPENDED) != 0 ? " (suspended)" : "");
        return STATUS_UNSUCCESSFUL;
    }
    const uint32_t pcie = HalIntRead(adapter, PCIE_MAC_INT_STATUS);
    const uint32_t fw = HalIntRead(adapter, FW_TO_HOST_STATUS);
    const uint32_t ring2Bit = IsWren(adapter) ? kRxRing2DoneWren : kRxRing2Done;
    // A ring that is not due loses its bit in the local copy, so it is neither written back nor
    // served in this pass. Ring 1, the firmware events, is not held back this way.
    if (!N6PciRxRingDue(hif, 0, status & kRxRing0Done)) status &= ~kRxRing0Done;
    if (!N6PciRxRingDue(hif, 2, status & ring2Bit)) status &= ~ring2Bit;
    if ((status & kRxRing0Done) != 0 && RxDmaqStat(adapter, 0) == 0) status &= ~kRxRing0Done;

    // Written back before the rings are served: a packet completing during the service then raises
    // its bit anew instead of having it wiped afterwards.
    HW_IO_WRITE32(adapter, HDMA_HOST_INT_STATUS, status);
    HW_IO_WRITE32(adapter, PCIE_MAC_INT_STATUS, pcie);
    if (hif != nullptr) hif->LastIntStatus.store(status);
    DBGPRINT(DBG_DATAPATH, DBG_LVL_VERBOSE, "interrupt 0x%08x pcie 0x%08x fw 0x%08x", status, pcie,
             fw);

    // An all-ones read has the error bit set too, so it is ruled out first; otherwise it would
    // start a recovery.
    const bool pcieError = pcie != DEVICE_GONE && (pcie & VARNA2X_PCIE_ERROR) != 0;
    const bool fwError = fw != DEVICE_GONE && (fw & FW_STATUS_ERROR) != 0;
    if (pcieError || fwError) {
        // One pass can count and queue both kinds of error.
        HW_IO_WRITE32(adapter, FW_TO_HOST_STATUS, fwError ? FW_STATUS_ERROR : 0);
        if (pcieError) {
            adapter->PcieErrorCount.fetch_add(1);
            ZQEnqueueErrorRecovery(adapter, RECOVERY_TYPE_PCIE_ERROR);
        }
        if (fwError) {
            adapter->FwErrorCount.fetch_add(1);
            ZQEnqueueErrorRecovery(adapter, RECOVERY_TYPE_FW_ERROR);
        }
        return STATUS_UNSUCCESSFUL;
    }

    if ((status & (1u << 31)) != 0) DBGPRINT(DBG_DATAPATH, DBG_LVL_INFO, "interrupt bit 31");
    if ((status & kDownloadRingDone) != 0) N6PciTxRingCmdDmaDoneInterrupt(hif, 3, false);
    if ((status & kCmdRingDone) != 0) N6PciTxRingCmdDmaDoneInterrupt(hif, 2, false);
    if ((status & kTracedOnly) != 0) DBGPRINT(DBG_DATAPATH, DBG_LVL_INFO, "interrupt bit 21");
    // Indexed by host RX ring, so the order must follow the receive list in
    // AsicVarna2xInitTxRxRing. A status of 0x5 serves ring 0, then ring 1.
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
    if ((status & INT_SOFTWARE) != 0) ProcessSoftwareInterrupt(adapter);
    return STATUS_SUCCESS;
}

// Undoes the host and PCIe enables of AsicVarna2xEnableInterrupt; the firmware-to-host enable
// stays on.
void AsicVarna2xDisableInterrupt(AdapterContext* adapter) {
    HW_IO_WRITE32(adapter, HOST_INT_ENABLE, 0);
    HalRegClearBits(adapter, PCIE_MAC_INT_ENABLE, VARNA2X_PCIE_ERROR);
}

void AsicVarna2xEnableInterrupt(AdapterContext* adapter) {
    HW_IO_WRITE32(adapter, HOST_INT_ENABLE, 0);
    // The two masks differ in the ring 2 bit: 0x2C80000F has bit 1, 0x2CC0000D has bit 22. They
    // have to agree with kRxRing2DoneWren and kRxRing2Done.
    HW_IO_WRITE32(adapter, HOST_INT_ENABLE, IsWren(adapter) ? VARNA2X_INT_MASK_WREN : VARNA2X_INT_MASK);
    HalRegSetBits(adapter, FW_TO_HOST_ENABLE, kFwToHostEnableBits);
    HalRegSetBits(adapter, PCIE_MAC_INT_ENABLE, VARNA2X_PCIE_ERROR);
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
    // AspmState and the block register must change together, and AsicVarna2xPcieAspmCtl works on
    // both under this same lock. It raises to DISPATCH_LEVEL, so nothing before the release may
    // wait.
    NdisAcquireSpinLock(&adapter->AspmLock);
    uint8_t& state = adapter->AspmState;
    // Allowing records 2, not 0; the way back to 0 is AsicVarna2xPcieAspmCtl with mode 0.
    // Repeating a call with the same argument finds the state reached and writes nothing.
    if (allow != 0 && state < kAspmL1ssBlocked) {
        HalRegClearBits(adapter, PCIE_MAC_L1_BLOCKS, kL1Block);
        state = kAspmL1ssBlocked;
    } else if (allow == 0 && state != kAspmL1Blocked) {
        HalRegSetBits(adapter, PCIE_MAC_L1_BLOCKS, kL1Block);
        state = kAspmL1Blocked;
    }
    NdisReleaseSpinLock(&adapter->AspmLock);
}

// Example with AspmLinkHold and AspmPlatformQuirk at 0, from state 0: mode 1 changes nothing; mode
// 2 sets 0xC00 and gives state 2; mode 1 then sets 0xE00 and gives state 1; mode 0 clears 0xE00
// and returns to state 0.
void AsicVarna2xPcieAspmCtl(AdapterContext* adapter, uint8_t mode) {
    NdisAcquireSpinLock(&adapter->AspmLock);
    uint8_t& state = adapter->AspmState;
    // While the link hold is on, a full block stays whatever mode is asked for, mode 0 included.
    if (adapter->AspmLinkHold == 1 && state == kAspmL1Blocked) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "ASPM held for the link");
    } else if (mode == 0) {
        if (state != kAspmAllowed) {
            HalRegClearBits(adapter, PCIE_MAC_L1_BLOCKS, kL1Block | kL1ssBlocks);
            state = kAspmAllowed;
            HW_IO_WRITE32(adapter, PCIE_MAC_LTR_VALUE, LTR_VALUE_NORMAL);
        }
    } else if (mode == 1) {
        if (adapter->AspmLinkHold == 0 && state == kAspmAllowed && adapter->AspmPlatformQuirk == 0) {
            DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "ASPM block not needed");
        } else if (state == kAspmL1ssBlocked ||
                   (state == kAspmAllowed && adapter->AspmPlatformQuirk == 1)) {
            HalRegSetBits(adapter, PCIE_MAC_L1_BLOCKS, kL1Block | kL1ssBlocks);
            state = kAspmL1Blocked;
            HW_IO_WRITE32(adapter, PCIE_MAC_LTR_VALUE, LTR_VALUE_HOLD);
        }
    } else if (state == kAspmAllowed) {
        // Reached from state 0 only, so this mode does not relax a full block to a substate block.
        HalRegSetBits(adapter, PCIE_MAC_L1_BLOCKS, kL1ssBlocks);
        state = kAspmL1ssBlocked;
        HW_IO_WRITE32(adapter, PCIE_MAC_LTR_VALUE, LTR_VALUE_HOLD);
    }
    NdisReleaseSpinLock(&adapter->AspmLock);
}

void AsicVarna2xFillIntPmOps(ChipOps* ops) {
    ops->ProcessStaStatistics = AsicVarna2xProcessStaStatistics;
    ops->ProcessGetMIBInfoEvent = AsicVarna2xProcessGetMIBInfoEvent;
    ops->DisableInterrupt = AsicVarna2xDisableInterrupt;
    ops->EnableInterrupt = AsicVarna2xEnableInterrupt;
    ops->PciHandleInterrupt = AsicVarna2xPciHandleInterrupt;
    ops->PciIsr = AsicVarna2xPciIsr;
    ops->PciMsr = AsicVarna2xPciMsr;
    ops->HifPciPmSetDriverOwn = AsicVarna2xHifPciPmSetDriverOwn;
    ops->SysinfraWakeup = AsicVarna2xSysinfraWakeup;
    ops->PmSetFwOwn = AsicPmSetFwOwn;
    ops->PmIsDriverOwn = AsicPmIsDriverOwn;
    ops->PmSetDriverOwn = AsicPmSetDriverOwn;
    ops->PcieConfigAspmL1ss = AsicPcieConfigAspmL1ss;
    ops->PcieMacL1ssEnable = AsicPcieMacL1ssEnable;
    ops->LowPowerEnableInit = AsicVarna2xLowPowerEnableInit;
    ops->PcieLTRValue = AsicVarna2xPcieLTRValue;
    ops->PcieMacL1Ctrl = AsicVarna2xPcieMacL1Ctrl;
    ops->PcieAspmCtl = AsicVarna2xPcieAspmCtl;
    ops->AutoDetectL1ssCap = AsicVarna2xAutoDetectL1ssCap;
}
