// The stand-in kernel as a multiprocessor runs it: DPCs on several
// processors, a pool of system workers, releases that wait for a callback
// under way, flushes that end, and the verifier's IRQL and handle checks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/kernel/clock.h"
#include "os/kernel/dispatcher.h"
#include "os/kernel/dpc.h"
#include "os/kernel/files.h"
#include "os/kernel/registry.h"
#include "os/kernel/spinlock.h"
#include "os/kernel/thread.h"
#include "os/kernel/timer.h"
#include "os/kernel/verifier.h"
#include "os/ndis/config.h"
#include "os/ndis/interrupt.h"
#include "os/ndis/miniport.h"
#include "os/ndis/ndis.h"
#include "os/ndis/ndis_pci.h"
#include "os/ndis/workitem.h"

namespace {

using namespace std::chrono_literals;

// Spins (yielding) until the flag is set or a generous real-time bound ends;
// the bound only matters when the behaviour under test is broken.
bool WaitFor(const std::atomic<bool>& flag) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(Dpc, DpcsQueuedFromTwoThreadsRunAtTheSameTime) {
    ASSERT_GE(os::ProcessorCount(), 2u);
    struct Shared {
        std::atomic<bool> firstRunning{false};
        std::atomic<bool> secondRan{false};
        std::atomic<bool> firstSawSecond{false};
    } shared;
    KDPC first, second;
    KeInitializeDpc(
        &first,
        [](KDPC*, void* c, void*, void*) {
            auto* s = static_cast<Shared*>(c);
            s->firstRunning = true;
            s->firstSawSecond = WaitFor(s->secondRan);
        },
        &shared);
    KeInitializeDpc(
        &second,
        [](KDPC*, void* c, void*, void*) { static_cast<Shared*>(c)->secondRan = true; }, &shared);
    // Each thread queues to its own processor; the first DPC holds its
    // processor until the second has run on another one.
    std::thread([&] { KeInsertQueueDpc(&first, nullptr, nullptr); }).join();
    ASSERT_TRUE(WaitFor(shared.firstRunning));
    std::thread([&] { KeInsertQueueDpc(&second, nullptr, nullptr); }).join();
    KeFlushQueuedDpcs();
    EXPECT_TRUE(shared.firstSawSecond.load());
}

TEST(Dpc, FlushWaitsForEarlierDpcsOnlyNotForOnesThatQueueThemselvesAgain) {
    struct Shared {
        std::atomic<bool> stop{false};
        std::atomic<int> runs{0};
    } shared;
    KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](KDPC* self, void* c, void*, void*) {
            auto* s = static_cast<Shared*>(c);
            s->runs.fetch_add(1);
            if (!s->stop.load()) KeInsertQueueDpc(self, nullptr, nullptr);
        },
        &shared);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    std::atomic<bool> flushed{false};
    std::thread flusher([&] {
        KeFlushQueuedDpcs();
        flushed = true;
    });
    const bool returned = WaitFor(flushed);
    shared.stop = true;
    flusher.join();
    EXPECT_TRUE(returned) << "the flush waited for DPCs queued after it";
    EXPECT_GE(shared.runs.load(), 1);
    os::RemoveDpcAndWait(&dpc);
}

TEST(Dpc, RemoveAnswersOnlyForADpcStillWaitingInItsQueue) {
    struct Shared {
        std::atomic<bool> running{false};
        std::atomic<bool> release{false};
    } shared;
    KDPC blocker, waiting;
    KeInitializeDpc(
        &blocker,
        [](KDPC*, void* c, void*, void*) {
            auto* s = static_cast<Shared*>(c);
            s->running = true;
            WaitFor(s->release);
        },
        &shared);
    KeInitializeDpc(&waiting, [](KDPC*, void*, void*, void*) {}, nullptr);
    // Both from this thread, so both on one processor: the second waits.
    ASSERT_TRUE(KeInsertQueueDpc(&blocker, nullptr, nullptr));
    ASSERT_TRUE(WaitFor(shared.running));
    ASSERT_TRUE(KeInsertQueueDpc(&waiting, nullptr, nullptr));
    EXPECT_FALSE(KeRemoveQueueDpc(&blocker)) << "a DPC already running is not removed";
    EXPECT_TRUE(KeRemoveQueueDpc(&waiting));
    EXPECT_FALSE(KeRemoveQueueDpc(&waiting));
    shared.release = true;
    KeFlushQueuedDpcs();
}

