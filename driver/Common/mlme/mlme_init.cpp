// MLME set-up and teardown: the ring, pool and machines at open, the MLME
// timers of every port, and the order of the halt.
#include <cstring>

#include "driver/Common/mlme/mlme_mcc.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_chreq.h"
#include "driver/Common/mlme/mlmesync_join.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/Common/p2p/p2p_action.h"
#include "driver/Common/p2p/p2p_action_tx.h"
#include "driver/Common/p2p/p2p_formation.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlme_machines.h"
#include "driver/Common/mlme/mlme_periodic.h"
#include "driver/Common/mlme/mlmeinfo_pwr.h"
#include "driver/Common/mlme/mlme_timers.h"
#include "driver/Common/p2p/p2pms_action.h"
#include "driver/Common/mlme/mlmeassoc.h"
#include "driver/Common/mlme/mlmeauth.h"
#include "driver/Common/mlme/mlme_sae.h"
#include "driver/Common/mlme/mlme_saquery.h"
#include "driver/Common/ap/ap_disassoc.h"
#include "driver/Common/ap/ap_ps.h"
#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/recv_reorder.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndis6/n6indicate_conn.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/wdievent.h"

namespace {

// The delay of the first tick after set-up and of the tick after MlmeRestartPeriodicTimer;
// MlmeArmPeriodicExecTimer lets its caller choose another.
constexpr uint32_t kPeriodicExecMs = 100;
constexpr uint32_t kFwCmdTimeOutCheckMs = 5000;
constexpr uint32_t kHaltWaitStepUs = 5000;
constexpr uint32_t kHaltWaitTraceSteps = 200;  // one trace a second
// A tick under way when a sleep begins is waited for up to a second.
constexpr uint32_t kTickStopWaitUs = 1000;
constexpr uint32_t kTickStopWaitSteps = 1000;

// Callback of the MLME timers that nothing arms for work of their own (the
// reassociation time-out): should one fire, it is traced and nothing else.
void MlmeTimerNoWork(void*, PortContext*, PlatformTimer* timer, void*) {
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "%s fired, no work", timer->Name);
}

// One row per timer of a port. The member pointer lets creation and release walk the same table,
// so a timer added as a row is both created and freed. A row without a callback gets
// MlmeTimerNoWork.
struct PortTimer {
    PlatformTimer MlmePortRegion::*Timer;
    const char* Name;
    PlatformTimerCallback Callback = MlmeTimerNoWork;
};

// These are created ahead of the receive-reorder timers and freed in the same order. The two
// connection timers share one name, so a trace by name cannot tell them apart.
constexpr PortTimer kPortTimersFirst[] = {
    {&MlmePortRegion::AssocTimer, "MlmeAssocTimeoutTimerCallbackTimer",
     MlmeAssocTimeoutTimerCallback},
    {&MlmePortRegion::ReassocTimer, "MlmeAssocReAssocTimeoutTimerCallbackTimer"},
    {&MlmePortRegion::DisassocTimer, "MlmeAssocDisAssocTimeoutTimerCallbackTimer",
     MlmeAssocDisAssocTimeoutTimerCallback},
    {&MlmePortRegion::ConnectionCompleteTimer, "ConnectionTimeoutTimer",
     MlmeAssocConnectionCompleteTimeoutTimerCallback},
    {&MlmePortRegion::ConnectionStartTimer, "ConnectionTimeoutTimer",
     MlmeAssocConnectionStartTimeoutTimerCallback},
    {&MlmePortRegion::ConnectionReqDelayTimer, "MlmeAssocConnectionReqDelayTimer",
     MlmeAssocConnectionReqDelayTimerCallback},
    {&MlmePortRegion::AuthTimer, "AuthTimeoutTimer", AuthTimeoutTimer},
    {&MlmePortRegion::SaeTimer, "SAETimeoutTimer", MlmeSAETimeoutTimerCallback},
    {&MlmePortRegion::BeaconTimer, "BeaconTimeoutTimer", MlmeSyncBeaconTimeoutTimerCallback},
    {&MlmePortRegion::SendBeaconTimer, "SendBeaconTimer", PlatformNoOpCallback},
};

