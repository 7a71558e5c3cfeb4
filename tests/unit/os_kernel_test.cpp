// The stand-in kernel: virtual clock, timers, waits, and the verifier checks
// that must fail loudly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "os/kernel/clock.h"
#include "os/kernel/delay.h"
#include "os/kernel/dispatcher.h"
#include "os/kernel/dpc.h"
#include "os/kernel/irql.h"
#include "os/kernel/kept_memory.h"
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

void LeftArmedProbeCallback(void*) {}
void LeftArmedOwnerFunction(void*, void*, void*, void*) {}

// The report of timers left armed must say whose they are: the callback by
// name where the process can resolve it (else by its address), and for a
// driver's timer behind a layer the layer's caller, not its trampoline, with
// the tag of the owner's record. The driver's scope leaves out timers that
// are not a driver's.
TEST(Timer, ArmedTimersAreDescribedByTheirOwner) {
    const auto names = [](const void* code, const char* name) {
        char address[32];
        std::snprintf(address, sizeof(address), "%p", code);
        return std::vector<std::string>{name, address};
    };
    const auto mentions = [](const std::string& line, const std::vector<std::string>& any) {
        return std::any_of(any.begin(), any.end(),
                           [&](const std::string& s) { return line.find(s) != std::string::npos; });
    };
    int context = 0;
    os::KTimer plain;
    plain.Initialize(LeftArmedProbeCallback, &context);
    os::KTimer layered;
    layered.Initialize(LeftArmedProbeCallback, nullptr);
    layered.SetDriverOwner(reinterpret_cast<const void*>(&LeftArmedOwnerFunction), &context,
                           os::PoolTag("tLwO"));
    EXPECT_TRUE(os::DescribeArmedTimers().empty());

    plain.Set(-50 * os::Clock::kTicksPerMs, 0);
    layered.Set(-20 * os::Clock::kTicksPerMs, 20);
    const auto lines = os::DescribeArmedTimers();
    ASSERT_EQ(lines.size(), 2u);
    // Earliest first.
    EXPECT_TRUE(mentions(lines[0], names(reinterpret_cast<const void*>(&LeftArmedOwnerFunction),
                                         "LeftArmedOwnerFunction")))
        << lines[0];
    EXPECT_NE(lines[0].find("tag tLwO"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("periodic"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].find("tag "), std::string::npos) << lines[1];
    EXPECT_TRUE(mentions(lines[1], names(reinterpret_cast<const void*>(&LeftArmedProbeCallback),
                                         "LeftArmedProbeCallback")))
        << lines[1];
    EXPECT_NE(lines[1].find("due in 50 ms"), std::string::npos) << lines[1];
    const auto driverLines = os::DescribeArmedTimers(os::TimerScope::Driver);
    ASSERT_EQ(driverLines.size(), 1u);
    EXPECT_EQ(driverLines[0], lines[0]);
    plain.Cancel();
    layered.Cancel();
    EXPECT_TRUE(os::DescribeArmedTimers().empty());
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

namespace {

// Blocks until n threads wait on the object (no real sleep: a yield loop).
void AwaitWaiters(const os::Waitable* object, size_t n) {
    while (os::WaitingThreadCount(object) < n) std::this_thread::yield();
}

}  // namespace

TEST(Wait, SetWakesOnlyThatObjectsWaiters) {
    os::KEvent first, second;
    first.Initialize(os::EventType::Notification, false);
    second.Initialize(os::EventType::Notification, false);
    std::thread a([&] { os::WaitForSingleObject(&first, nullptr); });
    std::thread b([&] { os::WaitForSingleObject(&second, nullptr); });
    AwaitWaiters(&first, 1);
    AwaitWaiters(&second, 1);
    const uint64_t before = os::DispatcherWakeCount();
    first.Set();
    a.join();
    EXPECT_EQ(os::DispatcherWakeCount() - before, 1u);  // b never woke
    EXPECT_EQ(os::WaitingThreadCount(&second), 1u);
    second.Set();
    b.join();
}

TEST(Wait, SetReleasesTheCurrentWaitersForGood) {
    // A reset straight after the set takes nothing back from the waiters.
    os::KEvent notification;
    notification.Initialize(os::EventType::Notification, false);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            int64_t timeout = -10 * os::Clock::kTicksPerSecond;
            if (os::WaitForSingleObject(&notification, &timeout) == STATUS_SUCCESS) released++;
        });
    }
    AwaitWaiters(&notification, 3);
    notification.Set();
    notification.Reset();
    os::Clock::AdvanceMs(20'000);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(released.load(), 3);

    // A synchronization event goes to the thread already waiting, not to the
    // setter's own poll.
    os::KEvent sync;
    sync.Initialize(os::EventType::Synchronization, false);
    std::atomic<NTSTATUS> waited{STATUS_PENDING};
    std::thread waiter([&] {
        int64_t timeout = -10 * os::Clock::kTicksPerSecond;
        waited = os::WaitForSingleObject(&sync, &timeout);
    });
    AwaitWaiters(&sync, 1);
    EXPECT_FALSE(sync.Set());
    int64_t poll = 0;
    EXPECT_EQ(os::WaitForSingleObject(&sync, &poll), STATUS_TIMEOUT);
    os::Clock::AdvanceMs(20'000);
    waiter.join();
    EXPECT_EQ(waited.load(), STATUS_SUCCESS);
    EXPECT_FALSE(sync.ReadState());
}

TEST(Wait, VirtualClockStopsAtEachDeadlineOfAPollingLoop) {
    // A thread polling with 5 s waits sees every deadline of a 21 s advance,
    // each at its own time, and the first wait ends in a fraction of its 5 s
    // in real time, on a loaded machine too.
    os::KEvent never;
    never.Initialize(os::EventType::Notification, false);
    const int64_t start = os::Clock::SystemTime();
    std::vector<int64_t> seen;
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        while (!stop.load()) {
            int64_t timeout = -5 * os::Clock::kTicksPerSecond;
            if (os::WaitForSingleObject(&never, &timeout) == STATUS_TIMEOUT) {
                seen.push_back(os::Clock::SystemTime() - start);
            }
        }
    });
    AwaitWaiters(&never, 1);
    const auto realStart = std::chrono::steady_clock::now();
    os::Clock::AdvanceMs(5'000);
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::milliseconds(1000));
    os::Clock::AdvanceMs(16'000);
    AwaitWaiters(&never, 1);
    stop = true;
    never.Set();
    poller.join();
    const int64_t s = os::Clock::kTicksPerSecond;
    EXPECT_EQ(seen, (std::vector<int64_t>{5 * s, 10 * s, 15 * s, 20 * s}));
    EXPECT_EQ(os::DispatcherRunOnGraceExpiries(), 0u);
}

