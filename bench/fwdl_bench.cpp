// Downloading a 1 MiB RAM code image through the command channel and the
// boot-ROM double: target-address commands, 2,048-byte data chunks on the
// download ring, the start command and the wait for the running state. The
// image comes from the cache, so the figure is the download itself. Measured
// with the bus hook handing each command straight to the double, and end to
// end over the rings of a simulated device.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_adapter.h"
#include "bench/sim_adapter.h"
#include "driver/hal/chips/zqvarna2x_fwdl.h"
#include "driver/hal/common/hal.h"
#include "driver/hal/common/hal_fwdl.h"
#include "driver/platform/ndiscommon/ndiscommoninit.h"
#include "os/kernel/files.h"
#include "tests/support/fw_images.h"
#include "tests/support/ring_fw_loop.h"
#include "tests/support/rom_double.h"

namespace {

constexpr uint16_t kDevice = 0x3A43;
constexpr size_t kRegionBytes = 256 * 1024;
constexpr size_t kRegions = 4;  // 1 MiB of code

struct Download;
Download* gDownload = nullptr;

struct Download {
    os::ScopedFileSandbox sandbox;
    std::unique_ptr<romdouble::RomDouble> rom = std::make_unique<romdouble::RomDouble>(kDevice);
    BenchAdapter bench;

    // rings: commands go out on the rings (the caller plugs a device and
    // starts the threads) instead of through BusSend.
    explicit Download(bool rings = false)
        : bench(kDevice, !rings, rings ? NdisCommonHifCmdSendMsg : BusSend) {
        gDownload = this;
        AdapterContext* adapter = bench.adapter;
        HalSelectChipByDeviceId(adapter);
        std::memcpy(adapter->FwDirectory, kDefaultFwDirectory, sizeof(kDefaultFwDirectory));
        adapter->ChipOps.GetFwSyncValue = [](AdapterContext*) { return gDownload->rom->FwState(); };
        fwimage::PatchSpec patch;
        patch.sections = {fwimage::Section(2, 0x00200000, 4096, 1)};
        fwimage::WriteImage(adapter->ChipInfo.RomPatchImageName, fwimage::BuildPatch(patch));
        fwimage::RamSpec ram;
        for (size_t i = 0; i < kRegions; ++i) {
            ram.regions.push_back({static_cast<uint32_t>(0x00400000 + i * kRegionBytes),
                                   static_cast<uint8_t>(i == 0 ? 0x21 : 0x01),
                                   fwimage::Pattern(kRegionBytes, static_cast<uint32_t>(i)),
                                   {}});
        }
        fwimage::WriteImage(adapter->ChipInfo.FwRamImageName, fwimage::BuildRam(ram));
    }
    ~Download() { gDownload = nullptr; }

    // A chip fresh from reset with its ROM patch in place.
    bool Reset() {
        rom = std::make_unique<romdouble::RomDouble>(kDevice);
        return AsicVarna2xLoadRomPatch(bench.adapter) == STATUS_SUCCESS;
    }

    static NTSTATUS BusSend(AdapterContext*, CmdMsg* message) {
        const std::span<const uint8_t> bytes(message->Buffer, message->BufferLength);
        if (message->CommandRing == 0) {
            constexpr size_t kHead = 64;  // the download ring sends only the data
            if (!gDownload->rom->OnDownloadData(bytes.subspan(kHead))) return STATUS_DEVICE_REMOVED;
            gDownload->bench.RingDone(message, {});
        } else {
            gDownload->bench.RingDone(message, gDownload->rom->OnCommand(bytes));
        }
        return STATUS_SUCCESS;
    }
};

// Bytes and chunks of the whole image per second of the timed runs.
void ReportImageRate(benchmark::State& state) {
    const double chunks = static_cast<double>(kRegions * kRegionBytes / FW_DL_CHUNK_SIZE);
    state.counters["chunks_per_s"] =
        benchmark::Counter(chunks * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kRegions * kRegionBytes));
}

void BM_RamImageDownload1MiB(benchmark::State& state) {
    Download download;
    AdapterContext* adapter = download.bench.adapter;
    // The first load reads the file into the cache.
    if (!download.Reset() || AsicVarna2xLoadFirmware(adapter) != STATUS_SUCCESS) {
        state.SkipWithError("download failed");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        const bool ready = download.Reset();
        state.ResumeTiming();
        if (!ready || AsicVarna2xLoadFirmware(adapter) != STATUS_SUCCESS) {
            state.SkipWithError("download failed");
            break;
        }
    }
    ReportImageRate(state);
}
BENCHMARK(BM_RamImageDownload1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same download end to end over the rings: the command thread puts each
// command on the command ring and each chunk on the download ring, the
// simulated device's engine (woken by the doorbell) takes them to the boot-ROM
// double, whose answers come back on RX ring 1, and the driver's interrupt
// routine and DPC complete the commands and chunks. Nothing polls.
void BM_RamImageDownload1MiBOnRings(benchmark::State& state) {
    Download download(true);
    AdapterContext* adapter = download.bench.adapter;
    os::PciFunction function;
    auto device = std::make_unique<sim::Device>(function, *sim::FindChipModel(kDevice),
                                                sim::DeviceOptions{true});
    benchrig::StartRings(download.bench.Host(), adapter, function);
    adapter->Registry.TxRxThreadMode = 0;  // events dispatched in the interrupt DPC
    // Selecting the chip for the rings put the chip's own operations back.
    adapter->ChipOps.GetFwSyncValue = [](AdapterContext*) { return gDownload->rom->FwState(); };
    HifPciContext* hif = adapter->HifPciContext;
    const uint32_t cmdRing = hif->CmdRingNumber;
    const uint32_t rxHw = ringfw::HardwareRing(hif->RxRing[1].Regs.Base, 0x7C024500);
    std::atomic<bool> refused{false};
    device->SetTxSink([&](sim::TxFrame&& frame) {
        if (frame.ring == cmdRing) {
            for (const fwdouble::Packet& answer : download.rom->OnCommand(frame.bytes)) {
                device->InjectRx(rxHw, answer);
            }
        } else if (!download.rom->OnDownloadData(frame.bytes)) {
            refused.store(true);
        }
    });
    NdisCommonHifRegisterInterrupt(hif);
    NdisCommonHifEnableInterrupt(hif);
    NdisCommonCreateAllThreads(adapter);
    // A reset replaces the ROM double only while the engine is idle.
    auto reset = [&] {
        device->WaitIdle();
        return download.Reset();
    };
    const bool first = reset() && AsicVarna2xLoadFirmware(adapter) == STATUS_SUCCESS;
    if (!first || refused.load()) state.SkipWithError("download failed");
    for (auto _ : state) {
        if (!first) break;
        state.PauseTiming();
        const bool ready = reset();
        state.ResumeTiming();
        if (!ready || AsicVarna2xLoadFirmware(adapter) != STATUS_SUCCESS || refused.load()) {
            state.SkipWithError("download failed");
            break;
        }
    }
    device->SetTxSink(nullptr);
    device->WaitIdle();
    NdisCommonExitAllThreads(adapter);
    NdisCommonHifDeregisterInterrupt(hif);
    benchrig::StopRings(download.bench.Host(), adapter);
    device.reset();
    ReportImageRate(state);
}
BENCHMARK(BM_RamImageDownload1MiBOnRings)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the download is measured against: one copy of the same 1 MiB.
void BM_Memcpy1MiB(benchmark::State& state) {
    std::vector<uint8_t> from(kRegions * kRegionBytes, 0x5A), to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(from.size()));
}
BENCHMARK(BM_Memcpy1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace
