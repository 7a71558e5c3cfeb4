// One drain pass of a TX process queue and one transmit-done report, on the
// simulated device with its engine stepped by hand: the pass holds the ring
// and the queue across its run, so a drop by port that comes during it
// finds every frame in the queue or the done-wait queue; it finds a port's peer
// once but never gives one port's frames another port's peer; a frame the
// ring turns away keeps its sequence number free. A report longer than one
// lock run of ids completes every frame once and leaves the counters square.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "bench/sim_adapter.h"
#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlmesync_mactab_rx.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI_types.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI_xmit.h"
#include "os/kernel/clock.h"
#include "os/kernel/verifier.h"
#include "os/ndis/nbl.h"
#include "sim/air/air.h"
#include "sim/device/radio_tx.h"

namespace {

constexpr uint8_t kBssidA[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
constexpr uint8_t kBssidB[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x02};

std::map<const NET_BUFFER_LIST*, uint32_t> gCompletions;
uint32_t gFailed = 0;
void CountCompletion(NDIS_HANDLE, uint32_t, NET_BUFFER_LIST* chain, NDIS_STATUS status) {
    for (NET_BUFFER_LIST* f = chain; f != nullptr; f = f->Next) {
        ++gCompletions[f];
        if (status != STATUS_SUCCESS) ++gFailed;
    }
}

// What each descriptor write saw: the frame's port and WLAN index. The
// hook runs inside the pass, with its locks held.
struct DescriptorSeen {
    PortContext* port;
    uint8_t wlanIndex;
};
std::vector<DescriptorSeen> gSeen;
std::function<void(size_t)> gOnDescriptor;  // with the count written so far
ChipOpWriteTxDFn gChipWriter = nullptr;
void WatchDescriptor(AdapterContext* adapter, TxDv1* descriptor, TxInfo* info) {
    gSeen.push_back({info->Port, info->WlanIndex});
    if (gOnDescriptor) gOnDescriptor(gSeen.size());
    if (gChipWriter != nullptr) gChipWriter(adapter, descriptor, info);
}

struct Frame {
    std::vector<uint8_t> bytes;
    MDL mdl;
    NET_BUFFER nb;
    NET_BUFFER_LIST nbl;
};

class TxDrainPass : public ::testing::Test {
protected:
    virtual uint16_t DeviceId() const { return 0x3A45; }

    void SetUp() override {
        gCompletions.clear();
        gFailed = 0;
        gSeen.clear();
        gOnDescriptor = nullptr;
        host_.Load(DriverEntry);
        host_.AllocateAdapter();
        adapter_ = static_cast<AdapterContext*>(host_.AdapterContext());
        device_ = std::make_unique<sim::Device>(function_, *sim::FindChipModel(DeviceId()),
                                                sim::DeviceOptions{false});
        device_->SetTxSink([](sim::TxFrame&&) {});
        benchrig::StartRings(host_, adapter_, function_);
        adapter_->NdisState = 2;
        adapter_->Registry.TpParameter1 = 25;
        adapter_->Registry.AgeoutMsduReport = 300;
        adapter_->Registry.Ageoutreport2 = 600;
        adapter_->WdiDataApi.TxComplete = CountCompletion;
        adapter_->DataPathReady.store(1);
        TxPathInit(adapter_);
        MlmeSyncInitMacTabPool(adapter_);
        a_ = AddPort(0, kBssidA, &peerA_);
        b_ = AddPort(1, kBssidB, &peerB_);
        gChipWriter = adapter_->ChipOps.XmitWriteTxD;
        adapter_->ChipOps.XmitWriteTxD = WatchDescriptor;
        freeAtStart_ = TxDmaqStat(adapter_, 0);
    }
    void TearDown() override {
        adapter_->ChipOps.XmitWriteTxD = gChipWriter;
        gOnDescriptor = nullptr;
        os::ndis::SetSgElementSplit(0);
        Reclaim();
        while (TxDmaqPacket* p = TxDoneWaitqDequeue(adapter_, TX_DONE_ID_HEAD)) {
            PlatformIndicateXmitPktToNdisNoComplete(adapter_, p);
        }
        while (TxDmaqPacket* p = TxProcqDequeue(adapter_, 0)) {
            PlatformIndicateXmitPktToNdisNoComplete(adapter_, p);
        }
        for (PortContext* port : {a_, b_}) {
            NBLsParkingFree(port);
            adapter_->Ports[port->PortNumber] = nullptr;
            MlmeSyncDeInitMacTab(adapter_, port);
        }
        benchrig::StopRings(host_, adapter_);
        device_.reset();
        host_.FreeAdapter();
        host_.Unload();
    }

    PortContext* AddPort(uint32_t number, const uint8_t (&bssid)[6], MacTableEntry** peer) {
        auto& port = ports_.emplace_back(std::make_unique<PortContext>());
        port->Adapter = adapter_;
        port->PortNumber = number;
        port->PortType = PORT_TYPE_STATION;
        adapter_->Ports[number] = port.get();
        MlmeSyncInitMacTab(adapter_, port.get());
        *peer = MacTableInsertEntry(adapter_, port.get(), bssid, 1);
        (*peer)->RoleType = 1;
        (*peer)->Port = port.get();
        std::memcpy(port->CurrentBssid, bssid, 6);
        port->QosEnabled = 1;
        port->TxBudget = 255;
        NBLsParkingInit(port.get());
        return port.get();
    }

    // Queues a best-effort frame of `size` bytes to the port's AP on TX
    // process queue 0.
    TxDmaqPacket* Queue(PortContext* port, uint32_t size = 200) {
        auto& f = frames_.emplace_back(std::make_unique<Frame>());
        f->bytes.assign(size, 0x11);
        f->bytes[0] = 0x08;
        f->bytes[1] = 0x01;  // to the DS
        std::memcpy(&f->bytes[4], port == a_ ? kBssidA : kBssidB, 6);
        f->mdl.StartVa = f->bytes.data();
        f->mdl.ByteCount = size;
        f->nb.MdlChain = f->nb.CurrentMdl = &f->mdl;
        f->nb.DataLength = size;
        f->nbl.FirstNetBuffer = &f->nb;
        f->nbl.Flags = 1;
        TxFrameSetPending(&f->nbl, 1);
        TxDmaqPacket* p = TxDmaqAlloc(adapter_, 0);
        EXPECT_EQ(N6XmitGetTxbufToDmaq(adapter_, port->PortNumber, &f->nbl, &f->nb, p),
                  STATUS_SUCCESS);
        EXPECT_EQ(XmitStaSendPacket(adapter_, port, p), STATUS_SUCCESS);
        return p;
    }

    // The device takes what the doorbell told it of; the rings get their
    // descriptors back, the packets keep waiting for their reports.
    void Reclaim() {
        device_->StepUntilIdle();
        NdisCommonHifPciUpdateTxRingIdx(adapter_->HifPciContext, 0);
        NdisCommonHifPciUpdateTxRingIdx(adapter_->HifPciContext, 1);
    }

    // A version-3 transmit-done report naming `ids`, in a receive packet as
    // the ring hands it over.
    RxDmaqPacket* Report(const std::vector<uint16_t>& ids) {
        RxDmaqPacket* p = RxDmaqAlloc(adapter_, 0);
        EXPECT_NE(p, nullptr);
        const auto n = static_cast<uint32_t>(ids.size());
        EXPECT_GE(p->DmaBufferSize, 8 + 4 * n);
        const uint32_t words[2] = {8 + 4 * n, 3u << 16};
        std::memcpy(p->DmaBuffer, words, sizeof(words));
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t w = uint32_t{ids[i]} << 16;
            std::memcpy(p->DmaBuffer + 8 + 4 * i, &w, 4);
        }
        p->ReceivedBytes = 8 + 4 * n;
        return p;
    }

    os::wdi::WdiHost host_;
    os::PciFunction function_;
    std::unique_ptr<sim::Device> device_;
    AdapterContext* adapter_ = nullptr;
    std::vector<std::unique_ptr<PortContext>> ports_;
    PortContext* a_ = nullptr;
    PortContext* b_ = nullptr;
    MacTableEntry* peerA_ = nullptr;
    MacTableEntry* peerB_ = nullptr;
    std::vector<std::unique_ptr<Frame>> frames_;
    uint32_t freeAtStart_ = 0;
};

}  // namespace

