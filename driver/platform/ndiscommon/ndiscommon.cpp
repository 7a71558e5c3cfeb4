/*
 * Gives the rest of the driver its operating system services: atomic adapter flags, delays and
 * event waits, worker threads, timers, OID dispatch and per-port work items. A thread record goes
 * through prepare, launch, signal-stop and join in that order; between launch and stop its body
 * usually sleeps on the record's WorkEvent and drains one locked command queue per wake-up.
 * HaltByte ties the thread code together: creation clears it, shutdown sets it before waking
 * anyone, and the loops and the queue drain read it to choose between running work and handing it
 * back. Timers follow create, arm, cancel and release, with an atomic arming word keeping an arm
 * and a release on different threads apart. Port work items are counted under a lock so that
 * teardown can wait until none is left.
 */
#include "driver/platform/ndiscommon/ndiscommon.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "driver/Common/common.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_radio.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_link.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "driver/hal/chips/kestrel.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/ndiscommon/ndiscommonhif_recovery.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wdimain.h"
#include "driver/platform/wdi/wditask.h"

// Global rather than per adapter, unlike HaltByte: stopping one adapter's threads raises it for
// every reader.
std::atomic<uint8_t> gThreadStopFlag{0};

namespace {
constexpr int kThreadPriority = 16;
// Multiplied by the step count below, this bounds the wait in PlatformCancelTimer: 10 steps of 100
// ms, so about one second.
constexpr uint32_t kCancelArmWaitUs = 100'000;
constexpr int kCancelArmWaitSteps = 10;
constexpr uint32_t kBusySlotDelayUs = 50'000;
// Longer stalls are cut into pieces of this size because NdisStallExecution is meant for very
// short busy waits.
constexpr uint32_t kStallStepUs = 50;
}  // namespace

// Decides both whether the firmware log thread is launched and whether it is stopped, so the two
// sides stay paired when an ID is added.
bool IsKestrelDeviceId(uint16_t deviceId) { return deviceId == 0x3A45 || deviceId == 0x3A55; }

// ---------------------------------------------------------------- flags

void SetAdapterFlagWithCaller(AdapterContext* adapter, uint32_t bits, const char* caller) {
    // fetch_or returns the word as it was before, so the new bits are merged in again to trace the
    // resulting value.
    uint32_t now = adapter->AdapterFlags.fetch_or(bits) | bits;
    // An exact match, not a bit test: a mask that combines AF_MLME_RESTART with other bits is set
    // without a trace.
    if (bits == AF_MLME_RESTART) {
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "SetAdapterFlag by %s: 0x%08x", caller, now);
    }
}

namespace {

// Returns whether the clear ended a running scan.
bool ClearAdapterFlagBits(AdapterContext* adapter, uint32_t bits, const char* caller) {
    const uint32_t before = adapter->AdapterFlags.fetch_and(~bits);
    if (bits == AF_MLME_RESTART) {
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "ClearAdapterFlag by %s: 0x%08x", caller, before & ~bits);
    }
    // True only if the scan bit was both asked for and still set. Of two callers clearing it at
    // once, just one gets true, so the deferred switch is posted once per scan end.
    return (bits & before & AF_SCAN_RUNNING) != 0;
}

}  // namespace

// A scan's end lets a hardware switch change deferred during it go on.
void ClearAdapterFlagWithCaller(AdapterContext* adapter, uint32_t bits, const char* caller) {
    if (ClearAdapterFlagBits(adapter, bits, caller)) MlmeRadioSwitchPostDeferred(adapter);
}

void SetAdapterFlag(AdapterContext* adapter, uint32_t bits, const char*) {
    adapter->AdapterFlags.fetch_or(bits);
}

void SetAdapterFlagLocked(AdapterContext* adapter, uint32_t bits, const char* caller) {
    // A spin lock runs its holder at DISPATCH_LEVEL and must not be taken from above it. The word
    // itself is atomic, so the update is still whole without the lock.
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        SetAdapterFlagWithCaller(adapter, bits, caller);
        return;
    }
    NdisAcquireSpinLock(&adapter->AdapterFlagLock);
    SetAdapterFlagWithCaller(adapter, bits, caller);
    NdisReleaseSpinLock(&adapter->AdapterFlagLock);
}

void ClearAdapterFlagLocked(AdapterContext* adapter, uint32_t bits, const char* caller) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        ClearAdapterFlagWithCaller(adapter, bits, caller);
        return;
    }
    NdisAcquireSpinLock(&adapter->AdapterFlagLock);
    // The bits are cleared under the lock, but the follow-up waits until the lock is released, so
    // MlmeRadioSwitchPostDeferred does not run with AdapterFlagLock held by this thread.
    const bool scanEnded = ClearAdapterFlagBits(adapter, bits, caller);
    NdisReleaseSpinLock(&adapter->AdapterFlagLock);
    if (scanEnded) MlmeRadioSwitchPostDeferred(adapter);
}

// ---------------------------------------------------------------- delays and waits

void NdisCommonDelayUs(uint32_t microseconds) {
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        NdisMSleep(microseconds);
        return;
    }
    // Whole steps first, then the remainder: 120 us becomes two stalls of 50 us and one of 20 us.
    for (uint32_t i = 0; i < microseconds / kStallStepUs; ++i) NdisStallExecution(kStallStepUs);
    if (microseconds % kStallStepUs != 0) NdisStallExecution(microseconds % kStallStepUs);
}

