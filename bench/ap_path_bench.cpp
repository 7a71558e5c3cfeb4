// The access point's data path per MSDU with ten associated clients, on
// the newer generation's descriptors as the simulated chip builds them,
// each beside a 1,500-byte memcpy timed in the same run (the counter
// `vs_memcpy` is the path's time per frame over the copy's, whatever the
// MSDU's size, as the station's benches report theirs).
//  - Receive to the OS: a client's QoS frame for the distribution system,
//    from the ring's done bit to the OS's indication on the access point's
//    port (the OS's soft access point: a group-owner port); one frame per
//    pass and 256-frame passes, as the station's receive bench runs them.
//  - Receive bridged: a client's frame for another client in a driver-run
//    group, from the ring's done bit to the copy's descriptor on the
//    transmit ring; one frame and 64 frames per pass.
//  - Transmit: the OS's send call with 64 frames, each to one of the ten
//    clients in turn, to the descriptors on the ring.
// The fixture (adapter, rings, ports, clients) is built once per
// benchmark; the device's engine, its transmit-done side and the OS's
// returns run outside the timed part. Driver pool allocations are counted
// and must stay at zero.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/heap_count.h"
#include "bench/sim_adapter.h"
#include "bench/stopwatch.h"
#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/recv_data.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndis6/ndis6common_rx.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/ndiscommon/n6txrx_classify.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI_types.h"
#include "driver/platform/wdi/wdidatapath_rx.h"
#include "os/kernel/pool.h"
#include "os/wdi/datapath_rx.h"
#include "tests/support/air_sender.h"

