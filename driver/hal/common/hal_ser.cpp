#include "driver/hal/common/hal_ser.h"

#include <atomic>

#include "driver/Common/common.h"
#include "driver/Common/zqcmd.h"
#include "driver/hal/chips/zqvarna2x.h"
#include "driver/hal/chips/zqvarna2x_postdl.h"
#include "driver/hal/chips/zqvarna3x.h"
#include "driver/hal/common/hal.h"
#include "driver/hal/common/hal_int.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "driver/platform/ndiscommon/ndiscommonhif_recovery.h"
#include "driver/platform/wdi/wdievent.h"

namespace {

// The cause word goes from the interrupt routine to the step machine in the
// same call, and the step moves between the machine and the transmit-stop
// timer; both are read and written as atomics so that neither side sees a
// torn or stale value.
std::atomic_ref<uint32_t> Step(AdapterContext* adapter) {
    return std::atomic_ref<uint32_t>(adapter->SerStep);
}
std::atomic_ref<uint32_t> Cause(AdapterContext* adapter) {
    return std::atomic_ref<uint32_t>(adapter->SerCause);
}

PortContext* Port0(AdapterContext* adapter) { return adapter->Ports[0]; }

// Every accepted step gives the firmware a fresh time budget for the next.
void KickWatchdog(AdapterContext* adapter) {
    PlatformArmTimer(Port0(adapter), &adapter->SerWatchdogTimer, SER_STEP_TIMEOUT_MS);
}

void StopWatchdog(AdapterContext* adapter) {
    PlatformCancelTimer(&adapter->SerWatchdogTimer, nullptr);
}

void StartTxStopPoll(AdapterContext* adapter) {
    adapter->SerTxStopped.store(0);
    PlatformArmTimer(Port0(adapter), &adapter->SerCheckTxStopTimer, SER_TX_STOP_POLL_MS);
}

void WakeAfterSerSender(AdapterContext* adapter) {
    if (adapter->TxPathContext != nullptr) {
        KeSetEvent(&adapter->TxPathContext->SendDataThreadAfterSER.WorkEvent);
    }
}

void TraceIgnored(uint32_t step, uint32_t cause) {
    DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "SER: cause 0x%02x does not belong to step %u, ignored",
             cause, step);
}

}  // namespace

uint32_t SerCurrentStep(const AdapterContext* adapter) {
    return std::atomic_ref<uint32_t>(const_cast<AdapterContext*>(adapter)->SerStep).load();
}

void OspreySerNotifyStep(AdapterContext* adapter, uint32_t value) {
    DBGPRINT(DBG_DATAPATH, DBG_LVL_INFO, "SER: acknowledge %u", value);
    HW_IO_WRITE32(adapter, SER_ACK_REGISTER, value);
}

void ospreyDumpSerDummyCR(AdapterContext* adapter) {
    for (uint32_t i = 0; i < SER_DEBUG_REGISTER_COUNT; ++i) {
        const uint32_t address = SER_DEBUG_REGISTER_FIRST + 4 * i;
        uint32_t value = 0;
        const NTSTATUS status = HW_IO_READ32(adapter, address, &value);
        DBGPRINT(DBG_DATAPATH, DBG_LVL_INFO, "SER debug 0x%08x = 0x%08x (0x%08x)", address, value,
                 static_cast<uint32_t>(status));
    }
}

void ProcessSoftwareInterrupt(AdapterContext* adapter) {
    if (IsKestrelDeviceId(adapter->PciDeviceId)) {
        AsicVarna3xProcessSoftwareInterrupt(adapter);
    } else {
        AsicVarna2xProcessSoftwareInterrupt(adapter);
    }
}

void AsicVarna2xProcessSoftwareInterrupt(AdapterContext* adapter) {
    const uint32_t cause = HalIntRead(adapter, SER_CAUSE_REGISTER);
    if (cause == DEVICE_GONE) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "SER: cause register all ones");
        return;
    }
    DBGPRINT(DBG_DATAPATH, DBG_LVL_INFO, "firmware software interrupt 0x%08x", cause);
    HW_IO_WRITE32(adapter, SER_CAUSE_REGISTER, cause);
    if ((cause & SER_CAUSE_STEPS) == 0) return;
    Cause(adapter).store(cause);
    AsicVarna2xHwRecoveryFromError(adapter);
}

void AsicVarna3xProcessSoftwareInterrupt(AdapterContext* adapter) {
    const uint32_t pre = HalIntRead(adapter, SER_CAUSE_PRE_REGISTER);
    if (pre != DEVICE_GONE) HW_IO_WRITE32(adapter, SER_CAUSE_PRE_REGISTER, pre);
    const uint32_t cause = HalIntRead(adapter, SER_CAUSE_REGISTER);
    if (cause == DEVICE_GONE) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_ERROR, "SER: cause register all ones");
        return;
    }
    HW_IO_WRITE32(adapter, SER_CAUSE_REGISTER, cause);
    Cause(adapter).store(cause);
    DBGPRINT(DBG_DATAPATH, DBG_LVL_INFO, "firmware software interrupt 0x%08x (0x%08x)", cause,
             pre);
    if ((cause & SER_CAUSE_L05_REQUEST) != 0 && adapter->HwRecoveryState.load() != 2) {
        adapter->L05RequestCount.fetch_add(1);
        if (!HalFamilyDevice(adapter->PciDeviceId)) return;
        uint32_t idle = 0;
        if (adapter->HwRecoveryState.compare_exchange_strong(idle, 1)) {
            // Marked only while the request is on its way: a request that
            // could not be posted must not leave recovery marked as running.
            if (!NT_SUCCESS(ZQEnqueueErrorRecovery(adapter, RECOVERY_TYPE_FW_ERROR))) {
                adapter->HwRecoveryState.store(0);
            }
        } else {
            DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "SER: L0.5 already requested");
        }
        return;
    }
    if ((cause & SER_CAUSE_STEPS) == 0) return;
    AsicVarna3xHwRecoveryFromError(adapter);
}

