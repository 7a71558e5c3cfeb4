#include "os/kernel/dpc.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "os/kernel/irql.h"
#include "os/kernel/verifier.h"

namespace os {
namespace {

thread_local bool tIsDpcThread = false;

// One FIFO served by one thread, kept alive for the whole process.
template <typename Item>
struct Worker {
    std::mutex mutex;
    std::condition_variable cv;
    std::condition_variable idle;
    std::deque<Item*> queue;
    bool running = false;
    bool started = false;

    template <typename RunFn>
    void Start(RunFn run, KIRQL level, bool dpcThread) {
        started = true;
        std::thread([this, run, level, dpcThread] {
            tIsDpcThread = dpcThread;
            RaiseIrql(level);
            std::unique_lock lock(mutex);
            for (;;) {
                cv.wait(lock, [this] { return !queue.empty(); });
                Item* item = queue.front();
                queue.pop_front();
                running = true;
                lock.unlock();
                run(item);
                lock.lock();
                running = false;
                if (queue.empty()) idle.notify_all();
            }
        }).detach();
    }

    void Flush() {
        std::unique_lock lock(mutex);
        idle.wait(lock, [this] { return queue.empty() && !running; });
    }
};

Worker<KDPC>& Dpcs() {
    static auto* w = new Worker<KDPC>;
    return *w;
}

Worker<WorkItem>& WorkItems() {
    static auto* w = new Worker<WorkItem>;
    return *w;
}

void RunDpc(KDPC* dpc) {
    DpcRoutine routine;
    void *ctx, *a1, *a2;
    {
        std::lock_guard lock(Dpcs().mutex);
        routine = dpc->routine;
        ctx = dpc->context;
        a1 = dpc->arg1;
        a2 = dpc->arg2;
        dpc->queued = false;
    }
    routine(dpc, ctx, a1, a2);
    if (CurrentIrql() != DISPATCH_LEVEL) {
        VerifierFail("DPC routine returned at IRQL %u", CurrentIrql());
    }
}

void RunWorkItem(WorkItem* item) {
    WorkItemRoutine routine;
    void* ctx;
    {
        std::lock_guard lock(WorkItems().mutex);
        routine = item->routine;
        ctx = item->context;
        item->queued = false;
    }
    routine(ctx, item);
    if (CurrentIrql() != PASSIVE_LEVEL) {
        VerifierFail("work item returned at IRQL %u", CurrentIrql());
    }
}

}  // namespace

bool IsDpcThread() { return tIsDpcThread; }

void FlushQueuedDpcs() {
    if (tIsDpcThread) {
        VerifierFail("DPC flush from a DPC");
        return;
    }
    Dpcs().Flush();
}

bool QueueWorkItem(WorkItem* item, WorkItemRoutine routine, void* context) {
    auto& w = WorkItems();
    {
        std::lock_guard lock(w.mutex);
        if (item->queued) return false;
        item->routine = routine;
        item->context = context;
        item->queued = true;
        w.queue.push_back(item);
        if (!w.started) w.Start(RunWorkItem, PASSIVE_LEVEL, false);
    }
    w.cv.notify_one();
    return true;
}

void FlushWorkItems() { WorkItems().Flush(); }

}  // namespace os

void KeInitializeDpc(KDPC* dpc, os::DpcRoutine routine, void* context) {
    dpc->routine = routine;
    dpc->context = context;
    dpc->queued = false;
}

bool KeInsertQueueDpc(KDPC* dpc, void* arg1, void* arg2) {
    auto& w = os::Dpcs();
    {
        std::lock_guard lock(w.mutex);
        if (dpc->queued) return false;
        dpc->arg1 = arg1;
        dpc->arg2 = arg2;
        dpc->queued = true;
        w.queue.push_back(dpc);
        if (!w.started) w.Start(os::RunDpc, DISPATCH_LEVEL, true);
    }
    w.cv.notify_one();
    return true;
}

bool KeRemoveQueueDpc(KDPC* dpc) {
    auto& w = os::Dpcs();
    std::lock_guard lock(w.mutex);
    if (!dpc->queued) return false;
    for (auto it = w.queue.begin(); it != w.queue.end(); ++it) {
        if (*it == dpc) {
            w.queue.erase(it);
            break;
        }
    }
    dpc->queued = false;
    if (w.queue.empty() && !w.running) w.idle.notify_all();
    return true;
}
