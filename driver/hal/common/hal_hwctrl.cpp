/*
 * Prepares the adapter's hardware control state, checks the health of the chip's bus
 * infrastructure, and takes the PCI device into and out of suspend. HalSuspendPCI and HalResumePCI
 * each send a notification to the firmware and then poll HifState. ProcessHifControlEvent moves
 * that state on when the firmware's event comes in, through HalUpdateHifState, which also wakes
 * the poller. In low-power mode both directions take driver ownership first and hand the device
 * back to the firmware at the end. HalInitHwCtrlVariables sets up the command events, so it has to
 * run before commands use them.
 */
#include "driver/hal/common/hal_hwctrl.h"
#include "driver/hal/common/hal_sysinfra.h"

#include "driver/Common/bytes.h"
#include "driver/Common/mlme/mlme_wow.h"
#include "driver/Common/common_defaults.h"
#include "driver/Common/zqcmd.h"
#include "driver/hal/chips/zqvarna2x.h"
#include "driver/hal/chips/zqvarna3x.h"
#include "driver/hal/common/hal.h"
#include "driver/hal/common/hal_wow.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/n6pciint.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "driver/platform/ndiscommon/ndiscommoninit.h"

namespace {

constexpr NTSTATUS kStatusDeviceBusy = MakeStatus(0x80000011);
constexpr uint32_t kTxFreeReportRegister = 0x820C0094;
constexpr uint32_t kSysInfraBusClock = 0x7C060000;
constexpr uint32_t kSysInfraDebugSelect = 0x7C02F000;
constexpr uint32_t kSysInfraDebugValue = 0x07FF001C;
constexpr uint32_t kSysInfraFault = 0x7C06014C;
constexpr uint32_t kSysInfraBusHang = 0x7C0602D4;
constexpr uint32_t kSysInfraVersion = 0x7C001000;
constexpr uint32_t kBusClockRequest = 0x1;
constexpr uint32_t kBusClockReady = 0x6;
constexpr uint32_t kPollUs = 100;
// Polls of 100 us each, a nominal wait of about 10 ms for the suspend answer. Resume is bounded by
// elapsed time instead, at 500 ms.
constexpr uint32_t kSuspendPolls = 101;
constexpr int64_t kResumeWait = 500 * os::Clock::kTicksPerMs;
constexpr uint32_t kFwOwnPasses = 100;
constexpr uint32_t kFwOwnPassDelayUs = 1000;
constexpr size_t kEventPayloadAt = 12;  // behind the legacy event header

bool IsVarna3xDeviceId(uint16_t id) {
    return id == PCI_DEVICE_ID_KESTREL || id == PCI_DEVICE_ID_KESTREL_B;
}

uint32_t Read(AdapterContext* adapter, uint32_t address) {
    uint32_t value = 0;
    HW_IO_READ32(adapter, address, &value);
    return value;
}

// Tells the firmware about suspend or resume without waiting for a reply here. The send status is
// logged and not returned, so callers notice a failed send by the acknowledged state not arriving.
void SendHifControl(AdapterContext* adapter, bool suspend) {
    uint8_t payload[HIF_CTRL_PAYLOAD] = {0x02, 0x01, 0x00, 0x00};
    if (suspend) {
        payload[2] = 0x01;
        payload[3] = 0x01;
    }
    const NTSTATUS status = ZqCmdSendSetQueryRequest(
        adapter->Ports[0], HIF_CTRL_CMD, FW_CMD_CLASS_NORMAL, 0, FW_CMD_QUERY,
        FW_CMD_OPTION_NO_WAIT, payload, sizeof(payload), nullptr, nullptr, 0);
    DBGPRINT(DBG_INIT, DBG_LVL_INFO, "%s notification: 0x%08x", suspend ? "suspend" : "resume",
             static_cast<uint32_t>(status));
}

// One poll step: waits up to 100 us (on the stand-in's clock) for the state
// to change, and tells whether it now holds the wanted value.
bool PollHifState(AdapterContext* adapter, uint32_t wanted) {
    // The reset must come before the state is read. A change before the read is then seen by the
    // read, and a later one sets the event and ends the wait; resetting after the read could wipe
    // out that signal and cost the full timeout.
    KeResetEvent(&adapter->HifStateChanged);
    if (adapter->HifState.load() == wanted) return true;
    // A negative timeout is relative and counts units of 100 ns: 100 us * 10 = 1,000 units.
    int64_t timeout = -static_cast<int64_t>(kPollUs) * 10;
    os::WaitForSingleObject(&adapter->HifStateChanged, &timeout);
    return adapter->HifState.load() == wanted;
}

void SetLowDevicePower(AdapterContext* adapter, bool set) {
    // Spin locks may not be taken above DISPATCH_LEVEL, so there the flag is changed without the
    // lock. The answer is kept in a variable so that acquire and release match.
    const bool lock = KeGetCurrentIrql() <= DISPATCH_LEVEL;
    if (lock) NdisAcquireSpinLock(&adapter->AdapterFlagLock);
    if (set) {
        SetAdapterFlagWithCaller(adapter, AF_SUSPENDED, "HalSuspendPCI");
    } else {
        ClearAdapterFlagWithCaller(adapter, AF_SUSPENDED, "HalSuspendPCI");
    }
    if (lock) NdisReleaseSpinLock(&adapter->AdapterFlagLock);
}

// The argument reads opposite to the name: 1 stops the DMA, as suspend does, and 0 starts it, as
// resume does.
void PdmaEnable(AdapterContext* adapter, uint8_t stop) {
    if (adapter->ChipOps.PdmaTxRxEnable == nullptr) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "chip without a DMA start and stop");
        return;
    }
    adapter->ChipOps.PdmaTxRxEnable(adapter, stop);
}

