/*
 * Implements both lock types on one atomic word each, with the top bit marking that a thread may
 * be asleep on it. An acquire raises the IRQL, tries a single compare-and-swap and, if the lock is
 * taken, spins briefly before sleeping on the word. A release clears the word, wakes the sleepers
 * if the bit was set, and only then lowers the IRQL. Woken threads compete again from the start;
 * there is no queue and no hand-over. Misuse is reported through VerifierFail, mostly by comparing
 * owner numbers.
 */
#include "os/kernel/spinlock.h"

#include "os/kernel/dispatcher.h"
#include "os/kernel/dpc.h"
#include "os/kernel/verifier.h"

namespace os {

namespace detail {
uint32_t AssignLockOwnerId() {
    static std::atomic<uint32_t> next{0};
    // Masking keeps the number clear of the waiters bit. When the counter reaches 0x80000000 the
    // masked result is 0, which means a free lock, so the loop draws again.
    uint32_t id = 0;
    while (id == 0) id = (next.fetch_add(1, std::memory_order_relaxed) + 1) & kLockOwnerMask;
    tLockOwnerId = id;
    return id;
}
}  // namespace detail

namespace {
using detail::kLockOwnerMask;
using detail::kLockWaiters;

// Rounds of looking before a waiter sleeps on the word: a holder on another
// processor usually lets go within them.
constexpr int kSpinRounds = 64;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Marks the word as slept on (unless it changed) and sleeps until it does.
void SleepOn(std::atomic<uint32_t>& word, uint32_t seen) {
    // The bit must be in the word before sleeping, since a release notifies only when it sees it.
    // If the word changed meanwhile, return so that the caller looks again instead of sleeping on
    // an old value.
    if ((seen & kLockWaiters) == 0 &&
        !word.compare_exchange_strong(seen, seen | kLockWaiters, std::memory_order_relaxed)) {
        return;
    }
    // Returns at once if the word no longer holds this value, so a release between the marking and
    // the wait is not missed. Relaxed order is enough because the caller's later compare-and-swap
    // does the acquiring.
    word.wait(seen | kLockWaiters, std::memory_order_relaxed);
}
}  // namespace

void KSpinLock::Take() {
    const uint32_t self = detail::LockOwnerId();
    uint32_t seen = 0;
    if (word_.compare_exchange_strong(seen, self, std::memory_order_acquire,
                                      std::memory_order_relaxed)) [[likely]] {
        return;
    }
    // Waiting here would never end, as the thread would wait for itself. The word is left as it
    // is: there is no nesting count.
    if ((seen & kLockOwnerMask) == self) {
        VerifierFail("spin lock %p acquired twice by one thread", static_cast<void*>(this));
        return;
    }
    TakeContended(self);
}

// Slow path of Take. The round count is never reset, so a thread that has used up its 64 spins
// goes straight back to sleep each time it wakes to a taken lock.
void KSpinLock::TakeContended(uint32_t self) {
    DispatcherThreadReachedWait();
    ProcessorHeldUp held;
    for (int round = 0;; ++round) {
        uint32_t seen = word_.load(std::memory_order_relaxed);
        if ((seen & kLockOwnerMask) == 0) {
            // Whoever sleeps on the word stays marked: the waiters bit is kept.
            if (word_.compare_exchange_weak(seen, self | (seen & kLockWaiters),
                                            std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
                return;
            }
            // The exchange failed because the word changed or the weak form failed spuriously; the
            // lock may still be free, so look again without pausing.
            continue;
        }
        if (round < kSpinRounds) {
            CpuRelax();
            continue;
        }
        SleepOn(word_, seen);
    }
}

bool KSpinLock::Drop() {
    const uint32_t self = detail::LockOwnerId();
    // A relaxed read is enough: only this thread can put its own number in the word or take it
    // out.
    if ((word_.load(std::memory_order_relaxed) & kLockOwnerMask) != self) [[unlikely]] {
        VerifierFail("spin lock %p released by a thread that does not hold it",
                     static_cast<void*>(this));
        return false;
    }
    // Every sleeper wakes and looks again; those that lose sleep again and
    // mark the word afresh, so no wake-up is lost.
    if ((word_.exchange(0, std::memory_order_release) & kLockWaiters) != 0) word_.notify_all();
    return true;
}

KIRQL KSpinLock::Acquire() {
    const KIRQL current = CurrentIrql();
    if (current > DISPATCH_LEVEL) [[unlikely]] {
        VerifierFail("spin lock acquired at IRQL %u", current);
    }
    // Raised before the lock is taken, so the thread never holds it below DISPATCH_LEVEL. The
    // choice of the higher level keeps a thread already above from being lowered.
    const KIRQL old = RaiseIrql(DISPATCH_LEVEL > current ? DISPATCH_LEVEL : current);
    Take();
    return old;
}

void KSpinLock::Release(KIRQL oldIrql) {
    if (CurrentIrql() != DISPATCH_LEVEL) [[unlikely]] {
        VerifierFail("spin lock released at IRQL %u", CurrentIrql());
    }
    // The lock is dropped before the IRQL falls. If this thread was not the holder, its IRQL stays
    // unchanged.
    if (Drop()) LowerIrql(oldIrql);
}

void KSpinLock::AcquireAtDpcLevel() {
    if (CurrentIrql() != DISPATCH_LEVEL) [[unlikely]] {
        VerifierFail("DPC-level spin lock acquire at IRQL %u", CurrentIrql());
    }
    Take();
}

void KSpinLock::ReleaseFromDpcLevel() {
    if (CurrentIrql() < DISPATCH_LEVEL) [[unlikely]] {
        VerifierFail("DPC-level spin lock release at IRQL %u", CurrentIrql());
    }
    // The result is not needed, as there is no IRQL to restore.
    Drop();
}

void KRwLock::TakeShared() {
    uint32_t seen = word_.load(std::memory_order_relaxed);
    // Tests only the writer bit, so readers still enter while a writer sleeps on the word. A
    // failed exchange reloads seen, and adding 1 keeps the waiters bit.
    while ((seen & kWriter) == 0) {
        // Other readers only: no wait, however often the count moved under us.
        if (word_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) [[likely]] {
            return;
        }
    }
    DispatcherThreadReachedWait();
    ProcessorHeldUp held;
    for (int round = 0;; ++round) {
        seen = word_.load(std::memory_order_relaxed);
        if ((seen & kWriter) == 0) {
            if (word_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
                return;
            }
            continue;
        }
        if (round < kSpinRounds) {
            CpuRelax();
            continue;
        }
        SleepOn(word_, seen);
    }
}

void KRwLock::TakeExclusive() {
    uint32_t seen = 0;
    if (word_.compare_exchange_strong(seen, kWriter, std::memory_order_acquire,
                                      std::memory_order_relaxed)) [[likely]] {
        return;
    }
    DispatcherThreadReachedWait();
    ProcessorHeldUp held;
    for (int round = 0;; ++round) {
        seen = word_.load(std::memory_order_relaxed);
        // Free for a writer means no readers and no writer; the waiters bit alone does not matter,
        // and is carried over so that the release wakes the sleepers.
        if ((seen & ~kLockWaiters) == 0) {
            if (word_.compare_exchange_weak(seen, kWriter | (seen & kLockWaiters),
                                            std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
                return;
            }
            continue;
        }
        if (round < kSpinRounds) {
            CpuRelax();
            continue;
        }
        SleepOn(word_, seen);
    }
}

KIRQL KRwLock::AcquireRead() {
    if (CurrentIrql() > DISPATCH_LEVEL) [[unlikely]] {
        VerifierFail("read/write lock %p read-acquired at IRQL %u", static_cast<void*>(this),
                     CurrentIrql());
    }
    KIRQL old = RaiseIrql(DISPATCH_LEVEL > CurrentIrql() ? DISPATCH_LEVEL : CurrentIrql());
    // Must come before TakeShared, which would wait for a writer that is this very thread.
    if (writer_.load(std::memory_order_relaxed) == detail::LockOwnerId()) [[unlikely]] {
        VerifierFail("read/write lock %p read-acquired by its writer", static_cast<void*>(this));
        return old;
    }
    TakeShared();
    return old;
}

KIRQL KRwLock::AcquireWrite() {
    if (CurrentIrql() > DISPATCH_LEVEL) [[unlikely]] {
        VerifierFail("read/write lock %p write-acquired at IRQL %u", static_cast<void*>(this),
                     CurrentIrql());
    }
    KIRQL old = RaiseIrql(DISPATCH_LEVEL > CurrentIrql() ? DISPATCH_LEVEL : CurrentIrql());
    const uint32_t self = detail::LockOwnerId();
    if (writer_.load(std::memory_order_relaxed) == self) [[unlikely]] {
        VerifierFail("read/write lock %p write-acquired twice", static_cast<void*>(this));
        return old;
    }
    TakeExclusive();
    // Stored only once the word is owned, so writer_ never names a thread that is still waiting.
    writer_.store(self, std::memory_order_relaxed);
    return old;
}

void KRwLock::ReleaseRead(KIRQL oldIrql) {
    uint32_t seen = word_.load(std::memory_order_relaxed);
    for (;;) {
        // Checked again after each failed exchange. Without it, subtracting 1 from a zero count
        // would borrow into the flag bits.
        if ((seen & kReaders) == 0 || (seen & kWriter) != 0) [[unlikely]] {
            VerifierFail("read/write lock %p read-released without a reader",
                         static_cast<void*>(this));
            return;
        }
        uint32_t next = seen - 1;
        // From 0x80000001 the result is 0x80000000, so the word becomes 0 and the sleepers wake.
        // From 0x80000002 one reader remains, and the bit stays for that reader's release.
        const bool wake = next == kLockWaiters;  // the last reader, with sleepers
        if (wake) next = 0;
        if (word_.compare_exchange_weak(seen, next, std::memory_order_release,
                                        std::memory_order_relaxed)) {
            if (wake) word_.notify_all();
            break;
        }
    }
    LowerIrql(oldIrql);
}

void KRwLock::ReleaseWrite(KIRQL oldIrql) {
    if (writer_.load(std::memory_order_relaxed) != detail::LockOwnerId()) [[unlikely]] {
        VerifierFail("read/write lock %p released by a thread that is not its writer",
                     static_cast<void*>(this));
        return;
    }
    // Cleared while the word is still held. After the exchange another writer could already have
    // stored its number, and this store would wipe it out.
    writer_.store(0, std::memory_order_relaxed);
    if ((word_.exchange(0, std::memory_order_release) & kLockWaiters) != 0) word_.notify_all();
    LowerIrql(oldIrql);
}

}  // namespace os
