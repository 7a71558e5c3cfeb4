/*
 * Runs the newer register generation: it starts and restores the DMA rings, programs the DMA
 * scheduler, sorts received software-defined packets and connects interrupts and ownership to the
 * shared HAL code. Scheduler setters take register addresses, masks and shifts from the chip's
 * settings table and do nothing without one. Start and restore share the ring set-up and finish by
 * marking the DMA engine ready. Interrupt routines pass this generation's enable and disable
 * functions to the shared handlers, and these reach the chip model through its ChipOps slots.
 */
#include "driver/hal/chips/zqvarna3x.h"

#include "driver/Common/bytes.h"
#include "driver/Common/recv.h"
#include "driver/hal/common/hal.h"
#include "driver/hal/chips/zqvarna2x_fwdl.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/hal/common/hal_int.h"
#include "driver/hal/common/hal_pm.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"

namespace {

constexpr uint32_t kRomVersionRegister = 0x88000004;
constexpr uint32_t kRingReadyMarkerRegister = 0x7C0270E8;
constexpr uint32_t kSchedStartBit = 1u << 12;

// May be null when the chip has no scheduler table; each setter checks this before it touches a
// register.
const DmaschedConfig* Table(AdapterContext* adapter) { return adapter->ChipInfo.DmaschedTable; }

// The table's group count bounds every group number.
bool GroupValid(const DmaschedConfig& table, uint32_t group) {
    if (group < table.Layout.GroupCount) return true;
    DBGPRINT(DBG_INIT, DBG_LVL_WARN, "DMA scheduler: group %u of %u refused", group,
             table.Layout.GroupCount);
    return false;
}

// The value is given unshifted, while the field's mask is already in register position. A value of
// 3 with a shift of 16 is written as 0x30000.
void WriteField(AdapterContext* adapter, const DmaschedRegField& field, uint32_t value) {
    HalRegWriteField(adapter, field.Register, field.Mask, value << field.Shift);
}

// Packs eight 4-bit entries into each 32-bit register. Index 13 gives shift 4 * 5 = 20 and
// register base + 4, so the entry sits in bits 20-23 of the second register. The mask is that of
// entry 0 and moves along with the index.
void SetMapField(AdapterContext* adapter, uint32_t base, uint32_t fieldMask, uint32_t index,
                 uint32_t group) {
    const uint32_t shift = 4 * (index % 8);
    HalRegWriteField(adapter, base + 4 * (index / 8), fieldMask << shift, group << shift);
}

}  // namespace

void AsicVarna3xQueryRomVersion(AdapterContext* adapter) {
    // A RomVer set in the registry leaves HwVersionIndex as it is and skips the register read.
    if (adapter->Registry.RomVer != 0) return;
    uint32_t value = 0;
    HW_IO_READ32(adapter, kRomVersionRegister, &value);
    if (value == 0) DBGPRINT(DBG_INIT, DBG_LVL_WARN, "ROM version register reads 0");
    // Only the low byte is the index. A register that reads 0 is warned about but still stored as
    // index 0.
    adapter->HwVersionIndex = value & 0xFF;
}

bool AsicVarna3xHalPdmaWaitIdle(AdapterContext* adapter, uint32_t count, uint32_t delayUs) {
    return HalPdmaWaitIdle(adapter, count, delayUs);
}

// The ring and prefetch routines come from the chip's own slots, so these must be filled before
// the first start or restore.
void AsicVarna3xPdmaInitRing(HifPciContext* hif) {
    const ChipOps& ops = hif->Adapter->ChipOps;
    PdmaInitRing(hif, ops.InitTxRxRing, ops.HdmaPrefetchConfig);
}

namespace {
// Must run after the rings are initialised, because the marker tells Kestrel's firmware that they
// are set up. Both start and restore come through here, so the marker is written again after a
// restore.
void FinishRingSetup(AdapterContext* adapter) {
    HalHdmaSetDelayedInterrupt(adapter);
    if (IsKestrelDeviceId(adapter->PciDeviceId)) {
        HW_IO_WRITE32(adapter, kRingReadyMarkerRegister, VARNA3X_RING_READY_MARKER);
    }
}
}  // namespace

