// Entry point of the benchmark binary. After the benchmarks it prints the
// cost goals whose figures this run measured: each ratio beside its goal.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/stopwatch.h"

namespace {

struct Goal {
    const char* what;
    const char* figure;  // the figure over...
    const char* base;    // ...this one (null: the figure itself, over the copy)
    double most;
};

// Ratios to a 1,500-byte memcpy timed beside each path, or of one path's
// ratio to another's; and allocation counts, whose goal is none.
constexpr Goal kGoals[] = {
    {"station receive, 64 B, 256 per pass, over memcpy", "rx/64/256", nullptr, 6},
    {"station receive, 1500 B, 256 per pass, over memcpy", "rx/1500/256", nullptr, 6},
    {"station receive protected, 1500 B, 256 per pass, over memcpy", "rx_protected/1500/256",
     nullptr, 6},
    {"station receive protected over clear, 1500 B, 256 per pass", "rx_protected/1500/256",
     "rx/1500/256", 1.3},
    {"station receive, 64 B, one per pass over 256 per pass", "rx/64/1", "rx/64/256", 2},
    {"station receive, 1500 B, one per pass over 256 per pass", "rx/1500/1", "rx/1500/256", 2},
    {"station receive protected, 1500 B, one per pass over 256 per pass", "rx_protected/1500/1",
     "rx_protected/1500/256", 2},
    {"access point receive over station's, 1500 B, one per pass", "ap_rx/1500/1", "rx/1500/1", 1.5},
    {"access point receive over station's, 1500 B, 256 per pass", "ap_rx/1500/256",
     "rx/1500/256", 1.5},
    {"access point transmit over station's, 64 B, 64 per call", "ap_tx/64", "tx/64", 1.5},
    {"access point transmit over station's, 1500 B, 64 per call", "ap_tx/1500", "tx/1500", 1.5},
    {"scan beacon at 256 known BSSs over at 1", "scan/256", "scan/1", 1.25},
    // Allocations (driver pool and process heap) per frame or per arm.
    {"reordered receive in order, allocations per frame", "allocs/rx_reordered/1", nullptr, 0},
    {"reordered receive shuffled within 64, allocations per frame", "allocs/rx_reordered/64",
     nullptr, 0},
    {"reordered receive shuffled within 256, allocations per frame", "allocs/rx_reordered/256",
     nullptr, 0},
    {"timer re-arm, allocations per arm", "allocs/timer_rearm", nullptr, 0},
};

void PrintGoals() {
    const auto& figures = benchrig::RunFigures();
    bool header = false;
    for (const Goal& g : kGoals) {
        const auto f = figures.find(g.figure);
        if (f == figures.end()) continue;
        double ratio = f->second;
        if (g.base != nullptr) {
            const auto b = figures.find(g.base);
            if (b == figures.end() || b->second <= 0) continue;
            ratio /= b->second;
        }
        if (!header) {
            std::printf("\n%-70s %8s %8s\n", "cost goal", "ratio", "goal");
            header = true;
        }
        std::printf("%-70s %8.2f %8.2f  %s\n", g.what, ratio, g.most,
                    ratio <= g.most ? "met" : "NOT MET");
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    PrintGoals();
    benchmark::Shutdown();
    return 0;
}