namespace {

// Upper bound of the polling loop, whatever delay was asked for: 50 ms in slices of 50 us gives at
// most 1000 checks.
constexpr uint32_t kDelayTimerWaitMs = 50;
constexpr uint32_t kDelayTimerSliceUs = 50;

void PollingDriverOwnTimeOut(void*, PortContext* port, PlatformTimer*, void*) {
    if (port != nullptr && port->Adapter != nullptr) KeSetEvent(&port->Adapter->PollingDriverOwnEvent);
}

}  // namespace

// Delays by arming a one-shot timer and polling for the event its callback sets. Falls back to a
// plain sleep when the timer was not created or could not be armed. The timer and event belong to
// the adapter, so they serve one delay at a time.
void NdisCommonDelayUsWithTimer(AdapterContext* adapter, uint32_t microseconds) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        NdisCommonDelayUs(microseconds);
        return;
    }
    PlatformTimer* timer = &adapter->PollingDriverOwnTimer;
    if (timer->Created != 1) {
        NdisMSleep(microseconds);
        return;
    }
    // Cancel comes before the reset: a timer left over from an earlier delay could otherwise set
    // the event after it was cleared and end this delay early.
    PlatformCancelTimer(timer, nullptr);
    KeResetEvent(&adapter->PollingDriverOwnEvent);
    // The timer counts whole milliseconds, so 2500 us arms it for 2 ms.
    PlatformArmTimer(adapter->Ports[0], timer, microseconds / 1000);
    // Pending also reads 0 when the callback has already started; the sleep then lengthens the
    // delay rather than cutting it short.
    if (timer->Pending.load() != 1) {  // not armed: the adapter is stopping
        NdisMSleep(microseconds);
        return;
    }
    // The wait sleeps in short slices, checking the event between them, so
    // that the time it waits passes on every clock the timer runs on.
    const int64_t noWait = 0;
    for (uint32_t waited = 0; waited < kDelayTimerWaitMs * 1000; waited += kDelayTimerSliceUs) {
        // A zero timeout only tests the event. It is a synchronization event, so the successful
        // test also consumes the signal.
        if (os::WaitForSingleObject(&adapter->PollingDriverOwnEvent, &noWait) == STATUS_SUCCESS) {
            return;
        }
        NdisMSleep(kDelayTimerSliceUs);
    }
    DBGPRINT(DBG_INIT, DBG_LVL_WARN, "delay timer did not fire within %u ms", kDelayTimerWaitMs);
}

void NdisCommonInitDelayTimer(AdapterContext* adapter) {
    // Without PreciseDelay the timer is not created here, and NdisCommonDelayUsWithTimer then
    // takes its plain sleep path.
    if (adapter->Registry.PreciseDelay == 0) return;
    // The event must be ready before the timer exists, because the timer's callback sets it.
    KeInitializeEvent(&adapter->PollingDriverOwnEvent, os::EventType::Synchronization, false);
    PlatformCreateTimer(adapter->Ports[0], &adapter->PollingDriverOwnTimer, PollingDriverOwnTimeOut,
                        0, "PollingDriverOwnTimer");
}

void NdisCommonReleaseDelayTimer(AdapterContext* adapter) {
    PlatformReleaseTimer(&adapter->PollingDriverOwnTimer);
}

// Waits for the event and returns true only if it was signalled in time. Zero milliseconds means
// wait without limit, not poll. Above PASSIVE_LEVEL it cannot block, so it spends the whole time
// in a delay, leaves the event untouched and returns false.
bool PlatformWaitEventMs(KEVENT* event, uint32_t milliseconds) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        NdisCommonDelayUs(milliseconds * 1000);
        return false;
    }
    NTSTATUS status;
    if (milliseconds == 0) {
        status = os::WaitForSingleObject(event, nullptr);
    } else {
        // A negative timeout is relative to now; a positive one would be read as an absolute time.
        int64_t timeout = -static_cast<int64_t>(milliseconds) * os::Clock::kTicksPerMs;
        status = os::WaitForSingleObject(event, &timeout);
    }
    // The thread events are notification events, which stay set until reset. Resetting here,
    // before the caller starts its work, means a signal raised during that work is kept for the
    // next wait.
    KeResetEvent(event);
    return status == STATUS_SUCCESS;
}

// ---------------------------------------------------------------- threads

namespace {

void PlatformThreadTrampoline(void* start) {
    auto* record = static_cast<ThreadRecord*>(start);
    if (record == nullptr || record->Context == nullptr) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "PlatformThreadTrampoline: no record or context");
        return;
    }
    auto* adapter = static_cast<AdapterContext*>(record->Context);
    // Returning here leaves State as prepared and ExitEvent unset. That does not block a stop,
    // since PlatformSignalThreadStop waits for ExitEvent only when the state is running.
    if (AdapterStopping(adapter)) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "%s: adapter stopping, body not run", record->Name);
        return;
    }
    DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "%s: start", record->Name);
    record->State.store(THREAD_STATE_RUNNING);
    record->Body(record->Context);
    // Stored before ExitEvent is set: the stopper wakes on that event and writes its own state,
    // which a later store here would overwrite.
    record->State.store(THREAD_STATE_PREPARED);
    KeSetEvent(&record->ExitEvent);
    DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "%s: end", record->Name);
}

}  // namespace