// Called with 1 on suspend and 0 on resume, and does nothing unless wake-up is wanted. Any chip
// outside the first generation takes the Varna3x path, without a test of IsVarna3xDeviceId.
void WowSetup(AdapterContext* adapter, uint8_t enable) {
    if (!HalWowWantedForSuspend(adapter)) return;
    if (!GetModStdbyCapabilityLaptop(adapter)) WowGpioConfig(adapter, enable);
    if (ZqCmdIsFirstGenerationChip(adapter->PciDeviceId)) {
        WowConfigSuspendMode(adapter, enable);
    } else {
        WowEnableVarna3x(adapter, enable);
    }
}

}  // namespace

void HalInitHwCtrlVariables(AdapterContext* adapter) {
    adapter->HwVersion = 0;
    adapter->RomAnswers.RomVersion.store(0);
    adapter->ChannelPrivilege = 0;
    FwCmdSlotTable& table = adapter->FwCmdSlotTable;
    for (uint32_t i = 0; i < FW_CMD_SLOT_COUNT; ++i) {
        // Synchronization events reset themselves when a wait is satisfied, so one completion
        // releases one waiter and leaves no signal behind for the next user of the slot.
        KeInitializeEvent(&table.TxDoneEvents[i], os::EventType::Synchronization, false);
        KeInitializeEvent(&table.ResponseEvents[i], os::EventType::Synchronization, false);
    }
    table.SendsOutsideRecovery = 0;
    // Starts signalled because the count of sends is 0, so a wait for the drain passes at once. As
    // a notification event it stays signalled until it is reset.
    KeInitializeEvent(&table.SendsDrained, os::EventType::Notification, true);
}

NTSTATUS HalInitHwCtrl(AdapterContext* adapter) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    HalInitHwCtrlVariables(adapter);
    // A failure to read the chip ID does not stop the steps below; the status is kept and returned
    // at the end.
    const NTSTATUS status = HalReadChipId(adapter);
    KVDXInitPhyType(adapter);
    if (ZqCmdIsFirstGenerationChip(adapter->PciDeviceId)) {
        const uint32_t value = Read(adapter, kTxFreeReportRegister);
        // Bits 16 to 19 count in steps of 32 on top of a base of 26: a field of 3 gives 3 * 32 +
        // 26 = 122, and the range is 26 to 506.
        adapter->TxFreeReportMaxEntries = ((value >> 16) & 0xF) * 32 + 26;
    }
    DBGPRINT(DBG_INIT, DBG_LVL_INFO, "hardware version 0x%04x: 0x%08x", adapter->HwVersion,
             static_cast<uint32_t>(status));
    return status;
}

