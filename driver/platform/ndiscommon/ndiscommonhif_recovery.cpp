#include "driver/platform/ndiscommon/ndiscommonhif_recovery.h"

#include <cstring>

#include "driver/Common/common.h"
#include "driver/Common/mlme/mlme_mcc.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/p2p/p2pms_go.h"
#include "driver/Common/zqcmd.h"
#include "driver/hal/common/hal_ser.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/wdievent.h"
#include "os/kernel/thread.h"

namespace {

uint64_t Now() {
    int64_t now = 0;
    NdisGetCurrentSystemTime(&now);
    return static_cast<uint64_t>(now);
}

bool SurpriseRemoved(const AdapterContext* adapter) {
    return (adapter->AdapterFlags.load() & AF_SURPRISE_REMOVED) != 0;
}

bool ClosingMark(const AdapterContext* adapter) {
    return adapter->WdiClosing.load() != 0;
}

bool ClosingOrShuttingDown(const AdapterContext* adapter) {
    return ClosingMark(adapter) || adapter->WdiShuttingDown.load() != 0;
}

uint32_t StallMask(const AdapterContext* adapter) { return adapter->WdiConfig.FwStallRecovery; }

// The OS is told only about reasons whose every bit is enabled (the
// indication wrapper checks that), and never while the adapter goes away.
void ReportStall(AdapterContext* adapter, uint32_t reason) {
    if (ClosingOrShuttingDown(adapter)) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "recovery: stall %u not reported while closing", reason);
        return;
    }
    WdiEventIndicationFirmwareStalled(adapter, reason);
}

void WriteCounterRecord(AdapterContext* adapter, uint32_t eventId, uint8_t counter) {
    WriteSystemEventLog(adapter, eventId, 0, &counter, sizeof(counter));
}

void MarkRecentRecovery(AdapterContext* adapter) {
    adapter->RecentRecovery.store(1);
    adapter->LastRecoveryTime.store(Now());
}

// A firmware-error or PCIe-error request that Kestrel marked as on its way
// and that is not carried out gives the mark back, so that the next request
// of the firmware is not swallowed.
void ReleaseHwRecoveryMark(AdapterContext* adapter, uint32_t type) {
    if (type != RECOVERY_TYPE_FW_ERROR && type != RECOVERY_TYPE_PCIE_ERROR) return;
    uint32_t requested = 1;
    adapter->HwRecoveryState.compare_exchange_strong(requested, 0);
}

bool GuardsPass(AdapterContext* adapter, uint32_t type) {
    const char* why = nullptr;
    if (adapter->AdapterRunning != 1) {
        why = "adapter not running";
    } else if (adapter->Registry.SysRcvyEn == 0) {
        why = "recovery switched off";
    } else if (PldrInProgress(adapter)) {
        why = "within the hold after a reset";
    } else if (ClosingMark(adapter)) {
        why = "adapter closing";
    }
    if (why == nullptr) return true;
    DBGPRINT(DBG_INIT, DBG_LVL_WARN, "recovery type %u refused: %s", type, why);
    return false;
}

void PlatformLevelReset(AdapterContext* adapter) {
    adapter->RecoveryCountPldr++;
    adapter->RecoveryCountTotal++;
    adapter->PldrMark.store(1);
    MarkRecentRecovery(adapter);
    WriteCounterRecord(adapter, EVENT_PLDR_COUNTED, adapter->RecoveryCountPldr);
    NdisCommonDelayUs(RECOVERY_PLDR_WAIT_US);
    if (adapter->ChipOps.L0WholeChipReset != nullptr) adapter->ChipOps.L0WholeChipReset(adapter);
    ReportStall(adapter, FW_STALL_REASON_RESET);
}

void WholeChipReset(AdapterContext* adapter) {
    adapter->RecoveryCountTotal++;
    adapter->PldrMark.store(1);
    MarkRecentRecovery(adapter);
    WriteCounterRecord(adapter, EVENT_RECOVERY_COUNTED, adapter->RecoveryCountTotal);
    if (adapter->ChipOps.DumpErrorRegisters != nullptr) {
        adapter->ChipOps.DumpErrorRegisters(adapter);
    }
    NdisCommonDelayUs(RECOVERY_CHIP_RESET_WAIT_US);
    ReportStall(adapter, FW_STALL_REASON_RESET);
}

void WifiSubsystemReset(AdapterContext* adapter) {
    WriteSystemEventLog(adapter, EVENT_WFSYS_RESET, 0, nullptr, 0);
    adapter->RecoveryCountWfsys++;
    adapter->RecoveryCountTotal++;
    MarkRecentRecovery(adapter);
    WriteCounterRecord(adapter, EVENT_L05_COUNTED, adapter->RecoveryCountL05);
    const NTSTATUS status = adapter->ChipOps.ToggleWfsysRst != nullptr
                                ? adapter->ChipOps.ToggleWfsysRst(adapter)
                                : STATUS_NOT_SUPPORTED;
    if (!NT_SUCCESS(status)) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "Wi-Fi subsystem reset failed (0x%08x)",
                 static_cast<uint32_t>(status));
    }
    ReportStall(adapter, FW_STALL_REASON_WFSYS);
}

uint8_t& TypeCounter(AdapterContext* adapter, uint32_t type) {
    switch (type) {
        case RECOVERY_TYPE_PCIE_ERROR:
            return adapter->RecoveryCountType1;
        case RECOVERY_TYPE_FW_CMD_TIMEOUT:
            return adapter->RecoveryCountType2;
        case RECOVERY_TYPE_FW_ERROR:
            return adapter->RecoveryCountType3;
        default:
            return adapter->RecoveryCountType6;
    }
}

PortContext* BusyP2pPort(AdapterContext* adapter) {
    for (uint32_t n = 0; n < MAX_PORT_NUM; ++n) {
        PortContext* port = adapter->Ports[n];
        if (port != nullptr && port->InUse != 0 && P2pActionExchangeBusy(port)) return port;
    }
    return nullptr;
}

void FirmwareStall(AdapterContext* adapter, uint32_t type) {
    TypeCounter(adapter, type)++;
    if (PortContext* busy = BusyP2pPort(adapter); busy != nullptr) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN,
                 "recovery type %u: port %u in a Wi-Fi Direct exchange, reported instead", type,
                 busy->PortNumber);
        WriteSystemEventLog(adapter, EVENT_FW_STALL_ACTION_FRAME, 0, nullptr, 0);
        adapter->RecoveryCountTotal++;
        MarkRecentRecovery(adapter);
        ReleaseHwRecoveryMark(adapter, type);
        ReportStall(adapter, FW_STALL_REASON_P2P_BUSY);
        return;
    }
    if (L05InProgress(adapter)) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "recovery type %u: an L0.5 reset ran just now", type);
        ReleaseHwRecoveryMark(adapter, type);
        return;
    }
    WriteSystemEventLog(adapter, EVENT_L05_RESET, 0, nullptr, 0);
    adapter->RecoveryCountL05++;
    adapter->L05Running.store(1);
    adapter->L05StartTime.store(Now());
    WriteCounterRecord(adapter, EVENT_L05_COUNTED, adapter->RecoveryCountL05);
    // Other threads' commands stay off the device from here until the
    // firmware recovery has reset it (it clears the mark with the command
    // time-out mark): they would reach a device under reset, framed for the
    // boot ROM once the firmware stops, and their time-outs would ask for
    // another recovery in the middle of this one.
    adapter->RecoveryThreadId.store(os::CurrentThreadId());
    adapter->RecoveryInProgress.store(1);
    adapter->RecoveryEpoch.fetch_add(1);
    ZqCmdWaitSendsOutsideRecovery(adapter);
    const NTSTATUS status = adapter->ChipOps.FwRecovery != nullptr
                                ? adapter->ChipOps.FwRecovery(adapter)
                                : STATUS_NOT_SUPPORTED;
    adapter->L05StartTime.store(0);
    if (!NT_SUCCESS(status)) {
        // The adapter cannot come back by itself: the OS resets it.
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "L0.5 reset failed (0x%08x): firmware stall reported",
                 static_cast<uint32_t>(status));
        ReportStall(adapter, FW_STALL_REASON_WFSYS);
        return;
    }
    // With the send path open again, so that the goodbyes to clients leave.
    if (!ErrorRecoveryGivesUp(adapter)) ErrorRecoveryRestoreLinks(adapter);
}