// Fills the record for one launch. The record is reused across stop and start, but only after
// PlatformJoinThread has put its state back to THREAD_STATE_NONE.
void PlatformPrepareThread(AdapterContext* adapter, void* context, ThreadRecord* record,
                           ThreadBody body, const char* name) {
    if (adapter == nullptr || record == nullptr) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "PlatformPrepareThread: no adapter or record");
        return;
    }
    // On the very first prepare the count is zero and State is not looked at, so the check applies
    // from the second use on.
    if (record->PrepareCount != 0 && record->State.load() != THREAD_STATE_NONE) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "PlatformPrepareThread: %s already in use",
                 record->Name);
        return;
    }
    DBGPRINT(DBG_INIT, DBG_LVL_VERBOSE, "prepare thread %s", name != nullptr ? name : "");
    record->State.store(THREAD_STATE_PREPARED);
    record->PrepareCount++;
    record->Context = context;
    record->Body = body;
    // Both are notification events, so a wake-up or an exit signalled before the other side begins
    // to wait is not lost.
    KeInitializeEvent(&record->WorkEvent, os::EventType::Notification, false);
    KeInitializeEvent(&record->ExitEvent, os::EventType::Notification, false);
    std::memset(record->Name, 0, sizeof(record->Name));
    // The name is cut to leave the last byte at the zero written above, so it is terminated
    // whatever its length.
    if (name != nullptr) std::strncpy(record->Name, name, sizeof(record->Name) - 1);
}

NTSTATUS PlatformLaunchThread(AdapterContext* adapter, ThreadRecord* record) {
    if (adapter == nullptr || record == nullptr) return STATUS_UNSUCCESSFUL;
    if (record->State.load() != THREAD_STATE_PREPARED) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "PlatformLaunchThread: %s not prepared", record->Name);
        return STATUS_UNSUCCESSFUL;
    }
    void* handle = nullptr;
    // The thread receives the record itself, so the record must stay in place until the thread has
    // been joined.
    NTSTATUS status = os::CreateSystemThread(&handle, PlatformThreadTrampoline, record);
    if (status != STATUS_SUCCESS) {
        record->State.store(THREAD_STATE_PREPARED);
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "PlatformLaunchThread: %s create 0x%08x", record->Name,
                 static_cast<uint32_t>(status));
        return status;
    }
    record->ThreadHandle = handle;
    os::ThreadObject* object = nullptr;
    // The object reference replaces the handle: it keeps the thread object valid for
    // PlatformJoinThread after the handle is closed.
    status = os::ReferenceThreadByHandle(handle, &object);
    if (status != STATUS_SUCCESS) {
        record->State.store(THREAD_STATE_PREPARED);
        os::CloseHandle(handle);
        record->ThreadHandle = nullptr;
        return status;
    }
    record->ThreadObject = object;
    os::CloseHandle(handle);
    record->ThreadHandle = nullptr;
    return STATUS_SUCCESS;
}

// First half of a stop: wakes the body and waits for it to return. HaltByte must already be set,
// otherwise a work loop would do one pass, go back to sleep and leave this wait without an end.
void PlatformSignalThreadStop(AdapterContext* adapter, ThreadRecord* record) {
    if (adapter == nullptr || record == nullptr) return;
    uint8_t state = record->State.load();
    if (state == THREAD_STATE_NONE) {
        DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "PlatformSignalThreadStop: %s not prepared",
                 record->Name);
        return;
    }
    if (state == THREAD_STATE_RUNNING) {
        KeSetEvent(&record->WorkEvent);
        os::WaitForSingleObject(&record->ExitEvent, nullptr);
    }
    record->State.store(THREAD_STATE_STOP_SIGNALLED);
}

void PlatformJoinThread(AdapterContext* adapter, ThreadRecord* record) {
    if (adapter == nullptr || record == nullptr) return;
    if (record->State.load() == THREAD_STATE_NONE) {
        DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "PlatformJoinThread: %s not prepared", record->Name);
        return;
    }
    // THREAD_STATE_NONE is what allows PlatformPrepareThread to take the record again.
    record->State.store(THREAD_STATE_NONE);
    if (record->ThreadObject == nullptr) return;
    // ExitEvent is set while the trampoline still has a trace to write from the record. Waiting
    // for the thread object covers that last stretch too.
    os::WaitForThread(record->ThreadObject, nullptr);
    os::DereferenceThread(record->ThreadObject);
    record->ThreadObject = nullptr;
    DBGPRINT(DBG_INIT, DBG_LVL_VERBOSE, "joined thread %s", record->Name);
}

// Common loop of the queue threads: sleep until WorkEvent is set, do one pass, and check HaltByte
// again. A stop that arrives during a pass ends the loop without another wait.
void PlatformThreadWorkLoop(AdapterContext* adapter, ThreadRecord* record,
                            void (*work)(AdapterContext* adapter), bool passAfterHalt) {
    os::SetThreadPriority(os::CurrentThread(), kThreadPriority);
    while (adapter->HaltByte.load() == 0) {
        PlatformWaitEventMs(&record->WorkEvent, 0);
        work(adapter);
    }
    // The last pass is there to empty the queue: with HaltByte set, NdisCommonDrainCmdQueue gives
    // the items back without running their handlers.
    if (passAfterHalt) work(adapter);
}