// The scheduler is programmed before the rings are set up, and the engine is marked ready last. A
// chip without a DmaschedInit slot skips the first step. None of the steps reports a result here,
// so the answer is STATUS_SUCCESS in every case.
NTSTATUS AsicVarna3xPciXmitStartTxRx(AdapterContext* adapter) {
    if (adapter->ChipOps.DmaschedInit != nullptr) adapter->ChipOps.DmaschedInit(adapter);
    AsicVarna3xPdmaInitRing(adapter->HifPciContext);
    FinishRingSetup(adapter);
    AsicVarna2xHdmaMarkReady(adapter);
    return STATUS_SUCCESS;
}

// Does nothing unless the check finds that the DMA engine needs setting up again. It then repeats
// the ring part of the start, without programming the scheduler. The driver-own variant below
// carries it as its restore routine.
void AsicVarna3xRestoreDma(AdapterContext* adapter) {
    if (!AsicVarna2xHdmaCheckReinit(adapter)) return;
    AsicVarna3xPdmaInitRing(adapter->HifPciContext);
    FinishRingSetup(adapter);
    AsicVarna2xHdmaMarkReady(adapter);
}

bool AsicVarna3xHdmaPollingAllIdle(AdapterContext* adapter) {
    return HdmaPollingAllIdle(adapter);
}

void AsicVarna3xSetAddrRemap(AdapterContext* adapter) {
    constexpr uint32_t kRemapA = 0x70026554;
    constexpr uint32_t kRemapB = 0x70026558;
    // Only the upper half is replaced, with 0x7403; the lower 16 bits belong to other settings and
    // stay.
    HalRegWriteField(adapter, kRemapA, 0xFFFF0000, 0x74030000);
    // Bits 0-11 and 15 cleared, bits 12-14 set.
    HalRegWriteField(adapter, kRemapB, 0xFFFF, 0x7000);
}

// ---- DMA scheduler ----

void AsicVarna3xDmaschedSetRefill(AdapterContext* adapter, uint32_t group, bool refillOn) {
    const DmaschedConfig* table = Table(adapter);
    if (table == nullptr || !GroupValid(*table, group)) return;
    // The register bit has the opposite sense to the argument: a set bit turns refill off. Groups
    // follow each other upwards, so if group 0 had bit 16, group 3 would have bit 19.
    const uint32_t bit = table->Layout.RefillBitGroup0 << group;
    if (refillOn) {
        HalRegClearBits(adapter, table->Layout.RefillRegister, bit);
    } else {
        HalRegSetBits(adapter, table->Layout.RefillRegister, bit);
    }
}

void AsicVarna3xDmaschedSetMaxQuota(AdapterContext* adapter, uint32_t group, uint32_t quota) {
    const DmaschedConfig* table = Table(adapter);
    if (table == nullptr || !GroupValid(*table, group)) return;
    // A copy, so that moving the register address does not alter the chip's table. Each group has
    // its own register 4 bytes after the last: group 2 is at offset 8.
    DmaschedRegField field = table->Layout.MaxQuotaGroup0;
    field.Register += 4 * group;
    WriteField(adapter, field, quota);
}

void AsicVarna3xDmaschedSetMinQuota(AdapterContext* adapter, uint32_t group, uint32_t quota) {
    const DmaschedConfig* table = Table(adapter);
    if (table == nullptr || !GroupValid(*table, group)) return;
    // Same layout rule as the maximum quota: a local copy of group 0's field, moved on by 4 bytes
    // per group.
    DmaschedRegField field = table->Layout.MinQuotaGroup0;
    field.Register += 4 * group;
    WriteField(adapter, field, quota);
}

void AsicVarna3xDmaschedSetQueueMapping(AdapterContext* adapter, uint32_t queue, uint32_t group) {
    const DmaschedConfig* table = Table(adapter);
    if (table == nullptr) return;
    // The queue number selects the register itself, so one out of range would write past the map;
    // it is refused before the group is checked.
    if (queue >= DMASCHED_QUEUES) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "DMA scheduler: no queue %u", queue);
        return;
    }
    if (!GroupValid(*table, group)) return;
    SetMapField(adapter, table->Layout.QueueMapRegister, table->Layout.QueueMapFieldMask, queue,
                group);
}

void AsicVarna3xDmaschedSetUserDefinedPriority(AdapterContext* adapter, uint32_t priority,
                                               uint32_t group) {
    const DmaschedConfig* table = Table(adapter);
    if (table == nullptr) return;
    if (priority >= DMASCHED_PRIORITIES) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "DMA scheduler: no priority %u", priority);
        return;
    }
    // Group and priority are both checked, since one picks the 4-bit value and the other its
    // place.
    if (!GroupValid(*table, group)) return;
    SetMapField(adapter, table->Layout.PriorityMapRegister, table->Layout.PriorityMapFieldMask,
                priority, group);
}

