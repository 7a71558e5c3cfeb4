// Kernel timers. When a timer falls due its callback is queued as a DPC, so it
// runs at DISPATCH_LEVEL. With the virtual clock timers fall due only as the
// clock is advanced; with the real clock a timer thread watches them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "os/kernel/dpc.h"

namespace os {

using TimerCallback = void (*)(void* context);

class KTimer {
public:
    KTimer() = default;
    ~KTimer();
    KTimer(const KTimer&) = delete;
    KTimer& operator=(const KTimer&) = delete;

    void Initialize(TimerCallback callback, void* context);
    // dueTime: negative relative, positive absolute (100 ns units). periodMs 0
    // makes a one-shot timer. Returns true when the timer was already set.
    bool Set(int64_t dueTime, uint32_t periodMs);
    // Returns true when the timer was set and is now cancelled before firing.
    bool Cancel();
    bool IsSet() const;
    // Who this timer belongs to, for reports of timers left armed: a timer
    // set up through a layer (an NDIS timer object) names the function that
    // layer calls instead of its own trampoline. Defaults to the callback.
    void SetOwnerCode(const void* code, const void* ownerContext);

private:
    friend struct TimerInternals;
    static void DpcTrampoline(KDPC*, void* context, void*, void*);

    TimerCallback callback_ = nullptr;
    void* context_ = nullptr;
    const void* ownerCode_ = nullptr;
    const void* ownerContext_ = nullptr;
    KDPC dpc_{};
    int64_t due_ = 0;
    uint32_t periodMs_ = 0;
    uint64_t seq_ = 0;
    bool inQueue_ = false;
};

// Timers currently set (armed and not yet fired or cancelled).
size_t ArmedTimerCount();
// One line per set timer, earliest first: the owning function (by name where
// the process can resolve it, else by address), its context and when it falls
// due. For the verifier's report of timers left armed.
std::vector<std::string> DescribeArmedTimers();
// The name of the function at code, "module+0x..." or the bare address.
std::string DescribeCode(const void* code);

// For os::Clock: the earliest due time of a set timer, if any; fires the
// earliest timer due at or before limit, if any.
bool TimerManagerNextDue(int64_t* due);
bool TimerManagerFireNextDue(int64_t limit, int64_t* due);
void TimerManagerClockModeChanged();

}  // namespace os
