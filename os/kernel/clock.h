// System time in 100 ns units since 1 January 1601 (UTC), interrupt time,
// the performance counter and local time fields.
//
// The clock is virtual by default: time stands still until something advances
// it. Tests advance it explicitly; a stall or sleep of the driver advances it by
// its own length, so polling loops and fixed delays cost no real time. Timers
// and timed waits follow the virtual clock. SetVirtual(false) switches to real
// time (wall clock) for interactive runs.
#pragma once
#include <cstdint>

namespace os {

struct TimeFields {
    int16_t Year;
    int16_t Month;  // 1..12
    int16_t Day;    // 1..31
    int16_t Hour;
    int16_t Minute;
    int16_t Second;
    int16_t Milliseconds;
    int16_t Weekday;  // 0 = Sunday
};

class Clock {
public:
    static constexpr int64_t kTicksPerMs = 10'000;
    static constexpr int64_t kTicksPerSecond = 10'000'000;
    // 1 January 2026 00:00:00 UTC: where the virtual clock starts.
    static constexpr int64_t kVirtualEpoch = 13'411'699'200LL * kTicksPerSecond;

    static bool IsVirtual();
    static void SetVirtual(bool isVirtual);

    static int64_t SystemTime();
    static int64_t InterruptTime();
    static int64_t PerformanceCounter(int64_t* frequency);

    // Moves the virtual clock forward, stopping at every timer and timed-wait
    // deadline on the way in due order: a wait that ends there is running
    // again before time goes further, and a timer's callback has run before a
    // later timer fires (a callback that waits for a lock is not waited for
    // above PASSIVE_LEVEL). Ignored with the real clock.
    static void Advance(int64_t ticks);
    static void AdvanceMs(int64_t ms) { Advance(ms * kTicksPerMs); }

    // For the timer manager: moves the virtual clock to t unless it is past
    // it, ending the timed waits it reaches.
    static void MoveVirtualTo(int64_t t);

    // Minutes to add to UTC to get local time (stand-in's time zone setting).
    static void SetLocalBiasMinutes(int32_t minutes);
    static int64_t ToLocalTime(int64_t systemTime);
};

void TimeToTimeFields(int64_t time, TimeFields* fields);
bool TimeFieldsToTime(const TimeFields& fields, int64_t* time);

}  // namespace os
