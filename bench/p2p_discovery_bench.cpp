// Cost of one beacon or probe response heard during a Wi-Fi Direct
// discovery among a hundred devices: the frame's elements collected, its
// device found (or inserted) in the discovery table and updated, and its
// elements kept for the OS. The work buffer is the Wi-Fi Direct block's
// own, so no frame allocates; the counters say so.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/heap_count.h"
#include "driver/Common/mlme/mlme_types.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/p2pms.h"
#include "sim/air/p2p_device.h"

namespace {

constexpr uint32_t kDevices = 100;

// A probe response (or beacon) of device n as the simulated device sends it.
std::vector<uint8_t> Frame(uint32_t n, bool beacon) {
    sim::P2pDeviceDescription d;
    d.deviceAddress = {0x02, 0x50, 0xD0, 0x00, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    d.name = "bench-device";
    std::vector<uint8_t> f(24, 0);
    f[0] = beacon ? 0x80 : 0x50;
    std::copy(d.deviceAddress.begin(), d.deviceAddress.end(), f.begin() + 10);
    std::copy(d.deviceAddress.begin(), d.deviceAddress.end(), f.begin() + 16);
    f.resize(36, 0);
    f.insert(f.end(), {0, 7, 'D', 'I', 'R', 'E', 'C', 'T', '-'});
    f.insert(f.end(), {1, 8, 0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C});
    f.insert(f.end(), {3, 1, 6});
    std::vector<uint8_t> attributes;
    const uint8_t capability[2] = {0x25, 0};
    sim::AppendP2pAttribute(attributes, 2, capability);
    sim::AppendP2pAttribute(attributes, 13, sim::P2pDeviceInfoBody(d));
    const auto e = sim::P2pElements(attributes);
    f.insert(f.end(), e.begin(), e.end());
    return f;
}

struct World {
    std::unique_ptr<AdapterContext> adapter = std::make_unique<AdapterContext>();
    std::unique_ptr<PortContext> station = std::make_unique<PortContext>();
    std::unique_ptr<PortContext> device = std::make_unique<PortContext>();
    std::unique_ptr<P2pContext> p2p = std::make_unique<P2pContext>();
    std::vector<std::unique_ptr<MlmeQueueElement>> frames;
    World(bool beacon) {
        adapter->P2pContext = p2p.get();
        adapter->Ports[0] = station.get();
        adapter->Ports[1] = device.get();
        device->Adapter = station->Adapter = adapter.get();
        device->PortType = PORT_TYPE_P2P_DEVICE;
        device->InUse = 1;
        p2p->DevicePort = device.get();
        for (uint32_t n = 0; n < kDevices; ++n) {
            auto m = std::make_unique<MlmeQueueElement>();
            const auto f = Frame(n, beacon);
            std::copy(f.begin(), f.end(), m->Body);
            m->BodyLength = static_cast<uint32_t>(f.size());
            m->RecvChannel = 6;
            m->PortIndex = 1;
            frames.push_back(std::move(m));
        }
    }
    void Hear(const MlmeQueueElement& m) {
        P2pDiscoEntry* entry = nullptr;
        PeerP2pBeaconProbeRspAtScan(adapter.get(), device.get(), &m, 0, 6, &entry);
        P2pStoreScanElements(adapter.get(), entry, &m, -50);
    }
};

void Run(benchmark::State& state, bool beacon) {
    World w(beacon);
    for (const auto& m : w.frames) w.Hear(*m);  // the table holds the hundred
    uint32_t i = 0;
    const uint64_t heapBefore = benchrig::HeapAllocationCount();
    for (auto _ : state) {
        w.Hear(*w.frames[i]);
        i = (i + 1) % kDevices;
    }
    state.counters["heap_per_frame"] = benchmark::Counter(
        static_cast<double>(benchrig::HeapAllocationCount() - heapBefore) /
        static_cast<double>(state.iterations()));
}

void BM_P2pProbeResponseAmongHundred(benchmark::State& state) { Run(state, false); }
void BM_P2pBeaconAmongHundred(benchmark::State& state) { Run(state, true); }
BENCHMARK(BM_P2pProbeResponseAmongHundred)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_P2pBeaconAmongHundred)->Unit(benchmark::kMicrosecond);

}  // namespace