void AsicVarna2xHwRecoveryFromError(AdapterContext* adapter) {
    const uint32_t cause = Cause(adapter).exchange(0);
    if (adapter->SerEnabled == 0) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "SER: not enabled, cause 0x%02x", cause);
        return;
    }
    adapter->SerIntCount.fetch_add(1);
    const uint32_t step = Step(adapter).load();
    if (step == 0 && (cause & SER_CAUSE_STOP) != 0) {
        ospreyDumpSerDummyCR(adapter);
        adapter->SerState.store(SER_STATE_OLDER);
        KickWatchdog(adapter);
        StartTxStopPoll(adapter);
    } else if (step == 1 && (cause & SER_CAUSE_DMA_REINIT) != 0) {
        KickWatchdog(adapter);
        if (adapter->ChipOps.DmaschedInit != nullptr) adapter->ChipOps.DmaschedInit(adapter);
        AsicVarna2xRestoreDma(adapter);
        // No unmask here: this runs inside an interrupt pass, which unmasks
        // at its end; unmasking now would let a second pass start beside it.
        Step(adapter).store(2);
        OspreySerNotifyStep(adapter, SER_ACK_DMA_REINIT);
    } else if (step == 2 && (cause & SER_CAUSE_QUEUE_RESET) != 0) {
        KickWatchdog(adapter);
        Step(adapter).store(3);
        TxDoneWaitQTailToTxProcessQHead(adapter);
        OspreySerNotifyStep(adapter, SER_ACK_QUEUE_RESET);
    } else if (step == 3 && (cause & SER_CAUSE_RESUME) != 0) {
        StopWatchdog(adapter);
        AsicVarna2xUpdateDmaschedQueueMapping(adapter);
        WdiTxSendPauseIndication(adapter, false, 2);
        adapter->SerTxRestartCount.fetch_add(1);
        adapter->SerState.store(0);
        Step(adapter).store(0);
        adapter->SerTxStopped.store(0);
        WakeAfterSerSender(adapter);
    } else {
        TraceIgnored(step, cause);
    }
}

void AsicVarna3xHwRecoveryFromError(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    if ((adapter->AdapterFlags.load() & (AF_HALTING | AF_SURPRISE_REMOVED)) != 0 ||
        adapter->AdapterRunning == 0 || adapter->Ports[0] == nullptr) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "SER: adapter not ready, cause 0x%02x ignored",
                 adapter->SerCause);
        return;
    }
    const uint32_t cause = Cause(adapter).exchange(0);
    adapter->SerIntCount.fetch_add(1);
    const uint32_t step = Step(adapter).load();
    if (step == 0 && (cause & SER_CAUSE_STOP) != 0) {
        ZqCmdQueueFlushCheck(adapter);
        ZqCmdInitFwCmdSlots(adapter);
        adapter->SerState.store(SER_STATE_NEWER);
        KickWatchdog(adapter);
        StartTxStopPoll(adapter);
        // The device may still read what it was given: that fails on its
        // report, or once the queue reset below has it let go.
        PlatformIndicateTxAbortPendingPacketsByPort(adapter, 0);
    } else if (step == 1 && (cause & SER_CAUSE_DMA_REINIT) != 0) {
        KickWatchdog(adapter);
        if (adapter->ChipOps.DmaschedInit != nullptr) adapter->ChipOps.DmaschedInit(adapter);
        if (adapter->HifPciContext != nullptr) AsicVarna3xPdmaInitRing(adapter->HifPciContext);
        AsicVarna3xRestoreDma(adapter);
        // No unmask here: the interrupt pass this runs in unmasks at its end.
        Step(adapter).store(2);
        OspreySerNotifyStep(adapter, SER_ACK_DMA_REINIT);
    } else if (step == 2 && (cause & SER_CAUSE_QUEUE_RESET) != 0) {
        KickWatchdog(adapter);
        Step(adapter).store(3);
        // The rings were set up anew in the step before: the device holds
        // none of the frames it was given, and reports none of them.
        for (uint32_t n = 0; n < MAX_PORT_NUM; ++n) {
            PlatformIndicateTxAbortPendingPacketsByPort(adapter, n, TxDeviceHold::LetGo);
        }
        OspreySerNotifyStep(adapter, SER_ACK_QUEUE_RESET);
    } else if (step == 3 && (cause & SER_CAUSE_RESUME) != 0) {
        StopWatchdog(adapter);
        // The after-SER sender restarts the OS's transmission here.
        adapter->SerState.store(0);
        Step(adapter).store(0);
        adapter->SerTxStopped.store(0);
        adapter->SerTxRestartCount.fetch_add(1);
        WakeAfterSerSender(adapter);
    } else {
        TraceIgnored(step, cause);
    }
}