// A stall passes two deadlines; the first callback cancels the second timer,
// as it would on another processor. Above PASSIVE_LEVEL, and inside a DPC,
// whose own processor cannot run the callback.
enum class StallFrom { RaisedThread, Dpc };

class TimerDuringStall : public ::testing::TestWithParam<StallFrom> {};

TEST_P(TimerDuringStall, EarlierCallbackRunsBeforeALaterTimerFires) {
    struct Pair {
        os::KTimer early, late;
        std::atomic<int> lateFired{0};
    } pair;
    pair.early.Initialize([](void* c) { static_cast<Pair*>(c)->late.Cancel(); }, &pair);
    pair.late.Initialize([](void* c) { static_cast<Pair*>(c)->lateFired++; }, &pair);
    pair.early.Set(-2 * os::Clock::kTicksPerMs, 0);
    pair.late.Set(-5 * os::Clock::kTicksPerMs, 0);
    KDPC dpc;
    KeInitializeDpc(&dpc, [](KDPC*, void*, void*, void*) { os::StallMicroseconds(10'000); },
                    nullptr);
    if (GetParam() == StallFrom::RaisedThread) {
        os::ScopedIrql dispatch(DISPATCH_LEVEL);
        os::StallMicroseconds(10'000);
    } else {
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
    }
    KeFlushQueuedDpcs();
    EXPECT_EQ(pair.lateFired.load(), 0);
    EXPECT_EQ(os::ArmedTimerCount(), 0u);
}

TEST_P(TimerDuringStall, CallbackWaitingForTheStallersLockDoesNotHoldTheClock) {
    // The callback needs the spin lock the staller holds: the clock goes on
    // without it, and it runs once the lock is free.
    struct Shared {
        os::KTimer timer;
        os::KSpinLock lock;
        std::atomic<int> ran{0};
    } shared;
    shared.timer.Initialize(
        [](void* c) {
            auto* sh = static_cast<Shared*>(c);
            os::ScopedSpinLock hold(sh->lock);
            sh->ran++;
        },
        &shared);
    shared.timer.Set(-1 * os::Clock::kTicksPerMs, 0);
    static constexpr auto kStall = [](KDPC*, void* c, void*, void*) {
        auto* sh = static_cast<Shared*>(c);
        os::ScopedSpinLock hold(sh->lock);
        os::StallMicroseconds(5'000);
        EXPECT_EQ(sh->ran.load(), 0);
    };
    KDPC dpc;
    KeInitializeDpc(&dpc, kStall, &shared);
    if (GetParam() == StallFrom::RaisedThread) {
        kStall(&dpc, &shared, nullptr, nullptr);
    } else {
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
    }
    KeFlushQueuedDpcs();
    KeFlushQueuedDpcs();  // the callback, queued during the stall
    EXPECT_EQ(shared.ran.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Stall, TimerDuringStall,
                         ::testing::Values(StallFrom::RaisedThread, StallFrom::Dpc),
                         [](const auto& info) {
                             return info.param == StallFrom::RaisedThread ? "RaisedThread" : "Dpc";
                         });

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

TEST(Verifier, CatchesReadWriteLockMisuse) {
    os::VerifierCapture verifier;
    os::KRwLock lock;
    const KIRQL old = lock.AcquireWrite();
    std::thread other([&] { lock.ReleaseWrite(PASSIVE_LEVEL); });
    other.join();
    EXPECT_TRUE(verifier.Contains("released by a thread that is not its writer"));
    lock.AcquireRead();  // the writer reading its own lock would wait for itself
    EXPECT_TRUE(verifier.Contains("read-acquired by its writer"));
    lock.AcquireWrite();
    EXPECT_TRUE(verifier.Contains("write-acquired twice"));
    lock.ReleaseWrite(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    const size_t before = verifier.Messages().size();
    lock.ReleaseRead(PASSIVE_LEVEL);  // no reader
    EXPECT_TRUE(verifier.Contains("read-released without a reader"));
    EXPECT_EQ(verifier.Messages().size(), before + 1);
    // The lock still works for both kinds afterwards.
    lock.ReleaseRead(lock.AcquireRead());
    lock.ReleaseWrite(lock.AcquireWrite());
    EXPECT_EQ(verifier.Messages().size(), before + 1);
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

// Enough blocks to grow the pool's table several times and share probe
// chains, freed in an order unrelated to their addresses: every block is
// found with its own size until its free, and never after it.
TEST(Pool, ThousandsOfBlocksFreedInAnyOrderAreEachFoundOnce) {
    os::VerifierCapture verifier;
    constexpr uint32_t tag = os::PoolTag("64ZQ");
    const size_t before = os::PoolOutstandingBlocks();
    std::vector<std::pair<void*, size_t>> blocks;
    for (size_t i = 0; i < 5000; ++i) {
        const size_t size = 8 + i % 24;
        blocks.emplace_back(os::PoolAllocate(size, tag), size);
        ASSERT_NE(blocks.back().first, nullptr);
    }
    EXPECT_EQ(os::PoolOutstanding()[tag].blocks, blocks.size());
    std::mt19937 shuffle(7);
    std::shuffle(blocks.begin(), blocks.end(), shuffle);
    for (size_t i = 0; i < blocks.size(); i += 2) os::PoolFree(blocks[i].first, tag, blocks[i].second);
    EXPECT_TRUE(verifier.Messages().empty());
    for (size_t i = 1; i < blocks.size(); i += 2) os::PoolFree(blocks[i].first, tag, blocks[i].second);
    EXPECT_TRUE(verifier.Messages().empty());
    EXPECT_EQ(os::PoolOutstandingBlocks(), before);
    os::PoolFree(blocks[0].first, tag, blocks[0].second);
    EXPECT_TRUE(verifier.Contains("freed twice"));
}

// Large blocks keep their memory for the next block of the same size: the
// next owner still sees the fresh pattern in every byte, never what the last
// one wrote, and the verifier checks hold for them as for small blocks.
TEST(Pool, LargeBlockTakenAgainHoldsThePatternAgain) {
    os::VerifierCapture verifier;
    constexpr uint32_t tag = os::PoolTag("63ZQ");
    // A block just past the sanitizer heap's own largest and one well beyond.
    for (const size_t kSize : {size_t{160} * 1024 + 3, size_t{700} * 1024 + 3}) {
        SCOPED_TRACE(kSize);
        for (int life = 0; life < 3; ++life) {
            auto* block = static_cast<uint8_t*>(os::PoolAllocate(kSize, tag));
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(static_cast<size_t>(std::count(block, block + kSize, 0xA5)), kSize)
                << "life " << life;
            std::memset(block, life, kSize);
            os::PoolFree(block, tag, kSize - 1);
            EXPECT_TRUE(verifier.Contains("freed with length"));
            os::PoolFree(block, tag, kSize);
        }
    }
    EXPECT_EQ(os::PoolOutstanding().count(tag), 0u);
}

// A large block sits inside a mapping of its own: under the address
// sanitizer the host reaching before its start or past its end (short of the
// guard page) is reported, as around a heap block, also when the mapping is
// taken again.
TEST(Pool, HostCannotReachAroundALargeBlockIntoItsMapping) {
#ifndef QVO_KEPT_POISON
    GTEST_SKIP() << "needs the address sanitizer";
#else
    constexpr uint32_t tag = os::PoolTag("64ZQ");
    for (int life = 0; life < 2; ++life) {
        SCOPED_TRACE(life);
        constexpr size_t kSize = size_t{160} * 1024 + 5;
        auto* block = static_cast<uint8_t*>(os::PoolAllocate(kSize, tag));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(__asan_region_is_poisoned(block, kSize), nullptr);
        EXPECT_TRUE(__asan_address_is_poisoned(block - 1));
        EXPECT_TRUE(__asan_address_is_poisoned(block + kSize));
        os::PoolFree(block, tag, kSize);
    }
#endif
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
