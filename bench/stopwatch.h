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
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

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

// Nanoseconds per copy of `bytes` between two buffers, on this run's
// machine state: the yardstick the data paths are given in, measured again
// beside each of them so that a loaded machine slows both alike.
inline double MemcpyNs(size_t bytes = 1500) {
    std::vector<uint8_t> from(bytes, 0x5A);
    std::vector<uint8_t> to(bytes);
    constexpr uint32_t kCopies = 200'000;
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < kCopies; ++i) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / kCopies;
}

// Figures of this run by name (a path's time per frame over the 1,500-byte
// copy's), for the goals printed once every benchmark has run.
inline std::map<std::string, double>& RunFigures() {
    static std::map<std::string, double> figures;
    return figures;
}

// Reports the path's time per frame over a 1,500-byte copy timed now
// (`vs_memcpy`), beside its goal when it has one (0: none), and keeps it
// under `figure` for the goals.
inline double ReportVsMemcpy(benchmark::State& state, double nsPerFrame, const std::string& figure,
                             double goal = 0) {
    const double copy = MemcpyNs();
    const double ratio = nsPerFrame / copy;
    state.counters["memcpy_ns"] = copy;
    state.counters["vs_memcpy"] = ratio;
    if (goal > 0) state.counters["goal_vs_memcpy"] = goal;
    RunFigures()[figure] = ratio;
    return ratio;
}

}  // namespace benchrig