void AsicVarna3xDmaschedSetOption1(AdapterContext* adapter, uint32_t value) {
    if (const DmaschedConfig* table = Table(adapter)) WriteField(adapter, table->Layout.Option1, value);
}

void AsicVarna3xDmaschedSetOption2(AdapterContext* adapter, uint32_t value) {
    if (const DmaschedConfig* table = Table(adapter)) WriteField(adapter, table->Layout.Option2, value);
}

void AsicVarna3xDmaschedSetSchedControl(AdapterContext* adapter, bool on) {
    const DmaschedConfig* table = Table(adapter);
    if (table == nullptr) return;
    if (on) {
        HalRegSetBits(adapter, table->Layout.ControlRegister, table->Layout.ControlBit);
    } else {
        HalRegClearBits(adapter, table->Layout.ControlRegister, table->Layout.ControlBit);
    }
}

// Both options share one register, so they are changed with a single read and a single write and
// the other bits are kept. The values are not masked after the shift: each must fit its field, or
// it would spill into neighbouring bits.
void AsicVarna3xDmaschedSetOption34(AdapterContext* adapter, uint32_t option3, uint32_t option4) {
    const DmaschedConfig* table = Table(adapter);
    if (table == nullptr) return;
    const DmaschedRegLayout& l = table->Layout;
    uint32_t value = 0;
    HW_IO_READ32(adapter, l.Option34Register, &value);
    value = (value & ~l.Option3Mask) | (option3 << l.Option3Shift);
    value = (value & ~l.Option4Mask) | (option4 << l.Option4Shift);
    HW_IO_WRITE32(adapter, l.Option34Register, value);
}

// Applies the whole settings table: options, quotas per group, then the queue and priority maps
// that refer to those groups, and the control bits at the end. Without a table no register is
// touched.
void AsicVarna3xDmaschedInit(AdapterContext* adapter) {
    const DmaschedConfig* table = Table(adapter);
    if (table == nullptr) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "DMA scheduler: the chip has no settings table");
        return;
    }
    AsicVarna3xDmaschedSetOption1(adapter, table->Option1);
    AsicVarna3xDmaschedSetOption2(adapter, table->Option2);
    // Runs over the fixed array size, not the table's group count. On a chip with fewer groups the
    // setters refuse the surplus ones, each with a warning.
    for (uint32_t g = 0; g < DMASCHED_GROUPS; ++g) {
        AsicVarna3xDmaschedSetRefill(adapter, g, table->Refill[g] != 0);
        AsicVarna3xDmaschedSetMaxQuota(adapter, g, table->MaxQuota[g]);
        AsicVarna3xDmaschedSetMinQuota(adapter, g, table->MinQuota[g]);
    }
    for (uint32_t q = 0; q < DMASCHED_QUEUES; ++q) {
        AsicVarna3xDmaschedSetQueueMapping(adapter, q, table->QueueGroup[q]);
    }
    for (uint32_t p = 0; p < DMASCHED_PRIORITIES; ++p) {
        AsicVarna3xDmaschedSetUserDefinedPriority(adapter, p, table->PriorityGroup[p]);
    }
    AsicVarna3xDmaschedSetSchedControl(adapter, table->SchedControl != 0);
    AsicVarna3xDmaschedSetOption34(adapter, table->Option3, table->Option4);
    // Comes last, once groups and maps are in place. The start bit is cleared here, not set, and
    // it shares the register with the table's ControlBit.
    HalRegClearBits(adapter, table->Layout.ControlRegister, kSchedStartBit);
}

