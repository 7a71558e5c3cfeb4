/*
 * Runs system threads on detached host threads that are reused from one body to the next. Creation
 * makes a counted thread object and hands a closure to the pool, which wakes a parked host thread
 * or starts a new one. When the start routine returns, the closure signals the object's end and
 * drops the running thread's reference; the handle and callers that referenced the object hold
 * their own. The pool's mutex guards the idle list, while identity lives in thread-local
 * variables.
 */
#include "os/kernel/thread.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "os/kernel/irql.h"
#include "os/kernel/spinlock.h"
#include "os/kernel/verifier.h"

namespace os {

struct ThreadObject {
    ThreadSignal ended;
    std::atomic<int> refs{2};  // the handle and the running thread
    std::atomic<bool> handleOpen{true};
    std::atomic<int> priority{8};
    std::atomic<int> waits{0};
    ThreadStart start = nullptr;
    void* context = nullptr;
};

namespace {
std::atomic<size_t> gLiveThreads{0};
std::atomic<int> gFailCountdown{0};
std::atomic<uint64_t> gNextThreadId{1};
thread_local ThreadObject* tCurrent = nullptr;
thread_local uint64_t tThreadId = 0;

void Release(ThreadObject* t) {
    if (t->refs.fetch_sub(1) == 1) delete t;
}

// Idle host threads waiting for their next body, newest last. Beyond
// kMaxIdle an idle thread ends.
constexpr size_t kMaxIdle = 64;

struct IdleThread {
    std::condition_variable cv;
    std::function<void()> body;  // set by the starter, under the pool's mutex
};

struct HostThreads {
    std::mutex mutex;
    std::vector<IdleThread*> idle;
};

HostThreads& Pool() {
    static auto* pool = new HostThreads;  // detached threads park on it until exit
    return *pool;
}

void HostThreadMain(std::function<void()> body) {
    IdleThread self;
    HostThreads& pool = Pool();
    for (;;) {
        body();
        // Destroys what the finished body captured now, rather than holding it while the thread is
        // parked.
        body = nullptr;
        // Whatever identity the body had ends with it.
        tCurrent = nullptr;
        tThreadId = 0;
        detail::tLockOwnerId = 0;
        detail::tCurrentIrql = PASSIVE_LEVEL;
        // Parked here, the thread is at its end as far as the clock is concerned.
        DispatcherThreadReachedWait();
        std::unique_lock lock(pool.mutex);
        if (pool.idle.size() >= kMaxIdle) return;
        pool.idle.push_back(&self);
        self.cv.wait(lock, [&self] { return static_cast<bool>(self.body); });
        body = std::move(self.body);
        // A moved-from std::function has an unspecified value; left non-empty, it would satisfy
        // the next wait's predicate at once.
        self.body = nullptr;
    }
}
}  // namespace

void RunOnHostThread(std::function<void()> body) {
    HostThreads& pool = Pool();
    {
        std::lock_guard lock(pool.mutex);
        if (!pool.idle.empty()) {
            IdleThread* t = pool.idle.back();
            pool.idle.pop_back();
            t->body = std::move(body);
            // Notified under the mutex because the entry lives on the parked thread's stack: that
            // thread cannot leave its wait, run the body and end before the lock is released.
            t->cv.notify_one();
            return;
        }
    }
    std::thread(HostThreadMain, std::move(body)).detach();
}

size_t IdleHostThreadCount() {
    std::lock_guard lock(Pool().mutex);
    return Pool().idle.size();
}

NTSTATUS CreateSystemThread(void** handle, ThreadStart start, void* context) {
    if (handle == nullptr || start == nullptr) return STATUS_INVALID_PARAMETER;
    int countdown = gFailCountdown.load();
    // Takes one step of the countdown per creation; a failed exchange reloads countdown and tries
    // again. Set to 3, successive calls see 3, 2 and 1, and the one that saw 1 fails. At 0 the
    // loop is skipped.
    while (countdown > 0 && !gFailCountdown.compare_exchange_weak(countdown, countdown - 1)) {
    }
    if (countdown == 1) return STATUS_INSUFFICIENT_RESOURCES;
    auto* t = new ThreadObject;
    t->start = start;
    t->context = context;
    gLiveThreads.fetch_add(1);
    RunOnHostThread([t] {
        tCurrent = t;
        t->start(t->context);
        if (CurrentIrql() != PASSIVE_LEVEL) {
            VerifierFail("system thread ended at IRQL %u", CurrentIrql());
        }
        tCurrent = nullptr;
        // Lowered before the signal, so a waiter released by it no longer finds this thread in the
        // live count.
        gLiveThreads.fetch_sub(1);
        t->ended.SignalEnd();
        // Comes last, since the signal is part of the object this may delete.
        Release(t);
    });
    *handle = t;
    return STATUS_SUCCESS;
}

NTSTATUS ReferenceThreadByHandle(void* handle, ThreadObject** object) {
    auto* t = static_cast<ThreadObject*>(handle);
    if (t == nullptr || !t->handleOpen.load()) return STATUS_INVALID_PARAMETER;
    t->refs.fetch_add(1);
    *object = t;
    return STATUS_SUCCESS;
}

void CloseHandle(void* handle) {
    auto* t = static_cast<ThreadObject*>(handle);
    if (t == nullptr) return;
    if (!t->handleOpen.exchange(false)) {
        VerifierFail("thread handle %p closed twice", handle);
        return;
    }
    Release(t);
}

void DereferenceThread(ThreadObject* object) {
    if (object != nullptr) Release(object);
}

NTSTATUS WaitForThread(ThreadObject* object, const int64_t* timeout) {
    return WaitForSingleObject(&object->ended, timeout);
}

ThreadObject* CurrentThread() { return tCurrent; }

bool ThreadIsWaiting(const ThreadObject* thread) {
    return thread != nullptr && thread->waits.load() > 0;
}

std::atomic<int>* CurrentThreadWaits() { return tCurrent != nullptr ? &tCurrent->waits : nullptr; }

void SetThreadPriority(ThreadObject* thread, int priority) {
    if (thread != nullptr) thread->priority.store(priority);
}

int ThreadPriority(const ThreadObject* thread) {
    return thread != nullptr ? thread->priority.load() : -1;
}

uint64_t CurrentThreadId() {
    // Ids begin at 1, so 0 means none yet; a reused host thread was reset to 0 and draws a new one
    // here.
    if (tThreadId == 0) tThreadId = gNextThreadId.fetch_add(1);
    return tThreadId;
}

size_t LiveSystemThreadCount() { return gLiveThreads.load(); }

void InjectThreadCreateFailure(int nth) { gFailCountdown.store(nth < 0 ? 0 : nth); }

}  // namespace os
