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
#include <cstdint>
#include <utility>

#include "bench/heap_count.h"
#include "os/kernel/pool.h"

namespace benchrig {

class Stopwatch {
public:
    void Start() { start_ = Clock::now(); }
    void Stop() { elapsed_ += Clock::now() - start_; }
    // Hands the time since the last report to the library as this
    // iteration's.
    void Report(benchmark::State& state) {
        const double seconds = std::chrono::duration<double>(elapsed_).count();
        state.SetIterationTime(seconds);
        total_ += seconds;
        elapsed_ = {};
    }
    // All the time reported so far.
    double TotalSeconds() const { return total_; }

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point start_{};
    Clock::duration elapsed_{};
    double total_ = 0;
};

// The driver pool's and the heap's allocations made in the timed parts.
struct AllocationTally {
    uint64_t pool = 0;
    uint64_t heap = 0;

    // Runs `part` on the stopwatch and counts what it allocates; the counts
    // are read outside the timed region.
    template <class Part>
    void Time(Stopwatch& timed, Part&& part) {
        const uint64_t poolBefore = os::PoolAllocationCount();
        const uint64_t heapBefore = HeapAllocationCount();
        timed.Start();
        std::forward<Part>(part)();
        timed.Stop();
        pool += os::PoolAllocationCount() - poolBefore;
        heap += HeapAllocationCount() - heapBefore;
    }
};

// The per-MSDU counters of a data-path bench over `msdus` MSDUs: pool and
// heap allocations each, and the timed nanoseconds each.
inline void ReportPerMsdu(benchmark::State& state, double msdus, const AllocationTally& tally) {
    state.counters["allocs_per_msdu"] = static_cast<double>(tally.pool) / msdus;
    state.counters["heap_allocs_per_msdu"] = static_cast<double>(tally.heap) / msdus;
    state.counters["ns_per_msdu"] =
        benchmark::Counter(msdus, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace benchrig
