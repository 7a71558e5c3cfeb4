/*
 * Delivers a PCI function's interrupts to a miniport through one service thread per registered
 * interrupt. The bus's raise only queues and rings; the thread takes raises in order, runs the
 * miniport's service routine at device level under the interrupt's lock, and queues a DPC when the
 * routine claims the interrupt and asks for one. A second mutex guards the queue, the counters and
 * the idle state, and is not held while miniport routines run. Tearing down goes in the opposite
 * direction: disconnect, stop the thread, then drain the DPCs.
 */
#include "os/ndis/interrupt.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "os/kernel/dpc.h"
#include "os/kernel/irql.h"
#include "os/kernel/thread.h"
#include "os/kernel/verifier.h"
#include "os/kernel/wake_word.h"
#include "os/ndis/ndis_pci.h"

namespace {

constexpr uint32_t kMaxMessages = 4;
constexpr uint8_t kPciCapMsi = 0x05;
constexpr uint32_t kCapListPointer = 0x34;
constexpr int kMaxCapabilities = 48;
constexpr auto kIdleWait = std::chrono::seconds(10);

std::atomic<size_t> gRegistered{0};

// Turns MSI on in the function's MSI capability, found through the list.
void EnableMsi(os::PciFunction* function) {
    uint8_t at = function->ReadConfig8(kCapListPointer);
    // Capabilities lie above the 64-byte standard header, so a pointer below 0x40, such as the
    // terminating 0, ends the walk, as does the 0xFF an absent device reads as. The step limit
    // ends a list that loops: 192 bytes hold at most 48 entries of 4 bytes.
    for (int i = 0; i < kMaxCapabilities && at >= 0x40 && at != 0xFF; ++i) {
        if (function->ReadConfig8(at) == kPciCapMsi) {
            // Offset 2 is the low byte of the capability's message control word and its bit 0
            // enables MSI; the read keeps the other bits as they were.
            function->WriteConfig8(at + 2, function->ReadConfig8(at + 2) | 1);
            return;
        }
        at = function->ReadConfig8(at + 1);
    }
}

class InterruptObject {
public:
    InterruptObject(os::PciFunction* function, void* context,
                    const NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS& chars)
        : function_(function), context_(context), chars_(chars) {
        KeInitializeDpc(&lineDpc_, &InterruptObject::DpcRoutine, this);
        for (auto& dpc : messageDpc_) KeInitializeDpc(&dpc, &InterruptObject::DpcRoutine, this);
        os::RunOnHostThread([this] { ThreadMain(); });
        // Connected last, because a raise may arrive at once and needs the DPCs initialised and
        // the service thread started.
        function_->ConnectInterrupt([this](const os::InterruptRaise& raise) { Take(raise); });
    }

    ~InterruptObject() {
        // Disconnecting comes first so that the bus stops feeding the queue. Raises still queued
        // are dropped, since the thread tests stop_ before it takes another one.
        function_->DisconnectInterrupt();
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        raised_.Ring();
        {
            std::unique_lock lock(mutex_);
            // The thread uses this object's members, so its end must be seen before anything is
            // torn down.
            idle_.wait(lock, [this] { return threadEnded_; });
        }
        // Nothing queues the DPCs any more; the object goes only once none of
        // them is queued or still running on a processor.
        uint32_t removed = 0;
        for (auto& dpc : messageDpc_) removed += os::RemoveDpcAndWait(&dpc) ? 1 : 0;
        removed += os::RemoveDpcAndWait(&lineDpc_) ? 1 : 0;
        std::lock_guard lock(mutex_);
        // A DPC removed from the queue will not run and so cannot count itself done; its share is
        // taken off here.
        dpcsOutstanding_ -= removed;
    }

    // Runs fn at device level, excluding the service routine and other synchronised routines of
    // this interrupt. The level is restored before the lock is released, as locals are destroyed
    // in reverse order. The mutex is not recursive, so fn must not synchronise with the same
    // interrupt again.
    template <typename Fn>
    bool Synchronize(Fn fn) {
        std::lock_guard lock(syncMutex_);
        os::ScopedIrql irql(DEVICE_LEVEL);
        return fn();
    }

    bool CallEnableDisable(bool enable, bool message, uint32_t messageId) {
        if (message) {
            auto handler = enable ? chars_.EnableMessageInterruptHandler
                                  : chars_.DisableMessageInterruptHandler;
            // False tells the caller that the miniport supplied no such routine and nothing was
            // switched.
            if (handler == nullptr) return false;
            return Synchronize([&] {
                handler(context_, messageId);
                return true;
            });
        }
        auto handler = enable ? chars_.EnableInterruptHandler : chars_.DisableInterruptHandler;
        if (handler == nullptr) return false;
        return Synchronize([&] {
            handler(context_);
            return true;
        });
    }