// A timer whose callback is under way when the timer is released: the
// release returns only after the callback, which still uses the timer.
// Hand-overs through synchronization events whose waits have real-time
// limits short enough to run out while the set is on its way: a set that
// claimed a waiter is that waiter's success (never a time-out that loses
// it), and a waiter that timed out leaves the set to its next wait (never a
// second success). The counts only hold when no wake-up is lost or doubled,
// however the two threads interleave.
TEST(Wait, SetsRacingRealTimeLimitsAreNeitherLostNorTakenTwice) {
    struct RealClock {
        RealClock() { os::Clock::SetVirtual(false); }
        ~RealClock() { os::Clock::SetVirtual(true); }
    } realClock;
    os::KEvent item, ack;
    item.Initialize(os::EventType::Synchronization, false);
    ack.Initialize(os::EventType::Synchronization, false);
    constexpr int kItems = 2000;
    std::atomic<int> taken{0};
    std::thread consumer([&] {
        while (taken.load() < kItems) {
            int64_t limit = -500;  // 50 us
            if (os::WaitForSingleObject(&item, &limit) == STATUS_SUCCESS) {
                taken.fetch_add(1);
                ack.Set();
            }
        }
    });
    bool allAcked = true;
    for (int i = 0; i < kItems && allAcked; ++i) {
        item.Set();
        int64_t bound = -10 * os::Clock::kTicksPerSecond;  // only reached when a set was lost
        allAcked = os::WaitForSingleObject(&ack, &bound) == STATUS_SUCCESS;
    }
    if (!allAcked) taken.store(kItems);  // lets the consumer end
    consumer.join();
    EXPECT_TRUE(allAcked);
    EXPECT_EQ(taken.load(), kItems);
    EXPECT_FALSE(item.ReadState());
    EXPECT_FALSE(ack.ReadState());
}

TEST(Timer, ReleaseWaitsForTheCallbackUnderWay) {
    struct Shared {
        os::KTimer* timer = nullptr;
        std::atomic<bool> entered{false};
        std::atomic<bool> releasing{false};
        std::atomic<bool> released{false};
        std::atomic<bool> releasedTooEarly{false};
    } shared;
    shared.timer = new os::KTimer;
    shared.timer->Initialize(
        [](void* c) {
            auto* s = static_cast<Shared*>(c);
            s->entered = true;
            WaitFor(s->releasing);
            std::this_thread::sleep_for(5ms);
            s->releasedTooEarly = s->released.load();
            (void)s->timer->IsSet();  // the object must still be there
        },
        &shared);
    std::thread clock([&] {
        shared.timer->Set(-os::Clock::kTicksPerMs, 0);
        os::Clock::AdvanceMs(1);
    });
    ASSERT_TRUE(WaitFor(shared.entered));
    shared.releasing = true;
    delete shared.timer;
    shared.released = true;
    clock.join();
    KeFlushQueuedDpcs();
    EXPECT_FALSE(shared.releasedTooEarly.load());
}

