#include "os/kernel/thread.h"

#include <atomic>
#include <thread>

#include "os/kernel/irql.h"
#include "os/kernel/verifier.h"

namespace os {

struct ThreadObject {
    ThreadSignal ended;
    std::atomic<int> refs{2};  // the handle and the running thread
    std::atomic<bool> handleOpen{true};
    std::atomic<int> priority{8};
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
}  // namespace

NTSTATUS CreateSystemThread(void** handle, ThreadStart start, void* context) {
    if (handle == nullptr || start == nullptr) return STATUS_INVALID_PARAMETER;
    int countdown = gFailCountdown.load();
    while (countdown > 0 && !gFailCountdown.compare_exchange_weak(countdown, countdown - 1)) {
    }
    if (countdown == 1) return STATUS_INSUFFICIENT_RESOURCES;
    auto* t = new ThreadObject;
    t->start = start;
    t->context = context;
    gLiveThreads.fetch_add(1);
    std::thread([t] {
        tCurrent = t;
        t->start(t->context);
        if (CurrentIrql() != PASSIVE_LEVEL) {
            VerifierFail("system thread ended at IRQL %u", CurrentIrql());
        }
        tCurrent = nullptr;
        gLiveThreads.fetch_sub(1);
        t->ended.SignalEnd();
        Release(t);
    }).detach();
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

void SetThreadPriority(ThreadObject* thread, int priority) {
    if (thread != nullptr) thread->priority.store(priority);
}

int ThreadPriority(const ThreadObject* thread) {
    return thread != nullptr ? thread->priority.load() : -1;
}

uint64_t CurrentThreadId() {
    if (tThreadId == 0) tThreadId = gNextThreadId.fetch_add(1);
    return tThreadId;
}

size_t LiveSystemThreadCount() { return gLiveThreads.load(); }

void InjectThreadCreateFailure(int nth) { gFailCountdown.store(nth < 0 ? 0 : nth); }

}  // namespace os
