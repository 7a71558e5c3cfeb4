// Spin locks and read/write locks. Acquiring raises the thread to
// DISPATCH_LEVEL; the verifier catches a recursive acquire, a release by a
// thread that does not hold the lock and a release at the wrong IRQL.
#pragma once
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "os/kernel/irql.h"

namespace os {

class KSpinLock {
public:
    KSpinLock() = default;
    KSpinLock(const KSpinLock&) = delete;
    KSpinLock& operator=(const KSpinLock&) = delete;

    KIRQL Acquire();                // raises to DISPATCH_LEVEL
    void Release(KIRQL oldIrql);    // lowers back
    void AcquireAtDpcLevel();       // caller already at DISPATCH_LEVEL
    void ReleaseFromDpcLevel();
    bool HeldByCurrentThread() const;

private:
    void Take();
    bool Drop();
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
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
    std::shared_mutex mutex_;
    std::atomic<std::thread::id> writer_{};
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