// Created and freed after the receive-reorder timers, which are an array in the port and so have a
// loop of their own.
constexpr PortTimer kPortTimersLast[] = {
    {&MlmePortRegion::PmfReqTimer, "PmfReqTimeoutActionTimer", PmfReqTimeoutActionTimerCallback},
    {&MlmePortRegion::PmfConfirmTimer, "PmfConfirmTimeoutActionTimer",
     PmfConfirmTimeoutActionTimerCallback},
    {&MlmePortRegion::ActionFrameTimer, "ActionFrameTimeoutCallback", ActionFrameTimeoutCallback},
    {&MlmePortRegion::ChannelSwitchTimer, "ChannelSwitchTimeoutCallback",
     ChannelSwitchTimeoutCallback},
    {&MlmePortRegion::P2pPublicActionFrameSendTaskTimer,
     "P2pPublicActionFrameSendTaskTimeoutTimer", P2pPublicActionFrameSendTaskTimeoutCallback},
    {&MlmePortRegion::P2pListenStaSwitchTimer, "P2pListenSTASwitchTimeoutCallback",
     P2pListenSTASwitchTimeoutCallback},
    {&MlmePortRegion::SwitchP2pListenTimer, "SwitchP2PListenTimeoutCallback",
     SwitchP2PListenTimeoutCallback},
    {&MlmePortRegion::BtmActionFrameTimer, "BTMActionFrameTimeoutCallback",
     BTMActionFrameTimeoutCallback},
    {&MlmePortRegion::MboAssocDelayTimer, "MboAssocDelayTimeoutCallback",
     MlmeMboAssocDelayTimeoutCallback},
    {&MlmePortRegion::P2pEcsaChSwitchTimer, "P2pEcsaChSwitchTimer", P2pEcsaChSwitchTimerCallback},
    {&MlmePortRegion::P2pEcsaChSwitchTimeoutTimer, "P2pEcsaChSwitchTimeout",
     P2pEcsaChSwitchTimeoutCallback},
    {&MlmePortRegion::P2pEcsaGcToTimer, "P2pEcsaGCTOCallback", P2pEcsaGCTOCallback},
};

// The adapter-wide timers, with the setting each depends on.
enum class TimerCondition { Always, EthernetDetection, PreciseDelay, PingEnhance };
// Like PortTimer, but for timers that exist once per adapter. The condition is looked at when the
// timer is created and again when it is freed.
struct AdapterTimer {
    PlatformTimer MlmeRegion::*Timer;
    const char* Name;
    TimerCondition Condition;
    PlatformTimerCallback Callback = MlmeTimerNoWork;
};

constexpr AdapterTimer kAdapterTimers[] = {
    {&MlmeRegion::ScanRequestTimeoutTimer, "N6PlatformScanRequestTimeoutTimer",
     TimerCondition::Always, MlmeSyncScanRequestTimeoutTimerCallback},
    {&MlmeRegion::MlmePeriodicExecTimer, "MlmePeriodicExecTimer", TimerCondition::Always,
     MlmePeriodicExecTimerCallback},
    {&MlmeRegion::MlmeFwCmdTimeOutRcvyCheckPeriodicTimer, "MlmeFwCmdTimeOutRcvyCheckPeriodicTimer",
     TimerCondition::Always, MlmeFwCheckPeriodicTimerCallback},
    {&MlmeRegion::MlmeRadioPeriodicExecTimer, "MlmeRadioPeriodicExecTimer",
     TimerCondition::EthernetDetection, MlmeRadioPeriodicExecTimerCallback},
    {&MlmeRegion::MlmePowerConsumptionCtrlTimer, "MlmePowerConsumptionCtrlTimer",
     TimerCondition::PingEnhance, MlmePowerConsumptionCtrlTimerCallback},
    {&MlmeRegion::MultiChannelSwitchTimer, "MultiChannelSwitchTimer", TimerCondition::Always,
     MultiChannelSwitchTimerCallback},
    {&MlmeRegion::MultiChannelMcastConTimer, "MultiChannelMcastConTimer", TimerCondition::Always,
     MultiChannelMcastConTimerCallback},
    {&MlmeRegion::P2pListenPhaseTimer, "MlmeP2pListenPhaseCallback", TimerCondition::Always,
     MlmeP2pListenPhaseStopCallback},
    {&MlmeRegion::KeepActivePwrTimer, "MlmeInfoKeepActivePwrTimerCallback", TimerCondition::Always,
     MlmeInfoKeepActivePwrTimerCallback},
};

// The answer has to be the same at creation and at release. If a registry value changed in
// between, a timer would be freed that was never created, or a created one would be left behind.
bool TimerWanted(const AdapterContext* adapter, TimerCondition condition) {
    switch (condition) {
        case TimerCondition::EthernetDetection:
            return adapter->Registry.EthernetDetection != 0;
        case TimerCondition::PreciseDelay:
            return adapter->Registry.PreciseDelay != 0;
        case TimerCondition::PingEnhance:
            return adapter->Registry.PingEnhance != 0;
        case TimerCondition::Always:
            break;
    }
    return true;
}