// Returns 0 both when the check finds nothing and when there is no adapter or no check for the
// chip.
uint32_t HalChekcRadiosysWell(AdapterContext* adapter) {
    if (adapter == nullptr || adapter->ChipOps.CheckRadiosysStatus == nullptr) return 0;
    return static_cast<uint32_t>(adapter->ChipOps.CheckRadiosysStatus(adapter));
}

NTSTATUS OspreyCeckRadiosysStatus(AdapterContext* adapter) {
    // Requests the bus clock by setting bit 0 and keeping the other bits, then reads the register
    // back for the ready bits.
    HW_IO_WRITE32(adapter, kSysInfraBusClock, Read(adapter, kSysInfraBusClock) | kBusClockRequest);
    const uint32_t clock = Read(adapter, kSysInfraBusClock);
    Read(adapter, kSysInfraDebugSelect);
    HW_IO_WRITE32(adapter, kSysInfraDebugSelect, kSysInfraDebugValue);
    DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "sysinfra debug 0x%08x", Read(adapter, kSysInfraDebugSelect));
    // Tested before the clock value read earlier is judged, so a latched fault gets its debug dump
    // even when the clock is not ready either.
    if ((Read(adapter, kSysInfraFault) & 1) != 0) {
        OspreySysInfraDbgNo3(adapter);
        return RADIOSYS_FAULT;
    }
    // Both ready bits are required: a value of 0x3 has just one of them and counts as a fault.
    if ((clock & kBusClockReady) != kBusClockReady) return RADIOSYS_FAULT;
    DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "sysinfra version 0x%08x", Read(adapter, kSysInfraVersion));
    OspreySysInfraDbgNo7No8(adapter);
    return 0;
}

uint32_t HeronCheckSysInfraOffBusClock(AdapterContext* adapter) {
    HW_IO_WRITE32(adapter, kSysInfraBusClock, Read(adapter, kSysInfraBusClock) | kBusClockRequest);
    const uint32_t clock = Read(adapter, kSysInfraBusClock);
    return (clock & kBusClockReady) == kBusClockReady ? 0 : RADIOSYS_FAULT;
}

uint32_t HeronCheckSysInfraOffBusHangIrq(AdapterContext* adapter, uint32_t clockResult) {
    // Bit 0 set means no hang, and the clock result passes through unchanged. A clear bit dumps
    // the debug groups and adds RADIOSYS_FAULT, so a failed clock and a hang together give twice
    // that value.
    if ((Read(adapter, kSysInfraBusHang) & 1) != 0) return clockResult;
    HeronSysInfraDbgOther(adapter);
    HeronSysInfraDbgNo3No4(adapter);
    HeronSysInfraDbgNo5No6(adapter);
    HeronSysInfraDbgNo7(adapter);
    HeronSysInfraDbgNo8(adapter);
    HeronSysInfraDbgNo9(adapter);
    return clockResult + RADIOSYS_FAULT;
}

NTSTATUS HeronCeckRadiosysStatus(AdapterContext* adapter) {
    // The timeouts and the bus monitor are enabled before the checks read any status. The clock
    // check then runs ahead of the hang check, because its result is that call's argument.
    HeronEnableOffDomainTimeout(adapter);
    HeronEnableOnDomainTimeout(adapter);
    HeronEnableVDNRBusDebugMonitorTimeoutFunction(adapter);
    HeronSysInfraSystrapParse(adapter);
    HeronSysInfraCfgClkParse(adapter);
    const uint32_t result =
        HeronCheckSysInfraOffBusHangIrq(adapter, HeronCheckSysInfraOffBusClock(adapter));
    if (result != 0) return static_cast<NTSTATUS>(result);
    DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "sysinfra version 0x%08x", Read(adapter, kSysInfraVersion));
    HeronSysInfraDbgNo3No4(adapter);
    return 0;
}

