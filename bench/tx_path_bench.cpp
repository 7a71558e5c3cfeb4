// Driver CPU per MSDU on the transmit path, against the simulated device
// (engine stepped outside the timed part): from the OS's send call to the
// descriptor on the ring (the dequeue of a list of frames, parking,
// packets, classification, mapping, hard transmit, descriptor, doorbell), and from the transmit-done report to the OS's
// completion with 1k, 4k and 16k frames waiting for theirs; beside a
// 1,500-byte memcpy. Pool and heap allocations per frame are counted.
// The send is timed once more on a protected link (the pairwise key
// installed): the chip encrypts, so the driver's part should stay that of
// a clear link, and every descriptor must ask for protection.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "bench/heap_count.h"
#include "bench/sim_adapter.h"
#include "bench/stopwatch.h"
#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI_types.h"
#include "os/kernel/pool.h"
#include "sim/device/radio_tx.h"

namespace {

constexpr uint32_t kBatch = 64;
constexpr uint8_t kBssid[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};

struct Frame : benchrig::OsFrame {
    uint16_t msduId = 0;  // of its packet while it waits for its report
};

struct Rig {
    explicit Rig(uint32_t frameBytes, uint32_t frameCount = kBatch) {
        host.Load(DriverEntry);
        host.AllocateAdapter();
        adapter = static_cast<AdapterContext*>(host.AdapterContext());
        device = std::make_unique<sim::Device>(function, *sim::FindChipModel(0x3A45),
                                               sim::DeviceOptions{.engineThread = false, .accessLog = false});
        device->SetTxSink([this](sim::TxFrame&& f) {
            if (sim::DecodeTxd(sim::Generation::Newer, f.bytes).isProtected) ++protectedFrames;
        });
        benchrig::StartRings(host, adapter, function);
        adapter->NdisState = 2;
        // The send call runs the pass itself.
        benchrig::StartSendPath(adapter, &offered);
        port = std::make_unique<PortContext>();
        port->Adapter = adapter;
        port->PortType = PORT_TYPE_STATION;
        adapter->Ports[0] = port.get();
        MlmeSyncInitMacTabPool(adapter);
        MlmeSyncInitMacTab(adapter, port.get());
        MacTableEntry* ap = MacTableInsertEntry(adapter, port.get(), kBssid, 1);
        ap->RoleType = 1;
        ap->Port = port.get();
        port->QosEnabled = 1;
        port->TxBudget = 255;
        NBLsParkingInit(port.get());
        frames.resize(frameCount);
        for (Frame& f : frames) {
            f.bytes.assign(frameBytes, 0x11);
            f.bytes[0] = 0x08;
            f.bytes[1] = 0x01;
            std::memcpy(&f.bytes[4], kBssid, 6);
            f.Wrap();
        }
    }
    ~Rig() {
        NBLsParkingFree(port.get());
        adapter->Ports[0] = nullptr;
        MlmeSyncDeInitMacTab(adapter, port.get());
        benchrig::StopRings(host, adapter);
        device.reset();
        host.FreeAdapter();
        host.Unload();
    }
    // Descriptors back from the device, packets back to the pool.
    // Sends frames [from, from + n) to the ring; the device takes them and
    // the ring's descriptors come back, the packets wait for their reports.
    void Send(uint32_t from, uint32_t n) {
        for (uint32_t i = from; i < from + n; ++i) {
            Frame& f = frames[i];
            f.nbl.Next = nullptr;
            TxFrameSetPending(&f.nbl, 1);
            TxDmaqPacket* p = TxDmaqAlloc(adapter, 0);
            f.msduId = p->MsduId;
            N6XmitGetTxbufToDmaq(adapter, 0, &f.nbl, &f.nb, p);
            XmitStaSendPacket(adapter, port.get(), p);
        }
        NdisCommonHifDeQueuePacketByPort(port.get(), 0);
    }
    // Offers every frame to the next send call as one list.
    void Offer() { offered = benchrig::Chain(frames); }
    void Reclaim() { benchrig::ReclaimTxRing(*device, adapter); }
    void Drain() { benchrig::DrainTx(*device, adapter); }

    // The link's pairwise key as the key property leaves it in the port: the
    // chip holds the key bytes, the driver only names the key in the
    // descriptor.
    void ProtectLink() {
        GroupKeySlot& k = port->GroupKeys[0];
        k.Cipher = CIPHER_ID_CCMP;
        k.KeyLength = 16;
        k.Valid = 1;
    }