// A drop by port looks in the process queue and then in the done-wait
// queue. One that starts while a pass places the port's frames waits for
// the pass's hold on the process queue and then finds every frame: none is
// left behind in either queue or sent after the drop, and none is
// completed twice. The frames the device was given fail, and are completed
// when it reports them.
TEST_F(TxDrainPass, DropByPortDuringAPassCompletesEveryFrameOnce) {
    constexpr uint32_t kFrames = 40;
    std::vector<uint16_t> ids;
    for (uint32_t i = 0; i < kFrames; ++i) ids.push_back(Queue(a_)->MsduId);
    std::thread drop;
    gOnDescriptor = [&](size_t written) {
        if (written == 10) {
            drop = std::thread([this] { PlatformIndicateTxAbortPendingPacketsByPort(adapter_, 0); });
        }
    };
    NdisCommonHifDeQueuePacketByPort(a_, 0);
    ASSERT_TRUE(drop.joinable());
    drop.join();
    Reclaim();
    N6PciProcessMsduReport(adapter_->HifPciContext, Report(ids));
    EXPECT_EQ(gSeen.size(), kFrames);
    EXPECT_EQ(gCompletions.size(), kFrames);
    for (const auto& [frame, times] : gCompletions) EXPECT_EQ(times, 1u);
    EXPECT_EQ(gFailed, kFrames);
    EXPECT_EQ(TxProcqStat(adapter_, 0), 0u);
    EXPECT_EQ(TxDoneWaitqTotal(adapter_), 0u);
    EXPECT_EQ(TxDmaqStat(adapter_, 0), freeAtStart_);
}