namespace {

constexpr uint32_t kClients = 10;
constexpr uint16_t kApPortNumber = 1;
constexpr uint32_t kTxBatch = 64;
constexpr airtest::Mac kBssid = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
constexpr airtest::Mac kStation = {0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
constexpr airtest::Mac kServer = {0x02, 0x5C, 0x00, 0x00, 0x09, 0x01};
// The OS's soft access point runs on a group-owner port; a driver-run
// group (the one that forwards between its clients) on an access-point
// port in sub-state 3.
constexpr uint32_t kSubStateOsAp = 2;
constexpr uint32_t kSubStateDriverGroup = 3;

airtest::Mac Client(uint32_t i) { return {0x02, 0xC1, 0x00, 0x00, 0x00, static_cast<uint8_t>(i + 1)}; }

struct ApRig {
    ApRig(uint32_t portType, uint32_t subState) {
        host.Load(DriverEntry);
        host.AllocateAdapter();
        adapter = static_cast<AdapterContext*>(host.AdapterContext());
        device = std::make_unique<sim::Device>(function, *sim::FindChipModel(0x3A45),
                                               sim::DeviceOptions{.engineThread = false, .accessLog = false});
        device->SetTxSink([this](sim::TxFrame&&) { ++onAir; });
        benchrig::StartRings(host, adapter, function);
        adapter->NdisState = NDIS_STATE_RUNNING;
        // The send call and the bench run each pass themselves.
        benchrig::StartSendPath(adapter, &offered);
        NdisCommonInitAllocNBLs(adapter);
        MlmeQueueReset(&adapter->Mlme);

        station.Adapter = adapter;
        station.InUse = 1;
        station.PortType = PORT_TYPE_STATION;
        std::memcpy(station.MacAddress, kStation.data(), 6);
        adapter->Ports[0] = &station;

        ap.Adapter = adapter;
        ap.InUse = 1;
        ap.PortNumber = kApPortNumber;
        ap.PortType = portType;
        ap.PortSubState = subState;
        std::memcpy(ap.MacAddress, kBssid.data(), 6);
        std::memcpy(ap.CurrentBssid, kBssid.data(), 6);
        if (portType == PORT_TYPE_P2P_GO) {
            ap.GoStarted.store(1);
        } else {
            ap.ApStarted.store(1);
        }
        ap.QosEnabled = 1;
        ap.TxBudget = 255;
        ap.ChannelWidthCode = 1;
        DecideMaxTxRxProcessNumber(&ap);
        NBLsParkingInit(&ap);
        adapter->Ports[kApPortNumber] = &ap;

        MlmeSyncInitMacTabPool(adapter);
        MlmeSyncInitMacTab(adapter, &station, 1);
        MlmeSyncInitMacTab(adapter, &ap, 1);
        device->Radio().SetOwnAddress(kBssid);
        device->Radio().SetOwnBss({kBssid});
        for (uint32_t i = 0; i < kClients; ++i) {
            const airtest::Mac address = Client(i);
            MacTableEntry* e = MacTableInsertEntry(adapter, &ap, address.data(), 1);
            if (e == nullptr) continue;
            e->AssocState = 2;  // associated
            device->Radio().SetPeer(address, e->WlanIndex);
            ++clients;
        }

        os::wdi::WdiRxHandlers handlers;
        WdiRxDataPathSetup(adapter, &os.Api(), &handlers);
        os.Attach(adapter, handlers);
        os.SetKeepBytes(false);
        os.SetFillMetadata(false);
        os.Restart(0);
        os.Restart(kApPortNumber);
    }
    ~ApRig() {
        os.ReturnAll();
        Drain();
        NBLsParkingFree(&ap);
        MlmeSyncDeInitMacTab(adapter, &ap);
        MlmeSyncDeInitMacTab(adapter, &station);
        adapter->Ports[kApPortNumber] = nullptr;
        adapter->Ports[0] = nullptr;
        NdisCommonInitFreeNBLs(adapter);
        benchrig::StopRings(host, adapter);
        device.reset();
        host.FreeAdapter();
        host.Unload();
    }
    ApRig(const ApRig&) = delete;
    ApRig& operator=(const ApRig&) = delete;

    // What went to the ring leaves it; the frames waiting for their
    // transmit reports are completed.
    void Drain() { benchrig::DrainTx(*device, adapter); }

    os::wdi::WdiHost host;
    os::PciFunction function;
    std::unique_ptr<sim::Device> device;
    AdapterContext* adapter = nullptr;
    PortContext station{};
    PortContext ap{};
    os::wdi::RxDataPathHost os;
    uint32_t clients = 0;
    uint64_t onAir = 0;                // frames the device took off the transmit ring
    NET_BUFFER_LIST* offered = nullptr;  // the list the OS's next dequeue hands over
};

void Report(benchmark::State& state, const benchrig::Stopwatch& timed, double frames,
            const benchrig::AllocationTally& tally, const std::string& figure) {
    benchrig::ReportPerMsdu(state, frames, tally);
    benchrig::ReportVsMemcpy(state, timed.TotalSeconds() * 1e9 / frames, figure);
    if (tally.pool != 0) state.SkipWithError("allocated per frame");
}

// Runs the receive iterations over `frames`: each pass the device hears
// `perPass` of them and the driver's receive, with `alsoTimed` after it, is
// timed; `afterPass` clears up outside the timed part.
template <class AlsoTimed, class AfterPass>
void RxPasses(benchmark::State& state, ApRig& rig, const std::vector<sim::AirFrame>& frames,
              uint32_t perPass, benchrig::Stopwatch& timed, benchrig::AllocationTally& tally,
              AlsoTimed alsoTimed, AfterPass afterPass) {
    HifPciContext* hif = rig.adapter->HifPciContext;
    for (auto _ : state) {
        for (uint32_t done = 0; done < frames.size(); done += perPass) {
            for (uint32_t i = 0; i < perPass; ++i) rig.device->Hear(frames[done + i]);
            rig.device->StepUntilIdle();
            tally.Time(timed, [&] {
                N6PciGetRxDonePkt(hif, 0);
                N6PciRxThreadHandler(rig.adapter, 0);
                alsoTimed();
            });
            afterPass();
        }
        timed.Report(state);
    }
}

// A client's QoS data frame (TID 3) for `to`, as the air carries it.
std::vector<uint8_t> ClientFrame(uint32_t client, const airtest::Mac& to, uint16_t seq,
                                 size_t msdu) {
    // ToDS: address 1 the BSSID, 2 the client, 3 the destination (the
    // DataSpec's three addresses in frame order).
    airtest::DataSpec s;
    s.fromDs = false;
    s.da = kBssid;
    s.bssid = Client(client);
    s.sa = to;
    s.qos = true;
    s.tid = 3;
    s.seq = seq;
    s.payload = airtest::Payload(msdu > 8 ? msdu - 8 : 0, static_cast<uint8_t>(client + 1));
    return airtest::DataFrame(s);
}

// range(0): MSDU bytes; range(1): frames per receive pass. Frames come from
// the ten clients in turn.
void BM_ApRxToOs(benchmark::State& state) {
    ApRig rig(PORT_TYPE_P2P_GO, kSubStateOsAp);
    if (rig.clients != kClients) {
        state.SkipWithError("clients not associated");
        return;
    }
    const size_t msdu = static_cast<size_t>(state.range(0));
    const auto perPass = static_cast<uint32_t>(state.range(1));
    constexpr uint32_t kFramesPerIteration = 256;
    std::vector<sim::AirFrame> frames;
    for (uint32_t i = 0; i < kFramesPerIteration; ++i) {
        frames.push_back(airtest::OnAir(
            ClientFrame(i % kClients, kServer, static_cast<uint16_t>(i / kClients), msdu)));
    }
    benchrig::AllocationTally tally;
    benchrig::Stopwatch timed;
    RxPasses(state, rig, frames, perPass, timed, tally, [] {}, [&] { rig.os.ReturnAll(); });
    const uint64_t total = state.iterations() * kFramesPerIteration;
    if (rig.os.FrameCount() != total) state.SkipWithError("frames lost on the way to the OS");
    Report(state, timed, static_cast<double>(total), tally,
           "ap_rx/" + std::to_string(msdu) + "/" + std::to_string(perPass));
}
BENCHMARK(BM_ApRxToOs)
    ->ArgNames({"msdu", "per_pass"})
    ->Args({64, 1})
    ->Args({1500, 1})
    ->Args({1500, 256})
    ->UseManualTime();

// range(0): MSDU bytes; range(1): frames per pass. Client i sends to client
// i + 1; the timed part ends with the copies' descriptors on the ring.
void BM_ApRxBridged(benchmark::State& state) {
    ApRig rig(PORT_TYPE_AP, kSubStateDriverGroup);
    if (rig.clients != kClients) {
        state.SkipWithError("clients not associated");
        return;
    }
    const size_t msdu = static_cast<size_t>(state.range(0));
    const auto perPass = static_cast<uint32_t>(state.range(1));
    constexpr uint32_t kFramesPerIteration = 64;
    std::vector<sim::AirFrame> frames;
    for (uint32_t i = 0; i < kFramesPerIteration; ++i) {
        const uint32_t from = i % kClients;
        frames.push_back(airtest::OnAir(ClientFrame(from, Client((from + 1) % kClients),
                                                    static_cast<uint16_t>(i / kClients), msdu)));
    }
    benchrig::AllocationTally tally;
    benchrig::Stopwatch timed;
    RxPasses(
        state, rig, frames, perPass, timed, tally,
        [&] { NdisCommonHifDeQueuePacketByPort(&rig.ap, 0); }, [&] { rig.Drain(); });
    const uint64_t total = state.iterations() * kFramesPerIteration;
    if (rig.adapter->ApRxBridged.load() != total || rig.onAir != total) {
        state.SkipWithError("frames not forwarded to their clients");
    }
    if (rig.os.FrameCount() != 0) state.SkipWithError("a frame for a client reached the OS");
    Report(state, timed, static_cast<double>(total), tally,
           "ap_bridged/" + std::to_string(msdu) + "/" + std::to_string(perPass));
}
BENCHMARK(BM_ApRxBridged)
    ->ArgNames({"msdu", "per_pass"})
    ->Args({1500, 1})
    ->Args({1500, 64})
    ->UseManualTime();

// range(0): MSDU bytes. Each send call takes 64 frames, to the ten clients
// in turn.
void BM_ApTxToClients(benchmark::State& state) {
    ApRig rig(PORT_TYPE_P2P_GO, kSubStateOsAp);
    if (rig.clients != kClients) {
        state.SkipWithError("clients not associated");
        return;
    }
    const auto bytes = static_cast<uint32_t>(state.range(0));
    std::vector<benchrig::OsFrame> frames(kTxBatch);
    for (uint32_t i = 0; i < kTxBatch; ++i) {
        benchrig::OsFrame& f = frames[i];
        f.bytes.assign(bytes, 0x11);
        // Data, FromDS: address 1 the client, 2 the BSSID, 3 the source.
        f.bytes[0] = 0x08;
        f.bytes[1] = 0x02;
        const airtest::Mac to = Client(i % kClients);
        std::memcpy(&f.bytes[4], to.data(), 6);
        std::memcpy(&f.bytes[10], kBssid.data(), 6);
        std::memcpy(&f.bytes[16], kServer.data(), 6);
        f.Wrap();
    }
    benchrig::AllocationTally tally;
    benchrig::Stopwatch timed;
    rig.offered = benchrig::Chain(frames);
    for (auto _ : state) {
        tally.Time(timed, [&] { WdiTxDataSend(rig.adapter, kApPortNumber); });
        timed.Report(state);
        if (rig.offered != nullptr || TxDoneWaitqTotal(rig.adapter) != kTxBatch) {
            state.SkipWithError("the send call did not place every frame");
            break;
        }
        rig.Drain();
        rig.offered = benchrig::Chain(frames);
    }
    const uint64_t total = state.iterations() * kTxBatch;
    if (rig.onAir != total) state.SkipWithError("frames did not reach the ring");
    Report(state, timed, static_cast<double>(total), tally, "ap_tx/" + std::to_string(bytes));
}
BENCHMARK(BM_ApTxToClients)->Arg(64)->Arg(1500)->UseManualTime();

}  // namespace
