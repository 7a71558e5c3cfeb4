// Driver CPU per MSDU on the transmit path, against the simulated device
// (engine stepped outside the timed part): from the OS's frame to the
// descriptor on the ring (packet, classification, mapping, hard transmit,
// descriptor, doorbell), beside a 1,500-byte memcpy. Pool allocations per
// frame are counted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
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
        adapter->Registry.AgeoutMsduReport = 300;
        adapter->Registry.Ageoutreport2 = 600;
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