// Takes items one at a time until the queue is empty. The lock covers just the unlinking, so the
// handler runs without it and new items can be added meanwhile. Each item taken is passed to
// giveBack, handled or not, and after the handler, which may still read its payload.
void NdisCommonDrainCmdQueue(AdapterContext* adapter, LockedCmdQueue* queue,
                             CmdQueueHandler handler, CmdQueueGiveBack giveBack) {
    for (;;) {
        InternalCmdBuffer* item = nullptr;
        NdisAcquireSpinLock(&queue->Lock);
        if (queue->Count > 0 && queue->Head != nullptr) {
            item = queue->Head;
            queue->Head = item->Next;
            queue->Count--;
            // Tail would otherwise keep pointing at the item just removed, which goes back to its
            // pool.
            if (queue->Count == 0) queue->Tail = nullptr;
            item->Next = nullptr;
        }
        NdisReleaseSpinLock(&queue->Lock);
        if (item == nullptr) return;
        DBGPRINT(DBG_INIT, DBG_LVL_VERBOSE, "cmd 0x%08x port %u buffer %u", item->CommandId,
                 item->PortNumber, item->BufferIndex);
        // Read anew for each item, so a halt in the middle of a long queue turns the remaining
        // items into plain returns.
        if (adapter->HaltByte.load() == 0) {
            handler(adapter, item);
        } else if (item->CommandId == INTERNAL_CMD_ERROR_RECOVERY) {
            ErrorRecoveryRequestDropped(adapter, item->Payload, item->PayloadLength);
        }
        giveBack(adapter, item);
    }
}

namespace {

// A port number outside the table gives null, which is passed on to the handlers as the port.
PortContext* PortOf(AdapterContext* adapter, uint32_t portNumber) {
    return portNumber < MAX_PORT_NUM ? adapter->Ports[portNumber] : nullptr;
}

// Shared by the control, ICS and CSI queues, which differ in their thread and in the pool their
// buffers return to.
void RunControlItem(AdapterContext* adapter, InternalCmdBuffer* item) {
    NdisCommonHifControlThreadHandler(PortOf(adapter, item->PortNumber), item->CommandId,
                                      item->Payload, item->PayloadLength);
}

void RunIntHandlerItem(AdapterContext* adapter, InternalCmdBuffer* item) {
    NdisCommonHifIntHandlerThreadHandler(PortOf(adapter, item->PortNumber), item->CommandId);
}

// The item serves only as a trigger: its contents are not read, and each one queued causes one
// call of the log handler.
void RunFwLogItem(AdapterContext*, InternalCmdBuffer*) { fwLogMmioHandler(); }

void FwCmdThreadBody(void* context) {
    auto* adapter = static_cast<AdapterContext*>(context);
    ThreadRecord* record = &adapter->FwCmdThread;
    os::SetThreadPriority(os::CurrentThread(), kThreadPriority);
    // Besides its wake-ups, the thread keeps the time limits of commands
    // queued from raised IRQL: nobody else waits for them.
    int64_t untilDeadline = 0;
    while (adapter->HaltByte.load() == 0) {
        const uint32_t waitMs =
            untilDeadline == 0
                ? 0
                : static_cast<uint32_t>(std::max<int64_t>(
                      1, (untilDeadline + os::Clock::kTicksPerMs - 1) / os::Clock::kTicksPerMs));
        PlatformWaitEventMs(&record->WorkEvent, waitMs);
        // One read of the mode per pass: it may change meanwhile, and the
        // bracket must close exactly as it opened.
        const bool bracket = adapter->LowPowerMode != 0;
        if (bracket) NdisCommonHifPmSetDriverOwn(adapter);
        ZqCmdDequeueFWCmd(adapter);
        if (bracket) NdisCommonHifPmSetFwOwn(adapter, 0);
        // Runs on each pass, whether the thread woke for a command or because a deadline ran out,
        // and yields the time in ticks until the next one.
        untilDeadline = ZqCmdExpireParkedCmds(adapter);
    }
}

void IntHandlerThreadBody(void* context) {
    auto* adapter = static_cast<AdapterContext*>(context);
    PlatformThreadWorkLoop(adapter, &adapter->IntHandlerThread, [](AdapterContext* ad) {
        // Each thread must pair its queue with the matching return function, as the buffers of the
        // different queues go back through different ones.
        NdisCommonDrainCmdQueue(ad, &ad->IntHandlerQueue, RunIntHandlerItem,
                                ZqReturnIntHandlerCmdBuffer);
    }, true);
}

void FwIdxLogThreadBody(void* context) {
    auto* adapter = static_cast<AdapterContext*>(context);
    PlatformThreadWorkLoop(adapter, &adapter->FwIdxLogThread, [](AdapterContext* ad) {
        NdisCommonDrainCmdQueue(ad, &ad->FwLogQueue, RunFwLogItem, ZqReturnFWLogHandlerCmdBuffer);
    }, true);
}

void ControlCmdThreadBody(void* context) {
    auto* adapter = static_cast<AdapterContext*>(context);
    PlatformThreadWorkLoop(adapter, &adapter->ControlCmdThread, [](AdapterContext* ad) {
        NdisCommonDrainCmdQueue(ad, &ad->ControlQueue, RunControlItem, ZqReturnInternalCmdBuffer);
    }, true);
}

void IcsCmdThreadBody(void* context) {
    auto* adapter = static_cast<AdapterContext*>(context);
    PlatformThreadWorkLoop(adapter, &adapter->IcsCmdThread, [](AdapterContext* ad) {
        NdisCommonDrainCmdQueue(ad, &ad->IcsQueue, RunControlItem, ZqReturnIcsCmdBuffer);
    }, true);
}

void CsiCmdThreadBody(void* context) {
    auto* adapter = static_cast<AdapterContext*>(context);
    PlatformThreadWorkLoop(adapter, &adapter->CsiCmdThread, [](AdapterContext* ad) {
        NdisCommonDrainCmdQueue(ad, &ad->CsiQueue, RunControlItem, ZqReturnCsiCmdBuffer);
    }, true);
}

// One row of the launch table in NdisCommonCreateAllThreads. The optional threads add a row only
// when their device or context is present.
struct ThreadStart {
    const char* name;
    ThreadRecord* record;
    ThreadBody body;
};

}  // namespace

