// A send pass works in runs: packets come from the pool a run at a time and
// the packets the OS maps wait in the run for their TX process queues. Frames
// of a list longer than one run, of several TIDs, with refused frames among
// them, reach their queues in order, every refused frame is completed once
// with a failure and the in-flight count and the pool come out square; a
// pool that runs dry inside a run parks the rest of the list at the head; a
// mapping that calls back on another thread queues its packet itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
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
#include "os/kernel/thread.h"
#include "os/ndis/nbl.h"

namespace {

constexpr uint8_t kBssid[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};

std::map<const NET_BUFFER_LIST*, uint32_t> gCompleted;
std::map<const NET_BUFFER_LIST*, uint32_t> gFailed;
void CountCompletion(NDIS_HANDLE, uint32_t, NET_BUFFER_LIST* chain, NDIS_STATUS status) {
    for (NET_BUFFER_LIST* f = chain; f != nullptr; f = f->Next) {
        ++gCompleted[f];
        if (status != STATUS_SUCCESS) ++gFailed[f];
    }
}

struct Frame {
    std::vector<uint8_t> bytes;
    MDL mdl;
    NET_BUFFER nb;
    NET_BUFFER_LIST nbl;
};

class TxSendRun : public ::testing::Test {
protected:
    void SetUp() override {
        gCompleted.clear();
        gFailed.clear();
        host_.Load(DriverEntry);
        host_.AllocateAdapter();
        adapter_ = static_cast<AdapterContext*>(host_.AdapterContext());
        device_ = std::make_unique<sim::Device>(function_, *sim::FindChipModel(0x3A45),
                                                sim::DeviceOptions{false});
        device_->SetTxSink([](sim::TxFrame&&) {});
        benchrig::StartRings(host_, adapter_, function_);
        adapter_->NdisState = 2;
        adapter_->Registry.TxRxThreadMode = 0;
        adapter_->WdiDataApi.TxComplete = CountCompletion;
        adapter_->WdiDataApi.TxDequeue = benchrig::DequeueOffered;
        adapter_->DataPathHandle = &offered_;
        adapter_->DataPathReady.store(1);
        TxPathInit(adapter_);
        MlmeSyncInitMacTabPool(adapter_);
        port_ = std::make_unique<PortContext>();
        port_->Adapter = adapter_;
        port_->PortType = PORT_TYPE_STATION;
        adapter_->Ports[0] = port_.get();
        MlmeSyncInitMacTab(adapter_, port_.get());
        MacTableEntry* ap = MacTableInsertEntry(adapter_, port_.get(), kBssid, 1);
        ap->RoleType = 1;
        ap->Port = port_.get();
        std::memcpy(port_->CurrentBssid, kBssid, 6);
        port_->QosEnabled = 1;
        port_->TxBudget = 255;
        NBLsParkingInit(port_.get());
        freeAtStart_ = TxDmaqStat(adapter_, 0);
    }
    void TearDown() override {
        for (TxDmaqPacket* p : held_) TxDmaqFree(adapter_, p);
        CompleteAll();
        NBLsParkingFree(port_.get());
        adapter_->Ports[0] = nullptr;
        MlmeSyncDeInitMacTab(adapter_, port_.get());
        benchrig::StopRings(host_, adapter_);
        device_.reset();
        host_.FreeAdapter();
        host_.Unload();
    }

