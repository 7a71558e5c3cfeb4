// Per frame on the driver's rings against the simulated device (its engine
// stepped on the benchmark's thread, so its cost is included): one TX ring
// enqueue and reclaim (packet from TX pool 1, descriptor, doorbell, reclaim,
// packet back), and one RX ring refill (filled descriptor taken, fresh
// packet posted, packet processed and returned). Pool allocations per frame
// are counted and must stay at zero.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/sim_adapter.h"
#include "driver/hal/common/hal.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/n6pciinit.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "os/kernel/pool.h"
#include "os/ndis/ndis_pci.h"
#include "os/wdi/host.h"
#include "sim/device/device.h"

namespace {

constexpr uint32_t kBatch = 64;
constexpr uint32_t kFrameBytes = 1500;

struct Rig {
    Rig() {
        host.Load(DriverEntry);
        host.AllocateAdapter();
        adapter = static_cast<AdapterContext*>(host.AdapterContext());
        device = std::make_unique<sim::Device>(function, *sim::FindChipModel(0x3A45),
                                               sim::DeviceOptions{false});
        device->SetTxSink([](sim::TxFrame&& f) { benchmark::DoNotOptimize(f.bytes.data()); });
        benchrig::StartRings(host, adapter, function);
    }
    ~Rig() {
        benchrig::StopRings(host, adapter);
        device.reset();
        host.FreeAdapter();
        host.Unload();
    }
    os::wdi::WdiHost host;
    os::PciFunction function;
    std::unique_ptr<sim::Device> device;
    AdapterContext* adapter = nullptr;
};

void BM_TxRingEnqueueAndReclaim(benchmark::State& state) {
    Rig rig;
    HifPciContext* hif = rig.adapter->HifPciContext;
    const uint32_t ring = static_cast<uint32_t>(state.range(0));
    TxDmaqPacket* posted[kBatch];
    const uint64_t allocationsBefore = os::PoolAllocationCount();
    for (auto _ : state) {
        for (uint32_t i = 0; i < kBatch; ++i) {
            posted[i] = TxDmaqAlloc(rig.adapter, 1);
            N6PciTxRingPut(hif, ring, posted[i], kFrameBytes, HIF_NO_CMD_SLOT, i == kBatch - 1);
        }
        rig.device->StepUntilIdle();
        NdisCommonHifPciUpdateTxRingIdx(hif, ring);
        for (TxDmaqPacket* p : posted) TxDmaqFree(rig.adapter, p);
    }
    const uint64_t frames = state.iterations() * kBatch;
    state.counters["allocs_per_frame"] =
        static_cast<double>(os::PoolAllocationCount() - allocationsBefore) / frames;
    state.counters["ns_per_frame"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate |
                                                            benchmark::Counter::kInvert);
    if (os::PoolAllocationCount() != allocationsBefore) state.SkipWithError("allocated per frame");
}
BENCHMARK(BM_TxRingEnqueueAndReclaim)->Arg(0)->Arg(2);

void BM_RxRingRefill(benchmark::State& state) {
    Rig rig;
    HifPciContext* hif = rig.adapter->HifPciContext;
    const std::vector<uint8_t> frame(kFrameBytes, 0x5A);
    const uint64_t allocationsBefore = os::PoolAllocationCount();
    for (auto _ : state) {
        state.PauseTiming();  // the device's receive queue is the test's, not the driver's
        for (uint32_t i = 0; i < kBatch; ++i) rig.device->InjectRx(2, frame);
        rig.device->StepUntilIdle();
        state.ResumeTiming();
        N6PciGetRxDonePkt(hif, 0);
        while (RxDmaqPacket* p = RxProcqDequeue(rig.adapter, 0)) RxDmaqFree(rig.adapter, p);
    }
    const uint64_t frames = state.iterations() * kBatch;
    state.counters["allocs_per_frame"] =
        static_cast<double>(os::PoolAllocationCount() - allocationsBefore) / frames;
    state.counters["ns_per_frame"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate |
                                                            benchmark::Counter::kInvert);
    if (os::PoolAllocationCount() != allocationsBefore) state.SkipWithError("allocated per frame");
}
BENCHMARK(BM_RxRingRefill);

}  // namespace