// Builds the table of threads this adapter needs, then prepares and launches them in order. The
// P2P and HIF contexts must be set up beforehand, because a missing one means its threads are left
// out. NdisCommonExitAllThreads tests the same conditions.
NTSTATUS NdisCommonCreateAllThreads(AdapterContext* adapter) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    // A halt byte left over from an earlier stop would end the new bodies at once.
    adapter->HaltByte.store(0);
    // Eight rows at most come from the single threads and one more from each receive ring, so
    // three rings fill 11 of the 12. Check this size when adding a thread.
    ThreadStart starts[12] = {};
    size_t count = 0;
    starts[count++] = {"PlatformFWCmdThread", &adapter->FwCmdThread, FwCmdThreadBody};
    starts[count++] = {"PlatformIntHandlerThread", &adapter->IntHandlerThread,
                       IntHandlerThreadBody};
    if (IsKestrelDeviceId(adapter->PciDeviceId)) {
        starts[count++] = {"PlatformFWIdxLogThread", &adapter->FwIdxLogThread,
                           FwIdxLogThreadBody};
    }
    starts[count++] = {"PlatformControlCmdThread", &adapter->ControlCmdThread,
                       ControlCmdThreadBody};
    starts[count++] = {"IcsCmdThread", &adapter->IcsCmdThread, IcsCmdThreadBody};
    starts[count++] = {"CsiCmdThread", &adapter->CsiCmdThread, CsiCmdThreadBody};
    if (adapter->P2pContext != nullptr) {
        starts[count++] = {"P2PCmdThread", &adapter->P2pContext->P2pCmdThread, P2PCmdThread};
    }
    starts[count++] = {"MlmeThread", &adapter->MlmeThread, MlmeThread};
    if (adapter->HifPciContext != nullptr) {
        static constexpr const char* kRxNames[HIF_RX_RING_COUNT] = {"RxThread0", "RxThread1",
                                                                    "RxThread2"};
        static constexpr ThreadBody kRxBodies[HIF_RX_RING_COUNT] = {
            N6PciRxThread0, N6PciRxThread1, N6PciRxThread2};
        for (uint32_t i = 0; i < HIF_RX_RING_COUNT; ++i) {
            starts[count++] = {kRxNames[i], &adapter->HifPciContext->RxRing[i].RxThread,
                               kRxBodies[i]};
        }
    }
    for (size_t i = 0; i < count; ++i) {
        PlatformPrepareThread(adapter, adapter, starts[i].record, starts[i].body, starts[i].name);
        NTSTATUS status = PlatformLaunchThread(adapter, starts[i].record);
        if (status != STATUS_SUCCESS) {
            DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "NdisCommonCreateAllThreads: %s 0x%08x",
                     starts[i].name, static_cast<uint32_t>(status));
            // The threads launched before the failing one keep running; they end once
            // NdisCommonExitAllThreads is called.
            return STATUS_UNSUCCESSFUL;
        }
    }
    NdisCommonHifCreateThreads(adapter);
    gThreadStopFlag.store(0);
    adapter->HaltByte.store(0);
    return STATUS_SUCCESS;
}

void NdisCommonExitAllThreads(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    // Must come before the first stop, since the loops leave only when they find HaltByte set
    // after being woken.
    adapter->HaltByte.store(1);
    gThreadStopFlag.store(1);
    for (auto& slot : adapter->FwCmdSlotTable) {
        // Grants a busy command slot one delay of 50 ms and does not check it again, so three busy
        // slots add about 150 ms.
        if (slot.Busy.load() == 1) NdisCommonDelayUs(kBusySlotDelayUs);
    }
    auto stop = [adapter](ThreadRecord* record) {
        PlatformSignalThreadStop(adapter, record);
        PlatformJoinThread(adapter, record);
    };
    stop(&adapter->FwCmdThread);
    stop(&adapter->ControlCmdThread);
    stop(&adapter->IntHandlerThread);
    if (IsKestrelDeviceId(adapter->PciDeviceId)) stop(&adapter->FwIdxLogThread);
    stop(&adapter->MlmeThread);
    stop(&adapter->IcsCmdThread);
    stop(&adapter->CsiCmdThread);
    if (adapter->P2pContext != nullptr) stop(&adapter->P2pContext->P2pCmdThread);
    if (adapter->HifPciContext != nullptr) {
        for (auto& ring : adapter->HifPciContext->RxRing) stop(&ring.RxThread);
    }
    // NdisCommonCreateAllThreads does not launch this thread. A record in THREAD_STATE_NONE passes
    // through both halves of the stop unchanged.
    if (adapter->TxPathContext != nullptr) stop(&adapter->TxPathContext->SendDataThreadAfterSER);
    NdisCommonHifExitThreads(adapter);
}