// System threads run on host threads that are taken again once idle: the
// next system thread on one starts as a thread of its own, never with the
// last one's id, lock owner number or IRQL.
TEST(SystemThread, AHostThreadTakenAgainCarriesNothingOfItsLastThread) {
    struct Seen {
        std::thread::id host;
        uint64_t id = 0;
        uint32_t lockOwner = 0;
        KIRQL irql = HIGH_LEVEL;
        bool self = false;
    };
    auto run = [](Seen* seen) {
        void* handle = nullptr;
        ASSERT_EQ(os::CreateSystemThread(&handle, [](void* context) {
            auto* s = static_cast<Seen*>(context);
            s->host = std::this_thread::get_id();
            s->id = os::CurrentThreadId();
            s->lockOwner = os::detail::LockOwnerId();
            s->irql = os::CurrentIrql();
            s->self = os::CurrentThread() != nullptr;
        }, seen), STATUS_SUCCESS);
        os::ThreadObject* object = nullptr;
        ASSERT_EQ(os::ReferenceThreadByHandle(handle, &object), STATUS_SUCCESS);
        os::CloseHandle(handle);
        EXPECT_EQ(os::WaitForThread(object, nullptr), STATUS_SUCCESS);
        os::DereferenceThread(object);
    };
    // A host thread parks after its system thread's end is signalled; the
    // newest idle one is taken first, so one of a few rounds reuses it.
    Seen first;
    Seen second;
    run(&second);
    for (int round = 0; round < 20 && second.host != first.host; ++round) {
        first = second;
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (os::IdleHostThreadCount() == 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::yield();
        }
        run(&second);
    }
    ASSERT_EQ(second.host, first.host) << "no host thread was taken again";
    EXPECT_NE(second.id, first.id);
    EXPECT_NE(second.lockOwner, first.lockOwner);
    EXPECT_EQ(second.irql, PASSIVE_LEVEL);
    EXPECT_TRUE(second.self);
    EXPECT_EQ(os::LiveSystemThreadCount(), 0u);
}

TEST(WorkItem, AnItemThatWaitsForAnotherDoesNotHoldUpTheQueue) {
    struct Shared {
        os::WorkItem outer, inner;
        std::atomic<bool> innerRan{false};
        std::atomic<bool> outerSawInner{false};
    } shared;
    os::QueueWorkItem(
        &shared.outer,
        [](void* c, os::WorkItem*) {
            auto* s = static_cast<Shared*>(c);
            os::QueueWorkItem(
                &s->inner,
                [](void* c2, os::WorkItem*) { static_cast<Shared*>(c2)->innerRan = true; }, s);
            s->outerSawInner = WaitFor(s->innerRan);
        },
        &shared);
    os::FlushWorkItems();
    EXPECT_TRUE(shared.outerSawInner.load());
}

TEST(NdisWorkItem, QueuingAQueuedItemKeepsItsRoutineAndIsAVerifierFailure) {
    os::VerifierCapture verifier;
    struct Runs {
        std::atomic<int> first{0};
        std::atomic<int> second{0};
    } runs;
    const NDIS_IO_WORKITEM_ROUTINE first = [](void* c, NDIS_HANDLE) {
        static_cast<Runs*>(c)->first.fetch_add(1);
    };
    const NDIS_IO_WORKITEM_ROUTINE second = [](void* c, NDIS_HANDLE) {
        static_cast<Runs*>(c)->second.fetch_add(1);
    };
    NDIS_HANDLE item = NdisAllocateIoWorkItem(nullptr);
    ASSERT_NE(item, nullptr);
    int doubleQueues = 0;
    for (int i = 0; i < 100; ++i) {
        const size_t before = verifier.Messages().size();
        NdisQueueIoWorkItem(item, first, &runs);
        NdisQueueIoWorkItem(item, second, &runs);
        os::FlushWorkItems();
        const bool refused = verifier.Messages().size() > before;
        doubleQueues += refused ? 1 : 0;
        // The first queue's routine always runs; the second only when the
        // item had already started, never in place of the first.
        ASSERT_EQ(runs.first.load(), i + 1);
        ASSERT_EQ(runs.second.load(), i + 1 - doubleQueues);
    }
    EXPECT_EQ(doubleQueues != 0, verifier.Contains("queued while still queued"));
    NdisFreeIoWorkItem(item);
}

