// Cost of posting an internal command and of draining it on the consumer side.
#include <benchmark/benchmark.h>

#include "driver/Common/common.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "os/wdi/host.h"

namespace {

// Posts one internal command and drains it at once on the same thread, so the figure covers both
// sides of the queue without any thread switch. Bench supplies the loaded driver with its control
// queue, command pool and port 0, and detaches the port before the adapter is freed.
struct Bench {
    os::wdi::WdiHost host;
    AdapterContext* adapter = nullptr;
    PortContext port{};

    Bench() {
        host.Load(DriverEntry);
        host.AllocateAdapter();
        adapter = static_cast<AdapterContext*>(host.AdapterContext());
        ZQInitCmdQueue(&adapter->ControlQueue);
        ZqInitInternalCmdPool(adapter);
        port.Adapter = adapter;
        adapter->Ports[0] = &port;
    }
    ~Bench() {
        adapter->Ports[0] = nullptr;
        ZqFreeInternalCmdPool(adapter);
        host.FreeAdapter();
        host.Unload();
    }
};

void BM_PostAndDrainInternalCmd(benchmark::State& state) {
    Bench b;
    const auto payloadSize = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> payload(payloadSize, 0x42);
    uint64_t handled = 0;
    // Static so that the handler below can reach it without a capture; it is set again on each run
    // because handled is a local.
    static uint64_t* counter = nullptr;
    counter = &handled;
    for (auto _ : state) {
        ZQEnqueueInternalCmd(b.adapter, &b.port, 0x10000200, payload.data(), payloadSize);
        NdisCommonDrainCmdQueue(
            b.adapter, &b.adapter->ControlQueue,
            [](AdapterContext*, InternalCmdBuffer*) { ++*counter; }, ZqReturnInternalCmdBuffer);
    }
    // One handler call per post is required, so a command that was never queued fails the run
    // instead of looking fast.
    if (handled != static_cast<uint64_t>(state.iterations())) state.SkipWithError("lost command");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostAndDrainInternalCmd)->Arg(0)->Arg(4)->Arg(1280);

}  // namespace