// ---------------------------------------------------------------- timers

namespace {

AdapterContext* TimerAdapter(const PlatformTimer* timer) {
    return timer->Owner != nullptr ? timer->Owner->Adapter : nullptr;
}

void PlatformTimerTrampoline(void*, void* context, void*, void*) {
    auto* timer = static_cast<PlatformTimer*>(context);
    // Cleared before the callback runs, so that a callback which arms the timer again keeps the
    // new Pending mark.
    timer->Pending.store(0);
    AdapterContext* adapter = TimerAdapter(timer);
    if (adapter == nullptr) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "PlatformTimerTrampoline: %s has no owner", timer->Name);
        return;
    }
    // A timer that expires during shutdown ends here, so its callback does not start work on a
    // stopping adapter.
    if (AdapterStopping(adapter)) {
        DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "%s: adapter stopping, callback skipped", timer->Name);
        return;
    }
    timer->Callback(nullptr, timer->Owner, timer, nullptr);
}

}  // namespace

namespace {
// States of a timer's arming word: idle, an arm in progress, released.
constexpr uint8_t kTimerIdle = 0;
// Held only inside PlatformArmTimer, and each way out of that function puts the word back to idle.
constexpr uint8_t kTimerArming = 1;
// Stays in place after a release, so later arms fail until PlatformCreateTimer resets the word to
// idle.
constexpr uint8_t kTimerReleasing = 2;
}  // namespace

// Sets up the timer and allocates its NDIS object. There is no return value: if allocation fails,
// Created does not become 1 and later arms return false.
void PlatformCreateTimer(PortContext* owner, PlatformTimer* timer, PlatformTimerCallback callback,
                         uint8_t periodic, const char* name) {
    if (owner == nullptr || owner->Adapter == nullptr || timer == nullptr) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "PlatformCreateTimer: no owner or timer");
        return;
    }
    if (timer->Created == 1) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "PlatformCreateTimer: %s already created", timer->Name);
        return;
    }
    timer->Periodic = periodic;
    timer->Pending.store(0);
    timer->Released = 0;
    timer->Arming.store(kTimerIdle);
    timer->Owner = owner;
    timer->Callback = callback;
    std::memset(timer->Name, 0, sizeof(timer->Name));
    if (name != nullptr) std::strncpy(timer->Name, name, sizeof(timer->Name) - 1);

    NDIS_TIMER_CHARACTERISTICS chars{};
    chars.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, 1, 24};
    chars.AllocationTag = os::PoolTag("0MZQ");
    chars.TimerFunction = PlatformTimerTrampoline;
    // The object's callback gets this pointer, so the PlatformTimer must outlive the timer object.
    chars.FunctionContext = timer;
    NDIS_HANDLE object = nullptr;
    if (NdisAllocateTimerObject(owner->Adapter->MiniportAdapterHandle, &chars, &object) !=
        STATUS_SUCCESS) {
        return;
    }
    timer->TimerObject = object;
    uint16_t count = owner->Adapter->TimerCount.fetch_add(1) + 1;
    // The address ties the name to the context a report of armed timers shows.
    DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "timer %s (%p) created, %u timers", timer->Name,
             static_cast<void*>(timer), count);
    // Set last, once the object handle is stored, because PlatformArmTimer takes Created as proof
    // that the handle can be used.
    timer->Created = 1;
}

// Returns true only if the timer was really set. Arming a timer that is still pending restarts it
// with the new time.
bool PlatformArmTimer(PortContext* owner, PlatformTimer* timer, uint32_t milliseconds) {
    if (owner == nullptr || owner->Adapter == nullptr || timer == nullptr) return false;
    // The arming mark is taken before the checks, so that a release on
    // another thread either sees the arm through or the arm sees it.
    uint8_t idle = kTimerIdle;
    while (!timer->Arming.compare_exchange_weak(idle, kTimerArming)) {
        if (idle == kTimerReleasing) {
            DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "PlatformArmTimer: %s released", timer->Name);
            return false;
        }
        // A failed exchange writes the value it found into idle. Without this reset the next try
        // would expect kTimerArming and succeed while another thread is still arming.
        idle = kTimerIdle;
        std::this_thread::yield();
    }
    if (AdapterStopping(owner->Adapter) || timer->Released != 0) {
        DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "PlatformArmTimer: %s not armed", timer->Name);
        timer->Arming.store(kTimerIdle);
        return false;
    }
    bool armed = false;
    if (timer->Created == 1) {
        timer->PeriodMs = milliseconds;
        // Marked before the timer is set: with a short time the callback could run at once, and a
        // mark made afterwards would show a fired timer as pending.
        timer->Pending.store(1);
        // The negative due time is relative to now. A period of 0 makes the timer fire once; a
        // periodic one repeats at the same interval as its first expiry.
        NdisSetTimerObject(timer->TimerObject,
                           -static_cast<int64_t>(milliseconds) * os::Clock::kTicksPerMs,
                           timer->Periodic == 1 ? milliseconds : 0, timer);
        armed = true;
    } else {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "PlatformArmTimer: %s not created", timer->Name);
    }
    timer->Arming.store(kTimerIdle);
    return armed;
}