void RunRecovery(AdapterContext* adapter, uint32_t recoveryType) {
    const uint32_t mask = StallMask(adapter);
    auto enabled = [&](uint32_t bit) {
        if ((mask & bit) != 0) return true;
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "recovery type %u not enabled (0x%x)", recoveryType,
                 mask);
        return false;
    };
    switch (recoveryType) {
        case RECOVERY_TYPE_PLATFORM_RESET:
            if (enabled(FW_STALL_RECOVERY_PLDR)) PlatformLevelReset(adapter);
            break;
        case RECOVERY_TYPE_WHOLE_CHIP:
            if (enabled(FW_STALL_RECOVERY_PLDR)) WholeChipReset(adapter);
            break;
        case RECOVERY_TYPE_DRIVER_OWN:
            if (enabled(FW_STALL_RECOVERY_WFSYS)) WifiSubsystemReset(adapter);
            break;
        case RECOVERY_TYPE_BT_L05:
            if (adapter->ChipOps.ErrorRecoveryBtL0P4 != nullptr) {
                adapter->ChipOps.ErrorRecoveryBtL0P4(adapter);
            }
            break;
        case RECOVERY_TYPE_PCIE_ERROR:
        case RECOVERY_TYPE_FW_CMD_TIMEOUT:
        case RECOVERY_TYPE_FW_ERROR:
        case RECOVERY_TYPE_FW_STALL_CORE_DUMP:
            if (enabled(FW_STALL_RECOVERY_L05)) {
                FirmwareStall(adapter, recoveryType);
            } else {
                ReleaseHwRecoveryMark(adapter, recoveryType);
            }
            break;
        default:
            DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "recovery type %u unknown", recoveryType);
            break;
    }
}

}  // namespace

void ErrorRecoveryProc(AdapterContext* adapter, uint32_t recoveryType) {
    if (adapter == nullptr) return;
    DBGPRINT(DBG_INIT, DBG_LVL_WARN, "recovery type %u requested", recoveryType);
    // Counted before the guards read the closing mark, and the halt sets the
    // mark before it reads the count: either this run sees the mark, or the
    // halt waits for it.
    adapter->ErrorRecoveryRunning.fetch_add(1);
    if (!GuardsPass(adapter, recoveryType)) {
        ReleaseHwRecoveryMark(adapter, recoveryType);
    } else {
        RunRecovery(adapter, recoveryType);
    }
    // Asks folded into this request while it ran are answered by it; from
    // here a new ask is posted again (and a reset that failed left the
    // marks set, so the 5 s check asks again).
    if (recoveryType == RECOVERY_TYPE_FW_CMD_TIMEOUT) adapter->StallRequestOpen.store(0);
    adapter->ErrorRecoveryRunning.fetch_sub(1);
}

void ErrorRecoveryRestoreLinks(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    MultiChannelResetAfterRecovery(adapter);
    for (PortContext* port : adapter->Ports) {
        if (port != nullptr && port->PortType == PORT_TYPE_P2P_GO) {
            P2pMsRestoreGoAfterReset(adapter, port);
        }
    }
}

bool ErrorRecoveryGivesUp(AdapterContext* adapter) {
    return ClosingMark(adapter) || (adapter->AdapterFlags.load() & AF_STOP_MASK) != 0;
}

void ErrorRecoveryWaitIdle(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    while (adapter->ErrorRecoveryRunning.load() != 0) NdisCommonDelayUs(RECOVERY_IDLE_POLL_US);
}