TEST(NdisWorkItem, FreeingAQueuedItemIsAVerifierFailureAndItNeverRuns) {
    os::VerifierCapture verifier;
    std::atomic<bool> hold{false}, holding{false}, ran{false};
    // Every worker busy: an item queued now stays queued.
    struct Hold {
        std::atomic<bool>* hold;
        std::atomic<bool>* holding;
    } h{&hold, &holding};
    std::vector<std::unique_ptr<os::WorkItem>> blockers;
    for (int i = 0; i < 16; ++i) {
        blockers.push_back(std::make_unique<os::WorkItem>());
        os::QueueWorkItem(
            blockers.back().get(),
            [](void* c, os::WorkItem*) {
                auto* x = static_cast<Hold*>(c);
                x->holding->store(true);
                WaitFor(*x->hold);
            },
            &h);
    }
    ASSERT_TRUE(WaitFor(holding));
    NDIS_HANDLE item = NdisAllocateIoWorkItem(nullptr);
    ASSERT_NE(item, nullptr);
    NdisQueueIoWorkItem(item, [](void* c, NDIS_HANDLE) { static_cast<std::atomic<bool>*>(c)->store(true); },
                        &ran);
    NdisFreeIoWorkItem(item);
    hold = true;
    os::FlushWorkItems();
    EXPECT_FALSE(ran.load());
    EXPECT_TRUE(verifier.Contains("work item freed while queued"));
}

// Sets with a new context race callbacks of the previous setting (the
// thread sanitizer sees an unguarded context at once). Every callback sees
// one of the contexts it was given, never a lost or mixed one, and a set
// once the races are over is the context the next callback sees.
TEST(NdisTimer, SetWithANewContextWhileTheCallbackRuns) {
    struct Seen {
        int contexts[3] = {};
        std::atomic<int> calls[3] = {};
        std::atomic<int> stray{0};
    };
    static Seen* gSeen = nullptr;
    Seen seen;
    gSeen = &seen;
    NDIS_TIMER_CHARACTERISTICS chars{};
    chars.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
    chars.AllocationTag = os::PoolTag("tmQZ");
    chars.TimerFunction = [](void*, void* context, void*, void*) {
        for (int i = 0; i < 3; ++i) {
            if (context == &gSeen->contexts[i]) {
                gSeen->calls[i].fetch_add(1);
                return;
            }
        }
        gSeen->stray.fetch_add(1);
    };
    NDIS_HANDLE timer = nullptr;
    ASSERT_EQ(NdisAllocateTimerObject(nullptr, &chars, &timer), STATUS_SUCCESS);
    NdisSetTimerObject(timer, -os::Clock::kTicksPerMs, 1, &seen.contexts[0]);
    std::thread clock([] {
        for (int i = 0; i < 200; ++i) os::Clock::AdvanceMs(1);
    });
    for (int i = 0; i < 200; ++i) {
        NdisSetTimerObject(timer, -os::Clock::kTicksPerMs, 1, &seen.contexts[i % 2]);
    }
    clock.join();
    NdisCancelTimerObject(timer);
    os::FlushQueuedDpcs();
    EXPECT_EQ(seen.stray.load(), 0);
    EXPECT_GT(seen.calls[0].load() + seen.calls[1].load(), 0);
    EXPECT_EQ(seen.calls[2].load(), 0);

    NdisSetTimerObject(timer, -os::Clock::kTicksPerMs, 0, &seen.contexts[2]);
    os::Clock::AdvanceMs(1);
    os::FlushQueuedDpcs();
    EXPECT_EQ(seen.calls[2].load(), 1);
    EXPECT_EQ(seen.stray.load(), 0);
    NdisFreeTimerObject(timer);
}

TEST(NdisTimer, FreeingAnArmedTimerIsAVerifierFailureAndCancelsIt) {
    os::VerifierCapture verifier;
    NDIS_TIMER_CHARACTERISTICS chars{};
    chars.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
    chars.AllocationTag = os::PoolTag("tmQZ");
    chars.TimerFunction = [](void*, void*, void*, void*) { ADD_FAILURE() << "fired after free"; };
    NDIS_HANDLE timer = nullptr;
    ASSERT_EQ(NdisAllocateTimerObject(nullptr, &chars, &timer), STATUS_SUCCESS);
    NdisSetTimerObject(timer, -os::Clock::kTicksPerMs, 0, nullptr);
    NdisFreeTimerObject(timer);
    EXPECT_TRUE(verifier.Contains("timer object freed while armed"));
    EXPECT_EQ(os::ArmedTimerCount(), 0u);
    os::Clock::AdvanceMs(2);
}