// Stops a pending timer. The cancelled output is written only if a cancel is attempted, so callers
// should initialize it. A 0 there means the callback has started or is about to, and this function
// does not wait for it.
void PlatformCancelTimer(PlatformTimer* timer, uint8_t* cancelled) {
    if (timer == nullptr || timer->Created != 1) return;
    // Lets an arm in progress finish, so that its Pending mark is seen below. After ten delays the
    // loop gives up and goes on with the state it finds.
    for (int step = 0; timer->Arming.load() == 1; ++step) {
        if (step == kCancelArmWaitSteps) {
            DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "PlatformCancelTimer: %s still arming", timer->Name);
            break;
        }
        NdisCommonDelayUs(kCancelArmWaitUs);
    }
    if (timer->Pending.load() != 1) return;
    if (NdisCancelTimerObject(timer->TimerObject)) {
        if (cancelled != nullptr) *cancelled = 1;
        timer->Pending.store(0);
    } else {
        if (cancelled != nullptr) *cancelled = 0;
        DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "PlatformCancelTimer: %s already fired", timer->Name);
    }
}

// Frees the NDIS object for good; the timer needs PlatformCreateTimer before it can be armed
// again. Releasing one that was never created, or releasing it a second time later on, returns
// early.
void PlatformReleaseTimer(PlatformTimer* timer) {
    if (timer == nullptr) return;
    if (timer->Released != 0 || timer->TimerObject == nullptr) {
        DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "PlatformReleaseTimer: %s not releasable", timer->Name);
        return;
    }
    // A thread still arming finishes first; later arms see the release.
    uint8_t idle = kTimerIdle;
    while (!timer->Arming.compare_exchange_weak(idle, kTimerReleasing)) {
        if (idle == kTimerReleasing) break;
        idle = kTimerIdle;
        std::this_thread::yield();
    }
    // A successful cancel means the expiry was still queued and the callback will not run, so no
    // flush is needed. KeFlushQueuedDpcs may be called only at PASSIVE_LEVEL.
    if (!NdisCancelTimerObject(timer->TimerObject) && KeGetCurrentIrql() == PASSIVE_LEVEL) {
        // The callback may be running right now; let every queued DPC finish
        // before its timer object goes.
        KeFlushQueuedDpcs();
    }
    NdisFreeTimerObject(timer->TimerObject);
    timer->TimerObject = nullptr;
    timer->Released = 1;
    timer->Created = 0;
    timer->Pending.store(0);
    AdapterContext* adapter = TimerAdapter(timer);
    if (adapter != nullptr) {
        uint16_t count = adapter->TimerCount.load();
        // Stops at zero so the 16-bit count cannot wrap to 65535. A failed exchange reloads count,
        // so the zero test is made on the current value each time.
        while (count != 0 && !adapter->TimerCount.compare_exchange_weak(count, count - 1)) {
        }
        DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "timer %s released, %u timers", timer->Name,
                 count == 0 ? 0 : count - 1);
    }
}

// ---------------------------------------------------------------- OID requests

NDIS_STATUS NdisCommonProcessOidRequest(AdapterContext* adapter, NDIS_OID_REQUEST* request) {
    NDIS_STATUS status = WdiProcessCMDRequest(adapter, request);
    if (status == NDIS_STATUS_NOT_RECOGNIZED) {
        DBGPRINT(DBG_WDI, DBG_LVL_INFO, "OID 0x%08x not recognized",
                 request != nullptr ? request->Method.Oid : 0u);
        status = N6PlatformOidNotRecognized();
    }
    return status;
}

NDIS_STATUS N6PlatformOidNotRecognized() { return NDIS_STATUS_NOT_RECOGNIZED; }