    os::ndis::InterruptCounters Counters() {
        std::lock_guard lock(mutex_);
        return counters_;
    }

    bool WaitIdle() {
        std::unique_lock lock(mutex_);
        // All three conditions are needed, as a raise moves from the queue to the service routine
        // and then to a DPC. The result is false if that has not drained within kIdleWait.
        return idle_.wait_for(lock, kIdleWait, [this] {
            return pending_.empty() && !servicing_ && dpcsOutstanding_ == 0;
        });
    }

private:
    // Called by the bus on the raising thread: only queues.
    // A message raised again while it still waits for service is latched
    // once, as an interrupt controller keeps one pending bit per message.
    void Take(const os::InterruptRaise& raise) {
        {
            std::lock_guard lock(mutex_);
            ++counters_.raises;
            // Message 2 raised three times before the thread takes it counts 3 raises and 2
            // latched, and is serviced once. Once it has been taken, a new raise queues again,
            // even during its service. Line interrupts are queued each time.
            if (raise.kind == os::InterruptKind::Message &&
                std::find_if(pending_.begin(), pending_.end(), [&](const os::InterruptRaise& r) {
                    return r.kind == raise.kind && r.message == raise.message;
                }) != pending_.end()) {
                ++counters_.latched;
                return;
            }
            pending_.push_back(raise);
        }
        // Rung after the lock is let go, so the woken thread does not run straight into a mutex
        // held here.
        raised_.Ring();
    }

    void ThreadMain() {
        std::unique_lock lock(mutex_);
        for (;;) {
            raised_.Wait(lock, [this] { return stop_ || !pending_.empty(); });
            if (stop_) {
                // The object may go once the lock is let go.
                threadEnded_ = true;
                idle_.notify_all();
                return;
            }
            const os::InterruptRaise raise = pending_.front();
            pending_.pop_front();
            // Set under the same lock as the pop, so WaitIdle cannot find the queue empty while
            // the raise is in hand but not yet serviced.
            servicing_ = true;
            // Let go during service so that the bus can queue further raises, including one caused
            // by the service routine itself.
            lock.unlock();
            Service(raise);
            lock.lock();
            servicing_ = false;
            idle_.notify_all();
        }
    }

    void Service(const os::InterruptRaise& raise) {
        const bool message = raise.kind == os::InterruptKind::Message;
        // The range check also protects the index into messageDpc_ below, which has slots for
        // messages 0 to 3. A raise refused here is not counted as serviced.
        if (message && (chars_.MessageInterruptHandler == nullptr || raise.message >= kMaxMessages)) {
            os::VerifierFail("MSI message %u raised without a handler for it", raise.message);
            return;
        }
        bool queueDpc = false;
        uint32_t targets = 0;
        const bool claimed = Synchronize([&] {
            return message ? chars_.MessageInterruptHandler(context_, raise.message, &queueDpc,
                                                            &targets)
                           : chars_.InterruptHandler(context_, &queueDpc, &targets);
        });
        std::unique_lock lock(mutex_);
        ++counters_.serviced;
        // An unclaimed interrupt gets no DPC, whatever the routine left in queueDpc.
        if (!claimed) return;
        ++counters_.claimed;
        if (!queueDpc) return;
        // Counted before it is queued, so the DPC never counts itself done
        // first; queued once the lock is let go, so the DPC, which takes the
        // lock when it ends, does not wake only to wait for this thread.
        ++dpcsOutstanding_;
        lock.unlock();
        KDPC* dpc = message ? &messageDpc_[raise.message] : &lineDpc_;
        // The DPC argument tells DpcRoutine what was raised: 0 is the line interrupt and message n
        // travels as n + 1, so message 0 stays distinct from the line. DpcRoutine subtracts the 1
        // again.
        const uintptr_t tag = message ? raise.message + 1 : 0;
        if (KeInsertQueueDpc(dpc, reinterpret_cast<void*>(tag), nullptr)) return;
        // Already queued: its one run serves this raise too.
        lock.lock();
        // Takes back the count made above. Waiters need no notification here, because servicing_
        // is still set and ThreadMain notifies after clearing it.
        --dpcsOutstanding_;
    }

    static void DpcRoutine(KDPC*, void* context, void* arg1, void*) {
        auto* self = static_cast<InterruptObject*>(context);
        const auto tag = reinterpret_cast<uintptr_t>(arg1);
        if (tag == 0) {
            if (self->chars_.InterruptDpcHandler != nullptr) {
                self->chars_.InterruptDpcHandler(self->context_, nullptr, nullptr, nullptr);
            }
        } else if (self->chars_.MessageInterruptDpcHandler != nullptr) {
            self->chars_.MessageInterruptDpcHandler(self->context_, static_cast<uint32_t>(tag - 1),
                                                    nullptr, nullptr, nullptr);
        }
        // Reached even when the miniport has no DPC handler, so that each DPC run takes off the
        // one count made when it was queued and WaitIdle can finish.
        std::lock_guard lock(self->mutex_);
        ++self->counters_.dpcs;
        --self->dpcsOutstanding_;
        self->idle_.notify_all();
    }