// The cancel comes first so that a timer still pending is stopped before its object is released.
void FreeTimer(PlatformTimer* timer) {
    PlatformCancelTimer(timer, nullptr);
    PlatformReleaseTimer(timer);
}

}  // namespace

NTSTATUS MlmeAdapterInit(AdapterContext* adapter) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    NTSTATUS status = MlmeQueueReset(&adapter->Mlme);
    if (status == STATUS_SUCCESS) {
        // The pool is set up only after the queue reset succeeded; if the pool fails, the queue is
        // cleared again.
        status = MlmeMemoryPoolInit(adapter, MLME_MEMORY_BLOCK_COUNT);
        if (status != STATUS_SUCCESS) {
            MlmeQueueClear(&adapter->Mlme);
            // The blocks taken before the failure would otherwise stay
            // allocated: the halt frees the pool only after a good open.
            MlmeFreeMemoryHandler(adapter);
        } else {
            // MlmeHalt polls this flag under this lock, so both must be ready before any action
            // can run.
            adapter->Mlme.HandlerRunning.store(0);
            NdisAllocateSpinLock(&adapter->Mlme.HandlerLock);
            adapter->ScanSequence = 0;
            MlmeBssTableInit(&adapter->ScanTab);
            // Without the repository the OS sees no BSS list; the adapter
            // still runs.
            MlmeRepositTableInit(adapter);
        }
    }
    PortContext* port0 = adapter->Ports[0];
    if (port0 != nullptr) {
        // For port 0 this also creates the timers and starts the periodic tick, which is why the
        // queue, the pool and the handler lock come first.
        MlmePortMachinesInit(adapter, port0);
        MlmeCntResetMachine(adapter, port0);
        PlatformIndicateResetAllStatus(adapter, port0);
        port0->ExpectedActionDialogToken.store(0);
    }
    return status;
}

// Prepares every state machine of one port and then its timers. The timers come last because port
// 0's tick is armed in that step, and by then the machines have their tables and start states.
void MlmePortMachinesInit(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    MlmeAssocStateMachineInit(adapter, &port->AssocStateMachine, port->AssocFunc);
    AuthStateMachineInit(adapter, &port->AuthMachine, port->AuthFunc);
    SaeStateMachineInit(adapter, &port->SaeMachine, port->SaeFunc);
    AuthRspStateMachineInit(adapter, &port->AuthRspMachine, port->AuthRspFunc);
    MlmeSyncStateMachineInit(adapter, &port->SyncMachine, port->SyncFunc);
    TwtStateMachineInit(adapter, &port->TwtMachine, port->TwtFunc);
    // The action machine takes its transitions from the shared table kActionFsmRows, while the
    // machines with their own init function fill a function array that belongs to the port.
    ActionFsmInit(&port->ActionMachine, port, kActionFsmRows, ACTION_FSM_ROW_COUNT);
    PmfSaQueryStateMachineInit(adapter, &port->SaQueryMachine, port->SaQueryFunc);
    P2pActionStateMachineInit(adapter, &port->P2pActionMachine, port->P2pActionFunc);
    // The control machine has no function table to fill; its two fields are set directly, with the
    // same values MlmeCntResetMachine uses.
    port->CntlMachine.CurrState = 0;
    port->CntlMachine.ResetRequest = 0;
    ApAssocStateMachineInit(adapter, &port->ApAssocMachine, port->ApAssocFunc);
    ApMlmeStateMachineInit(adapter, &port->ApDeauthMachine, port->ApDeauthFunc);
    ApAuthStateMachineInit(adapter, &port->ApAuthMachine, port->ApAuthFunc);
    ApSyncStateMachineInit(adapter, &port->ApSyncMachine, port->ApSyncFunc);
    MlmePortTimeInit(adapter, port);
    MlmePortWorkItemInit(adapter, port);
}

void MlmeCntResetMachine(AdapterContext*, PortContext* port) {
    if (port == nullptr) return;
    port->CntlMachine.CurrState = 0;
    port->CntlMachine.ResetRequest = 0;
}

