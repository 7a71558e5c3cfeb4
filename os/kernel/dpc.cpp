#include "os/kernel/dpc.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "os/kernel/dispatcher.h"
#include "os/kernel/irql.h"
#include "os/kernel/verifier.h"
#include "os/kernel/wake_word.h"

namespace os {
namespace {

constexpr uint32_t kMaxProcessors = 4;
constexpr uint32_t kMaxWorkers = 16;
constexpr uint32_t kNoProcessor = UINT32_MAX;

// The DPC thread's processor; kNoProcessor on every other thread.
thread_local uint32_t tProcessor = kNoProcessor;
// The processor a thread other than a DPC thread queues its DPCs to.
thread_local uint32_t tHomeProcessor = kNoProcessor;
// The client part of the work item a worker runs now.
thread_local WorkItemClient tWorkItemClient;

struct Processor {
    WakeWord wake;  // a DPC was queued (state under DpcState::mutex)
    std::deque<KDPC*> queue;
    // The DPC this processor runs now. Only compared, never dereferenced: the
    // routine may have released the object that holds it.
    const KDPC* current = nullptr;
    uint64_t currentSequence = 0;  // 0 when idle
    uint32_t heldUp = 0;           // see ProcessorHeldUp
};

// All processors share one lock, so that a DPC's queued and running marks
// and the flush order change together.
struct DpcState {
    std::mutex mutex;
    std::condition_variable done;       // a DPC ran to its end or was removed
    std::vector<std::unique_ptr<Processor>> processors;
    uint64_t nextSequence = 1;
    uint32_t nextHome = 0;
    uint32_t doneWaiters = 0;
    bool started = false;

    DpcState() {
        const uint32_t n = std::clamp(std::thread::hardware_concurrency(), 2u, kMaxProcessors);
        for (uint32_t i = 0; i < n; ++i) processors.push_back(std::make_unique<Processor>());
    }

    // Called with the lock held, when a DPC ran to its end or was removed.
    void Finished() {
        if (doneWaiters != 0) done.notify_all();
    }

    bool Running(const KDPC* dpc) const {
        for (uint32_t i = 0; i < processors.size(); ++i) {
            if (i != tProcessor && processors[i]->current == dpc) return true;
        }
        return false;
    }

    // A DPC queued at or before last has not yet ended on processor i. Each
    // queue is in the order of queuing, so its front is its oldest DPC.
    bool PendingUpTo(uint32_t i, uint64_t last) const {
        const Processor& cpu = *processors[i];
        if (cpu.currentSequence != 0 && cpu.currentSequence <= last) return true;
        return !cpu.queue.empty() && cpu.queue.front()->sequence <= last;
    }

    bool InsertLocked(KDPC* dpc, void* arg1, void* arg2, uint32_t cpu);

    bool RemoveLocked(KDPC* dpc) {
        if (!dpc->queued) return false;
        auto& q = processors[dpc->processor]->queue;
        q.erase(std::find(q.begin(), q.end(), dpc));
        dpc->queued = false;
        Finished();
        return true;
    }

    void StartLocked();
    void Serve(uint32_t index);
};

// Kept alive for the whole process: detached threads serve it.
DpcState& Dpcs() {
    static auto* s = new DpcState;
    return *s;
}

void DpcState::StartLocked() {
    started = true;
    for (uint32_t i = 0; i < processors.size(); ++i) {
        std::thread([this, i] { Serve(i); }).detach();
    }
}

void DpcState::Serve(uint32_t index) {
    tProcessor = index;
    RaiseIrql(DISPATCH_LEVEL);
    Processor& cpu = *processors[index];
    std::unique_lock lock(mutex);
    for (;;) {
        if (cpu.queue.empty()) {
            lock.unlock();
            DispatcherThreadReachedWait();
            lock.lock();
        }
        cpu.wake.Wait(lock, [&] { return !cpu.queue.empty(); });
        KDPC* dpc = cpu.queue.front();
        cpu.queue.pop_front();
        // Taken: from here on a removal answers "not queued", and a new
        // insert queues it again to run once more.
        dpc->queued = false;
        const DpcRoutine routine = dpc->routine;
        void* ctx = dpc->context;
        void* a1 = dpc->arg1;
        void* a2 = dpc->arg2;
        const uint64_t sequence = dpc->sequence;
        cpu.current = dpc;
        cpu.currentSequence = sequence;
        lock.unlock();
        routine(dpc, ctx, a1, a2);
        if (CurrentIrql() != DISPATCH_LEVEL) {
            VerifierFail("DPC routine returned at IRQL %u", CurrentIrql());
        }
        lock.lock();
        cpu.current = nullptr;
        cpu.currentSequence = 0;
        Finished();
    }
}

// Workers are started as items wait with no idle worker to take them, so
// that an item that waits for another one does not hold up the queue.
struct WorkPool {
    std::mutex mutex;
    std::condition_variable cv;
    std::condition_variable idle;
    std::deque<WorkItem*> queue;
    uint32_t threads = 0;
    uint32_t idleThreads = 0;
    uint32_t running = 0;
    bool held = false;