    os::PciFunction* function_;
    void* context_;
    // A copy, so the caller's structure need not outlive the registration.
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS chars_;

    // Separate from mutex_, so a raise can be queued while a service routine holds this lock.
    std::mutex syncMutex_;  // the interrupt's lock: service routines and synchronised routines

    std::mutex mutex_;  // everything below
    os::WakeWord raised_;  // a raise is pending or the object stops
    std::condition_variable idle_;
    std::deque<os::InterruptRaise> pending_;
    bool servicing_ = false;
    bool stop_ = false;
    bool threadEnded_ = false;
    uint32_t dpcsOutstanding_ = 0;
    os::ndis::InterruptCounters counters_;

    KDPC lineDpc_{};
    KDPC messageDpc_[kMaxMessages] = {};
};

InterruptObject* Object(NDIS_HANDLE handle) { return static_cast<InterruptObject*>(handle); }

}  // namespace

NDIS_STATUS NdisMRegisterInterruptEx(NDIS_HANDLE miniportAdapterHandle, void* context,
                                     const NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS* chars,
                                     NDIS_HANDLE* interruptHandle) {
    if (interruptHandle == nullptr || chars == nullptr) return STATUS_INVALID_PARAMETER;
    *interruptHandle = nullptr;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        os::VerifierFail("interrupt registration at IRQL %u", KeGetCurrentIrql());
        return STATUS_INVALID_PARAMETER;
    }
    // The size may be larger than revision 1's, but not smaller. The line handler is required even
    // with MSI, since Service calls it without a null check.
    if (chars->Header.Type != NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT ||
        chars->Header.Revision != NDIS_MINIPORT_INTERRUPT_REVISION_1 ||
        chars->Header.Size < NDIS_SIZEOF_MINIPORT_INTERRUPT_CHARACTERISTICS_REVISION_1 ||
        chars->InterruptHandler == nullptr ||
        (chars->MsiSupported != 0 && chars->MessageInterruptHandler == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    os::PciFunction* function = os::ndis::BoundPciFunction(miniportAdapterHandle);
    if (function == nullptr) return NDIS_STATUS_RESOURCE_CONFLICT;
    // Done before the object connects to the function, so MSI is already enabled when the first
    // raise can arrive.
    if (chars->MsiSupported != 0) EnableMsi(function);
    *interruptHandle = new InterruptObject(function, context, *chars);
    gRegistered.fetch_add(1);
    return NDIS_STATUS_SUCCESS;
}

void NdisMDeregisterInterruptEx(NDIS_HANDLE interruptHandle) {
    if (interruptHandle == nullptr) return;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        os::VerifierFail("interrupt deregistration at IRQL %u", KeGetCurrentIrql());
        return;
    }
    // Blocks until the service thread has ended and the DPCs are drained, so it must not be called
    // from this interrupt's own routines, which would wait for themselves.
    delete Object(interruptHandle);
    gRegistered.fetch_sub(1);
}

// The message number is ignored: one lock covers the line and all messages.
bool NdisMSynchronizeWithInterruptEx(NDIS_HANDLE interruptHandle, uint32_t,
                                     MINIPORT_SYNCHRONIZE_INTERRUPT_HANDLER routine,
                                     void* synchronizeContext) {
    if (interruptHandle == nullptr || routine == nullptr) return false;
    // Above dispatch level the caller may be a service routine that already holds the interrupt's
    // lock, and taking it again would deadlock.
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        os::VerifierFail("interrupt synchronisation at IRQL %u", KeGetCurrentIrql());
        return false;
    }
    return Object(interruptHandle)->Synchronize([&] { return routine(synchronizeContext); });
}

namespace os::ndis {

bool DisableInterrupt(NDIS_HANDLE interruptHandle, bool message, uint32_t messageId) {
    return interruptHandle != nullptr &&
           Object(interruptHandle)->CallEnableDisable(false, message, messageId);
}

bool EnableInterrupt(NDIS_HANDLE interruptHandle, bool message, uint32_t messageId) {
    return interruptHandle != nullptr &&
           Object(interruptHandle)->CallEnableDisable(true, message, messageId);
}

InterruptCounters Counters(NDIS_HANDLE interruptHandle) {
    return interruptHandle == nullptr ? InterruptCounters{} : Object(interruptHandle)->Counters();
}

size_t RegisteredInterruptCount() { return gRegistered.load(); }

bool WaitInterruptIdle(NDIS_HANDLE interruptHandle) {
    // A null handle has nothing pending and counts as idle.
    return interruptHandle == nullptr || Object(interruptHandle)->WaitIdle();
}

}  // namespace os::ndis
