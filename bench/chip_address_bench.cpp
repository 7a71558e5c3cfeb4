// Address translation runs inside every register access.
#include <benchmark/benchmark.h>

#include "driver/hal/chips/kestrel.h"
#include "driver/hal/chips/osprey.h"

// Times the Osprey translator for range(0) 0 and the Kestrel one otherwise, cycling through five
// addresses so the result does not rest on a single one, and keeps both outputs from being
// optimised away.
static void BM_TranslateChipAddress(benchmark::State& state) {
    const uint32_t addresses[] = {0x7C024200, 0x820C2000, 0x74030194, 0x70010200, 0x000E0200};
    const auto translate = state.range(0) == 0 ? OspreyTranslateChipAddress
                                               : KestrelTranslateChipAddress;
    size_t i = 0;
    for (auto _ : state) {
        uint32_t offset = 0;
        benchmark::DoNotOptimize(translate(addresses[i++ % 5], &offset));
        benchmark::DoNotOptimize(offset);
    }
}
BENCHMARK(BM_TranslateChipAddress)->Arg(0)->Arg(1);
