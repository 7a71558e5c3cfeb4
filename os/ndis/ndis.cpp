/*
 * Implements the driver's locks, tagged memory and timers as thin layers over the kernel
 * primitives. The lock wrappers mainly keep the saved IRQL between acquire and release: in the
 * lock itself for spin locks, in the caller's state for read/write locks. A timer object is a pool
 * block holding a kernel timer with the driver's callback and context; it is allocated, set or
 * cancelled as often as needed, then freed at PASSIVE_LEVEL.
 */
#include "os/ndis/ndis.h"

#include <atomic>
#include <new>

#include "os/kernel/verifier.h"

void NdisAllocateSpinLock(NDIS_SPIN_LOCK* lock) { lock->OldIrql = PASSIVE_LEVEL; }
void NdisFreeSpinLock(NDIS_SPIN_LOCK*) {}

void NdisAcquireSpinLock(NDIS_SPIN_LOCK* lock) {
    // OldIrql is shared by all users of the lock, so it is written only once the lock is held;
    // writing it earlier could overwrite the IRQL the current holder must restore.
    KIRQL old = lock->SpinLock.Acquire();
    lock->OldIrql = old;
}

void NdisReleaseSpinLock(NDIS_SPIN_LOCK* lock) { lock->SpinLock.Release(lock->OldIrql); }
// The Dpr pair neither saves nor restores OldIrql, so an acquire must be matched by the release of
// the same kind.
void NdisDprAcquireSpinLock(NDIS_SPIN_LOCK* lock) { lock->SpinLock.AcquireAtDpcLevel(); }
void NdisDprReleaseSpinLock(NDIS_SPIN_LOCK* lock) { lock->SpinLock.ReleaseFromDpcLevel(); }

void NdisAcquireRWLockRead(NDIS_RW_LOCK_EX* lock, LOCK_STATE_EX* state) {
    // The state belongs to the caller, so concurrent readers each keep their own IRQL. The same
    // state must reach NdisReleaseRWLock, which picks the read or write release from it.
    state->Write = false;
    state->OldIrql = lock->Lock.AcquireRead();
}

void NdisAcquireRWLockWrite(NDIS_RW_LOCK_EX* lock, LOCK_STATE_EX* state) {
    state->Write = true;
    state->OldIrql = lock->Lock.AcquireWrite();
}

void NdisReleaseRWLock(NDIS_RW_LOCK_EX* lock, LOCK_STATE_EX* state) {
    if (state->Write) {
        lock->Lock.ReleaseWrite(state->OldIrql);
    } else {
        lock->Lock.ReleaseRead(state->OldIrql);
    }
}

void* NdisAllocateMemoryWithTagPriority(NDIS_HANDLE, uint32_t length, uint32_t tag, uint32_t) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        os::VerifierFail("pool allocation at IRQL %u", KeGetCurrentIrql());
        return nullptr;
    }
    return os::PoolAllocate(length, tag);
}

void NdisFreeMemory(void* block, uint32_t length, uint32_t) {
    if (!os::VerifyIrqlAtMost(DISPATCH_LEVEL, "pool free")) return;
    // This form's tag is unknown, so 0 is passed; the tagged form below instead passes 0 for the
    // size.
    os::PoolFree(block, 0, length);
}

void NdisFreeMemoryWithTagPriority(NDIS_HANDLE, void* block, uint32_t tag) {
    os::PoolFree(block, tag, 0);
}

namespace {

struct TimerObject {
    os::KTimer timer;
    NDIS_TIMER_FUNCTION function = nullptr;
    // A set may change it while a callback of the previous setting reads it.
    std::atomic<void*> context{nullptr};
    uint32_t tag = 0;

    static void Fire(void* self) {
        auto* t = static_cast<TimerObject*>(self);
        // The driver's context arrives as the second argument; the three system arguments are
        // null.
        t->function(nullptr, t->context.load(), nullptr, nullptr);
    }
};

}  // namespace

NTSTATUS NdisAllocateTimerObject(NDIS_HANDLE, const NDIS_TIMER_CHARACTERISTICS* chars,
                                 NDIS_HANDLE* timerObject) {
    if (!os::VerifyIrqlAtMost(PASSIVE_LEVEL, "timer object allocated")) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // On every failure path *timerObject is left untouched, so callers must go by the status.
    if (chars == nullptr || timerObject == nullptr || chars->TimerFunction == nullptr ||
        chars->Header.Type != NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS) {
        return STATUS_INVALID_PARAMETER;
    }
    void* mem = os::PoolAllocate(sizeof(TimerObject), chars->AllocationTag);
    if (mem == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto* t = new (mem) TimerObject;
    t->function = chars->TimerFunction;
    t->context = chars->FunctionContext;
    t->tag = chars->AllocationTag;
    t->timer.Initialize(&TimerObject::Fire, t);
    t->timer.SetDriverOwner(reinterpret_cast<const void*>(chars->TimerFunction),
                            chars->FunctionContext, chars->AllocationTag);
    *timerObject = t;
    return STATUS_SUCCESS;
}

BOOLEAN NdisSetTimerObject(NDIS_HANDLE timerObject, int64_t dueTime, uint32_t periodMs,
                           void* functionContext) {
    auto* t = static_cast<TimerObject*>(timerObject);
    // Null keeps the context already stored, so it can't be used to clear it. The store comes
    // before arming so that the new setting's callback finds it.
    if (functionContext != nullptr) t->context.store(functionContext);
    return t->timer.Set(dueTime, periodMs) ? 1 : 0;
}

BOOLEAN NdisCancelTimerObject(NDIS_HANDLE timerObject) {
    return static_cast<TimerObject*>(timerObject)->timer.Cancel() ? 1 : 0;
}

void NdisFreeTimerObject(NDIS_HANDLE timerObject) {
    auto* t = static_cast<TimerObject*>(timerObject);
    // Above PASSIVE_LEVEL the object isn't freed and stays allocated, because the release may have
    // to wait for a callback.
    if (t == nullptr || !os::VerifyIrqlAtMost(PASSIVE_LEVEL, "timer object freed")) return;
    // The timer is cancelled and its callback waited for either way (the
    // timer's own release does both), so an armed timer costs no freed
    // memory, but the caller should have cancelled it.
    if (t->timer.IsSet()) os::VerifierFail("timer object freed while armed");
    // Saved first, since the free needs the tag after the destructor has run.
    uint32_t tag = t->tag;
    t->~TimerObject();
    os::PoolFree(t, tag, sizeof(TimerObject));
}