void HalUpdateHifState(HifPciContext* hif, uint32_t state) {
    if (hif == nullptr || hif->Adapter == nullptr) return;
    NdisAcquireSpinLock(&hif->HifStateLock);
    hif->Adapter->HifState.store(state);
    NdisReleaseSpinLock(&hif->HifStateLock);
    // Signalled after the new state is stored, so a poller woken by the event reads the new value.
    KeSetEvent(&hif->Adapter->HifStateChanged);
}

void HalSendSuspendNotify(AdapterContext* adapter) { SendHifControl(adapter, true); }
void HalSendResumeNotify(AdapterContext* adapter) { SendHifControl(adapter, false); }

void ProcessHifControlEvent(AdapterContext* adapter, std::span<const uint8_t> event) {
    ByteReader r(event);
    // Byte 3 of the payload, at offset 15 of the event, tells a suspend answer from a resume
    // answer. An event too short to hold it is dropped by the Ok test, and the state stays as it
    // is.
    const uint8_t suspend = r.U8(kEventPayloadAt + 3);
    if (adapter == nullptr || !r.Ok()) return;
    HalUpdateHifState(adapter->HifPciContext,
                      suspend != 0 ? HIF_STATE_SUSPEND_ACKED : HIF_STATE_RESUME_ACKED);
}

// Order matters here: take ownership, arm wake-up, notify the firmware, wait for DMA to go idle,
// stop DMA, disable interrupts, and give ownership back last. Failure to go idle ends the suspend
// with kStatusDeviceBusy; a missing answer to the notification does not.
NTSTATUS HalSuspendPCI(AdapterContext* adapter) {
    if (adapter == nullptr || adapter->HifPciContext == nullptr) return STATUS_UNSUCCESSFUL;
    HifPciContext* hif = adapter->HifPciContext;
    const bool lowPower = adapter->LowPowerMode != 0;
    if (lowPower) NdisCommonHifPmSetDriverOwn(adapter);
    WowSetup(adapter, 1);
    // Set before the notification goes out: it replaces an acknowledgement left from an earlier
    // suspend, and a quick answer cannot be overwritten by it.
    HalUpdateHifState(hif, HIF_STATE_SUSPEND_ASKED);
    HalSendSuspendNotify(adapter);
    for (uint32_t polls = 0; polls < kSuspendPolls; ++polls) {
        if (PollHifState(adapter, HIF_STATE_SUSPEND_ACKED)) break;
    }
    if (adapter->HifState.load() != HIF_STATE_SUSPEND_ACKED) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "no answer to the suspend notification");
    }
    SetLowDevicePower(adapter, true);
    // A chip of neither family has no idle check here and counts as idle; its DMA is not stopped
    // below either.
    bool idle = true;
    if (ZqCmdIsFirstGenerationChip(adapter->PciDeviceId)) {
        idle = asicVarna2xHdmaPollingAllIdle(adapter);
    } else if (IsVarna3xDeviceId(adapter->PciDeviceId)) {
        idle = AsicVarna3xHdmaPollingAllIdle(adapter);
    }
    if (!idle) {
        // The device keeps running with interrupts on: it is not suspended,
        // so the low-power mark does not stay either.
        SetLowDevicePower(adapter, false);
        // The driver-own reference taken above goes back too, or the device
        // is never handed to the firmware again.
        if (lowPower) NdisCommonHifPmSetFwOwn(adapter, 0);
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "suspend stopped: DMA does not go idle");
        return kStatusDeviceBusy;
    }
    if (ZqCmdIsFirstGenerationChip(adapter->PciDeviceId) ||
        IsVarna3xDeviceId(adapter->PciDeviceId)) {
        PdmaEnable(adapter, 1);
    }
    // Left until after the acknowledgement wait and the idle check, so the early return above
    // leaves interrupts as they were.
    NdisCommonHifDisableInterrupt(hif);
    if (lowPower) {
        adapter->FwOwnWanted.store(1);
        NdisCommonHifPmSetFwOwn(adapter, 0);
        uint8_t ownedAfterDriverOwn = 0;
        for (uint32_t pass = 0; pass < kFwOwnPasses; ++pass) {
            // Done when no driver-own reference remains and the firmware owns the device. After
            // the first pass it must also have been seen leaving firmware ownership in between,
            // which shows that the flag follows the requests and is not just stuck at 1.
            if (adapter->OwnRefCount.load() == 0 && adapter->FwOwned.load() == 1 &&
                (pass == 0 || ownedAfterDriverOwn == 0)) {
                break;
            }
            // Each retry takes ownership and gives it back, so the references stay balanced
            // however many passes run. With 100 passes of 1 ms the delays add up to 100 ms, and
            // running out of passes does not fail the suspend.
            NdisCommonHifPmSetDriverOwn(adapter);
            ownedAfterDriverOwn = adapter->FwOwned.load();
            NdisCommonDelayUs(kFwOwnPassDelayUs);
            NdisCommonHifPmSetFwOwn(adapter, 0);
        }
    }
    HalUpdateHifState(hif, HIF_STATE_SUSPENDED);
    return STATUS_SUCCESS;
}

