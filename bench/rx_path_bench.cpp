// Driver time per received MSDU, from the ring's done bit to the OS's
// in-order indication (the OS pulling the batch included): descriptor
// parse, port and peer, filter, header conversion, NBL wrap and the batch
// announcement, on the newer generation's descriptors as the simulated
// chip builds them. One frame per receive pass (in order, one indication
// each) and 256-frame passes (one indication per batch), at 64 and 1,500
// bytes, each over a 1,500-byte memcpy timed in the same run (`vs_memcpy`).
// The device runs without its register access log (a host-cost rig); its
// engine and the OS's returns run outside the timed part. Driver pool
// allocations must stay at zero; heap allocations of the whole process (the
// OS's and the simulator's side included) are counted beside them. Beside it, the same 1,500-byte path under a
// block-ack agreement with reordering: in order, and shuffled within 64 and
// within 256 sequence numbers. And the first path once more on a protected
// link: the frames come encrypted under the pairwise key, the chip decrypts
// them outside the timed part and the driver adds its replay check; every
// frame must reach the OS. The sender encrypts an iteration's frames once:
// on the air that work is another machine's, and redone before each pass it
// only cooled this host's caches for the pass. Each iteration starts as
// after a rekey (the pairwise replay counters start again), so the same
// packet numbers pass the check every time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/heap_count.h"
#include "bench/stopwatch.h"
#include "bench/sim_adapter.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/recv_ba.h"
#include "driver/Common/recv_data.h"
#include "driver/Common/recv_reorder.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndis6/ndis6common_rx.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "driver/platform/ndiscommon/n6txrx_classify.h"
#include "driver/platform/wdi/wdidatapath_rx.h"
#include "os/kernel/pool.h"
#include "os/wdi/datapath_rx.h"
#include "sim/crypto/frame_crypto.h"
#include "sim/device/link_keys.h"
#include "tests/support/air_sender.h"