// Creates the timers of one port, and for port 0 those of the adapter too. Apart from the two
// armed below, the timers are only created here and stay idle until other code arms them.
void MlmePortTimeInit(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    // The adapter-wide timers must be created once, so they are tied to port 0; MlmePortFreeTimer
    // frees them with the same port.
    if (port->PortNumber == 0) {
        for (const AdapterTimer& t : kAdapterTimers) {
            if (!TimerWanted(adapter, t.Condition)) continue;
            PlatformCreateTimer(port, &(adapter->*t.Timer), t.Callback, 0, t.Name);
        }
        PlatformArmTimer(port, &adapter->MlmePeriodicExecTimer, kPeriodicExecMs);
        // This is the setting behind the EthernetDetection condition in the table, so the radio
        // timer is armed only if the loop above created it.
        if (adapter->Registry.EthernetDetection != 0) {
            PlatformArmTimer(port, &adapter->MlmeRadioPeriodicExecTimer,
                             adapter->Registry.EthernetDetectionInterval);
        }
    }
    for (const PortTimer& t : kPortTimersFirst) {
        PlatformCreateTimer(port, &(port->*t.Timer), t.Callback, 0, t.Name);
    }
    // The core-dump and SER transmit-stop timers of port 0 are created with
    // the diagnostic capture and the error recovery that own them.
    for (PlatformTimer& timer : port->RxReorderAgeoutTimers) {
        PlatformCreateTimer(port, &timer, RxReorderPacketAgeoutTimerCallback, 0,
                            "RxReorderAgeoutTimer");
    }
    for (const PortTimer& t : kPortTimersLast) {
        PlatformCreateTimer(port, &(port->*t.Timer), t.Callback, 0, t.Name);
    }
    // These two timers stand outside the tables. A timer created this way needs its own release in
    // MlmePortFreeTimer, where a table row would be covered by the loop.
    PlatformCreateTimer(port, &port->ApDtimTimer, ApDtimTimerCallback, 0, "ApDtimTimer");
    PlatformCreateTimer(port, &port->P2pAnswerWaitTimer, P2pAnswerWaitTimerCallback, 0,
                        "P2pAnswerWaitTimer");
}

// The counterpart of MlmePortTimeInit. The caller must make sure that no action can still arm or
// cancel one of these timers; MlmeHalt waits for that before it calls.
void MlmePortFreeTimer(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    for (const PortTimer& t : kPortTimersFirst) FreeTimer(&(port->*t.Timer));
    for (PlatformTimer& timer : port->RxReorderAgeoutTimers) FreeTimer(&timer);
    for (const PortTimer& t : kPortTimersLast) FreeTimer(&(port->*t.Timer));
    FreeTimer(&port->ApDtimTimer);
    ApReleasePendingTimers(adapter, port);
    FreeTimer(&port->P2pAnswerWaitTimer);
    // Freeing any other port leaves the adapter-wide timers alone, since they were created with
    // port 0.
    if (port->PortNumber != 0) return;
    for (const AdapterTimer& t : kAdapterTimers) {
        // A timer whose setting is off was never created and must not be cancelled or released.
        if (TimerWanted(adapter, t.Condition)) FreeTimer(&(adapter->*t.Timer));
    }
    // The firmware check timer was among those just freed, so its armed mark must not outlive it.
    adapter->FwCmdTimeOutCheckArmed.store(0);
}

// There is no work item to set up; the call only leaves a trace, and a null port is traced as port
// 0.
void MlmePortWorkItemInit(AdapterContext*, PortContext* port) {
    DBGPRINT(DBG_MLME, DBG_LVL_VERBOSE, "MlmePortWorkItemInit: port %u",
             port != nullptr ? port->PortNumber : 0u);
}

void MlmePortFreeWorkItem(AdapterContext*, PortContext* port) {
    DBGPRINT(DBG_MLME, DBG_LVL_VERBOSE, "MlmePortFreeWorkItem: port %u",
             port != nullptr ? port->PortNumber : 0u);
}

