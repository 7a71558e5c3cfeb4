// Cost of one beacon during a scan with 1, 64 and 256 BSSs already known
// (scan action: parse, scan-table entry, repository merge), with the pool
// and heap allocations per beacon as counters: the cost should not grow
// with the table; and the OS's BSS-list query over 256
// entries, alone and while another thread keeps feeding beacons.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/heap_count.h"
#include "bench/stopwatch.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlmesync_scanbeacon.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/wdi/wdiproperty.h"
#include "os/kernel/pool.h"
#include "os/wdi/host.h"
#include "tests/support/bss_frames.h"

namespace {

// Feeds numbered beacons into a loaded driver with no radio and no MLME thread: the calling thread
// runs the scan action itself. Element turns a number into a received beacon, Fill sends the first
// n through the action to populate the tables, and the benchmarks then time either a repeat of a
// known beacon or the OS's list query. The adapter points at the port held here, so the destructor
// detaches it before the adapter is freed.
struct ScanWorld {
    os::wdi::WdiHost host;
    AdapterContext* adapter = nullptr;
    PortContext port{};
    ScanWorld() {
        host.Load(DriverEntry);
        host.AllocateAdapter();
        adapter = static_cast<AdapterContext*>(host.AdapterContext());
        port.Adapter = adapter;
        port.PortType = 1;
        port.PhyMode = PHY_11HE;
        port.HtEnable = port.VhtEnable = port.HeEnable = 1;
        adapter->Ports[0] = &port;
        adapter->ChipInfo.MaxBandwidth = 3;
        adapter->Registry.ScanListByRssi = 1;
        adapter->Registry.ScoreboardAlg = 1;
        adapter->Defaults.BssRepositAgeOutTime = 600;
        // n ends at 21: thirteen 2.4 GHz channels, then eight 5 GHz ones.
        uint32_t n = 0;
        for (uint8_t c = 1; c <= 13; ++c) adapter->ChannelList[n++] = {c, BAND_24G};
        for (uint8_t c : {36, 40, 44, 48, 149, 153, 157, 161}) adapter->ChannelList[n++] = {c, BAND_5G};
        adapter->ChannelListNum = static_cast<uint8_t>(n);
        MlmeRepositTableInit(adapter);
    }
    ~ScanWorld() {
        MlmeFreeRepositTable(adapter);
        adapter->Ports[0] = nullptr;
        host.FreeAdapter();
        host.Unload();
    }
    // The same id gives the same beacon, so repeating an id replays a known BSS. Id 300, for
    // example, passes 1 and 44 to MacOf and gets channel 4 and 20 stations.
    static void Element(MlmeQueueElement& e, uint32_t id) {
        bsstest::ApSpec ap{.bssid = bsstest::MacOf(static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)),
                           .ssid = "bench" + std::to_string(id),
                           .channel = static_cast<uint8_t>(1 + id % 11),
                           .rsn = true,
                           .stations = static_cast<int>(id % 40)};
        const auto f = bsstest::Frame(ap);
        e.MachineId = SYNC_STATE_MACHINE;
        e.MsgId = 3;
        // id is unsigned, so the subtraction wraps, and the narrowing cast brings the negative
        // value back: id 7 gives -47. The range is -40 to -89.
        e.Rssi[0] = e.Rssi[1] = static_cast<int8_t>(-40 - id % 50);
        e.RecvBand = BAND_24G;
        e.RecvChannel = ap.channel;
        e.BodyLength = static_cast<uint32_t>(f.size());
        std::memcpy(e.Body, f.data(), f.size());
    }
    void Fill(uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            // Element sets only some of the fields; a new element per beacon leaves the rest zero.
            auto e = std::make_unique<MlmeQueueElement>();
            Element(*e, i);
            MlmeSyncPeerBeaconAtScanAction(adapter, e.get());
        }
    }
};

void BM_BeaconDuringScan(benchmark::State& state) {
    ScanWorld w;
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    w.Fill(n);
    auto last = std::make_unique<MlmeQueueElement>();
    // The same beacon Fill sent last, so the timed loop repeats a known BSS instead of adding one.
    ScanWorld::Element(*last, n - 1);
    // Both counts are read after the fill, so the set-up's allocations are not charged to the
    // timed beacons.
    const uint64_t allocationsBefore = os::PoolAllocationCount();
    const uint64_t heapBefore = benchrig::HeapAllocationCount();
    // A clock of its own, because the time per beacon is also stored in RunFigures below.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) MlmeSyncPeerBeaconAtScanAction(w.adapter, last.get());
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    const auto beacons = static_cast<double>(state.iterations());
    state.counters["allocs_per_beacon"] =
        static_cast<double>(os::PoolAllocationCount() - allocationsBefore) / beacons;
    state.counters["heap_allocs_per_beacon"] =
        static_cast<double>(benchrig::HeapAllocationCount() - heapBefore) / beacons;
    state.counters["repository"] = w.adapter->BssRepositTab.Count;
    // Kept for the goal that a beacon cost the same at 1 and 256 known BSSs.
    benchrig::RunFigures()["scan/" + std::to_string(n)] = spent.count() / beacons;
}
BENCHMARK(BM_BeaconDuringScan)->Arg(1)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

// range(0): 1 while another thread plays the MLME thread of a running scan.
void BM_BssListQuery256(benchmark::State& state) {
    ScanWorld w;
    w.Fill(BSS_TABLE_SIZE);
    std::atomic<bool> stop{false};
    std::thread scanner;
    if (state.range(0) != 0) {
        scanner = std::thread([&] {
            auto frames = std::make_unique<MlmeQueueElement[]>(16);
            // Ids 0, 16, up to 240, spread over the BSSs already filled in. They are built before
            // the loop, so the thread then spends its time in the scan action.
            for (uint32_t i = 0; i < 16; ++i) ScanWorld::Element(frames[i], i * 16);
            for (uint32_t i = 0; !stop.load(std::memory_order_relaxed); ++i)
                MlmeSyncPeerBeaconAtScanAction(w.adapter, &frames[i % 16]);
        });
    }
    uint32_t rounds = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(WdiPropertyGetBssEntryList(w.adapter, nullptr, nullptr));
        // Clears the host's collected indications every 16 queries, outside the timed part, so
        // they do not pile up over a long run. The scanner keeps running meanwhile.
        if (++rounds % 16 == 0) {
            state.PauseTiming();
            w.host.ClearIndications();
            state.ResumeTiming();
        }
    }
    // The scanner uses w, so it must be joined before w is destroyed; joining also makes the count
    // below a read without a concurrent writer.
    stop.store(true);
    if (scanner.joinable()) scanner.join();
    state.counters["entries"] = w.adapter->BssRepositTab.Count;
}
// Real time, so that a query's waiting on the scanner thread counts too; CPU time would leave it
// out.
BENCHMARK(BM_BssListQuery256)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
