// Cost of parsing one beacon into a BSS entry, and of updating an entry as
// the scan table grows: the update goes through the BSSID index, so it does
// not grow with the table.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlmesync_beacon.h"

namespace {

std::vector<uint8_t> Beacon(uint32_t id) {
    std::vector<uint8_t> f(BEACON_FIXED_LEN, 0);
    f[0] = 0x80;
    for (int i = 0; i < 6; ++i) f[16 + i] = static_cast<uint8_t>(0x10 + i);
    f[20] = static_cast<uint8_t>(id >> 8);
    f[21] = static_cast<uint8_t>(id);
    f[34] = 0x11;
    auto add = [&](std::initializer_list<uint8_t> e) { f.insert(f.end(), e); };
    add({0, 6, 'b', 'e', 'n', 'c', 'h', static_cast<uint8_t>('0' + id % 10)});
    add({1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24});
    add({3, 1, 6});
    add({48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2, 0, 0});
    std::vector<uint8_t> ht(28, 0);
    ht[0] = 45, ht[1] = 26, ht[2] = 0x6E, ht[5] = 0xFF, ht[6] = 0xFF;
    f.insert(f.end(), ht.begin(), ht.end());
    add({221, 24, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, 0x81, 0x00, 0x03, 0xA4, 0x00, 0x00, 0x27,
         0xA4, 0x00, 0x00, 0x42, 0x43, 0x5E, 0x00, 0x62, 0x32, 0x2F, 0x00});
    return f;
}

struct World {
    std::unique_ptr<AdapterContext> adapter = std::make_unique<AdapterContext>();
    std::unique_ptr<PortContext> port = std::make_unique<PortContext>();
    uint8_t elements[BSS_FRAME_COPY_SIZE] = {};
    World() {
        adapter->Registry.FWBuildScnChList = 1;
        adapter->ChipInfo.MaxBandwidth = 3;
        port->Adapter = adapter.get();
        port->PhyMode = PHY_11BGN_MIXED;
    }
    int ParseAndStore(const std::vector<uint8_t>& f) {
        BeaconParseResult r;
        r.Elements = elements;
        if (!MlmeSyncPeerBeaconAndProbeRspSanity(adapter.get(), port.get(), f, {BAND_24G, 6}, &r))
            return -2;
        BssRxData d;
        d.Rssi = -50;
        d.RxChannel = 6;
        d.Beacon = true;
        d.Frame = f;
        return BssTableSetEntry(adapter.get(), port.get(), &adapter->ScanTab, r.Bssid, r, d);
    }
};

void BM_BeaconIntoEntry(benchmark::State& state) {
    World w;
    const auto f = Beacon(1);
    for (auto _ : state) benchmark::DoNotOptimize(w.ParseAndStore(f));
}
BENCHMARK(BM_BeaconIntoEntry)->Unit(benchmark::kMicrosecond);

// One update of an entry already in a table of `range(0)` entries, for the
// last entry inserted (the worst case of a linear search).
void BM_TableUpdate(benchmark::State& state) {
    World w;
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    for (uint32_t i = 0; i < n; ++i) w.ParseAndStore(Beacon(i));
    const auto last = Beacon(n - 1);
    for (auto _ : state) benchmark::DoNotOptimize(w.ParseAndStore(last));
}
BENCHMARK(BM_TableUpdate)->RangeMultiplier(4)->Range(1, 256)->Unit(benchmark::kMicrosecond);

}  // namespace