// ---- IRQL rules: each service called above the level it allows ----

struct IrqlCase {
    std::string name;
    std::function<void()> call;  // sets up at PASSIVE_LEVEL, calls raised, cleans up
    std::string message;
};

// Runs fn at the level, then returns to PASSIVE_LEVEL.
void At(KIRQL level, const std::function<void()>& fn) {
    os::ScopedIrql raised(level);
    fn();
}

constexpr char16_t kTestKey[] = u"\\Registry\\Machine\\Software\\QvoIrqlTest";
constexpr char16_t kTestFile[] = u"\\SystemRoot\\System32\\drivers\\irql.bin";

void WithFile(const std::function<void(os::FileObject*)>& fn) {
    os::ScopedFileSandbox sandbox;
    sandbox.Put("irql.bin", "abc");
    os::FileObject* file = nullptr;
    ASSERT_EQ(os::FileOpen(kTestFile, os::FileAccess::Read, &file), STATUS_SUCCESS);
    fn(file);
    os::FileClose(file);
}

void WithKey(const std::function<void(HANDLE)>& fn) {
    HANDLE key = nullptr;
    uint32_t disposition = 0;
    ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, kTestKey, &disposition), STATUS_SUCCESS);
    fn(key);
    ZwClose(key);
}

const IrqlCase kIrqlCases[] = {
    {"FileRead", [] { WithFile([](os::FileObject* f) {
         uint8_t b[3];
         uint32_t n = 0;
         At(DISPATCH_LEVEL, [&] { EXPECT_NE(os::FileRead(f, 0, b, 3, &n), STATUS_SUCCESS); });
     }); }, "FileRead at IRQL 2"},
    {"FileWrite", [] { WithFile([](os::FileObject* f) {
         At(DISPATCH_LEVEL, [&] { EXPECT_NE(os::FileWrite(f, "x", 1), STATUS_SUCCESS); });
     }); }, "FileWrite at IRQL 2"},
    {"FileQuerySize", [] { WithFile([](os::FileObject* f) {
         uint64_t size = 0;
         At(DISPATCH_LEVEL, [&] { EXPECT_NE(os::FileQuerySize(f, &size), STATUS_SUCCESS); });
     }); }, "FileQuerySize at IRQL 2"},
    {"FileClose", [] { WithFile([](os::FileObject* f) {
         At(DISPATCH_LEVEL, [&] { os::FileClose(f); });
         EXPECT_EQ(os::OpenFileCount(), 1u);  // refused: still open, closed by WithFile
     }); }, "FileClose at IRQL 2"},
    {"RegistryQuery", [] { WithKey([](HANDLE key) {
         uint8_t buffer[32];
         uint32_t length = 0;
         At(DISPATCH_LEVEL, [&] {
             EXPECT_NE(ZwQueryValueKey(key, u"v", buffer, sizeof(buffer), &length), STATUS_SUCCESS);
         });
     }); }, "registry value queried at IRQL 2"},
    {"RegistrySet", [] { WithKey([](HANDLE key) {
         const uint32_t v = 1;
         At(DISPATCH_LEVEL, [&] {
             EXPECT_NE(ZwSetValueKey(key, u"v", REG_DWORD, &v, sizeof(v)), STATUS_SUCCESS);
         });
         EXPECT_FALSE(os::Registry::GetDword(kTestKey, u"v").has_value());
     }); }, "registry value set at IRQL 2"},
    {"RegistryClose", [] { WithKey([](HANDLE key) {
         At(DISPATCH_LEVEL, [&] { EXPECT_NE(ZwClose(key), STATUS_SUCCESS); });
     }); }, "registry key closed at IRQL 2"},
    {"SharedMemoryFree", [] {
         At(DISPATCH_LEVEL, [] { NdisMFreeSharedMemory(nullptr, 64, false, nullptr, 0); });
     }, "shared memory freed at IRQL 2"},
    {"TimerObjectAllocate", [] {
         NDIS_TIMER_CHARACTERISTICS chars{};
         chars.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
         chars.TimerFunction = [](void*, void*, void*, void*) {};
         NDIS_HANDLE timer = nullptr;
         At(DISPATCH_LEVEL, [&] {
             EXPECT_NE(NdisAllocateTimerObject(nullptr, &chars, &timer), STATUS_SUCCESS);
         });
         EXPECT_EQ(timer, nullptr);
     }, "timer object allocated at IRQL 2"},
    {"TimerObjectFree", [] {
         NDIS_TIMER_CHARACTERISTICS chars{};
         chars.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
         chars.AllocationTag = os::PoolTag("tmQZ");
         chars.TimerFunction = [](void*, void*, void*, void*) {};
         NDIS_HANDLE timer = nullptr;
         ASSERT_EQ(NdisAllocateTimerObject(nullptr, &chars, &timer), STATUS_SUCCESS);
         At(DISPATCH_LEVEL, [&] { NdisFreeTimerObject(timer); });
         NdisFreeTimerObject(timer);  // refused above: still ours to free
     }, "timer object freed at IRQL 2"},
    {"FlushQueuedDpcs", [] { At(DISPATCH_LEVEL, [] { KeFlushQueuedDpcs(); }); },
     "DPC flush at IRQL 2"},
    {"DprSpinLockAtDeviceLevel", [] {
         NDIS_SPIN_LOCK lock;
         NdisAllocateSpinLock(&lock);
         At(DEVICE_LEVEL, [&] {
             NdisDprAcquireSpinLock(&lock);
             NdisDprReleaseSpinLock(&lock);
         });
     }, "DPC-level spin lock acquire at IRQL 5"},
    {"ReadLockAtDeviceLevel", [] {
         NDIS_RW_LOCK_EX lock;
         LOCK_STATE_EX state;
         At(DEVICE_LEVEL, [&] {
             NdisAcquireRWLockRead(&lock, &state);
             NdisReleaseRWLock(&lock, &state);
         });
     }, "read-acquired at IRQL 5"},
    {"WriteLockAtDeviceLevel", [] {
         NDIS_RW_LOCK_EX lock;
         LOCK_STATE_EX state;
         At(DEVICE_LEVEL, [&] {
             NdisAcquireRWLockWrite(&lock, &state);
             NdisReleaseRWLock(&lock, &state);
         });
     }, "write-acquired at IRQL 5"},
    {"FreeMemoryAtDeviceLevel", [] {
         void* block = NdisAllocateMemoryWithTagPriority(nullptr, 16, os::PoolTag("frQZ"),
                                                         NormalPoolPriority);
         ASSERT_NE(block, nullptr);
         At(DEVICE_LEVEL, [&] { NdisFreeMemory(block, 16, 0); });
         NdisFreeMemory(block, 16, 0);  // refused above: freed once, here
     }, "pool free at IRQL 5"},
    {"SetEventAtDeviceLevel", [] {
         KEVENT event;
         KeInitializeEvent(&event, os::EventType::Notification, false);
         At(DEVICE_LEVEL, [&] { KeSetEvent(&event); });
     }, "KeSetEvent at IRQL 5"},
    {"QueueIoWorkItemAtDeviceLevel", [] {
         NDIS_HANDLE item = NdisAllocateIoWorkItem(nullptr);
         ASSERT_NE(item, nullptr);
         At(DEVICE_LEVEL, [&] { NdisQueueIoWorkItem(item, [](void*, NDIS_HANDLE) {}, nullptr); });
         os::FlushWorkItems();
         NdisFreeIoWorkItem(item);
     }, "work item queued at IRQL 5"},
};