// The queue is the adapter's, not the port's: a pass of port A carries
// port B's frames too, and each must go to its own port's peer.
TEST_F(TxDrainPass, FramesOfAnotherPortGoToThatPortsPeer) {
    ASSERT_NE(peerA_->WlanIndex, peerB_->WlanIndex);
    const std::vector<PortContext*> order = {a_, a_, b_, b_, a_, b_, a_};
    for (PortContext* port : order) Queue(port);
    NdisCommonHifDeQueuePacketByPort(a_, 0);
    ASSERT_EQ(gSeen.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(gSeen[i].port, order[i]) << "frame " << i;
        EXPECT_EQ(gSeen[i].wlanIndex, order[i] == a_ ? peerA_->WlanIndex : peerB_->WlanIndex)
            << "frame " << i;
    }
    EXPECT_EQ(peerA_->TxSeq[0], 4);
    EXPECT_EQ(peerB_->TxSeq[0], 3);
    EXPECT_EQ(adapter_->TxPathContext->TxFrames.load(), order.size());
}

// The first element of a frame's list must hold its 24-byte header; split
// into 16-byte elements it cannot be described and the ring refuses it.
// The refused frame fails to the OS and its TID's sequence number is not
// spent: the next frame takes it.
TEST_F(TxDrainPass, FrameTheRingRefusesTakesNoSequenceNumber) {
    os::ndis::SetSgElementSplit(16);
    Queue(a_, 40);  // three elements: 16, 16, 8
    os::ndis::SetSgElementSplit(0);
    Queue(a_, 40);
    NdisCommonHifDeQueuePacketByPort(a_, 0);
    EXPECT_EQ(gFailed, 1u);
    EXPECT_EQ(TxDoneWaitqTotal(adapter_), 1u);
    EXPECT_EQ(peerA_->TxSeq[0], 1);
    EXPECT_EQ(adapter_->TxPathContext->TxFrames.load(), 1u);
    EXPECT_EQ(adapter_->TxPathContext->TxBytes.load(), 40u + 4 + TX_HEAD_SIZE);
}