    // A frame of `size` bytes to the AP with the TID in its 802.1Q
    // information; flags 0 makes it one the driver refuses.
    NET_BUFFER_LIST* Make(uint32_t size, uint8_t tid, uint32_t flags = 1) {
        auto& f = frames_.emplace_back(std::make_unique<Frame>());
        f->bytes.assign(std::max<uint32_t>(size, 24), 0x11);
        f->bytes[0] = 0x08;
        f->bytes[1] = 0x01;
        std::memcpy(&f->bytes[4], kBssid, 6);
        f->mdl.StartVa = f->bytes.data();
        f->mdl.ByteCount = static_cast<uint32_t>(f->bytes.size());
        f->nb.MdlChain = f->nb.CurrentMdl = &f->mdl;
        f->nb.DataLength = size;
        f->nbl.FirstNetBuffer = &f->nb;
        f->nbl.Flags = flags;
        f->nbl.NetBufferListInfo[Ieee8021QNetBufferListInfo] =
            reinterpret_cast<void*>(uintptr_t{tid} << NBL_8021Q_PRIORITY_SHIFT);
        return &f->nbl;
    }
    void Offer(const std::vector<NET_BUFFER_LIST*>& list) {
        for (size_t i = 0; i < list.size(); ++i) {
            list[i]->Next = i + 1 < list.size() ? list[i + 1] : nullptr;
        }
        offered_ = list.empty() ? nullptr : list[0];
    }
    // The device takes what it was told of and every waiting packet is
    // completed with success, in done-wait order; returns the frames in
    // that order.
    std::vector<const NET_BUFFER_LIST*> CompleteAll() {
        device_->StepUntilIdle();
        NdisCommonHifPciUpdateTxRingIdx(adapter_->HifPciContext, 0);
        NdisCommonHifPciUpdateTxRingIdx(adapter_->HifPciContext, 1);
        std::vector<const NET_BUFFER_LIST*> order;
        while (TxDmaqPacket* p = TxDoneWaitqDequeue(adapter_, TX_DONE_ID_HEAD)) {
            order.push_back(static_cast<NET_BUFFER_LIST*>(p->NetBufferList));
            PlatformIndicateXmitPktToNdis(adapter_, p, STATUS_SUCCESS);
        }
        return order;
    }

    os::wdi::WdiHost host_;
    os::PciFunction function_;
    std::unique_ptr<sim::Device> device_;
    AdapterContext* adapter_ = nullptr;
    std::unique_ptr<PortContext> port_;
    std::vector<std::unique_ptr<Frame>> frames_;
    std::vector<TxDmaqPacket*> held_;
    NET_BUFFER_LIST* offered_ = nullptr;
    uint32_t freeAtStart_ = 0;
};

}  // namespace

// 90 frames (more than one run of packets) of TIDs 0, 5 and 6, with a
// frame of 24 bytes and one with flags 0 among them: both are refused before
// their packet is filled, which serves the next frame.
TEST_F(TxSendRun, LongMixedListKeepsPerTidOrderFailsRefusedFramesOnceAndSquaresCounters) {
    std::vector<NET_BUFFER_LIST*> list;
    std::vector<NET_BUFFER_LIST*> refused;
    const uint8_t tids[3] = {0, 5, 6};
    for (uint32_t i = 0; i < 90; ++i) {
        if (i == 10) refused.push_back(list.emplace_back(Make(24, 0)));
        if (i == 70) refused.push_back(list.emplace_back(Make(300, 5, 0)));
        list.push_back(Make(64 + 16 * i, tids[i % 3]));
    }
    TxPathContext* tx = adapter_->TxPathContext;
    const uint32_t msdusBefore = tx->MsduCount.load();
    Offer(list);
    WdiTxDataSend(adapter_, 0);

    EXPECT_EQ(offered_, nullptr);
    EXPECT_EQ(TxDoneWaitqTotal(adapter_), 90u);
    EXPECT_EQ(tx->FramesInFlight.load(), 90u);
    EXPECT_EQ(tx->MsduCount.load() - msdusBefore, 92u);
    EXPECT_EQ(TxDmaqStat(adapter_, 0), freeAtStart_ - 90);
    for (uint32_t q = 0; q < TX_PROCQ_COUNT; ++q) EXPECT_EQ(TxProcqStat(adapter_, q), 0u);
    for (NET_BUFFER_LIST* f : refused) {
        EXPECT_EQ(gCompleted[f], 1u);
        EXPECT_EQ(gFailed[f], 1u);
    }
    EXPECT_EQ(gCompleted.size(), refused.size());

    const std::vector<const NET_BUFFER_LIST*> order = CompleteAll();
    ASSERT_EQ(order.size(), 90u);
    std::map<uint8_t, std::vector<const NET_BUFFER_LIST*>> sentPerTid;
    std::map<uint8_t, std::vector<const NET_BUFFER_LIST*>> offeredPerTid;
    auto tidOf = [](const NET_BUFFER_LIST* f) {
        return static_cast<uint8_t>(
            reinterpret_cast<uintptr_t>(f->NetBufferListInfo[Ieee8021QNetBufferListInfo]) >>
            NBL_8021Q_PRIORITY_SHIFT);
    };
    for (const NET_BUFFER_LIST* f : order) sentPerTid[tidOf(f)].push_back(f);
    for (NET_BUFFER_LIST* f : list) {
        if (std::find(refused.begin(), refused.end(), f) == refused.end()) {
            offeredPerTid[tidOf(f)].push_back(f);
        }
    }
    EXPECT_EQ(sentPerTid, offeredPerTid);
    for (NET_BUFFER_LIST* f : list) EXPECT_EQ(gCompleted[f], 1u);
    EXPECT_EQ(tx->FramesInFlight.load(), 0u);
    EXPECT_EQ(TxDmaqStat(adapter_, 0), freeAtStart_);
}