bool L05InProgress(AdapterContext* adapter) {
    if (SurpriseRemoved(adapter)) {
        DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "L0.5: surprise removed");
        return true;
    }
    const uint64_t start = adapter->L05StartTime.load();
    if (start != 0 && start + RECOVERY_L05_WINDOW >= Now()) {
        DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "L0.5: started %llu", static_cast<unsigned long long>(start));
        return true;
    }
    DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "L0.5: none running");
    return false;
}

bool PldrInProgress(AdapterContext* adapter) {
    if (SurpriseRemoved(adapter)) return true;
    const uint64_t last = adapter->LastRecoveryTime.load();
    return adapter->RecentRecovery.load() != 0 && last != 0 && last + RECOVERY_HOLD_WINDOW >= Now();
}

uint8_t ErrorRecoveryCountersZero(AdapterContext* adapter) {
    const bool zero = adapter->RecoveryCountType1 == 0 && adapter->RecoveryCountType2 == 0 &&
                      adapter->RecoveryCountType3 == 0 && adapter->RecoveryCountType6 == 0 &&
                      adapter->RecoveryCountWfsys == 0 && adapter->RecoveryCountPldr == 0;
    return zero ? 1 : 0;
}

void IoErrRecovery(AdapterContext* adapter, bool failed) {
    HifPciContext* hif = adapter->HifPciContext;
    if (hif == nullptr) return;
    if (!failed) {
        hif->IoErrCount.store(0, std::memory_order_relaxed);
        adapter->IoErrResetOwed.store(0);
        return;
    }
    const uint32_t count = hif->IoErrCount.fetch_add(1, std::memory_order_relaxed) + 1;
    DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "register read failed (%u in a row)", count);
    // Posting takes the command pool's spin lock, which the interrupt service
    // routine may not: above DISPATCH_LEVEL the reset is only owed.
    const bool mayPost = KeGetCurrentIrql() <= DISPATCH_LEVEL;
    bool post = mayPost && adapter->IoErrResetOwed.exchange(0) != 0;
    if (count == IO_ERR_FIRST_RESET || count >= IO_ERR_SECOND_RESET) {
        if (count >= IO_ERR_SECOND_RESET) hif->IoErrCount.store(0, std::memory_order_relaxed);
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "%u register reads found the device gone: reset",
                 count);
        if (mayPost) {
            post = true;
        } else {
            adapter->IoErrResetOwed.store(1);
        }
    }
    if (post) ZQEnqueueErrorRecovery(adapter, RECOVERY_TYPE_PLATFORM_RESET);
}

uint32_t CheckAllQStop(AdapterContext* adapter) {
    uint32_t bitmap = 0;
    uint32_t sum = 0;
    for (uint32_t n = 0; n < MAX_PORT_NUM; ++n) {
        PortContext* port = adapter->Ports[n];
        if (port == nullptr) continue;
        uint32_t queued = 0;
        if (WdiTxPortQueueState(port, &queued) == 1) bitmap |= 1u << n;
        sum += queued;
    }
    const uint32_t pending = WdiTxPendingFrameCount(adapter);
    DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "transmit queues: ports 0x%02x, %u queued, %u pending",
             bitmap, sum, pending);
    if (sum != pending) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "transmit queue count %u, pending count %u", sum,
                 pending);
    }
    return bitmap & 0xFF;
}

NTSTATUS ErrorRecoveryPrivateRequest(AdapterContext* adapter, uint32_t recoveryType) {
    if (adapter == nullptr) return STATUS_INVALID_PARAMETER;
    const bool known = recoveryType >= RECOVERY_TYPE_PCIE_ERROR && recoveryType <= RECOVERY_TYPE_BT_L05;
    const bool chipReset = recoveryType == RECOVERY_TYPE_WHOLE_CHIP;
    if (!known || (chipReset && adapter->ChipResetRequestAllowed == 0)) {
        DBGPRINT(DBG_PRIVATE, DBG_LVL_ERROR, "private recovery request of type %u refused",
                 recoveryType);
        return STATUS_INVALID_PARAMETER;
    }
    return ZQEnqueueErrorRecovery(adapter, recoveryType);
}

