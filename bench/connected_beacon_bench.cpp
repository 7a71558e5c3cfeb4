// CPU per beacon of the connected BSS (about ten a second in life) through
// the connected-beacon action, for a beacon that changes nothing: parse,
// candidate entry refresh, the change checks. It must not allocate: the
// pool's count and the heap's are reported per beacon and stay at zero.
#include <benchmark/benchmark.h>

#include "bench/heap_count.h"
#include "driver/Common/mlme/mlmesync_peerbeacon.h"
#include "os/kernel/pool.h"
#include "tests/support/connected_port_world.h"

namespace {

void BM_ConnectedBeaconUnchanged(benchmark::State& state) {
    connectedworld::World w;
    const auto frame = connectedworld::Beacon(connectedworld::kBssid, connectedworld::kSsid,
                                              connectedworld::kChannel);
    static MlmeQueueElement e;
    connectedworld::World::Fill(&e, frame);
    MlmeSyncPeerBeacon(w.adapter.get(), &e);  // warm-up: the first one may record
    const uint32_t commands = connectedworld::CommandCount().load();
    uint64_t pool = 0, heap = 0, beacons = 0;
    for (auto _ : state) {
        const uint64_t poolBefore = os::PoolAllocationCount();
        const uint64_t heapBefore = benchrig::HeapAllocationCount();
        MlmeSyncPeerBeacon(w.adapter.get(), &e);
        pool += os::PoolAllocationCount() - poolBefore;
        heap += benchrig::HeapAllocationCount() - heapBefore;
        ++beacons;
    }
    const double n = static_cast<double>(beacons);
    state.counters["allocs_per_beacon"] = static_cast<double>(pool) / n;
    state.counters["heap_allocs_per_beacon"] = static_cast<double>(heap) / n;
    state.counters["commands"] = connectedworld::CommandCount().load() - commands;
    state.counters["ns_per_beacon"] =
        benchmark::Counter(n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (pool != 0 || heap != 0) state.SkipWithError("allocated per beacon");
}
BENCHMARK(BM_ConnectedBeaconUnchanged);

}  // namespace