// Five packets left in the pool for eight frames: the run takes the five,
// the sixth frame finds none and it and the rest stay parked at the head,
// completed by nobody, until packets come back.
TEST_F(TxSendRun, PoolRunningDryInsideARunParksTheRestAtTheHead) {
    while (TxDmaqStat(adapter_, 0) > 5) held_.push_back(TxDmaqAlloc(adapter_, 0));
    std::vector<NET_BUFFER_LIST*> list;
    for (uint32_t i = 0; i < 8; ++i) list.push_back(Make(200, 0));
    Offer(list);
    WdiTxDataSend(adapter_, 0);

    EXPECT_EQ(TxDoneWaitqTotal(adapter_), 5u);
    EXPECT_EQ(adapter_->TxPathContext->FramesInFlight.load(), 5u);
    EXPECT_EQ(WdiTxPortQueueState(port_.get(), nullptr), 1u);
    EXPECT_TRUE(gCompleted.empty());
    std::vector<const NET_BUFFER_LIST*> order = CompleteAll();
    for (TxDmaqPacket* p : held_) TxDmaqFree(adapter_, p);
    held_.clear();

    WdiSendDataProcess(port_.get());
    const std::vector<const NET_BUFFER_LIST*> rest = CompleteAll();
    order.insert(order.end(), rest.begin(), rest.end());
    EXPECT_EQ(order, std::vector<const NET_BUFFER_LIST*>(list.begin(), list.end()));
    for (NET_BUFFER_LIST* f : list) EXPECT_EQ(gCompleted[f], 1u);
    EXPECT_TRUE(gFailed.empty());
    EXPECT_EQ(adapter_->TxPathContext->FramesInFlight.load(), 0u);
    EXPECT_EQ(TxDmaqStat(adapter_, 0), freeAtStart_);
}

// The OS may finish a mapping later, on another processor: that callback
// must not add to a run its sender may be handing over at that moment.
TEST_F(TxSendRun, MappingCalledBackOnAnotherThreadQueuesItsOwnPacket) {
    TxMappedRun run;
    run.Adapter = adapter_;
    run.Thread = os::CurrentThreadId();
    TxDmaqPacket* mine = TxDmaqAlloc(adapter_, 0);
    TxDmaqPacket* other = TxDmaqAlloc(adapter_, 0);
    mine->QueueIndex = other->QueueIndex = 3;
    mine->MappedRun = other->MappedRun = &run;
    EXPECT_TRUE(TxMappedRunAdd(mine));
    bool joined = true;
    std::thread([&] { joined = TxMappedRunAdd(other); }).join();
    EXPECT_FALSE(joined);
    EXPECT_EQ(run.Count, 1u);
    EXPECT_EQ(TxProcqStat(adapter_, 3), 0u);
    TxMappedRunFlush(&run);
    EXPECT_EQ(TxProcqStat(adapter_, 3), 1u);
    EXPECT_EQ(TxProcqDequeue(adapter_, 3), mine);
    TxDmaqFree(adapter_, mine);
    TxDmaqFree(adapter_, other);
}
