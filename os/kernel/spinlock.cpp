#include "os/kernel/spinlock.h"

#include "os/kernel/dispatcher.h"
#include "os/kernel/dpc.h"
#include "os/kernel/verifier.h"

namespace os {

void KSpinLock::Take() {
    if (owner_.load() == std::this_thread::get_id()) {
        VerifierFail("spin lock %p acquired twice by one thread", static_cast<void*>(this));
        return;
    }
    if (!mutex_.try_lock()) {
        DispatcherThreadReachedWait();
        ProcessorHeldUp held;
        mutex_.lock();
    }
    owner_.store(std::this_thread::get_id());
}

bool KSpinLock::Drop() {
    if (owner_.load() != std::this_thread::get_id()) {
        VerifierFail("spin lock %p released by a thread that does not hold it",
                     static_cast<void*>(this));
        return false;
    }
    owner_.store(std::thread::id{});
    mutex_.unlock();
    return true;
}

KIRQL KSpinLock::Acquire() {
    if (CurrentIrql() > DISPATCH_LEVEL) {
        VerifierFail("spin lock acquired at IRQL %u", CurrentIrql());
    }
    KIRQL old = RaiseIrql(DISPATCH_LEVEL > CurrentIrql() ? DISPATCH_LEVEL : CurrentIrql());
    Take();
    return old;
}

void KSpinLock::Release(KIRQL oldIrql) {
    if (CurrentIrql() != DISPATCH_LEVEL) {
        VerifierFail("spin lock released at IRQL %u", CurrentIrql());
    }
    if (Drop()) LowerIrql(oldIrql);
}

void KSpinLock::AcquireAtDpcLevel() {
    if (CurrentIrql() != DISPATCH_LEVEL) {
        VerifierFail("DPC-level spin lock acquire at IRQL %u", CurrentIrql());
    }
    Take();
}

void KSpinLock::ReleaseFromDpcLevel() {
    if (CurrentIrql() < DISPATCH_LEVEL) {
        VerifierFail("DPC-level spin lock release at IRQL %u", CurrentIrql());
    }
    Drop();
}

bool KSpinLock::HeldByCurrentThread() const { return owner_.load() == std::this_thread::get_id(); }

KIRQL KRwLock::AcquireRead() {
    if (CurrentIrql() > DISPATCH_LEVEL) {
        VerifierFail("read/write lock %p read-acquired at IRQL %u", static_cast<void*>(this),
                     CurrentIrql());
    }
    KIRQL old = RaiseIrql(DISPATCH_LEVEL > CurrentIrql() ? DISPATCH_LEVEL : CurrentIrql());
    if (writer_.load() == std::this_thread::get_id()) {
        VerifierFail("read/write lock %p read-acquired by its writer", static_cast<void*>(this));
        return old;
    }
    if (!mutex_.try_lock_shared()) {
        DispatcherThreadReachedWait();
        ProcessorHeldUp held;
        mutex_.lock_shared();
    }
    return old;
}

KIRQL KRwLock::AcquireWrite() {
    if (CurrentIrql() > DISPATCH_LEVEL) {
        VerifierFail("read/write lock %p write-acquired at IRQL %u", static_cast<void*>(this),
                     CurrentIrql());
    }
    KIRQL old = RaiseIrql(DISPATCH_LEVEL > CurrentIrql() ? DISPATCH_LEVEL : CurrentIrql());
    if (writer_.load() == std::this_thread::get_id()) {
        VerifierFail("read/write lock %p write-acquired twice", static_cast<void*>(this));
        return old;
    }
    if (!mutex_.try_lock()) {
        DispatcherThreadReachedWait();
        ProcessorHeldUp held;
        mutex_.lock();
    }
    writer_.store(std::this_thread::get_id());
    return old;
}

void KRwLock::ReleaseRead(KIRQL oldIrql) {
    mutex_.unlock_shared();
    LowerIrql(oldIrql);
}

void KRwLock::ReleaseWrite(KIRQL oldIrql) {
    if (writer_.load() != std::this_thread::get_id()) {
        VerifierFail("read/write lock %p released by a thread that is not its writer",
                     static_cast<void*>(this));
        return;
    }
    writer_.store(std::thread::id{});
    mutex_.unlock();
    LowerIrql(oldIrql);
}

}  // namespace os
