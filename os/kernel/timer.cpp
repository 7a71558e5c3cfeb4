#include "os/kernel/timer.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "os/kernel/clock.h"
#include "os/kernel/pool.h"

// Present when a sanitizer runtime is linked in; it resolves static functions
// and inlined frames that dladdr cannot see.
extern "C" [[gnu::weak]] void __sanitizer_symbolize_pc(void* pc, const char* fmt, char* out,
                                                       size_t outSize);

namespace os {
namespace {

// Set timers by (due time, order of setting).
using TimerQueue = std::map<std::pair<int64_t, uint64_t>, KTimer*>;

struct TimerState {
    std::mutex mutex;
    std::condition_variable cv;
    TimerQueue queue;
    // Each initialized timer's own queue node while it is not set: a kernel
    // timer's storage comes with the timer, so setting, re-setting and
    // firing one never allocate.
    std::unordered_map<const KTimer*, TimerQueue::node_type> nodes;
    uint64_t nextSeq = 1;
    bool threadStarted = false;
};

TimerState& State() {
    static auto* s = new TimerState;
    return *s;
}

}  // namespace

struct TimerInternals {
    // All under the state lock. Enqueue gives the timer the next setting
    // order and queues it at its due time in its own node (a timer never
    // initialized has none and gets one); Unqueue hands the node back.
    static void Enqueue(TimerState& s, KTimer* t) {
        t->seq_ = s.nextSeq++;
        t->inQueue_ = true;
        const std::pair<int64_t, uint64_t> key{t->due_, t->seq_};
        const auto own = s.nodes.find(t);
        if (own == s.nodes.end() || own->second.empty()) {
            s.queue.emplace(key, t);
            return;
        }
        own->second.key() = key;
        own->second.mapped() = t;
        s.queue.insert(std::move(own->second));
    }
    static void Unqueue(TimerState& s, KTimer* t) {
        auto node = s.queue.extract({t->due_, t->seq_});
        t->inQueue_ = false;
        const auto own = s.nodes.find(t);
        if (own != s.nodes.end() && own->second.empty()) own->second = std::move(node);
    }
    // Removes the head and re-queues a periodic timer.
    static KTimer* PopHead(TimerState& s);
    static KDPC* Dpc(KTimer* t) { return &t->dpc_; }
    static const void* OwnerCode(const KTimer* t) { return t->ownerCode_; }
    static const void* OwnerContext(const KTimer* t) { return t->ownerContext_; }
    static uint32_t OwnerTag(const KTimer* t) { return t->ownerTag_; }
    static uint32_t PeriodMs(const KTimer* t) { return t->periodMs_; }
    static bool DriverOwned(const KTimer* t) { return t->driverOwned_; }
};

void TimerThreadLoop();

KTimer::~KTimer() {
    // A callback under way may set the timer again; the memory goes only
    // once the timer is out of the timer queue and its DPC neither queued
    // nor running.
    do {
        Cancel();
        RemoveDpcAndWait(&dpc_);
    } while (IsSet());
    TimerQueue::node_type node;
    {
        std::lock_guard lock(State().mutex);
        const auto own = State().nodes.find(this);
        if (own != State().nodes.end()) {
            node = std::move(own->second);
            State().nodes.erase(own);
        }
    }
}

void KTimer::Initialize(TimerCallback callback, void* context) {
    Cancel();
    callback_ = callback;
    context_ = context;
    // The queue node is made here, outside the timers' lock, in a queue of
    // its own; it moves into the shared queue whenever the timer is set.
    TimerQueue spare;
    spare.emplace(std::make_pair(int64_t{0}, uint64_t{0}), this);
    auto node = spare.extract(spare.begin());
    {
        std::lock_guard lock(State().mutex);
        ownerCode_ = reinterpret_cast<const void*>(callback);
        ownerContext_ = context;
        // Not set (cancelled above): the node is the timer's, unless it
        // already has one.
        auto& own = State().nodes[this];
        if (own.empty()) own = std::move(node);
    }
    KeInitializeDpc(&dpc_, &KTimer::DpcTrampoline, this);
}

void KTimer::DpcTrampoline(KDPC*, void* context, void*, void*) {
    auto* t = static_cast<KTimer*>(context);
    if (t->callback_ != nullptr) t->callback_(t->context_);
}

bool KTimer::Set(int64_t dueTime, uint32_t periodMs) {
    auto& s = State();
    bool wasSet;
    {
        std::lock_guard lock(s.mutex);
        wasSet = inQueue_;
        if (inQueue_) TimerInternals::Unqueue(s, this);
        due_ = dueTime < 0 ? Clock::SystemTime() - dueTime : dueTime;
        periodMs_ = periodMs;
        TimerInternals::Enqueue(s, this);
        if (!Clock::IsVirtual() && !s.threadStarted) {
            s.threadStarted = true;
            std::thread(TimerThreadLoop).detach();
        }
    }
    s.cv.notify_all();
    return wasSet;
}

bool KTimer::Cancel() {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    if (!inQueue_) return false;
    TimerInternals::Unqueue(s, this);
    return true;
}

bool KTimer::IsSet() const {
    std::lock_guard lock(State().mutex);
    return inQueue_;
}

void KTimer::SetDriverOwner(const void* code, const void* ownerContext, uint32_t ownerTag) {
    std::lock_guard lock(State().mutex);
    ownerCode_ = code;
    ownerContext_ = ownerContext;
    ownerTag_ = ownerTag;
    driverOwned_ = true;
}

std::string DescribeCode(const void* code) {
    char buffer[512] = {};
    if (code == nullptr) return "(no callback)";
    if (__sanitizer_symbolize_pc != nullptr) {
        // The symbolizer takes a return address and looks one byte back;
        // a function's entry is one byte past that.
        __sanitizer_symbolize_pc(const_cast<char*>(static_cast<const char*>(code)) + 1, "%f",
                                 buffer, sizeof(buffer));
        if (buffer[0] != '\0' && std::strcmp(buffer, "<null>") != 0 &&
            std::strstr(buffer, "??") == nullptr) {
            return buffer;
        }
    }
    Dl_info info{};
    if (dladdr(code, &info) != 0) {
        if (info.dli_sname != nullptr) return info.dli_sname;
        if (info.dli_fname != nullptr) {
            const char* base = std::strrchr(info.dli_fname, '/');
            std::snprintf(buffer, sizeof(buffer), "%s+0x%zx (%p)",
                          base != nullptr ? base + 1 : info.dli_fname,
                          static_cast<size_t>(static_cast<const char*>(code) -
                                              static_cast<const char*>(info.dli_fbase)),
                          code);
            return buffer;
        }
    }
    std::snprintf(buffer, sizeof(buffer), "%p", code);
    return buffer;
}

size_t ArmedTimerCount() {
    std::lock_guard lock(State().mutex);
    return State().queue.size();
}

std::vector<std::string> DescribeArmedTimers(TimerScope scope) {
    struct Armed {
        const void* code;
        const void* context;
        uint32_t tag;
        int64_t due;
        uint32_t periodMs;
    };
    std::vector<Armed> armed;
    {
        std::lock_guard lock(State().mutex);
        for (const auto& [key, t] : State().queue) {
            if (scope == TimerScope::Driver && !TimerInternals::DriverOwned(t)) continue;
            armed.push_back({TimerInternals::OwnerCode(t), TimerInternals::OwnerContext(t),
                             TimerInternals::OwnerTag(t), key.first, TimerInternals::PeriodMs(t)});
        }
    }
    // Symbolizing may take locks of its own; it runs without the timer lock.
    const int64_t now = Clock::SystemTime();
    std::vector<std::string> lines;
    for (const auto& a : armed) {
        char tail[160];
        const std::string tag = a.tag != 0 ? "tag " + PoolTagText(a.tag) + ", " : std::string();
        std::snprintf(tail, sizeof(tail), " (%scontext %p, due in %lld ms%s)", tag.c_str(), a.context,
                      static_cast<long long>((a.due - now) / Clock::kTicksPerMs),
                      a.periodMs != 0 ? ", periodic" : "");
        lines.push_back(DescribeCode(a.code) + tail);
    }
    return lines;
}

KTimer* TimerInternals::PopHead(TimerState& s) {
    KTimer* t = s.queue.begin()->second;
    Unqueue(s, t);
    if (t->periodMs_ != 0) {
        t->due_ += static_cast<int64_t>(t->periodMs_) * Clock::kTicksPerMs;
        Enqueue(s, t);
    }
    return t;
}

bool TimerManagerNextDue(int64_t* due) {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    if (s.queue.empty()) return false;
    *due = s.queue.begin()->first.first;
    return true;
}

bool TimerManagerFireNextDue(int64_t limit, int64_t* due) {
    auto& s = State();
    std::lock_guard lock(s.mutex);
    if (s.queue.empty() || s.queue.begin()->first.first > limit) return false;
    *due = s.queue.begin()->first.first;
    // The callback sees the time at which its timer fell due.
    Clock::MoveVirtualTo(*due);
    KTimer* t = TimerInternals::PopHead(s);
    InsertQueueDpcElsewhere(TimerInternals::Dpc(t));
    return true;
}

void TimerThreadLoop() {
    auto& s = State();
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (Clock::IsVirtual() || s.queue.empty()) {
            s.cv.wait_for(lock, std::chrono::milliseconds(100));
            continue;
        }
        int64_t now = Clock::SystemTime();
        int64_t due = s.queue.begin()->first.first;
        if (due <= now) {
            KTimer* t = TimerInternals::PopHead(s);
            KeInsertQueueDpc(TimerInternals::Dpc(t), nullptr, nullptr);
            continue;
        }
        s.cv.wait_for(lock, std::chrono::microseconds((due - now) / 10 + 1));
    }
}

void TimerManagerClockModeChanged() {
    auto& s = State();
    {
        std::lock_guard lock(s.mutex);
        if (!Clock::IsVirtual() && !s.threadStarted) {
            s.threadStarted = true;
            std::thread(TimerThreadLoop).detach();
        }
    }
    s.cv.notify_all();
}

}  // namespace os