// Takes the MLME apart in a fixed order: waiting messages, the running action, the timers, the
// stored frames, the lock, the repository and last the pool. It may be called on the MLME thread
// itself.
void MlmeHalt(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr) return;
    // Emptied before the wait, so that the messages still queued are gone and the loop below is
    // left with the action already running.
    MlmeQueueClear(&adapter->Mlme);
    // The port's timers and the pool go only once no action can still be
    // using them: the handler has let go of the machines, or the MLME
    // thread has ended. (An action running now may cancel or arm a timer;
    // freeing the timers first let it reach a freed timer object.)
    for (uint32_t step = 1;; ++step) {
        NdisAcquireSpinLock(&adapter->Mlme.HandlerLock);
        const uint8_t running = adapter->Mlme.HandlerRunning.load();
        NdisReleaseSpinLock(&adapter->Mlme.HandlerLock);
        // Three things end the wait: no action is running, this call is on the MLME thread and
        // would be waiting for itself, or that thread is not running, so nobody is left to clear
        // the flag. There is no time limit otherwise.
        if (running == 0 || MlmeOnMlmeThread(adapter) ||
            adapter->MlmeThread.State.load() != THREAD_STATE_RUNNING) {
            break;
        }
        // At step 200 the trace reports 200 * 5000 / 1000 = 1000 ms; it only reports, and the wait
        // goes on.
        if (step % kHaltWaitTraceSteps == 0) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "MlmeHalt: an MLME action still runs after %u ms",
                     step * kHaltWaitStepUs / 1000);
        }
        NdisCommonDelayUs(kHaltWaitStepUs);
    }
    MlmePortFreeWorkItem(adapter, port);
    // Only the given port's timers go here, and the adapter's as well if it is port 0; the frame
    // loop below covers the whole port array.
    MlmePortFreeTimer(adapter, port);
    // Frames still waiting for a channel go back before the pool does.
    for (PortContext* p : adapter->Ports) {
        ActionDropStoredFrame(adapter, p, false);
        ActionDropPresenceFrame(adapter, p);
    }
    // The wait loop above is the last place in the halt that takes this lock, so it can be freed
    // only after it.
    NdisFreeSpinLock(&adapter->Mlme.HandlerLock);
    MlmeFreeRepositTable(adapter);
    // The pool goes last, after the queue has been cleared and the stored frames have been
    // dropped.
    MlmeFreeMemoryHandler(adapter);
}

// Starts the firmware time-out check, or restarts it: the cancel makes a repeated call begin a
// fresh 5000 ms instead of keeping what was left of the old delay.
void MlmeArmFwCmdTimeOutRcvyCheck(AdapterContext* adapter) {
    if (adapter == nullptr || adapter->Ports[0] == nullptr) return;
    PlatformCancelTimer(&adapter->MlmeFwCmdTimeOutRcvyCheckPeriodicTimer, nullptr);
    // Marked armed only when the timer really runs, so that a later arm is
    // not taken for one already under way.
    const bool armed = PlatformArmTimer(
        adapter->Ports[0], &adapter->MlmeFwCmdTimeOutRcvyCheckPeriodicTimer, kFwCmdTimeOutCheckMs);
    // If the timer could not be armed the mark becomes 0, even when it was 1 before, because the
    // cancel above has already stopped the earlier run.
    adapter->FwCmdTimeOutCheckArmed.store(armed ? 1 : 0);
}

// The timer is cancelled before the mark is cleared, so the mark never says stopped while this
// call has yet to stop the timer.
void MlmeStopFwCmdTimeOutRcvyCheck(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    PlatformCancelTimer(&adapter->MlmeFwCmdTimeOutRcvyCheckPeriodicTimer, nullptr);
    adapter->FwCmdTimeOutCheckArmed.store(0);
}

// Arms without cancelling first and does not report whether arming worked;
// MlmeRestartPeriodicTimer is the form that cancels beforehand.
void MlmeArmPeriodicExecTimer(AdapterContext* adapter, uint32_t periodMs) {
    if (adapter == nullptr || adapter->Ports[0] == nullptr) return;
    PlatformArmTimer(adapter->Ports[0], &adapter->MlmePeriodicExecTimer, periodMs);
}

// Needs no null check of its own, as both calls return on a null adapter. The next tick comes a
// full 100 ms from now, whatever was left of the old delay.
void MlmeRestartPeriodicTimer(AdapterContext* adapter) {
    MlmeCancelPeriodicExecTimer(adapter);
    MlmeArmPeriodicExecTimer(adapter, kPeriodicExecMs);
}

// Stops a pending tick only. One that has already fired may still be running on return;
// MlmeStopPeriodicTickForSleep is the call that also waits for it.
void MlmeCancelPeriodicExecTimer(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    PlatformCancelTimer(&adapter->MlmePeriodicExecTimer, nullptr);
}

// The sleep state must be set before this call, because a late tick ends early only if it can see
// the sleep. The timer stays cancelled until MlmeArmPeriodicExecTimer or MlmeRestartPeriodicTimer
// arms it again.
void MlmeStopPeriodicTickForSleep(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    MlmeCancelPeriodicExecTimer(adapter);
    // A tick that fired before the cancel may still run on the control
    // thread; one that starts from now on sees the sleep and ends at once.
    for (uint32_t step = 0; adapter->PeriodicTickRunning.load() != 0; ++step) {
        // The test comes before the delay, so the wait gives up after 1000 delays of 1000 us, one
        // second in all. The caller is not told: the function returns nothing, and the trace is
        // the only sign that a tick still runs.
        if (step == kTickStopWaitSteps) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "a periodic tick still runs after %u ms",
                     kTickStopWaitSteps * kTickStopWaitUs / 1000);
            return;
        }
        NdisCommonDelayUs(kTickStopWaitUs);
    }
}
