#include "os/kernel/dispatcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "os/kernel/clock.h"
#include "os/kernel/irql.h"
#include "os/kernel/thread.h"
#include "os/kernel/verifier.h"

namespace os {
namespace {

// A wait ended because the clock changed mode: the waiter starts over.
constexpr NTSTATUS kWaitRestart = static_cast<NTSTATUS>(0x00000101);

// How long, in real time, the clock waits for a thread whose timed wait it
// ended to reach its next wait once that thread is asleep on something the
// stand-in cannot see (a mutex of the simulator or of a test). Each wait,
// lock, clock advance and end of the stand-in's own ends the wait at once.
// A thread still runnable is waited for however loaded the machine is, up
// to kRunnableCap, which only a thread spinning on its own (or one starved
// of a processor for that long) reaches.
constexpr auto kRunOnGrace = std::chrono::milliseconds(20);
constexpr auto kRunnableCap = std::chrono::milliseconds(200);
constexpr auto kRunOnPoll = std::chrono::milliseconds(1);

// The hand-over word of a wait block: 0 while the waiter runs, kAsleep once
// it goes to sleep on the word's futex, kDone once a waker ended the wait.
// The waker stores kDone and makes the wake-up system call only when the
// waiter had gone to sleep: a waiter still on its way to sleep sees kDone and
// never sleeps, and a wake-up costs at most one system call on each side.
// The waker never holds a lock the waiter needs to get up. A wake of a word
// whose block is gone (the waiter saw kDone before the call and returned) is
// harmless: at worst a later wait whose block sits at the same address wakes
// spuriously and sleeps again.
constexpr uint32_t kDone = 1;
constexpr uint32_t kAsleep = 2;

void WakeWord(std::atomic<uint32_t>* word) {
    if (word->exchange(kDone, std::memory_order_acq_rel) != kAsleep) return;
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

// Sleeps until the word is kDone, woken or (with a limit) until the
// real-time limit. Returns whether the wait ended.
bool SleepOnWord(std::atomic<uint32_t>* word, const std::chrono::steady_clock::time_point* limit) {
    for (;;) {
        uint32_t seen = word->load(std::memory_order_acquire);
        if (seen == kDone) return true;
        if (seen == 0 && !word->compare_exchange_strong(seen, kAsleep, std::memory_order_acquire)) {
            if (seen == kDone) return true;
        }
        timespec rel{};
        if (limit != nullptr) {
            const auto left = *limit - std::chrono::steady_clock::now();
            if (left <= left.zero()) return word->load(std::memory_order_acquire) == kDone;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            rel.tv_sec = static_cast<time_t>(ns / 1000000000);
            rel.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, kAsleep,
                limit != nullptr ? &rel : nullptr, nullptr, 0);
    }
}

pid_t CurrentTid() {
    thread_local const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    return tid;
}

// Whether the thread is running or waiting for a processor, as opposed to
// asleep; a thread that is gone is not.
bool ThreadRunnable(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return false;
    char buf[512];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The state follows the command name, which is in parentheses and may
    // itself hold any character.
    const char* close = nullptr;
    for (const char* p = buf; *p != '\0'; ++p) {
        if (*p == ')') close = p;
    }
    return close != nullptr && close[1] == ' ' && close[2] == 'R';
}

// Waiters whose timed waits one stop of the virtual clock ended (dispatcher
// lock): not yet back from their wait, and not yet at their next wait.
struct ClockStop {
    int toWake = 0;
    int toReach = 0;
    std::vector<pid_t> running;  // woken threads not yet at their next wait
    std::condition_variable cv;
};

using Timeline = std::multimap<int64_t, WaitBlock*>;

struct DispatcherState {
    std::mutex lock;
    // Deadline -> timed waiter, in both clock modes; only the virtual clock
    // ends waits from here.
    Timeline timeline;
};

// A thread's time line node between its timed waits: taken out of the time
// line when the wait ends and put back by the next one, so that a timed wait
// allocates nothing after the thread's first.
thread_local Timeline::node_type tTimelineNode;

// Never destroyed: detached threads may still signal while the process exits.
DispatcherState& D() {
    static auto* state = new DispatcherState;
    return *state;
}

// The stop whose waiter this thread was, until the thread reaches its next
// wait, lock, clock advance or end.
struct PendingStop {
    std::shared_ptr<ClockStop> stop;
    ~PendingStop() { DispatcherThreadReachedWait(); }
};
thread_local PendingStop tPendingStop;

void ReachedWaitLocked(std::shared_ptr<ClockStop> stop);

std::atomic<uint64_t> gGraceExpiries{0};
std::atomic<uint64_t> gWakeCount{0};

}  // namespace

struct WaitBlock {
    Waitable* object = nullptr;
    WaitBlock* prev = nullptr;
    WaitBlock* next = nullptr;  // also the chain of blocks to wake
    bool claimed = false;       // ended by a set, a notify or the clock
    bool timed = false;
    Timeline::iterator onTimeline;
    Timeline::node_type node;  // the time line node, once the wait has ended
    NTSTATUS status = STATUS_PENDING;
    pid_t tid = 0;
    // The waiting thread's count of unended waits (null off system threads):
    // whoever ends the wait takes it down under the dispatcher lock, so the
    // thread counts as running from the moment it is released.
    std::atomic<int>* waits = nullptr;
    std::shared_ptr<ClockStop> stop;
    // The hand-over from the thread that ends the wait to the waiter: the
    // waker touches the block only before it stores 1 here (release), so the
    // waiter may free it once it has read 1 (acquire).
    std::atomic<uint32_t> done{0};
};

struct DispatcherInternals {
    // Dispatcher lock held. Takes the block off its object and the time line
    // and chains it for waking.
    static void Claim(WaitBlock* b, NTSTATUS status, WaitBlock** chain) {
        Waitable* o = b->object;
        if (b->prev != nullptr) b->prev->next = b->next;
        else o->firstWaiter_ = b->next;
        if (b->next != nullptr) b->next->prev = b->prev;
        else o->lastWaiter_ = b->prev;
        if (b->timed) b->node = D().timeline.extract(b->onTimeline);
        if (b->waits != nullptr) b->waits->fetch_sub(1);
        b->claimed = true;
        b->status = status;
        b->prev = nullptr;
        b->next = *chain;
        *chain = b;
    }