class IrqlRule : public ::testing::TestWithParam<IrqlCase> {};

TEST_P(IrqlRule, CallAboveItsLevelIsAVerifierFailure) {
    os::VerifierCapture verifier;
    GetParam().call();
    EXPECT_TRUE(verifier.Contains(GetParam().message))
        << (verifier.Messages().empty() ? std::string("no failure") : verifier.Messages()[0]);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

INSTANTIATE_TEST_SUITE_P(Services, IrqlRule, ::testing::ValuesIn(kIrqlCases),
                         [](const auto& info) { return info.param.name; });

// ---- locks under contention ----

// Holders of a contended spin lock never overlap, each runs at
// DISPATCH_LEVEL and comes back to its own level; readers of a read/write
// lock never see a writer's half-done update.
TEST(Locks, ContendedHoldersNeverOverlap) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    os::KSpinLock spin;
    os::KRwLock rw;
    uint64_t counter = 0;  // plain: only the lock keeps it whole
    uint64_t pair[2] = {0, 0};
    std::atomic<int> torn{0};
    std::atomic<int> wrongIrql{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                {
                    os::ScopedSpinLock hold(spin);
                    if (KeGetCurrentIrql() != DISPATCH_LEVEL) ++wrongIrql;
                    ++counter;
                }
                if (t == 0 && i % 4 == 0) {
                    const KIRQL old = rw.AcquireWrite();
                    ++pair[0];
                    ++pair[1];
                    rw.ReleaseWrite(old);
                } else {
                    const KIRQL old = rw.AcquireRead();
                    if (pair[0] != pair[1]) ++torn;
                    rw.ReleaseRead(old);
                }
                if (KeGetCurrentIrql() != PASSIVE_LEVEL) ++wrongIrql;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(counter, uint64_t{kThreads} * kRounds);
    EXPECT_EQ(pair[0], uint64_t{kRounds / 4});
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(wrongIrql.load(), 0);
}

// ---- handles left open when an adapter is freed ----

TEST(HandleCheck, EveryKindOfHandleLeftOpenIsReportedAndClosingClearsIt) {
    os::VerifierCapture verifier;
    os::ScopedFileSandbox sandbox;
    sandbox.Put("irql.bin", "abc");
    os::PciFunction function;
    int adapter = 0;
    NDIS_HANDLE adapterHandle = &adapter;
    NdisBindPciFunction(adapterHandle, &function);
    ASSERT_TRUE(os::ndis::CheckNoLeakedHandles(adapterHandle, "before"));

    HANDLE key = nullptr;
    uint32_t disposition = 0;
    ASSERT_EQ(ZwCreateKey(&key, KEY_ALL_ACCESS, kTestKey, &disposition), STATUS_SUCCESS);
    os::FileObject* file = nullptr;
    ASSERT_EQ(os::FileOpen(kTestFile, os::FileAccess::Read, &file), STATUS_SUCCESS);
    NDIS_CONFIGURATION_OBJECT object{};
    object.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1,
                     sizeof(NDIS_CONFIGURATION_OBJECT)};
    object.NdisHandle = adapterHandle;
    NDIS_HANDLE config = nullptr;
    ASSERT_EQ(NdisOpenConfigurationEx(&object, &config), NDIS_STATUS_SUCCESS);
    NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS chars{};
    chars.Header = {NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT, NDIS_MINIPORT_INTERRUPT_REVISION_1,
                    NDIS_SIZEOF_MINIPORT_INTERRUPT_CHARACTERISTICS_REVISION_1};
    chars.InterruptHandler = [](void*, bool*, uint32_t*) { return false; };
    NDIS_HANDLE interrupt = nullptr;
    ASSERT_EQ(NdisMRegisterInterruptEx(adapterHandle, nullptr, &chars, &interrupt),
              NDIS_STATUS_SUCCESS);

    EXPECT_FALSE(os::ndis::CheckNoLeakedHandles(adapterHandle, "adapter free"));
    EXPECT_TRUE(verifier.Contains("adapter free: 1 registry key handle(s) still open"));
    EXPECT_TRUE(verifier.Contains("adapter free: 1 file handle(s) still open"));
    EXPECT_TRUE(verifier.Contains("adapter free: 1 interrupt registration handle(s) still open"));
    EXPECT_TRUE(verifier.Contains("adapter free: 1 configuration handle(s) still open"));

    NdisMDeregisterInterruptEx(interrupt);
    NdisCloseConfiguration(config);
    os::FileClose(file);
    ZwClose(key);
    NdisUnbindPciFunction(adapterHandle);
    EXPECT_TRUE(os::ndis::CheckNoLeakedHandles(adapterHandle, "after"));
}

}  // namespace
