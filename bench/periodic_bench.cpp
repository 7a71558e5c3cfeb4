// CPU of the MLME's periodic work with one connected station port and with
// three more idle ports beside it: the 100 ms tick's work and the
// one-second pass. The control thread is not running: what each pass posts
// to it is drained between iterations, outside the timing. Neither may
// allocate: the pool's count and the heap's are reported per pass.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/bench_adapter.h"
#include "bench/heap_count.h"
#include "driver/Common/mlme/mlme_periodic.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "os/kernel/pool.h"

namespace {

NTSTATUS Discard(AdapterContext* adapter, CmdMsg* message) {
    ZqCmdMarkSlotPosted(adapter, message->SlotTicket);
    return STATUS_SUCCESS;
}

struct Rig {
    explicit Rig(int ports) : bench(0x3A43, false, Discard) {
        AdapterContext* a = bench.adapter;
        bench.port.PortType = PORT_TYPE_STATION;
        bench.port.InUse = 1;
        bench.port.PortFlags.fetch_or(PORT_FLAG_CONNECTED);
        // Receive accumulation is already as the quiet air wants it: the
        // steady state sends no command.
        a->RxAccState = 1;
        for (int i = 1; i < ports; ++i) {
            auto p = std::make_unique<PortContext>();
            p->Adapter = a;
            p->PortNumber = static_cast<uint32_t>(i);
            p->PortType = PORT_TYPE_STATION;
            p->InUse = 1;
            a->Ports[i] = p.get();
            idle.push_back(std::move(p));
        }
    }
    ~Rig() {
        Drain();
        for (size_t i = 0; i < idle.size(); ++i) bench.adapter->Ports[i + 1] = nullptr;
    }
    void Drain() {
        NdisCommonDrainCmdQueue(
            bench.adapter, &bench.adapter->ControlQueue,
            [](AdapterContext*, InternalCmdBuffer*) {}, ZqReturnInternalCmdBuffer);
    }
    BenchAdapter bench;
    std::vector<std::unique_ptr<PortContext>> idle;
};

template <typename Pass>
void Measure(benchmark::State& state, Pass pass) {
    Rig rig(static_cast<int>(state.range(0)));
    pass(rig.bench.adapter);  // warm-up
    rig.Drain();
    uint64_t pool = 0, heap = 0, passes = 0;
    for (auto _ : state) {
        const uint64_t poolBefore = os::PoolAllocationCount();
        const uint64_t heapBefore = benchrig::HeapAllocationCount();
        pass(rig.bench.adapter);
        pool += os::PoolAllocationCount() - poolBefore;
        heap += benchrig::HeapAllocationCount() - heapBefore;
        ++passes;
        state.PauseTiming();
        rig.Drain();
        state.ResumeTiming();
    }
    const double n = static_cast<double>(passes);
    state.counters["allocs_per_pass"] = static_cast<double>(pool) / n;
    state.counters["heap_allocs_per_pass"] = static_cast<double>(heap) / n;
    if (pool != 0 || heap != 0) state.SkipWithError("allocated per pass");
}

void BM_MlmeTick(benchmark::State& state) {
    Measure(state, [](AdapterContext* a) {
        GoDiscoverabilityTick(a);
        MlmePeriodicExec100ms(a);
    });
}
BENCHMARK(BM_MlmeTick)->Arg(1)->Arg(4);

void BM_OneSecondPass(benchmark::State& state) {
    Measure(state, [](AdapterContext* a) { MlmePeriodicExec1s(a); });
}
BENCHMARK(BM_OneSecondPass)->Arg(1)->Arg(4);

}  // namespace