NTSTATUS HalResumePCI(AdapterContext* adapter) {
    if (adapter == nullptr || adapter->HifPciContext == nullptr) return STATUS_UNSUCCESSFUL;
    HifPciContext* hif = adapter->HifPciContext;
    const bool lowPower = adapter->LowPowerMode != 0;
    const bool older = ZqCmdIsFirstGenerationChip(adapter->PciDeviceId);
    // Ownership comes first, ahead of the interrupt and DMA steps, and is matched by the hand-over
    // at the end.
    if (lowPower) NdisCommonHifPmSetDriverOwn(adapter);
    if (older) N6PciSetPcieIntMask(adapter);
    NdisCommonHifEnableInterrupt(hif);
    if (older || IsVarna3xDeviceId(adapter->PciDeviceId)) PdmaEnable(adapter, 0);
    // Cleared before the notification, so a mark from an earlier resume cannot be taken for the
    // result of this one.
    adapter->FwLostOnResume.store(0);
    HalSendResumeNotify(adapter);
    int64_t start = 0;
    NdisGetCurrentSystemTime(&start);
    int64_t now = start;
    // The state is polled before the time is compared, so an answer already there ends the loop at
    // once. The clock is read again after each failed poll, which bounds the wait by elapsed time
    // rather than by a number of polls.
    while (!PollHifState(adapter, HIF_STATE_RESUME_ACKED) && now - start < kResumeWait) {
        NdisGetCurrentSystemTime(&now);
    }
    NTSTATUS result = STATUS_SUCCESS;
    // Reads the state once more, so an answer that arrives just as the time runs out still counts
    // as success.
    if (adapter->HifState.load() != HIF_STATE_RESUME_ACKED) {
        // Without an IsFwRunning operation the firmware is assumed to run, and the result is
        // STATUS_TIMEOUT. Firmware found dead gives STATUS_INVALID_DEVICE_STATE and sets
        // FwLostOnResume.
        const bool running =
            adapter->ChipOps.IsFwRunning == nullptr || adapter->ChipOps.IsFwRunning(adapter);
        if (!running) adapter->FwLostOnResume.store(1);
        result = running ? STATUS_TIMEOUT : STATUS_INVALID_DEVICE_STATE;
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "no answer to the resume notification%s",
                 running ? "" : ": the firmware no longer runs");
    }
    // Runs whatever the result is, so wake-up is disarmed and the ownership taken above is
    // returned even when the firmware did not answer.
    WowSetup(adapter, 0);
    if (lowPower) NdisCommonHifPmSetFwOwn(adapter, 0);
    return result;
}
