// Driver CPU per MSDU on the transmit path, against the simulated device
// (engine stepped outside the timed part): from the OS's frame to the
// descriptor on the ring (packet, classification, mapping, hard transmit,
// descriptor, doorbell), and from the transmit-done report to the OS's
// completion, beside a 1,500-byte memcpy; and the completion cost as the
// done-wait queue grows. Pool allocations per frame are counted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench/sim_adapter.h"
#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "os/kernel/pool.h"
#include "sim/device/radio_tx.h"

namespace {

constexpr uint32_t kBatch = 64;
constexpr uint8_t kBssid[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};

void NoComplete(NDIS_HANDLE, uint32_t, NET_BUFFER_LIST*, NDIS_STATUS) {}

struct Frame {
    std::vector<uint8_t> bytes;
    MDL mdl;
    NET_BUFFER nb;
    NET_BUFFER_LIST nbl;
};

struct Rig {
    explicit Rig(uint32_t frameBytes) {
        host.Load(DriverEntry);
        host.AllocateAdapter();
        adapter = static_cast<AdapterContext*>(host.AdapterContext());
        device = std::make_unique<sim::Device>(function, *sim::FindChipModel(0x3A45),
                                               sim::DeviceOptions{false});
        device->SetTxSink([](sim::TxFrame&&) {});
        benchrig::StartRings(host, adapter, function);
        adapter->NdisState = 2;
        adapter->Registry.TpParameter1 = 25;
        adapter->WdiDataApi.TxComplete = NoComplete;
        adapter->DataPathReady.store(1);
        TxPathInit(adapter);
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
        frames.resize(kBatch);
        for (Frame& f : frames) {
            f.bytes.assign(frameBytes, 0x11);
            f.bytes[0] = 0x08;
            f.bytes[1] = 0x01;
            std::memcpy(&f.bytes[4], kBssid, 6);
            f.mdl.StartVa = f.bytes.data();
            f.mdl.ByteCount = frameBytes;
            f.nb.MdlChain = f.nb.CurrentMdl = &f.mdl;
            f.nb.DataLength = frameBytes;
            f.nbl.FirstNetBuffer = &f.nb;
            f.nbl.Flags = 1;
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
    void Drain() {
        device->StepUntilIdle();
        NdisCommonHifPciUpdateTxRingIdx(adapter->HifPciContext, 0);
        NdisCommonHifPciUpdateTxRingIdx(adapter->HifPciContext, 1);
        while (TxDmaqPacket* p = TxDoneWaitqDequeue(adapter, TX_DONE_ID_HEAD)) {
            PlatformIndicateXmitPktToNdisNoComplete(adapter, p);
        }
    }

    os::wdi::WdiHost host;
    os::PciFunction function;
    std::unique_ptr<sim::Device> device;
    AdapterContext* adapter = nullptr;
    std::unique_ptr<PortContext> port;
    std::vector<Frame> frames;
};

void BM_TxSendToRing(benchmark::State& state) {
    Rig rig(static_cast<uint32_t>(state.range(0)));
    uint64_t allocations = 0;
    for (auto _ : state) {
        const uint64_t before = os::PoolAllocationCount();
        for (Frame& f : rig.frames) {
            TxFrameSetPending(&f.nbl, 1);
            TxDmaqPacket* p = TxDmaqAlloc(rig.adapter, 0);
            N6XmitGetTxbufToDmaq(rig.adapter, 0, &f.nbl, &f.nb, p);
            XmitStaSendPacket(rig.adapter, rig.port.get(), p);
        }
        NdisCommonHifDeQueuePacketByPort(rig.port.get(), 0);
        allocations += os::PoolAllocationCount() - before;
        state.PauseTiming();
        rig.Drain();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
    state.counters["allocs_per_msdu"] =
        static_cast<double>(allocations) / (double(state.iterations()) * kBatch);
}
BENCHMARK(BM_TxSendToRing)->Arg(64)->Arg(1500);

// Packets of `count` frames in the done-wait queue, as sent.
void FillDoneWait(Rig& rig, uint32_t count, std::vector<TxDmaqPacket*>* out) {
    for (uint32_t i = 0; i < count; ++i) {
        TxDmaqPacket* p = TxDmaqAlloc(rig.adapter, 0);
        Frame& f = rig.frames[i % kBatch];
        p->Kind = TX_PKT_KIND_OS_FRAME;
        p->OsFrame = 1;
        p->Port = rig.port.get();
        p->NetBufferList = &f.nbl;
        p->Header = f.bytes.data();
        p->MappedLength = static_cast<uint32_t>(f.bytes.size());
        TxDoneWaitqEnqueue(rig.adapter, p);
        out->push_back(p);
    }
}

void CompleteReports(benchmark::State& state, uint32_t depth, uint32_t frameBytes) {
    Rig rig(frameBytes);
    std::vector<TxDmaqPacket*> queued;
    FillDoneWait(rig, depth, &queued);
    std::mt19937 rng(1);
    uint64_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A report of kBatch ids from anywhere in the queue.
        std::vector<uint16_t> ids;
        std::vector<size_t> at;
        for (uint32_t i = 0; i < kBatch; ++i) {
            const size_t k = rng() % queued.size();
            at.push_back(k);
            ids.push_back(queued[k]->MsduId);
        }
        std::sort(at.begin(), at.end());
        at.erase(std::unique(at.begin(), at.end()), at.end());
        const std::vector<uint8_t> bytes = sim::BuildMsduReport(5, ids);
        RxDmaqPacket* report = RxDmaqAlloc(rig.adapter, 1);
        std::memcpy(report->DmaBuffer, bytes.data(), bytes.size());
        report->ReceivedBytes = static_cast<uint32_t>(bytes.size());
        for (size_t k : at) {
            TxFrameSetPending(static_cast<NET_BUFFER_LIST*>(queued[k]->NetBufferList), 1);
        }
        const uint64_t before = os::PoolAllocationCount();
        state.ResumeTiming();
        N6PciProcessMsduReport(rig.adapter->HifPciContext, report);
        state.PauseTiming();
        allocations += os::PoolAllocationCount() - before;
        // The completed packets go back into the queue as new ones.
        for (size_t k : at) {
            TxDmaqPacket* p = TxDmaqAlloc(rig.adapter, 0);
            Frame& f = rig.frames[k % kBatch];
            p->Kind = TX_PKT_KIND_OS_FRAME;
            p->OsFrame = 1;
            p->Port = rig.port.get();
            p->NetBufferList = &f.nbl;
            p->Header = f.bytes.data();
            p->MappedLength = static_cast<uint32_t>(f.bytes.size());
            TxDoneWaitqEnqueue(rig.adapter, p);
            queued[k] = p;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
    state.counters["allocs_per_msdu"] =
        static_cast<double>(allocations) / (double(state.iterations()) * kBatch);
    while (TxDmaqPacket* p = TxDoneWaitqDequeue(rig.adapter, TX_DONE_ID_HEAD)) TxDmaqFree(rig.adapter, p);
}

void BM_TxReportToCompletion(benchmark::State& state) {
    CompleteReports(state, 1024, static_cast<uint32_t>(state.range(0)));
}
BENCHMARK(BM_TxReportToCompletion)->Arg(64)->Arg(1500);

void BM_TxCompletionByDepth(benchmark::State& state) {
    CompleteReports(state, static_cast<uint32_t>(state.range(0)), 1500);
}
BENCHMARK(BM_TxCompletionByDepth)->Arg(1024)->Arg(4096)->Arg(16000);

void BM_Memcpy1500(benchmark::State& state) {
    std::vector<uint8_t> a(1500, 1);
    std::vector<uint8_t> b(1500);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size());
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Memcpy1500);

}  // namespace