    os::wdi::WdiHost host;
    os::PciFunction function;
    std::unique_ptr<sim::Device> device;
    AdapterContext* adapter = nullptr;
    std::unique_ptr<PortContext> port;
    std::vector<Frame> frames;
    NET_BUFFER_LIST* offered = nullptr;  // the list the OS's next dequeue hands over
    uint64_t protectedFrames = 0;  // descriptors that asked the chip to encrypt
};

void TxSendToRing(benchmark::State& state, bool protectedLink) {
    Rig rig(static_cast<uint32_t>(state.range(0)));
    if (protectedLink) rig.ProtectLink();
    benchrig::AllocationTally tally;
    benchrig::Stopwatch timed;
    rig.Offer();
    for (auto _ : state) {
        tally.Time(timed, [&] { WdiTxDataSend(rig.adapter, 0); });
        timed.Report(state);
        if (rig.offered != nullptr || TxDoneWaitqTotal(rig.adapter) != kBatch) {
            state.SkipWithError("the send call did not place every frame");
            break;
        }
        rig.Drain();
        rig.Offer();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
    benchrig::ReportPerMsdu(state, double(state.iterations()) * kBatch, tally);
    const uint64_t sent = state.iterations() * kBatch;
    benchrig::ReportVsMemcpy(state, timed.TotalSeconds() * 1e9 / double(sent),
                             std::string(protectedLink ? "tx_protected/" : "tx/") +
                                 std::to_string(state.range(0)));
    if (rig.protectedFrames != (protectedLink ? sent : 0)) {
        state.SkipWithError("descriptors did not ask for protection as the link has it");
    }
}
void BM_TxSendToRing(benchmark::State& state) { TxSendToRing(state, false); }
BENCHMARK(BM_TxSendToRing)->Arg(64)->Arg(1500)->UseManualTime();
void BM_TxSendToRingProtected(benchmark::State& state) { TxSendToRing(state, true); }
BENCHMARK(BM_TxSendToRingProtected)->Arg(64)->Arg(1500)->UseManualTime();

// A version-3 transmit-done report naming `ids`, in a receive packet as the
// ring hands it over.
RxDmaqPacket* MsduReport(AdapterContext* adapter, const uint16_t* ids, uint32_t n) {
    RxDmaqPacket* p = RxDmaqAlloc(adapter, 0);
    if (p == nullptr || p->DmaBufferSize < 8 + 4 * n) return p;
    const uint32_t bytes = 8 + 4 * n;
    const uint32_t words[2] = {bytes, 3u << 16};
    std::memcpy(p->DmaBuffer, words, sizeof(words));
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t w = uint32_t{ids[i]} << 16;
        std::memcpy(p->DmaBuffer + 8 + 4 * i, &w, 4);
    }
    p->ReceivedBytes = bytes;
    return p;
}

// range(0): MSDU bytes; range(1): frames waiting for their reports. Each
// pass sends kBatch frames and times the report of the kBatch oldest, so
// the done-wait queue keeps its length.
void BM_TxReportToCompletion(benchmark::State& state) {
    const auto inFlight = static_cast<uint32_t>(state.range(1));
    const uint32_t slots = inFlight + kBatch;
    Rig rig(static_cast<uint32_t>(state.range(0)), slots);
    std::deque<uint32_t> waiting;  // frame numbers in send order
    uint32_t next = 0;
    auto send = [&](uint32_t n) {
        rig.Send(next, n);
        rig.Reclaim();
        for (uint32_t i = 0; i < n; ++i) waiting.push_back((next + i) % slots);
        next = (next + n) % slots;
    };
    for (uint32_t sent = 0; sent < inFlight; sent += kBatch) send(std::min(kBatch, inFlight - sent));
    if (TxDoneWaitqTotal(rig.adapter) != inFlight) {
        state.SkipWithError("frames did not reach the done-wait queue");
        return;
    }
    HifPciContext* hif = rig.adapter->HifPciContext;
    benchrig::AllocationTally tally;
    uint16_t ids[kBatch];
    benchrig::Stopwatch timed;
    for (auto _ : state) {
        send(kBatch);
        for (uint32_t i = 0; i < kBatch; ++i) {
            ids[i] = rig.frames[waiting.front()].msduId;
            waiting.pop_front();
        }
        RxDmaqPacket* report = MsduReport(rig.adapter, ids, kBatch);
        tally.Time(timed, [&] { N6PciProcessMsduReport(hif, report); });
        timed.Report(state);
    }
    if (TxDoneWaitqTotal(rig.adapter) != inFlight) state.SkipWithError("reports lost frames");
    while (TxDmaqPacket* p = TxDoneWaitqDequeue(rig.adapter, TX_DONE_ID_HEAD)) {
        PlatformIndicateXmitPktToNdisNoComplete(rig.adapter, p);
    }
    benchrig::ReportPerMsdu(state, double(state.iterations()) * kBatch, tally);
}
BENCHMARK(BM_TxReportToCompletion)
    ->ArgNames({"msdu", "in_flight"})
    ->Args({64, 1024})
    ->Args({1500, 1024})
    ->Args({1500, 4096})
    ->Args({1500, 16000})
    ->UseManualTime();

}  // namespace
