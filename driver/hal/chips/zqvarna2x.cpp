#include "driver/hal/chips/zqvarna2x.h"

#include "driver/Common/recv.h"
#include "driver/hal/common/hal.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"

namespace {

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
constexpr uint32_t kDisableMask = 0xE7DF7FFA;
constexpr uint32_t kTxRxEnable = HDMA_GLO_TX_DMA_EN | HDMA_GLO_RX_DMA_EN;
constexpr uint32_t kRxRing2Wren = 1;
constexpr uint32_t kRxRing2 = 4;

constexpr uint32_t kFieldBits = 4;
constexpr uint32_t kFieldMask = 0xF;
constexpr uint32_t kQuotaMask = 0xFFF;

void SetMapField(AdapterContext* adapter, uint32_t base, uint32_t index, uint32_t group) {
    const uint32_t shift = kFieldBits * (index % 8);
    HalRegWriteField(adapter, base + 4 * (index / 8), kFieldMask << shift, group << shift);
}

}  // namespace

NTSTATUS AsicVarna2xReadChipId(AdapterContext* adapter) {
    static constexpr ChipIdRegs kRegs{0x7C00E260, 0x18007001, 0xE0200, 0xE0020, {}};
    return HalReadChipIdThroughRemap(adapter, kRegs);
}

std::span<const ChipAddressMapRow> AsicVarna2xChipAddressMap() { return kMap; }

bool AsicVarna2xHalPdmaWaitIdle(AdapterContext* adapter, uint32_t count, uint32_t delayUs) {
    return HalPdmaWaitIdle(adapter, count, delayUs);
}

void AsicVarna2xPdmaConfig(AdapterContext* adapter, uint8_t enable) {
    uint32_t value = 0;
    HW_IO_READ32(adapter, HDMA_GLO_CFG, &value);
    value = enable != 0 ? value | kEnableBits : value & kDisableMask;
    HW_IO_WRITE32(adapter, HDMA_GLO_CFG, value);
    if (enable == 0) {
        const bool idle = HalHdmaWaitIdle(adapter, VARNA2X_HDMA_IDLE, 0, HDMA_IDLE_WAIT_COUNT,
                                          HDMA_IDLE_WAIT_US);
        DBGPRINT(DBG_INIT, DBG_LVL_INFO, "DMA disabled, idle %d", idle);
        HW_IO_WRITE32(adapter, HDMA_RST_TX_INDEX, 0xFFFFFFFF);
        HW_IO_WRITE32(adapter, HDMA_RST_RX_INDEX, 0xFFFFFFFF);
    }
    HW_IO_READ32(adapter, HDMA_GLO_CFG, &value);
    DBGPRINT(DBG_INIT, DBG_LVL_INFO, "DMA configuration 0x%08x", value);
    if (enable != 0) HW_IO_WRITE32(adapter, HDMA_GLO_CFG, value | kTxRxEnable);
}

void AsicVarna2xPdmaTxRxEnable(AdapterContext* adapter, uint8_t stop) {
    if (stop == 1) {
        HalRegClearBits(adapter, HDMA_GLO_CFG, kTxRxEnable);
    } else {
        HalRegSetBits(adapter, HDMA_GLO_CFG, kTxRxEnable);
    }
}

void AsicVarna2xInitTxRxRing(HifPciContext* hif) {
    const AdapterContext* adapter = hif->Adapter;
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
    static constexpr Window kWindows[] = {
        {HDMA_RX_PREFETCH_BASE + 0x0, 0x00000004}, {HDMA_RX_PREFETCH_BASE + 0x8, 0x00400004},
        {HDMA_RX_PREFETCH_BASE + 0xC, 0x00800004}, {HDMA_RX_PREFETCH_BASE + 0x10, 0x00C00004},
        {HDMA_RX_PREFETCH_BASE + 0x14, 0x01000004}, {HDMA_TX_PREFETCH_BASE + 0x40, 0x03400004},
        {HDMA_TX_PREFETCH_BASE + 0x44, 0x03800004}};
    HalRegClearBits(adapter, HDMA_GLO_CFG, HDMA_GLO_PREFETCH_CHAIN);
    for (const Window& w : kWindows) HW_IO_WRITE32(adapter, w.Register, w.Value);
    for (uint32_t ring = 0; ring < 7; ++ring) {
        HW_IO_WRITE32(adapter, HDMA_TX_PREFETCH_BASE + 4 * ring, 0x01400004 + ring * 0x00400000);
    }
    HW_IO_WRITE32(adapter, HDMA_RST_TX_INDEX, 0xFFFFFFFF);
}

void AsicVarna2xPdmaInitRing(HifPciContext* hif) {
    HalPdmaInitRing(hif, AsicVarna2xInitTxRxRing, AsicVarna2xHdmaSetPrefetch);
}

NTSTATUS AsicVarna2xPciXmitStartTxRx(AdapterContext* adapter) {
    if (adapter->ChipOps.DmaschedInit != nullptr) adapter->ChipOps.DmaschedInit(adapter);
    AsicVarna2xPdmaInitRing(adapter->HifPciContext);
    HalHdmaMarkReady(adapter);
    return STATUS_SUCCESS;
}

void AsicVarna2xRestoreDma(AdapterContext* adapter) {
    if (HalHdmaCheckReinit(adapter)) AsicVarna2xPdmaInitRing(adapter->HifPciContext);
    HalHdmaSetDelayedInterrupt(adapter);
    HalHdmaMarkReady(adapter);
}

bool asicVarna2xHdmaPollingAllIdle(AdapterContext* adapter) {
    return HalHdmaPollingAllIdle(adapter, VARNA2X_HDMA_IDLE);
}

uint32_t AsicVarna2xHdmaReadIntStatus(AdapterContext* adapter) {
    return HalHdmaReadIntStatus(adapter);
}

void AsicVarna2xPciProcessRxSwDefinedPacket(HifPciContext* hif, RxDmaqPacket* packet) {
    AdapterContext* adapter = hif->Adapter;
    RecvDispatchFwEventPacket(adapter, {packet->DmaBuffer, packet->ReceivedBytes});
    RxDmaqFree(adapter, packet);
}

void AsicVarna2xInitDmaChipOps(ChipOps* ops) {
    ops->CmdSendMsg = NdisCommonHifPciCmdSendMsg;
    ops->PciProcessRxSwDefinedPacket = AsicVarna2xPciProcessRxSwDefinedPacket;
    ops->PdmaWaitIdle = AsicVarna2xHalPdmaWaitIdle;
    ops->PdmaConfig = AsicVarna2xPdmaConfig;
    ops->PdmaTxRxEnable = AsicVarna2xPdmaTxRxEnable;
    ops->PciXmitStartTxRx = AsicVarna2xPciXmitStartTxRx;
    ops->ReadHostIntStatus = AsicVarna2xHdmaReadIntStatus;
}

// ---- DMA scheduler ----

void ospreyHalDmaschedSetRefill(AdapterContext* adapter, uint32_t group, bool refillOn) {
    if (group >= DMASCHED_GROUPS) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "DMA scheduler: no group %u", group);
        return;
    }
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
