// Spin locks and read/write locks. Acquiring raises the thread to
// DISPATCH_LEVEL; the verifier catches a recursive acquire, a release by a
// thread that does not hold the lock and a release at the wrong IRQL.
//
// Each lock is one atomic word holding its owner (a small number per
// thread), so that an uncontended acquire and release are one atomic
// operation each with the owner checks on the same word. A thread that
// finds the lock taken counts as reaching a wait for the dispatcher and
// sleeps on the word until the holder lets go.
#pragma once
#include <atomic>
#include <cstdint>

#include "os/kernel/irql.h"

namespace os {

namespace detail {
inline constinit thread_local uint32_t tLockOwnerId = 0;
uint32_t AssignLockOwnerId();
// The calling thread's number as a lock owner: never 0, fits kOwnerMask.
inline uint32_t LockOwnerId() {
    const uint32_t id = tLockOwnerId;
    return id != 0 ? id : AssignLockOwnerId();
}
inline constexpr uint32_t kLockWaiters = 0x8000'0000u;
inline constexpr uint32_t kLockOwnerMask = ~kLockWaiters;
}  // namespace detail

class KSpinLock {
public:
    KSpinLock() = default;
    KSpinLock(const KSpinLock&) = delete;
    KSpinLock& operator=(const KSpinLock&) = delete;

    KIRQL Acquire();                // raises to DISPATCH_LEVEL
    void Release(KIRQL oldIrql);    // lowers back
    void AcquireAtDpcLevel();       // caller already at DISPATCH_LEVEL
    void ReleaseFromDpcLevel();
    bool HeldByCurrentThread() const {
        return (word_.load(std::memory_order_relaxed) & detail::kLockOwnerMask) ==
               detail::LockOwnerId();
    }

private:
    void Take();
    void TakeContended(uint32_t self);
    bool Drop();
    // 0 when free, else the owner's number, with kLockWaiters once a thread sleeps on it.
    std::atomic<uint32_t> word_{0};
};

class KRwLock {
public:
    KRwLock() = default;
    KRwLock(const KRwLock&) = delete;
    KRwLock& operator=(const KRwLock&) = delete;

    KIRQL AcquireRead();
    KIRQL AcquireWrite();
    void ReleaseRead(KIRQL oldIrql);
    void ReleaseWrite(KIRQL oldIrql);

private:
    static constexpr uint32_t kWriter = 0x4000'0000u;
    static constexpr uint32_t kReaders = kWriter - 1;
    void TakeShared();
    void TakeExclusive();
    // Reader count, kWriter while written, kLockWaiters once a thread sleeps on it.
    std::atomic<uint32_t> word_{0};
    // The writer's owner number while it holds the lock (only the writer
    // stores its own number, so the checks read it relaxed).
    std::atomic<uint32_t> writer_{0};
};

class ScopedSpinLock {
public:
    explicit ScopedSpinLock(KSpinLock& lock) : lock_(lock), old_(lock.Acquire()) {}
    ~ScopedSpinLock() { lock_.Release(old_); }
    ScopedSpinLock(const ScopedSpinLock&) = delete;
    ScopedSpinLock& operator=(const ScopedSpinLock&) = delete;

private:
    KSpinLock& lock_;
    KIRQL old_;
};

}  // namespace os
