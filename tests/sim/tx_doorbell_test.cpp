// The doorbell of the data rings: one drain pass tells the device of its
// whole batch with one CPU-index write, and a pass cut short still tells it
// of the descriptors already placed. The simulated device's engine runs only
// when stepped, so what it takes shows what the doorbell told it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench/sim_adapter.h"
#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI_types.h"
#include "sim/device/radio_tx.h"

namespace {

constexpr uint8_t kBssid[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};

uint32_t gFailedCompletions = 0;
void CountCompletion(NDIS_HANDLE, uint32_t, NET_BUFFER_LIST* chain, NDIS_STATUS status) {
    for (NET_BUFFER_LIST* f = chain; f != nullptr; f = f->Next) {
        if (status != STATUS_SUCCESS) ++gFailedCompletions;
    }
}

struct Frame {
    std::vector<uint8_t> bytes;
    MDL mdl;
    NET_BUFFER nb;
    NET_BUFFER_LIST nbl;
};

class TxDoorbell : public ::testing::Test {
protected:
    void SetUp() override {
        gFailedCompletions = 0;
        host_.Load(DriverEntry);
        host_.AllocateAdapter();
        adapter_ = static_cast<AdapterContext*>(host_.AdapterContext());
        device_ = std::make_unique<sim::Device>(function_, *sim::FindChipModel(0x3A45),
                                                sim::DeviceOptions{false});
        device_->SetTxSink([this](sim::TxFrame&&) { ++taken_; });
        benchrig::StartRings(host_, adapter_, function_);
        adapter_->NdisState = 2;
        adapter_->WdiDataApi.TxComplete = CountCompletion;
        adapter_->DataPathReady.store(1);
        TxPathInit(adapter_);
        port_ = std::make_unique<PortContext>();
        port_->Adapter = adapter_;
        port_->PortType = PORT_TYPE_STATION;
        adapter_->Ports[0] = port_.get();
        MlmeSyncInitMacTabPool(adapter_);
        MlmeSyncInitMacTab(adapter_, port_.get());
        MacTableEntry* ap = MacTableInsertEntry(adapter_, port_.get(), kBssid, 1);
        ap->RoleType = 1;
        ap->Port = port_.get();
        port_->QosEnabled = 1;
        port_->TxBudget = 255;
        NBLsParkingInit(port_.get());
    }
    void TearDown() override {
        device_->StepUntilIdle();
        NdisCommonHifPciUpdateTxRingIdx(adapter_->HifPciContext, 0);
        NdisCommonHifPciUpdateTxRingIdx(adapter_->HifPciContext, 1);
        while (TxDmaqPacket* p = TxDoneWaitqDequeue(adapter_, TX_DONE_ID_HEAD)) {
            PlatformIndicateXmitPktToNdisNoComplete(adapter_, p);
        }
        while (TxDmaqPacket* p = TxProcqDequeue(adapter_, 0)) {
            PlatformIndicateXmitPktToNdisNoComplete(adapter_, p);
        }
        NBLsParkingFree(port_.get());
        adapter_->Ports[0] = nullptr;
        MlmeSyncDeInitMacTab(adapter_, port_.get());
        benchrig::StopRings(host_, adapter_);
        device_.reset();
        host_.FreeAdapter();
        host_.Unload();
    }

    // Queues `count` best-effort frames on the port's TX process queue (not
    // yet on the ring); returns their packets.
    std::vector<TxDmaqPacket*> Queue(uint32_t count) {
        std::vector<TxDmaqPacket*> packets;
        for (uint32_t i = 0; i < count; ++i) {
            auto& f = frames_.emplace_back(std::make_unique<Frame>());
            f->bytes.assign(200, 0x11);
            f->bytes[0] = 0x08;
            f->bytes[1] = 0x01;
            std::memcpy(&f->bytes[4], kBssid, 6);
            f->mdl.StartVa = f->bytes.data();
            f->mdl.ByteCount = static_cast<uint32_t>(f->bytes.size());
            f->nb.MdlChain = f->nb.CurrentMdl = &f->mdl;
            f->nb.DataLength = f->mdl.ByteCount;
            f->nbl.FirstNetBuffer = &f->nb;
            f->nbl.Flags = 1;
            TxFrameSetPending(&f->nbl, 1);
            TxDmaqPacket* p = TxDmaqAlloc(adapter_, 0);
            EXPECT_EQ(N6XmitGetTxbufToDmaq(adapter_, 0, &f->nbl, &f->nb, p), STATUS_SUCCESS);
            EXPECT_EQ(XmitStaSendPacket(adapter_, port_.get(), p), STATUS_SUCCESS);
            packets.push_back(p);
        }
        return packets;
    }

    // CPU-index writes to the ring's register since the log was cleared.
    uint32_t DoorbellWrites(uint32_t ring) const {
        const uint32_t reg = adapter_->HifPciContext->TxRing[ring].Regs.CpuIndex;
        uint32_t n = 0;
        for (const sim::RegisterAccess& a : device_->AccessLog()) {
            if (a.write && (a.address == reg || a.barOffset == reg)) ++n;
        }
        return n;
    }

    os::wdi::WdiHost host_;
    os::PciFunction function_;
    std::unique_ptr<sim::Device> device_;
    AdapterContext* adapter_ = nullptr;
    std::unique_ptr<PortContext> port_;
    std::vector<std::unique_ptr<Frame>> frames_;
    uint32_t taken_ = 0;  // frames the device took from its rings
};

}  // namespace

// Best effort (TID 0, TX queue 0) goes to data ring 1, without a block-ack
// session.
TEST_F(TxDoorbell, OnePassWritesTheCpuIndexOnceAndTheDeviceTakesEveryFrame) {
    Queue(64);
    device_->ClearAccessLog();
    NdisCommonHifDeQueuePacketByPort(port_.get(), 0);
    EXPECT_EQ(DoorbellWrites(1), 1u);
    EXPECT_EQ(DoorbellWrites(0), 0u);
    device_->StepUntilIdle();
    EXPECT_EQ(taken_, 64u);
}

// The third frame is refused by hard transmit and ends the pass: the two
// before it had their doorbell deferred and must still reach the device.
TEST_F(TxDoorbell, PassCutShortStillTellsTheDeviceOfDeferredFrames) {
    std::vector<TxDmaqPacket*> packets = Queue(4);
    packets[2]->FrameLength = 10;  // below the shortest frame: refused
    NdisCommonHifDeQueuePacketByPort(port_.get(), 0);
    device_->StepUntilIdle();
    EXPECT_EQ(taken_, 2u);
    EXPECT_EQ(gFailedCompletions, 1u);
    EXPECT_EQ(TxProcqStat(adapter_, 0), 1u);  // the fourth waits for the next pass
}