// Replaces the port's multicast list in the firmware and in PortOp. The entry size and a used
// length of 0 are reported once the port is accepted, even if the list is then refused.
NDIS_STATUS NdisCommonSetMulticastList(AdapterContext* adapter, PortContext* port,
                                       const uint8_t* addresses, uint32_t count,
                                       uint32_t* entrySize, uint32_t* bytesUsed) {
    if (adapter == nullptr || port == nullptr || port->PortNumber >= MAX_PORT_NUM) {
        return NDIS_STATUS_INVALID_OID;
    }
    switch (port->PortType) {
        case PORT_TYPE_STATION:
        case PORT_TYPE_P2P_DEVICE:
        case PORT_TYPE_P2P_GO:
        case PORT_TYPE_P2P_CLIENT:
            break;
        default:
            return NDIS_STATUS_INVALID_OID;
    }
    if (entrySize != nullptr) *entrySize = 6;
    if (bytesUsed != nullptr) *bytesUsed = 0;
    PortOpState& op = adapter->PortOp[port->PortNumber];
    // An empty list only clears the stored copy; no firmware command is sent for it.
    if (count == 0) {
        op.MulticastCount = 0;
        std::memset(op.MulticastList, 0, sizeof(op.MulticastList));
        return STATUS_SUCCESS;
    }
    // The comparison is strict, so the longest accepted list has OPMODE_MULTICAST_SLOTS - 1
    // addresses. It also bounds the copy below.
    if (count >= OPMODE_MULTICAST_SLOTS || addresses == nullptr) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "multicast list of %u addresses refused", count);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // The receive filter follows the list the firmware took: a refused
    // list leaves the one before in force.
    const NTSTATUS status = ZqCmdSetMulticastList(adapter, port, addresses, 6 * count);
    if (status != STATUS_SUCCESS) return status;
    std::memcpy(op.MulticastList, addresses, 6 * count);
    op.MulticastCount = count;
    if (bytesUsed != nullptr) *bytesUsed = 6 * count;
    return STATUS_SUCCESS;
}

uint32_t NdisCommonReturnZero() { return 0; }

void NdisCommonPreStopTxRxHook(AdapterContext*) {
    DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "transmission and reception about to stop");
}

namespace {
// Gives back one count taken by NdisCommonQueuePortWorkItem. The event is set under the same lock
// that guards its reset, so it cannot be left signalled while work is counted.
void PortWorkEnded(AdapterContext* adapter) {
    NdisAcquireSpinLock(&adapter->PortWorkLock);
    if (adapter->PortWorkActive != 0 && --adapter->PortWorkActive == 0) {
        KeSetEvent(&adapter->PortWorkIdle);
    }
    NdisReleaseSpinLock(&adapter->PortWorkLock);
}

void RunPortWorkItem(void* context, NDIS_HANDLE) {
    auto* port = static_cast<PortContext*>(context);
    AdapterContext* adapter = port->Adapter;
    const uint32_t n = port->PortNumber;
    NdisAcquireSpinLock(&adapter->PortWorkLock);
    // Copied under the lock because a new queue call for the same port may replace the pair at any
    // time; the copies keep routine and context matched.
    auto routine = adapter->PortWorkRoutine[n];
    void* routineContext = adapter->PortWorkContext[n];
    NdisReleaseSpinLock(&adapter->PortWorkLock);
    // Cleared before the routine runs, so that a request the routine itself queues for this port
    // is not wiped afterwards.
    adapter->PortQueuedOidRequest[n].store(nullptr);
    if (routine != nullptr) routine(port, routineContext);
    // Comes last, so that NdisCommonWaitPortWorkItems does not return while the routine is still
    // running.
    PortWorkEnded(adapter);
}
}  // namespace

// Must run before any work is queued or waited for, since both use this lock and event. The event
// starts signalled because no work is active yet.
void NdisCommonInitPortWorkItems(AdapterContext* adapter) {
    NdisAllocateSpinLock(&adapter->PortWorkLock);
    adapter->PortWorkActive = 0;
    KeInitializeEvent(&adapter->PortWorkIdle, os::EventType::Notification, true);
}

NTSTATUS NdisCommonQueuePortWorkItem(AdapterContext* adapter, PortContext* port,
                                     NDIS_OID_REQUEST* request,
                                     void (*routine)(PortContext* port, void* context),
                                     void* context) {
    const uint32_t n = port->PortNumber;
    // A port number beyond the tables counts as success, although nothing is queued and the
    // routine will not run.
    if (n >= WDI_MAX_PORTS) return STATUS_SUCCESS;
    NdisAcquireSpinLock(&adapter->PortWorkLock);
    adapter->PortWorkRoutine[n] = routine;
    adapter->PortWorkContext[n] = context;
    // Counted before the item is queued, as the item may run and end before NdisQueueIoWorkItem
    // returns. Only the step from 0 to 1 needs to reset the event.
    if (adapter->PortWorkActive++ == 0) KeResetEvent(&adapter->PortWorkIdle);
    NdisReleaseSpinLock(&adapter->PortWorkLock);
    adapter->PortQueuedOidRequest[n].store(request);
    // An item still queued runs once, with the routine and context stored last.
    if (!NdisQueueIoWorkItem(&adapter->PortWorkItem[n], RunPortWorkItem, port)) {
        // The item was already queued and will run once, so the extra count is returned. Two calls
        // before the run take the count from 1 to 2 and back to 1, and the single run brings it to
        // 0.
        PortWorkEnded(adapter);
    }
    return STATUS_SUCCESS;
}

// Blocks until no port work is counted, so it must not be called from a port work routine, whose
// own count would keep it waiting. It does not stop new work from being queued.
void NdisCommonWaitPortWorkItems(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    for (;;) {
        NdisAcquireSpinLock(&adapter->PortWorkLock);
        const uint32_t active = adapter->PortWorkActive;
        NdisReleaseSpinLock(&adapter->PortWorkLock);
        if (active == 0) return;
        DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "waiting for %u port work items", active);
        // Waking is not taken as proof of idleness: the loop reads the count again, since another
        // item may have been queued in between.
        os::WaitForSingleObject(&adapter->PortWorkIdle, nullptr);
    }
}
