/*
 * Supplies system, interrupt and performance time from either a virtual clock or the host's
 * clocks, and converts ticks to calendar fields and back. The virtual clock moves only forward,
 * with SetVirtualNow handed to DispatcherMoveVirtualClock for each move. Advance doesn't jump to
 * its target but stops at each timer or wait deadline on the way, fires what is due and lets the
 * resulting work run before going on.
 */
#include "os/kernel/clock.h"

#include <atomic>
#include <chrono>

#include "os/kernel/dispatcher.h"
#include "os/kernel/dpc.h"
#include "os/kernel/irql.h"
#include "os/kernel/timer.h"

namespace os {
namespace {

std::atomic<bool> gVirtual{true};
std::atomic<int64_t> gVirtualNow{Clock::kVirtualEpoch};
std::atomic<int32_t> gBiasMinutes{0};
const auto gRealStart = std::chrono::steady_clock::now();

int64_t RealSystemTime() {
    using namespace std::chrono;
    auto sinceUnix = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    // Nanoseconds become 100 ns ticks, then shift from the 1970 epoch to one 11,644,473,600
    // seconds earlier, the start of 1601.
    return sinceUnix / 100 + 11'644'473'600LL * Clock::kTicksPerSecond;
}

// Days since 1970-01-01 for a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last. For 1970-01-01 this gives year 1969, day 306 of it, and a final result of 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil: day 0 gives era 4, year 369 of the era and day 306, which is
// 1970-01-01.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

constexpr int64_t kUnixEpochTicks = 11'644'473'600LL * Clock::kTicksPerSecond;

// Called under the dispatcher lock: every move of the virtual clock is.
void SetVirtualNow(int64_t t) {
    // A time at or before the current one is ignored. A failed exchange reloads cur, so the test
    // runs again on the newer value.
    int64_t cur = gVirtualNow.load();
    while (t > cur && !gVirtualNow.compare_exchange_weak(cur, t)) {
    }
}

}  // namespace

bool Clock::IsVirtual() { return gVirtual.load(); }

void Clock::SetVirtual(bool isVirtual) {
    // Stored before the two notifications, so anything they read from the clock already follows
    // the new mode.
    gVirtual.store(isVirtual);
    TimerManagerClockModeChanged();
    DispatcherClockModeChanged();
}

int64_t Clock::SystemTime() { return gVirtual.load() ? gVirtualNow.load() : RealSystemTime(); }

int64_t Clock::InterruptTime() {
    if (gVirtual.load()) return gVirtualNow.load() - kVirtualEpoch;
    using namespace std::chrono;
    // The steady clock is used so that setting the host's time can't make interrupt time jump.
    return duration_cast<nanoseconds>(steady_clock::now() - gRealStart).count() / 100;
}

int64_t Clock::PerformanceCounter(int64_t* frequency) {
    if (frequency != nullptr) *frequency = kTicksPerSecond;
    return InterruptTime();
}

void Clock::Advance(int64_t ticks) {
    if (!gVirtual.load() || ticks <= 0) return;
    // Fixed at entry, while the deadlines are asked for again on each round, so a timer set by a
    // callback is also served if it falls due by the target.
    const int64_t target = gVirtualNow.load() + ticks;
    const bool drain = CurrentIrql() == PASSIVE_LEVEL && !IsDpcThread();
    for (;;) {
        int64_t timerDue = 0;
        int64_t waitDue = 0;
        const bool timer = TimerManagerNextDue(&timerDue) && timerDue <= target;
        const bool wait = DispatcherNextDeadline(&waitDue) && waitDue <= target;
        if (!timer && !wait) break;
        // Time stops at each deadline on the way: a timed wait that ends
        // there is running again before time goes on, and the callback of a
        // timer that falls due there has run before a later timer fires, so
        // it can still cancel that one.
        const int64_t stop = timer && (!wait || timerDue <= waitDue) ? timerDue : waitDue;
        // On a tie the timer's deadline is chosen, which is the same instant. With deadlines 30
        // and 70 and target 100, the clock stops at 30 and 70 and the last move takes it to 100.
        DispatcherMoveVirtualClock(stop, SetVirtualNow);
        bool fired = false;
        int64_t due = 0;
        while (TimerManagerFireNextDue(stop, &due)) fired = true;
        // Only a wait ended here, so there are no callbacks to wait for.
        if (!fired) continue;
        if (drain) {
            KeFlushQueuedDpcs();
        } else {
            // Above PASSIVE_LEVEL or in a DPC the caller may hold a lock the
            // callback needs: a processor whose DPC waits for a lock is not
            // waited for.
            WaitDpcsOfOtherProcessors();
        }
    }
    DispatcherMoveVirtualClock(target, SetVirtualNow);
}

void Clock::MoveVirtualTo(int64_t t) { DispatcherMoveVirtualClock(t, SetVirtualNow); }

void Clock::SetLocalBiasMinutes(int32_t minutes) { gBiasMinutes.store(minutes); }

int64_t Clock::ToLocalTime(int64_t systemTime) {
    return systemTime + static_cast<int64_t>(gBiasMinutes.load()) * 60 * kTicksPerSecond;
}

void TimeToTimeFields(int64_t time, TimeFields* f) {
    int64_t sinceUnix = time - kUnixEpochTicks;
    int64_t days = sinceUnix / (86400 * Clock::kTicksPerSecond);
    int64_t rem = sinceUnix % (86400 * Clock::kTicksPerSecond);
    // Division truncates toward zero, so times before 1970 need this step down. One tick before
    // the epoch gives day 0 and remainder -1, corrected to day -1 and its last tick.
    if (rem < 0) {
        rem += 86400 * Clock::kTicksPerSecond;
        days -= 1;
    }
    int64_t y;
    unsigned m, d;
    CivilFromDays(days, &y, &m, &d);
    f->Year = static_cast<int16_t>(y);
    f->Month = static_cast<int16_t>(m);
    f->Day = static_cast<int16_t>(d);
    // Ticks below a millisecond are dropped, so converting back doesn't restore them.
    int64_t ms = rem / Clock::kTicksPerMs;
    f->Hour = static_cast<int16_t>(ms / 3'600'000);
    f->Minute = static_cast<int16_t>((ms / 60'000) % 60);
    f->Second = static_cast<int16_t>((ms / 1000) % 60);
    f->Milliseconds = static_cast<int16_t>(ms % 1000);
    int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
    // The remainder can be negative before 1970: day -5 gives -1, which becomes 6, a Saturday.
    f->Weekday = static_cast<int16_t>(wd < 0 ? wd + 7 : wd);
}

// Weekday is not read, and on a field out of range the output is left untouched.
bool TimeFieldsToTime(const TimeFields& f, int64_t* time) {
    if (f.Month < 1 || f.Month > 12 || f.Day < 1 || f.Day > 31 || f.Hour < 0 || f.Hour > 23 ||
        f.Minute < 0 || f.Minute > 59 || f.Second < 0 || f.Second > 59 || f.Milliseconds < 0 ||
        f.Milliseconds > 999) {
        return false;
    }
    int64_t days = DaysFromCivil(f.Year, static_cast<unsigned>(f.Month), static_cast<unsigned>(f.Day));
    int64_t ms = ((static_cast<int64_t>(f.Hour) * 60 + f.Minute) * 60 + f.Second) * 1000 + f.Milliseconds;
    *time = kUnixEpochTicks + days * 86400 * Clock::kTicksPerSecond + ms * Clock::kTicksPerMs;
    return true;
}

}  // namespace os