// Ids are taken from the done-wait queue 32 at a time and frames handed to
// the OS every 25 entries: a report of 70 frames of two ports in mixed
// order, with an id nobody waits for and one named twice, crosses both
// boundaries.
TEST_F(TxDrainPass, LongReportCompletesEveryFrameOnceAndSquaresTheCounters) {
    std::vector<uint16_t> ids;
    for (uint32_t i = 0; i < 70; ++i) ids.push_back(Queue(i % 3 == 0 ? b_ : a_)->MsduId);
    NdisCommonHifDeQueuePacketByPort(a_, 0);
    Reclaim();
    ASSERT_EQ(TxDoneWaitqTotal(adapter_), 70u);
    ASSERT_EQ(a_->PendingFrames.load(), 46u);
    std::reverse(ids.begin() + 10, ids.begin() + 50);
    ids.insert(ids.begin() + 31, ids[5]);  // named twice
    ids.insert(ids.begin() + 40, uint16_t{TX_DONE_INDEX_SIZE - 1});  // nobody waits
    HifPciContext* hif = adapter_->HifPciContext;
    const uint32_t unknownBefore = hif->MsduReportUnknownIds.load();
    N6PciProcessMsduReport(hif, Report(ids));

    EXPECT_EQ(gCompletions.size(), 70u);
    for (const auto& [frame, times] : gCompletions) EXPECT_EQ(times, 1u);
    EXPECT_EQ(gFailed, 0u);
    EXPECT_EQ(TxDoneWaitqTotal(adapter_), 0u);
    EXPECT_EQ(hif->MsduReportCompleted.load(), 70u);
    EXPECT_EQ(hif->MsduReportUnknownIds.load() - unknownBefore, 2u);
    EXPECT_EQ(TxDmaqStat(adapter_, 0), freeAtStart_);
    TxPathContext* tx = adapter_->TxPathContext;
    EXPECT_EQ(tx->FramesInFlight.load(), 0u);
    EXPECT_EQ(a_->PendingFrames.load(), 0u);
    EXPECT_EQ(a_->TxUnicastFrames.load(), 46u);
    EXPECT_EQ(b_->TxUnicastFrames.load(), 24u);
}

namespace {

constexpr sim::AirChannel kChannel{sim::AirBand::Band5G, 36, 5180, 20};

// The same pass on both register generations, with a radio that reads each
// frame's body from host memory as the chip does once it fetched the
// descriptor (its reports held: the test hands them over).
class TxDrainPassBoth : public TxDrainPass, public ::testing::WithParamInterface<uint16_t> {
protected:
    uint16_t DeviceId() const override { return GetParam(); }
    void SetUp() override {
        TxDrainPass::SetUp();
        radio_ = std::make_unique<sim::RadioTx>(*device_, air_, kChannel);
        radio_->HoldReports(true);
        device_->SetTxSink([this](sim::TxFrame&& f) { radio_->OnDataFrame(f); });
    }
    void TearDown() override {
        device_->SetTxSink([](sim::TxFrame&&) {});
        radio_.reset();
        TxDrainPass::TearDown();
    }
    std::vector<uint16_t> QueueFrames(PortContext* port, uint32_t n) {
        std::vector<uint16_t> ids;
        for (uint32_t i = 0; i < n; ++i) ids.push_back(Queue(port)->MsduId);
        return ids;
    }
    size_t DeviceFaults() const { return device_->Faults().size(); }

    sim::Air air_;
    std::unique_ptr<sim::RadioTx> radio_;
};

INSTANTIATE_TEST_SUITE_P(, TxDrainPassBoth, ::testing::Values(0x3A41, 0x3A45),
                         [](const auto& info) { return sim::FindChipModel(info.param)->name; });

}  // namespace