void ErrorRecoveryControlCmd(AdapterContext* adapter, const uint8_t* payload, uint32_t length) {
    if (adapter == nullptr || payload == nullptr || length != sizeof(uint32_t)) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "recovery request with a %u-byte payload ignored", length);
        return;
    }
    uint32_t type = 0;
    std::memcpy(&type, payload, sizeof(type));
    ErrorRecoveryProc(adapter, type);
}

void ErrorRecoveryRequestDropped(AdapterContext* adapter, const uint8_t* payload,
                                 uint32_t length) {
    if (adapter == nullptr || payload == nullptr || length != sizeof(uint32_t)) return;
    uint32_t type = 0;
    std::memcpy(&type, payload, sizeof(type));
    // The open stall request is gone without running: a later stall must be
    // posted again instead of being folded into it.
    if (type == RECOVERY_TYPE_FW_CMD_TIMEOUT) adapter->StallRequestOpen.store(0);
}

void ErrorRecoveryInitTimers(AdapterContext* adapter) {
    PortContext* port0 = adapter->Ports[0];
    PlatformCreateTimer(port0, &adapter->SerCheckTxStopTimer, SerCheckTxStopTimeOut, 0,
                        "rSerCheckTxStopTimer");
    PlatformCreateTimer(port0, &adapter->SerWatchdogTimer, SerWatchdogTimeOut, 0,
                        "rSerWatchdogTimer");
}

void ErrorRecoveryReleaseTimers(AdapterContext* adapter) {
    PlatformReleaseTimer(&adapter->SerCheckTxStopTimer);
    PlatformReleaseTimer(&adapter->SerWatchdogTimer);
}

void SerCheckTxStopTimeOut(void*, PortContext* port, PlatformTimer* timer, void*) {
    if (port == nullptr || port->Adapter == nullptr) return;
    AdapterContext* adapter = port->Adapter;
    if (adapter->SerState.load() == 0) return;  // the handshake was given up meanwhile
    // Frames the ports still hold wait for the resume: the send path does
    // not move them while the recovery runs, so waiting for them would never
    // end. What the stop waits for is a send pass that began before it.
    const uint32_t holding = CheckAllQStop(adapter);
    if (const uint32_t passes = WdiTxSendPassesRunning(adapter); passes != 0) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE,
                 "SER: %u send passes still running (ports 0x%02x hold frames)", passes, holding);
        PlatformArmTimer(port, timer, SER_TX_STOP_POLL_MS);
        return;
    }
    WdiTxSendPauseIndication(adapter, true, 2);
    adapter->SerTxPauseCount.fetch_add(1);
    OspreySerNotifyStep(adapter, SER_ACK_TX_STOPPED);
    std::atomic_ref<uint32_t>(adapter->SerStep).store(1);
    adapter->SerTxStopped.store(1);
}

void SerWatchdogTimeOut(void*, PortContext* port, PlatformTimer*, void*) {
    if (port == nullptr || port->Adapter == nullptr) return;
    AdapterContext* adapter = port->Adapter;
    if (adapter->SerState.load() == 0) return;
    adapter->SerWatchdogCount.fetch_add(1);
    DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "SER: firmware sent no step after step %u: L0.5 reset",
             SerCurrentStep(adapter));
    // Give the send path back before anything else: the L0.5 reset may be
    // refused (a reset ran just now), and a set SER state would keep
    // transmission stopped for good.
    PlatformCancelTimer(&adapter->SerCheckTxStopTimer, nullptr);
    const bool paused = adapter->SerTxStopped.exchange(0) != 0;
    std::atomic_ref<uint32_t>(adapter->SerStep).store(0);
    std::atomic_ref<uint32_t>(adapter->SerCause).store(0);
    adapter->SerState.store(0);
    if (paused) {
        WdiTxSendPauseIndication(adapter, false, 2);
        adapter->SerTxRestartCount.fetch_add(1);
    }
    if (adapter->TxPathContext != nullptr) {
        KeSetEvent(&adapter->TxPathContext->SendDataThreadAfterSER.WorkEvent);
    }
    ZQEnqueueErrorRecovery(adapter, RECOVERY_TYPE_FW_CMD_TIMEOUT);
}
