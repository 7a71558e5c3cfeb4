#include "os/kernel/dispatcher.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "os/kernel/clock.h"
#include "os/kernel/irql.h"
#include "os/kernel/verifier.h"

namespace os {
namespace {
// Never destroyed: detached threads may still signal while the process exits.
std::mutex& Lock() {
    static auto* m = new std::mutex;
    return *m;
}
std::condition_variable& Cv() {
    static auto* cv = new std::condition_variable;
    return *cv;
}
}  // namespace

void DispatcherNotifyAll() {
    { std::lock_guard lock(Lock()); }
    Cv().notify_all();
}

void KEvent::Initialize(EventType type, bool state) {
    std::lock_guard lock(Lock());
    autoReset_ = type == EventType::Synchronization;
    signalled_ = state;
}

bool KEvent::Set() {
    bool previous;
    {
        std::lock_guard lock(Lock());
        previous = signalled_;
        signalled_ = true;
    }
    Cv().notify_all();
    return previous;
}

bool KEvent::Reset() {
    std::lock_guard lock(Lock());
    bool previous = signalled_;
    signalled_ = false;
    return previous;
}

bool KEvent::ReadState() const {
    std::lock_guard lock(Lock());
    return signalled_;
}

void ThreadSignal::SignalEnd() {
    {
        std::lock_guard lock(Lock());
        signalled_ = true;
    }
    Cv().notify_all();
}

NTSTATUS WaitForSingleObject(Waitable* object, const int64_t* timeout) {
    const bool zeroTimeout = timeout != nullptr && *timeout == 0;
    if (CurrentIrql() > APC_LEVEL && !zeroTimeout) {
        VerifierFail("wait with a timeout at IRQL %u", CurrentIrql());
        return STATUS_TIMEOUT;
    }
    int64_t deadline = 0;
    if (timeout != nullptr) {
        deadline = *timeout < 0 ? Clock::SystemTime() - *timeout : *timeout;
    }
    std::unique_lock lock(Lock());
    for (;;) {
        if (object->signalled_) {
            if (object->autoReset_) object->signalled_ = false;
            return STATUS_SUCCESS;
        }
        if (timeout == nullptr) {
            Cv().wait(lock);
            continue;
        }
        const int64_t now = Clock::SystemTime();
        if (now >= deadline) return STATUS_TIMEOUT;
        if (Clock::IsVirtual()) {
            // The virtual clock moves only when someone advances it, and that
            // notifies every waiter. The bounded real wait covers a switch of
            // clock mode during the wait.
            Cv().wait_for(lock, std::chrono::milliseconds(50));
        } else {
            Cv().wait_for(lock, std::chrono::microseconds((deadline - now) / 10 + 1));
        }
    }
}

}  // namespace os
