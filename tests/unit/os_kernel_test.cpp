// The stand-in kernel: virtual clock, timers, waits, and the verifier checks
// that must fail loudly.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "os/kernel/clock.h"
#include "os/kernel/delay.h"
#include "os/kernel/dispatcher.h"
#include "os/kernel/dpc.h"
#include "os/kernel/irql.h"
#include "os/kernel/pool.h"
#include "os/kernel/spinlock.h"
#include "os/kernel/thread.h"
#include "os/kernel/timer.h"
#include "os/kernel/verifier.h"

TEST(Clock, TimeFieldsRoundTripAndKnownDate) {
    os::TimeFields f{};
    os::TimeToTimeFields(os::Clock::kVirtualEpoch, &f);
    EXPECT_EQ(f.Year, 2026);
    EXPECT_EQ(f.Month, 1);
    EXPECT_EQ(f.Day, 1);
    EXPECT_EQ(f.Hour, 0);
    EXPECT_EQ(f.Weekday, 4);  // a Thursday
    const os::TimeFields leap{2024, 2, 29, 23, 59, 58, 999, 0};
    int64_t t = 0;
    ASSERT_TRUE(os::TimeFieldsToTime(leap, &t));
    os::TimeFields back{};
    os::TimeToTimeFields(t, &back);
    EXPECT_EQ(back.Year, 2024);
    EXPECT_EQ(back.Month, 2);
    EXPECT_EQ(back.Day, 29);
    EXPECT_EQ(back.Second, 58);
    EXPECT_EQ(back.Milliseconds, 999);
    EXPECT_FALSE(os::TimeFieldsToTime(os::TimeFields{2024, 13, 1, 0, 0, 0, 0, 0}, &t));
}

TEST(Clock, StallAndSleepAdvanceTheVirtualClock) {
    int64_t start = os::Clock::SystemTime();
    os::StallMicroseconds(50);
    os::SleepMicroseconds(1'400'000);
    EXPECT_EQ(os::Clock::SystemTime() - start, 500 + 14'000'000);
}

TEST(Timer, FiresOnceAtItsDueTimeAndPeriodicRepeats) {
    std::atomic<int> fired{0};
    os::KTimer timer;
    timer.Initialize([](void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); }, &fired);
    timer.Set(-100 * os::Clock::kTicksPerMs, 0);
    os::Clock::AdvanceMs(99);
    EXPECT_EQ(fired.load(), 0);
    os::Clock::AdvanceMs(1);
    EXPECT_EQ(fired.load(), 1);
    os::Clock::AdvanceMs(1000);
    EXPECT_EQ(fired.load(), 1);

    timer.Set(-10 * os::Clock::kTicksPerMs, 10);
    os::Clock::AdvanceMs(100);
    EXPECT_EQ(fired.load(), 11);
    EXPECT_TRUE(timer.Cancel());
    EXPECT_FALSE(timer.Cancel());
    EXPECT_EQ(os::ArmedTimerCount(), 0u);
}

TEST(Wait, TimedWaitEndsWhenVirtualTimePasses) {
    os::KEvent event;
    event.Initialize(os::EventType::Notification, false);
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread waiter([&] {
        int64_t timeout = -5 * os::Clock::kTicksPerSecond;
        result = os::WaitForSingleObject(&event, &timeout);
    });
    while (result.load() == STATUS_PENDING) os::Clock::AdvanceMs(500);
    waiter.join();
    EXPECT_EQ(result.load(), STATUS_TIMEOUT);

    event.Set();
    int64_t timeout = 0;  // a poll: the virtual clock does not move by itself
    EXPECT_EQ(os::WaitForSingleObject(&event, &timeout), STATUS_SUCCESS);
    EXPECT_EQ(os::WaitForSingleObject(&event, &timeout), STATUS_SUCCESS);  // notification stays set

    os::KEvent sync;
    sync.Initialize(os::EventType::Synchronization, true);
    EXPECT_EQ(os::WaitForSingleObject(&sync, &timeout), STATUS_SUCCESS);
    EXPECT_EQ(os::WaitForSingleObject(&sync, &timeout), STATUS_TIMEOUT);  // auto-reset
}

TEST(Dpc, RunsAtDispatchLevel) {
    std::atomic<int> level{-1};
    KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](KDPC*, void* c, void*, void*) {
            static_cast<std::atomic<int>*>(c)->store(KeGetCurrentIrql());
        },
        &level);
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    KeFlushQueuedDpcs();
    EXPECT_EQ(level.load(), DISPATCH_LEVEL);
}

TEST(Verifier, CatchesWaitAtDispatchLevel) {
    os::VerifierCapture verifier;
    os::KEvent event;
    event.Initialize(os::EventType::Notification, false);
    {
        os::ScopedIrql dispatch(DISPATCH_LEVEL);
        int64_t timeout = -10 * os::Clock::kTicksPerMs;
        EXPECT_EQ(os::WaitForSingleObject(&event, &timeout), STATUS_TIMEOUT);
        os::SleepMicroseconds(10);
    }
    EXPECT_TRUE(verifier.Contains("wait with a timeout at IRQL 2"));
    EXPECT_TRUE(verifier.Contains("sleep of 10 us at IRQL 2"));
}

TEST(Verifier, CatchesSpinLockMisuse) {
    os::VerifierCapture verifier;
    os::KSpinLock lock;
    KIRQL old = lock.Acquire();
    std::thread other([&] { lock.Release(PASSIVE_LEVEL); });
    other.join();
    EXPECT_TRUE(verifier.Contains("released by a thread that does not hold it"));
    lock.Acquire();  // recursive on this thread
    EXPECT_TRUE(verifier.Contains("acquired twice"));
    lock.Release(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(Verifier, CatchesPoolMisuseAndLeaks) {
    os::VerifierCapture verifier;
    constexpr uint32_t tag = os::PoolTag("77ZQ");
    void* block = os::PoolAllocate(32, tag);
    ASSERT_NE(block, nullptr);
    os::PoolFree(block, os::PoolTag("88ZQ"), 32);
    EXPECT_TRUE(verifier.Contains("freed under tag 88ZQ"));
    os::PoolFree(block, tag, 31);
    EXPECT_TRUE(verifier.Contains("freed with length 31"));
    EXPECT_FALSE(os::PoolCheckNoLeaks("planted leak"));
    EXPECT_TRUE(verifier.Contains("planted leak: pool tag 77ZQ still holds 1 blocks"));
    os::PoolFree(block, tag, 32);
    os::PoolFree(block, tag, 32);
    EXPECT_TRUE(verifier.Contains("freed twice"));
    EXPECT_TRUE(os::PoolCheckNoLeaks("after"));
}

TEST(Pool, FaultInjectionByCountAndTag) {
    os::ClearPoolFaults();
    constexpr uint32_t tag = os::PoolTag("66ZQ");
    os::FailNthAllocation(2);
    void* a = os::PoolAllocate(8, tag);
    void* b = os::PoolAllocate(8, tag);
    void* c = os::PoolAllocate(8, tag);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    os::FailTag(tag);
    EXPECT_EQ(os::PoolAllocate(8, tag), nullptr);
    void* d = os::PoolAllocate(8, os::PoolTag("65ZQ"));
    EXPECT_NE(d, nullptr);
    os::ClearPoolFaults();
    os::PoolFree(a, tag, 8);
    os::PoolFree(c, tag, 8);
    os::PoolFree(d, os::PoolTag("65ZQ"), 8);
    EXPECT_EQ(os::PoolOutstandingBlocks(), 0u);
}