    void Serve() {
        std::unique_lock lock(mutex);
        for (;;) {
            ++idleThreads;
            if (queue.empty() || held) {
                lock.unlock();
                DispatcherThreadReachedWait();
                lock.lock();
            }
            cv.wait(lock, [this] { return !queue.empty() && !held; });
            --idleThreads;
            WorkItem* item = queue.front();
            queue.pop_front();
            item->queued = false;
            const WorkItemRoutine routine = item->routine;
            void* ctx = item->context;
            tWorkItemClient = item->client;
            ++running;
            lock.unlock();
            routine(ctx, item);
            tWorkItemClient = {};
            if (CurrentIrql() != PASSIVE_LEVEL) {
                VerifierFail("work item returned at IRQL %u", CurrentIrql());
            }
            lock.lock();
            --running;
            if (queue.empty() && running == 0) idle.notify_all();
        }
    }
};

WorkPool& WorkItems() {
    static auto* w = new WorkPool;
    return *w;
}

}  // namespace

uint32_t ProcessorCount() { return static_cast<uint32_t>(Dpcs().processors.size()); }

bool IsDpcThread() { return tProcessor != kNoProcessor; }

void FlushQueuedDpcs() {
    if (tProcessor != kNoProcessor || CurrentIrql() > PASSIVE_LEVEL) {
        VerifierFail("DPC flush at IRQL %u%s", CurrentIrql(),
                     tProcessor != kNoProcessor ? " from a DPC" : "");
        return;
    }
    auto& s = Dpcs();
    std::unique_lock lock(s.mutex);
    const uint64_t last = s.nextSequence - 1;
    ++s.doneWaiters;
    s.done.wait(lock, [&] {
        for (uint32_t i = 0; i < s.processors.size(); ++i) {
            if (s.PendingUpTo(i, last)) return false;
        }
        return true;
    });
    --s.doneWaiters;
}

void WaitDpcsOfOtherProcessors() {
    auto& s = Dpcs();
    ProcessorHeldUp held;
    std::unique_lock lock(s.mutex);
    const uint64_t last = s.nextSequence - 1;
    ++s.doneWaiters;
    s.done.wait(lock, [&] {
        for (uint32_t i = 0; i < s.processors.size(); ++i) {
            if (i == tProcessor || s.processors[i]->heldUp != 0) continue;
            if (s.PendingUpTo(i, last)) return false;
        }
        return true;
    });
    --s.doneWaiters;
}

ProcessorHeldUp::ProcessorHeldUp() : processor_(tProcessor) {
    if (processor_ == kNoProcessor) return;
    auto& s = Dpcs();
    std::lock_guard lock(s.mutex);
    s.processors[processor_]->heldUp += 1;
    if (s.doneWaiters != 0) s.done.notify_all();
}

ProcessorHeldUp::~ProcessorHeldUp() {
    if (processor_ == kNoProcessor) return;
    auto& s = Dpcs();
    std::lock_guard lock(s.mutex);
    s.processors[processor_]->heldUp -= 1;
}

bool RemoveDpcAndWait(KDPC* dpc) {
    auto& s = Dpcs();
    std::unique_lock lock(s.mutex);
    const bool removed = s.RemoveLocked(dpc);
    ++s.doneWaiters;
    s.done.wait(lock, [&] { return !s.Running(dpc); });
    --s.doneWaiters;
    return removed;
}

bool DpcState::InsertLocked(KDPC* dpc, void* arg1, void* arg2, uint32_t cpu) {
    if (dpc->queued) return false;
    dpc->arg1 = arg1;
    dpc->arg2 = arg2;
    dpc->queued = true;
    dpc->processor = cpu;
    dpc->sequence = nextSequence++;
    processors[cpu]->queue.push_back(dpc);
    if (!started) StartLocked();
    return true;
}

bool InsertQueueDpcElsewhere(KDPC* dpc) {
    if (tProcessor == kNoProcessor) return KeInsertQueueDpc(dpc, nullptr, nullptr);
    auto& s = Dpcs();
    const uint32_t cpu = (tProcessor + 1) % s.processors.size();
    {
        std::lock_guard lock(s.mutex);
        if (!s.InsertLocked(dpc, nullptr, nullptr, cpu)) return false;
    }
    s.processors[cpu]->wake.Ring();
    return true;
}

WorkItemClient CurrentWorkItemClient() { return tWorkItemClient; }

bool QueueWorkItem(WorkItem* item, WorkItemRoutine routine, void* context,
                   WorkItemClient client) {
    auto& w = WorkItems();
    bool spawn = false;
    {
        std::lock_guard lock(w.mutex);
        if (item->queued) return false;
        item->routine = routine;
        item->context = context;
        item->client = client;
        item->queued = true;
        w.queue.push_back(item);
        if (w.queue.size() > w.idleThreads && w.threads < kMaxWorkers) {
            ++w.threads;
            spawn = true;
        }
    }
    if (spawn) std::thread([&w] { w.Serve(); }).detach();
    w.cv.notify_one();
    return true;
}

bool RemoveWorkItem(WorkItem* item) {
    auto& w = WorkItems();
    std::lock_guard lock(w.mutex);
    if (!item->queued) return false;
    w.queue.erase(std::find(w.queue.begin(), w.queue.end(), item));
    item->queued = false;
    if (w.queue.empty() && w.running == 0) w.idle.notify_all();
    return true;
}

void FlushWorkItems() {
    auto& w = WorkItems();
    std::unique_lock lock(w.mutex);
    w.idle.wait(lock, [&w] { return w.queue.empty() && w.running == 0; });
}

bool DpcsAndWorkItemsIdle() {
    {
        auto& s = Dpcs();
        std::lock_guard lock(s.mutex);
        for (const auto& cpu : s.processors) {
            if (cpu->current != nullptr || !cpu->queue.empty()) return false;
        }
    }
    auto& w = WorkItems();
    std::lock_guard lock(w.mutex);
    return (w.queue.empty() || w.held) && w.running == 0;
}

void HoldWorkItems(bool hold) {
    auto& w = WorkItems();
    {
        std::lock_guard lock(w.mutex);
        w.held = hold;
    }
    if (!hold) w.cv.notify_all();
}

}  // namespace os

void KeInitializeDpc(KDPC* dpc, os::DpcRoutine routine, void* context) {
    dpc->routine = routine;
    dpc->context = context;
    dpc->queued = false;
}

bool KeInsertQueueDpc(KDPC* dpc, void* arg1, void* arg2) {
    auto& s = os::Dpcs();
    uint32_t cpu;
    {
        std::lock_guard lock(s.mutex);
        cpu = os::tProcessor;
        if (cpu == os::kNoProcessor) {
            if (os::tHomeProcessor == os::kNoProcessor) {
                os::tHomeProcessor = s.nextHome++ % s.processors.size();
            }
            cpu = os::tHomeProcessor;
        }
        if (!s.InsertLocked(dpc, arg1, arg2, cpu)) return false;
    }
    s.processors[cpu]->wake.Ring();
    return true;
}

bool KeRemoveQueueDpc(KDPC* dpc) {
    auto& s = os::Dpcs();
    std::lock_guard lock(s.mutex);
    return s.RemoveLocked(dpc);
}