    static void ClaimAll(Waitable* o, WaitBlock** chain) {
        while (o->firstWaiter_ != nullptr) Claim(o->firstWaiter_, STATUS_SUCCESS, chain);
    }

    // Dispatcher lock released.
    static void Wake(WaitBlock* chain) {
        while (chain != nullptr) {
            WaitBlock* b = chain;
            chain = b->next;
            WakeWord(&b->done);
        }
    }

    static void Link(Waitable* o, WaitBlock* b) {
        b->object = o;
        b->prev = o->lastWaiter_;
        b->next = nullptr;
        if (o->lastWaiter_ != nullptr) o->lastWaiter_->next = b;
        else o->firstWaiter_ = b;
        o->lastWaiter_ = b;
    }

    static bool TryTake(Waitable* o) {
        if (!o->signalled_) return false;
        if (o->autoReset_) o->signalled_ = false;
        return true;
    }

    // Waits on o, which the caller found unsignalled with the dispatcher lock
    // (dl) held. userLock, when given, is released once the waiter is on the
    // list and taken again before returning.
    static NTSTATUS Block(Waitable* o, std::unique_lock<std::mutex>& dl, bool timed,
                          int64_t deadline, std::unique_lock<std::mutex>* userLock);
};

NTSTATUS DispatcherInternals::Block(Waitable* o, std::unique_lock<std::mutex>& dl, bool timed,
                                    int64_t deadline, std::unique_lock<std::mutex>* userLock) {
    WaitBlock b;
    b.tid = CurrentTid();
    b.waits = CurrentThreadWaits();
    if (b.waits != nullptr) b.waits->fetch_add(1);
    Link(o, &b);
    const bool isVirtual = Clock::IsVirtual();
    std::chrono::steady_clock::time_point realDeadline{};
    if (timed) {
        b.timed = true;
        if (tTimelineNode.empty()) {
            b.onTimeline = D().timeline.emplace(deadline, &b);
        } else {
            tTimelineNode.key() = deadline;
            tTimelineNode.mapped() = &b;
            b.onTimeline = D().timeline.insert(std::move(tTimelineNode));
        }
        if (!isVirtual) {
            const int64_t left = deadline - Clock::SystemTime();
            realDeadline = std::chrono::steady_clock::now() + std::chrono::microseconds(left / 10 + 1);
        }
    }
    // The thread is on the lists now, deadline and all: a clock stop that
    // woke it earlier may go on.
    if (tPendingStop.stop != nullptr) ReachedWaitLocked(std::move(tPendingStop.stop));
    dl.unlock();
    if (userLock != nullptr) userLock->unlock();
    if (timed && !isVirtual && !SleepOnWord(&b.done, &realDeadline)) {
        dl.lock();
        if (!b.claimed) {
            // Still on the lists: nobody ended the wait, so it timed out.
            WaitBlock* none = nullptr;
            Claim(&b, STATUS_TIMEOUT, &none);
            dl.unlock();
            if (b.node) tTimelineNode = std::move(b.node);
            if (userLock != nullptr) userLock->lock();
            return STATUS_TIMEOUT;
        }
        dl.unlock();
    }
    // Claimed: the waker's store of kDone is on its way.
    SleepOnWord(&b.done, nullptr);
    if (b.node) tTimelineNode = std::move(b.node);
    gWakeCount.fetch_add(1, std::memory_order_relaxed);
    if (b.stop != nullptr) {
        std::lock_guard relock(D().lock);
        if (--b.stop->toWake == 0) b.stop->cv.notify_all();
        tPendingStop.stop = std::move(b.stop);
    }
    if (userLock != nullptr) userLock->lock();
    return b.status;
}

void KEvent::Initialize(EventType type, bool state) {
    std::lock_guard lock(D().lock);
    autoReset_ = type == EventType::Synchronization;
    signalled_ = state;
}

bool KEvent::Set() {
    WaitBlock* chain = nullptr;
    bool previous;
    {
        std::lock_guard lock(D().lock);
        previous = signalled_;
        if (autoReset_) {
            // A synchronization event releases one waiter and stays clear.
            if (firstWaiter_ != nullptr) {
                DispatcherInternals::Claim(firstWaiter_, STATUS_SUCCESS, &chain);
            } else {
                signalled_ = true;
            }
        } else {
            signalled_ = true;
            DispatcherInternals::ClaimAll(this, &chain);
        }
    }
    DispatcherInternals::Wake(chain);
    return previous;
}

bool KEvent::Reset() {
    std::lock_guard lock(D().lock);
    bool previous = signalled_;
    signalled_ = false;
    return previous;
}

bool KEvent::ReadState() const {
    std::lock_guard lock(D().lock);
    return signalled_;
}

void ThreadSignal::SignalEnd() {
    WaitBlock* chain = nullptr;
    {
        std::lock_guard lock(D().lock);
        signalled_ = true;
        DispatcherInternals::ClaimAll(this, &chain);
    }
    DispatcherInternals::Wake(chain);
}

void WaitCondition::NotifyAll() {
    WaitBlock* chain = nullptr;
    {
        std::lock_guard lock(D().lock);
        DispatcherInternals::ClaimAll(this, &chain);
    }
    DispatcherInternals::Wake(chain);
}

namespace {

bool WaitAllowed(const int64_t* timeout) {
    const bool zeroTimeout = timeout != nullptr && *timeout == 0;
    if (CurrentIrql() > APC_LEVEL && !zeroTimeout) {
        VerifierFail("wait with a timeout at IRQL %u", CurrentIrql());
        return false;
    }
    return true;
}

int64_t Deadline(const int64_t* timeout) {
    if (timeout == nullptr) return 0;
    return *timeout < 0 ? Clock::SystemTime() - *timeout : *timeout;
}

}  // namespace

NTSTATUS WaitForSingleObject(Waitable* object, const int64_t* timeout) {
    if (!WaitAllowed(timeout)) return STATUS_TIMEOUT;
    // A poll is where a thread woken by a clock stop has got to. A wait that
    // blocks tells the clock once its deadline is on the time line, so the
    // clock never moves on between the two; one that returns at once leaves
    // the thread running.
    if (timeout != nullptr && *timeout == 0) DispatcherThreadReachedWait();
    const int64_t deadline = Deadline(timeout);
    for (;;) {
        std::unique_lock dl(D().lock);
        if (DispatcherInternals::TryTake(object)) return STATUS_SUCCESS;
        // The time is read under the dispatcher lock, where the virtual clock
        // moves, so a deadline reached now is never missed by the clock.
        if (timeout != nullptr && Clock::SystemTime() >= deadline) return STATUS_TIMEOUT;
        NTSTATUS status =
            DispatcherInternals::Block(object, dl, timeout != nullptr, deadline, nullptr);
        if (status != kWaitRestart) return status;
    }
}

NTSTATUS WaitCondition::Wait(std::unique_lock<std::mutex>& lock, const int64_t* timeout) {
    if (!WaitAllowed(timeout)) return STATUS_TIMEOUT;
    if (timeout != nullptr && *timeout == 0) DispatcherThreadReachedWait();
    const int64_t deadline = Deadline(timeout);
    std::unique_lock dl(D().lock);
    if (timeout != nullptr && Clock::SystemTime() >= deadline) return STATUS_TIMEOUT;
    NTSTATUS status = DispatcherInternals::Block(this, dl, timeout != nullptr, deadline, &lock);
    // After a clock mode change the caller looks at its predicate again.
    return status == kWaitRestart ? STATUS_SUCCESS : status;
}

size_t WaitingThreadCount(const Waitable* object) {
    std::lock_guard lock(D().lock);
    size_t n = 0;
    for (const WaitBlock* b = object->firstWaiter_; b != nullptr; b = b->next) ++n;
    return n;
}

bool DispatcherNextDeadline(int64_t* deadline) {
    std::lock_guard lock(D().lock);
    if (D().timeline.empty()) return false;
    *deadline = D().timeline.begin()->first;
    return true;
}

void DispatcherMoveVirtualClock(int64_t t, void (*move)(int64_t)) {
    // The caller has run on to here from any wait the clock ended for it.
    DispatcherThreadReachedWait();
    std::shared_ptr<ClockStop> stop;
    WaitBlock* chain = nullptr;
    std::unique_lock dl(D().lock);
    move(t);
    const int64_t now = Clock::SystemTime();
    auto& timeline = D().timeline;
    while (!timeline.empty() && timeline.begin()->first <= now) {
        WaitBlock* b = timeline.begin()->second;
        if (stop == nullptr) stop = std::make_shared<ClockStop>();
        stop->toWake += 1;
        stop->toReach += 1;
        stop->running.push_back(b->tid);
        b->stop = stop;
        DispatcherInternals::Claim(b, STATUS_TIMEOUT, &chain);
    }
    if (chain == nullptr) return;
    dl.unlock();
    DispatcherInternals::Wake(chain);
    dl.lock();
    // A woken waiter needs nothing but the dispatcher lock to get back from
    // its wait, so this wait never depends on what the caller holds.
    stop->cv.wait(dl, [&] { return stop->toWake == 0; });
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point asleepSince{};
    bool asleep = false;
    while (!stop->cv.wait_for(dl, kRunOnPoll, [&] { return stop->toReach == 0; })) {
        const std::vector<pid_t> running = stop->running;
        dl.unlock();
        bool anyRunnable = false;
        for (pid_t tid : running) anyRunnable = anyRunnable || ThreadRunnable(tid);
        const auto now = std::chrono::steady_clock::now();
        dl.lock();
        if (stop->toReach == 0) break;
        if (anyRunnable) {
            asleep = false;
            if (now - start < kRunnableCap) continue;
        } else {
            if (!asleep) asleepSince = now;
            asleep = true;
            if (now - asleepSince < kRunOnGrace) continue;
        }
        gGraceExpiries.fetch_add(1, std::memory_order_relaxed);
        break;
    }
}

namespace {

// Dispatcher lock held.
void ReachedWaitLocked(std::shared_ptr<ClockStop> stop) {
    auto& running = stop->running;
    for (auto it = running.begin(); it != running.end(); ++it) {
        if (*it == CurrentTid()) {
            running.erase(it);
            break;
        }
    }
    if (--stop->toReach == 0) stop->cv.notify_all();
}

}  // namespace

void DispatcherThreadReachedWait() {
    if (tPendingStop.stop == nullptr) return;
    std::shared_ptr<ClockStop> stop = std::move(tPendingStop.stop);
    std::lock_guard lock(D().lock);
    ReachedWaitLocked(std::move(stop));
}

uint64_t DispatcherRunOnGraceExpiries() { return gGraceExpiries.load(); }

uint64_t DispatcherWakeCount() { return gWakeCount.load(); }

void DispatcherClockModeChanged() {
    WaitBlock* chain = nullptr;
    {
        std::lock_guard lock(D().lock);
        while (!D().timeline.empty()) {
            DispatcherInternals::Claim(D().timeline.begin()->second, kWaitRestart, &chain);
        }
    }
    DispatcherInternals::Wake(chain);
}

}  // namespace os
