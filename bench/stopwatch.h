// Times the driver's part of an iteration whose set-up runs between timed
// parts. The library's own pause and resume read the thread's CPU time, a
// system call that costs 1.6 us or more under this host's hypervisor and
// lands in the timed region with every pause: a 64-frame send batch carried
// about 50 ns of it per frame. A steady-clock read costs about 30 ns.
// Benchmarks that use it register with UseManualTime(), so their rates are
// per timed second.
#pragma once
#include <benchmark/benchmark.h>

#include <chrono>

namespace benchrig {

class Stopwatch {
public:
    void Start() { start_ = Clock::now(); }
    void Stop() { elapsed_ += Clock::now() - start_; }
    // Hands the time since the last report to the library as this
    // iteration's.
    void Report(benchmark::State& state) {
        state.SetIterationTime(std::chrono::duration<double>(elapsed_).count());
        elapsed_ = {};
    }

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point start_{};
    Clock::duration elapsed_{};
};

}  // namespace benchrig