namespace {

constexpr airtest::Mac kSta = {0x02, 0, 0, 0, 0, 1};
constexpr airtest::Mac kAp = {0x02, 0xAA, 0, 0, 0, 1};

struct Rig {
    Rig() {
        host.Load(DriverEntry);
        host.AllocateAdapter();
        adapter = static_cast<AdapterContext*>(host.AdapterContext());
        device = std::make_unique<sim::Device>(function, *sim::FindChipModel(0x3A45),
                                               sim::DeviceOptions{.engineThread = false, .accessLog = false});
        benchrig::StartRings(host, adapter, function);
        adapter->Registry.TxRxThreadMode = 1;
        NdisCommonInitAllocNBLs(adapter);
        MlmeQueueReset(&adapter->Mlme);
        port.Adapter = adapter;
        port.InUse = 1;
        port.PortType = 1;
        std::memcpy(port.MacAddress, kSta.data(), 6);
        std::memcpy(port.CurrentBssid, kAp.data(), 6);
        port.UserCfg.ConnectionFlags = CONN_FLAG_INFRA | CONN_FLAG_MEDIA_CONNECTED;
        // A 40 MHz link: batches of 64 frames.
        port.ChannelWidthCode = 1;
        DecideMaxTxRxProcessNumber(&port);
        adapter->Ports[0] = &port;
        MlmeSyncInitMacTabPool(adapter);
        MlmeSyncInitMacTab(adapter, &port, 1);
        MacTableEntry* ap = MlmeSyncMacTabMatchedRoleType(&port, 1);
        std::memcpy(ap->Addr, kAp.data(), 6);
        device->Radio().SetOwnAddress(kSta);
        device->Radio().SetPeer(kAp, ap->WlanIndex);
        device->Radio().SetOwnBss({kAp});
        adapter->NdisState = NDIS_STATE_RUNNING;
        os::wdi::WdiRxHandlers handlers;
        WdiRxDataPathSetup(adapter, &os.Api(), &handlers);
        os.Attach(adapter, handlers);
        os.SetKeepBytes(false);
        os.SetFillMetadata(false);
        os.Restart(0);
    }
    ~Rig() {
        os.ReturnAll();
        MlmeSyncDeInitMacTab(adapter, &port);
        adapter->Ports[0] = nullptr;
        NdisCommonInitFreeNBLs(adapter);
        benchrig::StopRings(host, adapter);
        device.reset();
        host.FreeAdapter();
        host.Unload();
    }
    os::wdi::WdiHost host;
    os::PciFunction function;
    std::unique_ptr<sim::Device> device;
    AdapterContext* adapter = nullptr;
    PortContext port{};
    os::wdi::RxDataPathHost os;
};

void RxMsduToIndication(benchmark::State& state, bool protectedLink) {
    Rig rig;
    HifPciContext* hif = rig.adapter->HifPciContext;
    const std::vector<uint8_t> key(16, 0x5C);
    MacTableEntry* ap = MlmeSyncMacTabMatchedRoleType(&rig.port, 1);
    if (protectedLink) rig.device->LinkKeys().SetPairwise(ap->WlanIndex, sim::LinkCipher::Ccmp128, key);
    const size_t msdu = static_cast<size_t>(state.range(0));
    const uint32_t perPass = static_cast<uint32_t>(state.range(1));
    constexpr uint32_t kFramesPerIteration = 256;
    airtest::DataSpec s;
    s.da = kSta;
    s.bssid = kAp;
    s.sa = kAp;
    s.qos = true;
    s.tid = 3;
    s.payload = airtest::Payload(msdu > 8 ? msdu - 8 : 0, 1);
    std::vector<sim::AirFrame> frames;
    for (uint32_t i = 0; i < kFramesPerIteration; ++i) {
        s.seq = static_cast<uint16_t>(i);
        const std::vector<uint8_t> clear = airtest::DataFrame(s);
        frames.push_back(airtest::OnAir(
            protectedLink ? *sim::EncryptMpdu(sim::FrameCipher::Ccmp128, key, 0, i + 1, clear) : clear));
    }
    benchrig::AllocationTally tally;
    benchrig::Stopwatch timed;
    for (auto _ : state) {
        if (protectedLink) {
            for (uint64_t& counter : ap->Ba.UcReplay) counter = 0;
            for (uint16_t& seq : ap->Ba.UcReplayAmsduSeq) seq = 0xFFFF;
        }
        for (uint32_t done = 0; done < kFramesPerIteration; done += perPass) {
            for (uint32_t i = 0; i < perPass; ++i) rig.device->Hear(frames[done + i]);
            rig.device->StepUntilIdle();
            tally.Time(timed, [&] {
                N6PciGetRxDonePkt(hif, 0);
                N6PciRxThreadHandler(rig.adapter, 0);
            });
            rig.os.ReturnAll();
        }
        timed.Report(state);
    }
    const uint64_t total = state.iterations() * kFramesPerIteration;
    if (rig.os.FrameCount() != total) state.SkipWithError("frames lost on the way");
    benchrig::ReportPerMsdu(state, static_cast<double>(total), tally);
    benchrig::ReportVsMemcpy(state, timed.TotalSeconds() * 1e9 / static_cast<double>(total),
                             std::string(protectedLink ? "rx_protected/" : "rx/") +
                                 std::to_string(msdu) + "/" + std::to_string(perPass),
                             perPass == 256 ? 6 : 0);
    if (tally.pool != 0) state.SkipWithError("allocated per frame");
}
void BM_RxMsduToIndication(benchmark::State& state) { RxMsduToIndication(state, false); }
BENCHMARK(BM_RxMsduToIndication)
    ->ArgNames({"msdu", "per_pass"})
    ->Args({64, 1})
    ->Args({1500, 1})
    ->Args({64, 256})
    ->Args({1500, 256})
    ->UseManualTime();
void BM_RxMsduToIndicationProtected(benchmark::State& state) { RxMsduToIndication(state, true); }
BENCHMARK(BM_RxMsduToIndicationProtected)
    ->ArgNames({"msdu", "per_pass"})
    ->Args({64, 1})
    ->Args({1500, 1})
    ->Args({1500, 256})
    ->UseManualTime();

// 4,096 sequence numbers in 16 passes of 256 frames under an agreement of
// window 256 on TID 3; range(0) is the span within which each pass is
// shuffled (1: in order).
void BM_RxMsduReordered(benchmark::State& state) {
    Rig rig;
    HifPciContext* hif = rig.adapter->HifPciContext;
    for (PlatformTimer& t : rig.port.RxReorderAgeoutTimers) {
        PlatformCreateTimer(&rig.port, &t, RxReorderPacketAgeoutTimerCallback, 0,
                            "RxReorderAgeoutTimer");
    }
    rig.adapter->Registry.Ageout = 100;
    MacTableEntry* ap = MlmeSyncMacTabMatchedRoleType(&rig.port, 1);
    BATableInsertEntry(rig.adapter, &rig.port, ap->WlanIndex, 0, 4095, 3, 256, 0, 1);
    ap->Ba.Tracker[3] = {0, 0, 0, 1};  // synchronised: every frame is reordered
    const size_t span = static_cast<size_t>(state.range(0));
    constexpr uint32_t kPass = 256;
    airtest::DataSpec s;
    s.da = kSta;
    s.bssid = kAp;
    s.sa = kAp;
    s.qos = true;
    s.tid = 3;
    s.payload = airtest::Payload(1500 - 8, 1);
    std::vector<sim::AirFrame> frames;
    for (uint32_t i = 0; i < 4096; ++i) {
        s.seq = static_cast<uint16_t>(i);
        frames.push_back(airtest::OnAir(airtest::DataFrame(s)));
    }
    std::mt19937 rng(5);
    for (size_t from = 0; from < frames.size(); from += span) {
        std::shuffle(frames.begin() + static_cast<long>(from),
                     frames.begin() + static_cast<long>(std::min(frames.size(), from + span)), rng);
    }
    benchrig::AllocationTally tally;
    uint64_t total = 0;
    benchrig::Stopwatch timed;
    const auto sequenceSpace = [&](benchrig::AllocationTally& counted) {
        for (uint32_t done = 0; done < frames.size(); done += kPass) {
            for (uint32_t i = 0; i < kPass; ++i) rig.device->Hear(frames[done + i]);
            rig.device->StepUntilIdle();
            counted.Time(timed, [&] {
                N6PciGetRxDonePkt(hif, 0);
                N6PciRxThreadHandler(rig.adapter, 0);
            });
            rig.os.ReturnAll();
        }
        total += frames.size();
    };
    // One untimed turn of the sequence space first: the OS's frame-metadata
    // lookaside list fills as the first frames reach it, as it does once
    // after a data path starts; what is measured is the path once warm.
    benchrig::AllocationTally warmUp;
    sequenceSpace(warmUp);
    timed = {};
    for (auto _ : state) {
        sequenceSpace(tally);
        timed.Report(state);
    }
    BATableTearRECEntry(rig.adapter, &rig.port, 3, ap->WlanIndex, 0);
    for (PlatformTimer& t : rig.port.RxReorderAgeoutTimers) {
        PlatformCancelTimer(&t, nullptr);
        PlatformReleaseTimer(&t);
    }
    rig.os.ReturnAll();
    if (rig.os.FrameCount() != total) state.SkipWithError("frames lost or repeated");
    total -= frames.size();  // the warm-up's
    benchrig::ReportPerMsdu(state, static_cast<double>(total), tally);
    benchrig::ReportVsMemcpy(state, timed.TotalSeconds() * 1e9 / static_cast<double>(total),
                             "rx_reordered/" + std::to_string(span));
    benchrig::RunFigures()["allocs/rx_reordered/" + std::to_string(span)] =
        static_cast<double>(tally.pool + tally.heap) / static_cast<double>(total);
    // The age-out timer is re-armed as frames wait: a kernel timer's set
    // allocates nothing, and neither does anything else on the way.
    if (tally.pool != 0 || tally.heap != 0) state.SkipWithError("allocated per frame");
}
BENCHMARK(BM_RxMsduReordered)->ArgName("shuffled_within")->Arg(1)->Arg(64)->Arg(256)->UseManualTime();

// Re-arming a driver timer (as the reordering's age-out does while frames
// wait), alone: nanoseconds per arm, and no allocation of any kind.
void BM_TimerRearm(benchmark::State& state) {
    Rig rig;
    PlatformTimer timer{};
    PlatformCreateTimer(&rig.port, &timer, RxReorderPacketAgeoutTimerCallback, 0, "RearmBench");
    benchrig::AllocationTally tally;
    benchrig::Stopwatch timed;
    uint32_t ms = 100;
    for (auto _ : state) {
        tally.Time(timed, [&] {
            for (uint32_t i = 0; i < 64; ++i) PlatformArmTimer(&rig.port, &timer, ms + i % 7);
        });
        timed.Report(state);
    }
    PlatformCancelTimer(&timer, nullptr);
    PlatformReleaseTimer(&timer);
    const double arms = static_cast<double>(state.iterations()) * 64;
    state.counters["allocs_per_arm"] = static_cast<double>(tally.pool) / arms;
    state.counters["heap_allocs_per_arm"] = static_cast<double>(tally.heap) / arms;
    state.counters["ns_per_arm"] =
        benchmark::Counter(arms, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    benchrig::RunFigures()["allocs/timer_rearm"] = static_cast<double>(tally.pool + tally.heap) / arms;
    if (tally.pool != 0 || tally.heap != 0) state.SkipWithError("a timer's set allocated");
}
BENCHMARK(BM_TimerRearm)->UseManualTime();

// What one pause and resume of the library's timer would add to a timed
// region on this machine (reading the thread's CPU time is a system call,
// dearer under a hypervisor): the reason the data-path benchmarks time
// their driver calls with a stopwatch of their own.
void BM_PauseResumeOverhead(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PauseResumeOverhead);

void BM_Memcpy1500(benchmark::State& state) {
    std::vector<uint8_t> from(1500, 0x5A);
    std::vector<uint8_t> to(1500);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_copy"] = benchmark::Counter(
        static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Memcpy1500);

}  // namespace