// A peer removed while a pass writes its frames: the removal waits for the
// pass, so no frame is written for the peer once it left (and its entry is
// not back in the pool, for the next peer, while the pass still counts
// frames and sequence numbers on it).
TEST_P(TxDrainPassBoth, APeerRemovedDuringAPassIsNotWrittenForAfterItLeft) {
    constexpr uint32_t kFrames = 12;
    QueueFrames(a_, kFrames);
    std::atomic<bool> removed{false};
    std::vector<bool> writtenAfterRemoval;
    std::thread removal;
    const uint32_t epoch = MacTabRxEpoch();
    gOnDescriptor = [&](size_t written) {
        writtenAfterRemoval.push_back(removed.load());
        if (written != 1) return;
        removal = std::thread([&] {
            MlmeSyncRemoveMacTab(a_, peerA_);
            removed.store(true);
        });
        // Until the removal is over, or waits for the passes holding peers;
        // a removal that does not wait for this one ends within the spins.
        while (!removed.load() && MacTabRxEpoch() == epoch) std::this_thread::yield();
        for (int i = 0; i < 200000 && !removed.load(); ++i) std::this_thread::yield();
    };
    NdisCommonHifDeQueuePacketByPort(a_, 0);
    ASSERT_TRUE(removal.joinable());
    removal.join();
    ASSERT_EQ(writtenAfterRemoval.size(), kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) {
        EXPECT_FALSE(writtenAfterRemoval[i]) << "frame " << i << " written for a peer that left";
    }
    EXPECT_EQ(MlmeSyncMacTabMatchedBssid(a_, kBssidA), nullptr);
}

// The OS aborts a port's frames while their descriptors are still on the
// ring: none is completed (nor its memory given back) before the device
// fetched it and reported it done; then each is completed once, failed, and
// the device never read memory that was no longer mapped for it. (Completing
// every pending frame at the abort itself would hand the OS memory the device
// still reads.)
TEST_P(TxDrainPassBoth, AbortedFramesCompleteOnlyOnceTheDeviceReportsThem_DepartureWaitsForTheDevice) {
    constexpr uint32_t kFrames = 8;
    const std::vector<uint16_t> ids = QueueFrames(a_, kFrames);
    NdisCommonHifDeQueuePacketByPort(a_, 0);
    os::VerifierCapture verifier;
    PlatformIndicateTxAbortPendingPacketsByPort(adapter_, 0);
    EXPECT_TRUE(gCompletions.empty());
    EXPECT_EQ(TxDoneWaitqTotal(adapter_), kFrames);
    Reclaim();
    EXPECT_EQ(radio_->SentCount(), kFrames);
    N6PciProcessMsduReport(adapter_->HifPciContext, Report(ids));
    EXPECT_TRUE(verifier.Messages().empty()) << verifier.Messages().front();
    EXPECT_EQ(DeviceFaults(), 0u);
    EXPECT_EQ(gCompletions.size(), kFrames);
    for (const auto& [frame, times] : gCompletions) EXPECT_EQ(times, 1u);
    EXPECT_EQ(gFailed, kFrames);
    EXPECT_EQ(TxDoneWaitqTotal(adapter_), 0u);
    EXPECT_EQ(TxDmaqStat(adapter_, 0), freeAtStart_);
}

// The age-out sweep finds frames waiting longer than the report age whose
// descriptors a stalled ring still holds: it leaves them to the device.
// Frames the device fetched but never reported are aged out as before.
TEST_P(TxDrainPassBoth, AgeOutLeavesFramesTheDeviceHasNotFetched) {
    const std::vector<uint16_t> fetched = QueueFrames(a_, 3);
    NdisCommonHifDeQueuePacketByPort(a_, 0);
    Reclaim();
    const std::vector<uint16_t> onRing = QueueFrames(a_, 5);
    NdisCommonHifDeQueuePacketByPort(a_, 0);
    os::VerifierCapture verifier;
    os::Clock::AdvanceMs(int64_t{adapter_->Registry.Ageoutreport2 + 1} * 1000);
    // Any report runs the sweep.
    N6PciProcessMsduReport(adapter_->HifPciContext, Report({}));
    EXPECT_EQ(gCompletions.size(), fetched.size());
    EXPECT_EQ(TxDoneWaitqTotal(adapter_), onRing.size());
    Reclaim();
    N6PciProcessMsduReport(adapter_->HifPciContext, Report(onRing));
    EXPECT_TRUE(verifier.Messages().empty()) << verifier.Messages().front();
    EXPECT_EQ(DeviceFaults(), 0u);
    EXPECT_EQ(gCompletions.size(), fetched.size() + onRing.size());
    for (const auto& [frame, times] : gCompletions) EXPECT_EQ(times, 1u);
    EXPECT_EQ(gFailed, fetched.size());
    EXPECT_EQ(TxDoneWaitqTotal(adapter_), 0u);
}