NTSTATUS AsicVarna3xEraseFirmware(AdapterContext*) {
    DBGPRINT(DBG_INIT, DBG_LVL_INFO, "erase: a running firmware is kept");
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS AsicVarna3xDownloadBufferBin(AdapterContext* adapter) {
    return AsicVarna2xDownloadBufferBin(adapter);
}

// Owns the packet until it is passed on. The receive handler takes it over with a frame, so that
// path returns without freeing it; events and dropped packets are freed at the end.
void AsicVarna3xPciProcessRxSwDefinedPacket(HifPciContext* hif, RxDmaqPacket* packet) {
    constexpr uint16_t kKindMask = 0x380F;
    constexpr uint16_t kFwEvent = 0x3800;
    constexpr uint16_t kFrame = 0x3801;
    AdapterContext* adapter = hif->Adapter;
    const std::span<const uint8_t> bytes(packet->DmaBuffer, packet->ReceivedBytes);
    // Before the RAM firmware runs, the packet is taken as an event without looking at its
    // descriptor.
    uint16_t kind = kFwEvent;
    if (adapter->FwRunningFlag.load() != 0) {
        ByteReader reader(bytes);
        // The kind is in bits 0-3 and 11-13 of the 16-bit word at offset 2; the other bits are
        // ignored. For example 0x3A01 & 0x380F gives 0x3801, a frame.
        kind = static_cast<uint16_t>(reader.U16(2) & kKindMask);
        // A packet too short to hold the word gets kind 0, which matches neither case and is
        // dropped.
        if (!reader.Ok()) kind = 0;
    }
    if (kind == kFrame && adapter->ChipOps.PciProcessRxPacket != nullptr) {
        adapter->ChipOps.PciProcessRxPacket(hif, packet);
        return;
    }
    if (kind == kFwEvent) {
        RecvDispatchFwEventPacket(adapter, bytes);
    } else {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "software-defined packet of kind 0x%04x dropped", kind);
    }
    RxDmaqFree(adapter, packet);
}

namespace {
constexpr DriverOwnVariant kDriverOwn{false, true, false, false, AsicVarna3xRestoreDma};

void ConfigIntMask(AdapterContext* adapter, uint8_t enable) {
    if (adapter->ChipOps.ConfigIntMask == nullptr) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "chip has no ConfigIntMask routine");
        return;
    }
    adapter->ChipOps.ConfigIntMask(adapter, enable);
}

// A chip without a common pass gets STATUS_UNSUCCESSFUL here, so the shared handlers can be given
// this function without checking the slot.
NTSTATUS CommonPass(AdapterContext* adapter) {
    if (adapter->ChipOps.PciHandleInterruptCommon == nullptr) return STATUS_UNSUCCESSFUL;
    return adapter->ChipOps.PciHandleInterruptCommon(adapter);
}
}  // namespace

bool AsicVarna3xPciIsr(AdapterContext* adapter, bool* queueDpc, uint32_t* targetProcessors) {
    return HalPciIsr(adapter, AsicVarna3xDisableInterrupt, queueDpc, targetProcessors);
}

// The message number is only traced; every message takes the same path as a line interrupt.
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
        // A read of DEVICE_GONE means that the device no longer answers, so nothing derived from
        // it is written back. Otherwise bit 15 is added only when absent: 0x0F becomes 0x800F.
        if (fwEnable != DEVICE_GONE && (fwEnable & VARNA3X_FW_LOG_INT) == 0) {
            HW_IO_WRITE32(adapter, FW_TO_HOST_ENABLE, fwEnable | VARNA3X_FW_LOG_INT);
            DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "firmware log interrupt on: 0x%08x",
                     HalIntRead(adapter, FW_TO_HOST_ENABLE));
        }
    }
    // Masks first and unmasks second, so that the enable step starts from the disabled state.
    ConfigIntMask(adapter, 0);
    ConfigIntMask(adapter, 1);
}

NTSTATUS AsicVarna3xHifPciPmSetDriverOwn(AdapterContext* adapter) {
    return HalHifPciPmSetDriverOwn(adapter, kDriverOwn);
}

void AsicVarna3xPcieLTRValue(AdapterContext* adapter, uint8_t mode, uint8_t noOwnership) {
    HalPcieLTRValue(adapter, mode, noOwnership, true);
}

NTSTATUS AsicVarna3xSysinfraWakeup(AdapterContext* adapter) { return AsicVarna2xSysinfraWakeup(adapter); }
void AsicVarna3xLowPowerEnableInit(AdapterContext* adapter) { AsicVarna2xLowPowerEnableInit(adapter); }
void AsicVarna3xAutoDetectL1ssCap(AdapterContext* adapter) { AsicVarna2xAutoDetectL1ssCap(adapter); }

// Leaves ConfigIntMask and PciHandleInterruptCommon alone, although the routines installed here
// call through them. Until the chip model fills both, enabling and disabling only log an error and
// the common pass fails.
void AsicVarna3xFillIntPmOps(ChipOps* ops) {
    ops->DisableInterrupt = AsicVarna3xDisableInterrupt;
    ops->EnableInterrupt = AsicVarna3xEnableInterrupt;
    ops->PciHandleInterrupt = AsicVarna3xPciHandleInterrupt;
    ops->PciIsr = AsicVarna3xPciIsr;
    ops->PciMsr = AsicVarna3xPciMsr;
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
