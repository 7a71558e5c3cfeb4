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
    // Marks a timer a driver set up through a layer (an NDIS timer object):
    // it is one the driver can leave armed, and reports of it name the
    // function the layer calls rather than the layer's trampoline, and by
    // the pool tag the owner gave the timer's record (when not 0), which
    // every build can print: a release build has no name for a static
    // function. Other timers (the simulated device's own) are named by their
    // callback.
    void SetDriverOwner(const void* code, const void* ownerContext, uint32_t ownerTag = 0);

private:
    friend struct TimerInternals;
    static void DpcTrampoline(KDPC*, void* context, void*, void*);

    TimerCallback callback_ = nullptr;
    void* context_ = nullptr;
    const void* ownerCode_ = nullptr;
    const void* ownerContext_ = nullptr;
    uint32_t ownerTag_ = 0;
    bool driverOwned_ = false;
    KDPC dpc_{};
    int64_t due_ = 0;
    uint32_t periodMs_ = 0;
    uint64_t seq_ = 0;
    bool inQueue_ = false;
};

// Timers currently set (armed and not yet fired or cancelled).
size_t ArmedTimerCount();
enum class TimerScope { All, Driver };
// One line per set timer of the scope, earliest first: the owning function
// (by name where the process can resolve it, else by address), the owner's
// pool tag when it gave one, its context and when it falls due. For the verifier's report of timers left armed.
std::vector<std::string> DescribeArmedTimers(TimerScope scope = TimerScope::All);
// The name of the function at code; else "module+0x... (address)" or the
// bare address.
std::string DescribeCode(const void* code);

// For os::Clock: the earliest due time of a set timer, if any; fires the
// earliest timer due at or before limit, if any.
bool TimerManagerNextDue(int64_t* due);
bool TimerManagerFireNextDue(int64_t limit, int64_t* due);
void TimerManagerClockModeChanged();

}  // namespace os
