// Download throughput through the simulated boot ROM: the RAM code of a
// 1 MB image sent as 2,048-byte chunks on the download ring, each region
// announced by its target command, every byte compared with the generated
// image, then started. The host side is the tests' ring writer; the engine
// runs on the benchmark's thread. Reported as chunks per second.
#include <benchmark/benchmark.h>

#include "tests/sim/fw_host.h"

namespace {

void BM_RomDownloadRamCode(benchmark::State& state) {
    sim::fw::FirmwareConfig config;
    config.images.ramBytes = static_cast<uint32_t>(state.range(0));
    config.patchPresent = true;
    config.startDelayMs = 0;
    fwhost::Host host(0x3A45, config);
    const fwhost::Script script = fwhost::RamScript(host.Firmware().Images());
    uint64_t chunks = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        host.Firmware().Reset(true);
        host.Run(script);
        const auto report = host.Firmware().Download();
        if (!report.Complete()) {
            state.SkipWithError("download not confirmed");
            break;
        }
        chunks += report.chunks;
        bytes += report.bytes;
    }
    state.counters["chunks/s"] =
        benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RomDownloadRamCode)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
